"""Command-line help layout of the platform (stand-in).

``Zelvo_HelpFormatter`` is an ``argparse`` help formatter (usable as a
parser's ``formatter_class``) that keeps the line breaks written in the
description, the epilog and every option's help text, and lines the help
texts up in one column a little further right than argparse's default.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import argparse

__all__ = ['Zelvo_HelpFormatter']


class Zelvo_HelpFormatter(argparse.RawTextHelpFormatter):
    """Help output with the texts' own line breaks kept."""

    def __init__(self, prog, indent_increment=2, max_help_position=32, width=None):
        super().__init__(prog, indent_increment=indent_increment,
                         max_help_position=max_help_position, width=width)
