"""E-mail of the shared utilities (stand-in).

``EmailMsg(from_addrs, to_addrs, subject, body)`` is one plain-text message.
``from_addrs`` is the sender address, ``to_addrs`` a recipient address or
a list of them (a text may hold several separated by commas or spaces).
``send()`` delivers it through the standard library's SMTP client to the
host and port read from the configuration at the moment of sending
(``email.smtp.host``, default "localhost"; ``email.smtp.port``, default 25;
``email.smtp.timeout`` seconds, default 10).  Assigning ``mailbody`` changes
the body the next ``send()`` delivers; sender, recipients and subject stay.
Errors of building or sending the message propagate to the caller.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import re
import smtplib
from email.message import EmailMessage

from zelvo.configuration import configuration

__all__ = ['EmailMsg', 'CFG_SMTP_HOST', 'CFG_SMTP_PORT', 'CFG_SMTP_TIMEOUT']

CFG_SMTP_HOST = 'email.smtp.host'
CFG_SMTP_PORT = 'email.smtp.port'
CFG_SMTP_TIMEOUT = 'email.smtp.timeout'
DEFAULT_SMTP_HOST = 'localhost'
DEFAULT_SMTP_PORT = 25
DEFAULT_SMTP_TIMEOUT = 10


def _addresses(value):
    if value is None:
        return []
    if isinstance(value, str):
        return [a for a in re.split(r'[,\s]+', value) if a]
    result = []
    for item in value:
        result.extend(_addresses(item))
    return result


class EmailMsg(object):
    """One plain-text e-mail message."""

    def __init__(self, from_addrs, to_addrs, subject, body):
        self.from_addrs = from_addrs
        self.to_addrs = to_addrs
        self.subject = subject
        self.mailbody = body

    def message(self):
        """The message as the standard library's ``EmailMessage``."""
        msg = EmailMessage()
        senders = _addresses(self.from_addrs)
        msg['From'] = ', '.join(senders)
        msg['To'] = ', '.join(_addresses(self.to_addrs))
        msg['Subject'] = str(self.subject)
        msg.set_content(str(self.mailbody))
        return msg

    def send(self):
        """Deliver the message to the configured SMTP server."""
        msg = self.message()
        recipients = _addresses(self.to_addrs)
        if not recipients:
            raise ValueError('an e-mail needs at least one recipient')
        senders = _addresses(self.from_addrs)
        host = configuration.get(CFG_SMTP_HOST, DEFAULT_SMTP_HOST)
        port = int(configuration.get(CFG_SMTP_PORT, DEFAULT_SMTP_PORT))
        timeout = float(configuration.get(CFG_SMTP_TIMEOUT, DEFAULT_SMTP_TIMEOUT))
        with smtplib.SMTP(host, port, timeout=timeout) as smtp:
            smtp.send_message(msg, from_addr=senders[0] if senders else '',
                              to_addrs=recipients)
        return msg
