"""Objects that misbehave in every way reach the public entry points: each
ends in a Python exception (or the specified result), never a crash."""
import logging
import types

import pytest

from zelvo.harnit import executer


class Boom:
    def __str__(self):
        raise RuntimeError('str')

    def __bool__(self):
        raise RuntimeError('bool')

    def __iter__(self):
        raise RuntimeError('iter')

    def strip(self):
        return Boom()

    def startswith(self, prefix):
        raise RuntimeError('startswith')


class RaisingContains(dict):
    def __contains__(self, key):
        raise RuntimeError('contains')


@pytest.mark.parametrize('text, error', [
    (123, AttributeError), (Boom(), TypeError), ('{\udcff}', SyntaxError), ('\0', None),
    ('\udcff', None),
])
def test_translate(pause, text, error):
    if error is None:
        assert pause.PauseOnPhrase.translate_pause_string(text)['action'] == 'pdb'
    else:
        with pytest.raises(error):
            pause.PauseOnPhrase.translate_pause_string(text)


@pytest.mark.parametrize('value, error', [
    ([RaisingContains(pattern=1)], RuntimeError), (Boom(), RuntimeError),
])
def test_check_list(pause, value, error):
    with pytest.raises(error):
        pause.check_list(value)


@pytest.fixture
def running(monkeypatch):
    monkeypatch.setattr(executer, 'stack', type(executer.stack)([types.SimpleNamespace(uid='tc')]))


@pytest.mark.parametrize('record', [
    None, Boom(), types.SimpleNamespace(getMessage=Boom), types.SimpleNamespace(getMessage=lambda: 5),
])
def test_emit_reports_bad_records(pause, running, monkeypatch, record):
    handler = pause.PauseOnPhrase({'patterns': [{'pattern': 'x'}]})
    errors = []
    monkeypatch.setattr(handler, 'handleError', lambda r: errors.append(r))
    handler.emit(record)
    assert errors == [record] and handler._processing is False


@pytest.mark.parametrize('testbed', [
    [types.SimpleNamespace(name='n', alias=1, connections={'a': Boom()},
                           connectionmgr=types.SimpleNamespace(connections={}))],
    [types.SimpleNamespace(name='n', alias=1, connections={},
                           connectionmgr=types.SimpleNamespace(connections={'c': Boom()}))],
    [types.SimpleNamespace(name='n', alias=1, connections={'a': {'class': 5}},
                           connectionmgr=types.SimpleNamespace(connections={}))],
    [types.SimpleNamespace(name='n', alias=1, connections={'a': {'ip': None, 'protocol': Boom()}},
                           connectionmgr=types.SimpleNamespace(connections={}))],
    Boom(),
])
def test_dump_fails_cleanly(pause, job_runtime, testbed, caplog):
    job_runtime.testbed = testbed
    handler = pause.PauseOnPhrase({'patterns': []})
    caplog.clear()
    with pytest.raises((AttributeError, RuntimeError, TypeError)):
        handler._dump_connections()
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


@pytest.mark.parametrize('name, args', [
    ('custom', dict(frame=None, section='s', message='m', pattern='x', pattern_match=None)),
    ('collect', dict(frame=types.SimpleNamespace(f_locals={}), section='s', message='m', pattern='x')),
    ('code', dict(frame=Boom(), section='s', message='m', pattern='x')),
])
def test_actions_with_broken_settings(pause, name, args):
    handler = pause.PauseOnPhrase({'patterns': []})
    handler.custom_data = Boom()
    handler.collection = Boom()
    with pytest.raises(Exception):
        getattr(handler, name)(**args)


def test_trace_dispatch_with_a_non_frame(pause):
    with pytest.raises(AttributeError):
        pause.PausePdb().trace_dispatch(None, 'line', None)


@pytest.mark.parametrize('mark', ['__harnit_infra__', '__zelvo_platform__'])
def test_trace_dispatch_with_a_mark_whose_truth_fails(pause, mark):
    namespace = {mark: Boom()}
    exec('import sys\nframe = sys._getframe()', namespace)
    with pytest.raises(RuntimeError, match='bool'):
        pause.PausePdb().trace_dispatch(namespace['frame'], 'line', None)
