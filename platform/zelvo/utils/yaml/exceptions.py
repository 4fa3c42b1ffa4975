"""Exceptions of the YAML helpers (stand-in).

``MarkupError(message)``: a markup in loaded YAML data could not be
resolved; it takes one message text.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

__all__ = ['MarkupError']


class MarkupError(Exception):
    """A markup in loaded data could not be resolved."""
