"""Logic expressions over regular expressions (stand-in).

``logic_str(text)`` reads a logic expression and returns the filter it
describes, a callable.  The expression is a quoted regular expression or a
call of ``And(...)``, ``Or(...)`` or ``Not(x)`` whose arguments are again
expressions, written as Python source::

    And('.*setup.*', Not('test_slow'))
    Or('TC1', 'TC2')
    'test_.+'

The text is parsed into a syntax tree (``ast``) and only these forms are
accepted: it is never evaluated, so no name, attribute, operator or call
other than the three above can run code.  Text that is anything else, a
regular expression that does not compile, or ``Not`` with other than one
argument raises ``ValueError`` saying what is wrong.

Calling the filter with one or more texts gives a bool: a regular
expression is true when it matches one of the texts as a whole
(``re.fullmatch``); ``And`` is true when all its arguments are, ``Or`` when
one is, ``Not`` when its argument is not.  A section uid filter is called
with the uid, a group filter with the groups of a test case.  The filter's
text form is the expression as written.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import re

__all__ = ['logic_str', 'LogicFilter', 'And', 'Or', 'Not', 'Pattern']


class LogicFilter(object):
    """A node of a logic expression; calling it tests the given texts."""

    __slots__ = ()

    def __call__(self, *values):
        return self.test(values)

    def test(self, values):  # pragma: no cover - every node overrides it
        raise NotImplementedError


class Pattern(LogicFilter):
    """A regular expression matched against each text as a whole."""

    __slots__ = ('pattern', 'regex')

    def __init__(self, pattern):
        self.pattern = pattern
        self.regex = re.compile(pattern)

    def test(self, values):
        fullmatch = self.regex.fullmatch
        return any(fullmatch(str(value)) is not None for value in values)

    def __repr__(self):
        return repr(self.pattern)


class And(LogicFilter):
    __slots__ = ('terms',)

    def __init__(self, *terms):
        self.terms = terms

    def test(self, values):
        return all(term.test(values) for term in self.terms)

    def __repr__(self):
        return 'And(%s)' % ', '.join(map(repr, self.terms))


class Or(And):
    __slots__ = ()

    def test(self, values):
        return any(term.test(values) for term in self.terms)

    def __repr__(self):
        return 'Or(%s)' % ', '.join(map(repr, self.terms))


class Not(LogicFilter):
    __slots__ = ('term',)

    def __init__(self, term):
        self.term = term

    def test(self, values):
        return not self.term.test(values)

    def __repr__(self):
        return 'Not(%r)' % (self.term,)


_OPERATORS = {'And': And, 'Or': Or, 'Not': Not}


def _build(node, text):
    import ast
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        try:
            return Pattern(node.value)
        except re.error as exc:
            raise ValueError('invalid regular expression %r in logic expression %r: %s'
                             % (node.value, text, exc)) from None
    if (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
            and node.func.id in _OPERATORS and not node.keywords):
        name = node.func.id
        if any(isinstance(arg, ast.Starred) for arg in node.args):
            raise ValueError('logic expression %r: %s() takes expressions, not *args'
                             % (text, name))
        terms = [_build(arg, text) for arg in node.args]
        if name == 'Not':
            if len(terms) != 1:
                raise ValueError('logic expression %r: Not() takes exactly one expression'
                                 % (text,))
            return Not(terms[0])
        if not terms:
            raise ValueError('logic expression %r: %s() needs at least one expression'
                             % (text, name))
        return _OPERATORS[name](*terms)
    raise ValueError("logic expression %r: expected a quoted regular expression or "
                     "And(...), Or(...), Not(...), got %r"
                     % (text, ast.get_source_segment(text, node) or type(node).__name__))


def logic_str(text):
    """The filter described by the logic expression ``text``."""
    if not isinstance(text, str):
        raise ValueError('a logic expression is a text, not %s' % type(text).__name__)
    import ast  # only when an expression is given: a run without one never needs it
    source = text.strip()
    try:
        tree = ast.parse(source, mode='eval')
    except SyntaxError as exc:
        raise ValueError('logic expression %r is not readable: %s' % (text, exc.msg)) from None
    node = _build(tree.body, source)
    node_text = text
    return _Expression(node, node_text)


class _Expression(LogicFilter):
    """The top of a parsed expression: keeps the text it was read from."""

    __slots__ = ('node', 'text')

    def __init__(self, node, text):
        self.node = node
        self.text = text

    def test(self, values):
        return self.node.test(values)

    def __str__(self):
        return self.text

    def __repr__(self):
        return 'logic_str(%r)' % (self.text,)
