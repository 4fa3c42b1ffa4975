"""A text tree drawn like the output of a directory-tree listing (stand-in).

``TreeNode(text)`` holds one row of text and its child nodes in order;
``add_child(node)`` appends a child and returns it.  ``str(node)`` draws the
node's text on the first line and every descendant below it, one line each,
depth first, indented four columns per depth with the connectors
``├── ``, ``└── `` and ``│   ``, so rows of the same depth start in the same
column.  A text holding line breaks continues under its own indentation.
"""

__all__ = ['TreeNode']

_TEE = '\u251c\u2500\u2500 '
_LAST = '\u2514\u2500\u2500 '
_PIPE = '\u2502   '
_BLANK = '    '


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
        stack = [(self, prefix, iter(self.children))]
        while stack:
            node, pre, children = stack[-1]
            child = next(children, None)
            if child is None:
                stack.pop()
                continue
            last = child is node.children[-1]
            lead, more = (_LAST, _BLANK) if last else (_TEE, _PIPE)
            text_lines = str(child.text).split('\n')
            out.append(pre + lead + text_lines[0])
            for extra in text_lines[1:]:
                out.append(pre + more + extra)
            stack.append((child, pre + more, iter(child.children)))

    def __str__(self):
        out = str(self.text).split('\n')
        self._lines(out, '')
        return '\n'.join(out)

    def __repr__(self):
        return 'TreeNode(%r)' % (self.text,)
