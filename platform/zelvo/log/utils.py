"""Log text helpers (stand-in).

``banner(text, width=80, h_margin='=', v_margin='|')`` returns ``text``
framed in a box of ``width`` characters, one framed line per text line.
``str_shortener(text, max_len)`` returns ``text`` cut to at most
``max_len`` characters, ending in ``...`` when it was cut.
``get_max_file_length(directory)`` returns the longest file name, in bytes
of one path component, that the file system holding ``directory`` accepts
(255 when the system does not say).
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import os

DEFAULT_WIDTH = 80


def banner(text, width=DEFAULT_WIDTH, h_margin='=', v_margin='|'):
    inner = max(width - 4, 1)
    rule = '+' + h_margin * (width - 2) + '+'
    lines = str(text).splitlines() or ['']
    if len(lines) == 1 and len(lines[0]) <= inner:
        # the common case: one framed line
        return '%s\n%s %s %s\n%s' % (rule, v_margin, lines[0].ljust(inner), v_margin, rule)
    out = [rule]
    for line in lines:
        while True:
            chunk, line = line[:inner], line[inner:]
            out.append('%s %s %s' % (v_margin, chunk.ljust(inner), v_margin))
            if not line:
                break
    out.append(rule)
    return '\n'.join(out)


def str_shortener(text, max_len):
    text = str(text)
    if len(text) <= max_len:
        return text
    if max_len <= 3:
        return text[:max_len]
    return text[:max_len - 3] + '...'


def get_max_file_length(directory):
    try:
        return os.pathconf(directory, 'PC_NAME_MAX')
    except (OSError, ValueError, TypeError):
        return 255
