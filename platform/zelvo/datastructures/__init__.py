"""Data structures of the platform (stand-in); see the sub-modules."""

from .logic import logic_str  # noqa: F401
from .treenode import TreeNode  # noqa: F401
