"""The task and section reporters under the job runner: whole scripts run
against a recording reporting client, and the records of single nodes."""
import logging
import os
import types

import pytest

import fakes
from zelvo.harnit.base import Source
from zelvo.harnit.reporter import qxreport
from zelvo.harnit.reporter.qxreport import QXReporter, TaskReporter, SectionReporter
from zelvo.results import Passed, Failed, TestableId

GIT = {'git_commit': 'abc123', 'line': 'from git'}


@pytest.fixture(autouse=True)
def fixed_git(monkeypatch):
    """Source-control data that does not depend on where the tests run."""
    calls = []

    def get_git_info(*args):
        calls.append(args)
        return dict(GIT)
    monkeypatch.setattr(qxreport, 'get_git_info', get_git_info)
    return calls


@pytest.fixture
def job(run_script, rundir):
    """Run a fixture script under a QX root reporter; gives the client."""
    def run(name='reported_script.py', task_id='T7'):
        client = fakes.RecordingClient()
        root = QXReporter(client, str(rundir), task_id)
        client.script = run_script(name, root)
        client.root = root
        return client
    return run


def started(client):
    return {kw['id']: kw for name, kw in client.named('start_section')}


def stopped(client):
    return {kw['id']: kw for name, kw in client.named('stop_section')}


# ------------------------------------------------------------ whole runs

def test_call_sequence_nests_as_the_run(job):
    client = job()
    calls = [name for name, kw in client.calls]
    assert calls[0] == 'start_task' and calls[-1] == 'stop_task'
    assert calls.count('get_section') == calls.count('start_section') == calls.count('stop_section')
    # every start_section is preceded by its get_section
    assert all(calls[i - 1] == 'get_section' for i, c in enumerate(calls) if c == 'start_section')
    assert client.faults == [] and client.stack == []
    opened = [(name, kw['id']) for name, kw in client.named('start_section', 'stop_section')]
    assert opened[:14] == [
        ('start_section', 'common_setup'), ('start_section', 'connect'),
        ('start_section', 'STEP 1'), ('stop_section', 'STEP 1'),
        ('start_section', 'STEP 2'), ('start_section', 'STEP 2.1'), ('stop_section', 'STEP 2.1'),
        ('start_section', 'STEP 2.2'), ('stop_section', 'STEP 2.2'), ('stop_section', 'STEP 2'),
        ('stop_section', 'connect'), ('stop_section', 'common_setup'),
        ('start_section', 'Login'), ('start_section', 'prepare')]
    assert opened[-4:] == [('start_section', 'common_cleanup'), ('start_section', 'disconnect'),
                           ('stop_section', 'disconnect'), ('stop_section', 'common_cleanup')]


def test_task_records(job, fixed_git):
    client = job()
    (_, start), = client.named('start_task')
    script = client.script
    assert list(start) == ['id', 'name', 'logfile', 'testscript', 'description',
                           'testscript_hash', 'xref', 'script_type']
    assert start['id'] == 'T7' and start['name'] == 'reported_script'
    assert start['testscript'] == script.source and start['script_type'] == 'harnit'
    assert start['description'] == script.module.__doc__
    assert start['testscript_hash'] == script.source_hash and script.source_hash
    assert start['xref'] == GIT
    assert fixed_git[0] == (script.source, script.source_hash)
    (_, stop), = client.named('stop_task')
    # the task's result is not part of its end; only the reportable parameters are
    assert stop == {'parameters': repr({'tazzo': 'T-1', 'tazzo_folder': '/srv/t'})}


def test_node_records_keys_in_order(job):
    client = job()
    starts, stops = started(client), stopped(client)
    assert list(starts['common_setup']) == ['id', 'xref', 'logfile', 'type']
    assert starts['common_setup']['type'] == 'CommonSetup'
    login = starts['Login']
    assert list(login) == ['id', 'xref', 'logfile', 'type', 'probant_signature', 'probant_type',
                           'description']
    assert list(login['xref']) == ['file', 'line', 'source_hash', 'git_commit']
    assert login['xref']['line'] == 'from git'  # a git key replaces the entry
    assert login['probant_type'] == 'harnit' and login['description'] == 'Logs in.'
    assert isinstance(login['probant_signature'], str) and login['probant_signature']
    assert starts['send[rate=20]']['type'] == 'TestSection'
    step = starts['STEP 2.1']
    assert list(step) == ['id', 'xref', 'logfile', 'type', 'name', 'continue_']
    assert step['type'] == 'Step' and step['continue_'] is False and step['name'] == 'user'
    assert 'source_hash' not in step['xref']
    assert list(stops['send[rate=20]']) == ['id', 'result', 'result_rollup', 'parameters']
    assert stops['send[rate=20]']['result'] == Failed
    assert stops['STEP 2.1'] == {'id': 'STEP 2.1', 'result': Passed, 'result_rollup': True,
                                 'name': 'user'}
    assert stops['Login']['description'] == 'Logs in.'


def test_retried_sections_do_not_roll_up(job):
    stops = stopped(job())
    assert stops['check']['result_rollup'] is False
    assert stops['check [Retry 1]']['result_rollup'] is False
    assert stops['Flaky']['result_rollup'] is True and stops['send[rate=10]']['result_rollup'] is True


def test_id_paths_follow_the_client_and_name_the_markers(job, rundir):
    client = job()
    names = sorted(os.listdir(rundir / 'taskresults'))
    assert 'T7.common_setup-connect-STEP 2-STEP 2.1.passed' in names
    assert 'T7.Flaky-check [Retry 1].passed' in names
    assert 'T7.Flaky-check.failed' in names
    assert 'T7.common_cleanup-disconnect.skipped' in names
    # one marker per node below the task
    assert len(names) == len(client.named('stop_section'))


def test_detail_handler_is_attached_for_the_task_only(job):
    before = list(logging.getLogger().handlers)
    client = job()
    assert logging.getLogger().handlers == before
    calls = [name for name, kw in client.calls]
    first = calls.index('add_detail')
    assert 0 < first and calls.index('stop_task') > first
    assert client.details[0] == 'link eth0 flaps'
    logging.getLogger('reported_script').warning('after the task')
    assert 'after the task' not in client.details


def test_git_info_switched_off(job, configuration):
    configuration['report.git_info'] = False
    client = job()
    (_, start), = client.named('start_task')
    assert 'xref' not in start
    assert list(started(client)['connect']['xref']) == ['file', 'line', 'source_hash']
    assert list(started(client)['STEP 1']['xref']) == ['file', 'line']


def test_reported_processors_are_sections_under_the_job_runner(job):
    client = job('processor_script.py')
    assert client.faults == []
    starts, stops = started(client), stopped(client)
    assert list(starts['PreProcessor-2']) == ['id', 'xref', 'logfile', 'type', 'name']
    assert starts['PreProcessor-2']['type'] == 'PreProcessor'
    assert starts['PreProcessor-2']['name'] == 'check_memory'
    assert stops['PreProcessor-2']['result'] == Failed
    device = [kw for name, kw in client.named('stop_section') if kw.get('name') == 'check_device']
    assert list(device[0]) == ['id', 'result', 'result_rollup', 'parameters', 'name', 'returned']
    assert device[0]['returned'] == '0'


# ------------------------------------------------------------ single nodes

class FakeScript:
    source = '/scripts/bgp_check.py'
    script_type = 'harnit'

    def __init__(self, doc=None, **attrs):
        self.module = types.SimpleNamespace(__doc__=doc)
        self.parameters = {'tazzo': 'x', 'other': 'y'}
        self.__dict__.update(attrs)


@pytest.fixture
def root(rundir):
    return QXReporter(fakes.RecordingClient(), str(rundir), 'T9')


@pytest.mark.parametrize('doc, datafile, keys', [
    (None, None, []),
    ('', 'data.yaml', ['datafile', 'datafile_hash']),
    ('About.', {'inline': 1}, ['description', 'datafile_hash']),
    ('About.', '', ['description']),
])
def test_task_start_optional_keys(root, doc, datafile, keys):
    script = FakeScript(doc, datafile=datafile)   # the run holds its nodes; a reporter holds them weakly
    task = root.child(script)
    assert type(task) is TaskReporter and task.parent is root
    task.start()
    try:
        (_, record), = root.client.named('start_task')
        optional = [k for k in record if k in ('description', 'datafile', 'datafile_hash')]
        assert optional == keys
        if 'datafile_hash' in keys:
            assert record['datafile_hash'] == qxreport.source_hash(datafile)
    finally:
        task.stop()


def test_failing_stop_task_still_detaches_the_handler(root):
    script = FakeScript()
    task = root.child(script)
    task.start()
    assert root.detail_handler in logging.getLogger().handlers

    def refuse(**kwargs):
        raise ConnectionError('reporting server gone')
    root.client.stop_task = refuse
    with pytest.raises(ConnectionError):
        task.stop()
    assert root.detail_handler not in logging.getLogger().handlers


def test_failing_start_task_attaches_no_handler(root):
    def refuse(**kwargs):
        raise ConnectionError('reporting server gone')
    root.client.start_task = refuse
    script = FakeScript()
    with pytest.raises(ConnectionError):
        root.child(script).start()
    assert root.detail_handler not in logging.getLogger().handlers


def test_task_without_parameters_sends_none(root):
    script = FakeScript()
    del script.parameters
    task = root.child(script)
    task.start()
    task.stop()
    (_, record), = root.client.named('stop_task')
    assert record == {}


class FakeNode:
    """A node below the task, with a real Source."""
    __context_type__ = 'TestSection'

    def __init__(self, uid='check', **attrs):
        self.uid = TestableId(uid)
        self.source = Source(FakeNode.__init__, FakeNode)
        self.result = Passed
        self.parameters = types.SimpleNamespace(local={'tazzo_folder': '/f', 'rate': 10})
        self.__dict__.update(attrs)


def section_of(root, node, idlist=None):
    if idlist is not None:
        root.client.get_section = lambda: {'idlist': idlist}
    script = FakeScript()
    reporter = root.child(script).child(node)
    assert type(reporter) is SectionReporter
    assert type(reporter.child(node)) is SectionReporter
    reporter.start()
    reporter.stop()
    (_, start), = root.client.named('start_section')
    (_, stop), = root.client.named('stop_section')
    return start, stop


@pytest.mark.parametrize('idlist, expected', [
    (None, ['check']),
    ([], ['check']),
    (['T9', 'tc'], ['T9', 'tc', 'check']),
])
def test_uid_path_from_the_open_section(root, rundir, idlist, expected):
    node = FakeNode()
    start, stop = section_of(root, node, idlist)
    assert node.uid.list == expected and start['id'] == 'check'
    assert os.listdir(rundir / 'taskresults') == ['T9.%s.passed' % '-'.join(expected)]


@pytest.mark.parametrize('attrs, start_has, stop_has', [
    ({'tazzo_uid': None}, {'tazzo_uid': None}, {}),
    ({'continue_': None}, {}, {}),
    ({'continue_': False}, {'continue_': False}, {}),
    ({'description': 7, 'name': 'n'}, {'description': '7', 'name': 'n'},
     {'description': '7', 'name': 'n'}),
    ({'returned': 0}, {}, {'returned': '0'}),
    ({'returned': ''}, {}, {'returned': "''"}),
    ({'returned': None}, {}, {}),
    ({'swversion': None, 'tstversion': 2}, {}, {'swversion': 'None', 'tstversion': '2'}),
    ({'result_rollup': False}, {}, {'result_rollup': False}),
])
def test_optional_node_keys(root, attrs, start_has, stop_has):
    start, stop = section_of(root, FakeNode(**attrs))
    for key, value in start_has.items():
        assert start[key] == value
    for key in ('tazzo_uid', 'continue_', 'description', 'name'):
        if key not in start_has:
            assert key not in start
    for key, value in stop_has.items():
        assert stop[key] == value
    assert stop['parameters'] == repr({'tazzo_folder': '/f'})
    assert list(stop)[:3] == ['id', 'result', 'result_rollup']


def test_type_falls_back_to_the_class_name(root):
    start, _ = section_of(root, FakeNode(__context_type__=None))
    assert start['type'] == 'FakeNode'


@pytest.mark.parametrize('testdata, source_hash, signed', [
    (None, 'absent', False),
    (None, None, False),  # a hash that is no text adds nothing
    ({'vlan': 10}, 'absent', True),
    (None, 'h1', True),
    ({'vlan': 10}, 'h1', True),
])
def test_probant_signature(root, monkeypatch, testdata, source_hash, signed):
    monkeypatch.setattr(qxreport, 'source_hash', lambda obj: 'H(%s)' % (obj,))
    node = FakeNode(__context_type__='Probant')
    node.source = types.SimpleNamespace(name='tc.py', location=3)  # no Source: not hashed here
    if source_hash != 'absent':
        node.source.source_hash = source_hash
    if testdata is not None:
        node.testdata = testdata
    start, _ = section_of(root, node)
    if not signed:
        assert 'probant_signature' not in start and not hasattr(node, 'probant_signature')
        return
    text = (source_hash if source_hash != 'absent' else '') + start.get('data_hash', '')
    assert start['probant_signature'] == 'H(%s)' % text == node.probant_signature


def test_stop_section_failure_writes_no_marker(root, rundir):
    def refuse(**kwargs):
        raise ConnectionError('gone')
    root.client.stop_section = refuse
    script, node = FakeScript(), FakeNode()
    reporter = root.child(script).child(node)
    reporter.start()
    with pytest.raises(ConnectionError):
        reporter.stop()
    assert os.listdir(rundir / 'taskresults') == []
