"""The loop protocol: DefaultLooper passes, the loop decorator and loop.mark."""
import importlib
import itertools

import pytest

from zelvo.harnit.loop import (DefaultLooper, Iteration, LoopDecorator, get_iterations, loop,
                               loopable)

# the package re-exports the decorator under the module's own name
loop_module = importlib.import_module('zelvo.harnit.loop')


def run(looper):
    return [(it.uid, it.parameters) for it in looper]


def section_vlan():
    pass


def make_vlan():
    pass


class Named:
    """A loopee instance without __name__: its class gives the prefix."""


@pytest.mark.parametrize('args, kwargs, expected', [
    ((), dict(a=[1, 2, 3]),
     [('iteration[a=1]', {'a': 1}), ('iteration[a=2]', {'a': 2}), ('iteration[a=3]', {'a': 3})]),
    ((), dict(args=('a', 'b'), argvs=((1, 2), (2, 3))),
     [('iteration[a=1,b=2]', {'a': 1, 'b': 2}), ('iteration[a=2,b=3]', {'a': 2, 'b': 3})]),
    ((), dict(args=('a', 'b'), argvs=((1,),)), [('iteration[a=1,b=None]', {'a': 1, 'b': None})]),
    ((), dict(a=[1, 2], b=[3], filler='F'),
     [('iteration[a=1,b=3]', {'a': 1, 'b': 3}), ('iteration[a=2,b=F]', {'a': 2, 'b': 'F'})]),
    ((['x', 'y', 'z'],), dict(a=[1], filler=0),
     [('x', {'a': 1}), ('y', {'a': 0}), ('z', {'a': 0})]),
    ((['x'],), dict(a=[1, 2, 3]), [('x', {'a': 1})]),
    ((['x', None],), dict(a=[1, 2]), [('x', {'a': 1}), ('iteration[a=2]', {'a': 2})]),
    ((['x', 'y'],), {}, [('x', {}), ('y', {})]),
    ((), dict(uids=[]), []),
    ((), dict(args=['a']), []),
    # an empty uid list counts as no uids at all
    (([],), dict(a=[5]), [('iteration[a=5]', {'a': 5})]),
    # a text entry gives its characters
    ((), dict(args=('a', 'b'), argvs=['xy']), [('iteration[a=x,b=y]', {'a': 'x', 'b': 'y'})]),
    # argument values first, keyword values after them
    ((), dict(args=('a',), argvs=[(1,), (2,)], b=[7]),
     [('iteration[a=1,b=7]', {'a': 1, 'b': 7}), ('iteration[a=2,b=None]', {'a': 2, 'b': None})]),
    # a name both among args and keywords keeps its first place, takes the keyword's value
    ((), dict(args=('a', 'b'), argvs=[(1, 2)], a=[9]), [('iteration[a=9,b=2]', {'a': 9, 'b': 2})]),
    # an empty last entry ends the loop (default uids, no keyword rows left)
    ((), dict(args=('a',), argvs=[(1,), ()]), [('iteration[a=1]', {'a': 1})]),
    # ... but not while keyword rows remain, nor with given uids
    ((), dict(args=('a',), argvs=[(), (2,)], b=[1, 2]),
     [('iteration[a=None,b=1]', {'a': None, 'b': 1}), ('iteration[a=2,b=2]', {'a': 2, 'b': 2})]),
    ((['u', 'v'],), dict(args=('a',), argvs=[(), (2,)]), [('u', {'a': None}), ('v', {'a': 2})]),
    # callable sources are called when a pass starts
    ((lambda: ['p', 'q'],), dict(args=lambda: ['a'], argvs=lambda: [(1,)], b=lambda: [5, 6]),
     [('p', {'a': 1, 'b': 5}), ('q', {'a': None, 'b': 6})]),
    ((lambda: [],), dict(a=[1]), []),
    ((lambda: itertools.repeat(None),), dict(a=[1, 2]),
     [('iteration[a=1]', {'a': 1}), ('iteration[a=2]', {'a': 2})]),
    ((), dict(loopee=section_vlan, vlan=[10], mode=['access  port']),
     [('section_vlan[mode=access_port,vlan=10]', {'vlan': 10, 'mode': 'access  port'})]),
    ((), dict(loopee=Named(), a=[1]), [('Named[a=1]', {'a': 1})]),
])
def test_iterations(args, kwargs, expected):
    assert run(DefaultLooper(*args, **kwargs)) == expected


@pytest.mark.parametrize('kwargs', [{}, dict(loopee=section_vlan), dict(filler=0)])
def test_nothing_to_loop_on(kwargs):
    with pytest.raises(TypeError, match=r'^Must provide an argument to loop on\.$'):
        DefaultLooper(**kwargs)


def test_attributes_and_fallbacks():
    looper = DefaultLooper(args=(), argvs=[], filler=0, b=[1], a=[2])
    assert isinstance(looper.uids, itertools.repeat)
    assert looper.args == () and looper.argvs == () and looper.filler == 0
    assert list(looper.kwargs) == ['b', 'a'] and looper.prefix == 'iteration'
    assert DefaultLooper(a=[1], loopee=section_vlan).prefix == 'section_vlan'


@pytest.mark.parametrize('parameters, expected', [
    ({}, 'p[]'),
    ({'b': 1, 'a': 2}, 'p[a=2,b=1]'),
    ({'v': ' \tx  y\n z  '}, 'p[v=x_y_z]'),
    ({'v': ''}, 'p[v=]'),
    ({'v': '   '}, 'p[v=]'),
    ({'make': make_vlan}, 'p[make=make_vlan()]'),
    ({'n': None}, 'p[n=None]'),
])
def test_uid_generator(parameters, expected):
    assert DefaultLooper.uid_generator('p', parameters) == expected


@pytest.mark.parametrize('parameters, error', [
    ({'f': type('NoName', (), {'__call__': lambda self: 0})()}, AttributeError),
    ({1: 1, 'a': 2}, TypeError),
])
def test_uid_generation_errors_end_the_pass(parameters, error):
    names = list(parameters)
    looper = DefaultLooper(args=names, argvs=[tuple(parameters.values()), (1, 2)])
    passing = iter(looper)
    with pytest.raises(error):
        next(passing)
    assert list(passing) == []


def test_uid_generator_is_looked_up_on_the_looper():
    looper = DefaultLooper(a=[1, 2])
    looper.uid_generator = lambda prefix, parameters: '%s-%s' % (prefix, parameters['a'])
    looper.prefix = 'run'
    assert [it.uid for it in looper] == ['run-1', 'run-2']


def test_iteration_records():
    first, second = DefaultLooper(a=[1, 2])
    assert type(first) is Iteration and Iteration._fields == ('uid', 'parameters')
    assert first.parameters is not second.parameters
    first.parameters['retry'] = True  # the consumer owns it
    assert list(DefaultLooper(a=[1]))[0] == ('iteration[a=1]', {'a': 1})


class Counter:
    def __init__(self, value):
        self.value, self.calls = value, 0

    def __call__(self):
        self.calls += 1
        return self.value


def test_passes_are_lazy_and_read_sources_afresh():
    uids, names, values, kw = Counter(['x']), Counter(['a']), Counter([(1,)]), Counter([2])
    looper = DefaultLooper(uids, args=names, argvs=values, b=kw)
    passing = iter(looper)
    assert (uids.calls, names.calls, values.calls, kw.calls) == (0, 0, 0, 0)
    assert next(passing) == ('x', {'a': 1, 'b': 2})
    assert (uids.calls, names.calls, values.calls, kw.calls) == (1, 1, 1, 1)
    assert run(looper) == [('x', {'a': 1, 'b': 2})]
    assert uids.calls == 2
    looper.uids = ['y', 'z']  # attributes are read again on every pass
    assert [it.uid for it in looper] == ['y', 'z']


def test_one_shot_sources_are_shared_by_passes():
    looper = DefaultLooper(iter(['x', 'y']), a=[1, 2])
    assert [it.uid for it in looper] == ['x', 'y']
    assert list(looper) == []
    listed = DefaultLooper(['x'], a=[1])
    assert list(listed) == list(listed)


def test_default_uids_are_endless_but_lazy():
    produced = []

    def values():
        for n in itertools.count():
            produced.append(n)
            yield n

    passing = iter(DefaultLooper(a=values))
    assert [next(passing).parameters['a'] for _ in range(3)] == [0, 1, 2]
    assert produced == [0, 1, 2]


@pytest.mark.parametrize('kwargs, yielded, error', [
    (dict(uids=lambda: 1 / 0), 0, ZeroDivisionError),
    (dict(args=('a',), argvs=[(1,), 5]), 1, TypeError),
    (dict(argvs=5), 0, TypeError),
    (dict(a=lambda: 1 / 0), 0, ZeroDivisionError),
])
def test_an_error_ends_the_pass(kwargs, yielded, error):
    passing = iter(DefaultLooper(**kwargs))
    for _ in range(yielded):
        next(passing)
    with pytest.raises(error):
        next(passing)
    assert list(passing) == []


def test_stop_iteration_from_a_source_is_not_an_end():
    def uids():
        raise StopIteration

    with pytest.raises(RuntimeError, match='raised StopIteration'):
        list(DefaultLooper(uids))


def test_a_pass_runs_one_request_at_a_time():
    looper = DefaultLooper(a=[1])
    passing = iter(looper)
    looper.uids = lambda: next(passing)
    with pytest.raises(ValueError, match='already executing'):
        next(passing)
    assert list(passing) == []


def test_close_ends_a_pass():
    passing = iter(DefaultLooper(a=[1, 2]))
    next(passing)
    passing.close()
    assert list(passing) == []


def test_an_empty_entry_before_others_is_refused():
    passing = iter(DefaultLooper(args=('a',), argvs=((1,), (), (2,))))
    assert next(passing).parameters == {'a': 1}
    with pytest.raises(ValueError, match=r'^loop value entry 1 is empty while more entries follow$'):
        next(passing)
    assert list(passing) == []


@pytest.mark.parametrize('kwargs, message', [
    (dict(args=('a', 'b'), argvs=[(1, 2), (1, 2, 3)], c=[0, 0]),
     "loop value entry 1 (1, 2, 3) has 3 values for the 2 argument names ('a', 'b')"),
    (dict(argvs=[(1,)]), "loop value entry 0 (1,) has 1 values for the 0 argument names ()"),
])
def test_an_over_long_entry_is_refused(kwargs, message):
    with pytest.raises(ValueError) as info:
        run(DefaultLooper(**kwargs))
    assert str(info.value) == message


# ---------------------------------------------------------------- loopable
class Marked:
    __loop__ = [Iteration('a', {})]

    def method(self):
        pass


Marked.method.__loop__ = DefaultLooper(a=[1])


class Raising:
    @property
    def __loop__(self):
        raise KeyError('boom')


@pytest.mark.parametrize('obj, expected', [
    (Marked, True), (Marked(), True), (Marked().method, True),
    (section_vlan, False), (type('Int', (), {'__loop__': 5}), False), (None, False),
])
def test_loopable(obj, expected):
    assert loopable(obj) is expected


def test_loopable_lets_other_errors_pass():
    with pytest.raises(KeyError):
        loopable(Raising())


@pytest.mark.parametrize('obj, text', [(5, "object '5' is not loopable"),
                                       ((1, 2), "object '(1, 2)' is not loopable")])
def test_get_iterations_refuses(obj, text):
    with pytest.raises(TypeError) as info:
        get_iterations(obj)
    assert str(info.value) == text


def test_get_iterations_gives_a_new_iterator():
    first, second = get_iterations(Marked), get_iterations(Marked)
    assert first is not second and list(first) == list(second) == Marked.__loop__


# --------------------------------------------------------------- decorator
def test_decorator_marks_and_returns_the_target():
    assert loop is LoopDecorator

    @loop(vlan=[10, 20])
    class Probe:
        pass

    assert isinstance(Probe, type) and isinstance(Probe.__loop__, DefaultLooper)
    assert run(get_iterations(Probe())) == [('Probe[vlan=10]', {'vlan': 10}),
                                            ('Probe[vlan=20]', {'vlan': 20})]


def test_one_decorator_makes_one_looper_per_target():
    decorator = loop(['a', 'b'])

    def first():
        pass

    def second():
        pass

    assert decorator(first) is first and decorator(second) is second
    assert first.__loop__ is not second.__loop__
    assert (decorator.args, decorator.kwargs, decorator.generator) == ((['a', 'b'],), {}, DefaultLooper)


def test_decorator_calls_its_generator():
    calls = []

    def generator(*args, **kwargs):
        calls.append((args, kwargs))
        return 5

    def target():
        pass

    loop(1, 2, generator=generator, z=3)(target)
    assert calls == [((1, 2), {'loopee': target, 'z': 3})]
    assert target.__loop__ == 5 and not loopable(target)


@pytest.mark.parametrize('decorator, error, text', [
    (loop(), TypeError, 'Must provide an argument to loop on.'),
    (loop(a=[1], loopee=1), TypeError, "got multiple values for keyword argument 'loopee'"),
])
def test_decorator_errors_leave_at_application(decorator, error, text):
    def target():
        pass

    with pytest.raises(error, match=text):
        decorator(target)
    assert not hasattr(target, '__loop__')


def test_bare_decorator_is_refused():
    with pytest.raises(TypeError, match=r"loop used bare on '.*Case'.*@loop\(\.\.\.\)"):
        @loop
        class Case:
            pass

    with pytest.raises(TypeError, match=r"loop used bare on '.*test_one'"):
        @loop
        def test_one(self):
            pass


def test_a_uid_function_by_position_is_no_bare_use():
    def uids():
        return ['u1']

    def target():
        pass

    loop(uids)(target)
    assert [it.uid for it in target.__loop__] == ['u1']


def test_mark_unwraps_bound_methods():
    class Case:
        def test(self):
            pass

    assert loop.mark(Case().test, uids=[1]) is None
    assert run(Case.test.__loop__) == [(1, {})]


def test_mark_builds_the_subclass_and_takes_a_generator():
    built = []

    class Tracking(LoopDecorator):
        def __init__(self, *args, **kwargs):
            built.append(type(self))
            super().__init__(*args, **kwargs)

    def target():
        pass

    Tracking.mark(target, generator=lambda **kw: ['g'])
    assert built == [Tracking] and target.__loop__ == ['g']


def test_marking_again_replaces_the_looper():
    @loop(a=[2])
    @loop(a=[1])
    def target():
        pass

    assert [it.parameters for it in target.__loop__] == [{'a': 2}]


def test_module_shape():
    assert loop_module.__harnit_infra__ is True
    assert loop_module.logger.name == 'zelvo.harnit.loop'
    names = [n for n in vars(loop_module) if n in (
        'logger', 'Iteration', 'DefaultLooper', 'LoopDecorator', 'loopable', 'get_iterations', 'loop')]
    assert names == ['logger', 'Iteration', 'DefaultLooper', 'LoopDecorator', 'loopable',
                     'get_iterations', 'loop']
