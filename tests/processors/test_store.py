"""The processor store: list ownership, the mapping-like operations, equality."""
import pytest

from zelvo.harnit.processors import store as store_mod
from zelvo.harnit.processors.store import ProcessorStore


def a(): pass
def b(): pass
def x(): pass


def kinds(store):
    return [store.context, store.pre, store.post, store.exception]


def test_module_and_class_shape():
    assert store_mod.__harnit_infra__ is True
    assert 'ProcessorStore' in store_mod.__doc__
    assert ProcessorStore.__module__ == 'zelvo.harnit.processors.store'
    assert ProcessorStore.__bases__ == (object,)
    assert [n for n in ('__init__', 'prepend', 'extend', 'get', 'update', 'items', 'copy',
                        'clear', '__eq__') if n in vars(ProcessorStore)] == [
        '__init__', 'prepend', 'extend', 'get', 'update', 'items', 'copy', 'clear', '__eq__']
    store = ProcessorStore()
    assert list(vars(store)) == ['context', 'pre', 'post', 'exception']


def test_empty_store_has_four_distinct_empty_lists():
    lists = kinds(ProcessorStore())
    assert lists == [[], [], [], []]
    assert len({id(lst) for lst in lists}) == 4


@pytest.mark.parametrize('given', [[a], [], (a, b), iter([a, b])])
def test_constructor_copies_what_it_is_given(given):
    store = ProcessorStore(pre=given)
    assert store.pre is not given and type(store.pre) is list
    if isinstance(given, list):
        given.append(x)
        assert x not in store.pre


@pytest.mark.parametrize('false', [None, [], (), 0, ''])
def test_false_arguments_give_empty_lists(false):
    assert kinds(ProcessorStore(false, false, false, false)) == [[], [], [], []]


def test_positional_order_is_context_pre_post_exception():
    store = ProcessorStore([a], [b], [x], (a, b))
    assert kinds(store) == [[a], [b], [x], [a, b]]


def test_a_true_non_iterable_argument_fails():
    with pytest.raises(TypeError):
        ProcessorStore(pre=a)


def test_prepend_makes_a_new_list_and_leaves_the_old_one():
    store = ProcessorStore(pre=[a])
    old = store.pre
    assert store.prepend(pre=[x]) is None
    assert store.pre == [x, a] and store.pre is not old and old == [a]


def test_extend_changes_the_list_in_place():
    store = ProcessorStore(pre=[a])
    old = store.pre
    assert store.extend(pre=[x], post=(b,)) is None
    assert store.pre is old and old == [a, x] and store.post == [b]


def test_prepend_with_several_kinds():
    store = ProcessorStore(pre=[a], post=[b])
    store.prepend(pre=[x], post=[x])
    assert store.pre == [x, a] and store.post == [x, b]


@pytest.mark.parametrize('method', ['prepend', 'extend'])
def test_an_unknown_kind_fails_after_the_kinds_before_it(method):
    store = ProcessorStore(pre=[a])
    with pytest.raises(AttributeError):
        getattr(store, method)(pre=[x], nosuch=[x])
    assert x in store.pre


@pytest.mark.parametrize('method, value', [('prepend', (x,)), ('prepend', x), ('extend', 5)])
def test_values_that_cannot_join_fail_with_type_error(method, value):
    with pytest.raises(TypeError):
        getattr(ProcessorStore(pre=[a]), method)(pre=value)


def test_update_installs_the_callers_object_uncopied():
    store = ProcessorStore()
    mine = [a]
    assert store.update({'pre': mine}) is None
    assert store.pre is mine
    store.extend(pre=[b])
    assert mine == [a, b]


def test_update_with_other_keys_adds_attributes_left_out_of_items_and_copy():
    store = ProcessorStore()
    store.update({'extra': 1})
    assert store.get('extra') == 1
    assert [k for k, _ in store.items()] == ['pre', 'post', 'exception', 'context']
    assert not hasattr(store.copy(), 'extra')


@pytest.mark.parametrize('data, error', [
    (None, AttributeError),
    ([('pre', [])], AttributeError),
    ({'pre': []}.keys(), AttributeError),
])
def test_update_refuses_what_has_no_items(data, error):
    with pytest.raises(error):
        ProcessorStore().update(data)


class Pairs:
    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return self.pairs


@pytest.mark.parametrize('pairs', [[('pre', [a], 3)], [('pre',)], [5]])
def test_update_items_that_are_not_pairs_fail_while_unpacking(pairs):
    store = ProcessorStore()
    with pytest.raises((ValueError, TypeError)):
        store.update(Pairs([('post', [b])] + pairs))
    assert store.post == [b]  # keys set before the failure stay set


def test_update_with_any_object_that_has_items():
    store = ProcessorStore()
    store.update(Pairs([['pre', [a]]]))
    assert store.pre == [a]


def test_get():
    store = ProcessorStore(pre=[a])
    assert store.get('pre') is store.pre
    assert store.get('missing') is None
    assert store.get('missing', 7) == 7


def test_items_order_and_own_lists():
    store = ProcessorStore([a], [b], [x], [])
    pairs = list(store.items())
    assert [k for k, _ in pairs] == ['pre', 'post', 'exception', 'context']
    assert pairs[0][1] is store.pre and pairs[3][1] is store.context


def test_copy_is_equal_with_new_lists_holding_the_same_objects():
    store = ProcessorStore([a], [b], [x], [a])
    copy = store.copy()
    assert copy == store and type(copy) is ProcessorStore
    for mine, theirs in zip(kinds(store), kinds(copy)):
        assert mine is not theirs and all(p is q for p, q in zip(mine, theirs))
    copy.extend(pre=[x])
    assert store.pre == [b]


def test_copy_keeps_the_subclass():
    class Mine(ProcessorStore):
        pass
    assert type(Mine(pre=[a]).copy()) is Mine


def test_clear_empties_shared_lists_in_place():
    shared = [a]
    store = ProcessorStore()
    store.update({'pre': shared, 'context': [b]})
    assert store.clear() is None
    assert shared == [] and store.pre is shared and store.context == []


def test_equality():
    assert ProcessorStore([a], [b]) == ProcessorStore([a], [b])
    assert not ProcessorStore([a], [b]) != ProcessorStore([a], [b])
    assert ProcessorStore(pre=[a]) != ProcessorStore(pre=[b])
    assert ProcessorStore(pre=[a]) != ProcessorStore(post=[a])


def test_other_classes_compare_unequal():
    class Mine(ProcessorStore):
        pass
    store = ProcessorStore()
    as_mapping = dict(store.items())
    assert store != as_mapping and not (store == as_mapping)
    assert (store == Mine()) is False and store != Mine()
    assert store.__eq__(object()) is False


def test_equality_stops_at_the_first_kind_that_differs():
    class Loud:
        def __eq__(self, other):
            raise AssertionError('compared')
    one = ProcessorStore(context=[Loud()], pre=[a])
    two = ProcessorStore(context=[Loud()], pre=[b])
    assert one != two  # pre differs first: the context lists are never compared


def test_no_hash():
    with pytest.raises(TypeError):
        {ProcessorStore()}
    with pytest.raises(TypeError):
        hash(ProcessorStore())
