"""Helpers of the harness.

* ``format_filter_exception(exc_type, exc_value, tb)``: the traceback text of
  an exception, without the frames of harness infrastructure modules (those
  whose globals set ``__harnit_infra__``); ``tb`` may be None.
* ``filter_exception(tb)``: the traceback chain without those frames (None
  when nothing remains).
* ``start_pdb(pdb)``: when ``pdb`` is true, start the debugger on the
  caller's frame; returns when the person at the debugger continues.
* ``getname(func)``: a display name for any callable.
* ``getfullargspec(func)``: ``inspect.getfullargspec`` of the unwrapped
  callable (works on ``weakref.proxy`` objects).
* ``hasarg(func, name)``: whether ``func`` can be called with the keyword
  ``name`` (named parameter, keyword-only parameter or ``**kwargs``).
* ``unwrap(section)``: the user function behind a section object, along its
  `function` links (at most ``UNWRAP_LINKS`` of them).
"""

import sys
import traceback
import types
import weakref

__harnit_infra__ = True

_PROXY_TYPES = (weakref.ProxyType, weakref.CallableProxyType)


def _is_infra(frame):
    return bool(frame.f_globals.get('__harnit_infra__', False))


def filter_exception(tb):
    frames = []
    while tb is not None:
        if not _is_infra(tb.tb_frame):
            frames.append((tb.tb_frame, tb.tb_lasti, tb.tb_lineno))
        tb = tb.tb_next
    new = None
    for frame, lasti, lineno in reversed(frames):
        new = types.TracebackType(new, frame, lasti, lineno)
    return new


def format_filter_exception(exc_type, exc_value, tb):
    filtered = filter_exception(tb)
    if exc_value is not None and filtered is None and tb is not None:
        # everything happened inside the harness: show it all
        filtered = tb
    return ''.join(traceback.format_exception(exc_type, exc_value, filtered))


def start_pdb(pdb):
    if not pdb:
        return
    import pdb as _pdb
    _pdb.Pdb().set_trace(sys._getframe(1))


def _deproxy(func):
    if isinstance(func, _PROXY_TYPES):
        try:
            return func.__call__.__self__
        except AttributeError:
            pass
    return func


# The most `function` links unwrap follows; a section's chain is a link or
# two long.  The processor decorator's own walk reads this bound.
UNWRAP_LINKS = 64


def _bound_afresh(one, other):
    """Whether two objects are one method bound to one object (a bound
    method is made anew on each attribute read)."""
    return (type(one) is types.MethodType and type(other) is types.MethodType
            and one.__self__ is other.__self__ and one.__func__ is other.__func__)


def unwrap(section):
    """The user function behind a section object (or the object itself).

    The walk follows the `function` links and stops at an object it has
    already seen: a link back to one (or to a method bound to one, such as a
    test case's own helper method named `function`) ends it there.  A chain
    of more than ``UNWRAP_LINKS`` links raises ValueError."""
    obj = _deproxy(section)
    seen = [obj]  # held: an id of a freed object may come back
    while True:
        inner = getattr(obj, 'function', None)
        if inner is None:
            return obj
        inner = _deproxy(inner)
        owner = inner.__self__ if type(inner) is types.MethodType else None
        for earlier in seen:
            if earlier is inner or _bound_afresh(earlier, inner):
                return earlier
            if owner is earlier:
                return owner
        if len(seen) > UNWRAP_LINKS:
            raise ValueError("unwrap: a 'function' chain longer than %d links" % UNWRAP_LINKS)
        seen.append(inner)
        obj = inner


def getname(func):
    """The display name: ``__name__``, else ``__qualname__``, else the name
    of the object's type."""
    func = _deproxy(func)
    for attr in ('__name__', '__qualname__'):
        name = getattr(func, attr, None)
        if isinstance(name, str) and name:
            return name
    name = getattr(type(func), '__name__', None)
    return name or repr(func)


def getfullargspec(func):
    import inspect
    func = _deproxy(func)
    return inspect.getfullargspec(func)


def hasarg(func, name):
    try:
        spec = getfullargspec(func)
    except TypeError:
        return False
    return name in spec.args or name in spec.kwonlyargs or spec.varkw is not None
