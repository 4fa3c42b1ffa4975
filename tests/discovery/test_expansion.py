"""Loop and retry expansion: every run of a looped or retried item, the
retry bookkeeping on each run and the roll-up of the final run."""
import gc
import logging
import math
import pathlib
import sys
import types

import pytest

import scripts
from zelvo import results


@pytest.fixture
def script(load_script, script_target):
    return script_target(load_script('retry_script'))


def run(discovery, script):
    """Run the script's items as the test script does: each in its report
    context through the executer, before the next one is asked for."""
    from zelvo.harnit import executer
    ran = []
    for item in discovery.ScriptDiscovery(script):
        with item:
            executer.execute(item)
        ran.append(item)
    return ran


def by_uid(items):
    return {str(i.uid): i for i in items}


def test_whole_script(discovery, script, sleeps):
    ran = run(discovery, script)
    assert [str(i.uid) for i in ran] == [
        'AlwaysFails', 'AlwaysFails [Retry 1]', 'AlwaysFails [Retry 2]',
        'PassesOnRetry', 'PassesOnRetry [Retry 1]', 'PassesFirst', 'Plain', 'vlan_10', 'vlan_20']
    assert [str(i.result) for i in ran] == [
        'failed', 'failed', 'failed', 'failed', 'passed', 'passed', 'passed', 'passed', 'passed']
    assert sleeps == [5, 5, 1]
    # only a real retry run tells its sections so
    assert script.module.RUNS == [
        ('AlwaysFails', False, 0), ('AlwaysFails [Retry 1]', True, 1), ('AlwaysFails [Retry 2]', True, 2),
        ('PassesOnRetry', False, 0), ('PassesOnRetry [Retry 1]', True, 1),
        ('PassesFirst', False, 0), ('Plain', False, 0),
        ('vlan_10', 10, False, 0), ('vlan_10', 10, 1500), ('vlan_10', 10, 9000),
        ('vlan_20', 20, False, 0), ('vlan_20', 20, 1500), ('vlan_20', 20, 9000)]


def test_final_run_rolls_up(discovery, script, sleeps):
    """A run that another run of the same item follows stays out of the
    roll-up; the last one counts, so an item failing every run fails the
    script."""
    ran = by_uid(run(discovery, script))
    rollup = {uid: getattr(item, 'result_rollup', True) for uid, item in ran.items()}
    assert rollup == {'AlwaysFails': False, 'AlwaysFails [Retry 1]': False, 'AlwaysFails [Retry 2]': True,
                      'PassesOnRetry': False, 'PassesOnRetry [Retry 1]': True, 'PassesFirst': True,
                      'Plain': True, 'vlan_10': True, 'vlan_20': True}
    assert script.result == results.Failed


def test_retry_records(discovery, script, sleeps):
    ran = by_uid(run(discovery, script))
    first, retry1 = ran['AlwaysFails'], ran['AlwaysFails [Retry 1]']
    looper_data = first.__retry_data__['retry_cli_data']
    assert looper_data == {'retries': 2, 'retry_wait': 5, 'sections': ['probant'],
                           'section_results': ['failed']}
    assert first.__retry_data__ == {'retry_cli_data': looper_data, 'initial_result': 'failed'}
    assert list(retry1.__retry_data__.items()) == [
        ('iteration', 1), ('retries', 2), ('retry_wait', 5), ('retry_cli_data', looper_data),
        ('initial_result', 'failed')]
    assert ran['AlwaysFails [Retry 2]'].__retry_data__['iteration'] == 2
    assert ran['PassesFirst'].__retry_data__ == {
        'retry_cli_data': {'retries': 2, 'retry_wait': 3, 'sections': ['probant'],
                           'section_results': ['failed']},
        'initial_result': 'passed'}
    assert ran['Plain'].__retry_data__ == {'retry_cli_data': {}}
    assert not hasattr(ran['vlan_10'], '__retry_data__')


def test_run_parameters(discovery, script, sleeps):
    ran = by_uid(run(discovery, script))
    local = {uid: dict(item.parameters.local) for uid, item in ran.items()}
    assert local['AlwaysFails'] == {'retry': None, 'retry_count': 0}
    assert local['AlwaysFails [Retry 2]'] == {'retry': True, 'retry_count': 2}
    assert local['Plain'] == {'retry': None, 'retry_count': 0}
    assert local['vlan_20'] == {'vlan': 20}


def test_retry_log_lines(discovery, script, sleeps, harnit_logs):
    run(discovery, script)
    lines = [(r.levelno, r.getMessage()) for r in harnit_logs.records if r.name == 'zelvo.harnit.discovery']
    module = script.module
    assert (logging.DEBUG, 'RETRY: Retry data for %s: {}' % module.Plain) in lines
    retrying = [m for level, m in lines if m.startswith('RETRY: retrying')]
    assert retrying == [
        'RETRY: retrying %s for a maximum of %s times with a wait time of %s seconds between retries.'
        % (cls, n, w) for cls, n, w in [(module.AlwaysFails, 2, 5), (module.PassesOnRetry, 3, 1),
                                        (module.PassesFirst, 2, 3)]]
    assert [m for level, m in lines if m.startswith('Waiting')] == [
        'Waiting 5 seconds to do the retry', 'Waiting 5 seconds to do the retry',
        'Waiting 1 seconds to do the retry']


def test_zero_retries(discovery, script, sleeps):
    from zelvo.harnit.retry import retry
    retry(retries=0, retry_wait=9)(script.module.AlwaysFails)
    ran = run(discovery, script)
    assert [str(i.uid) for i in ran][:2] == ['AlwaysFails', 'PassesOnRetry']
    assert getattr(ran[0], 'result_rollup', True) is True
    assert 9 not in sleeps


def test_retried_test_sections(discovery, load_script, script_target, sleeps):
    """A retried section function runs again inside its probant, as made by
    its section class; the probant takes the result of the last run."""
    script = script_target(load_script('retry_sections'))
    ran = run(discovery, script)
    assert [(str(i.uid), str(i.result)) for i in ran] == [('Recovers', 'passed'), ('StaysBroken', 'failed')]
    assert script.module.RUNS == [('check', None, 0), ('check [Retry 1]', True, 1), ('other', False, 0),
                                  ('check', None, 0), ('check [Retry 1]', True, 1)]
    assert sleeps == [4, 2]
    assert script.result == results.Failed


class TestJobRunnerRetryData:
    def test_none_is_no_data(self, discovery, script, sleeps, job_runner):
        job_runner.retry_data = None
        assert len(run(discovery, script)) == 9

    def test_settings_used_and_kept_apart(self, discovery, script, sleeps, job_runner):
        data = {'retries': 1, 'retry_wait': 2, 'sections': ['probant'], 'job': 'nightly'}
        job_runner.retry_data = data
        ran = run(discovery, script)
        assert [str(i.uid) for i in ran] == [
            'AlwaysFails', 'AlwaysFails [Retry 1]', 'PassesOnRetry', 'PassesOnRetry [Retry 1]',
            'PassesFirst', 'Plain', 'vlan_10', 'vlan_20']
        assert sleeps == [2, 2]
        # the job runner's mapping is not written; the retry decorator only
        # receives the retry settings
        assert data == {'retries': 1, 'retry_wait': 2, 'sections': ['probant'], 'job': 'nightly'}
        first = ran[0]
        assert first.__retry_data__['retry_cli_data'] is data
        assert first.__retry__.kwargs == {}
        assert script.result == results.Failed

    def test_probant_entry_overrides(self, discovery, script, sleeps, job_runner, harnit_logs):
        job_runner.retry_data = {'probants': {'AlwaysFails': {'retries': 1, 'retry_wait': 7}}}
        ran = run(discovery, script)
        assert [str(i.uid) for i in ran][:3] == ['AlwaysFails', 'AlwaysFails [Retry 1]', 'PassesOnRetry']
        # PassesOnRetry is not named, but keeps its own retry settings
        assert sleeps == [7, 1]
        assert ran[1].__retry_data__['retries'] == 1
        assert any('for a maximum of 1 times with a wait time of 7 seconds' in r.getMessage()
                   for r in harnit_logs.records)

    @pytest.mark.parametrize('data', [
        {'retries': 1, 'retry_wait': 0, 'sections': ['CommonSetup', 'CommonCleanup']},
        {'probants': {'common_setup': {'retries': 1, 'retry_wait': 0}}},
    ])
    def test_common_sections_run_once(self, discovery, load_script, script_target, sleeps, job_runner,
                                      data):
        """A common section runs once per script, also when the job runner's
        retry data names it."""
        job_runner.retry_data = data
        script = script_target(load_script('failing_common'))
        ran = run(discovery, script)
        assert [(str(i.uid), str(i.result)) for i in ran] == [
            ('common_setup', 'failed'), ('Check', 'passed'), ('common_cleanup', 'passed')]
        assert script.module.RUNS == ['connect', 'check', 'disconnect']
        assert sleeps == []
        assert not hasattr(ran[0], '__retry__')

    @pytest.mark.parametrize('data, text', [
        ({'retries': -1}, "'retries' must be a non-negative whole number, got -1"),
        ({'retries': '3'}, "'retries' must be a non-negative whole number, got '3'"),
        ({'retries': 2.5}, "'retries' must be a non-negative whole number, got 2.5"),
        ({'retry_wait': -0.5}, "'retry_wait' must be a non-negative number of seconds, got -0.5"),
        ({'retry_wait': None}, "'retry_wait' must be a non-negative number of seconds, got None"),
        ({'retry_wait': math.nan}, "'retry_wait' must be a non-negative number of seconds, got nan"),
        ({'probants': {'AlwaysFails': {'retry_wait': 'soon'}}},
         "'retry_wait' of 'AlwaysFails' must be a non-negative number of seconds, got 'soon'"),
    ])
    def test_invalid_settings_refused_before_any_run(self, discovery, script, sleeps, job_runner,
                                                     data, text):
        job_runner.retry_data = data
        with pytest.raises(ValueError) as info:
            run(discovery, script)
        assert str(info.value) == 'Invalid retry data of the job runner: ' + text
        assert script.module.RUNS == [] and sleeps == []


def first_run(discovery, script, cls, result):
    """The expansion of one probant class, its first instance 'run'."""
    stream = discovery._iter_with_retries(discovery.ScriptDiscovery(script), cls)
    first = next(stream)
    first.result = result
    return stream, first


class TestClosing:
    def test_close_during_retries_raises(self, discovery, script, sleeps):
        stream, first = first_run(discovery, script, script.module.AlwaysFails, results.Failed)
        retry1 = next(stream)
        assert str(retry1.uid) == 'AlwaysFails [Retry 1]'
        with pytest.raises(Exception) as info:
            stream.close()
        assert type(info.value) is Exception
        assert str(info.value) == 'retry generator was closed prematurely.'
        assert isinstance(info.value.__context__, GeneratorExit)
        with pytest.raises(StopIteration):
            next(stream)

    @pytest.mark.parametrize('cls', ['AlwaysFails', 'Looped'])
    def test_close_before_retries_is_quiet(self, discovery, script, cls):
        stream, first = first_run(discovery, script, getattr(script.module, cls), results.Failed)
        assert stream.close() is None

    def test_discovery_stream_closes_quietly(self, discovery, script, sleeps):
        stream = iter(discovery.ScriptDiscovery(script))
        next(stream).result = results.Failed
        next(stream)
        assert stream.close() is None

    def test_discarded_streams_report_nothing(self, discovery, script, sleeps, monkeypatch):
        reports = []
        monkeypatch.setattr(sys, 'unraisablehook', reports.append)
        stream, first = first_run(discovery, script, script.module.AlwaysFails, results.Failed)
        next(stream)
        outer = iter(discovery.ScriptDiscovery(script))
        next(outer).result = results.Failed
        next(outer)
        del stream, outer
        gc.collect()
        assert reports == []


class TestRetryGenerator:
    def looped_item(self, retries=1):
        from zelvo.harnit.retry import retry
        item = types.SimpleNamespace(uid='trig', result=results.Failed, parameters={'own': 1},
                                     probant_type='trigger', parent=None)
        return retry(retries=retries, retry_wait=0)(item)

    def test_trigger_object_is_reused(self, discovery, sleeps):
        item = self.looped_item()
        gen = discovery.retry_generator(section=item, target='target', last_run_yielded=item,
                                        retry_data={'retries': 1})
        again = next(gen)
        assert again is item
        assert item.uid == 'trig [Retry 1]' and item.parent == 'target'
        assert item.result == results.Passed
        assert item.parameters == {'own': 1, 'retry': True, 'retry_count': 1}
        assert item.result_rollup is False
        assert list(gen) == []
        assert item.result_rollup is True  # the last run counts
        assert sleeps == [0]

    def test_without_retry_data(self, discovery, sleeps):
        item = self.looped_item()
        gen = discovery.retry_generator(item, 'target', item, None)
        assert next(gen) is item
        assert item.__retry_data__['retry_cli_data'] == {}
        assert item.__retry_data__['initial_result'] == 'failed'

    def test_not_retryable(self, discovery):
        gen = discovery.retry_generator(None, None, types.SimpleNamespace(result=None), {})
        with pytest.raises(TypeError, match='is not retryable'):
            next(gen)


def test_run_check_of_a_plain_object(discovery, script, harnit_logs):
    item = script.module.Plain(parent=script)
    result = discovery.run_section_with_retry_check('unused', item)
    assert result == (item, 0, None, {})
    assert item.__retry_data__ == {'retry_cli_data': {}}
    assert ('RETRY: Retry data for None: {}' in [r.getMessage() for r in harnit_logs.records])


def test_whole_script_through_the_test_script(sleeps, forget_loaded_scripts):
    """The test script takes its items from the registered discoverer."""
    script = scripts.run_script(pathlib.Path(__file__).parent / 'fixtures' / 'retry_script.py')
    result = script.result
    assert result == results.Failed
    assert [run[0] for run in script.module.RUNS] == [
        'AlwaysFails', 'AlwaysFails [Retry 1]', 'AlwaysFails [Retry 2]', 'PassesOnRetry',
        'PassesOnRetry [Retry 1]', 'PassesFirst', 'Plain'] + ['vlan_10'] * 3 + ['vlan_20'] * 3
    assert sleeps == [5, 5, 1]


class _OwnDebug(logging.Logger):
    def debug(self, msg, *args, **kwargs):
        self.seen.append(msg % args)


@pytest.mark.parametrize('how', ['on the instance', 'a subclass', 'a stand-in'])
def test_retry_data_record_reaches_a_logger_with_its_own_debug(discovery, script, monkeypatch, how):
    # With debug records off, the stock logger drops the record; a logger
    # that answers debug itself is still asked.
    seen = []
    if how == 'on the instance':
        logger = logging.getLogger('zelvo.harnit.discovery')
        monkeypatch.setattr(logger, 'debug', lambda msg, *args: seen.append(msg % args))
    elif how == 'a subclass':
        logger = _OwnDebug('own-debug')
        logger.seen = seen
    else:
        logger = types.SimpleNamespace(debug=lambda msg, *args: seen.append(msg % args))
    monkeypatch.setattr(discovery, 'logger', logger)
    top = logging.getLogger('zelvo')
    level = top.level
    top.setLevel(logging.INFO)
    try:
        item = script.module.Plain(parent=script)
        discovery.run_section_with_retry_check('unused', item)
    finally:
        top.setLevel(level)
    assert seen == ['RETRY: Retry data for None: {}']


# The expansion runs the module's own retry check and expansion without a
# call through Python; a replacement set on the module is called instead.
@pytest.mark.parametrize('name', ['run_section_with_retry_check', '_iter_with_retries'])
def test_a_replaced_expansion_step_is_called(discovery, load_script, monkeypatch, name):
    module = load_script('probants')
    probant = module.Ordered()
    plain = [item.uid for item in discovery.ProbantDiscovery(probant)]
    own = getattr(discovery, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(name)
        return own(*args, **kwargs)

    monkeypatch.setattr(discovery, name, wrapper)
    assert [item.uid for item in discovery.ProbantDiscovery(probant)] == plain
    assert len(calls) == len(plain)
