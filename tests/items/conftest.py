"""Helpers for the run item tests: a recording reporter and fake discoverers."""

import pytest

from zelvo.harnit import executer, runtime
from zelvo.harnit.loop import get_iterations, loopable


class Recorder:
    """A reporter that records child/start/stop calls into a shared log."""

    def __init__(self, item=None, parent=None, log=None, refuse=()):
        self.item = item
        self.parent = parent
        self.log = log if log is not None else []
        self.refuse = refuse

    def _name(self):
        return None if self.item is None else str(self.item.uid)

    def child(self, item):
        self.log.append(('child', str(item.uid)))
        if str(item.uid) in self.refuse:
            return None
        return type(self)(item, parent=self, log=self.log, refuse=self.refuse)

    def start(self):
        self.log.append(('start', self._name()))

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        self.log.append(('stop', self._name(),
                         None if exc_type is None else exc_type.__name__))


def marked_members(target):
    """The marked methods of `target`, in definition order (a fake discovery)."""
    found = []
    for name in dir(target):
        if name.startswith('_'):
            continue
        member = getattr(target, name)
        if getattr(member, '__testcls__', None) is not None:
            found.append(member)
    return sorted(found, key=lambda m: m.source)


def fake_discovery(target):
    for member in marked_members(target):
        if loopable(member):
            for iteration in get_iterations(member):
                yield member.__testcls__(member, uid=iteration.uid,
                                         parameters=iteration.parameters,
                                         parent=target)
        else:
            yield member.__testcls__(member, parent=target)


@pytest.fixture
def registry(monkeypatch):
    """Registers fake discoverers for probants and common sections."""
    monkeypatch.setattr(runtime.discoverer, 'probant', fake_discovery,
                        raising=False)
    monkeypatch.setattr(runtime.discoverer, 'common', fake_discovery,
                        raising=False)
    return runtime.discoverer


@pytest.fixture(autouse=True)
def clean_executer():
    executer.reset()
    yield
    executer.reset()


@pytest.fixture
def recorder():
    return Recorder()
