"""The steps container: numbering, offsets, sources, details and report."""

import _thread
import logging
import threading

import pytest

from zelvo.harnit.steps import Step, StepDetail, StepSource, Steps
from zelvo.harnit.steps import implementation


def test_new_container():
    steps = Steps()
    assert steps.steps == [] and steps.offset == 0
    assert steps.uid is None and steps.parent is None
    assert steps.details == []
    owner = object()
    assert Steps(owner).parent is owner
    assert Steps(parent=owner).parent is owner


def test_start_returns_the_new_unentered_step():
    steps = Steps()
    step = steps.start('configure')
    assert step is steps.steps[-1]
    assert isinstance(step, Step) and isinstance(step, Steps)
    assert step.name == 'configure' and step.parent is steps
    assert step.steps == [] and step.offset == 0
    assert step.result == 'passed'
