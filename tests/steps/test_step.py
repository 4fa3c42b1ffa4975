"""The step context: what the exit makes of each block outcome, the log
lines, continue-on-failure, nesting, the debugger hooks, configuration
switches, reporting and result roll-up."""

import sys

import pytest

from zelvo.harnit import signals
from zelvo.harnit.signals import TerminateStepSignal
from zelvo.harnit.steps import Step, Steps
from zelvo.harnit.steps import implementation
from zelvo.results import (Aborted, Blocked, Errored, Failed, Passed, Passx,
                           Skipped)

STEP = 'STEP 1: check links'
ASSERT_REASON = 'Caught an assertion failure while executing ' + STEP
ERROR_REASON = 'Caught an exception while executing ' + STEP


def nothing(step):
    pass


def method(name, reason='link down'):
    def run(step):
        getattr(step, name)(reason)
    run.__name__ = name
    return run


def raising(exc):
    def run(step):
        raise exc
    run.__name__ = 'raise_' + type(exc).__name__
    return run


def failing_assert(step):
    assert 1 + 1 == 3, 'arithmetic'


SWALLOWED = None
INFO, ERROR = 'INFO', 'ERROR'

# block outcome, continue_, step result, what leaves the with statement,
# the log lines written between the start and the result line
EXIT_TABLE = [
    (nothing, False, Passed, SWALLOWED, []),
    (nothing, True, Passed, SWALLOWED, []),
    (method('passed'), False, Passed, SWALLOWED, [(INFO, 'Passed reason: link down')]),
    (method('passx'), False, Passx, SWALLOWED, [(INFO, 'Passx reason: link down')]),
    (method('skipped'), False, Skipped, SWALLOWED, [(INFO, 'Skipped reason: link down')]),
    (method('failed'), False, Failed, TerminateStepSignal, [(ERROR, 'Failed reason: link down')]),
    (method('failed'), True, Failed, SWALLOWED, [(ERROR, 'Failed reason: link down')]),
    (method('errored'), False, Errored, TerminateStepSignal, [(ERROR, 'Errored reason: link down')]),
    (method('errored'), True, Errored, SWALLOWED, [(ERROR, 'Errored reason: link down')]),
    (method('blocked'), False, Blocked, TerminateStepSignal, [(INFO, 'Blocked reason: link down')]),
    (method('blocked'), True, Blocked, SWALLOWED, [(INFO, 'Blocked reason: link down')]),
    (method('aborted'), False, Aborted, TerminateStepSignal, [(ERROR, 'Aborted reason: link down')]),
    (method('aborted'), True, Aborted, SWALLOWED, [(ERROR, 'Aborted reason: link down')]),
    # no reason, no reason line
    (method('failed', None), True, Failed, SWALLOWED, []),
    (method('passed', ''), False, Passed, SWALLOWED, []),
    (failing_assert, False, Failed, TerminateStepSignal, [(ERROR, ASSERT_REASON + ':\n')]),
    (failing_assert, True, Failed, SWALLOWED, [(ERROR, ASSERT_REASON + ':\n')]),
    (raising(ValueError('bad value')), False, Errored, ValueError, []),
    (raising(ValueError('bad value')), True, Errored, ValueError, []),
    (raising(KeyboardInterrupt()), False, Aborted, KeyboardInterrupt, []),
    (raising(SystemExit(3)), True, Aborted, SystemExit, []),
    (raising(signals.HarnitFailedSignal('section down')), True, Failed,
     signals.HarnitFailedSignal, [(ERROR, 'Failed reason: section down')]),
    (raising(signals.HarnitPassedSignal('section ok')), False, Passed,
     signals.HarnitPassedSignal, [(INFO, 'Passed reason: section ok')]),
    (raising(signals.HarnitBlockedSignal()), False, Blocked,
     signals.HarnitBlockedSignal, []),
    (raising(GeneratorExit()), False, Passed, GeneratorExit, []),
]


def _run(block, continue_):
    steps = Steps()
    step = steps.start('check links', continue_=continue_)
    raised = None
    after = False
    try:
        with step:
            block(step)
        after = True
    except BaseException as exc:  # noqa: B036 - the table names what leaves
        raised = exc
    return step, raised, after


@pytest.mark.parametrize('block, continue_, result, leaves, lines', EXIT_TABLE,
                         ids=lambda v: getattr(v, '__name__', None))
def test_exit_table(step_logs, block, continue_, result, leaves, lines):
    step, raised, after = _run(block, continue_)
    assert step.result == result
    if leaves is SWALLOWED:
        assert raised is None and after
    else:
        assert type(raised) is leaves
    records = step_logs()
    assert records[0] == (INFO, 'Starting ' + STEP)
    assert records[-1] == (INFO, 'The result of %s is => %s'
                           % (STEP, result.value.upper()))
    middle = records[1:-1]
    assert len(middle) == len(lines)
    for (level, message), (want_level, want) in zip(middle, lines):
        assert level == want_level
        if want.endswith(':\n'):  # followed by the filtered traceback
            assert message.startswith(want)
            assert 'AssertionError: arithmetic' in message
            assert 'failing_assert' in message
        else:
            assert message == want


def test_assertion_result_carries_the_filtered_traceback():
    step, _, _ = _run(failing_assert, True)
    assert step.result.reason == ASSERT_REASON
    trace = step.result.data['traceback']
    assert trace.startswith('Traceback') and 'assert 1 + 1 == 3' in trace
    assert __file__ in trace


def test_exception_result_and_propagation():
    error = ValueError('bad value')
    step, raised, _ = _run(raising(error), True)
    assert raised is error
    assert step.result.reason == ERROR_REASON
    assert 'ValueError: bad value' in step.result.data['traceback']


def test_step_signal_result_is_the_signals_own():
    steps = Steps()
    with steps.start('x', continue_=True) as step:
        try:
            step.failed('why', data={'k': 1})
        except signals.StepSignal as exc:
            signal = exc
            raise
    assert step.result is signal.result
    assert step.result.data == {'k': 1}
    assert isinstance(signal, signals.HarnitStepFailedSignal)
    assert signal.args == ('why',)


def test_static_result_methods_end_the_innermost_step():
    steps = Steps()
    with steps.start('outer', continue_=True) as outer:
        with outer.start('inner', continue_=True) as inner:
            outer.failed('inner ends')
        after_inner = True
    assert after_inner
    assert inner.result == Failed and inner.result.reason == 'inner ends'
    # the outer block went on; it reads its child's failure rolled up
    assert outer.result == Failed
    with pytest.raises(signals.HarnitStepPassxSignal):
        Step.passx()
    with pytest.raises(signals.HarnitStepErroredSignal) as info:
        Step.errored(reason='r', data={'a': 1}, from_exception='boom')
    assert info.value.result.reason == 'r\n\nException:\nboom'


def test_section_stops_after_a_failed_step():
    ran = []
    steps = Steps()

    def section():
        with steps.start('one') as step:
            step.failed('link down')
        ran.append('after one')

    with pytest.raises(TerminateStepSignal) as info:
        section()
    assert ran == []
    # raised from the exit in place of the swallowed step signal
    assert isinstance(info.value.__context__, signals.HarnitStepFailedSignal)
    assert info.value.args == ()


@pytest.mark.parametrize('outer_continue, leaves', [
    (False, TerminateStepSignal), (True, None)])
def test_nested_failure(step_logs, outer_continue, leaves):
    steps = Steps()
    ran = []

    def section():
        with steps.start('outer', continue_=outer_continue) as outer:
            with outer.start('inner') as inner:
                inner.failed()
            ran.append('rest of outer')
        ran.append('after outer')

    if leaves:
        with pytest.raises(leaves):
            section()
        assert ran == []
    else:
        section()
        assert ran == ['after outer']
    outer = steps.steps[0]
    assert outer.result == Failed
    assert (INFO, 'The result of STEP 1: outer is => FAILED') in step_logs()


def test_exception_leaves_even_with_continue_through_nesting():
    steps = Steps()
    with pytest.raises(ZeroDivisionError):
        with steps.start('outer', continue_=True) as outer:
            with outer.start('inner', continue_=True):
                1 / 0
    assert [r.result for r in steps.details] == [Errored, Errored]


@pytest.mark.parametrize('configured, given, expected', [
    (None, None, False),
    (True, None, True),
    (True, False, False),
    (True, 0, 0),
    (False, True, True),
])
def test_continue_default_from_configuration(configuration, configured, given,
                                             expected):
    if configured is not None:
        configuration['harnit.steps.continue'] = configured
    step = Steps().start('x', continue_=given)
    assert step.continue_ is expected or step.continue_ == expected
    configuration['harnit.steps.continue'] = not configured
    assert step.continue_ == expected  # read once, at construction


def test_suppressed_and_unreported_steps(step_logs):
    steps = Steps()
    with steps.start('quiet', suppress_logs=True, continue_=True) as step:
        step.failed('r')
    assert step_logs() == [(ERROR, 'Failed reason: r'),
                           (INFO, 'The result of STEP 1: quiet is => FAILED')]
    step_logs.caplog.clear()
    hidden = steps.start('hidden', continue_=True)
    hidden.report = False
    with hidden:
        hidden.failed('r')
    assert step_logs() == [(ERROR, 'Failed reason: r')]
    # a false report on the container does not reach its steps
    step_logs.caplog.clear()
    steps.report = False
    with steps.start('shown'):
        pass
    assert len(step_logs()) == 2


def test_log_banners(configuration, step_logs):
    from zelvo.harnit import CFG_LOG_BANNERS
    from zelvo.log.utils import banner
    configuration[CFG_LOG_BANNERS] = True
    with Steps().start('framed'):
        pass
    assert step_logs() == [
        (INFO, banner('Starting STEP 1: framed', h_margin='.', v_margin=':')),
        (INFO, 'The result of STEP 1: framed is => PASSED')]


@pytest.fixture
def debugger(monkeypatch):
    """Records post_mortem and start_pdb calls instead of debugging."""
    calls = []

    def post_mortem(signal):
        calls.append(('post_mortem', signal.result.value,
                      sys.exc_info()[1] is signal))

    def start_pdb(pdb):
        implementation.logger.info('debugger started')
        calls.append(('start_pdb', pdb))

    monkeypatch.setattr(signals.ResultSignal, 'post_mortem', post_mortem)
    monkeypatch.setattr(implementation, 'start_pdb', start_pdb)
    return calls


@pytest.mark.parametrize('block, expected', [
    (method('failed'), [('post_mortem', 'failed', True)]),
    (method('errored'), [('post_mortem', 'errored', True)]),
    (method('aborted'), []),
    (method('blocked'), []),
    (method('passed'), []),
    (raising(signals.HarnitFailedSignal()), []),
    (failing_assert, [('start_pdb', 'the debugger')]),
    (nothing, []),
])
def test_debugger_on_failures(debugger, block, expected):
    Steps.pdb = 'the debugger'
    _run(block, True)
    assert debugger == expected
    Steps.pdb = False
    del debugger[:]
    _run(block, True)
    assert debugger == []


def test_start_pdb_comes_before_the_assertion_line(debugger, step_logs):
    Steps.pdb = True
    _run(failing_assert, True)
    messages = [m for _, m in step_logs()]
    assert messages.index('debugger started') + 1 == [
        i for i, m in enumerate(messages) if m.startswith(ASSERT_REASON)][0]


def test_post_mortem_sees_the_signal_when_exit_is_called_directly(debugger):
    Steps.pdb = True
    step = Steps().start('x', continue_=True)
    step.__enter__()
    try:
        step.failed('direct')
    except signals.StepSignal as exc:
        signal = exc
    # outside any handler: the exit makes the signal the handled exception
    assert step.__exit__(type(signal), signal, signal.__traceback__) is True
    assert debugger == [('post_mortem', 'failed', True)]


def test_exit_arguments_by_keyword():
    step = Steps().start('x', continue_=True)
    step.__enter__()
    assert step.__exit__(exc_type=None, exc_value=None, traceback=None) is None


def test_base_exit_can_swallow(monkeypatch):
    from zelvo.results import TestResultContext
    monkeypatch.setattr(TestResultContext, '__exit__', lambda *a: 'yes')
    steps = Steps()
    step = steps.start('x')
    step.__enter__()
    assert step.__exit__(None, None, None) == 'yes'
    # what the base swallows counts as swallowed by the step
    with pytest.raises(TerminateStepSignal):
        with steps.start('y') as step:
            raise ValueError('swallowed by the base')
    assert step.result == Errored
    with steps.start('z', continue_=True) as step:
        raise ValueError('swallowed by the base')


def test_nothing_raised_never_terminates():
    steps = Steps()
    with steps.start('outer') as outer:
        with outer.start('inner', continue_=True) as inner:
            inner.failed()
    # the outer block raised nothing: its exit raises nothing either
    assert outer.result == Failed


def test_reporting(fakes):
    journal = []
    script = fakes.Script()
    section = fakes.Section(script, reporter=fakes.Reporter(journal, 'section'))
    with section.steps.start('one', continue_=True) as step_one:
        with step_one.start('inner', continue_=True) as inner:
            inner.failed()
    with section.steps.start('two'):
        pass
    assert journal == [
        ('child', 'section', 'STEP 1'), ('start', 'STEP 1'),
        ('child', 'STEP 1', 'STEP 1.1'), ('start', 'STEP 1.1'),
        ('stop', 'STEP 1.1', signals.HarnitStepFailedSignal.__name__),
        ('stop', 'STEP 1', None),
        ('child', 'section', 'STEP 2'), ('start', 'STEP 2'),
        ('stop', 'STEP 2', None),
    ]
    assert step_one.reporter.label == 'STEP 1'
    # without a reporter anywhere, nothing is reported
    quiet = fakes.Section(script)
    with quiet.steps.start('one') as step:
        pass
    assert step.reporter is None


def test_report_node_closes_after_the_result_is_set(fakes):
    seen = []

    class Reporter(fakes.Reporter):
        def child(self, item):
            node = Reporter(self.journal, str(item.uid))
            node.item = item
            return node

        def stop(self, exc_type, exc_value, traceback):
            seen.append((self.item.result.value, exc_value))

    section = fakes.Section(fakes.Script(), reporter=Reporter([], 'section'))
    with pytest.raises(TerminateStepSignal):
        with section.steps.start('one') as step:
            step.blocked('b')
    assert seen[0][0] == 'blocked'
    assert isinstance(seen[0][1], signals.HarnitStepBlockedSignal)


def test_section_result_after_termination_is_the_containers(fakes):
    section = fakes.Section(fakes.Script())
    with section.steps.start('one', continue_=True) as step:
        step.skipped()
    with pytest.raises(TerminateStepSignal):
        with section.steps.start('two') as step:
            assert False
    assert section.steps.result == Failed
