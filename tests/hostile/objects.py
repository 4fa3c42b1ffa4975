"""Hostile objects: ordinary Python objects whose methods raise, answer the
wrong type or refer back to themselves.  Handed to any public entry point
they give a Python exception or the ordinary result, never a crash."""
import subprocess
import sys
import textwrap

import pytest


class Boom(Exception):
    """The error every hostile method raises."""


def boom(*args, **kwargs):
    raise Boom('hostile')


class RaisingEq:
    __eq__ = boom
    __ne__ = boom
    __hash__ = object.__hash__


class RaisingHash:
    __hash__ = boom


class RaisingStr:
    __str__ = boom
    __repr__ = boom


class RaisingIter:
    __iter__ = boom


class RaisingBool:
    __bool__ = boom
    __len__ = boom


class RaisingGetattr:
    __getattr__ = boom


class WrongStr:
    """str() answers something that is no text."""
    def __str__(self):
        return 5


class OddStr(str):
    __eq__ = boom
    __ne__ = boom
    __hash__ = boom
    __str__ = boom
    __iter__ = boom


class OddList(list):
    __iter__ = boom
    __getitem__ = boom
    __len__ = boom


class OddDict(dict):
    def items(self):
        return [['k', 'v', 'extra'], 7]
    keys = boom
    values = boom
    __getitem__ = boom
    __iter__ = boom


class OddTuple(tuple):
    __iter__ = boom
    __getitem__ = boom
    __len__ = boom


class SelfIterator:
    """An iterator that hands out itself a few times."""
    def __init__(self):
        self.left = 3

    def __iter__(self):
        return self

    def __next__(self):
        if self.left <= 0:
            raise StopIteration
        self.left -= 1
        return self


class Cyclic(list):
    pass


def hostile_objects():
    cyclic = Cyclic()
    cyclic.append(cyclic)
    return [
        pytest.param(RaisingEq(), id='raising-eq'),
        pytest.param(RaisingHash(), id='raising-hash'),
        pytest.param(RaisingStr(), id='raising-str'),
        pytest.param(RaisingIter(), id='raising-iter'),
        pytest.param(RaisingBool(), id='raising-bool'),
        pytest.param(RaisingGetattr(), id='raising-getattr'),
        pytest.param(WrongStr(), id='wrong-str'),
        pytest.param(OddStr('odd'), id='str-subclass'),
        pytest.param(OddList([1, 2]), id='list-subclass'),
        pytest.param(OddDict(a=1), id='dict-subclass'),
        pytest.param(OddTuple((1, 2)), id='tuple-subclass'),
        pytest.param('lone \udcff surrogate', id='surrogate'),
        pytest.param('nul \0 inside', id='nul'),
        pytest.param(SelfIterator(), id='self-iterator'),
        pytest.param(cyclic, id='self-reference'),
        pytest.param(None, id='none'),
        pytest.param(10 ** 40, id='huge-int'),
    ]


HOSTILE = hostile_objects()


def survives(call, *args, **kwargs):
    """Call it: any result, or an ordinary exception, is fine."""
    try:
        return call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 -- the point: a Python error
        return error


def run_isolated(code, timeout=120):
    """Run `code` in a fresh interpreter (a crash there fails the test
    instead of killing pytest); returns its standard output."""
    done = subprocess.run([sys.executable, '-c', textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)
    return done.stdout
