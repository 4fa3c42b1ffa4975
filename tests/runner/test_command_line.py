"""The command line: option forms, parsing, pass-through arguments, errors."""

import argparse
import logging
import sys

import pytest

PROG = 'prog'


@pytest.fixture
def harnit(main_module, monkeypatch):
    """Parse ``argv`` with a new Harnit; gives (mapping, sys.argv after)."""
    def parse(argv, legacy=True, commandline=False, process_argv=None):
        monkeypatch.setattr(sys, 'argv', [PROG] + list(process_argv or argv))
        obj = main_module.Harnit(commandline=commandline, legacy_cli=legacy)
        mapping = obj.parse_args(None if process_argv is None else argv)
        return mapping, sys.argv[1:]
    return parse


@pytest.mark.parametrize('program, legacy', [
    ('/usr/local/bin/zelvo', False),
    ('zelvo', False),
    ('./tools/run-zelvo', False),
    ('/tmp/script.py', True),
    ('zelvo.py', True),
    ('/usr/bin/ZELVO', True),
    ('zelvox', True),
    ('', True),
])
def test_program_name_chooses_the_form(python, program, legacy):
    code = ('import sys; sys.argv[0] = %r; import zelvo.harnit.main as m; '
            'print(m.LEGACY_CLI, m.Harnit().legacy_cli); '
            'm.LEGACY_CLI = not m.LEGACY_CLI; print(m.Harnit().legacy_cli)' % program)
    proc = python('-c', code)
    assert proc.returncode == 0, proc.stderr
    # the constructor's default was fixed when the module loaded
    assert proc.stdout.split() == [str(legacy)] * 3


CASES = [
    # (form, commandline, argv, mapping, left in sys.argv)
    ('legacy', False, ['-datafile', 'd.yaml', '-retries', '3'], {'datafile': 'd.yaml'}, ['-retries', '3']),
    ('legacy', False, [], {}, []),
    ('modern', False, [], {'loglevel': logging.INFO}, []),
    ('legacy', True, [], {'testable': None}, []),
    ('legacy', True, ['s.py', '-x'], {'testable': 's.py'}, ['-x']),
    ('modern', False, ['-v'], {'loglevel': logging.DEBUG}, []),
    ('modern', False, ['-vvv'], {'loglevel': logging.DEBUG}, []),
    ('modern', False, ['-q'], {'loglevel': logging.WARNING}, []),
    ('modern', False, ['-q', '--quiet'], {'loglevel': logging.ERROR}, []),
    ('modern', False, ['-qqq'], {'loglevel': logging.CRITICAL}, []),
    ('modern', False, ['-qqqq'], {'loglevel': logging.CRITICAL}, []),
    ('modern', False, ['-v', '-q'], {'loglevel': logging.INFO}, []),
    ('modern', False, ['-vv', '-q'], {'loglevel': logging.DEBUG}, []),
    ('modern', False, ['-vq', '--verbose'], {'loglevel': logging.DEBUG}, []),
    ('legacy', False, ['-loglevel', 'WARNING'], {'loglevel': 'WARNING'}, []),
    ('legacy', False, ['-v', '-q'], {}, ['-v', '-q']),
    ('modern', False, ['--datafile', 'd.yaml', '--random', '--random-seed', '7', '--max-failures', '2'],
     {'datafile': 'd.yaml', 'random': True, 'random_seed': 7, 'max_failures': 2,
      'loglevel': logging.INFO}, []),
    ('legacy', False, ['-random'], {'random': True}, []),
    ('legacy', False, ['-pdb'], {'pdb': 'pdb'}, []),
    ('legacy', False, ['-pdb', 'ipdb'], {'pdb': 'ipdb'}, []),
    ('legacy', True, ['-pdb', 'script.py'], {'pdb': 'script.py', 'testable': None}, []),
    ('legacy', False, ['-step_debug', 'sd.yaml'], {'step_debug': 'sd.yaml'}, []),
    ('modern', False, ['--step-debug', 'sd.yaml', '-q'], {'step_debug': 'sd.yaml',
                                                          'loglevel': logging.WARNING}, []),
    ('legacy', False, ["-uids='x'", '-d'], {'uids': ...}, ['-d']),
    # the script's own arguments are never read as abbreviated harness options
    ('legacy', False, ['-d', '5'], {}, ['-d', '5']),
    ('legacy', False, ['-r'], {}, ['-r']),
    ('legacy', False, ['-random_s', '5', '-data'], {}, ['-random_s', '5', '-data']),
    ('legacy', False, ['-hx'], {}, ['-hx']),
    ('modern', False, ['--verb', '--rand', '--uid', 'x'], {'loglevel': logging.INFO},
     ['--verb', '--rand', '--uid', 'x']),
    ('modern', False, ['-vx', '-qv5'], {'loglevel': logging.INFO}, ['-vx', '-qv5']),
    ('modern', False, ['-random'], {'loglevel': logging.INFO}, ['-random']),
]


@pytest.mark.parametrize('form, commandline, argv, expected, left', CASES)
def test_parsing(harnit, form, commandline, argv, expected, left):
    mapping, after = harnit(argv, legacy=form == 'legacy', commandline=commandline)
    if expected.get('uids') is ...:
        assert callable(mapping.pop('uids'))
        expected = {k: v for k, v in expected.items() if k != 'uids'}
    assert mapping == expected
    assert after == left
    assert 'verbose' not in mapping and 'quiet' not in mapping


def test_filters_become_logic_filters(harnit):
    mapping, _ = harnit(['-uids', "Or('TC1', 'common_.*')", '-exclude_uids', "Not('TC.*')",
                         '-groups', "And('sanity', 'regression')"])
    assert mapping['uids']('TC1') and mapping['uids']('common_setup')
    assert not mapping['uids']('TC10')
    assert mapping['exclude_uids']('setup') and not mapping['exclude_uids']('TC3')
    assert mapping['groups']('regression', 'sanity', 'other')
    assert not mapping['groups']('sanity')


def test_pause_option_converts_the_text(harnit):
    mapping, _ = harnit(['-pause_on', '  link down  '])
    assert mapping['pause_on'] == {'action': 'pdb', 'patterns': [{'pattern': 'link down'}]}
    mapping, _ = harnit(['--pause-on', "{'patterns': [{'pattern': 'x'}], 'action': 'code'}"],
                        legacy=False)
    assert mapping['pause_on'] == {'patterns': [{'pattern': 'x'}], 'action': 'code'}


def test_explicit_argv_replaces_the_process_arguments(harnit):
    mapping, after = harnit(['-uids', "Or('a')", '-keep'], process_argv=['-other', 'x'])
    assert list(mapping) == ['uids']
    assert after == ['-keep']


def test_namespace_dict_is_returned(main_module, monkeypatch):
    monkeypatch.setattr(sys, 'argv', [PROG, '-random'])
    mapping = main_module.Harnit().parse_args()
    mapping['extra'] = 1  # the namespace's own attribute dictionary: a plain dict
    assert mapping == {'random': True, 'extra': 1}


@pytest.mark.parametrize('form, argv, message', [
    ('legacy', ['-loglevel', 'warning'], "argument -loglevel: invalid choice: 'warning'"),
    ('legacy', ['-random_seed', 'x'], "argument -random_seed: invalid int value: 'x'"),
    ('modern', ['--max-failures'], 'argument --max-failures: expected one argument'),
    ('legacy', ['-uids', 'TC1'], 'argument -uids: invalid logic_str value'),
    ('legacy', ['-pause_on', "{'action': 'pdb'"],
     "argument -pause_on: invalid dict style pause on phrase input.\nGot: {'action': 'pdb'"),
    ('modern', ['--pause-on', ' {1: } '],
     'argument --pause-on: invalid dict style pause on phrase input.\nGot: {1: }'),
])
def test_rejected_values_are_usage_errors(harnit, capsys, form, argv, message):
    with pytest.raises(SystemExit) as exit_info:
        harnit(argv + ['-keep'], legacy=form == 'legacy')
    assert exit_info.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith('usage: %s' % PROG)
    assert message in err
    assert 'Traceback' not in err
    assert sys.argv[1:] == argv + ['-keep']  # left unchanged


def test_second_parse_is_refused(main_module, monkeypatch):
    monkeypatch.setattr(sys, 'argv', [PROG])
    obj = main_module.Harnit()
    obj.parse_args()
    with pytest.raises(argparse.ArgumentError):
        obj.parse_args()


def test_supplied_parser_is_extended_as_it_is(main_module, monkeypatch, capsys):
    monkeypatch.setattr(sys, 'argv', [PROG])
    parser = argparse.ArgumentParser(prog='jobrunner', description='the job runner', add_help=False)
    own = parser.add_argument_group('Runner Options')
    own.add_argument('--testbed-file', default='tb.yaml')
    obj = main_module.Harnit(parser=parser, legacy_cli=False)
    assert obj.parser is parser
    mapping = obj.parse_args(['--uids', "Or('x')"])
    assert mapping['testbed_file'] == 'tb.yaml'
    assert set(mapping) == {'testbed_file', 'uids', 'loglevel'}
    text = parser.format_help()
    assert text.startswith('usage: jobrunner')
    assert 'the job runner' in text
    assert text.index('Runner Options') < text.index('Input Datafile') < text.index('General Options')


def test_supplied_parser_with_a_clashing_flag_fails(main_module):
    parser = argparse.ArgumentParser(add_help=True)
    obj = main_module.Harnit(parser=parser)
    with pytest.raises(argparse.ArgumentError):
        obj.parse_args([])


GROUPS = ['Test Target:', 'Input Datafile:', 'Execution Control:', 'Debugging:', 'General Options:']


@pytest.mark.parametrize('program, flags, absent', [
    ('passing_script.py',
     ['-datafile FILE', '-uids LOGIC', '-exclude_uids LOGIC', '-groups LOGIC', '-random ',
      '-random_seed INT', '-max_failures INT', '-pdb [PDB]', '-step_debug FILE', '-pause_on PAUSE_ON',
      '-h, -help', '-loglevel'],
     ['--datafile', '--verbose', '-v,', 'Test Target:']),
    ('bin/zelvo',
     ['TESTABLE', '--datafile FILE', '--uids LOGIC', '--exclude-uids LOGIC', '--groups LOGIC',
      '--random ', '--random-seed INT', '--max-failures INT', '--pdb [PDB]', '--step-debug FILE',
      '--pause-on PAUSE_ON', '-h, --help', '-v, --verbose', '-q, --quiet'],
     ['-loglevel']),
])
def test_help_output(python, fixture_path, program, flags, absent):
    flag = '-h'
    proc = python(fixture_path(program), flag)
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    name = program.rsplit('/', 1)[-1]
    assert out.startswith('usage: %s ' % name)
    assert ('Harnit command line arguments.\nNon-recognized args will pass-through to the user script.\n'
            '\nExamples:\n  %s /path/to/test/script.py   - run specific file\n' % name) in out
    assert '-' * 80 + '\n' in out
    shown = [group for group in GROUPS if group in out]
    expected = GROUPS if name == 'zelvo' else GROUPS[1:]
    assert shown == expected
    assert [out.index(g) for g in shown] == sorted(out.index(g) for g in shown)
    for text in flags:
        assert text in out
    for text in absent:
        assert text not in out
    assert 'logic string matching section uids to run.\n' in out
    assert 'RESULT' not in out  # help ends the process before the run
