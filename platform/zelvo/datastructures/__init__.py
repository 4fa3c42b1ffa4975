"""Data structures of the platform (stand-in); see the sub-modules."""

from .treenode import TreeNode  # noqa: F401
