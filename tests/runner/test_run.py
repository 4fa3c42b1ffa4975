"""Runs of whole scripts: outcomes, failure reports, set-up failures, what a
run leaves in the process."""

import argparse
import logging
import sys

import pytest

import fakes

pytestmark = pytest.mark.usefixtures('process')

BAD_PAUSE = {'action': 'email', 'patterns': ('not', 'a', 'list')}


def errored(result):
    return result is not None and str(result) == 'errored'


@pytest.fixture
def run(main_module, fixture_path):
    """Run a fixture script (or any testable) in this process."""
    def go(testable='recorder_script.py', harnit=None, **kwargs):
        if isinstance(testable, str) and testable.endswith('.py'):
            testable = fixture_path(testable)
        harnit = harnit or main_module.Harnit()
        return harnit.run(testable, **kwargs)
    return go


def task_calls(client):
    return client.named('start_task', 'stop_task')


# ---------------------------------------------------------- scripts that run
def test_passing_run_returns_the_result(run):
    record = []
    reporter = fakes.RecordingReporter()
    result = run(reporter=reporter, record=record, label='given')
    assert str(result) == 'passed'
    assert ('TC1', 'given') in record and ('TC2',) in record
    assert reporter.calls('log_summary') == [('log_summary', 'root')]
    # the summary comes before the script's report node closes
    assert reporter.journal.index(('log_summary', 'root')) < reporter.journal.index(
        ('stop', 'zelvo.harnit.testscript.recorder_script', None))


def test_command_line_wins_over_run_arguments(run, monkeypatch):
    monkeypatch.setattr(sys, 'argv', ['prog', '-uids', "Or('common_setup', 'TC2')", '-keep'])
    record = []
    result = run(uids=lambda uid: True, record=record)
    assert str(result) == 'passed'
    assert ('TC2',) in record and not any(entry[0] == 'TC1' for entry in record)
    assert sys.argv == ['prog', '-keep']


def test_falsy_reporter_means_standalone(run, main_module):
    class Falsy(fakes.RecordingReporter):
        def __bool__(self):
            return False

    harnit = main_module.Harnit()
    result = run(harnit=harnit, reporter=Falsy(), record=[])
    assert str(result) == 'passed'
    assert isinstance(harnit.reporter, main_module.StandaloneReporter)


def test_a_patched_standalone_reporter_is_the_one_a_run_makes(run, main_module, monkeypatch):
    # the runner reads the name (imported on first use) when the run starts
    made = []

    class Recording(main_module.StandaloneReporter):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(main_module, 'StandaloneReporter', Recording)
    harnit = main_module.Harnit()
    assert str(run(harnit=harnit, record=[])) == 'passed'
    assert len(made) == 1 and harnit.reporter is made[0]


@pytest.mark.parametrize('processors', [None, {}])
def test_no_processors_stores_an_empty_mapping(run, main_module, processors):
    harnit = main_module.Harnit()
    run(harnit=harnit, processors=processors, record=[])
    assert harnit.processors == {} and harnit.processors is not processors


def test_one_object_serves_one_run(run, main_module):
    harnit = main_module.Harnit()
    run(harnit=harnit, record=[])
    with pytest.raises(argparse.ArgumentError):
        run(harnit=harnit, record=[])


def test_main_runs_the_named_module(main_module, fixture_path):
    import importlib.util
    spec = importlib.util.spec_from_file_location('zelvo.harnit.testscript.by_name',
                                                  fixture_path('recorder_script.py'))
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    record = []
    result = main_module.main(spec.name, reporter=fakes.RecordingReporter(), record=record)
    assert str(result) == 'passed' and ('TC2',) in record


# ------------------------------------------------------ scripts that fail to load
UIDS = [('task-7', 'task-7'), (None, 'None')]


@pytest.mark.parametrize('uid, text', UIDS)
def test_missing_module_is_reported_to_the_client(run, caplog, uid, text):
    client = fakes.RecordingClient()
    reporter = fakes.RecordingReporter(client=client)
    result = run('no_such_package.no_such_script', uid=uid, reporter=reporter)
    assert errored(result)
    assert "No module named 'no_such_package'" in result.reason
    assert task_calls(client) == [
        ('start_task', {'id': text, 'logfile': 'TaskLog.' + text}),
        ('stop_task', {'result': result, 'result_rollup': False, 'summary': {'errored': 1}}),
    ]
    assert str(client.calls[1][1]['result']) == 'errored'
    assert reporter.calls('log_summary') == [('log_summary', 'root')]
    records = [r for r in caplog.records if r.name == 'zelvo.harnit.main']
    assert len(records) == 1 and records[0].levelno == logging.ERROR
    assert records[0].exc_info and "No module named" in records[0].getMessage()


def test_missing_module_standalone_logs_the_summary(run):
    reporter = fakes.RecordingReporter()
    result = run('no_such_package.no_such_script', reporter=reporter)
    assert errored(result)
    assert reporter.calls('log_summary') == [('log_summary', 'root')]
    assert reporter.calls('child', 'start') == []


@pytest.mark.parametrize('with_client', [False, True])
def test_datafile_that_cannot_be_applied(run, fixture_path, caplog, with_client):
    client = fakes.RecordingClient() if with_client else None
    reporter = fakes.RecordingReporter(client=client)
    result = run(reporter=reporter, datafile=fixture_path('datafile_bad.yaml'), record=[])
    assert errored(result)
    assert result.reason.startswith("Failed to load & apply datafile '")
    assert len([r for r in caplog.records if r.name == 'zelvo.harnit.main']) == 1
    if with_client:
        assert [name for name, _ in task_calls(client)] == ['start_task', 'stop_task']
        assert reporter.calls('log_summary') == [('log_summary', 'root')]
    else:
        assert reporter.calls('log_summary') == []


# ------------------------------------------------------- the run sequence
@pytest.mark.parametrize('testable, expected', [
    ('recorder_script.py', 'passed'),
    ('no_such_package.no_such_script', 'errored'),
])
def test_run_script_is_the_run_after_the_command_line(main_module, fixture_path, testable, expected):
    """The runner's run sequence, called without the runner's command line
    or logging set-up: the same result, summary and task report."""
    if testable.endswith('.py'):
        testable = fixture_path(testable)
    client = fakes.RecordingClient()
    reporter = fakes.RecordingReporter(client=client)
    record = []
    result = main_module.run_script(testable, reporter, uid='T3', uids=lambda uid: str(uid) != 'TC2',
                                    record=record, label='given')
    assert str(result) == expected
    assert reporter.calls('log_summary') == [('log_summary', 'root')]
    if expected == 'passed':
        assert ('TC1', 'given') in record and ('TC2',) not in record
    else:
        assert task_calls(client)[0] == ('start_task', {'id': 'T3', 'logfile': 'TaskLog.T3'})


def test_run_script_takes_back_what_it_added(main_module, fixture_path):
    from zelvo.harnit.processors import discover_global_processors
    store = discover_global_processors(None)
    before = list(store.pre)

    def mine(section):
        pass

    record = []
    main_module.run_script(fixture_path('recorder_script.py'), fakes.RecordingReporter(),
                           processors={'pre': [mine]}, record=record)
    assert ('pre', [mine, *before]) in record and store.pre == before


# ------------------------------------------------- set-up that fails (mended)
SETUP_FAILURES = [
    ('step_debug', 'step_debug_bad.yaml', 'Caught error while loading step debug file %s '),
    ('step_debug', 'no_such_file.yaml', 'Caught error while loading step debug file %s '),
    ('pause_on', BAD_PAUSE, 'Caught error while loading pause on phrase input %s'),
    ('pause_on', '/no/such/pause/file.yaml', 'Caught error while loading pause on phrase input %s'),
]


@pytest.mark.parametrize('option, value, message', SETUP_FAILURES)
@pytest.mark.parametrize('with_client', [False, True])
def test_set_up_failure_ends_the_run_errored(run, fixture_path, caplog, option, value, message,
                                             with_client):
    if option == 'step_debug' and value == 'step_debug_bad.yaml':
        value = fixture_path(value)
    client = fakes.RecordingClient() if with_client else None
    reporter = fakes.RecordingReporter(client=client)
    record = []
    result = run(reporter=reporter, uid='task-9', record=record, **{option: value})
    assert errored(result) and result.reason
    assert record == []  # the script did not run
    records = [r for r in caplog.records if r.name == 'zelvo.harnit.main']
    assert [r.getMessage() for r in records] == [message % (value,)]
    assert records[0].exc_info is not None
    assert reporter.calls('log_summary') == [('log_summary', 'root')]
    if with_client:
        assert task_calls(client) == [
            ('start_task', {'id': 'task-9', 'logfile': 'TaskLog.task-9'}),
            ('stop_task', {'result': result, 'result_rollup': False, 'summary': {'errored': 1}}),
        ]
    assert not any(type(h).__name__ == 'PauseOnPhrase' for h in logging.getLogger().handlers)


# ------------------------------------------ what a run leaves in the process
def test_pause_handler_is_taken_back_after_the_run(run):
    for _ in range(2):
        pause = {'action': 'email', 'patterns': [{'pattern': 'never logged'}]}
        record = []
        assert str(run(pause_on=pause, reporter=fakes.RecordingReporter(), record=record)) == 'passed'
        assert ('pause handlers', 1) in record
        assert not any(type(h).__name__ == 'PauseOnPhrase' for h in logging.getLogger().handlers)


def test_run_processors_are_taken_back_after_the_run(run):
    from zelvo.harnit.processors import discover_global_processors
    store = discover_global_processors(None)

    def mine(section):
        pass

    def standing(section):
        pass

    store.pre = [standing]
    for _ in range(2):
        record = []
        run(processors={'pre': [mine]}, reporter=fakes.RecordingReporter(), record=record)
        assert ('pre', [mine, standing]) in record
        assert store.pre == [standing]


def test_run_processors_are_taken_back_when_the_run_raises(run, main_module, monkeypatch):
    from zelvo.harnit.processors import discover_global_processors
    store = discover_global_processors(None)
    store.pre = []

    def mine(section):
        pass

    class Boom(Exception):
        pass

    def explode(self, *args, **kwargs):
        raise Boom()

    monkeypatch.setattr(fakes.RecordingReporter, 'log_summary', explode)
    with pytest.raises(Boom):
        run(processors={'pre': [mine]}, reporter=fakes.RecordingReporter(), record=[])
    assert store.pre == []


def test_run_processors_must_be_a_mapping(run):
    with pytest.raises(TypeError):
        run(processors=['not', 'a', 'mapping'], reporter=fakes.RecordingReporter(), record=[])


def test_logging_levels_across_two_runs(run):
    root = logging.getLogger()
    package = logging.getLogger('zelvo.harnit')
    package.setLevel(logging.NOTSET)
    root.setLevel(logging.DEBUG)
    screen_count = lambda: sum(h is _screen() for h in root.handlers)  # noqa: E731

    run(reporter=fakes.RecordingReporter(), record=[])
    assert package.level == logging.INFO  # a fresh process: INFO, whatever the root's level
    run(reporter=fakes.RecordingReporter(), record=[])
    assert package.level == logging.DEBUG  # the second run follows the lower root level
    assert screen_count() == 1


def _screen():
    from zelvo.log import managed_handlers
    return managed_handlers.screen


@pytest.mark.parametrize('given, root_level, expected', [
    (logging.INFO, logging.DEBUG, logging.DEBUG),
    ('INFO', logging.DEBUG, logging.DEBUG),
    (logging.WARNING, logging.DEBUG, logging.WARNING),
    ('ERROR', logging.NOTSET, logging.ERROR),
    (logging.INFO, logging.WARNING, logging.INFO),
])
def test_explicit_level(run, given, root_level, expected):
    logging.getLogger().setLevel(root_level)
    run(reporter=fakes.RecordingReporter(), loglevel=given, record=[])
    assert logging.getLogger('zelvo.harnit').level == expected


def test_double_dash_level_always_wins(run, main_module, monkeypatch):
    logging.getLogger().setLevel(logging.WARNING)
    monkeypatch.setattr(sys, 'argv', ['prog', '-qq'])
    run(harnit=main_module.Harnit(legacy_cli=False), loglevel=logging.DEBUG,
        reporter=fakes.RecordingReporter(), record=[])
    assert logging.getLogger('zelvo.harnit').level == logging.ERROR


# ---------------------------------------------- scripts run as `python script.py`
def test_script_main_block_passes(python, fixture_path):
    proc = python(fixture_path('passing_script.py'), '-d', '5', '-loglevel', 'DEBUG', '-r')
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert 'RESULT: passed' in out
    assert 'LABEL: from-main' in out and 'RAN: TC2' in out
    assert "ARGV: ['-d', '5', '-r']" in out
    assert 'The result of STEP 1: interface is up is => PASSED' in out
    summary = out.split('RAN: TC2', 1)[1]
    assert 'Detailed Results' in summary and 'Number of PASSED' in summary
    assert 'TC1' in summary and 'common_cleanup' in summary


def test_script_main_block_with_a_uid_filter(python, fixture_path):
    proc = python(fixture_path('passing_script.py'), '-uids', "Or('common_.*', 'TC1')")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'LABEL: from-main' in proc.stdout and 'RAN: TC2' not in proc.stdout


def test_script_main_block_fails(python, fixture_path):
    proc = python(fixture_path('failing_script.py'))
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert 'RESULT: failed' in proc.stdout
    assert 'arithmetic is broken' in proc.stdout


def test_interrupted_script_is_aborted(python, fixture_path):
    proc = python(fixture_path('interrupted_script.py'))
    assert 'RESULT: aborted' in proc.stdout, proc.stdout + proc.stderr
    assert 'RAN: TC2' not in proc.stdout
    summary = proc.stdout.split('RESULT: ')[0]
    assert 'Detailed Results' in summary and 'TC1' in summary  # the summary was logged


def test_script_with_a_bad_step_debug_file(python, fixture_path):
    path = fixture_path('step_debug_bad.yaml')
    proc = python(fixture_path('passing_script.py'), '-step_debug', path)
    assert proc.returncode == 1
    assert 'RESULT: errored' in proc.stdout
    assert 'Caught error while loading step debug file %s \n' % path in proc.stdout
    assert 'LABEL' not in proc.stdout
    assert 'No Results To Show' in proc.stdout  # the summary, as for a script that cannot load


def test_script_with_a_malformed_pause_input(python, fixture_path):
    proc = python(fixture_path('passing_script.py'), '-pause_on', '{oops')
    assert proc.returncode == 2
    assert 'error: argument -pause_on: invalid dict style pause on phrase input.\nGot: {oops' in proc.stderr
    assert 'Traceback' not in proc.stderr and 'RESULT' not in proc.stdout


@pytest.mark.parametrize('target, code, result', [
    ('passing_script.py', 0, 'passed'),
    ('failing_script.py', 1, 'failed'),
    ('no_such_package.script', 1, 'errored'),
])
def test_command_line_runner(python, fixture_path, target, code, result):
    if target.endswith('.py'):
        target = fixture_path(target)
    proc = python(fixture_path('bin/zelvo'), target, '-q', '--random', '--random-seed', '3')
    assert proc.returncode == code, proc.stdout + proc.stderr
    assert 'RESULT: %s' % result in proc.stdout
    assert 'Probant randomization' not in proc.stdout  # -q: warnings and worse only
    if result == 'errored':
        assert "No module named 'no_such_package'" in proc.stdout


def test_datafile_markup_resolves_on_the_jobs_testbed(run, fixture_path):
    from zelvo.lobrun import runtime
    runtime.testbed = fakes.FakeTestbed(fakes.FakeDevice('R1', os='nxos'), name='lab')
    try:
        record = []
        result = run(reporter=fakes.RecordingReporter(), datafile=fixture_path('datafile_markup.yaml'),
                     record=record)
    finally:
        runtime.clear()
    assert str(result) == 'passed'
    assert ('TC1', 'nxos on lab') in record


@pytest.mark.parametrize('processors, error', [
    ({'pre': 5}, TypeError),
    ({'pre': ('a tuple',)}, TypeError),
    ({1: []}, TypeError),
    ({'no_such_list': []}, AttributeError),
    ({'pre': ['mine'], 'no_such_list': []}, AttributeError),  # fails half-way
])
def test_bad_run_processors_leave_the_store_as_it_was(run, processors, error):
    from zelvo.harnit.processors import discover_global_processors
    store = discover_global_processors(None)
    store.pre = ['standing']
    with pytest.raises(error):
        run(processors=processors, reporter=fakes.RecordingReporter(), record=[])
    assert store.pre == ['standing']


class Hostile:
    def __str__(self):
        raise RuntimeError('no text for you')

    def __bool__(self):
        raise RuntimeError('no truth for you')


def test_hostile_uid_in_a_failure_report_raises_cleanly(run):
    reporter = fakes.RecordingReporter(client=fakes.RecordingClient())
    with pytest.raises(RuntimeError, match='no text for you'):
        run('no_such_package.script', uid=Hostile(), reporter=reporter)


def test_hostile_pause_input_is_a_set_up_failure(run, caplog):
    class Odd(Hostile):
        def __str__(self):
            return 'odd input'

    result = run(pause_on=Odd(), reporter=fakes.RecordingReporter(), record=[])
    assert errored(result) and result.reason == 'no truth for you'
    assert [r.getMessage() for r in caplog.records if r.name == 'zelvo.harnit.main'] == [
        'Caught error while loading pause on phrase input odd input']


# ------------------------------------------------------------ under the job runner
@pytest.mark.parametrize('testable, result, task_calls_expected', [
    ('recorder_script.py', 'passed', None),
    ('no_such_package.no_such_script', 'errored',
     [('start_task', {'id': 'T7', 'logfile': 'TaskLog.T7'}), ('stop_task', ...)]),
])
def test_job_runner_run(run, main_module, tmp_path, monkeypatch, testable, result, task_calls_expected):
    from zelvo.harnit.reporter.qxreport import QXReporter
    job_parser = argparse.ArgumentParser(prog='lobrun', add_help=False)
    job_parser.add_argument('--job-option', default='x')
    monkeypatch.setattr(sys, 'argv', ['lobrun', '--uids', "Or('common_setup', 'TC1')", '--extra'])
    client = fakes.RecordingClient()
    (tmp_path / 'taskresults').mkdir()  # the job runner's run directory
    harnit = main_module.Harnit(parser=job_parser, legacy_cli=False)
    outcome = run(testable, harnit=harnit, uid='T7', reporter=QXReporter(client, str(tmp_path), 'T7'),
                  record=[])
    assert str(outcome) == result
    assert harnit.job_option == 'x' and sys.argv == ['lobrun', '--extra']
    names = [name for name, _ in client.calls]
    if task_calls_expected is None:
        assert names[0] == 'start_task' and names[-1] == 'stop_task'
        started = [kw['id'] for name, kw in client.calls if name == 'start_section']
        assert 'TC1' in ' '.join(map(str, started)) and 'TC2' not in ' '.join(map(str, started))
    else:
        assert client.calls[0] == task_calls_expected[0]
        assert client.calls[1] == ('stop_task', {'result': outcome, 'result_rollup': False,
                                                 'summary': {'errored': 1}})
        assert len(client.calls) == 2
