"""Discovery inside probants and common sections."""
import types

import pytest

from zelvo.harnit.exceptions import InvalidContextError, MultiSectionError


def names(items):
    return [i.__name__ for i in items]


@pytest.fixture
def fixtures(load_script):
    return load_script('probants')


def test_probant_order(discovery, fixtures):
    probant = fixtures.Ordered()
    found = discovery.ProbantDiscovery(probant).discover()
    assert names(found) == ['z_setup', 'zz_first', 'aa_second', 'a_cleanup']
    sections = list(discovery.ProbantDiscovery(probant))
    assert [s.uid for s in sections] == ['z_setup', 'zz_first', 'aa_second', 'a_cleanup']
    assert all(s.parent is probant for s in sections)
    from zelvo.harnit.sections import CleanupSection, SetupSection, TestSection
    assert [type(s) for s in sections] == [SetupSection, TestSection, TestSection, CleanupSection]


def test_inherited_test_gets_a_source(discovery, fixtures):
    from library import PortChecks
    assert not hasattr(PortChecks.check_port, 'source')
    found = discovery.ProbantDiscovery(fixtures.Inherits()).discover()
    assert sorted(names(found)) == ['check_port', 'own']
    given = PortChecks.check_port.source
    discovery.ProbantDiscovery(fixtures.Inherits()).discover()
    assert PortChecks.check_port.source is given


def test_inherited_subsection_gets_a_source(discovery, fixtures):
    from library import ConnectSteps
    found = discovery.CommonDiscovery(fixtures.Common()).discover()
    assert sorted(names(found)) == ['aa_second', 'connect', 'zz_first']
    assert names(found).index('zz_first') < names(found).index('aa_second')
    assert hasattr(ConnectSteps.connect, 'source')


@pytest.mark.parametrize('cls, error, text', [
    ('TwoSetups', MultiSectionError,
     'Setup section is unique per Probant. Caught duplicate definitions: {0.a_prepare}, {0.b_prepare}'),
    ('TwoCleanups', MultiSectionError,
     'Cleanup section is unique per Probant. Caught duplicate definitions: {0.one}, {0.two}'),
    ('Nested', InvalidContextError,
     'Only setup/test/cleanup sections can be defined within probant body.\nCaught {0.Inner} in {0}'),
    ('HoldsSection', InvalidContextError,
     'Only setup/test/cleanup sections can be defined within probant body.\nCaught {0.kind} in {0}'),
    ('HasSubsection', InvalidContextError,
     'Only setup/test/cleanup sections can be defined within probant body.\nCaught {0.wrong} in {0}'),
])
def test_probant_refusals(discovery, fixtures, cls, error, text):
    probant = getattr(fixtures, cls)()
    iterator = iter(discovery.ProbantDiscovery(probant))
    with pytest.raises(error) as info:
        next(iterator)
    assert str(info.value) == text.format(probant)


@pytest.mark.parametrize('cls, member', [('CommonWithTest', 'wrong'), ('CommonWithProbant', 'Inner')])
def test_common_refusals(discovery, fixtures, cls, member):
    common = getattr(fixtures, cls)()
    with pytest.raises(InvalidContextError) as info:
        discovery.CommonDiscovery(common).discover()
    assert str(info.value) == ('Only subsections can be defined inside Common sections.\nCaught %s in %s'
                               % (getattr(common, member), common))


def test_common_sections_are_subsections(discovery, fixtures):
    common = fixtures.Common()
    sections = list(discovery.CommonDiscovery(common))
    from zelvo.harnit.sections import Subsection
    assert all(type(s) is Subsection and s.parent is common for s in sections)
    assert discovery.CommonDiscovery(common).order() == []


def test_validation_texts(discovery):
    from zelvo.harnit.sections import TestSection

    def unmarked():
        pass

    def foreign():
        pass
    foreign.__testcls__ = dict

    def marked():
        pass
    marked.__testcls__ = TestSection
    probant = discovery.ProbantDiscovery(None)
    with pytest.raises(TypeError) as info:
        probant._validate_section(unmarked)
    assert str(info.value) == "Expected a test section object with '__testcls__' set by the section decorator"
    with pytest.raises(TypeError) as info:
        probant._validate_section(foreign)
    assert str(info.value) == ('Expected a test section inherited from harnit.TestFunction class but got %s'
                               % foreign)
    assert probant._validate_section(marked) is None
    common = discovery.CommonDiscovery(None)
    assert common._validate_section(foreign) is None
    with pytest.raises(TypeError) as info:
        common._validate_section(unmarked)
    assert str(info.value) == "Expected a subsection object with '__testcls__' set by the section decorator"


def test_new_section_keywords(discovery):
    calls = []

    def section_class(*args, **kwargs):
        calls.append((args, kwargs))

    def item():
        pass
    item.__testcls__ = section_class
    disc = discovery.ProbantDiscovery('container')
    disc._new_section(item)
    disc._new_section(item, parameters={'a': 1})
    disc._new_section(item, uid='u', parameters={'b': 2})
    assert calls == [((item,), {'parent': 'container'}), ((item,), {'parent': 'container'}),
                     ((item,), {'uid': 'u', 'parameters': {'b': 2}, 'parent': 'container'})]


def test_probant_order_defaults(discovery):
    disc = discovery.ProbantDiscovery(None)
    assert disc.order() == [] and disc.order(cleanup='C') == ['C']


@pytest.fixture
def access(load_script):
    return load_script('member_access')


def test_instance_attribute_shadows_a_plain_method(discovery, access):
    probant = access.Shadowed()
    assert sorted(names(discovery.ProbantDiscovery(probant).discover())) == ['helper_test', 'own']


def test_properties_still_run_and_a_missing_one_is_left_out(discovery, access):
    access.WithProperties.reads.clear()
    found = discovery.ProbantDiscovery(access.WithProperties()).discover()
    assert names(found) == ['prepare']
    assert access.WithProperties.reads == ['counted']


@pytest.mark.parametrize('name, expected', [
    ('Hiding', ['shown']),                 # an own __dir__ decides what is listed
    ('Mixed', ['from_mixin', 'own']),      # every base's members, a plain one too
])
def test_the_listing_of_members_is_that_of_dir(discovery, access, name, expected):
    probant = getattr(access, name)()
    assert sorted(names(discovery.ProbantDiscovery(probant).discover())) == expected


def test_a_member_listed_twice_is_discovered_once(discovery, access):
    assert names(discovery.ProbantDiscovery(access.Doubled()).discover()) == ['first']


# The member scan leaves out the names of the harness's item base while its
# entries can carry no marker; a name given again elsewhere, or a base
# patched with one that can, is read as before.
@pytest.mark.parametrize('name, expected', [
    ('WithProperties', ['prepare']),              # the stock base: its members are not sections
    ('Renamed', ['passed', 'result']),            # a subclass's own entries of those names
    ('OwnShadow', ['helper_test']),               # the instance's own attribute of that name
    ('AfterBase', ['own']),                       # a later base's entry: the item base's still wins
])
def test_names_of_the_item_base(discovery, access, name, expected):
    probant = getattr(access, name)()
    assert sorted(names(discovery.ProbantDiscovery(probant).discover())) == expected


@pytest.mark.parametrize('patch', ['function', 'property'])
def test_a_patched_item_base_is_scanned(discovery, access, monkeypatch, patch):
    from zelvo.harnit import base, test

    @test
    def extra(self):
        pass

    probant = access.WithProperties()
    assert names(discovery.ProbantDiscovery(probant).discover()) == ['prepare']
    if patch == 'function':
        monkeypatch.setattr(base.TestItem, 'extra', extra, raising=False)
    else:  # a property handing out a marked method
        monkeypatch.setattr(base.TestItem, 'extra', property(lambda self: extra.__get__(self)), raising=False)
    assert sorted(names(discovery.ProbantDiscovery(probant).discover())) == ['extra', 'prepare']
    monkeypatch.undo()
    assert names(discovery.ProbantDiscovery(probant).discover()) == ['prepare']


def _sources(*keys, cls=None):
    from zelvo.harnit import base
    made = []
    for sequence, line in keys:
        source = (cls or base.Source)(_sources)
        source._sequence, source.location = sequence, line
        made.append(types.SimpleNamespace(source=source, key=(sequence, line)))
    return made


class _Reversed:
    pass


# Sections order by their Source: stock Sources by their whole-number keys,
# anything else through its own comparison, every source read once.
@pytest.mark.parametrize('keys, expected', [
    ([(3, 1), (1, 9), (2, 5), (1, 2)], [(1, 2), (1, 9), (2, 5), (3, 1)]),
    ([(1, None), (1, 0), (1, 'x'), (0, 7)], [(0, 7), (1, None), (1, 0), (1, 'x')]),  # no line: 0, stably
    ([(2, 1)], [(2, 1)]),
    ([(10 ** 30, 1), (1, 10 ** 30), (1, 2)], [(1, 2), (1, 10 ** 30), (10 ** 30, 1)]),  # past 64 bits
    ([(1, True), (1, 0), (0, 3)], [(0, 3), (1, 0), (1, True)]),  # an int subclass compares as itself
])
def test_order_by_source(discovery, keys, expected):
    items = _sources(*keys)
    ordered = discovery.ProbantDiscovery(None).order(tests=items)
    assert [item.key for item in ordered] == expected
    assert [item.key for item in discovery.CommonDiscovery(None).order(*items)] == expected


@pytest.mark.parametrize('how', ['subclass', 'patched', 'mixed', 'odd'])
def test_order_by_source_uses_an_own_comparison(discovery, monkeypatch, how):
    from zelvo.harnit import base
    calls = []

    def backwards(self, other):
        calls.append(self)
        return base.Source.__gt__(self, other)

    if how == 'subclass':
        items = _sources((1, 1), (2, 2), (3, 3), cls=type('Backwards', (base.Source,), {'__lt__': backwards}))
    elif how == 'patched':
        items = _sources((1, 1), (2, 2), (3, 3))
        monkeypatch.setattr(base.Source, '__lt__', backwards)
    elif how == 'mixed':  # one odd key among stock ones: their comparison decides
        items = _sources((2, 2), (3, 3)) + [types.SimpleNamespace(source=(0,), key=(0,))]
        with pytest.raises(TypeError):
            discovery.ProbantDiscovery(None).order(tests=items)
        return
    else:
        items = [types.SimpleNamespace(source=k, key=k) for k in (3, 1, 2)]
        assert [i.key for i in discovery.ProbantDiscovery(None).order(tests=items)] == [1, 2, 3]
        return
    ordered = discovery.ProbantDiscovery(None).order(tests=items)
    assert [item.key for item in ordered] == [(3, 3), (2, 2), (1, 1)]
    assert calls


def test_order_reads_each_source_once(discovery):
    reads = []

    class Item:
        def __init__(self, key):
            self.key = key

        @property
        def source(self):
            reads.append(self.key)
            return _sources((self.key, 1))[0].source

    ordered = discovery.ProbantDiscovery(None).order(tests=[Item(2), Item(1)])
    assert [i.key for i in ordered] == [1, 2] and sorted(reads) == [1, 2]
    with pytest.raises(AttributeError):
        discovery.ProbantDiscovery(None).order(tests=[Item(1), object()])
