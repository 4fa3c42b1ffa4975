"""The process's managed log handlers (stand-in).

``managed_handlers.screen`` is the console handler (a ``StreamHandler`` on
standard output, one object for the whole process); ``managed_handlers.tasklog``
is the task log handler, with ``logfile`` (the task log's path, None while no
task log is open) and ``flush()``.  ``managed_handlers.tasklog.open(path)``
starts writing the task log to ``path``; ``close()`` ends it.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import logging
import sys

__all__ = ['managed_handlers', 'TaskLogHandler']

_FORMAT = '%(asctime)s: %%HARNIT-%(levelname)s: %(message)s'


class _Screen(logging.StreamHandler):
    """The console handler; writes to the current ``sys.stdout``."""

    def __init__(self):
        super().__init__(sys.stdout)
        self.setFormatter(logging.Formatter(_FORMAT))

    def emit(self, record):
        # Follow sys.stdout when it is replaced (captured output, consoles).
        if self.stream is not sys.stdout:
            self.setStream(sys.stdout)
        super().emit(record)


class TaskLogHandler(logging.Handler):
    """The task log: a file handler that can be opened and closed."""

    def __init__(self):
        super().__init__()
        self.logfile = None
        self._file = None
        self.setFormatter(logging.Formatter(_FORMAT))

    def open(self, path):
        self.close()
        self._file = open(path, 'a', encoding='utf-8', errors='backslashreplace')
        self.logfile = path

    def emit(self, record):
        if self._file is None:
            return
        try:
            self._file.write(self.format(record) + '\n')
        except Exception:
            self.handleError(record)

    def flush(self):
        if self._file is not None:
            self._file.flush()

    def close(self):
        if self._file is not None:
            self._file.close()
        self._file = None
        self.logfile = None
        super().close()


class _Managed(object):
    def __init__(self):
        self.screen = _Screen()
        self.tasklog = TaskLogHandler()


managed_handlers = _Managed()
