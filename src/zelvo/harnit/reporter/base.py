"""Base classes of the reporters.

``BaseRootReporter`` is the base of a run's root reporter; it works without
its constructor having run.  Its ``log_summary()``, the run entry's call at
the end of every run, does nothing: a root reporter that has a summary to
log defines its own.

``BaseSectionReporter(section, parent=reporter)`` is the base of every node
reporter: it keeps the run node as ``section`` and the reporter that made
it as ``parent``.  The run node holds its reporter, so the reporter holds
the node through a weak reference (a node that cannot be weakly referenced
is held as it is): ``section`` gives the node for as long as it lives, and
a finished node is freed as soon as the run lets go of it, without
waiting for the garbage collector.  A reporter kept after its node is gone
reads None there.  An attribute a node reporter lacks is looked up on its
``parent``, and so on up to the root reporter.  ``processor`` is the one
name that is never taken from above: a node reporter without its own
``processor(item)`` reports its processors through ``child(item)``, like
any other node below it.
"""

__harnit_infra__ = True

__all__ = ['BaseRootReporter', 'BaseSectionReporter']

from weakref import ref as _ref


class BaseRootReporter(object):
    """Base of the root reporter of a run."""

    def log_summary(self):
        """Log the run's summary: nothing at this level."""
        return None


class BaseSectionReporter(object):
    """Base of the reporter of one run node."""

    # `_section_link` holds the run node: a weakref.ref to it, or a 1-tuple
    # holding a node that cannot be weakly referenced.  It is read and set
    # through its slot alone (no attribute hook sees it); the node
    # reporters' native code reads it the same way.
    __slots__ = ('__dict__', '__weakref__', '_section_link')

    @property
    def section(self):
        """The run node this reporter reports."""
        link = _link.__get__(self)
        if type(link) is _ref:
            return link()
        return link[0]

    @section.setter
    def section(self, node):
        try:
            link = _ref(node)
        except TypeError:
            link = (node,)
        _link.__set__(self, link)

    @section.deleter
    def section(self):
        _link.__delete__(self)

    def __init__(self, section, parent=None):
        self.section = section
        self.parent = parent

    def __getattr__(self, name):
        # Only reached for names the reporter lacks: ask the parents.
        if name == 'processor' or name.startswith('__'):
            raise AttributeError(name)
        try:
            parent = object.__getattribute__(self, 'parent')
        except AttributeError:
            raise AttributeError(name) from None
        if parent is None:
            raise AttributeError(name)
        return getattr(parent, name)


_link = BaseSectionReporter.__dict__['_section_link']
