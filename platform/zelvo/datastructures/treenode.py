"""A text tree drawn like the output of a directory-tree listing (stand-in).

``TreeNode(text)`` holds one row of text and its child nodes in order;
``add_child(node)`` appends a child and returns it.  ``str(node)`` draws the
node's text on the first line and every descendant below it, one line each,
depth first, indented four columns per depth with the connectors
``├── ``, ``└── `` and ``│   ``, so rows of the same depth start in the same
column.  A text holding line breaks continues under its own indentation.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

__all__ = ['TreeNode']

_TEE = '\u251c\u2500\u2500 '
_LAST = '\u2514\u2500\u2500 '
_PIPE = '\u2502   '
_BLANK = '    '
_END = (_LAST, _BLANK)   # connectors of a last child: its row, rows below it
_MID = (_TEE, _PIPE)


class TreeNode(object):
    """One row of a drawn tree and its children."""

    __slots__ = ('text', 'children')

    def __init__(self, text):
        self.text = text
        self.children = []

    def add_child(self, node):
        self.children.append(node)
        return node

    def _lines(self, out, prefix):
        # iterative, so a deep tree cannot exhaust the interpreter's stack
        append = out.append
        stack = [(self, prefix, iter(self.children))]
        while stack:
            node, pre, children = stack[-1]
            child = next(children, None)
            if child is None:
                stack.pop()
                continue
            lead, more = _END if child is node.children[-1] else _MID
            text = str(child.text)
            if '\n' in text:
                first, *rest = text.split('\n')
                append(pre + lead + first)
                for extra in rest:
                    append(pre + more + extra)
            else:
                append(pre + lead + text)
            if child.children:
                stack.append((child, pre + more, iter(child.children)))

    def __str__(self):
        out = str(self.text).split('\n')
        self._lines(out, '')
        return '\n'.join(out)

    def __repr__(self):
        return 'TreeNode(%r)' % (self.text,)
