"""Function processors: names, descriptions, binding by name, the exception
processor's two call forms and generator context processors."""
import weakref

import pytest

from zelvo.harnit import base as item_base, utils
from zelvo.harnit.processors import wrappers
from zelvo.harnit.processors.bases import BaseProcessor
from zelvo.harnit.processors.wrappers import (BaseFuncProcessor, ExceptionProcessor,
                                              GeneratorContextProcessor, PostProcessor,
                                              PreProcessor)

KINDS = [BaseFuncProcessor, PreProcessor, PostProcessor, ExceptionProcessor,
         GeneratorContextProcessor]


@pytest.fixture
def script():
    return item_base.TestItem(uid='script', parameters={'speed': 'slow', 'vlan': 10})


@pytest.fixture
def section(script):
    return item_base.TestItem(uid='section', parent=script)


def check_links():
    """Checks the links."""


def test_class_tree_docs_and_kinds():
    assert wrappers.__harnit_infra__ is True and wrappers.__doc__
    assert BaseFuncProcessor.__bases__ == (BaseProcessor,)
    for cls in KINDS[1:]:
        assert cls.__bases__ == (BaseFuncProcessor,)
    docs = ['Base class used to wrap function based processors',
            'Class that wraps function-based pre-processors',
            'Class that wraps function-based post-processors',
            'Class that wraps function-based exception-processors',
            'class that wraps function-based context processors using the contextmanger']
    for cls, doc in zip(KINDS, docs):
        assert cls.__doc__ == cls.__name__ + '\n\n' + doc
        assert cls.processor_type == 'Processor'
    assert [c.__context_type__ for c in KINDS] == [
        'Processor', 'PreProcessor', 'PostProcessor', 'ExceptionProcessor', 'PreContextProcessor']


@pytest.mark.parametrize('cls, index, uid', [
    (PreProcessor, 1, 'PreProcessor-1'), (PostProcessor, 2, 'PostProcessor-2'),
    (ExceptionProcessor, 1, 'ExceptionProcessor-1'), (BaseFuncProcessor, 3, 'Processor-3'),
    (GeneratorContextProcessor, 1, 'PreContextProcessor-1'),
])
def test_uids(section, cls, index, uid):
    p = cls(func=check_links, index=index, section=section)
    assert str(p.uid) == uid and p.parent is section and p.processor is check_links
    assert p.pargs == () and p.returned is None
    assert type(p.source).__name__ == 'Source' and p.source.name == __file__
    assert p.source.location == check_links.__code__.co_firstlineno


def named(value):
    def func():
        pass
    func.__processor_name__ = value
    return func


class Named(PreProcessor):
    name = 'class level'


@pytest.mark.parametrize('cls, func, name, shown', [
    (PreProcessor, check_links, 'given', 'given'),
    (PreProcessor, check_links, '', 'check_links'),
    (PreProcessor, check_links, None, 'check_links'),
    (PreProcessor, named('links'), None, 'links'),
    # a function made inside another is shown by its own name
    (PreProcessor, named(''), None, 'func'),
    (Named, named('links'), None, 'class level'),
    (Named, named('links'), 'given', 'given'),
])
def test_display_name(section, cls, func, name, shown):
    assert cls(func=func, index=1, section=section, name=name).name == shown


class Case:
    def check(self):
        pass


class Plain:
    pass


def with_names(**names):
    obj = Plain()
    vars(obj).update(names)
    return obj


@pytest.mark.parametrize('func, shown', [
    (named('x'), 'func'),
    (Case().check, 'check'),
    (weakref.proxy(check_links), 'check_links'),
    (with_names(__qualname__='outer.<locals>.check'), 'outer.<locals>.check'),
    (with_names(__name__='', __qualname__='outer.<locals>.check'), 'outer.<locals>.check'),
    (with_names(__name__=5, __qualname__='outer.<locals>.check'), 'outer.<locals>.check'),
    (Plain(), 'Plain'),
])
def test_getname_answers_the_name_before_the_qualified_name(func, shown):
    assert utils.getname(func) == shown


def with_description():
    """The docstring."""
with_description.description = 'The description'


def bare():
    pass


@pytest.mark.parametrize('func, description', [
    (with_description, 'The description'),
    (check_links, 'Checks the links.'),
    (bare, None),
])
def test_description(section, func, description):
    assert PreProcessor(func=func, index=1, section=section).description == description


def test_description_keyword_is_a_duplicate(section):
    with pytest.raises(TypeError, match="multiple values for keyword argument 'description'"):
        PreProcessor(func=check_links, index=1, section=section, description='x')


@pytest.mark.parametrize('call', [
    lambda s: PreProcessor(check_links, index=1, section=s),
    lambda s: PreProcessor(func=check_links, section=s),
    lambda s: PreProcessor(func=check_links, index=1),
])
def test_required_keywords(section, call):
    with pytest.raises(TypeError):
        call(section)


def test_extra_keywords_reach_the_item_base(section):
    p = PreProcessor(func=check_links, index=1, section=section, parameters={'own': 1}, report=True)
    assert p.parameters.local['own'] == 1 and p.report is True


def test_function_arguments_come_by_name(section):
    seen = {}

    def pre(section, processor, steps, vlan, speed='default'):
        seen.update(section=section, processor=processor, steps=steps, vlan=vlan, speed=speed)
        return 'ran'
    p = PreProcessor(func=pre, index=1, section=section)
    assert p() == 'ran' and p.returned == 'ran'
    assert type(seen['section']) is weakref.ProxyType and seen['section'].uid == 'section'
    assert seen['processor'].uid == p.uid and seen['steps'].parent is p
    assert seen['vlan'] == 10 and seen['speed'] == 'slow'


def test_call_keywords_shadow_script_parameters_for_that_processor_only(section):
    def pre(speed):
        return speed
    first = PreProcessor(func=pre, index=1, section=section)
    second = PreProcessor(func=pre, index=2, section=section)
    assert first(speed='fast') == 'fast'
    assert second() == 'slow' and section.parameters['speed'] == 'slow'


def test_positional_arguments_of_constructor_then_call_come_first(section):
    def pre(a, b, c, vlan):
        return (a, b, c, vlan)
    p = PostProcessor(1, 2, func=pre, index=1, section=section)
    assert p.pargs == (1, 2)
    assert p(3) == (1, 2, 3, 10)


def test_failures_propagate_and_keep_returned(section):
    calls = []

    def pre():
        calls.append(1)
        if len(calls) > 1:
            raise AssertionError('second')
        return 'first'
    p = PreProcessor(func=pre, index=1, section=section)
    p()
    with pytest.raises(AssertionError):
        p()
    assert p.returned == 'first'


def test_binding_failure_propagates(section):
    def pre(missing):
        pass
    with pytest.raises(TypeError):
        PreProcessor(func=pre, index=1, section=section)()


def test_report_mark_of_the_function(section, configuration):
    configuration['harnit.processors.report'] = True
    def quiet():
        pass
    quiet.__report__ = False
    p = PreProcessor(func=quiet, index=1, section=section)
    assert p.report is False and p.steps.report is False
    assert PreProcessor(func=check_links, index=1, section=section).report is True


def four(section, exc_type, exc_value, exc_traceback):
    return ('positional', section, exc_type, exc_value, exc_traceback)


def renamed(a, b, c, d):
    return ('positional', a, b, c, d)


def star(*args):
    return ('positional',) + args


def one_and_star(first, *rest):
    return ('positional', first) + rest


def three(exc_type, exc_value, exc_traceback):
    return ('by name', exc_type, exc_value, exc_traceback)


def five(section, exc_type, exc_value, exc_traceback, extra=None):
    return ('by name', exc_type, exc_value, exc_traceback)


def four_kw(section, exc_type, exc_value, exc_traceback, **kw):
    return ('by name', exc_type, exc_value, exc_traceback)


def four_kwonly(section, exc_type, exc_value, exc_traceback, *, flag=None):
    return ('by name', exc_type, exc_value, exc_traceback)


@pytest.mark.parametrize('func, form', [
    (four, 'positional'), (renamed, 'positional'), (star, 'positional'),
    (one_and_star, 'positional'), (three, 'by name'), (five, 'by name'),
    (four_kw, 'by name'), (four_kwonly, 'by name'),
])
def test_exception_processor_call_forms(section, func, form):
    exc = ValueError('boom')
    p = ExceptionProcessor(func=func, index=1, section=section)
    got = p(ValueError, exc, None)
    assert got[0] == form and p.returned is got
    if form == 'positional':
        assert got[1:] == (section, ValueError, exc, None)  # the section itself, first
        assert 'exc_type' not in p.parameters.local
    else:
        assert got[1:] == (ValueError, exc, None)
        assert p.parameters.local['exc_value'] is exc


def test_exception_processor_argspec_failure_propagates(section):
    p = ExceptionProcessor(func=len, index=1, section=section)
    with pytest.raises(TypeError):
        p(ValueError, ValueError(), None)


def gen_five(section):
    section.parameters  # a proxy of the section
    yield 5


def catching():
    try:
        yield 'in'
    except ValueError:
        pass


def not_catching():
    yield 'in'


def raising():
    try:
        yield 'in'
    except ValueError:
        raise KeyError('other')


def test_generator_enter_and_exit_without_exception(section):
    p = GeneratorContextProcessor(func=gen_five, index=1, section=section)
    assert p._pre_call is True and not hasattr(p, 'gen')
    assert p() == 5 and hasattr(p, 'gen')
    assert p.post_context() is p
    assert str(p.uid) == 'PostContextProcessor-1' and p.result is None and p._pre_call is False
    assert p(None, None, None) is False


@pytest.mark.parametrize('func, outcome', [(catching, True), (not_catching, False)])
def test_generator_exit_with_the_sections_exception(section, func, outcome):
    p = GeneratorContextProcessor(func=func, index=1, section=section)
    assert p() == 'in'
    p.post_context()
    exc = ValueError('section failed')
    assert p(ValueError, exc, None) is outcome


def test_generator_raising_another_exception_propagates(section):
    p = GeneratorContextProcessor(func=raising, index=1, section=section)
    p()
    p.post_context()
    with pytest.raises(KeyError):
        p(ValueError, ValueError('x'), None)


def test_generators_that_do_not_yield_once_fail_in_the_context_manager(section):
    def nothing():
        return
        yield
    p = GeneratorContextProcessor(func=nothing, index=1, section=section)
    with pytest.raises(RuntimeError):
        p()
    twice = GeneratorContextProcessor(func=lambda: (yield from (1, 2)), index=1, section=section)
    twice()
    twice.post_context()
    with pytest.raises(RuntimeError):
        twice(None, None, None)


def test_post_context_before_enter(section):
    p = GeneratorContextProcessor(func=gen_five, index=1, section=section)
    with pytest.raises(RuntimeError, match='^Must run PreContextProcessor before PostContextProcessor$'):
        p.post_context()
    assert str(p.uid) == 'PreContextProcessor-1'


def test_generator_parameters_are_its_own(section):
    def gen(colour, vlan):
        yield (colour, vlan)
    one = GeneratorContextProcessor(func=gen, index=1, section=section, colour='red')
    two = GeneratorContextProcessor(func=gen, index=2, section=section)
    assert one.parameters.local['colour'] == 'red'
    assert 'colour' not in two.parameters.local
    assert one() == ('red', 10)
    assert two(colour='blue') == ('blue', 10)
    assert one.parameters.local is not two.parameters.local


def test_generator_given_parameters_become_its_own_scope(section):
    def gen(colour):
        yield colour
    p = GeneratorContextProcessor(func=gen, index=1, section=section, parameters={'colour': 'green'})
    assert p() == 'green'


def test_generator_exit_phase_ignores_keywords(section):
    def gen():
        yield
    p = GeneratorContextProcessor(func=gen, index=1, section=section)
    p()
    p.post_context()
    assert p(None, None, None, colour='x') is False
    assert 'colour' not in p.parameters.local


@pytest.mark.parametrize('report, mark, configured, expected', [
    (None, None, True, True),     # None means "not given": the configuration decides
    (None, None, False, False),
    (None, False, True, False),   # the function's own mark
    (False, None, True, False),
    (True, None, False, True),
])
def test_generator_report_flag(section, configuration, report, mark, configured, expected):
    configuration['harnit.processors.report'] = configured

    def gen():
        yield
    if mark is not None:
        gen.__report__ = mark
    p = GeneratorContextProcessor(func=gen, index=1, section=section, report=report)
    assert p.report is expected
