"""Small helpers of the shared utilities (stand-in).

``chainattrget(obj, path)`` follows the dotted ``path`` from ``obj`` and
returns the object it leads to; ``path`` None (or empty) gives ``obj``
itself.  Each step of the path is read as an attribute of the current
object, else as a key of it (a mapping key, or a list/tuple index when the
step is a whole number); on a mapping the key is tried first.  A step
that is neither raises ``KeyError`` naming the part of the path that
could not be followed; errors other than
``AttributeError``, ``KeyError``, ``IndexError`` and ``TypeError`` raised
while reading an attribute or a key propagate.

``repr_data(obj)`` returns the printable text of ``obj`` as reported to the
job runner: ``pprint.pformat`` of it (mappings with their keys in insertion
order, long containers wrapped), ``repr`` when that fails for an object
that cannot be pretty-printed.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import pprint
from collections.abc import Mapping

__all__ = ['chainattrget', 'repr_data']

_MISSING = object()


def _step(obj, name):
    if isinstance(obj, Mapping):
        try:
            return obj[name]
        except (KeyError, TypeError):
            pass
    try:
        return getattr(obj, name)
    except AttributeError:
        pass
    getitem = getattr(type(obj), '__getitem__', None)
    if getitem is None:
        return _MISSING
    try:
        return obj[name]
    except (KeyError, IndexError, TypeError):
        pass
    if isinstance(obj, (list, tuple)) and name.lstrip('-').isdigit():
        try:
            return obj[int(name)]
        except IndexError:
            pass
    return _MISSING


def chainattrget(obj, path):
    """The object that the dotted ``path`` leads to from ``obj``."""
    if not path:
        return obj
    parts = str(path).split('.')
    current = obj
    for position, name in enumerate(parts):
        current = _step(current, name)
        if current is _MISSING:
            raise KeyError("cannot follow '%s' in '%s'"
                           % ('.'.join(parts[:position + 1]), path))
    return current


def repr_data(obj):
    try:
        return pprint.pformat(obj, sort_dicts=False)
    except (TypeError, ValueError):
        return repr(obj)
