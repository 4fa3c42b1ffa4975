"""Reporter utilities (stand-in); see the sub-modules."""
