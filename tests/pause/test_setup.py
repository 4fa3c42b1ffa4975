"""Pause input: the command-line conversion, the pattern-list check, the
handler's construction and init."""
import logging
import os
import subprocess
import sys
import types

import pytest

from zelvo.utils.exceptions import SchemaError


def pdb_form(pattern):
    return {'action': 'pdb', 'patterns': [{'pattern': pattern}]}


@pytest.mark.parametrize('text, expected', [
    ('ERR \\d+', pdb_form('ERR \\d+')),
    ('  spaced out \t', pdb_form('spaced out')),
    ('', pdb_form('')),
    ('no/such/file.yaml', pdb_form('no/such/file.yaml')),
    ("{'action': 'code', 'patterns': [{'pattern': 'x'}]}",
     {'action': 'code', 'patterns': [{'pattern': 'x'}]}),
    ('{}', {}),
    ('{1, 2}', {1, 2}),
])
def test_translate_pause_string(pause, text, expected):
    result = pause.PauseOnPhrase.translate_pause_string(text)
    assert result == expected and type(result) is type(expected)
    if isinstance(expected, dict) and expected.get('action') == 'pdb':
        assert list(result) == ['action', 'patterns']


@pytest.mark.parametrize('name', ['pause.yaml', '{odd}.yaml'])
def test_translate_existing_file_is_a_path(pause, tmp_path, monkeypatch, name):
    (tmp_path / name).write_text('patterns: []\n')
    monkeypatch.chdir(tmp_path)
    assert pause.PauseOnPhrase.translate_pause_string('  %s  ' % name) == name


@pytest.mark.parametrize('text', ["{'action': 'pdb'", '{open(1)}', '{__import__("os")}'])
def test_translate_bad_dict_text(pause, text):
    with pytest.raises(SyntaxError) as info:
        pause.PauseOnPhrase.translate_pause_string('  %s ' % text)
    assert str(info.value) == 'invalid dict style pause on phrase input.\nGot: %s' % text
    assert info.value.__cause__ is None and info.value.__suppress_context__


class SubDict(dict):
    pass


class OddDict(dict):
    def keys(self):
        raise ValueError('no keys today')


@pytest.mark.parametrize('value, ok', [
    ([], True),
    ([{'pattern': 'a'}], True),
    ([{'pattern': 'a', 'section': 'b'}, {'pattern': 'c'}], True),
    ([SubDict(pattern='a')], True),
    (({'pattern': 'a'},), False),
    (type('L', (list,), {})([{'pattern': 'a'}]), False),
    ([{'pattern': 'a', 'other': 'b'}], False),
    ([{'pattern': 'a', 'section': 'b', 'other': 'c'}], False),
    ([{'section': 'b'}], False),
    ([['pattern']], False),
    ({'pattern': 'a'}, False),
    ('pattern', False),
    ([OddDict(pattern='a')], False),
])
def test_check_list(pause, value, ok):
    if ok:
        assert pause.check_list(value) is value
    else:
        with pytest.raises(SchemaError) as info:
            pause.check_list(value)
        assert str(info.value) == "Expected [dict(pattern=[], section=[])] but got '%s'" % (value,)


def test_check_list_refuses_also_without_assertions(tmp_path):
    code = ("import zelvo.harnit.utils.pause as p\n"
            "from zelvo.utils.exceptions import SchemaError\n"
            "for bad in [({'pattern': 'a'},), [{'section': 'x'}], [{'pattern': 1, 'a': 2, 'b': 3}], [1]]:\n"
            "    try:\n"
            "        p.check_list(bad)\n"
            "    except SchemaError as e:\n"
            "        print('refused', e)\n")
    out = subprocess.run([sys.executable, '-O', '-c', code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.count('refused Expected [dict(pattern=[], section=[])]') == 4


@pytest.mark.parametrize('pause_input, action, timeout, lines', [
    ({'patterns': [{'pattern': 'a'}]}, 'email', 0, [('a', '*')]),
    ({'action': 'code', 'timeout': 7, 'patterns': [{'pattern': 'a', 'section': 'tc.*'}, {'pattern': 'b'}]},
     'code', 7, [('a', 'tc.*'), ('b', '*')]),
    (pdb_form('x'), 'pdb', 0, [('x', '*')]),
    ({'action': 'custom', 'custom': {'module': 'm', 'method': 'f'}, 'patterns': []}, 'custom', 0, []),
])
def test_construction(pause, harnit_logs, pause_input, action, timeout, lines):
    handler = pause.PauseOnPhrase(pause_input)
    assert handler.action == getattr(handler, action) and handler.timeout == timeout
    assert handler._processing is False and handler.level == logging.NOTSET
    assert handler.collection == pause_input.get('collect', {})
    assert handler.custom_data == pause_input.get('custom', {})
    assert handler.pause_on is pause_input['patterns']
    for entry in handler.pause_on:
        assert entry['pattern_regex'].pattern == entry['pattern']
        assert entry['section_regex'].pattern == entry.get('section', '.*')
    rule = '-' * 80
    expected = (['Pause on Phrase enabled.', '   action: %s' % action, '  timeout: %s' % timeout, rule]
                + [t for p, s in lines for t in ('    pattern : %s' % p, '    section : %s' % s)] + [rule])
    got = [r.getMessage() for r in harnit_logs.records if r.name == 'zelvo.harnit.utils.pause']
    assert got == expected
    assert all(r.levelno == logging.DEBUG for r in harnit_logs.records)


def test_empty_defaults_are_new_mappings(pause):
    first = pause.PauseOnPhrase({'patterns': []})
    second = pause.PauseOnPhrase({'patterns': []})
    assert first.collection == {} and first.collection is not second.collection
    assert first.custom_data is not second.custom_data


def test_yaml_file_input(pause, tmp_path):
    path = tmp_path / 'pause.yaml'
    path.write_text('action: custom\ntimeout: 4\ncustom: {module: m, method: f, extra: 1}\n'
                    'patterns:\n  - pattern: "ERR \\\\d+"\n    section: "^tc"\n')
    handler = pause.PauseOnPhrase(str(path))
    assert handler.action == handler.custom and handler.timeout == 4
    assert handler.custom_data == {'module': 'm', 'method': 'f', 'extra': 1}
    assert handler.pause_on[0]['pattern_regex'].search('got ERR 42')


@pytest.mark.parametrize('pause_input, error', [
    ({'patterns': ({'pattern': 'a'},)}, SchemaError),
    ({'action': 'shout', 'patterns': []}, SchemaError),
    ({'timeout': 'soon', 'patterns': []}, SchemaError),
    ({'collect': [], 'patterns': []}, SchemaError),
    ({'action': 'pdb'}, SchemaError),
    ({1, 2}, SchemaError),
    ({'patterns': [{'pattern': '('}]}, __import__('re').error),
    ('/no/such/pause.yaml', FileNotFoundError),
])
def test_construction_errors(pause, pause_input, error):
    with pytest.raises(error):
        pause.PauseOnPhrase(pause_input)


def test_yaml_file_is_read_safely(pause, tmp_path):
    path = tmp_path / 'pause.yaml'
    path.write_text('patterns: !!python/object/apply:os.system ["echo owned"]\n')
    with pytest.raises(Exception) as info:
        pause.PauseOnPhrase(str(path))
    assert 'python/object' in str(info.value)


# ------------------------------------------------------------------ stdin
class Stdin:
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        if isinstance(self.fd, Exception):
            raise self.fd
        return self.fd


@pytest.mark.parametrize('action, fd, replaced', [
    ('pdb', 0, False),
    ('code', 5, True),
    ('custom', 5, True),
    ('email', ValueError('no descriptor'), False),  # never asked
])
def test_standard_input_for_interactive_actions(pause, monkeypatch, action, fd, replaced):
    stdin = Stdin(fd)
    monkeypatch.setattr(sys, 'stdin', stdin)
    opened = []
    monkeypatch.setattr(pause, 'os', types.SimpleNamespace(
        fdopen=lambda n: opened.append(n) or 'stream on %d' % n, path=os.path))
    pause.PauseOnPhrase({'action': action, 'patterns': []})
    assert sys.stdin == ('stream on 0' if replaced else stdin)
    assert opened == ([0] if replaced else [])


def test_standard_input_that_cannot_be_opened(pause, monkeypatch, caplog):
    stdin = Stdin(5)
    monkeypatch.setattr(sys, 'stdin', stdin)

    def fdopen(fd):
        raise OSError('bad descriptor')
    monkeypatch.setattr(pause, 'os', types.SimpleNamespace(fdopen=fdopen, path=os.path))
    handler = pause.PauseOnPhrase({'action': 'pdb', 'patterns': []})
    assert sys.stdin is stdin and handler.action == handler.pdb
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        'stdin could not be opened for Pause on Phrase']


def test_standard_input_without_descriptor_fails_the_construction(pause, monkeypatch):
    monkeypatch.setattr(sys, 'stdin', Stdin(ValueError('no descriptor')))
    with pytest.raises(ValueError):
        pause.PauseOnPhrase({'action': 'code', 'patterns': []})


# ------------------------------------------------------------------- init
@pytest.mark.parametrize('pause_input, added', [
    (None, 0), ('', 0), ({}, 0), (pdb_form('x'), 1), ({'patterns': []}, 1),
])
def test_init_attaches_one_handler_for_a_true_input(pause, pause_input, added):
    before = list(logging.root.handlers)
    try:
        assert pause.PauseOnPhrase.init(pause_on=pause_input) is None
        new = [h for h in logging.root.handlers if h not in before]
        assert len(new) == added
        assert all(type(h) is pause.PauseOnPhrase for h in new)
    finally:
        logging.root.handlers[:] = before


def test_init_builds_the_subclass_and_attaches_nothing_on_error(pause):
    class Mine(pause.PauseOnPhrase):
        pass
    before = list(logging.root.handlers)
    try:
        Mine.init({'patterns': []})
        assert type(logging.root.handlers[-1]) is Mine
        logging.root.handlers[:] = before
        with pytest.raises(SchemaError):
            Mine.init({'patterns': 'nope'})
        assert logging.root.handlers == before
    finally:
        logging.root.handlers[:] = before
