"""Runs the processors attached to one section.

This handler has the three phases the executer drives, ``start()``,
``exception(type_, value, traceback)`` and ``stop()``, and runs no
processors yet: the processor machinery replaces it.
"""

__harnit_infra__ = True


class ProcessorHandler(object):
    """Runs the processors attached to one section (none for now)."""

    def __init__(self, section):
        self.section = section
        self.ctx_processors = []
        self.pre_processors = []
        self.post_processors = []
        self.exc_processors = []
        self.exception_handled = False
        self.final_result = None

    def start(self):
        """Enter side: no processor gives a result."""
        self.final_result = None
        return self.final_result

    def exception(self, type_, value, traceback):
        """Exception side: nothing suppresses the exception."""
        self.final_result = None
        self.exception_handled = True
        return False

    def stop(self):
        """Stop side: no processor gives a result."""
        self.final_result = None
        return self.final_result
