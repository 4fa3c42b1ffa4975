"""The e-mail pause: the pause file, the e-mail delivered to a real SMTP
server on 127.0.0.1, and the ways the wait ends (deletion, time-out, a
modification that cancels the time limit)."""
import logging
import os
import pathlib
import socket
import stat
import threading
import time
import types

import pytest

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
SCRIPT = str(FIXTURES / 'logging_script.py')
LINE = next(i for i, line in enumerate(pathlib.Path(SCRIPT).read_text().splitlines(), 1) if 'bravo says ERR 4' in line)
SUBJECT = 'Harnit Execution Paused'


def pause_name():
    return 'PausePhrase-DeleteMeToContinue-PID:%s.txt' % os.getpid()


def expected_body(pause_file, timeout):
    return (
        "\n"
        "Execution of\n"
        "    '%s'\n"
        "\n"
        "is currently paused on the following log message:\n"
        "    'bravo says ERR 4'\n"
        "\n"
        "at:\n"
        "-> %s[%d] check()\n"
        "\n"
        "%s\n"
        "Section    : Bravo.check\n"
        "Pattern    : ERR 4\n"
        "Timeout    : %s\n"
        "Hostname   : %s\n"
        "Pause File : %s\n"
        "             (delete this file to resume execution)\n"
        "\n") % (SCRIPT, SCRIPT, LINE, '-' * 80, timeout, socket.gethostname(), pause_file)


class Person(threading.Thread):
    """The person at the other end: waits for the pause file, then acts."""

    def __init__(self, path, *acts, limit=20, stale=None):
        super().__init__(daemon=True)
        self.path, self.acts, self.limit, self.stale = str(path), acts, limit, stale
        self.seen = None
        self.start()

    def ready(self):
        if not os.path.lexists(self.path):
            return False
        try:
            with open(self.path) as f:
                content = f.read()
            # the pause writes the file right after creating it
            return content.endswith('\n\n') and content != self.stale
        except OSError:
            return True

    def run(self):
        deadline = time.monotonic() + self.limit
        while not self.ready() and time.monotonic() < deadline:
            time.sleep(0.02)
        if os.path.isfile(self.path):
            with open(self.path) as f:
                self.seen = f.read()
            self.mode = stat.S_IMODE(os.lstat(self.path).st_mode)
        for act in self.acts:
            act(self.path, deadline)


def delete(path, deadline):
    os.remove(path)


def touch(path, deadline):
    with open(path, 'a') as f:
        f.write('looking into it\n')
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 5_000_000_000))


def until(predicate):
    def wait(path, deadline):
        while not predicate() and time.monotonic() < deadline:
            time.sleep(0.02)
    return wait


@pytest.fixture
def paused(pause, attach, run_script, caplog):
    """Run the fixture script with an e-mail pause on 'ERR 4'."""
    caplog.set_level(logging.INFO, logger='zelvo.harnit.utils.pause')

    def run(timeout=None):
        pause_input = {'patterns': [{'pattern': 'ERR 4'}]}
        if timeout is not None:
            pause_input['timeout'] = timeout
        attach(pause.PauseOnPhrase(pause_input))
        caplog.clear()
        script = run_script('logging_script.py')
        assert script.module.RUNS == ['common_setup', 'Alpha', 'Alpha.after', 'Bravo',
                                      'common_cleanup']
        return [r.getMessage() for r in caplog.records if r.name == 'zelvo.harnit.utils.pause']
    return run


def text(msg):
    """A delivered message's body (the transport's line ends undone)."""
    return msg.get_payload(decode=True).decode().replace('\r\n', '\n')


def banner(path):
    return ('\n' + '-' * 80 + '\nPause On Phrase: Email Notification\n-> %s\n'
            '(delete this file to resume execution)\n' % path)


def test_deleting_the_file_resumes(paused, smtp, job_runtime):
    server = smtp()
    path = os.path.join('/tmp', pause_name())
    person = Person(path, delete)
    log = paused()
    person.join(5)
    assert person.seen == expected_body(path, 'not set')
    assert person.mode == 0o600
    assert log[1:] == [banner(path), 'Pause file removed. Resuming execution...']
    assert not os.path.lexists(path)
    # outside a job the run's user sends the mail to themself
    [(sender, recipients, msg)] = server.messages
    user = job_runtime.env.user
    assert (sender, recipients) == (user, [user])
    assert msg['Subject'] == SUBJECT
    assert text(msg) == expected_body(path, 'not set')


@pytest.mark.parametrize('timeout', [1, -5])
def test_time_out_resumes_and_removes_the_file(paused, smtp, timeout):
    server = smtp()
    path = os.path.join('/tmp', pause_name())
    person = Person(path, limit=5) if timeout > 0 else None
    log = paused(timeout)
    if person:
        person.join(6)
        assert person.seen == expected_body(path, timeout)
    assert log[-1] == 'Pause timed-out. Resuming automatically...'
    assert 'Pause file removed. Resuming execution...' not in log
    assert not os.path.lexists(path)
    assert [text(m) for _, _, m in server.messages] == [
        expected_body(path, timeout)]


def test_modifying_the_file_cancels_the_time_limit(paused, smtp):
    server = smtp()
    path = os.path.join('/tmp', pause_name())
    person = Person(path, touch, until(lambda: len(server.messages) == 2), delete)
    log = paused(30)
    person.join(5)
    assert log[-2:] == [
        'Pause file is modified therefore timer is cancelled. Execution will continue only if '
        '%s is deleted.' % path,
        'Pause file removed. Resuming execution...']
    first, second = [m for _, _, m in server.messages]
    assert first['Subject'] == second['Subject'] == SUBJECT
    assert text(first) == expected_body(path, 30)
    assert text(second) == expected_body(path, 'infinite')


def test_inside_a_job_the_file_is_in_its_folder_and_the_mail_goes_to_its_addresses(
        paused, smtp, job_runtime, tmp_path):
    server = smtp()
    job_runtime.job = object()
    job_runtime.directory = str(tmp_path)
    job_runtime.mailbot = types.SimpleNamespace(from_addrs='lab@example.com',
                                                to_addrs=['a@example.com', 'b@example.com'])
    path = tmp_path / pause_name()
    person = Person(path, delete)
    log = paused()
    person.join(5)
    assert person.seen == expected_body(str(path), 'not set')
    assert log[-1] == 'Pause file removed. Resuming execution...'
    [(sender, recipients, msg)] = server.messages
    assert (sender, recipients) == ('lab@example.com', ['a@example.com', 'b@example.com'])
    assert msg['To'] == 'a@example.com, b@example.com'


def test_refused_mail_is_a_warning_and_the_pause_still_waits(paused, smtp, caplog):
    server = smtp(refuse=True)
    path = os.path.join('/tmp', pause_name())
    person = Person(path, delete)
    log = paused()
    person.join(5)
    assert person.seen == expected_body(path, 'not set')
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any(w.startswith('The pause e-mail could not be sent: ') and 'refused by the test' in w
               for w in warnings)
    assert log[-1] == 'Pause file removed. Resuming execution...'
    assert server.messages == []


def test_no_server_listening_is_a_warning(paused, configuration, caplog):
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        port = s.getsockname()[1]
    configuration['email.smtp.host'] = '127.0.0.1'
    configuration['email.smtp.port'] = port  # nothing listens there
    log = paused(1)
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert any(w.startswith('The pause e-mail could not be sent: ') for w in warnings)
    assert log[-1] == 'Pause timed-out. Resuming automatically...'


@pytest.fixture
def job_folder(job_runtime, tmp_path, smtp):
    smtp()
    job_runtime.job = True
    job_runtime.directory = str(tmp_path)
    job_runtime.mailbot = types.SimpleNamespace(from_addrs='lab@example.com', to_addrs='a@example.com')
    return tmp_path


def test_planted_link_is_never_written_through(paused, job_folder, caplog):
    target = job_folder / 'precious.txt'
    target.write_text('keep me\n')
    link = job_folder / pause_name()
    link.symlink_to(target)
    log = paused(1)
    assert target.read_text() == 'keep me\n'
    assert link.is_symlink()  # left as it was found
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ['Pause file %s exists and is not a regular file of this user: it is left '
                      'alone, the pause goes on without it' % link]
    assert log[-1] == 'Pause timed-out. Resuming automatically...'


def test_stale_file_of_our_own_is_replaced(paused, job_folder):
    path = job_folder / pause_name()
    path.write_text('left over from an earlier run\n')
    os.chmod(path, 0o644)
    person = Person(path, delete, stale='left over from an earlier run\n')
    paused()
    person.join(5)
    assert person.seen == expected_body(str(path), 'not set')
    assert person.mode == 0o600


def test_interrupt_during_the_wait_removes_the_file(pause, job_folder, monkeypatch):
    handler = pause.PauseOnPhrase({'patterns': [{'pattern': 'x'}]})

    def sleep(seconds):
        raise KeyboardInterrupt
    monkeypatch.setattr(pause, 'time', types.SimpleNamespace(monotonic=time.monotonic, sleep=sleep))
    script = types.SimpleNamespace(source=None, module=types.ModuleType('generated_script'))
    stack = [types.SimpleNamespace(parent=script)]
    monkeypatch.setattr(pause, 'executer', types.SimpleNamespace(stack=stack))
    seen = []
    monkeypatch.setattr(pause, 'EmailMsg', lambda *args: types.SimpleNamespace(
        send=lambda: seen.append(args)))
    with pytest.raises(KeyboardInterrupt):
        handler.email(frame=__import__('sys')._getframe(), section='tc', message='m', pattern='x')
    assert not (job_folder / pause_name()).exists()
    # a script given as a module object shows its module's name
    [(sender, recipients, subject, body)] = seen
    assert "Execution of\n    'generated_script'\n" in body


def test_missing_job_folder_ends_the_pause_before_it_starts(paused, smtp, job_runtime, tmp_path,
                                                           capsys):
    server = smtp()
    job_runtime.job = True
    job_runtime.directory = str(tmp_path / 'gone')
    job_runtime.mailbot = types.SimpleNamespace(from_addrs='lab@example.com', to_addrs='a@example.com')
    log = paused()
    assert log == ["\nPause message re.compile('ERR 4') found: bravo says ERR 4"]  # no banner
    assert server.messages == []
    err = capsys.readouterr().err
    assert '--- Logging error ---' in err and 'FileNotFoundError' in err


def test_without_the_job_runner_no_mail_but_the_same_wait(pause, monkeypatch, caplog):
    caplog.set_level(logging.INFO, logger='zelvo.harnit.utils.pause')
    monkeypatch.setattr(pause, 'lobrun', None)
    script = types.SimpleNamespace(source='/scripts/s.py')
    monkeypatch.setattr(pause, 'executer', types.SimpleNamespace(
        stack=[types.SimpleNamespace(parent=script)]))
    monkeypatch.setattr(pause, 'EmailMsg', lambda *a: pytest.fail('no addresses to send to'))
    handler = pause.PauseOnPhrase({'timeout': -1, 'patterns': [{'pattern': 'x'}]})
    caplog.clear()
    handler.email(frame=__import__('sys')._getframe(), section='tc', message='m', pattern='x')
    path = os.path.join('/tmp', pause_name())
    log = [r.getMessage() for r in caplog.records]
    assert log == [banner(path),
                   'The pause e-mail is not sent: without the job runner there are no addresses '
                   'to send it to',
                   'Pause timed-out. Resuming automatically...']
    assert not os.path.lexists(path)


def test_file_of_another_user_is_left_alone(paused, job_folder, monkeypatch, caplog):
    path = job_folder / pause_name()
    path.write_text('not yours\n')
    real = os.geteuid()
    monkeypatch.setattr(os, 'geteuid', lambda: real + 1)  # the file now belongs to someone else
    log = paused(1)
    assert path.read_text() == 'not yours\n'
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and errors[0].startswith('Pause file %s exists and is not a regular '
                                                     'file of this user' % path)
    assert log[-1] == 'Pause timed-out. Resuming automatically...'
