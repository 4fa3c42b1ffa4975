"""Printable forms of values (stand-in).

``repr_data(obj)`` returns the printable text of ``obj`` as reported to the
job runner: ``pprint.pformat`` of it (mappings with their keys in insertion
order, long containers wrapped), ``repr`` when that fails for an object
that cannot be pretty-printed.
"""

import pprint

__all__ = ['repr_data']


def repr_data(obj):
    try:
        return pprint.pformat(obj, sort_dicts=False)
    except (TypeError, ValueError):
        return repr(obj)
