"""Shared utilities (stand-in); see the sub-modules."""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it
