"""The pdb and code actions on a pseudo-terminal: a fixture script run in a
subprocess stops at the user's code, shows its variables and goes on."""
import io
import os
import pathlib
import re
import sys

import pytest

pexpect = pytest.importorskip('pexpect')

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
SCRIPT = FIXTURES / 'console_script.py'
HARNESS_MESSAGE_SCRIPT = FIXTURES / 'harness_message_script.py'


def line_of(script, text):
    return next(i for i, line in enumerate(script.read_text().splitlines(), 1) if text in line)


LOG_LINE = line_of(SCRIPT, "log.info('interface down")


def spawn(argument, script=SCRIPT):
    env = dict(os.environ, TERM='dumb', PYTHONDONTWRITEBYTECODE='1')
    child = pexpect.spawn(sys.executable, [str(script), argument], env=env, timeout=30,
                          encoding='utf-8', cwd=str(script.parent))
    child.logfile_read = io.StringIO()
    return child


def finish(child, goes_on='SECTION GOES ON vlan-42 after the pause'):
    child.expect_exact(goes_on)
    child.expect_exact('RUN FINISHED passed')
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def test_pdb_opens_at_the_line_after_the_logging_call():
    child = spawn('pdb')
    try:
        child.expect_exact("Pause message re.compile('ERR \\\\d') found: interface down ERR 7")
        child.expect_exact('Pause On Phrase: PDB Session')
        child.expect(r'> (.*)\((\d+)\)check\(\)')
        assert child.match.group(1) == str(SCRIPT)
        assert int(child.match.group(2)) == LOG_LINE + 1
        child.expect_exact('(Pdb) ')
        child.sendline('p vlan')
        child.expect_exact("'vlan-42'")
        child.expect_exact('(Pdb) ')
        child.sendline('c')
        finish(child)
    finally:
        child.close(force=True)


@pytest.mark.parametrize('pattern, line', [
    # the step's exit runs the result context of the results package first
    ('The result of STEP 1', line_of(HARNESS_MESSAGE_SCRIPT, '# first line after the step')),
    ('Starting STEP 1', line_of(HARNESS_MESSAGE_SCRIPT, '# first line of the step')),
    # discovery logs this just before the executer calls the section
    ('Retry data for <bound method Checks.check', line_of(HARNESS_MESSAGE_SCRIPT, '@test')),
], ids=['step-result', 'step-start', 'before-section'])
def test_pdb_first_stops_in_the_script_after_a_harness_message(pattern, line):
    child = spawn(pattern, HARNESS_MESSAGE_SCRIPT)
    try:
        child.expect_exact('Pause On Phrase: PDB Session')
        child.expect(r'> (.*)\((\d+)\)(\w+)\(\)')
        assert child.match.groups() == (str(HARNESS_MESSAGE_SCRIPT), str(line), 'check')
        child.expect_exact('(Pdb) ')
        child.sendline('c')
        finish(child, 'SECTION GOES ON vlan-42')
    finally:
        child.close(force=True)


def test_code_console_has_the_frame_variables():
    child = spawn('code')
    try:
        child.expect_exact('Pause On Phrase: Interactive Console')
        child.expect_exact('-> %s[%d] check()' % (SCRIPT, LOG_LINE))
        child.expect_exact('(press Ctrl-D to resume execution)')
        child.expect_exact('>>> ')
        child.sendline('print(vlan.upper())')
        child.expect_exact('VLAN-42')
        child.expect_exact('>>> ')
        # what the console logs does not pause again
        child.sendline("log.info('from the console ERR 8')")
        child.expect_exact('from the console ERR 8')
        child.expect_exact('>>> ')
        child.sendeof()
        finish(child)
        assert child.logfile_read.getvalue().count('Pause message') == 1
    finally:
        child.close(force=True)
