import gc
import weakref
import importlib.util
import logging
import pathlib

import pytest

from zelvo.harnit import parameters
from zelvo.harnit.parameters import (
    Parameter, discover_parameters, parametrize, parametrized,
)

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


def load(name):
    spec = importlib.util.spec_from_file_location(name, FIXTURES / (name + '.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_bare_and_keyword_forms_mark_and_return_the_target():
    def f():
        return 1
    assert parametrize(f) is f and f() == 1
    assert isinstance(f.__parameter__, Parameter) and f.__parameter__.kwargs == {}

    def g(a):
        return a
    assert parametrize(a=5)(g) is g and g.__parameter__.kwargs == {'a': 5}
    assert parametrize(target=g, b=1) is g and g.__parameter__.kwargs == {'b': 1}


@pytest.mark.parametrize('call', [lambda: parametrize(), lambda: parametrize(None)])
def test_without_target_returns_a_partial(call):
    import functools
    assert isinstance(call(), functools.partial)


def test_non_callable_refused():
    with pytest.raises(TypeError) as info:
        parametrize(42)
    assert str(info.value) == "variable parameters must be callable. Got: '42'"


def test_object_refusing_attributes():
    with pytest.raises(AttributeError):
        parametrize(len)


def test_function_is_a_weak_proxy_but_callable_is_kept_alive():
    p = Parameter(lambda section: section + 1)
    gc.collect()
    assert p(section=1) == 2
    assert isinstance(p.function, weakref.CallableProxyType)


@pytest.mark.parametrize('value,expected', [
    (lambda: None, False), (type('X', (), {'__parameter__': 'text'})(), False)])
def test_parametrized_false(value, expected):
    assert parametrized(value) is expected


def test_parametrized_propagates_other_errors():
    class Boom:
        @property
        def __parameter__(self):
            raise RuntimeError('boom')
    with pytest.raises(RuntimeError):
        parametrized(Boom())


def test_section_passed_only_when_accepted_and_every_call_evaluates():
    calls = []

    def with_section(section, extra):
        calls.append((section, extra))
        return len(calls)

    def without(extra):
        calls.append(extra)
        return extra
    p = Parameter(with_section, extra='e')
    assert p(section='s1') == 1 and p(section='s2') == 2
    assert calls == [('s1', 'e'), ('s2', 'e')]
    assert Parameter(without, extra='x')(section='s') == 'x'
    with pytest.raises(TypeError):
        p('positional')
    with pytest.raises(TypeError):
        p()


def test_kw_only_section_and_marked_class():
    def kwonly(*, section):
        return section
    assert Parameter(kwonly)(section=3) == 3

    class Box:
        def __init__(self, size):
            self.size = size
    parametrize(size=2)(Box)
    a, b = Box.__parameter__(section=None), Box.__parameter__(section=None)
    assert a.size == 2 and a is not b


def test_failed_evaluation_logs_and_reraises(caplog):
    def broken(section):
        raise ValueError('nope')
    p = Parameter(broken)
    with caplog.at_level(logging.ERROR, logger='zelvo.harnit.parameters'):
        with pytest.raises(ValueError, match='nope'):
            p(section=1)
    (record,) = caplog.records
    assert record.getMessage() == "Caught error while evaluating parameter 'broken'"
    assert record.exc_info[0] is ValueError


def test_repeated_section_keyword_raises_before_calling(caplog):
    called = []
    p = Parameter(lambda section: called.append(1), section='x')
    with pytest.raises(TypeError):
        p(section=1)
    assert called == [] and caplog.records == []


def test_signals_pass_without_log(caplog):
    from zelvo.harnit.signals import HarnitSkippedSignal

    def skip(section):
        raise HarnitSkippedSignal('later')
    with pytest.raises(HarnitSkippedSignal):
        Parameter(skip)(section=1)
    assert caplog.records == []
    assert parameters.logger.name == 'zelvo.harnit.parameters'


def test_discover_from_module_with_parameters_dict():
    module = load('params_script')
    own = module.parameters
    found = discover_parameters(module)
    assert found is own
    assert found['vlan'] == 10
    assert found['device'] is module.device.__parameter__  # replaces the plain value
    assert found['Payload'] is module.Payload.__parameter__
    assert 'not_marked' not in found
    assert found['Payload'](section=None).size == 3


@pytest.mark.parametrize('value', [[1, 2], None, 'text'])
def test_discover_ignores_non_dict_parameters(value):
    holder = type('Holder', (), {'parameters': value})
    assert discover_parameters(holder) == {}


def test_discover_propagates_attribute_errors_after_storing():
    class Obj:
        parameters = {}

        @parametrize
        def a_first(self):
            pass

        @property
        def b_broken(self):
            raise RuntimeError('bad attribute')
    obj = Obj()
    with pytest.raises(RuntimeError):
        discover_parameters(obj)
    assert list(Obj.parameters) == ['a_first']
