"""The job runner's root reporter: construction, forwarding to the client,
result marker files and the warning-detail handler."""
import hashlib
import logging
import os
import types

import pytest
import yaml

import fakes
from zelvo.harnit.reporter import qxreport
from zelvo.harnit.reporter.qxreport import QXReporter, QXReportDetails
from zelvo.log import managed_handlers
from zelvo.results import Passed, Failed, TestableId


def node(path, result=Passed):
    parts = path.split('/')
    uid = TestableId(parts[-1])
    uid.list = parts
    return types.SimpleNamespace(uid=uid, result=result)


@pytest.fixture
def root(rundir):
    return QXReporter(fakes.RecordingClient(), str(rundir), 'T7')


@pytest.fixture
def limit(monkeypatch):
    """Set the file name limit the marker files are measured against."""
    def set_limit(value):
        monkeypatch.setattr(qxreport, 'get_max_file_length', lambda directory: value)
    return set_limit


def markers(rundir):
    return sorted(os.listdir(rundir / 'taskresults'))


# ------------------------------------------------------------ the root

def test_constructor_sets_its_attributes(rundir):
    client = fakes.RecordingClient()
    root = QXReporter(client, str(rundir), task_id='T7')
    assert root.client is client and root.task_id == 'T7' and root.runinfo_dir == str(rundir)
    assert root.taskresultsDir == os.path.join(str(rundir), 'taskresults/')
    assert root.taskresultsDir.endswith('/')
    handler = root.detail_handler
    assert isinstance(handler, QXReportDetails) and isinstance(handler, logging.Handler)
    assert handler.client is client and handler.level == logging.WARNING
    for args, kwargs in [((client, '/r'), {}), ((client, '/r', 'T', 'x'), {}),
                         ((client, '/r', 'T'), {'extra': 1})]:
        with pytest.raises(TypeError):
            QXReporter(*args, **kwargs)
    with pytest.raises(TypeError):
        QXReporter(client, None, 'T7')


def test_missing_names_come_from_the_client(root):
    root.client.log_summary = lambda: 'client summary'
    assert root.named == root.client.named
    assert root.details is root.client.details
    with pytest.raises(AttributeError):
        root.nothing_here
    bare = QXReporter.__new__(QXReporter)
    with pytest.raises(AttributeError):
        bare.client
    with pytest.raises(AttributeError):
        bare.start_task


def test_logfile_follows_the_task_log(root, monkeypatch, tmp_path):
    tasklog = managed_handlers.tasklog
    monkeypatch.setattr(tasklog, 'logfile', str(tmp_path / 'one.log'))
    assert root.logfile == str(tmp_path / 'one.log')
    monkeypatch.setattr(tasklog, 'logfile', str(tmp_path / 'two.log'))
    assert root.logfile == str(tmp_path / 'two.log')
    monkeypatch.setattr(qxreport, 'managed_handlers', types.SimpleNamespace())
    root.client.logfile = 'from the client'
    assert root.logfile == 'from the client'


# ------------------------------------------------------------ marker files

def test_plain_marker_is_an_empty_file(root, rundir, limit):
    root.taskresults(node('common_setup/connect_devices'))
    assert markers(rundir) == ['T7.common_setup-connect_devices.passed']
    path = rundir / 'taskresults' / 'T7.common_setup-connect_devices.passed'
    assert path.read_text() == ''
    path.write_text('kept')
    root.taskresults(node('common_setup/connect_devices'))
    assert path.read_text() == 'kept'


def test_name_exactly_at_the_limit_stays_whole(root, rundir, limit):
    name = 'T7.tc-check.failed'
    limit(len(name))
    root.taskresults(node('tc/check', Failed))
    assert markers(rundir) == [name]


def test_truncated_marker_holds_a_safe_yaml_body(root, rundir, limit):
    uid = 'common_setup/' + 'connect_devices' * 4
    limit(40)
    root.taskresults(node(uid))
    (name,) = markers(rundir)
    assert len(name.encode()) <= 40 - 1
    assert name.startswith('T7.common_s') and name.endswith('.(truncated).passed')
    tag = hashlib.sha1(uid.replace('/', '-').encode()).hexdigest()[:8]
    assert '~' + tag + '.' in name
    text = (rundir / 'taskresults' / name).read_text()
    assert '!!' not in text and '!' not in text
    assert yaml.safe_load(text) == {'result': 'passed', 'uid': uid.replace('/', '-')}
    assert text.index('result') < text.index('uid')
    # a second marker of the same name appends a second document
    root.taskresults(node(uid))
    docs = list(yaml.safe_load_all((rundir / 'taskresults' / name).read_text().replace(
        '\nresult', '\n---\nresult')))
    assert len(docs) == 2


def test_two_long_looped_uids_never_share_a_marker(root, rundir, limit):
    limit(60)
    base = 'Traffic/send[' + 'x' * 80
    root.taskresults(node(base + '1]'))
    root.taskresults(node(base + '2]'))
    assert len(markers(rundir)) == 2
    assert all(len(n.encode()) < 60 for n in markers(rundir))


def test_length_is_counted_in_bytes(root, rundir, limit):
    uid = 'tc/' + '\u00e9' * 20  # 23 characters, 43 bytes
    limit(40)  # room for the 33 characters of the whole name, not for its 53 bytes
    root.taskresults(node(uid))
    (name,) = markers(rundir)
    assert '(truncated)' in name and len(name.encode()) < 40
    assert name.startswith('T7.tc-\u00e9\u00e9~')  # cut between characters


def test_too_long_task_id_is_refused_after_shortening(rundir, limit):
    limit(20)
    root = QXReporter(fakes.RecordingClient(), str(rundir), 'T' * 30)
    with pytest.raises(OSError):
        root.taskresults(node('tc/check'))
    assert markers(rundir) == []


def test_missing_directory_is_an_error_and_stays_missing(tmp_path):
    root = QXReporter(fakes.RecordingClient(), str(tmp_path), 'T7')
    with pytest.raises(FileNotFoundError):
        root.taskresults(node('tc/check'))
    assert not (tmp_path / 'taskresults').exists()


@pytest.mark.parametrize('task_id, uid, expected', [
    ('../../etc/x', 'tc/check', '..-..-etc-x.tc-check.passed'),
    ('T7', 'tc/a\x00b/../c', 'T7.tc-a-b-..-c.passed'),
    ('T7', '../../outside', 'T7...-..-outside.passed'),
])
def test_hostile_names_stay_inside_taskresults(rundir, task_id, uid, expected):
    root = QXReporter(fakes.RecordingClient(), str(rundir), task_id)
    root.taskresults(node(uid))
    assert markers(rundir) == [expected]
    assert sorted(os.listdir(rundir)) == ['taskresults']


@pytest.mark.parametrize('task_id', ['', '.', '..', 3, None])
def test_task_ids_that_name_no_file_are_refused(rundir, task_id):
    root = QXReporter(fakes.RecordingClient(), str(rundir), task_id)
    with pytest.raises((ValueError, TypeError)):
        root.taskresults(node('tc/check'))
    assert markers(rundir) == []


def test_marker_is_never_written_through_a_planted_link(root, rundir, tmp_path):
    target = tmp_path / 'victim'
    target.write_text('precious')
    os.symlink(str(target), str(rundir / 'taskresults' / 'T7.tc-check.passed'))
    with pytest.raises(OSError):
        root.taskresults(node('tc/check'))
    assert target.read_text() == 'precious'


def test_uid_without_full_form_uses_its_text(root, rundir):
    root.taskresults(types.SimpleNamespace(uid='common_setup', result=Passed))
    assert markers(rundir) == ['T7.common_setup.passed']


# ------------------------------------------------------------ details

@pytest.fixture
def attached(root):
    logger = logging.getLogger()
    logger.addHandler(root.detail_handler)
    yield root
    logger.removeHandler(root.detail_handler)


def test_warnings_become_details_with_their_merged_message(attached):
    log = logging.getLogger('zelvo.test.details')
    log.info('not a detail')
    log.warning('link %s down', 'eth0')
    try:
        raise ValueError('boom')
    except ValueError:
        log.exception('failed %d times', 3)
    assert attached.client.details == ['link eth0 down', 'failed 3 times']


@pytest.mark.parametrize('cause', ['format', 'client'])
def test_errors_of_a_detail_go_to_handle_error(root, monkeypatch, cause):
    seen = []
    monkeypatch.setattr(root.detail_handler, 'handleError', seen.append)
    log = logging.getLogger('zelvo.test.isolated')  # no other handler formats it
    monkeypatch.setattr(log, 'propagate', False)
    monkeypatch.setattr(log, 'handlers', [root.detail_handler])
    attached = root
    if cause == 'format':
        log.warning('%d items', 'many')
    else:
        def refuse(detail):
            raise RuntimeError('client down')
        attached.client.add_detail = refuse
        log.warning('lost')
    assert len(seen) == 1 and isinstance(seen[0], logging.LogRecord)


def test_client_that_logs_a_warning_does_not_recurse(attached):
    log = logging.getLogger('zelvo.test.details')
    taken = []

    def add_detail(detail):
        taken.append(detail)
        log.warning('client saw %s', detail)
    attached.client.add_detail = add_detail
    log.warning('first')
    log.warning('second')
    assert taken == ['first', 'second']


class Odd(str):
    def replace(self, *args):
        return 42

    def __str__(self):
        return self


class Raising:
    def __str__(self):
        raise LookupError('no text')


@pytest.mark.parametrize('uid, result, error', [
    (Odd('tc/../x'), Passed, None),
    (Raising(), Passed, LookupError),
    ('tc/check', Raising(), LookupError),
    ('tc/\ud800', Passed, UnicodeEncodeError),
    (None, Passed, None),
])
def test_hostile_nodes_raise_python_errors(root, rundir, uid, result, error):
    section = types.SimpleNamespace(uid=uid, result=result)
    if error is None:
        root.taskresults(section)
        assert all('/' not in n for n in markers(rundir)) and len(markers(rundir)) == 1
    else:
        with pytest.raises(error):
            root.taskresults(section)
        assert markers(rundir) == []
