"""Loading of topology data (stand-in); see the sub-modules."""
