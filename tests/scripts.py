"""Running fixture scripts as the runner does, and forgetting them after.

``import scripts`` works from any test (the tests folder is on the path);
``tests/conftest.py`` gives the forgetting as the fixture
``forget_loaded_scripts``.

``run_script(path, reporter=None, datafile=None, **parameters)`` loads the
script file at ``path`` and runs it from common setup to common cleanup
with ``parameters`` as its arguments; it gives the TestScript (its call's
result is ``script.result``).  Its two halves are ``load_script`` (the
executer put back and given the run's filters, the script loaded with the
run's root reporter, its datafile applied, its probant order chosen) and
``call_script`` (the call inside the script's report context, giving the
call's result); a test that must act between them, or run the call in a
thread of its own, uses the halves.

``forgetting()`` is a context manager: the script modules (those under
``zelvo.harnit.testscript.``) loaded while it is open are dropped from
``sys.modules`` when it closes, so a script loaded by one test never
stands in for the same file in another.
"""

import contextlib
import sys

SCRIPT_PREFIX = 'zelvo.harnit.testscript.'


def load_script(path, reporter=None, datafile=None, random=False, seed=None, uids=None,
                groups=None):
    """The script file at ``path`` loaded and prepared as the runner does
    before calling it; ``reporter`` is the run's root reporter, ``uids`` and
    ``groups`` the run's filters."""
    from zelvo.harnit import executer
    from zelvo.harnit.script import TestScript
    executer.reset()
    executer.uids, executer.groups = uids, groups
    script = TestScript.from_source(str(path), reporter=reporter)
    script.load_datafile(datafile)
    script.randomize(random, seed)
    script.uids, script.groups = executer.uids, executer.groups
    return script


def call_script(script, **parameters):
    """Call a loaded script inside its report context; gives the result."""
    with script:
        return script(**parameters)


def run_script(path, reporter=None, datafile=None, **parameters):
    """Load the script file at ``path`` and run it as the runner does;
    gives the TestScript."""
    script = load_script(path, reporter=reporter, datafile=datafile)
    call_script(script, **parameters)
    return script


@contextlib.contextmanager
def forgetting():
    """Drop the script modules loaded while the block runs."""
    loaded = set(sys.modules)
    try:
        yield
    finally:
        for name in set(sys.modules) - loaded:
            if name.startswith(SCRIPT_PREFIX):
                del sys.modules[name]
