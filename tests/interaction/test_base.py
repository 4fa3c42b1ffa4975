"""Interaction settings (arguments, configuration, defaults), the waiting
item's names, the notification e-mail's texts and the wait through the
hooks, on a scripted interaction that needs no server."""

import getpass
import subprocess
import sys
import weakref

import jinja2
import pytest

from zelvo.harnit.base import TestItem as Item

from .conftest import WAIT


class Clock:
    """A clock that moves `step` seconds on every monotonic reading; the
    wall clock (which can jump) must not be read for a deadline."""

    def __init__(self, step):
        self.step = step
        self.now = 0.0

    def monotonic(self):
        self.now += self.step
        return self.now

    def time(self):
        raise AssertionError('a deadline read the wall clock')


@pytest.fixture
def scripted(interaction, configuration):
    configuration['interaction.email.disable'] = True

    class Scripted(interaction.BaseInteraction):
        """Answers from a list, one per check; records the hooks called."""

        def __init__(self, *args, answers=(), **kwargs):
            super().__init__('subject', 'message', None, *args, **kwargs)
            self.answers = list(answers)
            self.calls = []

        def _setup_interact(self):
            self.calls.append('setup')

        def _check_interact(self):
            self.calls.append('check')
            answer = self.answers.pop(0) if self.answers else None
            if isinstance(answer, BaseException):
                raise answer
            return answer

        def _teardown_interact(self):
            self.calls.append('teardown')

        def _handle_results(self, results):
            self.calls.append(('results', results))
            return 'answered'

        def _handle_timeout(self):
            self.calls.append('timeout')
            return 'timed out'

        def _send_email(self):
            self.calls.append('email')

    return Scripted


# ------------------------------------------------------------------ settings
@pytest.mark.parametrize('given, configured, expected', [
    (None, None, 3600.0),
    (0, None, 3600.0),
    ('', None, 3600.0),
    (None, 30, 30.0),
    (0, '12.5', 12.5),
    (5, 30, 5.0),
    ('0', None, 0.0),
    ('inf', None, float('inf')),
    (-2, None, -2.0),
])
def test_timeout(interaction, configuration, given, configured, expected):
    if configured is not None:
        configuration['interaction.timeout.time'] = configured
    obj = interaction.BaseInteraction('s', 'm', None, timeout=given)
    assert obj.timeout == expected and type(obj.timeout) is float


@pytest.mark.parametrize('given, error', [('soon', ValueError), ({'a': 1}, TypeError)])
def test_bad_timeout_fails_the_constructor(interaction, given, error):
    with pytest.raises(error):
        interaction.BaseInteraction('s', 'm', None, timeout=given)


@pytest.mark.parametrize('no_email, configured, expected', [
    (None, None, False),
    (None, True, True),
    (False, True, False),
    (True, None, True),
    (0, True, 0),
])
def test_email_switch(interaction, configuration, no_email, configured, expected):
    if configured is not None:
        configuration['interaction.email.disable'] = configured
    obj = interaction.BaseInteraction('s', 'm', None, no_email=no_email)
    assert obj.email_disabled is expected or obj.email_disabled == expected


@pytest.mark.parametrize('given, configured, expected', [
    (None, None, 'login'),
    ('', None, 'login'),
    ('', 'lab@example.org', 'lab@example.org'),
    ('me@example.org', 'lab@example.org', 'me@example.org'),
])
def test_addresses(interaction, configuration, monkeypatch, given, configured, expected):
    monkeypatch.setattr(getpass, 'getuser', lambda: 'login')
    if configured is not None:
        configuration['interaction.email.from'] = configured
        configuration['interaction.email.to'] = configured
    obj = interaction.BaseInteraction('s', 'm', None, from_address=given, to_address=given)
    assert obj.email_from_address == obj.email_to_address == expected


def test_login_name_is_looked_up_only_when_no_address_is_configured(interaction, configuration,
                                                                     monkeypatch):
    def no_login():
        raise OSError('no login name')
    monkeypatch.setattr(getpass, 'getuser', no_login)
    configuration['interaction.email.from'] = 'lab@example.org'
    configuration['interaction.email.to'] = 'ops@example.org'
    obj = interaction.BaseInteraction('s', 'm', None)
    assert (obj.email_from_address, obj.email_to_address) == ('lab@example.org', 'ops@example.org')
    del configuration['interaction.email.to']
    with pytest.raises(OSError):
        interaction.BaseInteraction('s', 'm', None)


def test_constructor_arguments(interaction):
    with pytest.raises(TypeError):
        interaction.BaseInteraction('s', 'm')
    with pytest.raises(TypeError):
        interaction.BaseInteraction('s', 'm', None, 10)
    with pytest.raises(TypeError):
        interaction.BaseInteraction('s', 'm', None, colour='red')
    obj = interaction.BaseInteraction(subject='s', message='m', section=None, timeout_result='failed')
    assert (obj.subject, obj.message, obj.section, obj.timeout_result) == ('s', 'm', None, 'failed')


# --------------------------------------------------------------- e-mail texts
@pytest.fixture
def mails(interaction, monkeypatch):
    sent = []

    class Message:
        def __init__(self, *args):
            self.args = args

        def send(self):
            sent.append(self.args)
    monkeypatch.setattr(interaction, 'EmailMsg', Message)
    return sent


class Named:
    def __init__(self, name):
        self.name = name

    def __str__(self):
        return self.name


def test_default_subject_and_empty_body(interaction, mails):
    obj = interaction.BaseInteraction('LEDs <green>?', 'm', Named('STEP 1: a & b'),
                                      from_address='f', to_address='t')
    obj._send_email()
    # plain text: nothing HTML-escaped
    assert mails == [('f', 't', '<Zelvo> STEP 1: a & b: LEDs <green>?', '')]


def test_subject_and_body_texts_are_templates_over_the_attributes(interaction, mails):
    obj = interaction.BaseInteraction('s', 'look <here>', None, from_address='f', to_address='t',
                                      email_subject='[{{ subject }}] {{ missing }}',
                                      email_body='{{ message }} / {{ extra }}')
    obj.extra = 'added later'
    obj._send_email()
    assert mails == [('f', 't', '[s] ', 'look <here> / added later')]


def test_values_are_never_template_source(interaction, mails):
    obj = interaction.BaseInteraction('{{ 7 * 7 }}', '{% raw %}', Named('{{ message }}'),
                                      from_address='f', to_address='t',
                                      email_body='{{ subject }}|{{ message }}')
    obj._send_email()
    assert mails == [('f', 't', '<Zelvo> {{ message }}: {{ 7 * 7 }}', '{{ 7 * 7 }}|{% raw %}')]


def test_compiled_templates_are_used_unchanged(interaction, mails):
    class Custom:
        def render(self, **variables):
            return 'custom %s' % variables['subject']
    subject = Custom()
    obj = interaction.BaseInteraction('s', 'm', None, email_subject=subject, email_body=Custom(),
                                      from_address='f', to_address='t')
    assert obj.email_subject is subject
    obj._send_email()
    assert mails == [('f', 't', 'custom s', 'custom s')]


def test_configured_subject_is_compiled_in_the_sandbox(interaction, configuration, mails):
    configuration['interaction.email.subject'] = 'Lab: {{ subject }} <{{ section_name_short }}>'
    obj = interaction.BaseInteraction('s', 'm', Named('x'), from_address='f', to_address='t')
    obj._send_email()
    assert mails == [('f', 't', 'Lab: s <x>', '')]

    configuration['interaction.email.subject'] = "{{ subject.__class__.__mro__[1].__subclasses__() }}"
    obj = interaction.BaseInteraction('s', 'm', None, from_address='f', to_address='t')
    with pytest.raises(jinja2.exceptions.SecurityError):
        obj._send_email()


def test_bad_template_text_fails_the_constructor(interaction):
    with pytest.raises(jinja2.exceptions.TemplateSyntaxError):
        interaction.BaseInteraction('s', 'm', None, email_subject='{{ unclosed')


# ------------------------------------------------------------- section names
class Chain:
    def __init__(self, parent=None):
        self.parent = parent


class Looping:
    @property
    def parent(self):
        return self


class OddClass:
    __class__ = property(lambda self: 'not a class')
    parent = None


@pytest.mark.parametrize('make, expected', [
    (lambda: None, ''),
    (lambda: Chain(Chain(Chain())), ''),
    (lambda: Looping(), ''),
    (lambda: OddClass(), ''),
    (lambda: Item(uid='lonely'), 'lonely'),
    (lambda: Item(uid='inner', parent=Chain(Item(uid='outer'))), 'outer - inner'),
])
def test_section_names_of_other_kinds(interaction, make, expected):
    obj = interaction.BaseInteraction('s', 'm', make())
    assert obj.section_name == expected


def test_section_name_sees_through_a_weak_proxy(interaction):
    outer = Item(uid='outer')
    inner = Item(uid='inner', parent=outer)
    obj = interaction.BaseInteraction('s', 'm', weakref.proxy(inner))
    assert obj.section_name == 'outer - inner' and obj.section_name_short == 'inner'


def test_parents_that_come_back_end_the_name(interaction):
    first = Item(uid='first')
    second = Item(uid='second', parent=first)
    first.parent = second
    obj = interaction.BaseInteraction('s', 'm', second)
    assert obj.section_name == 'first - second'


# ------------------------------------------------------------------ the wait
@pytest.mark.parametrize('timeout, answers, checks, outcome', [
    # "0": one check, then the timeout
    ('0', [], 1, 'timeout'),
    (-1, [], 1, 'timeout'),
    ('0', [{'choice': 'passed'}], 1, ('results', {'choice': 'passed'})),
    # an empty answer keeps the wait going and reaches the results handler
    ('0', [{}], 1, ('results', {})),
    ('inf', [None, {}, None, {'choice': 'x'}], 4, ('results', {'choice': 'x'})),
])
def test_wait(scripted, timeout, answers, checks, outcome):
    obj = scripted(timeout=timeout, answers=answers)
    value = obj.interact()
    assert obj.calls == ['setup'] + ['check'] * checks + ['teardown', outcome]
    assert value == ('timed out' if outcome == 'timeout' else 'answered')


def test_deadline_counts_on_the_monotonic_clock(interaction, scripted, monkeypatch):
    monkeypatch.setattr(interaction, 'time', Clock(step=4))
    obj = scripted(timeout=10)
    assert obj.interact() == 'timed out'
    # read at 4 (deadline 14), checks at 8, 12 and 16
    assert obj.calls.count('check') == 3


def test_e_mail_goes_after_setup_unless_disabled(scripted):
    obj = scripted(timeout='0', no_email=False)
    obj.interact()
    assert obj.calls[:3] == ['setup', 'email', 'check']


def test_e_mail_failure_is_logged_and_the_wait_goes_on(interaction, configuration, harnit_logs):
    class Failing(interaction.BaseInteraction):
        checked = 0

        def _check_interact(self):
            self.checked += 1
            return {'choice': 'passed'}

        def _handle_results(self, results):
            return results

    configuration['email.smtp.host'] = '127.0.0.1'
    configuration['email.smtp.port'] = 1   # nothing listens there
    obj = Failing('s', 'm', None, timeout='inf', no_email=False, from_address='f', to_address='t')
    assert obj.interact() == {'choice': 'passed'} and obj.checked == 1
    assert any(r.levelname == 'ERROR' and 'Could not send the interaction e-mail' in r.getMessage()
               for r in harnit_logs.records)


@pytest.mark.parametrize('error', [RuntimeError('check broke'), KeyboardInterrupt()])
def test_teardown_runs_when_the_wait_ends_by_an_exception(scripted, error):
    obj = scripted(timeout='inf', answers=[None, error])
    with pytest.raises(type(error)):
        obj.interact()
    assert obj.calls == ['setup', 'check', 'check', 'teardown']


def test_failing_teardown_keeps_the_first_error_as_context(scripted):
    class BrokenTeardown(scripted):
        def _teardown_interact(self):
            raise ValueError('teardown broke')
    obj = BrokenTeardown(timeout='inf', answers=[RuntimeError('check broke')])
    with pytest.raises(ValueError) as info:
        obj.interact()
    assert isinstance(info.value.__context__, RuntimeError)


# An interrupt half a second into a wait that would last an hour (or for
# ever); run in a child, since a wait that does not see it holds the process.
# The child takes Ctrl-C as Python does by default, whatever it inherits (a
# shell's background job starts with it ignored).
INTERRUPTED = """
import os, signal, threading
signal.signal(signal.SIGINT, signal.default_int_handler)
from zelvo.harnit.utils.interaction import BaseInteraction
obj = BaseInteraction('s', 'm', None, timeout=%r, no_email=True)
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    obj.interact()
except KeyboardInterrupt:
    print('interrupted')
"""


@pytest.mark.parametrize('timeout', [None, 'inf'])
def test_interrupt_leaves_the_wait_at_once(timeout):
    out = subprocess.run([sys.executable, '-c', INTERRUPTED % timeout], capture_output=True,
                         text=True, timeout=WAIT)
    assert (out.returncode, out.stdout) == (0, 'interrupted\n'), out.stderr


def test_base_check_rests_within_the_time_left(interaction, configuration):
    class Counting(interaction.BaseInteraction):
        checks = 0

        def _check_interact(self):
            self.checks += 1
            return super()._check_interact()

    obj = Counting('s', 'm', None, timeout=0.5, no_email=True)
    assert obj.interact() is None
    # a handful of resting turns, not a core spinning through the half second
    assert 1 <= obj.checks <= 50


def test_base_hooks_do_nothing(interaction, configuration):
    configuration['interaction.email.disable'] = True
    obj = interaction.BaseInteraction('s', 'm', None, timeout='0')
    assert obj.interact() is None
    assert obj._handle_results({'choice': 'passed'}) is None
