import logging
import os
import pathlib
import subprocess
import sys

import pytest
import scripts

HERE = pathlib.Path(__file__).parent
FIXTURES = HERE / 'fixtures'
TIMEOUT = 120


def run_python(*args, cwd=None):
    """``python *args`` in a subprocess with the venv's interpreter."""
    env = dict(os.environ)
    env.pop('PYTHONSTARTUP', None)
    return subprocess.run([sys.executable, *map(str, args)], capture_output=True, text=True,
                          timeout=TIMEOUT, cwd=cwd, env=env, stdin=subprocess.DEVNULL)


@pytest.fixture
def python():
    """Runs ``python *args`` in a subprocess (bounded by a timeout)."""
    return run_python


@pytest.fixture
def fixture_path():
    return lambda name: str(FIXTURES / name)


@pytest.fixture
def main_module():
    import zelvo.harnit.main as module
    return module


@pytest.fixture
def process(monkeypatch):
    """What a run changes in the process, put back after the test: the
    process arguments (the program name alone), the root logger's handlers
    and level, the package logger's level, the step-debug settings, the
    executer, the global processors and the loaded scripts."""
    from zelvo.harnit import executer
    from zelvo.harnit.processors import discover_global_processors
    from zelvo.harnit.steps import Steps

    monkeypatch.setattr(sys, 'argv', ['prog'])
    root = logging.getLogger()
    package = logging.getLogger('zelvo.harnit')
    handlers = list(root.handlers)
    levels = root.level, package.level
    steps_state = Steps.pdb, Steps._stepsDebug
    store = discover_global_processors(None)
    lists = {kind: list(getattr(store, kind)) for kind in ('pre', 'post', 'exception', 'context')}
    with scripts.forgetting():
        yield
    for handler in list(root.handlers):
        if handler not in handlers:
            root.removeHandler(handler)
    root.setLevel(levels[0])
    package.setLevel(levels[1])
    Steps.pdb, Steps._stepsDebug = steps_state
    for kind, value in lists.items():
        setattr(store, kind, value)
    executer.reset()
