"""Logging helpers the harness uses (stand-in).  See ``zelvo.log.utils``."""
