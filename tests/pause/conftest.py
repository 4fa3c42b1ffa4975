import logging
import pathlib
import socket
import sys
import types

import pytest
import scripts

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


@pytest.fixture
def pause():
    import zelvo.harnit.utils.pause as module
    return module


@pytest.fixture
def job_runtime():
    """The job runner's run-time object, put back after the test."""
    from zelvo.lobrun import runtime
    runtime.clear()
    yield runtime
    runtime.clear()


@pytest.fixture(autouse=True)
def script_logging():
    """The fixture scripts' info records reach the root logger's handlers."""
    logger = logging.getLogger('zelvo.testscript')
    level = logger.level
    logger.setLevel(logging.INFO)
    yield
    logger.setLevel(level)


@pytest.fixture(autouse=True)
def terminal_stdin(monkeypatch):
    """A standard input already on descriptor 0 (pytest's has none)."""
    stdin = types.SimpleNamespace(fileno=lambda: 0)
    monkeypatch.setattr(sys, 'stdin', stdin)
    return stdin


@pytest.fixture
def attach():
    """Attach pause handlers to the root logger; removed after the test."""
    attached = []

    def attach(handler):
        logging.root.addHandler(handler)
        attached.append(handler)
        return handler
    yield attach
    for handler in attached:
        logging.root.removeHandler(handler)


@pytest.fixture(autouse=True)
def forget_loaded_scripts(forget_loaded_scripts):
    """Scripts loaded from files by a test do not outlive it."""


@pytest.fixture
def run_script(job_runtime):
    """Run a fixture script as the runner does, returning the script."""
    from zelvo.harnit import executer

    def run(name, **parameters):
        try:
            return scripts.run_script(FIXTURES / name, **parameters)
        finally:
            executer.reset()
    return run


class SMTPServer:
    """A real SMTP server on 127.0.0.1 that keeps what it is sent."""

    def __init__(self, refuse=False):
        self.messages = []
        self.refuse = refuse

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return '554 Transaction failed: refused by the test'
        import email
        msg = email.message_from_bytes(envelope.original_content)
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos), msg))
        return '250 OK'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


@pytest.fixture
def smtp(configuration):
    """Start an SMTP server; the configuration points the e-mail at it."""
    from aiosmtpd.controller import Controller
    started = []

    def start(refuse=False):
        handler = SMTPServer(refuse)
        port = free_port()
        controller = Controller(handler, hostname='127.0.0.1', port=port, ready_timeout=10)
        controller.start()
        started.append(controller)
        configuration['email.smtp.host'] = '127.0.0.1'
        configuration['email.smtp.port'] = port
        configuration['email.smtp.timeout'] = 10
        return handler
    yield start
    for controller in started:
        controller.stop()
