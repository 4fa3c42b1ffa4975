"""The discovery framework: lazy iteration, the shared member and marker
functions, unique sections and the registration of the discoverers."""
import types

import pytest

from zelvo.harnit import runtime
from zelvo.harnit.exceptions import MultiSectionError


def test_registered_discoverers(discovery):
    assert runtime.discoverer.script is discovery.ScriptDiscovery
    assert runtime.discoverer.probant is discovery.ProbantDiscovery
    assert runtime.discoverer.common is discovery.CommonDiscovery
    assert not hasattr(discovery, '__harnit_infra__')


def test_class_tree_and_docs(discovery):
    d = discovery
    assert d.ScriptDiscovery.__bases__ == (d.BaseDiscovery,)
    assert d.ProbantDiscovery.__bases__ == (d.BaseTestDiscovery,)
    assert d.CommonDiscovery.__bases__ == (d.BaseTestDiscovery,)
    assert d.BaseDiscovery.__doc__ == 'Base Class for all discovery classes'
    assert d.ScriptDiscovery.__doc__ == ('Default discovery class for harnit test scripts, '
                                         'finds and orders the\n    Probants')
    assert d.BaseDiscovery.__iter__.__doc__.endswith(
        'Discover, validate, instantiate, and yield runnable sections.')
    assert d.BaseDiscovery.__module__ == 'zelvo.harnit.discovery'
    assert d.logger.name == 'zelvo.harnit.discovery'
    assert type(d._DEFAULT) is object


@pytest.mark.parametrize('call', [
    lambda b: b.discover(),
    lambda b: b.order(),
    lambda b: b._new_section('x'),
])
def test_base_leaves_the_strategy_open(discovery, call):
    base = discovery.BaseDiscovery('t')
    assert base.target == 't'
    assert base._validate_section(object()) is None
    with pytest.raises(NotImplementedError) as info:
        call(base)
    assert str(info.value) == ''


class Recorder:
    """A discoverer built on the base: records what the framework calls."""

    def __init__(self, discovery, objects, refuse=()):
        calls = self.calls = []

        class Disc(discovery.BaseDiscovery):
            def discover(self):
                calls.append('discover')
                return list(objects)

            def _validate_section(self, section):
                calls.append(('validate', section))
                if section in refuse:
                    raise TypeError('refused %s' % section)

            def _new_section(self, section, uid=discovery._DEFAULT, parameters=discovery._DEFAULT):
                calls.append(('new', section, uid is discovery._DEFAULT,
                              parameters is discovery._DEFAULT))
                return types.SimpleNamespace(name=section, parameters={})

        self.discoverer = Disc('target')


def test_iteration_is_lazy_and_discovers_per_iterator(discovery):
    rec = Recorder(discovery, ['a'])
    iterator = iter(rec.discoverer)
    assert rec.calls == []
    assert next(iterator).name == 'a'
    assert rec.calls == ['discover', ('validate', 'a'), ('new', 'a', True, True)]
    assert list(iterator) == []
    assert [s.name for s in rec.discoverer] == ['a']
    assert rec.calls.count('discover') == 2


def test_empty_discovery_validates_nothing(discovery):
    rec = Recorder(discovery, [])
    assert list(rec.discoverer) == []
    assert rec.calls == ['discover']


def test_refused_object_stops_after_earlier_instances(discovery):
    rec = Recorder(discovery, ['A', 'B', 'C'], refuse={'B'})
    iterator = iter(rec.discoverer)
    assert next(iterator).name == 'A'
    assert ('validate', 'B') not in rec.calls
    with pytest.raises(TypeError, match='refused B'):
        next(iterator)
    assert ('validate', 'C') not in rec.calls
    with pytest.raises(StopIteration):
        next(iterator)


def test_iteration_delegates_to_the_expansion(discovery, monkeypatch):
    """Values sent, exceptions thrown and closing reach the producer of the
    current object, which is looked up in the module at each object."""
    seen = []

    def producer(discoverer, section):
        try:
            got = yield section + '1'
            seen.append(('sent', got))
            yield section + '2'
        except KeyError as exc:
            seen.append(('thrown', exc.args))
            yield 'recovered'
        finally:
            seen.append('closed')

    monkeypatch.setattr(discovery, '_iter_with_retries', producer)
    iterator = iter(Recorder(discovery, ['a', 'b']).discoverer)
    assert next(iterator) == 'a1'
    assert iterator.send('hello') == 'a2'
    assert next(iterator) == 'b1'
    assert iterator.throw(KeyError('k')) == 'recovered'
    iterator.close()
    assert seen == [('sent', 'hello'), 'closed', ('thrown', ('k',)), 'closed']
    with pytest.raises(StopIteration):
        next(iterator)


def test_public_members_in_name_order(discovery, load_script):
    module = load_script('basic_script')
    values = list(discovery._iter_public_members(module))
    public = sorted(n for n in dir(module) if not n.startswith('_'))
    assert values == [getattr(module, n) for n in public]
    assert module.LibraryProbant in values and module.VERSION in values
    assert module.__doc__ not in values


class NotAnItem:
    pass


@pytest.mark.parametrize('marker, expected', [
    (None, False),
    (lambda: None, False),
    (NotAnItem, False),
    ('item', True),
    ('section', True),
])
def test_has_harnit_testcls(discovery, marker, expected):
    from zelvo.harnit.base import TestItem
    from zelvo.harnit.sections import TestSection
    marker = {'item': TestItem, 'section': TestSection}.get(marker, marker)

    def member():
        pass
    if marker is not None:
        member.__testcls__ = marker
    assert discovery._has_harnit_testcls(member) is expected


def test_is_harnit_item_class(discovery):
    from zelvo.harnit.base import TestItem
    from zelvo.harnit.probant import Probant
    assert discovery._is_harnit_item_class(TestItem)
    assert discovery._is_harnit_item_class(Probant)
    assert not discovery._is_harnit_item_class(NotAnItem)
    assert not discovery._is_harnit_item_class(Probant.__init__)


def test_defined_in_target_source(discovery, load_script):
    module = load_script('basic_script')
    target = types.SimpleNamespace(source=module.__file__)
    from zelvo.harnit.probant import Probant
    assert discovery._defined_in_target_source(module.ZuluProbant, target) is True
    assert discovery._defined_in_target_source(module.LibraryProbant, target) is False
    assert discovery._defined_in_target_source(len, target) is False
    assert discovery._defined_in_target_source(module.ZuluProbant, object()) is False
    # a class made in native code has no source file: never the script's own
    assert discovery._defined_in_target_source(Probant, types.SimpleNamespace(source=None)) is False


def test_defined_in_target_source_lets_interrupts_pass(discovery):
    class Target:
        @property
        def source(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        discovery._defined_in_target_source(NotAnItem, Target())


@pytest.mark.parametrize('current', [0, [], 'x', False])
def test_unique_section_slot_taken(discovery, current):
    assert discovery._unique_section(None, 'new') == 'new'
    with pytest.raises(MultiSectionError):
        discovery._unique_section(current, 'new')


def _subsection_like():
    from zelvo.harnit.sections import Subsection

    def f():
        pass
    f.__testcls__ = Subsection
    return f


@pytest.mark.parametrize('make, start', [
    (lambda: __import__('zelvo.harnit.commons').harnit.commons.CommonSetup,
     'CommonSetup section is unique to each testscript.'),
    (lambda: __import__('zelvo.harnit.commons').harnit.commons.CommonCleanup,
     'CommonCleanup section is unique to each testscript.'),
    (lambda: __import__('zelvo.harnit.sections').harnit.sections.SetupSection,
     'Setup section is unique per Probant.'),
    (lambda: type('Mine', (__import__('zelvo.harnit.sections').harnit.sections.CleanupSection,), {}),
     'Cleanup section is unique per Probant.'),
    (lambda: __import__('zelvo.harnit.sections').harnit.sections.TestSection,
     'Test section is unique per Probant.'),
    (_subsection_like, 'Subsection section is unique per Probant.'),
    (lambda: (lambda: None), 'function section is unique per Probant.'),
])
def test_unique_section_messages(discovery, make, start):
    obj = make()
    template = discovery._unique_section_message(obj)
    assert template == start + ' Caught duplicate definitions: %s, %s'


def test_duplicate_message_names_both(discovery, load_script):
    module = load_script('two_setups')
    with pytest.raises(MultiSectionError) as info:
        discovery._unique_section(module.SetupA, module.SetupB)
    assert str(info.value) == (
        'CommonSetup section is unique to each testscript. Caught duplicate definitions: '
        '%s, %s' % (module.SetupA, module.SetupB))


class TestNativeGenerator:
    """The generator protocol of the module's native streams."""

    def members(self, discovery):
        return discovery._iter_public_members(types.SimpleNamespace(a=1, b=2, _c=3))

    def test_iterates_like_a_generator(self, discovery):
        import collections.abc
        gen = self.members(discovery)
        assert isinstance(gen, collections.abc.Generator)
        assert iter(gen) is gen
        assert gen.__name__ == '_iter_public_members'
        assert '_iter_public_members' in repr(gen)
        assert list(gen) == [1, 2]
        with pytest.raises(StopIteration):
            gen.send(None)

    def test_send_before_start(self, discovery):
        gen = self.members(discovery)
        with pytest.raises(TypeError, match="can't send non-None value"):
            gen.send(5)
        assert next(gen) == 1

    @pytest.mark.parametrize('started', [False, True])
    def test_throw_finishes(self, discovery, started):
        gen = self.members(discovery)
        if started:
            next(gen)
        with pytest.raises(KeyError):
            gen.throw(KeyError('x'))
        with pytest.raises(StopIteration):
            next(gen)

    def test_throw_class_and_value(self, discovery):
        gen = self.members(discovery)
        next(gen)
        with pytest.raises(KeyError) as info:
            gen.throw(KeyError, 'k')
        assert info.value.args == ('k',)
        with pytest.raises(TypeError, match='exceptions must be classes or instances'):
            self.members(discovery).throw(5)

    def test_close(self, discovery):
        gen = self.members(discovery)
        assert gen.close() is None
        with pytest.raises(StopIteration):
            next(gen)
        gen = self.members(discovery)
        next(gen)
        assert gen.close() is None
        assert gen.close() is None
        assert list(gen) == []

    def test_stop_iteration_inside_becomes_runtime_error(self, discovery, monkeypatch):
        class Inspect:
            @staticmethod
            def getmembers(target):
                raise StopIteration
        monkeypatch.setattr(discovery, 'inspect', Inspect)
        with pytest.raises(RuntimeError, match='generator raised StopIteration'):
            next(self.members(discovery))

    def test_reentrant_call_refused(self, discovery, monkeypatch):
        holder = {}

        class Inspect:
            @staticmethod
            def getmembers(target):
                next(holder['gen'])
        monkeypatch.setattr(discovery, 'inspect', Inspect)
        holder['gen'] = self.members(discovery)
        with pytest.raises(ValueError, match='generator already executing'):
            next(holder['gen'])

    def test_collected_in_a_cycle(self, discovery):
        import gc
        import weakref
        target = types.SimpleNamespace(a=1)
        gen = discovery._iter_public_members(target)
        target.stream = gen
        probe = weakref.ref(gen)
        next(gen)
        del gen, target
        gc.collect()
        assert probe() is None
