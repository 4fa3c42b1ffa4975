"""Fakes for the steps tests: the root items a run gives steps (a script
whose parent is false and whose parameters may hold the testbed, a section
below it), with the shared testbed, devices and recording reporter."""

import logging

import fakes as shared
import pytest

from zelvo.harnit.steps import Steps

LOGGER = 'zelvo.harnit.steps.implementation'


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
    return types.SimpleNamespace(Device=shared.FakeDevice, Testbed=shared.FakeTestbed,
                                 Reporter=shared.RecordingReporter, Script=FakeScript,
                                 Section=FakeSection)
