"""The job runner (stand-in): only its run-time object ``runtime``.

``runtime`` holds what the job runner knows about the run in progress.
Outside a job (standalone runs, tests) it holds:

* ``testbed``: None (the job's testbed object under the job runner);
* ``args``: the job runner's parsed arguments, a namespace whose
  ``tazzo_override_uid`` is False (true: probants take their ``tazzo_uid``
  as uid);
* no ``retry_data``: readers treat the missing attribute as an empty
  mapping; under the job runner it is the retry settings mapping;
* ``job``: None (true while the run is a job of the job runner);
* ``directory``: None (the job's run directory inside a job);
* ``mailbot``: the job's mail settings, ``from_addrs`` (the sender) and
  ``to_addrs`` (the recipients), both None outside a job;
* ``env``: the run's environment; ``env.user`` is the name of the user
  running the process.

Tests set these attributes (and others the job runner provides, such as
``job`` or ``directory``) directly on ``runtime`` and call
``runtime.clear()`` afterwards to put it back into the state above.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import os
import pwd
import types

__all__ = ['runtime', 'Runtime']


class Runtime:
    """The run-time object of the job runner."""

    def __init__(self):
        self.clear()

    def clear(self):
        """Forget everything set on the object; back to a standalone run."""
        for name in list(vars(self)):
            delattr(self, name)
        self.testbed = None
        self.args = types.SimpleNamespace(tazzo_override_uid=False)
        self.job = None
        self.directory = None
        self.mailbot = types.SimpleNamespace(from_addrs=None, to_addrs=None)
        self.env = types.SimpleNamespace(user=_user())


def _user():
    try:
        return pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        return str(os.getuid())


runtime = Runtime()
