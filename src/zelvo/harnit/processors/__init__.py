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

__all__ += ['ProbantProcessor', 'MajorSectionsProcessor']


def __getattr__(name):
    # the filter processors serve only the scripts that use them: imported
    # when first read
    if name in ('ProbantProcessor', 'MajorSectionsProcessor'):
        from . import filters
        value = getattr(filters, name)
        globals()[name] = value
        return value
    raise AttributeError('module %r has no attribute %r' % (__name__, name))
