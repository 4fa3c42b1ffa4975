"""The notification e-mail, delivered to a real SMTP server on 127.0.0.1."""

import email
import email.policy
import queue
import socket

import pytest

from zelvo.harnit.base import TestItem as Item
from zelvo.harnit.signals import HarnitPassedSignal

from .conftest import WAIT

controller = pytest.importorskip('aiosmtpd.controller')


class Inbox:
    """The SMTP server's handler: keeps every envelope delivered."""

    def __init__(self):
        self.envelopes = queue.Queue()

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.put(envelope)
        return '250 OK'

    def next(self):
        try:
            return self.envelopes.get(timeout=WAIT)
        except queue.Empty:
            pytest.fail('no e-mail arrived within %s seconds' % WAIT)


def parsed(envelope):
    """The message, with its wire line ends made plain line feeds."""
    raw = envelope.original_content.replace(b'\r\n', b'\n')
    return email.message_from_bytes(raw, policy=email.policy.default)


def free_port():
    with socket.socket() as sock:
        sock.bind(('127.0.0.1', 0))
        return sock.getsockname()[1]


@pytest.fixture
def inbox(web_config):
    box = Inbox()
    server = controller.Controller(box, hostname='127.0.0.1', port=free_port())
    server.start()
    web_config['email.smtp.host'] = '127.0.0.1'
    web_config['email.smtp.port'] = server.port
    web_config['interaction.email.disable'] = False
    yield box
    server.stop()


def test_notification_mail_carries_the_link(interaction, inbox, hosted):
    item = Item(uid='check_leds', parent=Item(uid='lab_script'))
    obj = interaction.WebInteraction('LEDs <green> & lit?', 'Are all port LEDs green?', item,
                                     from_address='harness@example.org',
                                     to_address='ops@example.org', timeout=WAIT * 2)
    run, page = hosted(obj)
    envelope = inbox.next()
    assert envelope.mail_from == 'harness@example.org'
    assert envelope.rcpt_tos == ['ops@example.org']
    message = parsed(envelope)
    # plain text: nothing HTML-escaped
    assert message['Subject'] == '<Zelvo> check_leds: LEDs <green> & lit?'
    assert message.get_content().rstrip('\n') == (
        'lab_script - check_leds:\nLEDs <green> & lit?\n\nAre all port LEDs green?\n\n'
        'Click the link to provide test with required interaction\n\n' + page.link)

    page.post({'choice': 'passed', 'reason': 'seen'})
    run.join()
    assert isinstance(run.error, HarnitPassedSignal) and run.error.result.reason == 'seen'


@pytest.mark.parametrize('kwargs, body', [
    ({}, None),                        # the page's default body
    ({'email_body': None}, ''),
    ({'email_body': 'Go to {{ web_link }}'}, 'Go to {link}'),
])
def test_mail_body(interaction, inbox, hosted, section, kwargs, body):
    obj = interaction.WebInteraction('s', 'm', section, to_address='ops@example.org',
                                     from_address='h@example.org', timeout=WAIT * 2, **kwargs)
    run, page = hosted(obj)
    content = parsed(inbox.next()).get_content().rstrip('\n')
    if body is None:
        assert content.endswith('\n\n' + page.link)
    else:
        assert content == body.format(link=page.link)


def test_unreachable_mail_server_is_logged_and_the_page_still_answers(
        interaction, web_config, hosted, section, harnit_logs):
    web_config['interaction.email.disable'] = False
    web_config['email.smtp.host'] = '127.0.0.1'
    web_config['email.smtp.port'] = free_port()   # nothing listens there
    obj = interaction.WebInteraction('s', 'm', section, to_address='ops@example.org',
                                     from_address='h@example.org', timeout=WAIT * 2)
    run, page = hosted(obj)
    page.post({'choice': 'passed'})
    run.join()
    assert section.calls == [('passed', None)]
    assert any('Could not send the interaction e-mail' in m for m in harnit_logs.messages)
