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
# `from zelvo.harnit import *` gives the skip decorators too.
from .processors.skips import skip, skipIf, skipUnless  # noqa: F401


def __getattr__(name):
    # Imported when the name is first read: the standalone reporter loads
    # the containers.
    if name == 'StandaloneReporter':
        from .reporter import StandaloneReporter as value
    else:
        raise AttributeError('module %r has no attribute %r' % (__name__, name))
    globals()[name] = value
    return value
