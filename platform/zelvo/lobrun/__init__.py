"""The job runner (stand-in): only its run-time object ``runtime``.

``runtime`` holds what the job runner knows about the run in progress.
Outside a job (standalone runs, tests) it holds:

* ``testbed``: None (the job's testbed object under the job runner);
* ``args``: the job runner's parsed arguments, a namespace whose
  ``tazzo_override_uid`` is False (true: probants take their ``tazzo_uid``
  as uid);
* no ``retry_data``: readers treat the missing attribute as an empty
  mapping; under the job runner it is the retry settings mapping.

Tests set these attributes (and others the job runner provides, such as
``job`` or ``directory``) directly on ``runtime`` and call
``runtime.clear()`` afterwards to put it back into the state above.
"""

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


runtime = Runtime()
