import functools

import pytest

from zelvo.harnit import sections
from zelvo.harnit.sections import (Subsection, ProbantSection, SetupSection,
                                   TestSection as _TestSection, CleanupSection,
                                   subsection, setup, cleanup)

mark_test = sections.test

PLAIN = [(subsection, Subsection), (setup, SetupSection),
         (mark_test, _TestSection), (cleanup, CleanupSection)]


def fresh():
    def method(self):
        pass
    return method


@pytest.mark.parametrize('decorator, base', PLAIN)
class TestPlainDecorators:
    def test_bare_called_and_keyword_forms(self, decorator, base):
        for apply in (decorator, decorator(), decorator(function=None),
                      decorator(class_=base)):
            f = fresh()
            assert apply(f) is f and f.__testcls__ is base

    def test_script_subclass(self, decorator, base):
        class Mine(base):
            pass
        f = fresh()
        decorator(class_=Mine)(f)
        assert f.__testcls__ is Mine

    def test_not_a_class(self, decorator, base):
        f = fresh()
        with pytest.raises(TypeError, match='issubclass'):
            decorator(f, 5)
        assert not hasattr(f, '__testcls__')

    def test_class_as_function_is_marked(self, decorator, base):
        class Target:
            pass
        assert decorator(Target) is Target
        assert Target.__testcls__ is base


@pytest.mark.parametrize('decorator, wrong, message', [
    (subsection, _TestSection,
     "class_ argument must be a subclass of Subsection. Got'%s'"),
    (setup, CleanupSection,
     "class_ argument must be a subclass of SetupSection. Got '%s'"),
    (mark_test, SetupSection,
     "class_ argument must be a subclass of TestSection. Got '%s'"),
    (cleanup, SetupSection,
     "class_ argument must be a subclass of CleanupSection. Got '%s'"),
])
def test_wrong_class_message(decorator, wrong, message):
    with pytest.raises(TypeError) as info:
        decorator(class_=wrong)
    assert str(info.value) == message % wrong


def test_outermost_decorator_wins():
    @mark_test
    @setup
    def both(self):
        pass
    assert both.__testcls__ is _TestSection


def test_partial_refers_to_the_decorator():
    p = mark_test()
    assert isinstance(p, functools.partial)
    assert p.func is sections.test and p.keywords == {'class_': _TestSection}


def test_setup_and_cleanup_have_no_loop_form():
    for decorator in (setup, cleanup):
        with pytest.raises(AttributeError):
            decorator.loop
    assert subsection.loop is sections.subsection_loop
    assert mark_test.loop is sections.test_loop


class TestLoopForms:
    @pytest.mark.parametrize('decorator, base', [(mark_test, _TestSection),
                                                 (subsection, Subsection)])
    def test_marks_and_loops(self, decorator, base):
        f = fresh()
        assert decorator.loop(uids=['a', 'b'])(f) is f
        assert f.__testcls__ is base
        assert [i.uid for i in f.__loop__] == ['a', 'b']

    def test_partial_keeps_loop_arguments(self):
        p = mark_test.loop(uids=['a'], x=[1])
        assert p.func is sections.test_loop
        assert list(p.keywords) == ['class_', 'uids', 'x']

    def test_wrong_class_raises_only_when_applied(self):
        p = mark_test.loop(class_=SetupSection, uids=['a'])
        f = fresh()
        with pytest.raises(TypeError, match='subclass of TestSection'):
            p(f)
        assert not hasattr(f, '__testcls__') and not hasattr(f, '__loop__')

    def test_without_loop_arguments_marks_then_fails(self):
        f = fresh()
        with pytest.raises(TypeError, match='Must provide an argument to loop on.'):
            mark_test.loop(f)
        assert f.__testcls__ is _TestSection

    def test_binding_errors(self):
        with pytest.raises(TypeError, match='positional'):
            mark_test.loop(fresh(), _TestSection, 3)
        with pytest.raises(TypeError, match='unexpected keyword'):
            mark_test(fresh(), bogus=1)


@pytest.mark.parametrize('cls, kind, text', [
    (Subsection, 'Subsection', 'subsection s1'),
    (SetupSection, 'SetupSection', 'section s1'),
    (_TestSection, 'TestSection', 'section s1'),
    (CleanupSection, 'CleanupSection', 'section s1')])
def test_section_classes(cls, kind, text):
    section = cls(fresh(), uid='s1', parent=None)
    assert section.__context_type__ == kind
    assert str(section) == text


def test_probant_section_keeps_base_kind():
    assert ProbantSection.__context_type__ is False
