"""Processors: code run before, after, around or on exceptions of a section."""
