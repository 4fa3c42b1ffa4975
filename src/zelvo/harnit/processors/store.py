"""The processor store (placeholder until the processor machinery lands).

``ProcessorStore(context=None, pre=None, post=None, exception=None)`` holds
the four lists of processors attached to one target, each a new list;
``update(data)`` sets the attribute named by each key of ``data`` to its
value (not copied); ``prepend(**processors)`` puts the given processors in
front of the current ones, in a new list per kind.
"""

__harnit_infra__ = True


class ProcessorStore(object):
    """The processors attached to a section, a class, a module or the process."""

    def __init__(self, context=None, pre=None, post=None, exception=None):
        self.context = list(context or ())
        self.pre = list(pre or ())
        self.post = list(post or ())
        self.exception = list(exception or ())

    def prepend(self, **processors):
        for kind, values in processors.items():
            setattr(self, kind, values + getattr(self, kind))

    def update(self, data):
        for kind, values in data.items():
            setattr(self, kind, values)
