"""zelvo.harnit: a harness for automated test scripts of network devices."""

# The log-banner switch: bound before anything that loads the steps module.
CFG_LOG_BANNERS = 'harnit.log.banners'
DEFAULT_LOG_BANNERS = False

from .signals import (  # noqa: E402
    HarnitPassedSignal, HarnitFailedSignal, HarnitErroredSignal,
    HarnitSkippedSignal, HarnitBlockedSignal, HarnitAbortedSignal,
    HarnitPassxSignal,
)
from .parameters import parametrize  # noqa: E402
from .steps import Steps  # noqa: E402
from .commons import CommonSetup, CommonCleanup  # noqa: E402
from .probant import Probant  # noqa: E402
from .sections import subsection, setup, test, cleanup  # noqa: E402
from .loop import loop  # noqa: E402
from .retry import retry  # noqa: E402
from . import discovery  # noqa: E402,F401  (registers the discoverers)
# The name `processors` is the processor decorator scripts use; the
# subpackage stays reachable through its import path.
from .processors import processors  # noqa: E402
from .processors.skips import skip, skipIf, skipUnless  # noqa: E402,F401


def __getattr__(name):
    # the standalone reporter is imported on first use
    if name == 'StandaloneReporter':
        from .reporter import StandaloneReporter
        globals()[name] = StandaloneReporter
        return StandaloneReporter
    raise AttributeError('module %r has no attribute %r' % (__name__, name))
