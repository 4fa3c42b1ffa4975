"""Logging helpers of the platform (stand-in).

``managed_handlers`` (``screen``, ``tasklog``) lives in ``zelvo.log.handlers``;
``banner``, ``str_shortener`` and ``get_max_file_length`` in ``zelvo.log.utils``.
``enable_deprecation_warnings()`` turns Python's deprecation warnings on for
the process (shown once per place).
"""

import warnings

from .handlers import managed_handlers  # noqa: F401


def enable_deprecation_warnings():
    warnings.filterwarnings('default', category=DeprecationWarning)
