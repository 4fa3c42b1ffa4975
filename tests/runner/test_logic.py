"""Filter expressions of the command line: read as a syntax tree, never run."""

import pytest

from zelvo.datastructures.logic import logic_str


@pytest.mark.parametrize('text, values, expected', [
    ("'TC1'", ['TC1'], True),
    ("'TC1'", ['TC10'], False),  # a whole match
    ("Or('TC1', 'TC2')", ['TC2'], True),
    ("Or('TC1', 'TC2')", ['TC3'], False),
    ("And('.*setup.*', 'common.+')", ['common_setup'], True),
    ("And('.*setup.*', 'test.+')", ['common_setup'], False),
    ("Not('test_slow')", ['test_fast'], True),
    ("And('.*test.*', Not('.*debug.*'))", ['test_debug_x'], False),
    ("And('.*test.*', Not('.*debug.*'))", ['my_test'], True),
    ("And('sanity', 'regression')", ['regression', 'sanity'], True),
    ("And('sanity', 'regression')", ['sanity'], False),
    ("Or('sanity')", [], False),
    ("  Or( 'a' ,\n 'b' )  ", ['b'], True),
])
def test_matching(text, values, expected):
    assert logic_str(text)(*values) is expected


@pytest.mark.parametrize('text, message', [
    ('TC1', 'expected a quoted regular expression'),
    ("__import__('os').system('echo pwned')", 'expected a quoted regular expression'),
    ("Or('a', open('x'))", 'expected a quoted regular expression'),
    ("Or('a') + Or('b')", 'expected a quoted regular expression'),
    ("Or(*['a'])", 'takes expressions'),
    ("Or(x='a')", 'expected a quoted regular expression'),
    ("Not('a', 'b')", 'Not() takes exactly one expression'),
    ('And()', 'needs at least one expression'),
    ("Or('(')", 'invalid regular expression'),
    ("Or('a'", 'is not readable'),
    ('', 'is not readable'),
    ("b'x'", 'expected a quoted regular expression'),
])
def test_refused_text(text, message):
    with pytest.raises(ValueError, match='.*') as info:
        logic_str(text)
    assert message in str(info.value)


def test_text_form_is_the_expression():
    f = logic_str("Or('a', Not('b'))")
    assert str(f) == "Or('a', Not('b'))"
    assert repr(f) == "logic_str(\"Or('a', Not('b'))\")"
