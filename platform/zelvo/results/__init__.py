"""Result objects, test ids and the result-bearing context (stand-in).

Contract the harness relies on:

* Seven result objects ``Passed``, ``Failed``, ``Errored``, ``Skipped``,
  ``Blocked``, ``Aborted``, ``Passx``.  ``str(r)`` and ``r.value`` are the
  lower-case name; ``r.clone(reason=..., data=...)`` gives a copy that equals
  its kind, with assignable ``reason`` and ``data``; results hash by kind.
* ``a + b`` gives the more severe of the two; ``0 + r`` and ``r + 0`` give
  ``r``.  Severity, lowest first::

      skipped < passed < passx < blocked < failed < errored < aborted

  so a container with passed and skipped children is passed, one failed
  child makes it failed, and an interrupt (aborted) wins over everything.
* ``TestableId``: the id object of run items, a ``str`` subclass hashing and
  comparing like its text, with ``full`` (the id path text, its parts
  joined by "/") and an assignable ``list`` (the id path as a list of
  texts).
* ``TestResultContext(uid=None, parent=None)``: base of the step contexts;
  ``result`` rolls up the results of the child contexts entered under it,
  and entering and leaving a context opens and closes its report node (see
  the class).
* ``ResultCounter``: counts results by kind (a mapping from result text to
  count), with ``total`` and ``success_rate``.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

__all__ = ['Passed', 'Failed', 'Errored', 'Skipped', 'Blocked', 'Aborted',
           'Passx', 'TestableId', 'TestResultContext', 'ResultCounter',
           'Result', 'SEVERITY']

SEVERITY = ('skipped', 'passed', 'passx', 'blocked', 'failed', 'errored',
            'aborted')
_RANK = {name: rank for rank, name in enumerate(SEVERITY)}


class Result:
    """One result kind; clones carry a reason and a data mapping."""

    __slots__ = ('value', 'reason', 'data', '_rank')

    def __init__(self, value, reason=None, data=None):
        self.value = value
        self.reason = reason
        self.data = data
        self._rank = _RANK[value]

    def clone(self, reason=None, data=None):
        return Result(self.value, reason=reason, data=data)

    @property
    def code(self):
        return self._rank

    @property
    def name(self):
        return self.value.capitalize()

    def __str__(self):
        return self.value

    def __repr__(self):
        if self.reason is None:
            return '<Result %s>' % self.value
        return '<Result %s: %r>' % (self.value, self.reason)

    def __eq__(self, other):
        if isinstance(other, Result):
            return self.value == other.value
        if isinstance(other, str):
            return self.value == other
        return NotImplemented

    def __ne__(self, other):
        eq = self.__eq__(other)
        return eq if eq is NotImplemented else not eq

    def __hash__(self):
        return hash(self.value)

    def __add__(self, other):
        if other.__class__ is Result:  # the usual roll-up of two results
            return other if other._rank > self._rank else self
        if isinstance(other, int) and not isinstance(other, bool) and other == 0:
            return self
        if not isinstance(other, Result):
            return NotImplemented
        return other if other._rank > self._rank else self

    __radd__ = __add__

    def __bool__(self):
        return True


Passed = Result('passed')
Failed = Result('failed')
Errored = Result('errored')
Skipped = Result('skipped')
Blocked = Result('blocked')
Aborted = Result('aborted')
Passx = Result('passx')

_BY_NAME = {r.value: r for r in (Passed, Failed, Errored, Skipped, Blocked,
                                 Aborted, Passx)}


def from_str(text):
    """The result object named by ``text`` (any case)."""
    return _BY_NAME[str(text).lower()]


class _PathList:
    """``TestableId.list`` of an id made without a parent: ``[text]``, made
    on first read and then kept in the id's own dictionary (assigning the
    attribute replaces it, as for any attribute)."""

    def __get__(self, uid, owner=None):
        if uid is None:
            return self
        path = uid.__dict__['list'] = [str.__str__(uid)]
        return path


class TestableId(str):
    """Id object of an item: its text, its path text ``full`` and ``list``."""

    __test__ = False  # not a pytest test class

    def __new__(cls, uid, parent=None):
        self = str.__new__(cls, uid)
        if parent is not None:
            self.list = list(getattr(parent, 'list', ()) or ()) + [str(uid)]
        return self

    # without a parent the path is the id's text alone: made when read
    list = _PathList()

    @property
    def full(self):
        return '/'.join(self.list) if self.list else str(self)

    # hashing and comparing like the text, through str's own slots
    __hash__ = str.__hash__
    __eq__ = str.__eq__
    __ne__ = str.__ne__

    def __repr__(self):
        return 'TestableId(%s)' % str.__repr__(self)


class TestResultContext:
    """Base of result-bearing contexts (the step containers and steps).

    ``uid`` (a text reads as a ``TestableId``, the same one every time),
    ``parent`` and
    ``result``.  Reading ``result`` gives the context's own result rolled up
    with the results of the child contexts entered under it (a child joins
    its parent context when it is entered); a context with neither reads
    ``Passed``.  Assigning ``result`` sets the context's own result.

    Reporting: ``__enter__`` opens the context's report node from the
    nearest reporter above it (``child(self)`` then ``start()``) and keeps it
    as ``reporter``; ``__exit__`` closes it with ``stop(exc_type, exc_value,
    traceback)``.  The reporter above is that of the parent context, or, past
    the outermost context, the ``reporter`` of the item the contexts belong
    to; where there is none, nothing is reported.  ``__enter__`` returns the
    context; ``__exit__`` returns False.
    """

    __test__ = False

    # no child has joined yet: the list is made when the first one joins
    _children = ()

    def __init__(self, uid=None, parent=None):
        if type(self).uid is _UID:
            self._uid = uid  # converted when read (see uid)
        else:
            self.uid = uid
        self.parent = parent
        self.reporter = None
        self._result = None
        self._joined = False

    @property
    def uid(self):
        value = self._uid
        if value.__class__ is not TestableId and isinstance(value, str) \
                and not isinstance(value, TestableId):
            value = self._uid = TestableId(value)
        return value

    @uid.setter
    def uid(self, value):
        self._uid = value

    @property
    def result(self):
        total = self._result
        if not self._children:  # nothing rolled up
            if total is None:
                return Passed
            if total.__class__ is not Result and isinstance(total, int) and total == 0:
                return Passed
            return total
        if total is None:
            total = 0
        for child in self._children:
            total = total + child.result
        if isinstance(total, int) and total == 0:
            return Passed
        return total

    @result.setter
    def result(self, value):
        self._result = value

    def _parent_reporter(self):
        parent = self.parent
        while parent is not None:
            reporter = getattr(parent, 'reporter', None)
            if reporter is not None:
                return reporter
            if not isinstance(parent, TestResultContext):
                return None
            parent = parent.parent
        return None

    def __enter__(self):
        parent = self.parent
        if not self._joined and isinstance(parent, TestResultContext):
            children = parent._children
            if children.__class__ is list:
                children.append(self)
            else:
                parent._children = [self]
            self._joined = True
        # the nearest reporter above (_parent_reporter, inlined: every step
        # entry pays for it; a missing attribute read as None, as getattr
        # with a default does)
        above = None
        while parent is not None:
            try:
                above = parent.reporter
            except AttributeError:
                above = None
            if above is not None or not isinstance(parent, TestResultContext):
                break
            parent = parent.parent
        if above is not None:
            reporter = above.child(self)
            self.reporter = reporter
            reporter.start()
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        reporter = self.reporter
        if reporter is not None:
            reporter.stop(exc_type, exc_value, traceback)
        return False


_UID = TestResultContext.__dict__['uid']


class ResultCounter(dict):
    """Counts results by the text form of their kind.

    A mapping from result text ("passed", ...) to count that holds only the
    kinds counted so far (a missing key reads 0, without being added);
    ``add(result)`` counts one result; ``total`` is the sum of the counts;
    ``success_rate`` the percentage (a float) of passed and passx among
    them, 0.0 when nothing was counted.  Every kind is also readable as an
    attribute (``counter.failed``).
    """

    def __init__(self, results=()):
        super().__init__()
        for r in results:
            self.add(r)

    def __missing__(self, key):
        return 0

    def add(self, result):
        key = str(result)
        self[key] = self[key] + 1

    @property
    def counts(self):
        return {name: self[name] for name in SEVERITY}

    @property
    def total(self):
        return sum(self.values())

    @property
    def success_rate(self):
        total = self.total
        if not total:
            return 0.0
        return 100.0 * (self['passed'] + self['passx']) / total

    def __getattr__(self, name):
        if name in _RANK:
            return self[name]
        raise AttributeError(name)
