"""Processors: code run before, after, around or on exceptions of a section."""
from .decorator import discover_global_processors  # noqa: E402,F401
