"""Whole scripts run from common setup to common cleanup through the real
items, executer and discovery, the way the runner uses a script."""
import pathlib

import fakes
import pytest
import scripts

from zelvo import results
from zelvo.harnit import executer
from zelvo.reporter.exceptions import DuplicateIDError

EXAMPLES = pathlib.Path(__file__).parents[2] / 'examples'


@pytest.fixture(autouse=True)
def run_options():
    executer.reset()
    yield
    executer.reset()


@pytest.fixture
def prepare(fixture_path, job_runtime):
    """Load and prepare a script as the runner does, before the call."""
    def prepare(name='e2e_script.py', datafile=None, random=False, seed=None, uids=None,
                groups=None, reporter=None):
        return scripts.load_script(fixture_path(name), reporter, datafile, random, seed, uids, groups)
    return prepare


call = scripts.call_script


def probant_runs(script):
    return [run for run in script.module.RUNS if run in ('Alpha', 'Bravo')
            or (isinstance(run, tuple) and run[0] in ('Charlie', 'Delta'))]


def test_whole_script_runs_in_order_and_rolls_up(prepare):
    script = prepare()
    result = call(script, testbed='tb')
    assert script.module.RUNS == [
        ('common_setup', 1500), 'Alpha.setup', 'Alpha', 'Alpha.cleanup', 'Bravo',
        ('Charlie', 'north'), ('Charlie', 'south'), ('Charlie', 'east'), ('Delta', 'tb'),
        'common_cleanup']
    assert result == results.Failed and script.result is result


def test_datafile_and_group_filter(prepare, fixture_path):
    script = prepare(datafile=fixture_path('e2e.yaml'), groups=lambda *g: 'sanity' in g)
    call(script)
    assert script.module.RUNS[0] == ('common_setup', 9000)
    assert probant_runs(script) == ['Alpha', 'Bravo']
    assert script.module.RUNS[-1] == 'common_cleanup'
    assert script.module.site_name == 'lab-3'


def test_uid_filter_sees_each_loop_iteration(prepare):
    seen = []

    def uids(uid):
        seen.append(str(uid))
        return 'south' not in str(uid)

    script = prepare(uids=uids)
    call(script)
    assert [r for r in probant_runs(script) if r[0] == 'Charlie'] == [
        ('Charlie', 'north'), ('Charlie', 'east')]
    assert len([uid for uid in seen if uid.startswith('Charlie')]) == 3
    assert seen[0] == 'common_setup' and seen[-1] == 'common_cleanup'


def test_filter_changed_by_a_probant_applies_to_the_following_items(prepare):
    script = prepare()
    call(script, narrow_to=('Delta', 'common_cleanup'))
    assert probant_runs(script) == ['Alpha', ('Delta', None)]
    assert script.module.RUNS[-1] == 'common_cleanup'
    assert script.uids is executer.uids


def test_interrupt_in_common_setup_aborts(prepare):
    script = prepare()
    result = call(script, interrupt_setup=True)
    assert result is results.Aborted
    assert script.module.RUNS == [('common_setup', 1500)]


def test_seeded_order_is_reproducible(prepare, harnit_logs):
    orders = []
    for _ in range(2):
        script = prepare(random=True, seed=99)
        call(script)
        orders.append(probant_runs(script))
    assert orders[0] == orders[1]
    assert sorted(orders[0], key=str) == sorted(probant_runs(prepare_and_run(prepare)), key=str)
    messages = [r.getMessage() for r in harnit_logs.records if r.name == 'zelvo.harnit.script']
    assert messages == ['Probant randomization is enabled, seed: 99'] * 2


def prepare_and_run(prepare):
    script = prepare()
    call(script)
    return script


def test_some_seed_changes_the_order(prepare):
    source_order = probant_runs(prepare_and_run(prepare))
    for seed in range(10):
        script = prepare(random=True, seed=seed)
        call(script)
        if probant_runs(script) != source_order:
            assert script.module.RUNS[0][0] == 'common_setup'
            assert script.module.RUNS[-1] == 'common_cleanup'
            return
    pytest.fail('ten seeds kept the source order')


class UniqueReporter(fakes.RecordingReporter):
    """A node reporter that refuses a second child node of the same uid.  The
    root only makes the script's reporter (the script is not built yet)."""

    def child(self, item):
        if self.parent is not None:
            uid = str(item.uid)
            if uid in self.__dict__.setdefault('uids', set()):
                raise DuplicateIDError(uid)
            self.uids.add(uid)
        return super().child(item)


def test_duplicate_probant_uid_is_errored_and_the_run_goes_on(prepare):
    script = prepare(reporter=UniqueReporter())
    script.apply_data({'probants': {'Delta': {'uid': 'Alpha'}}})
    made = []
    discoverer = script_discoverer()

    def recording(target):
        for item in discoverer(target):
            made.append(item)
            yield item

    script.discoverer = recording
    result = call(script)
    delta = [item for item in made if type(item).__name__ == 'Delta'][0]
    assert delta.result == results.Errored and delta.result.reason == 'Duplicate Task ID'
    assert ('Delta', None) not in script.module.RUNS
    assert script.module.RUNS[-1] == 'common_cleanup'
    assert result == results.Errored


def script_discoverer():
    from zelvo.harnit import runtime
    return runtime.discoverer.script


class TreeReporter:
    """Records each reported node with its depth, in the order they start."""

    def __init__(self, section=None, parent=None):
        self.section = section
        self.nodes = parent.nodes if parent is not None else []

    def child(self, section):
        return TreeReporter(section, parent=self)

    def start(self):
        self.nodes.append(self.section)

    def stop(self, exc_type=None, exc_value=None, traceback=None):
        pass


def test_example_script_runs_end_to_end():
    root = TreeReporter()
    script = scripts.run_script(EXAMPLES / 'switch_checks.py', reporter=root)
    result = script.result
    assert result == results.Failed
    tree = {}
    for section in root.nodes:
        tree.setdefault(str(section.uid), str(section.result).upper())
    assert tree['common_setup'] == 'PASSED' and tree['common_cleanup'] == 'PASSED'
    assert tree['InterfaceStatus'] == 'FAILED' and tree['VlanConfig'] == 'PASSED'
    assert tree['uplink_is_up[uplink=Gi0/1]'] == 'PASSED'
    assert tree['uplink_is_up[uplink=Gi0/2]'] == 'FAILED'
