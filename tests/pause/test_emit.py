"""Matching log records against the pause entries, and the custom and
collect actions, with the handler on the root logger around real runs."""
import logging
import pathlib
import sys
import types

import pytest

from zelvo.harnit import executer
from zelvo.harnit import base

FIXTURES = pathlib.Path(__file__).parent / "fixtures"


@pytest.fixture
def actions(monkeypatch):
    monkeypatch.syspath_prepend(str(FIXTURES))
    import custom_actions
    custom_actions.CALLS.clear()
    custom_actions.SEEN.clear()
    yield custom_actions
    custom_actions.CALLS.clear()
    custom_actions.SEEN.clear()


def custom_input(*entries, method='record', **extra):
    return {'action': 'custom', 'custom': dict(module='custom_actions', method=method, **extra),
            'patterns': [dict(e) for e in entries]}


@pytest.fixture
def recorded(pause, monkeypatch):
    """A handler whose action records its keywords instead of pausing."""
    def make(*entries, **kwargs):
        handler = pause.PauseOnPhrase({'patterns': [dict(e) for e in entries], **kwargs})
        calls = []
        handler.action = lambda **kw: calls.append(kw)
        handler.calls = calls
        return handler
    return make


@pytest.mark.parametrize('entries, expected', [
    # (pattern entries, the sections whose message pauses, with the chosen pattern)
    ([{'pattern': r'ERR \d'}],
     [('common_setup.connect', r'ERR \d'), ('Alpha.check', r'ERR \d'), ('Alpha.after', r'ERR \d'),
      ('Bravo.check', r'ERR \d')]),
    ([{'pattern': 'ERR', 'section': '^Alpha'}], [('Alpha.check', 'ERR'), ('Alpha.after', 'ERR')]),
    # an entry whose section expression is not found is skipped for the next one
    ([{'pattern': 'ERR', 'section': r'Alpha\.after'}, {'pattern': 'says ERR', 'section': 'Bravo'}],
     [('Alpha.after', 'ERR'), ('Bravo.check', 'says ERR')]),
    # both entries match: only the first, in input order, acts
    ([{'pattern': 'ERR 2'}, {'pattern': 'alpha'}], [('Alpha.check', 'ERR 2'), ('Alpha.after', 'alpha')]),
    ([{'pattern': 'nothing like this'}], []),
    ([], []),
])
def test_matching_in_running_sections(recorded, attach, run_script, entries, expected):
    handler = attach(recorded(*entries))
    script = run_script('logging_script.py')
    got = [(c['section'], c['pattern']) for c in handler.calls]
    assert got == [(s, p) for s, p in expected]
    for call in handler.calls:
        assert set(call) == {'frame', 'section', 'message', 'pattern', 'pattern_match'}
        assert call['pattern_match'].re.pattern == call['pattern']
        assert call['pattern_match'].string == call['message']
        assert call['frame'].f_code.co_filename == str(FIXTURES / 'logging_script.py')
    assert handler._processing is False
    assert script.module.RUNS == ['common_setup', 'Alpha', 'Alpha.after', 'Bravo', 'common_cleanup']


def test_no_section_running_means_no_pause_and_no_formatting(recorded):
    handler = recorded({'pattern': ''})

    class Record:
        def getMessage(self):
            raise AssertionError('the message was formatted')
    assert not executer.stack
    handler.emit(Record())
    assert handler.calls == [] and handler._processing is False


def test_warning_shows_the_compiled_pattern(recorded, attach, run_script, caplog):
    caplog.set_level(logging.WARNING, logger='zelvo.harnit.utils.pause')
    attach(recorded({'pattern': r'ERR 4'}))
    run_script('logging_script.py')
    warnings = [r.getMessage() for r in caplog.records if r.name == 'zelvo.harnit.utils.pause']
    assert warnings == ["\nPause message re.compile('ERR 4') found: bravo says ERR 4"]


def test_records_of_the_pause_itself_never_pause_again(recorded, attach, run_script):
    logged = []

    def action(**kw):
        # the action logs a matching message: it passes the re-entry guard
        logging.getLogger('zelvo.test').info('again ERR 9')
        logged.append(kw['message'])
    handler = attach(recorded({'pattern': 'ERR'}))
    handler.action = action
    run_script('logging_script.py')
    assert logged == ['setup says ERR 1', 'alpha says ERR 2', 'alpha after says ERR 3', 'bravo says ERR 4']


def test_failing_action_goes_to_handle_error_and_the_next_match_pauses_again(
        recorded, attach, run_script, monkeypatch):
    handler = attach(recorded({'pattern': 'ERR'}))
    errors = []
    monkeypatch.setattr(handler, 'handleError',
                        lambda record: errors.append((record.getMessage(), sys.exc_info()[1])))
    seen = []

    def action(**kw):
        seen.append(kw['section'])
        raise ValueError('broken action')
    handler.action = action
    script = run_script('logging_script.py')
    assert len(seen) == 4 and [m for m, _ in errors] == [
        'setup says ERR 1', 'alpha says ERR 2', 'alpha after says ERR 3', 'bravo says ERR 4']
    assert all(isinstance(e, ValueError) for _, e in errors)
    assert handler._processing is False
    assert str(script.result) == 'passed'


def test_interrupt_in_action_leaves_the_logging_call(recorded, attach, run_script):
    handler = attach(recorded({'pattern': 'ERR 2'}))

    def action(**kw):
        raise KeyboardInterrupt
    handler.action = action
    script = run_script('logging_script.py')
    assert handler._processing is False
    # the interrupt ends the script as aborted: later sections do not run
    assert script.module.RUNS == ['common_setup']
    assert str(script.result) == 'aborted'


# ------------------------------------------------------------------ custom
def test_custom_gets_the_running_section_and_innermost_open_step(
        pause, actions, attach, run_script):
    attach(pause.PauseOnPhrase(custom_input({'pattern': r'ERR [24]'}, extra='value')))
    run_script('logging_script.py')
    assert len(actions.CALLS) == 2
    (alpha, alpha_steps, alpha_kw), (bravo, bravo_steps, bravo_kw) = actions.CALLS
    assert isinstance(alpha, base.TestItem) and str(alpha.uid) == 'check' and str(alpha.parent.uid) == 'Alpha'
    assert str(alpha_steps) == 'STEP 1.1: inner'
    assert set(alpha_kw) == {'extra', 'message', 'pattern_match'}
    assert alpha_kw['extra'] == 'value' and alpha_kw['message'] == 'alpha says ERR 2'
    assert alpha_kw['pattern_match'].group(0) == 'ERR 2'
    # a section whose function takes `section` hands over that same item (a
    # weak proxy: what it names is read while the section runs)
    assert actions.SEEN[1][:2] == ('check', 'Bravo')
    assert bravo_kw['message'] == 'bravo says ERR 4'
    # no step open: the section's own steps object
    assert bravo_steps is not None and actions.SEEN[1][2] is list


def test_custom_is_not_called_outside_a_matching_section(pause, actions, attach, run_script):
    attach(pause.PauseOnPhrase(custom_input({'pattern': 'ERR', 'section': 'Bravo'})))
    logging.getLogger('zelvo.test').info('outside ERR 0')
    run_script('logging_script.py')
    assert [kw['message'] for _, _, kw in actions.CALLS] == ['bravo says ERR 4']


def test_failing_custom_callable_is_reported_and_the_run_goes_on(
        pause, actions, attach, run_script, capsys):
    attach(pause.PauseOnPhrase(custom_input({'pattern': 'ERR 2'}, method='fail')))
    script = run_script('logging_script.py')
    assert actions.CALLS == [('fail', 'section check')] or actions.CALLS[0][0] == 'fail'
    err = capsys.readouterr().err
    assert '--- Logging error ---' in err and 'the custom action broke' in err
    assert script.module.RUNS == ['common_setup', 'Alpha', 'Alpha.after', 'Bravo', 'common_cleanup']


@pytest.mark.parametrize('custom, expect_error', [
    ({}, 'Custom pause action without module and/or method, ignoring'),
    ({'module': 'custom_actions'}, 'Custom pause action without module and/or method, ignoring'),
    ({'method': 'record'}, 'Custom pause action without module and/or method, ignoring'),
])
def test_custom_without_module_or_method(pause, actions, attach, run_script, caplog, custom,
                                         expect_error):
    caplog.set_level(logging.DEBUG, logger='zelvo.harnit.utils.pause')
    handler = pause.PauseOnPhrase({'action': 'custom', 'custom': custom,
                                   'patterns': [{'pattern': 'ERR 4'}]})
    attach(handler)
    run_script('logging_script.py')
    assert actions.CALLS == []
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == [expect_error]
    assert handler.custom_data == custom  # the configured mapping is never changed


def test_custom_keyword_clash_is_reported(pause, actions, attach, run_script, capsys):
    attach(pause.PauseOnPhrase(custom_input({'pattern': 'ERR 4'}, message='mine')))
    run_script('logging_script.py')
    assert actions.CALLS == []
    assert "multiple values for keyword argument 'message'" in capsys.readouterr().err


def test_custom_without_a_test_item_logs_frame_summaries_not_locals(pause, actions, caplog):
    caplog.set_level(logging.DEBUG, logger='zelvo.harnit.utils.pause')
    handler = pause.PauseOnPhrase(custom_input({'pattern': 'x'}))
    caplog.clear()
    password = 'hunter2-secret'  # noqa: F841  (a local that must not reach the log)
    handler.custom(frame=sys._getframe(), section='', message='the message', pattern='x',
                   pattern_match=None)
    assert actions.CALLS == []
    texts = [r.getMessage() for r in caplog.records]
    assert texts[0] == 'Unable to find test item. Stack trace:'
    assert texts[-1] == 'Unable to find test item, skipping custom action for message the message'
    assert any(__file__ in t and 'test_custom_without_a_test_item' in t for t in texts[1:-1])
    assert not any('hunter2' in t for t in texts)


class FakeSteps:
    """A steps object: its children stay a list until it ends."""

    def __init__(self, name, *children, ended=False):
        self.name = name
        self.steps = tuple(children) if ended else list(children)


@pytest.mark.parametrize('tree, expect', [
    (None, None),
    (FakeSteps('section'), 'section'),
    (FakeSteps('section', FakeSteps('1', ended=True)), 'section'),
    (FakeSteps('section', FakeSteps('1', ended=True), FakeSteps('2', FakeSteps('2.1'))), '2.1'),
    (FakeSteps('section', FakeSteps('1', FakeSteps('1.1', ended=True))), '1'),
])
def test_innermost_open_step(pause, actions, monkeypatch, tree, expect):
    item = base.TestItem.__new__(base.TestItem)
    monkeypatch.setattr(base.TestItem, 'parameters', property(
        lambda self: types.SimpleNamespace(internal={'steps': tree})), raising=False)
    handler = pause.PauseOnPhrase(custom_input({'pattern': 'x'}))
    section = item  # noqa: F841  (found on the stack by its name)
    handler.custom(frame=None, section='', message='m', pattern='x', pattern_match=None)
    assert len(actions.CALLS) == 1
    steps = actions.CALLS[0][1]
    assert (steps.name if steps is not None else None) == expect


# ----------------------------------------------------------------- collect
def test_collect_calls_the_device_library_with_the_caller_and_the_mapping(
        pause, attach, run_script, monkeypatch, terminal_stdin):
    calls = []
    names = ['grevik', 'grevik.libs', 'grevik.libs.sdk', 'grevik.libs.sdk.libs',
             'grevik.libs.sdk.libs.abstracted_libs', 'grevik.libs.sdk.libs.abstracted_libs.processors']
    for name in names:
        monkeypatch.setitem(sys.modules, name, types.ModuleType(name))
    sys.modules[names[-1]].post_execute_command = lambda obj, **kw: calls.append((obj, kw))
    attach(pause.PauseOnPhrase({'action': 'collect', 'collect': {'devices': ['r1'], 'cmds': 'show'},
                                'patterns': [{'pattern': 'ERR [12]'}]}))
    run_script('logging_script.py')
    assert [(type(obj).__name__, kw) for obj, kw in calls] == [
        ('common_setup', {'devices': ['r1'], 'cmds': 'show'}),
        ('Alpha', {'devices': ['r1'], 'cmds': 'show'})]


def test_collect_without_the_device_library_is_reported(pause, attach, run_script, capsys,
                                                        terminal_stdin):
    attach(pause.PauseOnPhrase({'action': 'collect', 'patterns': [{'pattern': 'ERR 1'}]}))
    script = run_script('logging_script.py')
    assert 'grevik' in capsys.readouterr().err
    assert str(script.result) == 'passed'


# -------------------------------------------------------------- user frame
def test_user_frame_is_the_caller_outside_logging(pause):
    assert pause.PauseOnPhrase.get_user_frame() is sys._getframe()


SCRIPT_FILE = '/tests/scripts/my_script.py'


@pytest.mark.parametrize('filename, module_globals, skipped', [
    ('/usr/lib/python3.12/logging/__init__.py', {}, True),
    # the harness's own modules and the packages it builds on, by their marks
    (SCRIPT_FILE, {'__harnit_infra__': True}, True),
    (SCRIPT_FILE, {'__zelvo_platform__': True}, True),
    (SCRIPT_FILE, {'__harnit_infra__': 0, '__zelvo_platform__': ''}, False),
    # a script's module name begins like the harness's; only marks count
    (SCRIPT_FILE, {'__name__': 'zelvo.harnit.testscript.my_script'}, False),
], ids=['logging', 'harness', 'platform', 'false-marks', 'script'])
def test_trace_dispatch_skips_frames_that_are_not_the_scripts(pause, monkeypatch, filename,
                                                               module_globals, skipped):
    import bdb
    seen = []
    monkeypatch.setattr(bdb.Bdb, 'trace_dispatch', lambda self, frame, event, arg: seen.append(frame) or 'x')
    debugger = pause.PausePdb()
    namespace = dict(module_globals)
    exec(compile('import sys\nframe = sys._getframe()', filename, 'exec'), namespace)
    frame = namespace['frame']
    assert debugger.trace_dispatch(frame, 'line', None) == (None if skipped else 'x')
    mine = sys._getframe()
    assert debugger.trace_dispatch(mine, 'line', None) == 'x'
    assert seen == ([mine] if skipped else [frame, mine])


def test_every_platform_module_carries_its_mark():
    import importlib
    import pkgutil
    import zelvo
    names = [info.name for info in pkgutil.walk_packages(zelvo.__path__, 'zelvo.')
             if not info.name.startswith('zelvo.harnit')]
    assert 'zelvo.results' in names and 'zelvo.utils.yaml.exceptions' in names
    unmarked = [name for name in names if importlib.import_module(name).__dict__.get('__zelvo_platform__') is not True]
    assert unmarked == []


def test_user_frame_fallback_when_every_frame_is_skipped(tmp_path):
    # a program whose only frame looks like the logging package's
    folder = tmp_path / 'logging'
    folder.mkdir()
    (folder / '__init__.py').write_text(
        'import logging\n'
        'logging.basicConfig(format="%(levelname)s %(message)s")\n'
        'from zelvo.harnit.utils.pause import PauseOnPhrase\n'
        'frame = PauseOnPhrase.get_user_frame()\n'
        'print("FRAME", frame.f_code.co_filename == __file__)\n')
    import subprocess
    out = subprocess.run([sys.executable, str(folder / '__init__.py')], capture_output=True,
                         text=True, timeout=60, cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stdout == 'FRAME True\n'
    lines = out.stderr.splitlines()
    assert lines[0] == ('WARNING Failed to find caller stack frame - something wentwrong. '
                        'Please contact Zelvo support team')
    assert lines[1].startswith('WARNING   File "%s", line 4, in <module>' % (folder / '__init__.py'))
