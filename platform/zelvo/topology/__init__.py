"""Topology of the platform (stand-in); see the sub-modules."""
