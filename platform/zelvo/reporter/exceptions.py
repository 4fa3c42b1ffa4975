"""Exceptions of the reporting side (stand-in).

* ``DuplicateIDError``: raised by a reporter when the uid of a run node
  repeats among its siblings; takes one message.  The containers and the
  test script catch it and mark the node errored.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it


class DuplicateIDError(Exception):
    """A run node's uid repeats where uids must be unique."""
