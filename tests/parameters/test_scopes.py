import collections
import gc
import types

import pytest

from zelvo.harnit.parameters import ParameterDict, ParameterMap


def test_scope_adopts_one_mutable_mapping():
    storage = {'a': 1}
    scope = ParameterDict(storage)
    scope['b'] = 2
    storage['c'] = 3
    assert scope.data is storage and storage == {'a': 1, 'b': 2, 'c': 3}
    assert scope['c'] == 3 and scope.internal == {}


@pytest.mark.parametrize('args,kwargs', [(({'a': 1},), {'b': 2}), (([('a', 1)],), {}),
                                         ((types.MappingProxyType({'a': 1}),), {})])
def test_scope_copies_anything_else(args, kwargs):
    scope = ParameterDict(*args, **kwargs)
    assert type(scope.data) is dict and scope.data is not args[0]
    scope['z'] = 0
    assert 'z' not in args[0]


def test_scope_from_scope_shares_data_not_internal():
    inner = ParameterDict(a=1)
    inner.internal['section'] = 's'
    outer = ParameterDict(inner)
    assert outer.data is inner and outer.internal == {}


@pytest.mark.parametrize('bad', [(1, 2), ([1, 2, 3],)])
def test_scope_constructor_errors(bad):
    with pytest.raises((TypeError, ValueError)):
        ParameterDict(*bad)


def test_scope_update_merges_internal_only_from_scopes():
    scope = ParameterDict(a=1)
    other = ParameterDict(b=2)
    other.internal['steps'] = 'st'
    scope.update(other)
    assert dict(scope) == {'a': 1, 'b': 2} and scope.internal == {'steps': 'st'}
    scope.update({'c': 3}, d=4)
    scope.update()
    assert dict(scope) == {'a': 1, 'b': 2, 'c': 3, 'd': 4} and scope.internal == {'steps': 'st'}
    with pytest.raises(TypeError):
        scope.update({'x': 1}, {'y': 2})
    assert 'x' not in scope


def test_scope_update_goes_through_item_assignment_of_subclasses():
    class Upper(ParameterDict):
        def __setitem__(self, key, value):
            super().__setitem__(key.upper(), value)
    scope = Upper()
    scope.update({'a': 1}, b=2)
    assert dict(scope) == {'A': 1, 'B': 2}


class Computed(dict):
    """A dict subclass answering lookups its own way."""

    def __getitem__(self, key):
        return ('computed', super().__getitem__(key))


@pytest.mark.parametrize('make,local', [(ParameterDict, lambda s: s),
                                        (ParameterMap, lambda m: m.local)])
def test_update_reads_a_dict_subclass_through_its_lookup(make, local):
    scope = make()
    scope.update(Computed(a=1), b=2)
    assert dict(local(scope)) == {'a': ('computed', 1), 'b': 2}


def test_copy_keeps_class_and_separates_storage():
    class Mine(ParameterDict):
        pass
    src = Mine(a=1)
    src.internal['testbed'] = 'tb'
    dup = src.copy()
    assert type(dup) is Mine and dict(dup) == {'a': 1} and dup.internal == {'testbed': 'tb'}
    dup['b'] = 2
    dup.internal['x'] = 1
    assert 'b' not in src and 'x' not in src.internal


def test_scope_is_a_mutable_mapping_with_base_behaviour():
    scope = ParameterDict(a=1)
    assert isinstance(scope, collections.abc.MutableMapping)
    assert scope.get('zz', 7) == 7 and scope.pop('a') == 1
    with pytest.raises(KeyError):
        scope['a']


def test_map_defaults_to_one_empty_scope():
    m = ParameterMap()
    assert len(m.maps) == 1 and isinstance(m.local, ParameterDict) and len(m) == 0
    assert m.internal.maps == [m.local.internal]


def test_map_chains_what_each_scope_gives_as_internal():
    given = {'own': 1}

    class Computed(ParameterDict):
        @property
        def internal(self):
            return given

        @internal.setter
        def internal(self, value):
            pass
    plain, computed, foreign = ParameterDict(), Computed(), types.SimpleNamespace(internal={'f': 2})
    m = ParameterMap(plain, computed, foreign)
    assert m.internal.maps[0] is plain.internal and m.internal.maps[1] is given
    assert m.internal.maps[2] is foreign.internal and m.maps == [plain, computed, foreign]


def test_map_refuses_plain_dicts():
    with pytest.raises(AttributeError):
        ParameterMap({'a': 1})
    with pytest.raises(AttributeError):
        ParameterMap().new_child({'a': 1})


def make_chain():
    script, container, section = ParameterDict(a='script', s=1), ParameterDict(a='container'), \
        ParameterDict()
    script.internal['testscript'] = 'ts'
    section.internal['section'] = 'sec'
    return ParameterMap(section, container, script), (section, container, script)


def test_lookup_write_delete_follow_the_chain():
    m, (section, container, script) = make_chain()
    assert m['a'] == 'container' and m['s'] == 1 and 'a' in m and 'zz' not in m
    m['a'] = 'mine'
    assert m['a'] == 'mine' and container['a'] == 'container' and section['a'] == 'mine'
    del m['a']
    assert m['a'] == 'container'
    with pytest.raises(KeyError):
        del m['s']
    assert script['s'] == 1
    with pytest.raises(KeyError) as info:
        m['missing']
    assert info.value.args == ('missing',)
    assert sorted(m) == ['a', 's'] and len(m) == 2 and m.get('q', 9) == 9


def test_internal_values_stay_apart():
    m, (section, container, script) = make_chain()
    assert 'section' not in m and 'testscript' not in m and len(m) == 2
    assert m.internal['testscript'] == 'ts' and m.internal['section'] == 'sec'
    m.internal['steps'] = 'st'
    assert section.internal == {'section': 'sec', 'steps': 'st'}


def test_map_update_merges_scope_internal_but_not_map_internal():
    m, (section, _, _) = make_chain()
    other = ParameterDict(x=1)
    other.internal['processor'] = 'p'
    m.update(other)
    assert section['x'] == 1 and section.internal['processor'] == 'p'
    other_map, _ = make_chain()
    fresh = ParameterMap()
    fresh.update(other_map)
    assert dict(fresh.local) == {'a': 'container', 's': 1} and fresh.local.internal == {}
    fresh.update(k=2)
    assert fresh.local['k'] == 2


def test_new_child_chains_everything():
    m, scopes = make_chain()
    child = m.new_child()
    assert type(child) is ParameterMap and child.maps[1:] == list(scopes)
    assert isinstance(child.local, ParameterDict) and len(child.local) == 0
    child['a'] = 'child'
    assert m['a'] == 'container' and child.internal['section'] == 'sec'
    given = ParameterDict(q=1)
    assert m.new_child(given).local is given


def test_copy_and_parents_rebuild_internal():
    m, (section, container, script) = make_chain()
    dup = m.copy()
    assert type(dup.local) is ParameterDict and dup.local is not section
    assert dup.internal['section'] == 'sec'
    assert m.parents.maps == [container, script]


def test_replacing_local_adopts_the_mapping_and_keeps_internal_values():
    m, (section, _, _) = make_chain()
    storage = {'own': 1}
    m.local = storage
    assert m.local.data is storage and m['own'] == 1
    # the harness's own values stay reachable, for this map and its children
    assert m.internal['section'] == 'sec'
    assert m.new_child().internal['section'] == 'sec'
    m.internal['steps'] = 'new'
    assert m.local.internal['steps'] == 'new'


def test_two_maps_over_the_same_scopes_share_values():
    m, scopes = make_chain()
    twin = ParameterMap(*scopes)
    m['w'] = 1
    m.internal['i'] = 2
    assert twin['w'] == 1 and twin.internal['i'] == 2


def test_subclass_lookup_override_with_super():
    class Logged(ParameterMap):
        def __getitem__(self, key):
            return ('seen', super().__getitem__(key))
    m = Logged(ParameterDict(a=1))
    assert m['a'] == ('seen', 1)


def test_non_dict_storage_and_foreign_scopes_still_resolve():
    class Odd(ParameterDict):
        def __getitem__(self, key):
            if key == 'magic':
                return 42
            return super().__getitem__(key)

        def __contains__(self, key):
            return key == 'magic' or super().__contains__(key)
    odd = Odd(collections.OrderedDict(a=1))
    m = ParameterMap(odd)
    assert m['magic'] == 42 and m['a'] == 1 and 'magic' in m


@pytest.mark.parametrize('asked', [False, True])
def test_scopes_keep_their_attributes_in_the_object(asked):
    # Chaining, looking up and updating read a scope's storage without
    # giving the scope a dictionary of its own; one that has one (asked for
    # by vars()) answers the same.
    local, outer = ParameterDict(a=1), ParameterDict(b=2)
    if asked:
        vars(local)
    m = ParameterMap(local, outer)
    m.update(c=3)
    assert (m['a'], m['b'], m['c'], 'b' in m, 'z' in m) == (1, 2, 3, True, False)
    assert m.internal.maps == [local.internal, outer.internal]
    assert local.data == {'a': 1, 'c': 3}
    assert any(ref is outer.data for ref in gc.get_referents(outer))
    assert any(ref is local.data for ref in gc.get_referents(local)) is not asked


class StorageSwapper:
    """A name colliding with 'a' whose comparison replaces the scope's storage
    (the freed dict's memory is taken at once by another dict)."""

    def __init__(self, scope):
        self.scope, self.trap = scope, None

    def __hash__(self):
        return hash('a')

    def __eq__(self, other):
        if self.trap is None:
            self.scope.data = {}
            self.trap = {self: 'stale storage'}
        return False


@pytest.mark.parametrize('look', [lambda m, k: m[k], lambda m, k: k in m])
def test_lookup_survives_a_name_that_replaces_the_storage(look):
    for _ in range(10):
        scope = ParameterDict(a=1)
        outer = ParameterDict()
        m = ParameterMap(scope, outer)
        try:
            got = look(m, StorageSwapper(scope))
        except KeyError:
            got = 'missing'
        assert got in ('missing', False)


def _recording_init(seen):
    def __init__(self, *args, **kwargs):
        seen.append((type(self).__name__, args, kwargs))
        self.data, self.internal = {}, {}
        if isinstance(self, ParameterMap):
            self.maps = [ParameterDict()]
            self.internal = collections.ChainMap({})
    return __init__


@pytest.mark.parametrize('cls', [ParameterDict, ParameterMap])
@pytest.mark.parametrize('how', ['subclass init', 'subclass new', 'patched init'])
def test_making_a_scope_honours_what_replaces_its_construction(cls, how, monkeypatch):
    seen = []
    if how == 'subclass init':
        target = type('Own', (cls,), {'__init__': _recording_init(seen)})
    elif how == 'subclass new':
        def __new__(klass, *args, **kwargs):
            seen.append(('new', args, kwargs))
            return super(target, klass).__new__(klass)
        target = type('Own', (cls,), {'__new__': __new__})
    else:
        target = cls
        monkeypatch.setattr(cls, '__init__', _recording_init(seen))
    arg = ParameterDict() if cls is ParameterMap else {'a': 1}
    made = target(arg)
    assert type(made) is target
    assert seen[0][1] == (arg,) and seen[0][2] == {}
    monkeypatch.undo()
    # and once the class is as defined again, scopes are made as before
    scope = ParameterDict({'a': 1})
    assert scope.data == {'a': 1} and ParameterMap(scope).local is scope


@pytest.mark.parametrize('call, error', [
    (lambda: ParameterMap(ParameterDict(), extra=1), TypeError),
    (lambda: ParameterDict({}, {}), TypeError),
    (lambda: ParameterDict(a=1).data, None),
    (lambda: ParameterDict([('a', 1)], b=2).data, None),
])
def test_scope_calls_of_every_shape(call, error):
    if error:
        with pytest.raises(error):
            call()
    else:
        assert call() in ({'a': 1}, {'a': 1, 'b': 2})
