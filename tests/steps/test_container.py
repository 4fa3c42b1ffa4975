"""The steps container: module set-up, numbering and offsets, the source of
a step, details, the steps report and the rolled-up result."""

import _thread
import functools
import operator
import subprocess
import sys
import textwrap

import pytest

from zelvo.harnit.steps import Step, StepDetail, StepSource, Steps
from zelvo.harnit.steps import implementation
from zelvo.results import Failed, Passed, Skipped, TestableId


def test_module_setup():
    assert implementation.CFG_STEPS_CONTINUE == 'harnit.steps.continue'
    assert implementation.DEFAULT_STEPS_CONTINUE is False
    assert implementation.logger.name == 'zelvo.harnit.steps.implementation'
    assert implementation.__harnit_infra__ is True
    assert StepDetail._fields == ('index', 'name', 'result')
    assert StepSource._fields == ('name', 'location')
    assert StepDetail.__module__ == StepSource.__module__ == implementation.__name__
    assert Steps.__module__ == Step.__module__ == implementation.__name__
    assert Step.__context_type__ == 'Step'
    import zelvo.harnit
    assert zelvo.harnit.Steps is Steps


def test_loads_without_the_configuration_package():
    code = textwrap.dedent('''
        import sys
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == 'zelvo.configuration':
                    raise ImportError('no configuration here')
        sys.meta_path.insert(0, Refuse())
        from zelvo.harnit.steps import implementation as impl
        assert impl.Steps.pdb is False and impl.Steps._stepsDebug is None
        assert impl.cfg == {}, impl.cfg
        assert impl.cfg.get(impl.CFG_STEPS_CONTINUE, impl.DEFAULT_STEPS_CONTINUE) is False
        steps = impl.Steps()
        assert steps.start('x').continue_ is False
        print('ok')
    ''')
    out = subprocess.run([sys.executable, '-c', code], capture_output=True,
                         text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == 'ok'


def test_new_container():
    steps = Steps()
    assert steps.steps == [] and steps.offset == 0
    assert steps.uid is None and steps.parent is None
    assert steps.details == []
    owner = object()
    assert Steps(owner).parent is owner
    assert Steps(parent=owner).parent is owner


def test_start_returns_the_new_unentered_step():
    steps = Steps()
    step = steps.start('configure', description='set up', suppress_logs=True)
    assert step is steps.steps[-1]
    assert isinstance(step, Step) and isinstance(step, Steps)
    assert step.name == 'configure' and step.parent is steps
    assert step.description == 'set up' and step.suppress_logs is True
    assert step.steps == [] and step.offset == 0
    assert step.result == Passed
    assert step.uid == 'STEP 1' and isinstance(step.uid, TestableId)
    assert Steps().start(name='by keyword').name == 'by keyword'


@pytest.mark.parametrize('container_offset, calls, expected', [
    # third start passes index 3, whatever the state of the first two
    (0, [{}, {}, {}], ['1', '2', '3']),
    # an offset given to start shifts that one step only
    (0, [{}, {}, {'offset': 10}, {}], ['1', '2', '13', '4']),
    # a false offset falls back to the container's own
    (0, [{'offset': 0}, {'offset': None}], ['1', '2']),
    (100, [{}, {'offset': None}, {'offset': 5}], ['101', '102', '8']),
])
def test_numbering_and_offsets(container_offset, calls, expected):
    steps = Steps()
    steps.offset = container_offset
    for i, kw in enumerate(calls):
        step = steps.start('s%d' % i, **kw)
        if i == 0:
            with step:
                pass
    assert [s.index for s in steps.steps] == expected
    assert [s.uid for s in steps.steps] == ['STEP ' + e for e in expected]


def test_substeps_are_numbered_under_their_parent():
    steps = Steps()
    with steps.start('one'):
        pass
    with steps.start('two', continue_=True) as two:
        with two.start('a') as a:
            with a.start('x') as x:
                pass
        with two.start('b') as b:
            pass
    first = steps.start('far', offset=100)
    with first:
        with first.start('c') as c:
            pass
        with first.start('d') as d:
            pass
    assert (a.index, x.index, b.index) == ('2.1', '2.1.1', '2.2')
    assert (first.index, c.index, d.index) == ('103', '103.1', '103.2')
    assert first.offset == 0
    assert str(b) == repr(b) == 'STEP 2.2: b'
    assert x.uid == 'STEP 2.1.1'


def test_start_on_a_step_uses_its_own_offset():
    steps = Steps()
    with steps.start('outer') as outer:
        outer.offset = 40
        with outer.start('inner') as inner:
            pass
    assert inner.index == '1.41'


def test_assigning_an_index_keeps_the_uid():
    steps = Steps()
    with steps.start('one') as one:
        with one.start('child') as child:
            pass
    child.index = 5
    assert child.index == '1.5' and str(child) == 'STEP 1.5: child'
    assert child.uid == 'STEP 1.1'


def test_start_after_the_step_ended():
    steps = Steps()
    with steps.start('one') as step:
        with step.start('child'):
            pass
    frozen = step.steps
    assert isinstance(frozen, tuple) and len(frozen) == 1
    with pytest.raises(AttributeError, match='^Cannot create a new child step '
                       'after parent step context has ended$'):
        step.start('late')
    assert step.steps is frozen
    # the container itself is never frozen
    steps.start('two')
    assert len(steps.steps) == 2


@pytest.mark.parametrize('kwargs', [{'index': 1}, {'parent': None},
                                    {'source': None}])
def test_start_refuses_its_own_keywords(kwargs):
    steps = Steps()
    with pytest.raises(TypeError, match='multiple values'):
        steps.start('x', **kwargs)
    assert steps.steps == []


@pytest.mark.parametrize('args, kwargs', [((), {}), (('a', 'b'), {}),
                                          (('a',), {'colour': 1})])
def test_bad_step_arguments_create_nothing(args, kwargs):
    steps = Steps()
    with pytest.raises(TypeError):
        steps.start(*args, **kwargs)
    assert steps.steps == []


def test_bad_offset_fails_in_the_constructor():
    steps = Steps()
    with pytest.raises(TypeError):
        steps.start('x', offset='a')
    assert steps.steps == []


def test_source_is_the_line_that_called_start():
    steps = Steps()
    step = steps.start('here'); line = sys._getframe().f_lineno  # noqa: E702
    assert step.source == StepSource(__file__, line)


def starts_on_two_lines(steps, count):
    for _ in range(count):
        first = steps.start('a')
        second = steps.start('b')
    return first, second


def test_source_of_each_call_place_every_time():
    code = starts_on_two_lines.__code__
    steps = Steps()
    first, second = starts_on_two_lines(steps, 3)
    assert first.source.location == code.co_firstlineno + 2
    assert second.source.location == code.co_firstlineno + 3
    assert [s.source.location for s in steps.steps] == [first.source.location, second.source.location] * 3
    # code made, used and dropped one after the other: no line of one piece of
    # code is ever given for another
    for blank in range(200):
        scope = {'steps': steps}
        exec(compile('\n' * blank + 'step = steps.start("x")', 'made.py', 'exec'), scope)
        assert scope['step'].source == StepSource('made.py', blank + 1)


def test_source_under_a_trace_function():
    seen = []

    def tracer(frame, event, arg):
        if frame.f_code is starts_on_two_lines.__code__ and event == 'line':
            seen.append(frame.f_lineno)
        return tracer
    steps = Steps()
    starts_on_two_lines(steps, 1)  # the places are known before the tracer runs
    previous = sys.gettrace()
    sys.settrace(tracer)
    try:
        first, second = starts_on_two_lines(steps, 1)
    finally:
        sys.settrace(previous)
    base = starts_on_two_lines.__code__.co_firstlineno
    assert (first.source.location, second.source.location) == (base + 2, base + 3)
    assert base + 2 in seen and base + 3 in seen


def test_source_keeps_a_file_name_that_is_no_valid_text():
    # a path read from undecodable bytes holds surrogates
    name = '/scripts/t\udcff.py'
    scope = {'steps': Steps()}
    exec(compile('\n\nstep = steps.start("x")', name, 'exec'), scope)
    assert scope['step'].source == StepSource(name, 3)


def test_source_unknown_without_a_caller_frame():
    # A thread started from C code runs start with no Python frame at all.
    steps = Steps()
    done = _thread.allocate_lock()
    done.acquire()
    calls = [functools.partial(steps.start, 'frameless'), done.release]
    _thread.start_new_thread(list, (map(operator.call, calls),))
    # start raising in that thread never releases the lock: fail, don't hang
    assert done.acquire(timeout=30), 'start() failed in a frameless thread'
    assert [s.name for s in steps.steps] == ['frameless']
    assert steps.steps[0].source == StepSource(None, None)


def test_details_depth_first():
    steps = Steps()
    with steps.start('A', continue_=True) as a:
        with a.start('A1'):
            pass
        with a.start('A2', continue_=True) as a2:
            a2.failed('no')
    with steps.start('B'):
        pass
    rows = steps.details
    assert rows == [('1', 'A', Failed), ('1.1', 'A1', Passed),
                    ('1.2', 'A2', Failed), ('2', 'B', Passed)]
    assert all(isinstance(r, StepDetail) for r in rows)
    assert rows is not steps.details
    # a step lists itself first; its children survive the freeze
    assert isinstance(a.steps, tuple)
    assert [r.index for r in a.details] == ['1', '1.1', '1.2']


def _report_lines(step_logs):
    return [message for level, message in step_logs() if level == 'INFO'
            and not message.startswith(('Starting', 'The result of'))]


def test_report_without_steps(step_logs):
    Steps().report()
    lines = _report_lines(step_logs)
    assert len(lines) == 3
    from zelvo.log.utils import banner
    assert lines[0] == banner('STEPS Report', width=60, h_margin='.',
                              v_margin=':')
    assert lines[1] == ' ' * 17 + '- No steps were executed -' + ' ' * 17
    assert lines[2] == '.' * 60


def test_report_rows(step_logs):
    steps = Steps()
    with steps.start('check links', continue_=True) as step:
        with step.start('x' * 60, continue_=True) as long:
            long.blocked()
    with steps.start('skip me') as step:
        step.skipped()
    with steps.start('px') as step:
        step.passx()
    step_logs.caplog.clear()
    steps.report()
    rows = _report_lines(step_logs)[1:-1]
    assert rows == [
        'STEP 1 - check links'.ljust(50) + 'Blocked   ',
        'STEP 1.1 - ' + 'x' * 60 + 'Blocked   ',
        'STEP 2 - skip me'.ljust(50) + 'Skipped   ',
        'STEP 3 - px'.ljust(50) + 'Passx     ',
    ]
    step_logs.caplog.clear()
    steps.steps[0].report()
    assert [r[:10] for r in _report_lines(step_logs)[1:-1]] == [
        'STEP 1 - c', 'STEP 1.1 -']


def test_report_hidden_on_a_processor_container():
    steps = Steps()
    steps.report = False
    assert steps.report is False
    with pytest.raises(TypeError):
        steps.report()
    # the steps of such a container still report their start and result
    assert steps.start('x').report


@pytest.mark.parametrize('outcomes, expected', [
    ([], Passed),
    (['passed', 'skipped'], Passed),
    (['skipped', 'skipped'], Skipped),
    (['passed', 'failed', 'passx'], Failed),
])
def test_container_result_rolls_up_its_steps(outcomes, expected):
    steps = Steps()
    for outcome in outcomes:
        with steps.start(outcome, continue_=True) as step:
            getattr(step, outcome)()
    assert steps.result == expected
    # a step that was never entered takes no part
    steps.start('never entered')
    assert steps.result == expected
