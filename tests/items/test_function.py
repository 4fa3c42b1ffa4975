import functools
import gc
import weakref

import pytest

from zelvo.harnit import base, function, sections
from zelvo.harnit.steps import Steps
from zelvo.results import Failed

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

    class _Meta(type):
        def __call__(cls, *args, **kwargs):
            made = super().__call__(*args, **kwargs)
            made.via = 'metaclass'
            return made

    class _OwnInit(Steps):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.via = ('init', args, sorted(kwargs))

    class _OwnNew(Steps):
        def __new__(cls, *args, **kwargs):
            made = super().__new__(cls)
            made.via = ('new', args, sorted(kwargs))
            return made

    class _ByMeta(Steps, metaclass=_Meta):
        pass

    @staticmethod
    def _factory(**kwargs):
        made = Steps(**kwargs)
        made.via = 'factory'
        return made

    @pytest.mark.parametrize('cls, via', [
        (_OwnInit, ('init', (), ['parent'])),
        (_OwnNew, ('new', (), ['parent'])),
        (_ByMeta, 'metaclass'),
        (_factory, 'factory'),
    ])
    def test_replaced_steps_class_is_called_as_a_class_call(self, monkeypatch, cls, via):
        monkeypatch.setattr(function, 'Steps', cls)
        tf = make(plain)
        assert tf.steps.via == via and tf.steps.parent is tf
        assert tf.parameters.local.internal['steps'].via == via

    @pytest.mark.parametrize('body, error', [
        ('return 1', "__init__() should return None, not 'int'"),
        ('raise KeyError("k")', "'k'"),
    ])
    def test_steps_initialiser_errors_as_in_a_class_call(self, monkeypatch, body, error):
        ns = {'Steps': Steps}
        exec('class Odd(Steps):\n    def __init__(self, parent=None):\n        %s\n' % body, ns)
        monkeypatch.setattr(function, 'Steps', ns['Odd'])
        with pytest.raises(Exception) as caught:
            make(plain)
        with pytest.raises(Exception) as direct:
            ns['Odd'](parent=None)
        assert type(caught.value) is type(direct.value) and str(caught.value) == error == str(direct.value)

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

    @pytest.mark.parametrize('kind', ['function', 'bound method', 'callable object', 'answering object'])
    def test_function_attributes_read_as_the_callable_answers(self, kind):
        # uid, description and parameters of a plain function (bound or not)
        # are read from its dictionary; any other callable is asked.
        def f():
            pass
        f.uid, f.description, f.parameters = 'fid', 'fdesc', {'p': 1}
        if kind == 'bound method':
            target = f.__get__(Owner())
        elif kind == 'callable object':
            target = functools.partial(f)
            target.__name__ = 'partial'
            target.uid, target.description, target.parameters = 'pid', 'pdesc', {'p': 2}
        elif kind == 'answering object':
            class Answering:
                __name__ = 'answering'

                def __call__(self):
                    pass

                def __getattr__(self, name):
                    if name in ('uid', 'description', 'parameters'):
                        return {'uid': 'aid', 'description': 'adesc', 'parameters': {'p': 3}}[name]
                    raise AttributeError(name)
            target = Answering()
        else:
            target = f
        expected = {'function': ('fid', 'fdesc', 1), 'bound method': ('fid', 'fdesc', 1),
                    'callable object': ('pid', 'pdesc', 2), 'answering object': ('aid', 'adesc', 3)}[kind]
        tf = make(target)
        assert (tf.uid, tf.description, tf.parameters['p']) == expected

    @pytest.mark.parametrize('name', ['function', 'steps'])
    @pytest.mark.parametrize('how', ['property', 'setattr'])
    def test_own_attributes_stored_through_the_class(self, name, how):
        # function and steps go into the instance dictionary only while the
        # class has no say in storing them.
        stored = []
        if how == 'property':
            def setter(self, value):
                stored.append(name)
                vars(self)['_' + name] = value
            ns = {name: property(lambda self: vars(self)['_' + name], setter)}
        else:
            def __setattr__(self, key, value):
                if key == name:
                    stored.append(key)
                object.__setattr__(self, key, value)
            ns = {'__setattr__': __setattr__}
        Own = type('Own', (sections.TestSection,), ns)
        tf = Own(plain, parent=Item(uid='tc'))
        assert stored == [name]
        assert tf.function is plain and isinstance(tf.steps, Steps) and tf.steps.parent is tf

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

    @pytest.mark.parametrize('given', [
        {},
        {'name': 'n'},
        {'param' + 'eters': {'a': 1}},  # a key that is not the interned text
        {'name': 'n', ''.join(['para', 'meters']): {'a': 1}, 'extra': 2},
        {f'k{i}': i for i in range(20)},  # more than the item keeps apart
    ], ids=['none', 'one', 'parameters', 'mixed', 'many'])
    def test_next_init_gets_the_keywords_in_dict_order(self, given):
        seen = []

        class Between(Item):
            def __init__(self, *args, **kwargs):
                seen.append((args, list(kwargs), kwargs['parameters']))
                extra = {k: kwargs.pop(k) for k in list(kwargs) if k not in
                         ('uid', 'description', 'parent', 'parameters', 'name')}
                super().__init__(*args, **kwargs)
                vars(self).update(extra)

        class Mixed(Function, Between):
            pass
        parent = Item(uid='tc')
        expected = list({'uid': 0, 'description': 0, 'parent': 0, **given, 'parameters': 0})
        tf = Mixed(documented, parent=parent, **given)
        [(args, names, parameters)] = seen
        assert args == () and names == expected
        assert parameters == given.get('parameters', {})
        assert tf.uid == 'documented' and tf.parent is parent
        assert all(getattr(tf, k) == v for k, v in given.items() if k != 'parameters')

    @pytest.mark.parametrize('own', [None, {'a': 2}])
    def test_parameters_that_are_no_mapping_are_refused(self, own):
        def f():
            pass
        if own is not None:
            f.parameters = own
        with pytest.raises(AttributeError):
            make(f, parameters=None)

    @pytest.mark.parametrize('bind, expected', [
        (lambda f: functools.partial(f, 1, b=2), ((1,), {'b': 2})),
        (lambda f: functools.partial(f), ((), {})),
        (lambda f: functools.partial(functools.partial(f, 1), 2, c=3), ((1, 2), {'c': 3})),
        (lambda f: functools.partial(f, *range(10), **{f'k{i}': i for i in range(10)}),
         (tuple(range(10)), {f'k{i}': i for i in range(10)})),
        (lambda f: type('Own', (functools.partial,), {
            '__call__': lambda self: ('own', self.func(*self.args, **self.keywords))})(f, 5),
         ('own', ((5,), {}))),
        (lambda f: lambda: f('plain'), (('plain',), {})),
    ], ids=['args and keywords', 'bare', 'nested', 'many', 'subclass', 'other callable'])
    def test_what_the_binding_returns_is_called_as_it_would_be(self, bind, expected):
        def f(*args, **kwargs):
            return args, kwargs

        class Bound(sections.TestSection):
            def apply_parameters(self, function, parameters, pargs=()):
                return bind(f)
        assert Bound(plain, parent=Item(uid='tc'))() == expected

    def test_a_binding_whose_keywords_change_during_the_call(self):
        class Value:
            pass
        seen = []

        def f(value):
            bound.keywords.clear()  # the partial's keywords go while f runs
            seen.append(type(value).__name__)
            return value
        bound = functools.partial(f, value=Value())

        class Bound(sections.TestSection):
            def apply_parameters(self, function, parameters, pargs=()):
                return bound
        assert type(Bound(plain, parent=Item(uid='tc'))()) is Value and seen == ['Value']

    def test_overridden_binding_is_used(self):
        class Bound(sections.TestSection):
            def apply_parameters(self, function, parameters, pargs=()):
                return lambda: ('bound', function.__name__)
        assert Bound(plain, parent=Item(uid='tc'))() == ('bound', 'plain')


class _Node:
    """A report node that keeps nothing of its item."""

    def child(self, item):
        return _Node()

    def start(self, *args):
        pass

    def stop(self, *args):
        pass


class _LooseSteps:
    """A steps container that keeps nothing of its section."""

    def __init__(self, parent=None):
        pass


def uses_section(section, a):
    return str(section.uid), a


@pytest.mark.parametrize('kind', ['item', 'section'])
def test_finished_items_are_freed_at_once(monkeypatch, kind):
    # An item's own links (its id, its parameter chain with the internal
    # proxies, its roll-up record, its report context) make no reference
    # cycle: let go of, it is freed at once, without the collector.
    monkeypatch.setattr(function, 'Steps', _LooseSteps)
    root = Item(uid='root', reporter=_Node())
    gc.disable()
    try:
        if kind == 'item':
            made = Item(uid='child', parent=root, parameters={'a': 1})
        else:
            made = sections.TestSection(uses_section, uid='child', parent=root, parameters={'a': 1})
        with root, made:
            if kind == 'section':
                assert made() == ('child', 1)
            made.result = Failed
        assert made.uid.list == ['root', 'child'] and made.parameters['a'] == 1
        gone = weakref.ref(made)
        del made
        assert gone() is None
        assert root.result == Failed
    finally:
        gc.enable()
