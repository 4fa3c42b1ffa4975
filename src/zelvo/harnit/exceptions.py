"""Exceptions of the harness: each takes one message."""


class MultiSectionError(Exception):
    """More than one section of a kind where only one is allowed."""


class InvalidContextError(Exception):
    """A section or container is used where it does not belong."""


class DatafileError(Exception):
    """A datafile could not be loaded or applied."""


class StepDebugFileLoadError(Exception):
    """A step-debug file could not be loaded."""
