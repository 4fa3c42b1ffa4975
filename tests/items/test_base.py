import gc
import types
import weakref

import pytest

from zelvo.harnit import base
from zelvo.harnit.parameters import ParameterMap, parametrize
from zelvo.harnit.signals import (HarnitPassedSignal, HarnitFailedSignal,
                                  HarnitErroredSignal, HarnitSkippedSignal,
                                  HarnitBlockedSignal, HarnitAbortedSignal,
                                  HarnitPassxSignal)
from zelvo.results import Passed, Failed, Errored, Skipped, Aborted

import fakes

Item = base.TestItem


class Container(Item, metaclass=base.TestableMeta):
    pass


@pytest.fixture
def processor_base(monkeypatch):
    """A processor base class registered on the run state."""
    from zelvo.harnit import runtime

    class Processor(Item):
        pass
    monkeypatch.setattr(runtime, 'processor_base', Processor)
    return Processor


class TestConstruction:
    def test_keywords_and_defaults(self):
        root = Item(uid='script', description='d')
        item = Item(uid='tc', parent=root, name='n', report=False, extra=1)
        assert (item.parent, item.name, item.report, item.extra) == (
            root, 'n', False, 1)
        assert item.description is None and item.reporter is None
        assert item.returned is None and item.result == Passed
        assert item.__context_type__ is False
        assert not hasattr(Item(), 'report')

    def test_attribute_set_before_init_stays(self):
        class Proc(Item):
            def __init__(self):
                self.name = 'early'
                self.report = True
                super().__init__(uid=None)
        p = Proc()
        assert (p.name, p.report, p.uid) == ('early', True, None)

    def test_uid_id_object_and_path(self):
        root = Item(uid='script')
        tc = Item(uid='tc', parent=root)
        sec = Item(uid=7, parent=tc)
        assert sec.uid == '7' and str(sec.uid) == '7'
        assert sec.uid.full == 'script/tc/7'
        assert sec.uid.list == ['script', 'tc', '7']
        sec.uid.list = ['x']
        assert sec.uid.full == 'x'
        sec.uid = 'renamed'
        assert sec.uid.full == 'script/tc/renamed'

    @pytest.mark.parametrize('kind', ['class attribute', 'property',
                                      'getattr', 'setattr'])
    def test_defaults_go_through_the_class_attribute_access(self, kind):
        # The defaults (description, reporter, name, returned) are left to a
        # class that answers or stores them itself.
        stored = {}
        if kind == 'class attribute':
            class Own(Item):
                description, reporter, name, returned = 'd', 'r', 'n', 'x'
            expected = ('d', 'r', 'n', 'x')
        elif kind == 'property':
            def prop(key):
                return property(lambda self: stored.get(key, 'unset'),
                                lambda self, value: stored.__setitem__(key, value))

            class Own(Item):
                description, reporter = prop('description'), prop('reporter')
                name, returned = prop('name'), prop('returned')
            expected = ('unset', 'unset', 'unset', 'unset')
        elif kind == 'getattr':
            class Own(Item):
                def __getattr__(self, key):
                    if key in ('description', 'reporter', 'name', 'returned'):
                        return 'answered'
                    raise AttributeError(key)
            expected = ('answered',) * 4
        else:
            class Own(Item):
                def __setattr__(self, key, value):
                    stored[key] = value
                    super().__setattr__(key, value)
            expected = (None, None, None, None)
        item = Own(uid='i')
        assert (item.description, item.reporter, item.name,
                item.returned) == expected
        if kind == 'setattr':
            assert {'description', 'reporter', 'name', 'returned'} <= set(stored)
        elif kind == 'property':
            assert stored == {}

    @pytest.mark.parametrize('patch', ['subclass', 'metaclass', 'new', 'init'])
    def test_uid_made_by_the_id_class_in_place(self, monkeypatch, patch):
        # Whatever stands in for the stock id class, or is changed on it,
        # makes the item's id.
        from zelvo import results
        made = []
        if patch == 'subclass':
            class Id(results.TestableId):
                def __new__(cls, uid, parent=None):
                    made.append(uid)
                    return super().__new__(cls, uid, parent)
            monkeypatch.setattr(base, 'TestableId', Id)
        elif patch == 'metaclass':
            class Meta(type):
                def __call__(cls, *args):
                    made.append(args[0])
                    return super().__call__(*args)

            class Id(results.TestableId, metaclass=Meta):
                pass
            monkeypatch.setattr(base, 'TestableId', Id)
        elif patch == 'new':
            stock = results.TestableId.__new__

            def new(cls, uid, parent=None):
                made.append(uid)
                return stock(cls, uid, parent)
            monkeypatch.setattr(results.TestableId, '__new__', new)
        else:
            def init(self, *args):
                made.append(args[0])
            monkeypatch.setattr(results.TestableId, '__init__', init,
                                raising=False)
        root = Item(uid='script')
        sec = Item(uid='s', parent=root)
        assert made == ['script', 's']
        assert isinstance(sec.uid, base.TestableId)
        assert sec.uid.full == 'script/s'

    @pytest.mark.parametrize('parent_kind', ['stock', 'uid property', 'getattribute', 'list descriptor'])
    def test_id_path_read_as_the_parent_answers(self, monkeypatch, parent_kind):
        # The path of a new id is the parent id's path as the parent and its
        # id answer it: the stock item and id are read from their
        # dictionaries, anything overridden through its own code.
        from zelvo import results
        expected = ['script', 'tc', 's']
        if parent_kind == 'uid property':
            class Parent(Item):
                uid = property(lambda self: results.TestableId('over'), lambda self, value: None)
            expected = ['over', 's']
        elif parent_kind == 'getattribute':
            class Parent(Item):
                def __getattribute__(self, name):
                    if name == 'uid':
                        return results.TestableId('seen')
                    return super().__getattribute__(name)
            expected = ['seen', 's']
        else:
            Parent = Item
        if parent_kind == 'list descriptor':
            class Listing:
                def __get__(self, uid, owner=None):
                    return ['listed', str.__str__(uid)]
            monkeypatch.setattr(results.TestableId, 'list', Listing())
            expected = ['listed', 'tc', 's']
        tc = Parent(uid='tc', parent=Item(uid='script'))
        if parent_kind == 'list descriptor':
            tc.uid = results.TestableId('tc')  # an id of its own, without a list
        sec = Item(uid='s', parent=tc)
        assert sec.uid.list == expected and sec.uid.full == '/'.join(expected)
        assert type(sec.uid) is results.TestableId and sec.uid == 's'

    def test_uid_missing_before_init(self):
        item = Item.__new__(Item)
        with pytest.raises(AttributeError):
            item.uid

    def test_equality_and_hash_by_uid(self):
        a, b = Item(uid='x'), Item(uid='x')
        assert a == b and hash(a) == hash(b) and a != Item(uid='y')
        assert a != 'x'
        assert a in [b]
        assert str(a) == 'x'


class TestParameters:
    def test_chain_to_parent(self):
        root = Item(uid='s', parameters={'a': 1, 'b': 1})
        child = Item(uid='c', parent=root, parameters={'b': 2})
        assert isinstance(child.parameters, ParameterMap)
        assert (child.parameters['a'], child.parameters['b']) == (1, 2)
        child.parameters['c'] = 3
        assert 'c' not in root.parameters

    @pytest.mark.parametrize('parent_kind', ['stock', 'property', 'getattribute'])
    def test_chain_follows_the_parents_parameters_as_read(self, parent_kind):
        # The parent's chain is read from its dictionary while its class
        # reads it so; an overriding class is asked.
        other = ParameterMap(base.ParameterDict({'a': 'other'}))
        if parent_kind == 'property':
            class Parent(Item):
                parameters = property(lambda self: other)
        elif parent_kind == 'getattribute':
            class Parent(Item):
                def __getattribute__(self, name):
                    if name == 'parameters':
                        return other
                    return super().__getattribute__(name)
        else:
            Parent = Item
        root = Parent(uid='s', parameters={'a': 'own'})
        child = Item(uid='c', parent=root)
        expected = other.maps if parent_kind != 'stock' else vars(root)['__parameters__'].maps
        assert child.parameters.maps[1:] == expected
        assert child.parameters['a'] == ('own' if parent_kind == 'stock' else 'other')

    def test_assigning_plain_mapping_wraps_it_uncopied(self):
        item = Item(uid='s')
        item.parameters.internal['testscript'] = 'ts'
        own = {'x': 1}
        item.parameters = own
        item.parameters['y'] = 2
        assert own == {'x': 1, 'y': 2}
        assert item.parameters.internal['testscript'] == 'ts'

    def test_class_scope_from_apply_data(self):
        class Tc(Container):
            pass
        Tc.apply_data({'parameters': {'p': 1}, 'uid': 'renamed',
                       'groups': ['g']})
        assert (Tc.uid, Tc.groups) == ('renamed', ['g'])
        root = Item(uid='s', parameters={'p': 0, 'q': 0})
        tc = Tc(uid='tc', parent=root, parameters={'q': 2})
        assert (tc.parameters['p'], tc.parameters['q']) == (1, 2)
        assert Container.__parameters__ is not Tc.__parameters__
        assert 'p' not in Container.__parameters__


def _sample(section, a, b=2, *args, c, d=4, **kwargs):
    return section, a, b, c, d, kwargs


class TestApplyParameters:
    def make(self, **params):
        root = Item(uid='s', parameters=params)
        item = Item(uid='i', parent=root)
        item.parameters.internal['section'] = 'SECTION'
        return item

    def test_binds_by_name_with_defaults_and_kwargs(self):
        item = self.make(a=1, c=3, z=26)
        bound = item.apply_parameters(_sample, item.parameters)
        section, a, b, c, d, kwargs = bound()
        assert (section, a, b, c, d) == ('SECTION', 1, 2, 3, 4)
        assert kwargs == {'z': 26}

    def test_pargs_first(self):
        item = self.make(a=1, c=3)
        result = item.apply_parameters(_sample, item.parameters,
                                       pargs=('P',))()
        assert result[:2] == ('P', 1)

    def test_missing_name_is_the_calls_error(self):
        item = self.make()
        with pytest.raises(TypeError, match="'a'"):
            item.apply_parameters(lambda a: a, item.parameters)()

    def test_parametrized_value_evaluated_for_the_item(self):
        @parametrize(offset=1)
        def value(section, offset):
            return str(section.uid) + str(offset)
        item = self.make(v=value.__parameter__)
        assert item.apply_parameters(lambda v: v, item.parameters)() == 'i1'

    def test_inner_scope_wins_internal_over_ordinary(self):
        root = Item(uid='s', parameters={'testbed': 'outer'})
        root.parameters.internal['testbed'] = 'internal'
        child = Item(uid='c', parent=root, parameters={'testbed': 'loop'})
        assert child.apply_parameters(lambda testbed: testbed,
                                      child.parameters)() == 'loop'
        assert root.apply_parameters(lambda testbed: testbed,
                                     root.parameters)() == 'internal'

    def test_bound_method_and_wrapped_callable(self):
        import functools

        class Obj:
            def m(self, a):
                return a

        @functools.wraps(_sample)
        def wrapper(*args, **kwargs):
            return _sample(*args, **kwargs)
        item = self.make(a=5, c=0)
        assert item.apply_parameters(Obj().m, item.parameters)() == 5
        assert item.apply_parameters(wrapper, item.parameters)()[1] == 5


class TestResultMethods:
    @pytest.mark.parametrize('method, signal', [
        ('passed', HarnitPassedSignal), ('failed', HarnitFailedSignal),
        ('errored', HarnitErroredSignal), ('skipped', HarnitSkippedSignal),
        ('blocked', HarnitBlockedSignal), ('aborted', HarnitAbortedSignal),
        ('passx', HarnitPassxSignal)])
    def test_raise_signal(self, method, signal):
        with pytest.raises(signal) as info:
            getattr(Item(uid='x'), method)('why', data={'k': 1})
        assert info.value.result.reason == 'why'
        assert info.value.result.data == {'k': 1}


class TestRollup:
    def test_worst_of_children_or_passed(self):
        root = Item(uid='s')
        assert root.result == Passed
        a, b = Item(uid='a', parent=root), Item(uid='b', parent=root)
        a.result = Skipped
        assert root.result == Skipped
        b.result = Failed
        assert root.result == Failed
        b.result = Passed          # a child's result replaces its own share
        assert root.result == Passed
        root.result = Aborted      # an own result wins
        assert root.result == Aborted
        root.result = None
        assert root.result is None

    def test_retry_run_replaces_the_run_it_retries(self):
        root = Item(uid='s')
        Item(uid='other', parent=root).result = Passed
        first = Item(uid='t', parent=root)
        first.__retry_data__ = {'retry_cli_data': {}}
        first.result_rollup = False
        first.result = Failed
        assert root.result == Failed
        retry = Item(uid='t [Retry 1]', parent=root)
        retry.__retry_data__ = {'iteration': 1, 'retries': 2}
        retry.result = Passed
        assert root.result == Passed
        retry.result = Errored
        assert root.result == Errored

    @pytest.mark.parametrize('derived, kind, expected', [
        (True, 'PreProcessor', Passed),    # a processor: its result stays out
        (True, False, Passed),             # whatever it calls its kind
        (False, 'PreProcessor', Failed),   # the name alone makes no processor
    ])
    def test_processor_results_stay_out_of_their_section(self, processor_base, derived, kind,
                                                         expected):
        class Proc(processor_base if derived else Item):
            __context_type__ = kind
        section = Item(uid='s')
        Proc(uid='p', parent=section).result = Failed
        assert section.result == expected


class TestReportContext:
    def test_no_reporter_and_none_child(self):
        root = Item(uid='s')
        with Item(uid='c', parent=root) as item:
            assert item.reporter is None
        rec = fakes.RecordingReporter(refuse=('c',))
        root = Item(uid='s', reporter=rec)
        with Item(uid='c', parent=root):
            pass
        assert rec.journal == [('child', 'root', 'c')]

    def test_exceptions_pass_on(self):
        rec = fakes.RecordingReporter()
        root = Item(uid='s', reporter=rec)
        with pytest.raises(KeyError):
            with Item(uid='c', parent=root):
                raise KeyError('x')
        assert rec.journal[-1] == ('stop', 'c', 'KeyError')

    def test_processor_uses_processor_reporter(self, processor_base):
        # the processor reporter refuses any other start or stop form
        class Proc(processor_base):
            __context_type__ = 'PostProcessor'
            processor_type = 'Processor'
        rec = fakes.RecordingReporter()
        section = Item(uid='s', reporter=rec)
        proc = Proc(uid='PostProcessor-1', parent=section, index=1)
        Item.__enter__(proc)
        Item.__exit__(proc, KeyError, KeyError('x'), None)
        assert rec.journal == [('processor', 'root', 'PostProcessor-1'),
                               ('start', 'PostProcessor-1', 1, 'Processor'),
                               ('stop', 'PostProcessor-1', None)]

    def test_processor_without_processor_reporter_is_a_child(self, processor_base):
        class Bare:
            def __init__(self):
                self.inner = fakes.RecordingReporter()

            def child(self, item):
                return self.inner.child(item)
        section = Item(uid='s', reporter=Bare())
        proc = processor_base(uid='PreProcessor-1', parent=section, index=1)
        with proc:
            pass
        assert section.reporter.inner.journal == [
            ('child', 'root', 'PreProcessor-1'), ('start', 'PreProcessor-1'),
            ('stop', 'PreProcessor-1', None)]


class TestSource:
    def test_metaclass_gives_sources_in_definition_order(self):
        class B(Container):
            def zz(self):
                pass

            def aa(self):
                pass

        class A(Container):
            pass
        assert B.zz.source < B.aa.source
        assert B.source < A.source
        assert type(B.source).__name__ == 'Source'
        assert B.source.name == __file__
        assert B.zz.source.location == B.zz.__code__.co_firstlineno
        B.source.source_hash = 'h'
        assert B.source.source_hash == 'h'

    def test_built_in_classes_have_no_source_file(self):
        from zelvo.harnit.container import TestContainer
        assert TestContainer.source.name is None

    def test_source_of_bound_method_and_builtin(self):
        class Plain:
            def m(self):
                pass
        s = base.Source(Plain().m, objcls=type(Plain().m))
        assert (s.name, s.location) == (__file__, Plain.m.__code__.co_firstlineno)
        assert base.Source(len, object).name is None
        assert sorted([s, Container.source])[0] is Container.source

    @pytest.mark.parametrize('left, right, expected', [
        ((1, 5), (2, 1), (True, True, False, False)),      # the sequence decides first
        ((2, 5), (2, 9), (True, True, False, False)),      # then the line
        ((2, 9), (2, 9), (False, True, False, True)),      # equal places
        ((2, None), (2, 0), (False, True, False, True)),   # a line that is no number counts as 0
        ((2, None), (2, 3), (True, True, False, False)),
    ])
    def test_sources_compare_by_sequence_then_line(self, left, right, expected):
        def made(sequence, line):
            s = base.Source(len, None)
            s._sequence, s.location = sequence, line
            return s
        a, b = made(*left), made(*right)
        assert (a < b, a <= b, a > b, a >= b) == expected
        assert (b > a, b >= a) == expected[:2]
        assert base.Source(len, None).__lt__(object()) is NotImplemented

    @pytest.mark.parametrize('made', ['class', 'function', 'called'])
    def test_sources_keep_their_attributes_in_the_object(self, made):
        # No dictionary of its own until one is asked for: the object's
        # references are then its attribute values themselves.
        class Box(Container):
            def check(self):
                pass
        source = {'class': lambda: Box.source, 'function': lambda: Box.check.source,
                  'called': lambda: base.Source(Box, Box)}[made]()
        from zelvo.harnit import discovery
        items = [types.SimpleNamespace(source=source), types.SimpleNamespace(source=Container.source)]
        assert discovery.ProbantDiscovery(None).order(tests=items)[1].source is source
        assert source.objcls is Box
        assert any(ref is Box for ref in gc.get_referents(source))
        assert set(vars(source)) == {'name', 'location', 'source_hash', '_sequence', 'objcls'}
        vars(source)['_sequence'] = -1  # from now on its dictionary holds them
        assert source._sequence == -1
        assert discovery.ProbantDiscovery(None).order(tests=items)[0].source is source

    def test_sources_made_later_keep_definition_order(self):
        class Mixin:
            def zz(self):
                pass

            def aa(self):
                pass
        # made in name order, as discovery meets inherited members
        late = [base.Source(Mixin().aa, None), base.Source(Mixin().zz, None)]
        assert sorted(late) == late[::-1]
        again = base.Source(Container, None)
        assert not again < Container.source and not Container.source < again
