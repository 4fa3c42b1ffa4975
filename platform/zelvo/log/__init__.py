"""Logging helpers of the platform (stand-in).

``managed_handlers`` (``screen``, ``tasklog``) lives in ``zelvo.log.handlers``;
``banner``, ``str_shortener`` and ``get_max_file_length`` in ``zelvo.log.utils``.
``enable_deprecation_warnings()`` turns Python's deprecation warnings on for
the process (shown once per place); it lives in ``zelvo.log.warnings``.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

from .handlers import managed_handlers  # noqa: F401
from .warnings import enable_deprecation_warnings  # noqa: F401
