"""Processors: code run before, after, around or on exceptions of a section.

Scripts attach processors with ``processors`` (the processor decorator)
and derive class-based context processors from ``BaseContextProcessor``;
``discover_global_processors`` merges a script module's
``global_processors`` into the process-wide store.
"""

from .decorator import ProcessorDecorator as processors  # noqa: F401
from .decorator import discover_global_processors  # noqa: F401
from .bases import BaseContextProcessor  # noqa: F401

__all__ = ['processors', 'BaseContextProcessor', 'discover_global_processors']

from .filters import MajorSectionsProcessor, ProbantProcessor  # noqa: E402,F401

__all__ += ['ProbantProcessor', 'MajorSectionsProcessor']
