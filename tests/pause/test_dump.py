"""The connection dump logged before a pause acts under a job with a testbed."""
import logging

import pytest

import fakes

SEP = ['--------', '--------']


class SSHClass:
    class Inner:
        pass


def tables(text):
    """The rows of every table in the dump text, per device."""
    result = []
    current = None
    for line in text.splitlines():
        if not line.startswith('|'):
            continue
        cells = [cell.strip() for cell in line.strip('|').split('|')]
        if cells == ['Device Property', 'Value']:
            current = []
            result.append(current)
        else:
            current.append(cells)
    return result


@pytest.fixture
def dump(pause, job_runtime, caplog):
    def dump(*devices):
        job_runtime.testbed = fakes.FakeTestbed(*devices)
        handler = pause.PauseOnPhrase({'patterns': []})
        caplog.clear()
        caplog.set_level(logging.WARNING, logger='zelvo.harnit.utils.pause')
        handler._dump_connections()
        records = [r for r in caplog.records if r.name == 'zelvo.harnit.utils.pause']
        assert len(records) == 1 and records[0].levelno == logging.WARNING
        return records[0].getMessage()
    return dump


def test_one_record_banner_then_each_device(pause, dump):
    active = {'cli': fakes.FakeConnection(spawn_command='telnet 10.0.0.1 23'),
              'vty': fakes.FakeConnection(connected=False)}
    r1 = fakes.FakeDevice('r1', alias='core', active=active, connections={
        'a': {'class': SSHClass.Inner, 'ip': '10.0.0.1', 'protocol': 'telnet', 'port': 23,
              'command': 'telnet 10.0.0.1 23'},
        'b': {'protocol': 'ssh', 'ip': 'fe80::1', 'port': 22},
        'c': {'ip': '10.0.0.9'}})
    r2 = fakes.FakeDevice('r2', connections={'v6': {'protocol': 'ssh', 'ip': '2001:db8::5'},
                                             'name': {'protocol': 'ssh', 'ip': 'r2.lab', 'port': 2222}})
    text = dump(r1, r2)
    assert text.startswith(pause.CONNECTION_DUMP_BANNER + '\n+')
    assert pause.CONNECTION_DUMP_BANNER == '\n' + '-' * 80 + '\nPause On Phrase: Connection Information\n'
    first, second = tables(text)
    assert first == [
        ['Name', 'r1'], ['Alias', 'core'],
        ['Active Connection', 'cli'], ['Status', 'Connected'], ['Spawn Command', 'telnet 10.0.0.1 23'],
        ['Active Connection', 'vty'], ['Status', 'Disconnected'],
        SEP,
        ['Connection Alias', 'a'], ['Class', 'SSHClass.Inner'], ['IP', '10.0.0.1'],
        ['Protocol', 'telnet'], ['Port', '23'], ['Command', 'telnet 10.0.0.1 23'], SEP,
        ['Connection Alias', 'b'], ['IP', 'fe80::1'], ['Protocol', 'ssh'], ['Port', '22'], SEP,
        ['Connection Alias', 'c'], ['IP', '10.0.0.9'], SEP,
        # only the last connection with both a protocol and an address gives the URL
        ['URL', 'ssh://[fe80::1]:22']]
    assert second == [
        ['Name', 'r2'], ['Alias', 'r2'], SEP,
        ['Connection Alias', 'v6'], ['IP', '2001:db8::5'], ['Protocol', 'ssh'], SEP,
        ['Connection Alias', 'name'], ['IP', 'r2.lab'], ['Protocol', 'ssh'], ['Port', '2222'], SEP,
        # a host name is written as it stands
        ['URL', 'ssh://r2.lab:2222']]


@pytest.mark.parametrize('connections, url', [
    ({'a': {'protocol': 'ssh', 'ip': '2001:db8::5'}}, 'ssh://[2001:db8::5]'),
    ({'a': {'protocol': 'telnet', 'ip': '192.0.2.1', 'port': 2003}}, 'telnet://192.0.2.1:2003'),
    ({'a': {'protocol': 'ssh', 'ip': 'switch-1.example', 'port': 22}}, 'ssh://switch-1.example:22'),
    ({'a': {'protocol': 'ssh'}, 'b': {'ip': '192.0.2.1'}}, None),
    ({}, None),
])
def test_url_row(dump, connections, url):
    [rows] = tables(dump(fakes.FakeDevice('r1', connections=connections)))
    urls = [value for label, value in rows if label == 'URL']
    assert urls == ([url] if url else [])
    assert rows[:3] == [['Name', 'r1'], ['Alias', 'r1'], SEP]


def test_failing_dump_is_reported_and_the_action_still_runs(pause, attach, run_script, job_runtime,
                                                            caplog):
    class Broken:
        name = alias = 'broken'
        connectionmgr = None  # no connections: the dump fails
        connections = {}
    job_runtime.testbed = fakes.FakeTestbed()
    job_runtime.testbed.devices = {'broken': Broken()}
    handler = pause.PauseOnPhrase({'patterns': [{'pattern': 'ERR 4'}]})
    calls = []
    handler.action = lambda **kw: calls.append(kw['message'])
    attach(handler)
    caplog.set_level(logging.WARNING, logger='zelvo.harnit.utils.pause')
    run_script('logging_script.py')
    assert calls == ['bravo says ERR 4']
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ['Connection information could not be dumped']
    assert errors[0].exc_info[0] is AttributeError


def test_dump_only_with_a_testbed(pause, attach, run_script, job_runtime, caplog):
    handler = pause.PauseOnPhrase({'patterns': [{'pattern': 'ERR 4'}]})
    handler.action = lambda **kw: None
    attach(handler)
    caplog.set_level(logging.WARNING, logger='zelvo.harnit.utils.pause')
    run_script('logging_script.py')
    assert not any('Connection Information' in r.getMessage() for r in caplog.records)
    job_runtime.testbed = fakes.FakeTestbed(fakes.FakeDevice('r1'))
    caplog.clear()
    run_script('logging_script.py')
    texts = [r.getMessage() for r in caplog.records if r.name == 'zelvo.harnit.utils.pause']
    assert texts[0].startswith('\nPause message ') and texts[1].startswith(pause.CONNECTION_DUMP_BANNER)
    assert len(texts) == 2
