import pathlib
import sys

import pytest

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
PREFIX = 'zelvo.harnit.testscript.'


@pytest.fixture(autouse=True)
def forget_loaded_scripts():
    """Scripts loaded from files by a test do not outlive it."""
    loaded = set(sys.modules)
    yield
    for name in set(sys.modules) - loaded:
        if name.startswith(PREFIX):
            del sys.modules[name]


@pytest.fixture
def run_script():
    """Run a fixture script as the runner does, with the given root reporter."""
    from zelvo.harnit import executer
    from zelvo.harnit.script import TestScript

    def run(name, reporter, datafile=None):
        executer.reset()
        executer.uids = executer.groups = executer.exclude_uids = None
        executer.pdb, executer.max_failures = False, None
        script = TestScript.from_source(str(FIXTURES / name), reporter=reporter)
        script.load_datafile(datafile)
        script.randomize(False)
        script.uids, script.groups = None, None
        with script:
            script()
        return script
    yield run
    executer.reset()


@pytest.fixture
def rundir(tmp_path):
    """A run-information directory holding taskresults/."""
    (tmp_path / 'taskresults').mkdir()
    return tmp_path
