"""Reference markups in loaded data (stand-in).

A text value of loaded data (a testbed file, a datafile) may hold reference
markups, written ``%{dotted.path}``.  ``TestbedMarkupProcessor`` finds them
and resolves each one through its handler ``p_reference_markup``;
subclasses override the handler to serve references of their own.

* ``TestbedMarkupProcessor()``: takes no arguments.
* ``process(data, index=(), locations=None)``: resolves the markups in
  ``data`` (a mapping, a list, a text or anything else) and returns the
  result: mappings and lists are rebuilt with resolved values (keys are left
  alone), texts are resolved, other values pass unchanged.  ``index`` is the
  position of ``data`` in the whole document, a sequence of texts (a list
  item's position is its number as text).  While it runs, the document being
  processed is the processor's ``document``.
* ``resolve(data, index=(), locations=None)``: resolves the markups of one
  text.  It finds the first markup with ``match_reference_markup`` and hands
  it to ``p_reference_markup(match=..., data=..., index=..., locations=...)``,
  whose result is the new text; this repeats on the new text until it holds
  no markup.  A handler result that is not a text is returned as it is.
  More than ``MAX_RESOLUTIONS`` rounds on one text (a reference that leads
  back to itself) raise ``MarkupError``.
* ``match_reference_markup(text)``: the regular-expression match of the
  first markup in ``text``, or None.  Group 0 is the whole markup, group 1
  the blanks after ``%{`` (usually empty), group 2 the dotted path.
* ``p_reference_markup(match, data, index, locations=None)``: the base
  handler.  It resolves the path against the document being processed
  (``chainattrget``: ``%{parameters.x}`` is the document's ``parameters`` →
  ``x``) and replaces every occurrence of the markup text in ``data`` by the
  text (``str``) of that value.  A path it cannot follow raises
  ``MarkupError`` naming the index and the markup.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import re

from zelvo.utils.utils import chainattrget
from zelvo.utils.yaml.exceptions import MarkupError

__all__ = ['TestbedMarkupProcessor', 'REFERENCE_MARKUP', 'MAX_RESOLUTIONS']

REFERENCE_MARKUP = re.compile(r'%\{(\s*)([A-Za-z0-9_][\w\-]*(?:\.[\w\-]+)*)\s*\}')
MAX_RESOLUTIONS = 100


def _where(index):
    return '.'.join(str(part) for part in index)


class TestbedMarkupProcessor(object):
    """Finds reference markups in loaded data and resolves them."""

    def __init__(self):
        self.document = None

    def match_reference_markup(self, text):
        return REFERENCE_MARKUP.search(text)

    def process(self, data, index=(), locations=None):
        previous = self.document
        if previous is None:
            self.document = data
        try:
            return self._walk(data, tuple(index), locations)
        finally:
            self.document = previous

    def _walk(self, data, index, locations):
        if isinstance(data, dict):
            return {key: self._walk(value, index + (str(key),), locations)
                    for key, value in data.items()}
        if isinstance(data, list):
            return [self._walk(value, index + (str(number),), locations)
                    for number, value in enumerate(data)]
        if isinstance(data, str):
            return self.resolve(data, index, locations)
        return data

    def resolve(self, data, index=(), locations=None):
        index = tuple(index)
        rounds = 0
        while isinstance(data, str):
            match = self.match_reference_markup(data)
            if not match:
                break
            rounds += 1
            if rounds > MAX_RESOLUTIONS:
                raise MarkupError('Too many markup resolutions (a reference that leads back '
                                  'to itself?) at index %s: %s' % (_where(index), data))
            data = self.p_reference_markup(match=match, data=data, index=index,
                                           locations=locations)
        return data

    def p_reference_markup(self, match, data, index, locations=None):
        if not match:
            return None
        path = match.group(2)
        try:
            value = chainattrget(self.document, path)
        except KeyError as exc:
            raise MarkupError('Cannot resolve reference at index %s: %s (%s)'
                              % (_where(index), match.group(0), exc.args[0])) from exc
        markup = data[match.span(0)[0]:match.span(0)[1]]
        return data.replace(markup, str(value))
