import pytest

from zelvo.harnit import base, executer, runtime
from zelvo.harnit.processors import handler as handler_module
from zelvo.harnit.signals import TerminateStepSignal
from zelvo.reporter.exceptions import DuplicateIDError
from zelvo.results import (Passed, Failed, Errored, Skipped, Blocked, Passx,
                           TestResultContext)


class Section(base.TestItem):
    def __init__(self, body, **kwargs):
        super().__init__(**kwargs)
        self.body = body
        self.steps = TestResultContext(parent=self)
        self.steps.steps = []

    def __call__(self):
        return self.body(self)


def section(body, uid='sec'):
    return Section(body, uid=uid, parent=base.TestItem(uid='script'))


def step(result):
    s = TestResultContext()
    s.result = result
    return s


class FakeHandler:
    """Records the phases; answers as configured on the class."""
    calls = []
    start_result = None
    exception_answer = False
    stop_result = None

    def __init__(self, section):
        self.section = section

    def start(self):
        self.calls.append('start')
        return self.start_result

    def exception(self, type_, value, traceback):
        self.calls.append(('exception', type_.__name__))
        return self.exception_answer

    def stop(self):
        self.calls.append(('stop', str(self.section.result)))
        return self.stop_result


@pytest.fixture
def fake_handler(monkeypatch):
    class Handler(FakeHandler):
        calls = []
    monkeypatch.setattr(runtime, 'processor_handler', Handler)
    return Handler


def fail_step_then_terminate(s):
    s.steps.steps.extend([step(Passed), step(Blocked)])
    raise TerminateStepSignal()


@pytest.mark.parametrize('body, expected', [
    (lambda s: 'value', Passed),
    (lambda s: s.failed('f'), Failed),
    (lambda s: s.passx('x'), Passx),
    (lambda s: s.skipped('s'), Skipped),
    (lambda s: 1 / 0, Errored),
    (fail_step_then_terminate, Blocked),
    (lambda s: s.steps.steps.append(step(Failed)), Failed),
])
def test_results(body, expected):
    s = section(body)
    executer.execute(s)
    assert s.result == expected


def test_exception_result_carries_reason_and_traceback(harnit_logs):
    def body(s):
        assert 1 == 2, 'mismatch'
    s = section(body)
    executer.execute(s)
    assert s.result == Failed
    assert s.result.reason == 'Caught an assertion failure while executing sec'
    assert 'mismatch' in s.result.data['traceback']
    assert 'Caught an assertion failure while executing sec' in harnit_logs.text


def test_terminate_without_steps_is_errored():
    s = section(lambda s: (_ for _ in ()).throw(TerminateStepSignal()))
    executer.execute(s)
    assert s.result == Errored
    assert s.result.reason == 'Steps terminated without a step result'


def test_returned_value_is_kept():
    s = section(lambda s: 42)
    executer.execute(s)
    assert s.returned == 42


@pytest.mark.parametrize('exc', [KeyboardInterrupt, SystemExit,
                                 DuplicateIDError])
def test_pass_through(exc):
    def body(s):
        raise exc('x')
    s = section(body)
    with pytest.raises(exc):
        executer.execute(s)
    assert not executer.stack


class TestHandlerPhases:
    def test_order_on_success(self, fake_handler):
        executer.execute(section(lambda s: None))
        assert fake_handler.calls == ['start', ('stop', 'passed')]

    def test_start_result_skips_the_section(self, fake_handler):
        fake_handler.start_result = Skipped
        ran = []
        s = section(lambda s: ran.append(1))
        executer.execute(s)
        assert ran == [] and s.result == Skipped
        assert fake_handler.calls == ['start', ('stop', 'skipped')]

    def test_exception_phase_before_result(self, fake_handler):
        executer.execute(section(lambda s: 1 / 0))
        assert fake_handler.calls == [
            'start', ('exception', 'ZeroDivisionError'), ('stop', 'errored')]

    @pytest.mark.parametrize('answer, expected', [
        (True, Passed), (False, Errored), (Blocked, Blocked)])
    def test_exception_answer(self, fake_handler, answer, expected):
        fake_handler.exception_answer = answer
        s = section(lambda s: 1 / 0)
        executer.execute(s)
        assert s.result == expected

    def test_signals_skip_the_exception_phase(self, fake_handler):
        executer.execute(section(lambda s: s.failed('x')))
        assert fake_handler.calls == ['start', ('stop', 'failed')]

    def test_stop_result_can_only_worsen(self, fake_handler):
        fake_handler.stop_result = Failed
        s = section(lambda s: None)
        executer.execute(s)
        assert s.result == Failed

    def test_failing_handler_errors_the_section(self, fake_handler):
        def broken(self):
            raise RuntimeError('broken processor')
        fake_handler.start = broken
        ran = []
        s = section(lambda s: ran.append(1))
        executer.execute(s)
        assert s.result == Errored and ran == []

    def test_handler_is_imported_and_registered_on_first_use(self, monkeypatch):
        monkeypatch.setattr(runtime, 'processor_handler', None)
        s = section(lambda s: None)
        executer.execute(s)
        assert s.result == Passed
        assert runtime.processor_handler is handler_module.ProcessorHandler

    def test_registered_handler_is_the_one_used(self, monkeypatch):
        made = []

        class Registered(FakeHandler):
            calls = []

            def __init__(self, section):
                super().__init__(section)
                made.append(section)
        monkeypatch.setattr(runtime, 'processor_handler', Registered)
        s = section(lambda s: None)
        executer.execute(s)
        assert made == [s] and Registered.calls == ['start', ('stop', 'passed')]


class TestRunState:
    def test_filters_are_one_storage(self):
        f, g = (lambda uid: True), (lambda *groups: True)
        executer.uids, executer.groups = f, g
        assert runtime.uids is f and runtime.groups is g
        runtime.uids = None
        assert executer.uids is None

    @pytest.mark.parametrize('name, value', [
        ('exclude_uids', len), ('pdb', 'ipdb'), ('max_failures', 3)])
    def test_run_settings_live_on_the_run_state(self, name, value):
        setattr(executer, name, value)
        try:
            assert getattr(runtime, name) is value
        finally:
            executer.reset()
        assert getattr(runtime, name) == (False if name == 'pdb' else None)

    def test_reset(self):
        executer.uids = executer.groups = executer.exclude_uids = len
        executer.pdb, executer.max_failures = 'pdb', 3
        executer.reset()
        assert (executer.uids, executer.groups, executer.exclude_uids,
                executer.pdb, executer.max_failures) == (
            None, None, None, False, None)

    def test_stack_while_running(self):
        seen = []
        outer = section(lambda s: executer.execute(inner), uid='outer')
        inner = Section(lambda s: seen.append((bool(executer.stack),
                                               list(executer.stack.uids),
                                               executer.stack[0].parent.uid)),
                        uid='inner', parent=outer)
        executer.execute(outer)
        assert seen == [(True, ['outer', 'inner'], 'script')]
        assert not executer.stack and list(executer.stack.uids) == []

    def test_exclude_uids(self):
        executer.exclude_uids = lambda uid: uid == 'sec'
        ran = []
        s = section(lambda s: ran.append(1))
        executer.execute(s)
        assert ran == [] and s.result == Skipped

    def test_max_failures_abandons_all_but_common_cleanup(self):
        executer.max_failures = 2
        for uid in ('a', 'b'):
            executer.execute(section(lambda s: s.failed('x'), uid=uid))
        assert runtime.uids is not None
        assert not runtime.uids('tc_next')
        assert runtime.uids('common_cleanup')

    def test_pdb_on_failure(self, monkeypatch):
        import pdb
        seen = []
        monkeypatch.setattr(pdb, 'post_mortem', lambda tb: seen.append(tb))
        executer.pdb = 'pdb'
        executer.execute(section(lambda s: 1 / 0))
        executer.execute(section(lambda s: None))
        assert len(seen) == 1 and seen[0] is not None
