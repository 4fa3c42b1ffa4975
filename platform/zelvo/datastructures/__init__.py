"""Data structures of the platform (stand-in); see the sub-modules."""

from .logic import logic_str  # noqa: F401
