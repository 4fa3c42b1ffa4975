"""Binding by name reads a plain function's parameters from its code, and
asks for the signature whenever the function says it has another one (a
`__signature__` or a `__wrapped__` of its own, set on the function or on the
function of a bound method)."""

import inspect

import pytest

from zelvo.harnit import base


def plain(a, b=2, *, c=3):
    return ('plain', a, b, c)


def claims_signature():
    def function(*args, **kwargs):
        return ('signature', args, kwargs)
    function.__signature__ = inspect.Signature([inspect.Parameter('z', inspect.Parameter.KEYWORD_ONLY)])
    return function


def claims_wrapped():
    def inner(z):
        return z

    def function(*args, **kwargs):
        return ('wrapped', args, kwargs)
    function.__wrapped__ = inner
    return function


class Odd(dict):
    """An attribute dictionary of a class of its own."""


def odd_dict():
    def function(a, **kwargs):
        return ('odd', a, kwargs)
    function.__dict__ = Odd(__signature__=inspect.Signature(
        [inspect.Parameter('a', inspect.Parameter.POSITIONAL_OR_KEYWORD)]))
    return function


def method_with_signature():
    class Owner:
        def run(self, *args, **kwargs):
            return ('method', args, kwargs)
    Owner.run.__signature__ = inspect.Signature(
        [inspect.Parameter('self', inspect.Parameter.POSITIONAL_OR_KEYWORD),
         inspect.Parameter('z', inspect.Parameter.KEYWORD_ONLY)])
    return Owner().run


@pytest.mark.parametrize('make, expected', [
    (lambda: plain, ('plain', 1, 2, 3)),
    (claims_signature, ('signature', (), {'z': 26})),
    (claims_wrapped, ('wrapped', (), {'z': 26})),
    # the signature in the odd dictionary says: only `a`, no **kwargs
    (odd_dict, ('odd', 1, {})),
    (method_with_signature, ('method', (), {'z': 26})),
])
def test_the_signature_the_function_gives_is_bound(make, expected):
    item = base.TestItem(uid='i', parameters={'a': 1, 'z': 26})
    assert item.apply_parameters(make(), item.parameters)() == expected
