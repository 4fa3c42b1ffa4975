"""The deprecation-warning switch of the logging helpers (stand-in).

``enable_deprecation_warnings()`` turns Python's deprecation warnings on for
the process (shown once per place); calling it again changes nothing.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import warnings as _warnings

__all__ = ['enable_deprecation_warnings']


def enable_deprecation_warnings():
    _warnings.filterwarnings('default', category=DeprecationWarning)
