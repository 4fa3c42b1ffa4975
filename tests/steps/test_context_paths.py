"""The steps' result context as the results package defines it, done by the
steps themselves (joining the parent, the nearest reporter, closing the
node, the roll-up, the result addition): the same results and reporter
calls as the package's own methods give, and the package's or a user's
replacement called whenever one is in place."""

import pytest

from fakes import RecordingReporter
from zelvo.harnit.steps import Step, Steps
from zelvo.harnit.steps import implementation
from zelvo.results import (Failed, Passed, Passx, Result, Skipped,
                           TestResultContext)

STOCK_RESULT = TestResultContext.__dict__['result']


class Section:
    """The item the steps belong to: it holds the reporter."""

    def __init__(self, reporter):
        self.parent = None
        self.reporter = reporter
        self.steps = Steps(parent=self)


def scenario():
    """Nested steps with passx, a skipped one and a failed one that
    continues: (uid, result) of every step and of the container, and the
    reporter's journal."""
    journal = []
    section = Section(RecordingReporter(journal))
    steps = section.steps
    with steps.start('one') as one:
        with one.start('inner') as inner:
            inner.passx('why')
        with one.start('other'):
            pass
    with steps.start('two') as two:
        two.skipped()
    with steps.start('three', continue_=True) as three:
        three.failed('broken')
    everything = [one, inner, one.steps[1], two, three]
    rows = [(str(s.uid), str(s.result)) for s in everything]
    rows.append(('container', str(steps.result)))
    # the package's own getter agrees with what the steps read
    assert [STOCK_RESULT.fget(s) for s in everything + [steps]] == \
        [s.result for s in everything + [steps]]
    return rows, journal


EXPECTED_ROWS = [('STEP 1', 'passx'), ('STEP 1.1', 'passx'), ('STEP 1.2', 'passed'),
                 ('STEP 2', 'skipped'), ('STEP 3', 'failed'), ('container', 'failed')]


def test_the_stock_context_gives_the_package_results():
    rows, journal = scenario()
    assert rows == EXPECTED_ROWS
    starts = [entry for entry in journal if entry[0] == 'start']
    stops = [entry for entry in journal if entry[0] == 'stop']
    assert len(starts) == len(stops) == 5


def recording_method(seen, original):
    def method(self, *args, **kwargs):
        seen.append(original.__name__)
        return original(self, *args, **kwargs)
    return method


def recording_result(seen, original):
    def getter(self):
        seen.append('result')
        return original.fget(self)

    def setter(self, value):
        seen.append('result=')
        original.fset(self, value)
    return property(getter, setter)


def recording_add(seen, original):
    def add(self, other):
        seen.append('add')
        return original(self, other)
    return add


@pytest.mark.parametrize('cls, name, wrap, called', [
    (TestResultContext, '__enter__', recording_method, '__enter__'),
    (TestResultContext, '__exit__', recording_method, '__exit__'),
    (TestResultContext, '__init__', recording_method, '__init__'),
    (TestResultContext, 'result', recording_result, 'result'),
    (TestResultContext, 'result', recording_result, 'result='),
    (Result, '__add__', recording_add, 'add'),
])
def test_a_patched_package_method_is_called(monkeypatch, cls, name, wrap, called):
    stock_rows, stock_journal = scenario()
    seen = []
    monkeypatch.setattr(cls, name, wrap(seen, cls.__dict__[name]))
    rows, journal = scenario()
    assert called in seen
    assert rows == stock_rows == EXPECTED_ROWS and journal == stock_journal
    monkeypatch.undo()
    seen.clear()
    assert scenario() == (stock_rows, stock_journal) and seen == []


def mixin_step(seen):
    """A Step with a base of its own between Step and the result context."""
    class Mixin(TestResultContext):
        def __enter__(self):
            seen.append('enter')
            return super().__enter__()

        def __exit__(self, *exc):
            seen.append('exit')
            return super().__exit__(*exc)

    class MixedStep(Step, Mixin):
        pass
    return MixedStep


def own_result_step(seen):
    class OwnResult(Step):
        @property
        def result(self):
            seen.append('result')
            return STOCK_RESULT.fget(self)

        @result.setter
        def result(self, value):
            seen.append('result=')
            STOCK_RESULT.fset(self, value)
    return OwnResult


def own_setattr_step(seen):
    class OwnSetattr(Step):
        def __setattr__(self, name, value):
            if name in ('_result', '_joined', 'reporter'):
                seen.append(name)
            super().__setattr__(name, value)
    return OwnSetattr


@pytest.mark.parametrize('make, calls', [
    (mixin_step, {'enter', 'exit'}),
    (own_result_step, {'result', 'result='}),
    (own_setattr_step, {'_result', '_joined', 'reporter'}),
])
def test_a_step_class_with_its_own_context_methods_is_asked(monkeypatch, make, calls):
    seen = []
    monkeypatch.setattr(implementation, 'Step', make(seen))
    rows, journal = scenario()
    assert calls <= set(seen)
    assert rows == EXPECTED_ROWS


class OddChildren(list):
    """A children list of a class of its own."""


@pytest.mark.parametrize('own, children, expected', [
    (None, (), Passed),
    (0, (), Passed),
    (False, (), Passed),  # a bool is an int: false reads as no result
    (Failed, (), Failed),
    (None, OddChildren(), Passed),
    (Skipped, OddChildren([Passx]), Passx),
    (None, (Failed, Skipped), Failed),
])
def test_odd_values_roll_up_as_the_package_rolls_them(own, children, expected):
    steps = Steps()
    step = steps.start('x')
    step.result = own
    kids = []
    for value in children:
        kid = Steps()
        kid.result = value
        kids.append(kid)
    if isinstance(children, OddChildren):
        step._children = OddChildren(kids)
    elif kids:
        step._children = tuple(kids)
    with step:
        pass
    assert step.result == expected == STOCK_RESULT.fget(step)
    assert type(step.result) is type(expected)


def test_a_deep_roll_up_raises_instead_of_crashing():
    import subprocess
    import sys
    code = '''if True:
        import sys
        from zelvo.harnit.steps import Steps
        top = Steps()
        node = top
        for _ in range(100000):
            child = Steps()
            node._children = [child]
            node = child
        step = top.start('x')
        step._children = [top]
        try:
            with step:
                pass
        except RecursionError:
            print('recursion')
        '''
    done = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert 'recursion' in done.stdout
