"""The pdb and code actions on a pseudo-terminal: a fixture script run in a
subprocess stops at the user's code, shows its variables and goes on."""
import io
import os
import pathlib
import re
import sys

import pytest

pexpect = pytest.importorskip('pexpect')

SCRIPT = pathlib.Path(__file__).parent / 'fixtures' / 'console_script.py'
LOG_LINE = next(i for i, line in enumerate(SCRIPT.read_text().splitlines(), 1) if "log.info('interface down" in line)


def spawn(action):
    env = dict(os.environ, TERM='dumb', PYTHONDONTWRITEBYTECODE='1')
    child = pexpect.spawn(sys.executable, [str(SCRIPT), action], env=env, timeout=30,
                          encoding='utf-8', cwd=str(SCRIPT.parent))
    child.logfile_read = io.StringIO()
    return child


def finish(child):
    child.expect_exact('SECTION GOES ON vlan-42 after the pause')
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
