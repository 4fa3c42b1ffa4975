"""Methods and functions written in C++ bind their arguments as Python does:
same checks, same order, same messages (self and cls count as CPython counts
them)."""
import pytest

from zelvo.harnit.loop import DefaultLooper
from zelvo.harnit.parameters import Parameter, ParameterMap, parametrize
from zelvo.harnit.signals import ResultSignal, HarnitFailedSignal
from zelvo.harnit.steps import Steps


# Pure-Python twins: the same parameter lists under the same qualified names.
class ResultSignalTwin(BaseException):
    def __init__(self, reason=None, goto=None, from_exception=None, data=None):
        pass


class ParameterTwin:
    def __init__(self, function, **kwargs):
        pass

    def __call__(self, *, section):
        pass


class ParameterMapTwin:
    def __getitem__(self, key, /):
        pass


class StepsTwin:
    @classmethod
    def init(cls, stepDebugFile, testable, pdb=False):
        pass


class DefaultLooperTwin:
    @staticmethod
    def uid_generator(prefix, parameters):
        pass


def parametrize_twin(target=None, **kwargs):
    pass


ResultSignalTwin.__init__.__qualname__ = 'ResultSignal.__init__'
ParameterTwin.__call__.__qualname__ = 'Parameter.__call__'
ParameterTwin.__init__.__qualname__ = 'Parameter.__init__'
ParameterMapTwin.__getitem__.__qualname__ = 'ParameterMap.__getitem__'
StepsTwin.init.__func__.__qualname__ = 'Steps.init'
DefaultLooperTwin.uid_generator.__qualname__ = 'DefaultLooper.uid_generator'
parametrize_twin.__qualname__ = 'parametrize'

CASES = [
    # (harness callable, twin, args, kwargs)
    ('too many positional', HarnitFailedSignal, ResultSignalTwin, (1, 2, 3, 4, 5), {}),
    ('keyword error before count', HarnitFailedSignal, ResultSignalTwin, (1, 2, 3, 4, 5), {'bogus': 1}),
    ('repeated before count', HarnitFailedSignal, ResultSignalTwin, (1, 2, 3, 4, 5), {'reason': 1}),
    ('repeated', HarnitFailedSignal, ResultSignalTwin, (1,), {'reason': 1}),
    ('one positional too many', lambda *a, **k: Parameter(len)(*a, **k),
     lambda *a, **k: ParameterTwin(len)(*a, **k), (1,), {}),
    ('keyword-only given too', lambda *a, **k: Parameter(len)(*a, **k),
     lambda *a, **k: ParameterTwin(len)(*a, **k), (1,), {'section': 2}),
    ('missing keyword-only', lambda *a, **k: Parameter(len)(*a, **k),
     lambda *a, **k: ParameterTwin(len)(*a, **k), (), {}),
    ('missing positional', Parameter, ParameterTwin, (), {'x': 1}),
    ('positional-only as keyword', ParameterMap().__getitem__, ParameterMapTwin().__getitem__,
     (), {'key': 'a'}),
    ('class method counts cls', Steps.init, StepsTwin.init, (1, 2, 3, 4), {}),
    ('static method counts nothing', DefaultLooper.uid_generator, DefaultLooperTwin.uid_generator,
     (1, 2, 3), {}),
    ('module function', parametrize, parametrize_twin, (1, 2), {}),
]


@pytest.mark.parametrize('harness,twin,args,kwargs', [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_binding_errors_read_as_cpython_s(harness, twin, args, kwargs):
    with pytest.raises(TypeError) as expected:
        twin(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        harness(*args, **kwargs)
    assert str(got.value) == str(expected.value)


def test_unbound_call_counts_self():
    sig = BaseException.__new__(HarnitFailedSignal)
    with pytest.raises(TypeError) as got:
        ResultSignal.__init__(sig, 1, 2, 3, 4, 5)
    assert str(got.value) == \
        'ResultSignal.__init__() takes from 1 to 5 positional arguments but 6 were given'


def _python_generator():
    yield 1


@pytest.mark.parametrize('args', [(), (ValueError, None, None, None)])
def test_native_iterator_throw_argument_count(args):
    with pytest.raises(TypeError) as expected:
        _python_generator().throw(*args)
    with pytest.raises(TypeError) as got:
        iter(DefaultLooper(a=[1])).throw(*args)
    assert str(got.value) == str(expected.value)
