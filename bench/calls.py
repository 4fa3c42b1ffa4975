"""Cost per call of harness code against equivalent pure-Python code.

Run in the venv:  python bench/calls.py
Prints nanoseconds per call (best of several repeats) and the ratio.
"""
import collections
import collections.abc
import sys
import timeit

from zelvo import results
from zelvo.harnit import parameters, signals
from zelvo.harnit.parameters import ParameterDict, ParameterMap
from zelvo.harnit.utils import format_filter_exception


# -- pure-Python equivalents ---------------------------------------------------

class PyInternal(BaseException):
    pass


class PyResultSignal(PyInternal):
    def __init__(self, reason=None, goto=None, from_exception=None, data=None):
        self.result = self.result.clone(reason=reason, data=data)
        self.goto = goto
        self.from_exception = str(from_exception)
        if not from_exception:
            return
        try:
            exc_stack = format_filter_exception(exc_type=type(from_exception),
                                                exc_value=from_exception,
                                                tb=from_exception.__traceback__)
        except AttributeError:
            exc_stack = self.from_exception or ''
        if reason:
            self.result.reason = '{reason}\n\nException:\n{exc_stack}'.format(
                exc_stack=exc_stack, reason=reason)
        else:
            self.result.reason = '\nException:\n{exc_stack}'.format(exc_stack=exc_stack)


class PyFailedSignal(PyResultSignal):
    result = results.Failed


class PyParameterDict(collections.UserDict):
    def __init__(self, *args, **kwargs):
        if not kwargs and len(args) == 1 and isinstance(args[0], collections.abc.MutableMapping):
            self.data = args[0]
        else:
            self.data = dict(*args, **kwargs)
        self.internal = {}

    def update(self, *args, **kwargs):
        super().update(*args, **kwargs)
        if args and isinstance(args[0], PyParameterDict):
            self.internal.update(args[0].internal)


def py_parametrized(obj):
    try:
        return isinstance(obj.__parameter__, parameters.Parameter)
    except AttributeError:
        return False


# -- cases ---------------------------------------------------------------------

def raise_catch(cls):
    def run():
        try:
            raise cls('link down')
        except cls:
            pass
    return run


def marked():
    pass


parameters.parametrize(marked)

cpp_scope, py_scope = ParameterDict(), PyParameterDict()
chain_cpp = ParameterMap(ParameterDict(), ParameterDict(b=1), ParameterDict(a=1))
chain_py = collections.ChainMap({}, {'b': 1}, {'a': 1})

CASES = [
    ('signal construct (reason, data)', lambda: signals.HarnitFailedSignal('r', data=1),
     lambda: PyFailedSignal('r', data=1)),
    ('raise + catch a signal', raise_catch(signals.HarnitFailedSignal), raise_catch(PyFailedSignal)),
    ('method: scope.update(k=1)', lambda: cpp_scope.update(k=1), lambda: py_scope.update(k=1)),
    ('function: parametrized(f)', lambda: parameters.parametrized(marked),
     lambda: py_parametrized(marked)),
    ("ParameterMap['a'] vs ChainMap['a']", lambda: chain_cpp['a'], lambda: chain_py['a']),
    ("'a' in ParameterMap vs ChainMap", lambda: 'a' in chain_cpp, lambda: 'a' in chain_py),
]


def per_call_pair(cpp, py, number, repeat=9):
    """Best time per call of each, the two measured in alternation so that
    load on a shared machine falls on both alike."""
    best_cpp = best_py = float('inf')
    for _ in range(repeat):
        best_cpp = min(best_cpp, timeit.timeit(cpp, number=number))
        best_py = min(best_py, timeit.timeit(py, number=number))
    return best_cpp / number * 1e9, best_py / number * 1e9


def main():
    number = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print('%-38s %12s %12s %7s' % ('case', 'harness ns', 'python ns', 'ratio'))
    for name, cpp, py in CASES:
        c, p = per_call_pair(cpp, py, number)
        print('%-38s %12.1f %12.1f %7.2f' % (name, c, p, c / p))


if __name__ == '__main__':
    main()
