"""Helpers of the interaction tests: a recording stand-in for the waiting
item, the page's link caught from the log, an interaction run in a
background thread and small HTTP clients, all on 127.0.0.1."""

import http.client
import logging
import queue
import socket
import threading
import urllib.parse

import pytest
import scripts

WAIT = 15  # seconds: the bound of every wait of these tests
RESULTS = ('aborted', 'blocked', 'errored', 'failed', 'passed', 'passx', 'skipped')


@pytest.fixture
def interaction():
    import zelvo.harnit.utils.interaction as module
    return module


class Section:
    """Stands for the waiting item: records each result method called."""

    def __init__(self, name='section check'):
        self.name = name
        self.calls = []

    def __str__(self):
        return self.name


def _result_method(name):
    def method(self, reason=None):
        self.calls.append((name, reason))
    method.__name__ = name
    return method


for _name in RESULTS:
    setattr(Section, _name, _result_method(_name))


@pytest.fixture
def section():
    return Section()


class Links(logging.Handler):
    """Catches the page links the interaction logs."""

    PREFIX = 'Webpage hosted at '

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.links = queue.Queue()
        self.seen = []

    def emit(self, record):
        message = record.getMessage()
        if message.startswith(self.PREFIX):
            self.seen.append(message[len(self.PREFIX):])
            self.links.put(self.seen[-1])

    def answer_all(self, choice='aborted'):
        """Answer every page hosted so far (ends waits a failed test left)."""
        for link in self.seen:
            try:
                Page(link).post({'choice': choice})
            except OSError:
                pass

    def next(self):
        try:
            return self.links.get(timeout=WAIT)
        except queue.Empty:
            pytest.fail('no page was hosted within %s seconds' % WAIT)


@pytest.fixture
def links():
    logger = logging.getLogger('zelvo.harnit.utils.interaction')
    handler = Links()
    level = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture
def web_config(configuration):
    """The page server on the loopback address, no e-mail unless asked for."""
    configuration['interaction.server.host'] = '127.0.0.1'
    configuration['interaction.email.disable'] = True
    return configuration


class Background:
    """A call run in a thread of its own; `join` gives its outcome."""

    def __init__(self, call):
        self.call = call
        self.value = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            self.value = self.call()
        except BaseException as exc:  # noqa: B902 - the outcome is inspected
            self.error = exc

    def start(self):
        self.thread.start()
        return self

    def join(self, timeout=WAIT):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), 'the wait did not end within %s seconds' % timeout
        return self

    @property
    def alive(self):
        return self.thread.is_alive()


class Page:
    """The client side of one hosted page."""

    def __init__(self, link):
        self.link = link
        parts = urllib.parse.urlsplit(link)
        self.host, self.port, self.path = parts.hostname, parts.port, parts.path

    def request(self, method='GET', path=None, body=None, headers=None):
        """(status, headers, body text) of one request."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=WAIT)
        try:
            conn.request(method, self.path if path is None else path, body=body,
                         headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read().decode('utf-8')
        finally:
            conn.close()

    def post(self, fields, path=None):
        body = fields if isinstance(fields, str) else urllib.parse.urlencode(fields)
        return self.request('POST', path, body,
                            {'Content-Type': 'application/x-www-form-urlencoded'})

    def raw(self, data, read=True):
        """Send raw bytes; the bytes answered until the server closes."""
        with socket.create_connection((self.host, self.port), timeout=WAIT) as sock:
            sock.sendall(data)
            chunks = []
            while read:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
            return b''.join(chunks)


@pytest.fixture
def hosted(links):
    """Start `obj.interact()` in the background; gives (run, page) once the
    page is hosted.  A wait still running at the end is answered and joined."""
    started = []

    def start(obj):
        run = Background(obj.interact).start()
        page = Page(links.next())
        started.append((run, page))
        return run, page

    yield start
    for run, page in started:
        if run.alive:
            try:
                page.post({'choice': 'aborted'})
            except OSError:
                pass
            run.join()


FIXTURES = __import__('pathlib').Path(__file__).parent / 'fixtures'


@pytest.fixture
def run_script(monkeypatch, links, forget_loaded_scripts):
    """Load a fixture script and run it in the background as the runner
    does; gives (run, script, results by section uid)."""
    from zelvo.harnit import executer

    results = {}
    real = executer.execute

    def spy(item):
        real(item)
        results[str(item.uid)] = item.result
    monkeypatch.setattr(executer, 'execute', spy)
    runs = []

    def start(name):
        script = scripts.load_script(FIXTURES / name)
        run = Background(lambda: scripts.call_script(script)).start()
        runs.append(run)
        return run, script, results

    yield start
    for run in runs:
        for _ in range(3):
            if not run.alive:
                break
            links.answer_all()
            run.thread.join(WAIT / 3)
    executer.reset()
