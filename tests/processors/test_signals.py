"""Processor signals and section exclusion."""
import pytest

from zelvo import results
from zelvo.harnit.signals import ResultSignal
from zelvo.harnit.processors import exceptions, signals
from zelvo.harnit.processors.exceptions import InapplicableSection

FORMS = [
    (signals.ProcessorAbortedSignal, results.Aborted),
    (signals.ProcessorBlockedSignal, results.Blocked),
    (signals.ProcessorErroredSignal, results.Errored),
    (signals.ProcessorFailedSignal, results.Failed),
    (signals.ProcessorPassedSignal, results.Passed),
    (signals.ProcessorPassxSignal, results.Passx),
    (signals.ProcessorSkippedSignal, results.Skipped),
]


def test_modules():
    assert signals.__harnit_infra__ is True and exceptions.__harnit_infra__ is True
    assert issubclass(signals.ProcessorResultSignal, ResultSignal)
    assert issubclass(InapplicableSection, Exception)


@pytest.mark.parametrize('cls, result', FORMS)
def test_each_signal_carries_its_result_with_reason_and_data(cls, result):
    assert issubclass(cls, signals.ProcessorResultSignal)
    signal = cls('why', data={'k': 1})
    assert signal.result == result and signal.result is not result
    assert signal.result.reason == 'why' and signal.result.data == {'k': 1}
    assert cls().result == result and cls().result.reason is None


@pytest.mark.parametrize('cls, result', FORMS)
def test_signals_pass_an_except_exception_clause(cls, result):
    with pytest.raises(cls):
        try:
            raise cls('x')
        except Exception:  # noqa: BLE001 - must not catch a signal
            pytest.fail('caught by except Exception')


def test_inapplicable_section_is_raised_as_the_class():
    with pytest.raises(InapplicableSection) as caught:
        raise InapplicableSection
    assert caught.value.args == ()
