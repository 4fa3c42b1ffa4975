"""Datafile application and the seeded random order of a script."""
import logging
import os
import random
import sys
import types

import pytest
import yaml

from zelvo.harnit.exceptions import DatafileError


class Store:
    """A processor store that records its updates."""

    def __init__(self):
        self.updates = []

    def update(self, data):
        self.updates.append(data)
        for key, value in data.items():
            setattr(self, key, value)


class RecordingData(dict):
    """A datafile mapping that records the keys taken out of it."""

    def __init__(self, *args, **kw):
        super().__init__(*args, **kw)
        self.popped = []

    def pop(self, key, *default):
        self.popped.append(key)
        return super().pop(key, *default)


@pytest.fixture
def store(script_mod, monkeypatch):
    store = Store()
    monkeypatch.setattr(script_mod, 'discover_global_processors', lambda module: store)
    return store


@pytest.fixture
def script(script_mod, fixture_path, store, job_runtime):
    return script_mod.TestScript.from_source(fixture_path('datafile_target.py'))


def full_data(fixture_path):
    with open(fixture_path('full.yaml')) as stream:
        return yaml.safe_load(stream)


def test_apply_data_handles_every_key_in_order(script, store, fixture_path):
    module = script.module
    data = RecordingData(full_data(fixture_path))
    assert script.apply_data(data) is None
    assert data.popped == ['parameters', 'processors', 'common_setup', 'common_cleanup',
                           'probants']
    assert dict(data) == {'timeout': 30, 'new_value': 'hello'}
    assert (module.timeout, module.new_value) == (30, 'hello')
    assert module.parameters == {'vlan': 20, 'kept': True, 'added': 'from-datafile'}
    assert store.updates == [{'pre': []}]
    # the common setup is the first own class by attribute name: Alpha, not Beta
    assert module.Alpha.retries == 2 and not hasattr(module.Beta, 'retries')
    assert module.Alpha.__parameters__['setup_param'] == 1
    assert module.Cleanup.description == 'cleaning up'
    assert module.Ping.groups == ['sanity'] and module.Ping.__parameters__['count'] == 5
    assert module.Trace.tazzo_uid == 'trace-42'


def test_empty_mapping_changes_nothing(script, store):
    module = script.module
    before = dict(module.parameters)
    script.apply_data({})
    assert module.parameters == before and store.updates == [{}]
    assert module.timeout == 10


@pytest.mark.parametrize('override, expected', [
    ('absent', 'Trace'), (False, 'Trace'), (True, 'trace-42')])
def test_tazzo_uid_override(script, job_runtime, override, expected):
    if override == 'absent':
        job_runtime.args = types.SimpleNamespace()
    else:
        job_runtime.args.tazzo_override_uid = override
    script.apply_data({'probants': {'Trace': {'tazzo_uid': 'trace-42'}}})
    assert script.module.Trace(parent=script).uid == expected


def test_false_tazzo_uid_does_not_read_the_job_arguments(script, job_runtime, script_mod,
                                                         monkeypatch):
    class Runtime:
        reads = 0

        @property
        def args(self):
            Runtime.reads += 1
            return types.SimpleNamespace(tazzo_override_uid=True)

    monkeypatch.setattr(script_mod, 'lobrun_runtime', Runtime())
    script.apply_data({'probants': {'Trace': {'tazzo_uid': ''}, 'Ping': {}}})
    assert Runtime.reads == 0
    assert script.module.Trace.tazzo_uid == ''
    assert script.module.Trace(parent=script).uid == 'Trace'


def test_missing_probant_fails_after_the_entries_before_it(script):
    module = script.module
    data = {'probants': {'Ping': {'groups': ['sanity']}, 'Nowhere': {}}, 'timeout': 30}
    with pytest.raises(LookupError) as info:
        script.apply_data(data)
    assert str(info.value) == ("Section 'Nowhere' is not defined in testscript '%s'"
                               % script.source)
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert module.Ping.groups == ['sanity']  # nothing rolled back
    assert data == {'timeout': 30} and module.timeout == 10


def write_script(tmp_path, monkeypatch, body):
    monkeypatch.syspath_prepend(str(tmp_path))
    (tmp_path / 'shared_sections.py').write_text(
        'from zelvo.harnit.commons import CommonSetup\n'
        'class SharedSetup(CommonSetup):\n'
        '    pass\n')
    path = tmp_path / 'importing.py'
    path.write_text(body)
    return str(path)


@pytest.mark.parametrize('key', ['common_setup', 'common_cleanup'])
def test_common_section_must_be_defined_in_the_script(script_mod, store, tmp_path, monkeypatch,
                                                      key):
    path = write_script(tmp_path, monkeypatch,
                        'from zelvo.harnit.commons import CommonCleanup\n'
                        'from shared_sections import SharedSetup\n')
    script = script_mod.TestScript.from_source(path)
    with pytest.raises(LookupError) as info:
        script.apply_data({key: {'retries': 1}})
    assert str(info.value) == "Section '%s' is not defined in testscript '%s'" % (key, path)
    assert info.value.__cause__ is None
    assert not hasattr(script.module.SharedSetup, 'retries')


@pytest.mark.parametrize('data, error', [
    ({'probants': None}, AttributeError),
    ({'probants': {'not_a_class': {}}}, AttributeError),
    ({'parameters': 5}, TypeError),
])
def test_values_of_the_wrong_kind_fail_with_their_own_error(script, data, error):
    with pytest.raises(error):
        script.apply_data(data)


def test_load_datafile_applies_the_file(script, fixture_path, job_runtime, script_mod,
                                        monkeypatch):
    testbed = object()
    job_runtime.testbed = testbed
    loaders = []
    real = script_mod.DatafileLoader

    def loader(**kw):
        loaders.append(kw)
        return real(**kw)

    monkeypatch.setattr(script_mod, 'DatafileLoader', loader)
    path = fixture_path('full.yaml')
    assert script.load_datafile(path) is None
    assert script.datafile == path and loaders == [{'testbed': testbed}]
    assert script.module.timeout == 30 and script.module.Alpha.retries == 2


def test_load_datafile_none_changes_nothing(script, store):
    assert not hasattr(script, 'datafile')
    script.load_datafile(None)
    assert script.datafile is None and script.module.timeout == 10
    assert store.updates == [{}]


@pytest.mark.parametrize('name, cause', [
    ('missing_probant.yaml', LookupError),
    ('python_tag.yaml', DatafileError),
    ('no_such_file.yaml', DatafileError),
])
def test_load_datafile_errors_are_wrapped(script, fixture_path, name, cause):
    path = fixture_path(name)
    with pytest.raises(DatafileError) as info:
        script.load_datafile(path)
    assert str(info.value) == "Failed to load & apply datafile '%s'" % path
    assert isinstance(info.value.__cause__, cause)
    assert script.datafile == path


@pytest.mark.parametrize('text, key', [('parameters: [1, 2]\n', "'parameters'"),
                                       ('probants:\n  Ping: [1, 2]\n', "'probants' key 'Ping'")])
def test_load_datafile_value_of_the_wrong_shape(script, tmp_path, text, key):
    path = tmp_path / 'shape.yaml'
    path.write_text(text)
    before = dict(script.module.parameters)
    with pytest.raises(DatafileError) as info:
        script.load_datafile(str(path))
    cause = info.value.__cause__
    assert isinstance(cause, DatafileError)
    assert str(cause).startswith("Datafile '%s': %s must be a mapping" % (path, key))
    assert script.module.parameters == before


UNDECODABLE = os.fsdecode(b'\xff')  # a file name byte that is not UTF-8


def test_undecodable_datafile_name_still_gives_the_datafile_error(script, tmp_path):
    path = str(tmp_path / (UNDECODABLE + '.yaml'))
    with open(path, 'w') as stream:
        stream.write('probants:\n  Nowhere: {}\n')
    with pytest.raises(DatafileError) as info:
        script.load_datafile(path)
    assert str(info.value) == "Failed to load & apply datafile '%s'" % path
    assert isinstance(info.value.__cause__, LookupError)


@pytest.mark.parametrize('data, name', [({'common_setup': {}}, 'common_setup'),
                                        ({'probants': {'Nowhere': {}}}, 'Nowhere')])
def test_undecodable_script_path_still_gives_the_lookup_error(script_mod, store, tmp_path, data,
                                                              name):
    folder = tmp_path / UNDECODABLE
    folder.mkdir()
    path = folder / 'plain.py'
    path.write_text('value = 1\n')
    script = script_mod.TestScript.from_source(str(path))
    with pytest.raises(LookupError) as info:
        script.apply_data(data)
    assert str(info.value) == ("Section '%s' is not defined in testscript '%s'"
                               % (name, path))


def test_load_datafile_loader_creation_is_not_wrapped(script, script_mod, monkeypatch):
    monkeypatch.setattr(script_mod, 'lobrun_runtime', types.SimpleNamespace())
    with pytest.raises(AttributeError):
        script.load_datafile(None)


def test_load_datafile_lets_interrupts_pass(script, script_mod, monkeypatch):
    class Loader:
        def __init__(self, testbed):
            pass

        def load(self, datafile):
            raise KeyboardInterrupt

    monkeypatch.setattr(script_mod, 'DatafileLoader', Loader)
    with pytest.raises(KeyboardInterrupt):
        script.load_datafile('x.yaml')


MESSAGE = 'Probant randomization is enabled, seed: %s'


def test_randomize_off_changes_nothing_and_logs_nothing(script, harnit_logs):
    script.randomize(False)
    assert script.random is None
    script.randomize(True, seed=3)
    generator = script.random
    harnit_logs.clear()
    script.randomize(0, seed=5)
    assert script.random is generator and not harnit_logs.records


@pytest.mark.parametrize('seed', [0, 12345, 'text-seed'])
def test_randomize_with_a_seed(script, harnit_logs, seed):
    script.randomize(True, seed)
    assert script.random.random() == random.Random(seed).random()
    assert [(r.name, r.levelno, r.getMessage()) for r in harnit_logs.records] == [
        ('zelvo.harnit.script', logging.INFO, MESSAGE % seed)]


def test_randomize_draws_a_seed_when_none_is_given(script, harnit_logs, monkeypatch):
    bounds = []

    def randint(low, high):
        bounds.append((low, high))
        return 77

    monkeypatch.setattr(random, 'randint', randint)
    script.randomize(True)
    assert bounds == [(0, sys.maxsize)]
    assert harnit_logs.records[-1].getMessage() == MESSAGE % 77
    assert script.random.random() == random.Random(77).random()


def test_same_seed_same_order(script_mod, fixture_path, store):
    orders = []
    for _ in range(2):
        script = script_mod.TestScript.from_source(fixture_path('datafile_target.py'))
        script.randomize(True, seed=2024)
        items = list(range(20))
        script.random.shuffle(items)
        orders.append(items)
    assert orders[0] == orders[1] != list(range(20))
