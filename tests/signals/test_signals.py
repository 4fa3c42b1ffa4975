import importlib.util
import inspect
import pathlib
import pdb

import pytest

from zelvo import results
from zelvo.harnit import signals
from zelvo.harnit.signals import (
    HarnitAbortedSignal, HarnitBlockedSignal, HarnitErroredSignal,
    HarnitFailedSignal, HarnitInternalSignals, HarnitPassedSignal,
    HarnitPassxSignal, HarnitSkippedSignal, HarnitStepAbortedSignal,
    HarnitStepBlockedSignal, HarnitStepErroredSignal, HarnitStepFailedSignal,
    HarnitStepPassedSignal, HarnitStepPassxSignal, HarnitStepSkippedSignal,
    ResultSignal, StepSignal, TerminateStepSignal,
)

SECTION = [
    (HarnitPassedSignal, results.Passed), (HarnitErroredSignal, results.Errored),
    (HarnitFailedSignal, results.Failed), (HarnitBlockedSignal, results.Blocked),
    (HarnitAbortedSignal, results.Aborted), (HarnitPassxSignal, results.Passx),
    (HarnitSkippedSignal, results.Skipped),
]
STEP = [
    (HarnitStepPassedSignal, results.Passed), (HarnitStepErroredSignal, results.Errored),
    (HarnitStepFailedSignal, results.Failed), (HarnitStepBlockedSignal, results.Blocked),
    (HarnitStepAbortedSignal, results.Aborted), (HarnitStepPassxSignal, results.Passx),
    (HarnitStepSkippedSignal, results.Skipped),
]


def test_class_order_bases_and_module():
    names = [n for n, v in vars(signals).items() if isinstance(v, type)]
    assert names == [
        'HarnitInternalSignals', 'ResultSignal', 'HarnitPassedSignal',
        'HarnitErroredSignal', 'HarnitFailedSignal', 'HarnitBlockedSignal',
        'HarnitAbortedSignal', 'HarnitPassxSignal', 'HarnitSkippedSignal',
        'StepSignal', 'HarnitStepPassedSignal', 'HarnitStepErroredSignal',
        'HarnitStepFailedSignal', 'HarnitStepBlockedSignal',
        'HarnitStepAbortedSignal', 'HarnitStepPassxSignal',
        'HarnitStepSkippedSignal', 'TerminateStepSignal']
    assert HarnitInternalSignals.__bases__ == (BaseException,)
    assert TerminateStepSignal.__bases__ == (HarnitInternalSignals,)
    assert StepSignal.__bases__ == (ResultSignal,)
    for cls in [c for c, _ in SECTION + STEP] + [ResultSignal, StepSignal, TerminateStepSignal]:
        assert cls.__module__ == 'zelvo.harnit.signals'
        assert not issubclass(cls, Exception)
    assert signals.__harnit_infra__ is True
    assert HarnitInternalSignals.__doc__ and ResultSignal.__doc__ and TerminateStepSignal.__doc__
    assert HarnitFailedSignal.__doc__ is None


@pytest.mark.parametrize('cls,result', SECTION + STEP)
def test_concrete_class_result_is_the_result_object(cls, result):
    assert cls.result is result
    assert issubclass(cls, StepSignal) == ((cls, result) in STEP)


def test_section_signal_passes_through_except_exception():
    def section():
        try:
            raise HarnitFailedSignal('link down')
        except Exception:  # a script's own handler
            return 'swallowed'
    with pytest.raises(HarnitFailedSignal) as info:
        section()
    sig = info.value
    assert sig.args == ('link down',)
    assert sig.result == results.Failed and sig.result is not results.Failed
    assert sig.result.reason == 'link down' and sig.result.data is None
    assert sig.goto is None and sig.from_exception == 'None'
    assert results.Failed.reason is None
    assert str(sig) == 'link down'


def test_keywords_only_leave_args_empty():
    sig = HarnitPassedSignal(reason='r', goto='g', data={'k': 1})
    assert sig.args == () and str(sig) == ''
    assert (sig.result.reason, sig.result.data, sig.goto) == ('r', {'k': 1}, 'g')
    assert not hasattr(sig, 'reason') and not hasattr(sig, 'data')


def test_constructor_signature_and_binding_errors():
    assert str(inspect.signature(ResultSignal.__init__)) == \
        '(self, /, reason=None, goto=None, from_exception=None, data=None)'
    for args, kwargs in [((1, 2, 3, 4, 5), {}), ((), {'bogus': 1}), ((1,), {'reason': 1})]:
        with pytest.raises(TypeError):
            HarnitFailedSignal(*args, **kwargs)


@pytest.mark.parametrize('cls', [ResultSignal, StepSignal])
def test_abstract_classes_refuse_construction(cls):
    with pytest.raises(NotImplementedError) as info:
        cls('x')
    assert info.value.args == ()


def test_subclass_without_result_is_abstract_and_one_with_result_works():
    class Mine(ResultSignal):
        pass

    class Custom(ResultSignal):
        result = results.Blocked

        def __init__(self, reason):
            super().__init__(reason, data={'custom': True})

    with pytest.raises(NotImplementedError):
        Mine()
    sig = Custom('why')
    assert sig.result == results.Blocked and sig.result.data == {'custom': True}


def _caught():
    try:
        raise ValueError('bad value')
    except ValueError as exc:
        return exc


@pytest.mark.parametrize('reason,prefix', [('it broke', 'it broke\n\nException:\n'),
                                           (None, '\nException:\n'),
                                           ('', '\nException:\n')])
def test_reason_composed_from_a_raised_exception(reason, prefix):
    exc = _caught()
    sig = HarnitErroredSignal(reason, from_exception=exc, data={'d': 1})
    text = sig.result.reason
    assert text.startswith(prefix)
    stack = text[len(prefix):]
    assert 'Traceback (most recent call last)' in stack
    assert 'ValueError: bad value' in stack and '_caught' in stack
    assert sig.result.data == {'d': 1}
    assert sig.from_exception == 'bad value'


@pytest.mark.parametrize('value,expected', [('plain text', 'r\n\nException:\nplain text'),
                                            (42, 'r\n\nException:\n42')])
def test_from_exception_without_traceback_uses_its_text(value, expected):
    assert HarnitFailedSignal('r', from_exception=value).result.reason == expected


@pytest.mark.parametrize('value', [None, False, 0, ''])
def test_false_from_exception_leaves_reason(value):
    sig = HarnitFailedSignal('r', from_exception=value)
    assert sig.result.reason == 'r' and sig.from_exception == str(value)


def test_unraised_exception_gives_formatter_tb_none(monkeypatch):
    seen = {}

    def fake(exc_type, exc_value, tb):
        seen.update(exc_type=exc_type, exc_value=exc_value, tb=tb)
        return 'STACK'
    monkeypatch.setattr(signals, 'format_filter_exception', fake)
    exc = KeyError('k')
    sig = HarnitFailedSignal(from_exception=exc)
    assert seen == {'exc_type': KeyError, 'exc_value': exc, 'tb': None}
    assert sig.result.reason == '\nException:\nSTACK'


def test_formatter_errors_other_than_attribute_error_propagate(monkeypatch):
    def attr_error(**kw):
        raise AttributeError('inside')

    def runtime_error(**kw):
        raise RuntimeError('formatter broke')
    monkeypatch.setattr(signals, 'format_filter_exception', attr_error)
    assert HarnitFailedSignal('r', from_exception=_caught()).result.reason == \
        'r\n\nException:\nbad value'
    monkeypatch.setattr(signals, 'format_filter_exception', runtime_error)
    with pytest.raises(RuntimeError, match='formatter broke'):
        HarnitFailedSignal('r', from_exception=_caught())


def test_each_signal_owns_its_clone():
    a, b = HarnitFailedSignal('a'), HarnitFailedSignal('b')
    assert a.result is not b.result
    a.result.reason = 'changed'
    assert b.result.reason == 'b' and HarnitFailedSignal.result.reason is None


def test_family_relations():
    for cls, _ in STEP:
        assert issubclass(cls, StepSignal) and issubclass(cls, ResultSignal)
    for cls, _ in SECTION:
        assert not issubclass(cls, StepSignal)
    assert not issubclass(TerminateStepSignal, ResultSignal)
    assert TerminateStepSignal().args == ()


# -- post-mortem -------------------------------------------------------------

class RecordingPdb(pdb.Pdb):
    """A real debugger whose interactive loop records where it stands."""
    instances = []

    def __init__(self):
        super().__init__(nosigint=True)
        RecordingPdb.instances.append(self)
        self.stood = None

    def _cmdloop(self):
        self.stood = (self.curframe.f_code.co_name, self.curframe.f_lineno)


@pytest.fixture
def recording_pdb(monkeypatch):
    RecordingPdb.instances = []
    fake = type('pdbmodule', (), {'Pdb': RecordingPdb})
    monkeypatch.setattr(signals, 'pdb', fake, raising=False)
    return RecordingPdb


@pytest.mark.parametrize('cls', [HarnitPassedSignal, HarnitPassxSignal, HarnitSkippedSignal,
                                 HarnitBlockedSignal, HarnitAbortedSignal, HarnitStepPassedSignal])
def test_post_mortem_does_nothing_for_other_results(cls, recording_pdb):
    try:
        raise cls('r')
    except cls as sig:
        assert sig.post_mortem() is None
    assert recording_pdb.instances == []


def test_post_mortem_stands_on_the_user_line_that_raised(recording_pdb, capsys):
    def user_section():
        raise HarnitStepFailedSignal('r')  # the user's line
    line = inspect.getsourcelines(user_section)[1] + 1
    try:
        user_section()
    except HarnitStepFailedSignal as sig:
        sig.post_mortem()
    (dbg,) = recording_pdb.instances
    assert dbg.stood == ('user_section', line)


def test_post_mortem_steps_out_of_a_python_result_method(recording_pdb, capsys):
    path = pathlib.Path(__file__).parent / 'fixtures' / 'infra_raiser.py'
    spec = importlib.util.spec_from_file_location('infra_raiser', path)
    infra = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(infra)

    def user_section():
        infra.failed('r')  # the user's line
    line = inspect.getsourcelines(user_section)[1] + 1
    try:
        user_section()
    except HarnitFailedSignal as sig:
        sig.post_mortem()
    (dbg,) = recording_pdb.instances
    assert dbg.stood == ('user_section', line)


def test_post_mortem_on_errored_clone(recording_pdb, capsys):
    try:
        raise HarnitErroredSignal('r', data={'x': 1})
    except HarnitErroredSignal as sig:
        sig.post_mortem()
    assert len(recording_pdb.instances) == 1


def test_pdb_module_is_loaded_on_first_use():
    assert signals.pdb is pdb
