"""The glue owns every interpreter shortcut: outside native/hn/ no C++ source
names an interpreter-private identifier (`_Py...`) or a type or code object
field (`tp_...`, `co_...`).  Text in string literals and comments (Python
attribute names such as "co_filename") is not code and does not count."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE = ROOT / 'native'
# The glue itself.
OWNERS = [NATIVE / 'hn']
SHORTCUT = re.compile(r'(?<![A-Za-z0-9_])(_Py\w*|tp_[a-z]\w*|co_[a-z]\w*)')
# A comment, a raw string, a string or a character literal.
NOT_CODE = re.compile(r'''//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*\'''',
                      re.S)


def code_only(text):
    """The source with comments and literals blanked, lines kept in place."""
    return NOT_CODE.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text)


def shortcuts(text):
    """(line number, identifier) of every shortcut named in code."""
    found = []
    for number, line in enumerate(code_only(text).splitlines(), 1):
        found.extend((number, m.group(1)) for m in SHORTCUT.finditer(line))
    return found


@pytest.mark.parametrize('source, expected', [
    ('x = _PyType_Lookup(t, n);', ['_PyType_Lookup']),
    ('if (type->tp_new == f) {}', ['tp_new']),
    ('int n = code->co_argcount;', ['co_argcount']),
    ('a = HN_NAME("co_filename"); // type->tp_new', []),
    ('/* _PyObject_GetMethod\n tp_dict */ y = 1;', []),
    ('s = "say \\"tp_new\\""; c = \'"\'; t->tp_flags;', ['tp_flags']),
    ('s = R"x(tp_new ")" co_flags)x";', []),
    ('http_handler = setup_co_x; PyObject_Type(o);', []),
])
def test_the_check_sees_code_only(source, expected):
    assert [name for _, name in shortcuts(source)] == expected


def test_no_interpreter_shortcut_outside_the_glue():
    offenders = []
    for path in sorted(NATIVE.rglob('*')):
        if path.suffix not in ('.cpp', '.hpp', '.h', '.cc') or any(o in path.parents for o in OWNERS):
            continue
        for number, name in shortcuts(path.read_text(encoding='utf-8')):
            offenders.append(f'{path.relative_to(ROOT)}:{number}: {name}')
    assert not offenders, 'interpreter shortcuts outside native/hn/ (add a named hn helper):\n' + '\n'.join(offenders)
