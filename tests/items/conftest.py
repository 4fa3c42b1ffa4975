"""Helpers for the run item tests: fake discoverers (the recording reporter
is the shared one of ``fakes``)."""

import fakes
import pytest

from zelvo.harnit import executer, runtime
from zelvo.harnit.loop import get_iterations, loopable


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
    return fakes.RecordingReporter()
