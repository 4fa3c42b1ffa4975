"""Base classes of the reporters.

``BaseRootReporter`` is the base of a run's root reporter; it works without
its constructor having run.  Its ``log_summary()``, the run entry's call at
the end of every run, does nothing: a root reporter that has a summary to
log defines its own.

``BaseSectionReporter(section, parent=reporter)`` is the base of every node
reporter: it keeps the run node as ``section`` and the reporter that made
it as ``parent``.  An attribute a node reporter lacks is looked up on its
``parent``, and so on up to the root reporter.  ``processor`` is the one
name that is never taken from above: a node reporter without its own
``processor(item)`` reports its processors through ``child(item)``, like
any other node below it.
"""

__harnit_infra__ = True

__all__ = ['BaseRootReporter', 'BaseSectionReporter']


class BaseRootReporter(object):
    """Base of the root reporter of a run."""

    def log_summary(self):
        """Log the run's summary: nothing at this level."""
        return None


class BaseSectionReporter(object):
    """Base of the reporter of one run node."""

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
