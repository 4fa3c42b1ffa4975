"""Exceptions of the shared utilities (stand-in)."""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it


class SchemaUnsupportedKeyError(Exception):
    """A mapping holds a key its schema does not allow."""

    def __init__(self, message='', keys=(), path=()):
        super().__init__(message)
        self.keys = list(keys)
        self.path = list(path)


class SchemaError(Exception):
    """A value does not respect its schema; the message says why."""
