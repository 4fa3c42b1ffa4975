"""The processor decorator: marks on functions and classes, run-time affix and
add, the query with globals, context factories, global processors."""
import functools
import inspect
import pathlib
import sys
import weakref

import pytest

import zelvo.harnit
from zelvo.harnit import CommonSetup, Probant, processors as script_processors, subsection
from zelvo.harnit.exceptions import DatafileError
from zelvo.harnit.processors import decorator, BaseContextProcessor
from zelvo.harnit.processors.decorator import ProcessorDecorator as processors
from zelvo.harnit.processors.exceptions import InapplicableSection
from zelvo.harnit.processors.store import ProcessorStore
from zelvo.harnit.processors.wrappers import GeneratorContextProcessor
from zelvo.harnit import base as item_base

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
KINDS = ('context', 'pre', 'post', 'exception')


@pytest.fixture
def global_store():
    """The process-wide store, emptied for the test and put back after it."""
    store = decorator._global_processors
    saved = dict(vars(store))
    store.update({kind: [] for kind in KINDS})
    yield store
    vars(store).clear()
    vars(store).update(saved)


@pytest.fixture
def section():
    return item_base.TestItem(uid='section')


def a(): pass
def b(): pass
def g(): pass


class Ctx(BaseContextProcessor):
    pass


def lists(target):
    return {kind: getattr(target.__processors__, kind) for kind in KINDS}


def test_module_shape():
    assert decorator.__harnit_infra__ is True and decorator.__doc__
    assert (decorator.PRE, decorator.POST, decorator.EXCEPTION, decorator.CONTEXT_PROCESSORS) == (
        'pre', 'post', 'exception', 'context')
    assert type(decorator._global_processors) is ProcessorStore
    assert script_processors is processors and zelvo.harnit.processors is processors
    members = [n for n in vars(processors) if not n.startswith('__') or n in ('__init__', '__call__')]
    assert members == ['__init__', '__call__', 'pre', 'post', 'exception', 'affix', 'add', 'get',
                       'context', 'report', 'noreport']
    assert str(inspect.signature(processors.get)) == "(section, type_='context', incl_globals=False)"


def test_decorating_returns_the_target_with_a_new_store():
    mine = [a]

    def f():
        pass
    assert processors(pre=mine)(f) is f
    assert lists(f) == {'context': [], 'pre': [a], 'post': [], 'exception': []}
    mine.append(b)
    assert f.__processors__.pre == [a]


def test_all_kinds_in_one_call():
    @processors(Ctx, pre=[a], post=(b,), exception=[g])
    def f():
        pass
    assert lists(f) == {'context': [Ctx], 'pre': [a], 'post': [b], 'exception': [g]}


def test_one_instance_on_two_targets_shares_its_store():
    deco = processors(pre=[a])

    def one(): pass
    def two(): pass
    deco(one)
    deco(two)
    assert one.__processors__ is two.__processors__ is deco.store
    assert processors.add(one, post=[b]) is None
    assert two.__processors__.post == [b]


def test_stacked_decorators_keep_each_others_processors():
    @processors.pre(a)
    @processors.post(b)
    def f():
        pass
    assert lists(f) == {'context': [], 'pre': [a], 'post': [b], 'exception': []}


def test_stacked_decorators_add_in_application_order():
    @processors(pre=[b])
    @processors.pre(a)
    def f():
        pass
    assert f.__processors__.pre == [a, b]


def test_one_decorator_applied_twice_does_not_repeat():
    deco = processors.pre(a)

    def f(): pass
    deco(deco(f))
    assert f.__processors__.pre == [a]


def test_decorating_a_class_whose_base_has_a_store_gives_it_its_own():
    @processors.pre(a)
    class Base:
        pass

    @processors.post(b)
    class Derived(Base):
        pass
    assert lists(Base)['post'] == [] and lists(Derived) == {
        'context': [], 'pre': [], 'post': [b], 'exception': []}


def test_shortcut_name_marks_the_single_processor():
    def check(): pass
    deco = processors.pre(check, name='links')
    assert check.__processor_name__ == 'links'
    assert deco.store.pre == [check]


@pytest.mark.parametrize('shortcut', ['pre', 'post', 'exception'])
@pytest.mark.parametrize('given', [(), (a, b)])
def test_shortcut_name_needs_exactly_one_processor(shortcut, given):
    with pytest.raises(TypeError, match='^Cannot apply a processor name to multiple processors$'):
        getattr(processors, shortcut)(*given, name='x')
    assert not hasattr(a, '__processor_name__')


@pytest.mark.parametrize('shortcut', ['pre', 'post', 'exception'])
def test_shortcut_without_name(shortcut):
    deco = getattr(processors, shortcut)(a, b, name='')
    assert getattr(deco.store, shortcut) == [a, b] and not hasattr(a, '__processor_name__')
    others = [k for k in KINDS if k != shortcut]
    assert all(getattr(deco.store, k) == [] for k in others)


class Section(CommonSetup):
    @subsection
    def connect(self):
        pass


@pytest.mark.parametrize('make', [
    lambda: processors(Section.connect),
    lambda: processors(Section),
    lambda: processors.pre(Section.connect),
    lambda: processors(pre=[Section.connect]),
    lambda: processors.post(Probant),
])
def test_a_section_or_container_given_as_processor_says_to_call(make):
    with pytest.raises(TypeError, match='processor decorators are always called'):
        make()


def test_bare_decorator_in_a_script_fails_at_import():
    from zelvo.harnit.script import TestScript
    with pytest.raises(TypeError, match="'Setup.connect' is a section or a container"):
        TestScript.from_source(str(FIXTURES / 'p1_bare_decorator.py'))


def test_bare_on_a_plain_class_makes_it_a_context_processor():
    @processors
    class Plain(BaseContextProcessor):
        pass
    assert isinstance(Plain, processors) and Plain.store.context[0].__name__ == 'Plain'


def test_add_on_an_inherited_store_copies_it():
    @processors.pre(a)
    class Base:
        pass

    class Derived(Base):
        pass
    assert processors.add(Derived, post=[b]) is None
    assert Derived.__processors__ is not Base.__processors__
    assert Derived.__processors__.pre == [a] and Derived.__processors__.post == [b]
    assert Base.__processors__.post == []
    processors.add(Base, exception=[g])
    assert Base.__processors__.exception == [g] and Derived.__processors__.exception == []


def test_add_on_the_base_reaches_undecorated_subclasses():
    @processors.pre(a)
    class Base:
        pass

    class Derived(Base):
        pass
    processors.add(Base, post=[b])
    assert Derived.__processors__.post == [b]


def test_add_without_a_store_affixes():
    def f(): pass
    assert processors.add(f, pre=[a], context=[Ctx]) is f
    assert lists(f) == {'context': [Ctx], 'pre': [a], 'post': [], 'exception': []}


def test_add_with_an_unknown_kind():
    @processors.pre(a)
    class Base:
        pass

    class Derived(Base):
        pass
    with pytest.raises(AttributeError):
        processors.add(Derived, pre=[b], nosuch=[g])
    assert Derived.__processors__.pre == [a, b] and Base.__processors__.pre == [a]


def test_add_on_a_bound_method_extends_the_functions_store():
    class Holder:
        @processors.pre(a)
        def method(self):
            pass
    processors.add(Holder().method, pre=[b])
    assert Holder.method.__processors__.pre == [a, b]


def test_affix_on_a_bound_method_marks_the_function():
    class Holder:
        def method(self):
            pass
    holder = Holder()
    assert processors.affix(holder.method, pre=[a]) is Holder.method
    assert Holder.method.__processors__.pre == [a]


def test_affix_replaces_every_kind():
    @processors(Ctx, pre=[a])
    def f():
        pass
    assert processors.affix(f, pre=[b]) is f
    assert lists(f) == {'context': [], 'pre': [b], 'post': [], 'exception': []}
    processors.affix(f, [Ctx, Ctx])
    assert f.__processors__.context == [Ctx, Ctx] and f.__processors__.pre == []


def test_affix_with_an_unknown_keyword_leaves_the_target():
    @processors.pre(a)
    def f():
        pass
    store = f.__processors__
    with pytest.raises(TypeError):
        processors.affix(f, nosuch=[a])
    assert f.__processors__ is store


def test_get_defaults_and_errors(global_store):
    @processors(Ctx, pre=[a])
    def f():
        pass
    assert processors.get(f) == [Ctx]
    assert processors.get(f, 'pre') is f.__processors__.pre
    def bare(): pass
    assert processors.get(bare, 'pre') == []
    with pytest.raises(ValueError, match="^processors type must be either 'pre', 'post', "
                                         "'exception' or just 'processors'$"):
        processors.get(f, 'processors')


def test_get_with_globals_puts_them_first_in_a_new_list(global_store):
    global_store.pre.append(g)

    @processors.pre(a)
    def f():
        pass
    got = processors.get(f, 'pre', incl_globals=True)
    assert got == [g, a] and got is not f.__processors__.pre and got is not global_store.pre
    assert processors.get(f, 'pre') is f.__processors__.pre
    def bare(): pass
    assert processors.get(bare, 'post', incl_globals=True) == []


def test_get_uses_unwrap(monkeypatch):
    @processors.pre(a)
    def f():
        pass

    class Section:
        def __init__(self):
            self.function = f
    assert processors.get(Section(), 'pre') == [a]


def test_exception_processors_of_a_bound_method_add_the_owners(global_store):
    def e(): pass
    def x(): pass

    @processors.exception(x)
    class Container:
        @processors(pre=[a], exception=[e])
        def section(self):
            pass
    owner = Container()
    for _ in range(2):
        assert processors.get(owner.section, 'exception') == [e, x]
    assert Container.section.__processors__.exception == [e]
    assert processors.get(owner.section, 'pre') == [a]
    global_store.exception.append(g)
    assert processors.get(owner.section, 'exception', incl_globals=True) == [g, e, x]


def test_a_kind_that_is_not_a_list_fails_the_join(global_store):
    @processors.pre(a)
    def f():
        pass
    global_store.update({'pre': (g,)})
    with pytest.raises(TypeError):
        processors.get(f, 'pre', incl_globals=True)


def test_report_and_noreport_mark_and_return():
    def f(): pass
    assert processors.report(f) is f and f.__report__ is True
    assert processors.noreport(f) is f and f.__report__ is False
    assert processors.report(Ctx) is Ctx and Ctx.__report__ is True
    del Ctx.__report__


def test_context_factory(section):
    @processors.report
    def health(section):
        """Checks health."""
        yield 'ok'
    factory = processors.context(health)
    assert factory is not health and inspect.isfunction(factory)
    assert (factory.__name__, factory.__qualname__, factory.__module__, factory.__doc__) == (
        health.__name__, health.__qualname__, health.__module__, health.__doc__)
    assert factory.__report__ is True
    one = factory(index=1, section=section)
    two = factory(index=2, section=section, report=False)
    assert type(one) is GeneratorContextProcessor and one is not two
    assert one.processor is health and one.name == 'health'
    assert str(two.uid) == 'PreContextProcessor-2' and two.report is False
    assert one() == 'ok'


def test_context_factory_name_and_later_report_mark(section):
    def gen():
        yield
    factory = processors.noreport(processors.context(gen, name='Health'))
    assert factory.__report__ is False and not hasattr(gen, '__report__')
    assert factory(index=1, section=section).name == 'Health'


@pytest.mark.parametrize('kwargs', [{'index': 1}, {'index': 1, 'section': None, 'func': a},
                                    {'index': 1, 'section': None, 'name': 'x'}])
def test_context_factory_keyword_errors(kwargs):
    def gen():
        yield
    with pytest.raises(TypeError):
        processors.context(gen)(**kwargs)


def test_context_has_no_called_form():
    with pytest.raises(TypeError):
        processors.context()


class NotAProcessor:
    def __init__(self, **kwargs):
        pass


class Declines(BaseContextProcessor):
    def __init__(self, index, section, **kwargs):
        super().__init__(index, section, **kwargs)
        raise InapplicableSection


def test_build_context_processor(section):
    def gen():
        yield
    built = decorator.build_context_processor(Ctx, index=1, section=section, report=True)
    assert type(built) is Ctx and built.report is True
    built = decorator.build_context_processor(processors.context(gen), index=2, section=section)
    assert type(built) is GeneratorContextProcessor
    with pytest.raises(InapplicableSection):
        decorator.build_context_processor(Declines, index=1, section=section)


def plain_function(**kwargs):
    raise AssertionError('must not run')


def generator_function(**kwargs):
    raise AssertionError('must not run')
    yield


@pytest.mark.parametrize('entry, message', [
    (plain_function, "Context processor 'plain_function' is a plain function"),
    (generator_function, "Context processor 'generator_function' is a generator function: "
                         "decorate it with processors.context"),
    (NotAProcessor, "Context processor 'NotAProcessor' built <"),
    (functools.partial(lambda **kw: 'text'), "built 'text', not a context processor"),
])
def test_build_context_processor_refuses_what_builds_none(section, entry, message):
    with pytest.raises(TypeError, match=message):
        decorator.build_context_processor(entry, index=1, section=section)


class Module:
    pass


@pytest.mark.parametrize('value', [None, [a], ('pre', [a])])
def test_discover_ignores_what_is_not_a_dictionary(global_store, value):
    module = Module()
    if value is not None:
        module.global_processors = value
    before = dict(vars(global_store))
    assert decorator.discover_global_processors(module) is global_store
    assert vars(global_store) == before


def test_discover_installs_the_modules_lists(global_store):
    class Mapping(dict):
        pass
    mine = [a]
    module = Module()
    module.global_processors = Mapping(pre=mine)
    post = global_store.post
    assert decorator.discover_global_processors(module) is global_store
    assert global_store.pre is mine and global_store.post is post
    assert decorator.discover_global_processors(Module()) is global_store


def test_script_merges_its_global_processors(global_store):
    from zelvo.harnit.script import TestScript
    script = TestScript.from_source(str(FIXTURES / 'p1_global_script.py'))
    module = script.module
    try:
        assert script.processors is global_store
        assert global_store.pre is module.global_processors['pre']
        connect = module.Setup.connect
        assert lists(connect)['pre'] == [module.check_links]
        assert lists(connect)['post'] == [module.collect]
        assert processors.get(connect, 'pre', incl_globals=True) == [module.check_links] * 2
        assert lists(module.Traffic)['pre'] == [module.check_links]
        script.apply_data({'processors': {'post': [module.collect]}})
        assert global_store.post == [module.collect]
    finally:
        sys.modules.pop(module.__name__, None)


@pytest.mark.parametrize('text, fragment', [
    ('processors: [a]\n', "'processors' must be a mapping"),
    ('processors: 3\n', "'processors' must be a mapping"),
    ('processors:\n', "'processors' must be a mapping"),
    ('processors:\n  setup: []\n', "'processors' has the key 'setup'"),
    ('processors:\n  pre: check\n', "'processors' key 'pre' must be a list of callables"),
    ('processors:\n  post: [check]\n', "'processors' key 'post': entry 1 ('check') is not callable"),
])
def test_datafile_processors_value_is_checked_at_load(tmp_path, text, fragment):
    from zelvo.harnit.datafile import DatafileLoader
    path = tmp_path / 'data.yaml'
    path.write_text(text)
    with pytest.raises(DatafileError) as caught:
        DatafileLoader().load(path)
    assert fragment in str(caught.value) and str(path) in str(caught.value)


def test_datafile_processors_empty_kinds_are_fine(tmp_path):
    from zelvo.harnit.datafile import DatafileLoader
    path = tmp_path / 'data.yaml'
    path.write_text('processors:\n  pre: []\n  context: []\n')
    assert DatafileLoader().load(path) == {'processors': {'pre': [], 'context': []}}


class RaisingDict:
    @property
    def __dict__(self):
        raise KeyError('dict')


class RaisingMark:
    @property
    def __testcls__(self):
        raise ZeroDivisionError


class NotAStore:
    __processors__ = 5


class RaisingLookup:
    def __getattr__(self, name):
        raise KeyError(name)


@pytest.mark.parametrize('call, error', [
    (lambda: processors.pre(print)(RaisingDict()), KeyError),
    (lambda: processors(RaisingMark()), ZeroDivisionError),
    (lambda: processors.get(NotAStore(), 'pre'), AttributeError),
    (lambda: processors.add(NotAStore, pre=[print]), AttributeError),
    (lambda: processors.get(print, []), ValueError),
    (lambda: processors.pre(5, name='x'), AttributeError),
    (lambda: processors.affix(print, 5), TypeError),
    (lambda: decorator.discover_global_processors(RaisingLookup()), KeyError),
    (lambda: decorator.build_context_processor(5, index=1), TypeError),
])
def test_hostile_inputs_raise_python_errors(global_store, call, error):
    with pytest.raises(error):
        call()


def test_a_target_holding_something_else_gets_the_store():
    class Odd:
        __processors__ = 5
    deco = processors.pre(a)
    assert deco(Odd) is Odd and Odd.__processors__ is deco.store


def test_script_datafile_processors_reach_the_global_store(global_store, tmp_path):
    from zelvo.harnit.script import TestScript
    script = TestScript.from_source(str(FIXTURES / 'p1_global_script.py'))
    try:
        assert global_store.pre == [script.module.check_links]
        good = tmp_path / 'good.yaml'
        good.write_text('processors:\n  pre: []\n')
        script.load_datafile(str(good))
        assert global_store.pre == [] and script.processors is global_store
        bad = tmp_path / 'bad.yaml'
        bad.write_text('processors:\n  pre: [check_links]\n')
        with pytest.raises(DatafileError) as caught:
            script.load_datafile(str(bad))
        assert "'processors' key 'pre'" in str(caught.value.__cause__)
    finally:
        sys.modules.pop(script.module.__name__, None)


def test_stacking_over_a_shared_store_leaves_the_other_targets_alone():
    common = processors.pre(a)

    @common
    def one():
        pass

    @processors.post(b)
    @common
    def two():
        pass
    assert lists(one) == {'context': [], 'pre': [a], 'post': [], 'exception': []}
    assert lists(two) == {'context': [], 'pre': [a], 'post': [b], 'exception': []}
    assert one.__processors__ is common.store and two.__processors__ is not common.store


def _chain(depth, last):
    """An object whose `function` chain is `depth` links long and ends at `last`."""
    obj = last
    for _ in range(depth):
        link = type('Link', (), {})()
        link.function = obj
        obj = link
    return obj


def _looping(length):
    links = [type('Link', (), {})() for _ in range(length)]
    for here, there in zip(links, links[1:] + links[:1]):
        here.function = there
    return links[0]


@processors.pre(a)
def _marked():
    pass


def _bare():
    pass


@processors.exception(a)
class _MarkedOwner:
    def section(self):
        pass


class _BareOwner:
    def section(self):
        pass


_held = _MarkedOwner()  # kept alive for the proxy case


@pytest.mark.parametrize('make, expected', [
    (lambda: _bare, False),
    (lambda: _marked, True),
    (lambda: _BareOwner().section, False),
    (lambda: _MarkedOwner().section, True),
    (lambda: weakref.proxy(_held), True),
    *[(lambda d=d: _chain(d, _marked), True) for d in (1, 2, 4, 5, 9)],
    *[(lambda d=d: _chain(d, _bare), False) for d in (1, 4, 5, 9)],
], ids=lambda v: '' if callable(v) else str(v))
def test_idle_probe_agrees_with_get(global_store, make, expected):
    section = make()
    found = any(processors.get(section, kind, incl_globals=True) for kind in KINDS)
    assert decorator._holds_processors(section) is expected is found


@pytest.mark.parametrize('length', [1, 2, 4, 5, 7])
def test_idle_probe_ends_on_a_looping_function_chain(global_store, length):
    assert decorator._holds_processors(_looping(length)) is False


def test_idle_probe_sees_global_processors_and_a_replaced_store(global_store, monkeypatch):
    assert decorator._holds_processors(_bare) is False
    global_store.post.append(a)
    assert decorator._holds_processors(_bare) is True
    global_store.post.clear()

    # a class attribute that claims a kind is what the store gives for it
    monkeypatch.setattr(ProcessorStore, 'exception', property(lambda self: [a]), raising=False)
    assert vars(global_store)['exception'] == []
    assert decorator._holds_processors(_bare) is True
    monkeypatch.undo()
    assert decorator._holds_processors(_bare) is False

    class Store:
        def get(self, kind, default=None):
            return [a] if kind == 'context' else default
    monkeypatch.setattr(decorator, '_global_processors', Store())
    assert decorator._holds_processors(_bare) is True
