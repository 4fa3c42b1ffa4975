"""Exceptions of the processors.

``InapplicableSection``: raised (the class itself, without arguments) by a
context processor's constructor to decline the section it is built for;
the processor handler then leaves that processor out for that section.
"""

__harnit_infra__ = True

__all__ = ['InapplicableSection']


class InapplicableSection(Exception):
    """The context processor does not serve this section."""
