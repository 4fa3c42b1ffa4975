"""zelvo.harnit: a harness for automated test scripts of network devices."""

from .banners import CFG_LOG_BANNERS, DEFAULT_LOG_BANNERS  # noqa: F401
from .signals import (
    HarnitPassedSignal, HarnitFailedSignal, HarnitErroredSignal,
    HarnitSkippedSignal, HarnitBlockedSignal, HarnitAbortedSignal,
    HarnitPassxSignal,
)
from .parameters import parametrize
from .steps import Steps
from .commons import CommonSetup, CommonCleanup
from .probant import Probant
from .sections import subsection, setup, test, cleanup
from .loop import loop
from .retry import retry
from . import discovery  # noqa: F401  (registers the discoverers)
# The name `processors` is the processor decorator scripts use; the
# subpackage stays reachable through its import path.
from .processors import processors
from .processors.skips import skip, skipIf, skipUnless  # noqa: F401


def __getattr__(name):
    # the standalone reporter is imported on first use
    if name == 'StandaloneReporter':
        from .reporter import StandaloneReporter
        globals()[name] = StandaloneReporter
        return StandaloneReporter
    raise AttributeError('module %r has no attribute %r' % (__name__, name))
