"""Running fixture scripts as the runner does, and forgetting them after.

``import scripts`` works from any test (the tests folder is on the path);
``tests/conftest.py`` gives the forgetting as the fixture
``forget_loaded_scripts``.

``run_script(path, reporter=None, datafile=None, **parameters)`` runs the
script file at ``path`` through the runner's run sequence (what a run does
after its command line) with ``parameters`` as the script's arguments; it
gives the TestScript (its call's result is ``script.result``).  The same
work in two halves is ``load_script`` (the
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


class _Noting:
    """The run's root reporter as the run sequence is given it: notes the
    TestScript the sequence makes (the script's node is the first child
    asked for) and hands everything else to ``reporter`` (None: nothing is
    reported)."""

    def __init__(self, reporter):
        self._reporter = reporter
        self.script = None

    def child(self, item):
        if self.script is None:
            self.script = item
        return self._reporter.child(item) if self._reporter is not None else None

    def log_summary(self):
        summary = getattr(self._reporter, 'log_summary', None)
        if summary is not None:
            summary()

    def __getattr__(self, name):
        if self._reporter is None:
            raise AttributeError(name)
        return getattr(self._reporter, name)


def run_script(path, reporter=None, datafile=None, **parameters):
    """Load the script file at ``path`` and run it through the runner's run
    sequence (``zelvo.harnit.main.run_script``, what a run does after its
    command line); gives the TestScript."""
    from zelvo.harnit.main import run_script as run_sequence
    root = _Noting(reporter)
    run_sequence(str(path), reporter=root, datafile=datafile, **parameters)
    return root.script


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
