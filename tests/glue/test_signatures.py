"""Methods whose defaults name objects of their module keep the parameter
list in their signature, with the very default objects, and their doc text
exactly as written."""
import importlib
import inspect

import pytest

discovery = importlib.import_module('zelvo.harnit.discovery')
loop = importlib.import_module('zelvo.harnit.loop')

P = inspect.Parameter


@pytest.mark.parametrize('method, doc, parameters', [
    (discovery.BaseDiscovery._new_section, 'Create a runnable section instance from a discovered object.',
     [('self', P.POSITIONAL_ONLY, P.empty), ('section', P.POSITIONAL_OR_KEYWORD, P.empty),
      ('uid', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT),
      ('parameters', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT)]),
    (discovery.ScriptDiscovery._new_section, None,
     [('self', P.POSITIONAL_ONLY, P.empty), ('section', P.POSITIONAL_OR_KEYWORD, P.empty),
      ('uid', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT),
      ('parameters', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT)]),
    (discovery.BaseTestDiscovery._new_section, None,
     [('self', P.POSITIONAL_ONLY, P.empty), ('section', P.POSITIONAL_OR_KEYWORD, P.empty),
      ('uid', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT),
      ('parameters', P.POSITIONAL_OR_KEYWORD, discovery._DEFAULT)]),
    (loop.LoopDecorator.__init__, None,
     [('self', P.POSITIONAL_ONLY, P.empty), ('args', P.VAR_POSITIONAL, P.empty),
      ('generator', P.KEYWORD_ONLY, loop.DefaultLooper), ('kwargs', P.VAR_KEYWORD, P.empty)]),
])
def test_signature_and_doc(method, doc, parameters):
    assert method.__doc__ == doc
    found = [(p.name, p.kind, p.default) for p in inspect.signature(method).parameters.values()]
    assert [(n, k) for n, k, _ in found] == [(n, k) for n, k, _ in parameters]
    assert all(a is b for (_, _, a), (_, _, b) in zip(found, parameters))


def test_bound_and_class_signatures_leave_out_self():
    assert str(inspect.signature(loop.LoopDecorator)).startswith('(*args, generator=')
    bound = discovery.ScriptDiscovery(None)._new_section
    assert list(inspect.signature(bound).parameters) == ['section', 'uid', 'parameters']


@pytest.mark.parametrize('call, error', [
    (lambda: discovery.BaseDiscovery(None)._new_section(object()), NotImplementedError),
    (lambda: discovery.BaseDiscovery._new_section(object(), 1), TypeError),
    (lambda: discovery.BaseDiscovery(None)._new_section(), TypeError),
])
def test_such_methods_bind_and_check_as_before(call, error):
    with pytest.raises(error):
        call()


def test_such_methods_keep_their_name_and_repr():
    method = discovery.BaseDiscovery._new_section
    assert (method.__name__, method.__qualname__) == ('_new_section', 'BaseDiscovery._new_section')
    assert method.__objclass__ is discovery.BaseDiscovery
    assert repr(method) == "<method '_new_section' of 'BaseDiscovery' objects>"
    decorator = loop.LoopDecorator(a=[1])
    assert (decorator.args, decorator.kwargs, decorator.generator) == ((), {'a': [1]}, loop.DefaultLooper)
