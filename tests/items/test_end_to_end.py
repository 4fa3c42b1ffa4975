"""Small containers run end to end through the executer."""

from zelvo.harnit import executer
from zelvo.harnit.base import TestItem as _Item
from zelvo.results import Passed, Failed, Errored, Skipped

from .fixtures import tiny_script


def run_all(recorder, parameters):
    tiny_script.ran.clear()
    root = _Item(uid='tiny', reporter=recorder, parameters=parameters)
    root.parameters.internal.update(testbed='tb')
    items = [tiny_script.Setup(parent=root), tiny_script.Login(parent=root),
             tiny_script.Traffic(parent=root), tiny_script.Teardown(parent=root)]
    with root:
        for item in items:
            with item:
                executer.execute(item)
    return root, items


def test_script_runs_in_order_with_results(registry, recorder):
    root, (cs, login, traffic, cc) = run_all(recorder, {'user': 'admin'})
    assert tiny_script.ran == [
        ('connect', 'tb'), ('prepare', 'prepare'), ('zeta', 'admin'),
        ('alpha',), ('done',), ('send', 10), ('send', 20), ('disconnect',)]
    assert [str(i.result) for i in (cs, login, traffic, cc)] == [
        'passed', 'failed', 'failed', 'passed']
    assert root.result == Failed


def test_report_nodes_nest(registry, recorder):
    run_all(recorder, {'user': 'admin'})
    log = recorder.journal
    assert log[:4] == [('start', 'root'), ('child', 'root', 'common_setup'),
                       ('start', 'common_setup'), ('child', 'common_setup', 'connect')]
    # steps report below their section, inside its report node
    i = log.index(('start', 'zeta_runs_first'))
    assert log[i - 1][0::2] == ('child', 'zeta_runs_first')
    assert log[i:i + 3] == [('start', 'zeta_runs_first'),
                            ('child', 'zeta_runs_first', 'STEP 1'), ('start', 'STEP 1')]
    assert log[-1] == ('stop', 'root', None)


def test_section_results(registry, recorder, monkeypatch):
    results = {}
    real = executer.execute

    def spy(section):
        real(section)
        results[str(section.uid)] = section.result
    monkeypatch.setattr(executer, 'execute', spy)
    run_all(recorder, {'user': 'admin'})
    assert results['alpha_runs_second'] == Failed
    assert 'wrong password' in results['alpha_runs_second'].data['traceback']
    assert results['zeta_runs_first'] == Passed
    assert results['ends_early'] == Skipped
    assert results['ends_early'].reason == 'not today'
    # a step that failed with continue_ fails its section
    sends = [r for k, r in results.items() if k.startswith('send')]
    assert sorted(map(str, sends)) == ['failed', 'passed']


def test_missing_parameter_errors_the_section(registry, recorder):
    root, (cs, login, traffic, cc) = run_all(recorder, {})
    assert login.result == Errored
    assert cc.result == Passed
