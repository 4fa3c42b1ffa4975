"""The interaction page over HTTP: the page, the choices, the thank-you and
400 pages, the secret path, bad posts, timeouts and the server's lifetime."""

import itertools
import logging
import socket
import threading

import pytest

from .conftest import RESULTS, WAIT


@pytest.fixture
def make(interaction, web_config, section):
    def make(**kwargs):
        kwargs.setdefault('timeout', WAIT * 2)
        return interaction.WebInteraction('Check the LEDs', 'Are all port <LEDs> green?',
                                          section, **kwargs)
    return make


def test_answer_ends_the_wait_with_the_choice_and_reason(make, hosted, section):
    obj = make()
    run, page = hosted(obj)
    assert page.host == '127.0.0.1' and page.port == obj.port != 0
    assert page.link == obj.web_link == 'http://127.0.0.1:%d/%s' % (obj.port, obj.token)

    status, headers, body = page.request()
    assert status == 200
    assert headers['Content-type'] == 'text/html; charset=utf-8'
    assert '<meta charset="utf-8">' in body
    assert 'Are all port &lt;LEDs&gt; green?' in body   # the page stays escaped
    for choice in RESULTS:
        assert 'value="%s"' % choice in body
    assert 'action="/%s"' % obj.token in body

    status, _, body = page.post({'choice': 'passed', 'reason': 'all green'})
    assert status == 200
    assert body == '<html><body><p>Thank you, you may now close the browser.</p></body></html>'
    run.join()
    assert section.calls == [('passed', 'all green')]
    assert run.value is None and run.error is None


def test_server_is_closed_after_the_wait(make, hosted):
    obj = make()
    run, page = hosted(obj)
    page.post({'choice': 'failed'})
    run.join()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((page.host, page.port), timeout=WAIT).close()


@pytest.mark.parametrize('method', ['GET', 'POST'])
@pytest.mark.parametrize('path', ['/', '/favicon.ico', '/wrong-token', '/{token}x', '/{token}/x'])
def test_other_paths_get_404_and_never_touch_the_result(make, hosted, section, method, path):
    obj = make()
    run, page = hosted(obj)
    body = 'choice=passed&reason=sneaky' if method == 'POST' else None
    status, headers, text = page.request(method, path.format(token=obj.token), body,
                                         {'Content-Type': 'application/x-www-form-urlencoded'})
    assert status == 404 and 'NOT_FOUND' in text
    assert headers['X-Frame-Options'] == 'DENY'
    assert obj.server.results is None and run.alive
    page.post({'choice': 'blocked', 'reason': 'real'})
    run.join()
    assert section.calls == [('blocked', 'real')]


def test_query_after_the_page_path_still_serves_it(make, hosted):
    obj = make()
    run, page = hosted(obj)
    assert page.request(path=page.path + '?from=mail')[0] == 200


@pytest.mark.parametrize('status_path', ['page', 'thanks', 'bad', 'missing'])
def test_every_answer_carries_the_protective_headers(make, hosted, status_path):
    obj = make()
    run, page = hosted(obj)
    if status_path == 'page':
        _, headers, _ = page.request()
    elif status_path == 'bad':
        _, headers, _ = page.post({'reason': 'no choice'})
    elif status_path == 'missing':
        _, headers, _ = page.request(path='/')
    else:
        _, headers, _ = page.post({'choice': 'passed'})
    assert headers['X-Frame-Options'] == 'DENY'
    assert headers['Cache-Control'] == 'no-store'
    assert headers['Referrer-Policy'] == 'no-referrer'


@pytest.mark.parametrize('form', [
    {'reason': 'forgot', 'comments': 'none'},
    {'choice': '', 'reason': 'empty'},
    {},
])
def test_post_without_a_choice_gets_400_and_the_wait_goes_on(make, hosted, section, form):
    obj = make()
    run, page = hosted(obj)
    status, _, body = page.post(form)
    assert status == 400
    assert body == ('<html><body><p>ERROR: 400: BAD_REQUEST - Missing required data for test.'
                    '<br><br><a href="/%s">Click here to go back.</a></p></body></html>' % obj.token)
    assert obj.server.results is None and run.alive
    page.post({'choice': 'skipped', 'reason': 'second try'})
    run.join()
    assert section.calls == [('skipped', 'second try')]


@pytest.mark.parametrize('choice', ['Passed', 'maybe', 'PASSED'])
def test_unknown_choice_ends_the_wait_errored(make, hosted, section, harnit_logs, choice):
    obj = make()
    run, page = hosted(obj)
    status, _, _ = page.post({'choice': choice, 'reason': 'r', 'comments': 'not logged'})
    assert status == 200
    run.join()
    assert section.calls == [('errored', 'Missing/Invalid results from server')]
    assert 'Comments from interaction:' not in harnit_logs.messages


@pytest.mark.parametrize('body, expected', [
    ('choice=failed&choice=passed&reason=first&reason=second', ('failed', 'first')),
    ('choice=passed&reason=', ('passed', None)),
    ('choice=passx', ('passx', None)),
    ('choice=errored&reason=caf%C3%A9+%E2%9C%93', ('errored', 'café ✓')),
    ('noequals&choice=aborted&reason=a+b', ('aborted', 'a b')),
])
def test_form_fields(make, hosted, section, body, expected):
    obj = make()
    run, page = hosted(obj)
    assert page.post(body)[0] == 200
    run.join()
    assert section.calls == [expected]


def test_comments_are_logged_with_escapes_decoded(make, hosted, harnit_logs):
    obj = make()
    run, page = hosted(obj)
    page.post({'choice': 'passed', 'comments': r'port 1\nport 2\tok'})
    run.join()
    records = [r for r in harnit_logs.records if r.name == 'zelvo.harnit.utils.interaction'
               and r.levelno == logging.INFO]
    messages = [r.getMessage() for r in records]
    i = messages.index('Comments from interaction:')
    assert messages[i + 1] == 'port 1\nport 2\tok'


@pytest.mark.parametrize('request_bytes', [
    # no Content-Length
    b'POST {path} HTTP/1.0\r\n\r\nchoice=passed',
    # not an integer
    b'POST {path} HTTP/1.0\r\nContent-Length: ten\r\n\r\nchoice=passed',
    # body not UTF-8
    b'POST {path} HTTP/1.0\r\nContent-Length: {n}\r\n\r\nchoice=pa\xffssed',
    # comments ending in a single backslash
    b'POST {path} HTTP/1.0\r\nContent-Length: {n}\r\n\r\nchoice=passed&comments=ab%5C',
])
def test_broken_posts_get_no_answer_and_the_wait_goes_on(make, hosted, section, request_bytes):
    obj = make()
    run, page = hosted(obj)
    body = request_bytes.split(b'\r\n\r\n', 1)[1]
    answer = page.raw(request_bytes.replace(b'{path}', page.path.encode())
                      .replace(b'{n}', str(len(body)).encode()))
    assert answer == b''
    assert obj.server.results is None and run.alive
    page.post({'choice': 'passed'})
    run.join()
    assert section.calls == [('passed', None)]


@pytest.mark.parametrize('length', ['65537', '-1', '99999999999999999999999'])
def test_out_of_bounds_length_gets_400_without_reading_the_body(make, hosted, section, length):
    obj = make()
    run, page = hosted(obj)
    # no body follows: reading it would wait for bytes that never come
    answer = page.raw(('POST %s HTTP/1.0\r\nContent-Length: %s\r\n\r\n' % (page.path, length)).encode())
    assert answer.startswith(b'HTTP/1.0 400 Bad Request\r\n')
    assert b'BAD_REQUEST' in answer
    assert run.alive
    page.post({'choice': 'passed'})
    run.join()
    assert section.calls == [('passed', None)]


def test_largest_allowed_body_is_read(make, hosted, section):
    obj = make()
    run, page = hosted(obj)
    body = 'choice=passed&reason=ok&comments=' + 'x' * (65536 - 33)
    assert len(body) == 65536
    assert page.post(body)[0] == 200
    run.join()
    assert section.calls == [('passed', 'ok')]


def test_idle_connection_cannot_hold_the_wait_past_its_deadline(make, hosted, section):
    obj = make(timeout=1)
    run, page = hosted(obj)
    with socket.create_connection((page.host, page.port), timeout=WAIT):
        # connected and silent: the server gives up on it and the deadline holds
        run.join()
    assert section.calls == [('blocked', 'Timed out waiting for human interaction.')]


class Drip:
    """A client that connects and sends its request line one byte every
    1.5 seconds, never ending it, until the block ends."""

    def __init__(self, page):
        self.page = page
        self.stop = threading.Event()

    def __enter__(self):
        self.sock = socket.create_connection((self.page.host, self.page.port), timeout=WAIT)
        self.thread = threading.Thread(target=self._drip, daemon=True)
        self.thread.start()
        return self

    def _drip(self):
        line = itertools.chain(b'GET ' + self.page.path.encode(), itertools.repeat(ord('x')))
        for byte in line:
            try:
                self.sock.send(bytes([byte]))
            except OSError:
                return
            if self.stop.wait(1.5):
                return

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(WAIT)
        self.sock.close()


def test_slow_client_cannot_hold_the_wait_past_its_deadline(make, hosted, section):
    obj = make(timeout=2)
    run, page = hosted(obj)
    with Drip(page):
        # the deadline, the last poll and a request's own limit, loosely
        run.join(10)
    assert section.calls == [('blocked', 'Timed out waiting for human interaction.')]


def test_slow_client_cannot_keep_others_off_the_page(make, hosted, section):
    obj = make()
    run, page = hosted(obj)
    with Drip(page):
        status, _, text = page.request()
        assert status == 200 and 'Check the LEDs' in text
        assert page.post({'choice': 'passed'})[0] == 200
    run.join()
    assert section.calls == [('passed', None)]


def test_unsupported_method_is_refused(make, hosted):
    obj = make()
    run, page = hosted(obj)
    status, headers, _ = page.request('PUT', body='choice=passed')
    assert status == 501
    assert headers['X-Frame-Options'] == 'DENY'
    assert run.alive


@pytest.mark.parametrize('given, expected', [
    (None, 'blocked'),
    ('FAILED', 'failed'),
    ('passx', 'passx'),
    ('bogus', 'blocked'),
])
def test_timeout_result(make, hosted, section, given, expected):
    obj = make(timeout='0', timeout_result=given)
    assert obj.timeout_result == expected
    run, page = hosted(obj)
    run.join()
    assert section.calls == [(expected, 'Timed out waiting for human interaction.')]


def test_second_interact_on_the_same_object(make, hosted, section):
    obj = make()
    run, page = hosted(obj)
    first_token, first_port = obj.token, obj.port
    page.post({'choice': 'failed', 'reason': 'one'})
    run.join()

    run, again = hosted(obj)
    assert obj.port == first_port and obj.token != first_token
    assert again.request(path='/' + first_token)[0] == 404
    again.post({'choice': 'passed', 'reason': 'two'})
    run.join()
    assert section.calls == [('failed', 'one'), ('passed', 'two')]


def test_busy_port_fails_before_any_e_mail(interaction, web_config, section, monkeypatch):
    sent = []
    monkeypatch.setattr(interaction, 'EmailMsg', lambda *a: sent.append(a))
    with socket.socket() as busy:
        busy.bind(('127.0.0.1', 0))
        busy.listen(1)
        obj = interaction.WebInteraction('s', 'm', section, port=busy.getsockname()[1],
                                         no_email=False, to_address='x', from_address='y')
        with pytest.raises(OSError):
            obj.interact()
    assert sent == [] and section.calls == []


def test_result_method_raising_passes_out_after_the_server_closed(interaction, web_config, hosted):
    class Ended(Exception):
        pass

    class Raising:
        def passed(self, reason):
            raise Ended(reason)

    obj = interaction.WebInteraction('s', 'm', Raising(), timeout=WAIT * 2)
    run, page = hosted(obj)
    page.post({'choice': 'passed', 'reason': 'done'})
    run.join()
    assert isinstance(run.error, Ended) and run.error.args == ('done',)
    assert obj.server.socket.fileno() == -1


def test_request_lines_are_logged_at_debug(make, hosted, harnit_logs):
    obj = make()
    run, page = hosted(obj)
    page.request(path='/nothing')
    page.post({'choice': 'passed'})
    run.join()
    lines = [r.getMessage() for r in harnit_logs.records
             if r.name == 'zelvo.harnit.utils.interaction' and r.levelno == logging.DEBUG]
    assert any('"GET /nothing HTTP/1.1" 404' in line for line in lines)


# ------------------------------------------------------------ construction
@pytest.mark.parametrize('host, port, configured, expected', [
    (None, None, {}, ('', 0)),
    ('', 0, {'interaction.server.host': '127.0.0.1', 'interaction.server.port': 8080},
     ('127.0.0.1', 8080)),
    ('localhost', 9090, {'interaction.server.host': '127.0.0.1'}, ('localhost', 9090)),
])
def test_bind_address(interaction, configuration, section, host, port, configured, expected):
    configuration.update(configured)
    obj = interaction.WebInteraction('s', 'm', section, host=host, port=port)
    assert (obj.host, obj.port) == expected
    assert obj.server is None and obj.result_choices is interaction.STATUS_RESULTS
    assert obj.server_cls is interaction.WebInteractionTCPServer
    assert obj.http_handler_cls is interaction.WebInteractionHTTPHandler


@pytest.mark.parametrize('given, page', [
    (None, None),
    ('', None),
    ('my_page.html', 'my_page.html'),
    ('<p>{{ subject }} {{ message }} {{ port }}</p>', '<p>s &lt;m&gt; 0</p>'),
    ('{% extends default_web_template %}{% block title %}Mine{% endblock %}', 'extended'),
])
def test_page_template(make_plain, hosted, given, page):
    obj = make_plain(web_template=given)
    run, client = hosted(obj)
    body = client.request()[2]
    if page is None:
        assert obj.web_template is obj.default_web_template
        assert 'name="choice"' in body
    elif page == 'extended':
        assert '<title>Mine</title>' in body and 'name="choice"' in body
    else:
        assert body == page


@pytest.fixture
def make_plain(interaction, web_config, section):
    def make(**kwargs):
        return interaction.WebInteraction('s', '<m>', section, timeout=WAIT * 2, **kwargs)
    return make


def test_timeout_result_must_be_text(interaction, section):
    with pytest.raises(AttributeError):
        interaction.WebInteraction('s', 'm', section, timeout_result=5)


def test_link_uses_the_concrete_bind_address(interaction, web_config, section, hosted):
    class Elsewhere(interaction.WebInteraction):
        def _get_ip_address(self):
            return '192.0.2.7'
    obj = Elsewhere('s', 'm', section, timeout=WAIT * 2)
    assert obj.ip_address == '192.0.2.7'
    run, page = hosted(obj)
    assert page.link.startswith('http://127.0.0.1:%d/' % obj.port)


def test_local_address_without_a_route_is_loopback(interaction, section, monkeypatch):
    import socket as real_socket

    class NoRoute:
        def __init__(self, *args):
            self.closed = False

        def connect(self, address):
            raise OSError('Network is unreachable')

        def close(self):
            self.closed = True

    class FakeSocketModule:
        AF_INET, SOCK_DGRAM = real_socket.AF_INET, real_socket.SOCK_DGRAM
        made = []

        @classmethod
        def socket(cls, *args):
            cls.made.append(NoRoute(*args))
            return cls.made[-1]

    monkeypatch.setattr(interaction, 'socket', FakeSocketModule)
    obj = interaction.WebInteraction('s', 'm', section)
    assert obj.ip_address == '127.0.0.1'
    assert FakeSocketModule.made[0].closed


@pytest.mark.parametrize('results, expected', [
    ({'choice': 'passed', 'reason': 'r', 'comments': 'c'}, ('passed', 'r')),
    ({'choice': 'aborted'}, ('aborted', None)),
    ({'choice': 5}, ('errored', 'Missing/Invalid results from server')),
    ({'reason': 'no choice'}, ('errored', 'Missing/Invalid results from server')),
    ({}, ('errored', 'Missing/Invalid results from server')),
    # not a mapping: an ordinary error, nothing called
    (['choice'], TypeError),
])
def test_handle_results(interaction, section, results, expected):
    obj = interaction.WebInteraction('s', 'm', section)
    if expected is TypeError:
        with pytest.raises(TypeError):
            obj._handle_results(results)
        assert section.calls == []
        return
    assert obj._handle_results(results) is None
    assert section.calls == [expected]


def test_server_needs_its_page(interaction):
    with pytest.raises(TypeError):
        interaction.WebInteractionTCPServer(('127.0.0.1', 0), interaction.WebInteractionHTTPHandler)
    server = interaction.WebInteractionTCPServer(('127.0.0.1', 0), interaction.WebInteractionHTTPHandler,
                                                 html_layout='<p>x</p>')
    try:
        assert (server.results, server.html_layout, server.token) == (None, '<p>x</p>', None)
    finally:
        server.server_close()
