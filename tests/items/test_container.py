import pytest

from zelvo.harnit import executer, runtime
from zelvo.harnit import base, container
from zelvo.reporter.exceptions import DuplicateIDError
from zelvo.results import Passed, Failed, Errored, Skipped

import fakes


Item = base.TestItem
Container = container.TestContainer


class Leaf(base.TestItem):
    """A section that runs a callable with itself."""

    def __init__(self, body, **kwargs):
        super().__init__(**kwargs)
        self.body = body

    def __call__(self):
        return self.body(self)


def leaves(*bodies):
    def discoverer(target):
        for i, body in enumerate(bodies):
            yield Leaf(body, uid='s%d' % i, parent=target)
    return discoverer


def script(recorder):
    return Item(uid='script', reporter=recorder)


class TestIdentity:
    def test_uid_from_class_name(self):
        class Tc(Container):
            pass
        assert Tc().uid == 'Tc'

    @pytest.mark.parametrize('uid, expected', [
        (None, 'Tc'), ('', 'Tc'), (5, '5'), ('given', 'given')])
    def test_uid_argument(self, uid, expected):
        class Tc(Container):
            pass
        assert Tc(uid).uid == expected
        assert isinstance(str(Tc(uid).uid), str)

    def test_uid_class_attribute(self):
        class Tc(Container):
            uid = 'from_class'
        tc = Tc()
        assert tc.uid == 'from_class'
        assert tc.uid.full == 'from_class'

    def test_uid_property_of_a_subclass(self):
        # an item class with its own uid property is given the id through it
        class Tc(Container):
            @property
            def uid(self):
                return self.__dict__.get('own_uid')

            @uid.setter
            def uid(self, value):
                self.__dict__['own_uid'] = ('set', value)
        assert Tc('mine').uid == ('set', 'mine')

    def test_description(self):
        class Base(Container):
            """Base doc."""

        class Documented(Base):
            """Own doc."""

        class Bare(Base):
            pass

        class Described(Base):
            description = 'attr'
        assert Documented().description == 'Own doc.'
        assert Bare().description is None
        assert Described().description == 'attr'

    def test_description_keyword_is_refused(self):
        class Tc(Container):
            pass
        with pytest.raises(TypeError, match='description'):
            Tc(description='x')

    def test_equality_and_hash(self):
        class A(Container):
            pass

        class B(A):
            pass
        assert A('x') == A('x') and hash(A('x')) == hash(A('x'))
        assert A('x') != A('y')
        assert A('x') != B('x') and B('x') != A('x')
        assert A('x') != 'x'


class TestRun:
    def run(self, recorder, discoverer, **params):
        root = script(recorder)

        class Tc(Container):
            pass
        Tc.discoverer = staticmethod(discoverer)
        tc = Tc(parent=root)
        with tc:
            executer.execute(tc)
        return tc

    def test_children_run_in_their_report_contexts(self, registry, recorder):
        tc = self.run(recorder, leaves(lambda s: None, lambda s: s.failed('no')))
        assert tc.result == Failed
        assert recorder.journal == [
            ('child', 'root', 'Tc'), ('start', 'Tc'),
            ('child', 'Tc', 's0'), ('start', 's0'), ('stop', 's0', None),
            ('child', 'Tc', 's1'), ('start', 's1'), ('stop', 's1', None),
            ('stop', 'Tc', None)]

    def test_empty_discoverer(self, registry, recorder):
        class Tc(Container):
            discoverer = staticmethod(lambda target: [])
        tc = Tc(parent=script(recorder))
        assert tc(x=1) == Passed
        assert tc.parameters.local['x'] == 1

    @pytest.mark.parametrize('bodies, expected', [
        ((lambda s: None, lambda s: s.skipped('x')), Passed),
        ((lambda s: s.skipped('a'), lambda s: s.skipped('b')), Skipped),
        ((lambda s: None, lambda s: 1 / 0, lambda s: s.failed('x')), Errored),
    ])
    def test_rollup(self, registry, recorder, bodies, expected):
        assert self.run(recorder, leaves(*bodies)).result == expected

    def test_duplicate_uid_of_second_child(self, registry, recorder):
        log = recorder.journal

        class Refusing(fakes.RecordingReporter):
            def child(self, item):
                if str(item.uid) == 's1':
                    raise DuplicateIDError('s1')
                return super().child(item)
        seen = []

        def discoverer(target):
            for i in range(3):
                leaf = Leaf(lambda s: None, uid='s%d' % i, parent=target)
                seen.append(leaf)
                yield leaf

        class Tc(Container):
            pass
        Tc.discoverer = staticmethod(discoverer)
        tc = Tc(parent=script(recorder))
        tc.reporter = Refusing(log, 'Tc', item=tc)
        assert tc() == Errored
        assert [str(s.result) for s in seen] == ['passed', 'errored', 'passed']
        assert seen[1].result.reason == 'Duplicate Section ID'
        assert ('start', 's1') not in log and ('start', 's2') in log

    def test_duplicate_uid_while_leaving(self, registry, recorder):
        class Refusing(fakes.RecordingReporter):
            def stop(self, *exc):
                super().stop(*exc)
                raise DuplicateIDError('x')
        leaf = Leaf(lambda s: None, uid='only')

        class Tc(Container):
            discoverer = staticmethod(lambda target: [leaf])
        tc = Tc(parent=script(recorder))
        tc.reporter = Refusing(recorder.journal, 'Tc', item=tc)
        leaf.parent = tc
        tc()
        assert leaf.result == Errored
        assert leaf.result.reason == 'Duplicate Section ID'

    @pytest.mark.parametrize('exc', [KeyboardInterrupt, SystemExit,
                                     RuntimeError])
    def test_other_errors_end_the_call(self, registry, recorder, exc):
        ran = []

        def raise_in_executer(section):
            ran.append(section.uid)
            if section.uid == 's1':
                raise exc()
        tc_cls = type('Tc', (Container,), {
            'discoverer': staticmethod(leaves(*[lambda s: None] * 3))})
        tc = tc_cls(parent=script(recorder))
        tc.reporter = fakes.RecordingReporter(recorder.journal, 'Tc', item=tc)
        original = executer.execute
        try:
            executer.execute = raise_in_executer
            with pytest.raises(exc):
                tc()
        finally:
            executer.execute = original
        assert ran == ['s0', 's1']
        assert ('stop', 's1', exc.__name__) in recorder.journal

    class Recorded:
        """A report-context hook that is no function: called as the class holds it."""

        def __init__(self, name, seen):
            self.name, self.seen = name, seen

        def __call__(self, item, *exc):
            self.seen.append((self.name, item.uid, exc[:1]))
            return item if self.name == 'enter' else False

    @pytest.mark.parametrize('kind', ['function', 'callable object'])
    def test_children_own_report_context_hooks_are_used(self, registry, recorder, kind):
        seen = []
        if kind == 'function':
            def enter(item):
                seen.append(('enter', item.uid, ()))
                return base.TestItem.__enter__(item)

            def exit_(item, *exc):
                seen.append(('exit', item.uid, exc[:1]))
                return base.TestItem.__exit__(item, *exc)
        else:
            enter, exit_ = self.Recorded('enter', seen), self.Recorded('exit', seen)

        class Hooked(Leaf):
            __enter__, __exit__ = enter, exit_

        def discoverer(target):
            yield Hooked(lambda s: None, uid='h', parent=target)
            yield Hooked(lambda s: s.failed('no'), uid='f', parent=target)
        tc = self.run(recorder, discoverer)
        assert seen == [('enter', 'h', ()), ('exit', 'h', (None,)), ('enter', 'f', ()), ('exit', 'f', (None,))]
        assert tc.result == Failed

    def test_keywords_reach_discoverer_and_children(self, registry, recorder):
        seen = {}

        def discoverer(target):
            seen['discoverer'] = target.parameters['x']
            yield Leaf(lambda s: seen.setdefault('child', s.parameters['x']),
                       uid='a', parent=target)

        class Tc(Container):
            pass
        Tc.discoverer = staticmethod(discoverer)
        tc = Tc(parent=script(recorder))
        tc(x=1)
        assert seen == {'discoverer': 1, 'child': 1}
        assert tc.parameters.local['x'] == 1


class TestIteration:
    def test_registry_entry_is_used(self, registry):
        class Tc(Container):
            pass
        registry.probant = lambda target: iter(['x'])
        assert list(Tc()) == ['x']

    def test_own_discoverer_wins_but_registry_must_exist(self, monkeypatch):
        class Tc(Container):
            discoverer = staticmethod(lambda target: ['own'])
        monkeypatch.delattr(runtime.discoverer, 'probant', raising=False)
        with pytest.raises(AttributeError):
            iter(Tc())
        monkeypatch.setattr(runtime.discoverer, 'probant',
                            lambda t: ['registry'], raising=False)
        assert list(Tc()) == ['own']

    def test_discovers_afresh_each_time(self, registry):
        calls = []

        class Tc(Container):
            def discoverer(self_, target=None):
                calls.append(1)
                return []
        tc = Tc()
        tc.discoverer = lambda target: calls.append(1) or []
        list(tc), list(tc)
        assert len(calls) == 2
