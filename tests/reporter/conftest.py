import pathlib

import pytest
import scripts

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


@pytest.fixture(autouse=True)
def forget_loaded_scripts(forget_loaded_scripts):
    """Scripts loaded from files by a test do not outlive it."""


@pytest.fixture
def run_script():
    """Run a fixture script as the runner does, with the given root reporter."""
    from zelvo.harnit import executer

    def run(name, reporter, datafile=None):
        return scripts.run_script(FIXTURES / name, reporter, datafile)
    yield run
    executer.reset()


@pytest.fixture
def rundir(tmp_path):
    """A run-information directory holding taskresults/."""
    (tmp_path / 'taskresults').mkdir()
    return tmp_path
