"""Reference markups in loaded data (stand-in).

A text value of loaded data (a testbed file, a datafile) may hold reference
markups, written ``%{dotted.path}``.  ``TestbedMarkupProcessor`` finds them
and resolves each one through its handler ``p_reference_markup``;
subclasses override the handler to serve references of their own.

* ``TestbedMarkupProcessor()``: takes no arguments.
* ``process(data, index=(), locations=None)``: resolves the markups in
  ``data`` (a mapping, a list, a text or anything else) and returns the
  result: mappings and lists are rebuilt with resolved values (keys are left
  alone), texts are resolved, other values pass unchanged.  A node that
  stands at several places (a YAML alias) is resolved once and its result
  shared the same way, a node that holds itself gives a result that holds
  itself; more than ``MAX_NODES`` nodes walked in one call raise
  ``MarkupError``.  ``index`` is the position of ``data`` in the whole
  document, a sequence of texts (a list item's position is its number as
  text).  While it runs, the document being processed is the processor's
  ``document``.
* ``resolve(data, index=(), locations=None)``: resolves the markups of one
  text.  It finds the first markup with ``match_reference_markup`` and hands
  it to ``p_reference_markup(match=..., data=..., index=..., locations=...)``,
  whose result is the new text; this repeats on the new text until it holds
  no markup.  A handler result that is not a text is returned as it is.
  A result that still holds the markup just resolved (its value refers to
  itself) and more than ``MAX_RESOLUTIONS`` rounds on one text (references
  that lead back to each other) raise ``MarkupError``.
* ``match_reference_markup(text)``: the regular-expression match of the
  first markup in ``text``, or None.  Group 0 is the whole markup, group 1
  the blanks after ``%{`` (usually empty), group 2 the dotted path.
* ``p_reference_markup(match, data, index, locations=None)``: the base
  handler.  It resolves the path against the document being processed
  (``chainattrget``: ``%{parameters.x}`` is the document's ``parameters`` →
  ``x``) and replaces every occurrence of the markup text in ``data`` by the
  text (``str``) of that value.  A path it cannot follow raises
  ``MarkupError`` naming the index and the markup; so does a replacement
  that would make the text longer than ``MAX_TEXT_LENGTH`` characters (and
  longer than it was), checked before the text is made.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import re

from zelvo.utils.utils import chainattrget
from zelvo.utils.yaml.exceptions import MarkupError

__all__ = ['TestbedMarkupProcessor', 'REFERENCE_MARKUP', 'MAX_RESOLUTIONS', 'MAX_TEXT_LENGTH',
           'MAX_NODES']

REFERENCE_MARKUP = re.compile(r'%\{(\s*)([A-Za-z0-9_][\w\-]*(?:\.[\w\-]+)*)\s*\}')
MAX_RESOLUTIONS = 100
MAX_TEXT_LENGTH = 1 << 20   # characters a text may grow to while its markups are resolved
MAX_NODES = 1_000_000       # nodes one process() call walks


def _where(index):
    return '.'.join(str(part) for part in index)


def _too_long(index, markup):
    return MarkupError('Markup %s at index %s makes a text of more than %d characters'
                       % (markup, _where(index), MAX_TEXT_LENGTH))


def _leads_back(index, data):
    return MarkupError('Too many markup resolutions (a reference that leads back '
                       'to itself?) at index %s: %s' % (_where(index), data))


def _printed_length(value, limit):
    """A lower bound of ``len(str(value))``, counted without making the text
    and without counting much past ``limit``: a node that stands at several
    places counts at each of them, as its text repeats it there."""
    if isinstance(value, str):
        return len(value)
    sizes = {}

    def size(node):
        if isinstance(node, str):
            return len(node) + 2   # its quotes
        if not isinstance(node, (dict, list, tuple)):
            return 0
        key = id(node)
        if key in sizes:
            return sizes[key]
        sizes[key] = 5   # a node inside itself prints as [...]
        total = 2        # the brackets
        if isinstance(node, dict):
            children = (part for pair in node.items() for part in pair)
        else:
            children = iter(node)
        for child in children:
            total += size(child)
            if total > limit:
                break
        sizes[key] = total
        return total

    return size(value)


class _Walk:
    """One walk of ``process``: every node is resolved once, by identity."""

    def __init__(self, processor, locations):
        self.processor = processor
        self.locations = locations
        self.done = {}   # id of a node -> (node, its result)
        self.nodes = 0

    def node(self, data, index):
        if not isinstance(data, (dict, list, str)):
            return data
        key = id(data)
        if key in self.done:
            return self.done[key][1]
        self.nodes += 1
        if self.nodes > MAX_NODES:
            raise MarkupError('Too many nodes to resolve markups in (more than %d) at index %s'
                              % (MAX_NODES, _where(index)))
        if isinstance(data, str):
            result = self.processor.resolve(data, index, self.locations)
            self.done[key] = (data, result)
            return result
        result = {} if isinstance(data, dict) else []
        self.done[key] = (data, result)
        if isinstance(data, dict):
            for name, value in data.items():
                result[name] = self.node(value, index + (str(name),))
        else:
            for number, value in enumerate(data):
                result.append(self.node(value, index + (str(number),)))
        return result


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
            return _Walk(self, locations).node(data, tuple(index))
        finally:
            self.document = previous

    def resolve(self, data, index=(), locations=None):
        index = tuple(index)
        rounds = 0
        while isinstance(data, str):
            match = self.match_reference_markup(data)
            if not match:
                break
            rounds += 1
            if rounds > MAX_RESOLUTIONS:
                raise _leads_back(index, data)
            markup = match.group(0)
            resolved = self.p_reference_markup(match=match, data=data, index=index,
                                               locations=locations)
            if isinstance(resolved, str) and markup in resolved:
                # the markup's value holds the markup: every round brings it back
                raise _leads_back(index, data)
            data = resolved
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
        # the text of a large value (a shared list printed at every place it
        # stands) is refused before it is made
        floor = max(MAX_TEXT_LENGTH - len(data), 0) + len(markup)
        if _printed_length(value, floor) > floor:
            raise _too_long(index, markup)
        text = str(value)
        grown = len(data) + data.count(markup) * (len(text) - len(markup))
        if grown > MAX_TEXT_LENGTH and grown > len(data):
            raise _too_long(index, markup)
        return data.replace(markup, text)
