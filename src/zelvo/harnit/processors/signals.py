"""Processor-level result signals.

A processor ends its own run with a result through the processor-level
result methods (``processor.failed(...)`` and the others); each raises one
of the signals below.  Every one is a ``ProcessorResultSignal``, itself a
``ResultSignal``, built as ``Cls(reason, data=..., from_exception=...)``;
its ``result`` is the result its name says, carrying the reason and data.
The processor handler records such a result as the processor's own: it
never becomes the section's result.
"""

from zelvo import results
from zelvo.harnit.signals import ResultSignal

__harnit_infra__ = True

__all__ = ['ProcessorResultSignal', 'ProcessorAbortedSignal', 'ProcessorBlockedSignal',
           'ProcessorErroredSignal', 'ProcessorFailedSignal', 'ProcessorPassedSignal',
           'ProcessorPassxSignal', 'ProcessorSkippedSignal']


class ProcessorResultSignal(ResultSignal):
    """Carries the result of the processor that raised it."""


class ProcessorAbortedSignal(ProcessorResultSignal):
    """The processor ends aborted."""
    result = results.Aborted


class ProcessorBlockedSignal(ProcessorResultSignal):
    """The processor ends blocked."""
    result = results.Blocked


class ProcessorErroredSignal(ProcessorResultSignal):
    """The processor ends errored."""
    result = results.Errored


class ProcessorFailedSignal(ProcessorResultSignal):
    """The processor ends failed."""
    result = results.Failed


class ProcessorPassedSignal(ProcessorResultSignal):
    """The processor ends passed."""
    result = results.Passed


class ProcessorPassxSignal(ProcessorResultSignal):
    """The processor ends passx."""
    result = results.Passx


class ProcessorSkippedSignal(ProcessorResultSignal):
    """The processor ends skipped."""
    result = results.Skipped
