"""YAML helpers of the shared utilities (stand-in); see the sub-modules."""
