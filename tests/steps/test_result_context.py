"""The result context and id objects steps are built on: uids as id
objects, id paths, children rolled up into a context's result, result
roll-up by severity."""

import pytest

from zelvo.results import (Aborted, Errored, Failed, Passed, Passx, Skipped,
                           TestableId, TestResultContext)


class Text(str):
    pass


@pytest.mark.parametrize('given, expected_type', [
    (None, type(None)),
    ('s1', TestableId),
    (Text('s1'), TestableId),
    (TestableId('s1'), TestableId),
    (7, int),
])
def test_uid_reads_as_an_id_object(given, expected_type):
    by_init = TestResultContext(uid=given)
    by_assignment = TestResultContext()
    by_assignment.uid = given
    for context in (by_init, by_assignment):
        uid = context.uid
        assert type(uid) is expected_type and uid == given
        assert context.uid is uid  # the same object every time
    if isinstance(given, TestableId):
        assert by_init.uid is given


def test_a_uid_property_of_a_subclass_sees_the_initial_value():
    seen = []

    class Own(TestResultContext):
        @property
        def uid(self):
            return 'own'

        @uid.setter
        def uid(self, value):
            seen.append(value)

    assert Own('x').uid == 'own' and seen == ['x']


def test_id_path_lists():
    root = TestableId('root')
    assert root.list == ['root'] and root.list is root.list
    assert root.full == 'root'
    root.list.append('more')  # the list read is the one kept
    assert root.list == ['root', 'more'] and root.full == 'root/more'
    root.list = ['a', 'b']
    assert root.full == 'a/b'
    child = TestableId('leaf', parent=root)
    assert child.list == ['a', 'b', 'leaf'] and child.full == 'a/b/leaf'
    root.list.append('later')  # the child's path was taken when it was made
    assert child.list == ['a', 'b', 'leaf']
    assert TestableId('x', parent='plain text').list == ['x']
    assert TestableId(5).list == ['5'] and TestableId(5) == '5'
    emptied = TestableId('e')
    emptied.list = []
    assert emptied.full == 'e'


def test_id_object_behaves_as_its_text():
    uid = TestableId('abc')
    assert uid == 'abc' and hash(uid) == hash('abc') and not uid != 'abc'
    assert {uid: 1}['abc'] == 1
    assert repr(uid) == "TestableId('abc')" and str(uid) == 'abc'
    assert type(str(uid)) is str


def enter(context, parent):
    context.parent = parent
    context.__enter__()
    context.__exit__(None, None, None)


@pytest.mark.parametrize('own, children, expected', [
    (None, [], Passed),
    (Failed, [], Failed),
    (0, [], Passed),
    (None, [Passed, Skipped], Passed),
    (None, [Passed, Failed, Passx], Failed),
    (Passed, [Errored], Errored),
    (Aborted, [Failed], Aborted),
    (None, [None, None], Passed),
])
def test_result_rolls_up_the_children_entered(own, children, expected):
    parent = TestResultContext()
    if own is not None:
        parent.result = own
    for result in children:
        child = TestResultContext()
        if result is not None:
            child.result = result
        enter(child, parent)
    assert parent.result == expected


def test_a_child_joins_once_and_only_when_entered():
    parent = TestResultContext()
    made = TestResultContext(parent=parent)
    made.result = Failed
    assert parent.result == Passed
    with made:
        pass
    with made:
        pass
    other = TestResultContext(parent=parent)
    other.result = Errored
    with other:
        pass
    assert parent.result == Errored
    # contexts of their own each have their own children
    assert TestResultContext().result == Passed


@pytest.mark.parametrize('a, b, expected', [
    (Passed, Failed, Failed),
    (Skipped, Passed, Passed),
    (Passx, Passed, Passx),
    (Errored, Aborted, Aborted),
    (Failed.clone(reason='why'), Passed, Failed),
])
def test_result_addition_gives_the_more_severe(a, b, expected):
    assert a + b == expected and b + a == expected
    worse = a if a == expected else b
    assert a + b is worse and b + a is worse


@pytest.mark.parametrize('result', [Passed, Failed.clone(reason='r'), Skipped])
def test_zero_adds_nothing(result):
    assert 0 + result is result and result + 0 is result


@pytest.mark.parametrize('other', [True, 1, 'passed', None, 0.0])
def test_result_addition_refuses_other_values(other):
    with pytest.raises(TypeError):
        Passed + other
    with pytest.raises(TypeError):
        other + Passed


class Owner:
    """An item the outermost context belongs to (not a result context)."""

    def __init__(self, parent=None, **attrs):
        self.parent = parent
        self.__dict__.update(attrs)


class NoReporter:
    @property
    def reporter(self):
        raise AttributeError('none here')


class BrokenReporter:
    @property
    def reporter(self):
        raise ValueError('broken')


def chain(kind, reporter):
    """The parent of the context under test, built as `kind` says."""
    if kind == 'context with reporter':
        parent = TestResultContext()
        parent.reporter = reporter
        return parent
    if kind == 'container, then item with reporter':
        return TestResultContext(parent=Owner(reporter=reporter))
    if kind == 'container, container, item with reporter':
        return TestResultContext(parent=TestResultContext(parent=Owner(reporter=reporter)))
    if kind == 'item without reporter, its parent with one':
        return TestResultContext(parent=Owner(parent=Owner(reporter=reporter)))
    if kind == 'item whose reporter is missing':
        return TestResultContext(parent=NoReporter())
    if kind == 'no parent':
        return None
    if kind == 'container without parent':
        return TestResultContext()
    raise AssertionError(kind)


@pytest.mark.parametrize('kind, reported', [
    ('context with reporter', True),
    ('container, then item with reporter', True),
    ('container, container, item with reporter', True),
    # the walk stops at the first parent that is no result context
    ('item without reporter, its parent with one', False),
    ('item whose reporter is missing', False),
    ('no parent', False),
    ('container without parent', False),
])
def test_entering_opens_the_report_node_of_the_nearest_reporter(kind, reported):
    import fakes
    root = fakes.RecordingReporter()
    context = TestResultContext(uid='c', parent=chain(kind, root))
    assert context.__enter__() is context
    assert context.__exit__(None, None, None) is False
    if reported:
        assert root.journal == [('child', 'root', 'c'), ('start', 'c'), ('stop', 'c', None)]
        assert context.reporter is root.children[0]
    else:
        assert root.journal == [] and context.reporter is None


def test_a_reporter_that_fails_to_read_is_not_taken_as_none():
    context = TestResultContext(parent=TestResultContext(parent=BrokenReporter()))
    with pytest.raises(ValueError, match='broken'):
        context.__enter__()
