"""Fakes for the steps tests: a testbed with devices, a reporter, and the
root items a run gives steps (a script whose parent is false and whose
parameters may hold the testbed, a section below it)."""

import logging

import pytest

from zelvo.harnit.steps import Steps

LOGGER = 'zelvo.harnit.steps.implementation'


class FakeDevice:
    """A device: ``name``, ``alias``, ``is_connected()``, ``execute(text)``."""

    def __init__(self, name, alias=None, connected=True, journal=None,
                 fail_on=()):
        self.name = name
        self.alias = alias if alias is not None else name
        self.connected = connected
        self.journal = journal if journal is not None else []
        self.fail_on = set(fail_on)

    def is_connected(self):
        return self.connected

    def execute(self, text):
        self.journal.append(('execute', self.name, text))
        if text in self.fail_on:
            raise RuntimeError('device %s refused %s' % (self.name, text))
        return 'output of %s' % text


class FakeTestbed:
    """A testbed: ``devices`` maps device keys to devices, in order."""

    def __init__(self, *devices):
        self.devices = {device.name: device for device in devices}


class FakeReporter:
    """A node reporter that journals child/start/stop calls."""

    def __init__(self, journal, label='root'):
        self.journal = journal
        self.label = label

    def child(self, item):
        self.journal.append(('child', self.label, str(item.uid)))
        return FakeReporter(self.journal, str(item.uid))

    def start(self):
        self.journal.append(('start', self.label))

    def stop(self, exc_type, exc_value, traceback):
        self.journal.append(('stop', self.label, exc_type))


class FakeScript:
    """The root item: a false parent, parameters possibly holding testbed."""

    def __init__(self, testbed=None, **parameters):
        self.parent = None
        self.parameters = dict(parameters)
        if testbed is not None:
            self.parameters['testbed'] = testbed


class FakeSection:
    """A section function: its container is the script; it owns steps."""

    def __init__(self, parent, reporter=None):
        self.parent = parent
        self.reporter = reporter
        self.steps = Steps(parent=self)


@pytest.fixture(autouse=True)
def step_debug_state():
    """Every test starts and ends with step debugging off."""
    saved = Steps.__dict__['pdb'], Steps.__dict__['_stepsDebug']
    Steps.pdb, Steps._stepsDebug = False, None
    yield
    Steps.pdb, Steps._stepsDebug = saved


@pytest.fixture
def step_logs(caplog):
    """The records of the steps logger, as (level name, message) pairs."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    def records():
        return [(r.levelname, r.getMessage()) for r in caplog.records
                if r.name == LOGGER]
    records.caplog = caplog
    return records


@pytest.fixture
def fakes():
    """The fake classes above, for tests (conftest is not importable)."""
    import types
    return types.SimpleNamespace(Device=FakeDevice, Testbed=FakeTestbed,
                                 Reporter=FakeReporter, Script=FakeScript,
                                 Section=FakeSection)
