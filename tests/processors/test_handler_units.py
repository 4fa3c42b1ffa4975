"""The handler's phases driven directly with stand-in processors: what each
phase calls, with which arguments, and what it returns."""
import logging
import types

import pytest

import fakes
from zelvo import results
from zelvo.harnit import signals
from zelvo.harnit.processors.handler import ProcessorHandler
from zelvo.harnit.processors.signals import ProcessorFailedSignal
from zelvo.harnit.steps import Steps


class Section:
    def __str__(self):
        return 'section demo'


class Stub:
    """A processor: records its calls; `action` decides what a call does."""

    def __init__(self, journal, uid, name='stub', action=None, report=False):
        self.journal, self.uid, self.name = journal, uid, name
        self.action, self.report = action, report
        self.result = None
        self.returned = None
        self.parameters = {}
        self.steps = Steps()

    def __call__(self, *args):
        self.journal.append((str(self.uid), args))
        return self.action(self) if self.action else None

    def post_context(self):
        self.journal.append(('switch', str(self.uid)))
        self.uid = self.uid.replace('Pre', 'Post')
        self.result = None
        return self

    def start_report(self):
        self.journal.append(('start_report', str(self.uid)))

    def stop_report(self, *args):
        self.journal.append(('stop_report', str(self.uid)) + tuple(
            a.__name__ for a in args[:1] if a is not None))


def make_handler(ctx=(), pre=(), post=(), exc=()):
    handler = ProcessorHandler.__new__(ProcessorHandler)
    handler.section = Section()
    handler.ctx_processors = list(ctx)
    handler.pre_processors = list(pre)
    handler.post_processors = list(post)
    handler.exc_processors = list(exc)
    handler.exception_handled = False
    return handler


def raiser(exc):
    def action(stub):
        raise exc
    return action


def test_a_section_without_processors(harnit_logs):
    handler = make_handler()
    assert handler.start() is None and handler.final_result is None
    assert handler.exception(ValueError, ValueError('x'), None) is False
    assert handler.stop() is None
    assert (handler.post_num, handler.post_context_num) == (1, 1)
    assert not [r for r in harnit_logs.records if r.name.endswith('handler')]


def test_exit_arguments_and_the_filtered_traceback():
    journal = []
    ctx = Stub(journal, 'PreContextProcessor-1')
    exc = Stub(journal, 'ExceptionProcessor-1')
    handler = make_handler(ctx=[ctx], exc=[exc])
    error = ValueError('x')
    assert handler.exception(ValueError, error, None) is False
    # every switch happens before any exit-side call; one tuple for all
    assert journal == [('switch', 'PreContextProcessor-1'),
                       ('PostContextProcessor-1', (ValueError, error, None)),
                       ('ExceptionProcessor-1', (ValueError, error, None))]
    assert handler.exception_handled is True
    journal.clear()
    post = Stub(journal, 'PostProcessor-1')
    handler.post_processors = [post]
    handler.stop()
    assert journal == [('PostProcessor-1', ())]


@pytest.mark.parametrize('returned, suppressed', [
    (True, True), (1, False), ('yes', False), (None, False), (results.Passed, False),
])
def test_only_true_itself_suppresses(returned, suppressed):
    stub = Stub([], 'ExceptionProcessor-1', action=lambda s: returned)
    assert make_handler(exc=[stub]).exception(KeyError, KeyError('k'), None) is suppressed


@pytest.mark.parametrize('action, kind, reason', [
    (raiser(AssertionError('bad')), results.Failed,
     "PostProcessor-1 'stub' - Caught an assertion failure while executing PostProcessor-1 'stub'"),
    (raiser(RuntimeError('bad')), results.Errored,
     "PostProcessor-1 'stub' - Caught an exception while executing PostProcessor-1 'stub'"),
    (raiser(signals.HarnitBlockedSignal('no')), results.Blocked, "PostProcessor-1 'stub' - no"),
    (raiser(ProcessorFailedSignal('own')), None, None),
    (lambda s: False, None, None),
    (lambda s: (False, 'x'), None, None),
])
def test_exit_side_outcomes(action, kind, reason):
    stub = Stub([], 'PostProcessor-1', action=action)
    result = make_handler(post=[stub]).stop()
    if kind is None:
        assert result is None
    else:
        assert result == kind and result.reason == reason
        assert stub.result is result


def test_a_processor_signal_sets_only_the_processors_result():
    stub = Stub([], 'PreProcessor-1', action=raiser(ProcessorFailedSignal('own')))
    assert make_handler(pre=[stub]).start() is None
    assert stub.result == results.Failed and stub.result.reason == 'own'


def test_terminated_steps_without_steps_give_no_result():
    stub = Stub([], 'PostProcessor-1', action=raiser(signals.TerminateStepSignal()))
    assert make_handler(post=[stub]).stop() is None
    assert stub.result is None


class NoList:
    """A steps object without its list of steps."""


@pytest.mark.parametrize('steps, expected', [
    (NoList(), None),   # no roll-up, as the executer reads a section's steps
    (None, None),
    ('results', results.Failed),
], ids=['no-list', 'none', 'rolled-up'])
def test_terminated_steps_roll_up_as_a_sections_do(steps, expected):
    stub = Stub([], 'PostProcessor-1', action=raiser(signals.TerminateStepSignal()))
    if steps == 'results':
        stub.steps.steps = [types.SimpleNamespace(result=r) for r in (results.Passed, None, results.Failed)]
    else:
        stub.steps = steps
    outcome = make_handler(post=[stub]).stop()
    assert outcome == expected if expected else outcome is None


def test_two_results_fold_to_the_worse_with_its_own_label():
    first = Stub([], 'PostProcessor-1', 'one', action=raiser(signals.HarnitPassxSignal('a')))
    second = Stub([], 'PostProcessor-2', 'two', action=raiser(signals.HarnitFailedSignal('b')))
    third = Stub([], 'PostProcessor-3', 'three', action=raiser(signals.HarnitFailedSignal('c')))
    result = make_handler(post=[first, second, third]).stop()
    assert result == results.Failed and result.reason == "PostProcessor-2 'two' - b"
    assert third.result.reason == 'c'


def test_stop_groups_by_the_health_check_keyword():
    journal = []
    a = Stub(journal, 'PreContextProcessor-1', 'a')
    health = Stub(journal, 'PreContextProcessor-2', 'Zelvo Health Check')
    odd = Stub(journal, 'PreContextProcessor-3', 42)  # a name that is no text
    post = Stub(journal, 'PostProcessor-1', 'p')
    make_handler(ctx=[a, health, odd], post=[post]).stop()
    calls = [entry for entry in journal if entry[0] != 'switch']
    assert calls == [('PostContextProcessor-1', (None, None, None)),
                     ('PostContextProcessor-3', (None, None, None)),
                     ('PostProcessor-1', ()),
                     ('PostContextProcessor-2', (None, None, None))]


def test_an_interrupted_reported_processor_is_closed_and_aborted():
    journal = []
    stub = Stub(journal, 'PostProcessor-1', action=raiser(KeyboardInterrupt()), report=True)
    later = Stub(journal, 'PostProcessor-2')
    with pytest.raises(KeyboardInterrupt):
        make_handler(post=[stub, later]).stop()
    assert journal == [('start_report', 'PostProcessor-1'), ('PostProcessor-1', ()),
                       ('stop_report', 'PostProcessor-1', 'KeyboardInterrupt')]
    assert stub.result == results.Aborted


def test_suppress_logs_is_read_from_the_parameters(harnit_logs):
    stub = Stub([], 'PreProcessor-1', report=True)
    stub.parameters = {'suppress_logs': 'yes'}
    make_handler(pre=[stub]).start()
    levels = {r.getMessage(): r.levelno for r in harnit_logs.records if r.name.endswith('handler')}
    assert levels == {"Starting PreProcessor-1 'stub'": logging.DEBUG,
                      "The result of PreProcessor-1 'stub' is => PASSED": logging.DEBUG}


def test_context_entries_get_report_only_when_they_carry_it(globals_kept):
    from zelvo.harnit.processors import BaseContextProcessor
    seen = []

    class Entry(BaseContextProcessor):
        def __init__(self, **kwargs):
            seen.append((type(self).__name__, sorted(kwargs), kwargs.get('report', 'none')))
            super().__init__(**kwargs)

    class Flagged(Entry):
        __report__ = False

    globals_kept.update({'context': [Entry, Flagged]})
    handler = ProcessorHandler(Section())
    assert seen == [('Entry', ['index', 'section'], 'none'),
                    ('Flagged', ['index', 'report', 'section'], False)]
    assert [str(p.uid) for p in handler.ctx_processors] == ['PreContextProcessor-1',
                                                           'PreContextProcessor-2']


@pytest.fixture
def globals_kept():
    with fakes.kept_global_processors() as store:
        yield store


class BadText:
    def __str__(self):
        raise LookupError('no text')


class OddTuple(tuple):
    def __getitem__(self, index):
        raise LookupError('no items')


class BadBool:
    def __bool__(self):
        raise LookupError('no truth')


@pytest.mark.parametrize('change, outcome', [
    # the label cannot be made: the phase fails with that error
    (lambda stub: setattr(stub, 'uid', BadText()), LookupError),
    (lambda stub: setattr(stub, 'report', BadBool()), LookupError),
    # what the call returned cannot be shown: the processor errored
    (lambda stub: (setattr(stub, 'report', True),
                   setattr(stub, 'action', lambda s: BadText())), results.Errored),
    # a tuple subclass is read as the tuple it is
    (lambda stub: setattr(stub, 'action', lambda s: OddTuple((False, 'odd'))), results.Skipped),
    (lambda stub: setattr(stub, 'action', lambda s: 'x\udcff'), None),
    (lambda stub: (setattr(stub, 'name', 'n\udcff\x00'),
                   setattr(stub, 'action', lambda s: False)), results.Skipped),
])
def test_odd_processors_give_python_errors_or_results(change, outcome):
    stub = Stub([], 'PreProcessor-1')
    change(stub)
    handler = make_handler(pre=[stub])
    if isinstance(outcome, type) and issubclass(outcome, BaseException):
        with pytest.raises(outcome):
            handler.start()
    else:
        result = handler.start()
        assert result == outcome if outcome is not None else result is None


def test_odd_handler_state_gives_python_errors():
    handler = make_handler(post=[Stub([], 'PostProcessor-1')])
    with pytest.raises(TypeError):
        handler._handle_exit(Stub([], 'PostProcessor-1'), 5)
    handler.ctx_processors = 7
    with pytest.raises(TypeError):
        handler.stop()
    with pytest.raises(TypeError):
        handler.exception(ValueError, ValueError(), None)


def test_folding_never_rewrites_a_result_held_elsewhere():
    shared = results.Failed.clone(reason='as stored')
    signal = signals.HarnitFailedSignal('ignored')
    signal.result = shared
    stub = Stub([], 'PostProcessor-1', action=raiser(signal))
    result = make_handler(post=[stub]).stop()
    assert result == results.Failed and result.reason == "PostProcessor-1 'stub' - as stored"
    assert shared.reason == 'as stored' and result is not shared
    # the processor's own result carries the folded reason
    assert stub.result is result
