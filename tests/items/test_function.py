import weakref

import pytest

from zelvo.harnit import base, function, sections
from zelvo.harnit.steps import Steps

Function = function.TestFunction
Item = base.TestItem


def make(fn, **kwargs):
    kwargs.setdefault('parent', Item(uid='tc'))
    return sections.TestSection(fn, **kwargs)


def documented():
    """Doc."""


def plain():
    pass


class TestConstruction:
    @pytest.mark.parametrize('uid, expected', [(None, 'documented'),
                                               ('', 'documented'),
                                               (0, 'documented'),
                                               ('given', 'given')])
    def test_uid(self, uid, expected):
        assert make(documented, uid=uid).uid == expected

    def test_uid_attribute_and_number(self):
        def f():
            pass
        f.uid = 'from_attr'
        assert make(f).uid == 'from_attr'
        assert make(f, uid=5).uid == '5'

    def test_description(self):
        def empty():
            ''
        def described():
            """Doc."""
        described.description = 'attr'
        assert make(documented).description == 'Doc.'
        assert make(empty).description == ''
        assert make(plain).description is None
        assert make(described).description == 'attr'
        with pytest.raises(TypeError, match='description'):
            make(plain, description='x')

    def test_function_parameters_win_in_callers_mapping(self):
        def f():
            pass
        f.parameters = {'a': 2, 'b': 3}
        given = {'a': 1}
        tf = make(f, parameters=given)
        assert given == {'a': 2, 'b': 3}
        assert tf.parameters.local.data is given
        with pytest.raises(AttributeError):
            make(f, parameters=None)

    def test_steps_and_internal_proxies(self):
        tf = make(plain)
        assert isinstance(tf.steps, Steps) and tf.steps.parent is tf
        internal = tf.parameters.local.internal
        assert isinstance(internal['section'], (weakref.ProxyType,
                                               weakref.CallableProxyType))
        assert internal['section'].uid == 'plain'
        assert internal['steps'].steps == []

    def test_function_without_name(self):
        import functools
        nameless = functools.partial(plain)
        nameless.uid = 'has_uid'
        with pytest.raises(AttributeError):
            make(nameless)
        assert make(nameless, uid='given').uid == 'given'


class TestCall:
    def test_binds_by_name_and_returns(self):
        root = Item(uid='s', parameters={'x': 0})
        tc = Item(uid='tc', parent=root)

        def f(section, steps, x, y=9):
            return section.uid, steps.__class__.__name__, x, y
        tf = make(f, parent=tc)
        assert tf(x=1) == ('f', 'Steps', 1, 9)
        assert tf() == ('f', 'Steps', 1, 9)
        assert tf.parameters.local['x'] == 1

    def test_errors_pass_out(self):
        def f():
            raise KeyError('k')
        with pytest.raises(KeyError):
            make(f)()


class Owner:
    def meth(self):
        pass

    @classmethod
    def cmeth(cls):
        pass


class Child(Owner):
    pass


class TestProperties:
    def test_source(self):
        def f():
            pass
        f.source = 'SRC'
        assert make(f).source == 'SRC'
        with pytest.raises(AttributeError):
            make(plain).source
        with pytest.raises(AttributeError):
            make(f).source = 'other'

    def test_defining_class(self):
        assert make(plain).defining_class is None
        assert make(Child().meth).defining_class is Owner
        assert make(Child.cmeth).defining_class is Owner

    def test_equality(self):
        owner = Owner()
        a = make(owner.meth, uid='u')
        assert a == make(owner.meth, uid='u') and hash(a) == hash(make(owner.meth, uid='u'))
        assert a != make(owner.meth, uid='v')
        assert a != make(Owner().meth, uid='u')
        assert a != sections.SetupSection(owner.meth, uid='u', parent=None)


class TestOverridesHonoured:
    """The item's shortcuts give way to anything replaced or overridden."""

    def test_replaced_weakref_module_makes_the_proxies(self, monkeypatch):
        import types
        made = []

        def proxy(obj):
            made.append(obj)
            return weakref.proxy(obj)
        monkeypatch.setattr(function, 'weakref', types.SimpleNamespace(proxy=proxy))
        tf = make(plain)
        assert made == [tf, tf.steps]

    def test_init_of_a_class_between_reaches_its_code(self):
        seen = []

        class Between(Item):
            def __init__(self, *args, **kwargs):
                seen.append((args, sorted(kwargs)))
                super().__init__(*args, **kwargs)

        class Mixed(Function, Between):
            pass
        tf = Mixed(documented, parent=Item(uid='tc'))
        assert seen == [((), ['description', 'parameters', 'parent', 'uid'])]
        assert tf.uid == 'documented' and tf.description == 'Doc.'

    @pytest.mark.parametrize('given, updates', [({}, [{}]), ({'x': 1}, [{'x': 1}])])
    def test_call_updates_a_chain_of_another_class(self, given, updates):
        from zelvo.harnit.parameters import ParameterMap
        seen = []

        class Recording(ParameterMap):
            def update(self, *args, **kwargs):
                seen.append(dict(args[0]))
                super().update(*args, **kwargs)

        def f(x=0):
            return x
        tf = make(f)
        tf.parameters = Recording(*tf.parameters.maps)
        assert tf(**given) == given.get('x', 0)
        assert seen == updates

    def test_overridden_binding_is_used(self):
        class Bound(sections.TestSection):
            def apply_parameters(self, function, parameters, pargs=()):
                return lambda: ('bound', function.__name__)
        assert Bound(plain, parent=Item(uid='tc'))() == ('bound', 'plain')
