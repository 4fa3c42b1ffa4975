import pathlib

import fakes
import pytest

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


@pytest.fixture
def script_mod():
    import zelvo.harnit.script as module
    return module


@pytest.fixture(autouse=True)
def forget_loaded_scripts(forget_loaded_scripts):
    """Scripts loaded from files by a test do not outlive it."""


@pytest.fixture
def job_runtime():
    """The job runner's run-time object, put back after the test."""
    from zelvo.lobrun import runtime
    runtime.clear()
    yield runtime
    runtime.clear()


@pytest.fixture
def fixture_path():
    return lambda name: str(FIXTURES / name)


@pytest.fixture
def reporter():
    return fakes.RecordingReporter()
