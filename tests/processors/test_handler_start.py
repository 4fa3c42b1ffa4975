"""The start phase: context enter parts and pre-processors decide whether a
section runs, and their outcomes fold into the section's result."""
import pathlib

import pytest

import fakes
import scripts
from zelvo import results

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


@pytest.fixture(autouse=True)
def globals_kept():
    with fakes.kept_global_processors() as store:
        yield store


def run(name, **parameters):
    reporter = fakes.ResultReporter()
    script = scripts.run_script(FIXTURES / name, reporter=reporter, **parameters)
    return script, reporter


@pytest.fixture(scope='module')
def outcomes():
    with fakes.kept_global_processors():
        return run('p2_pre_outcomes.py')


@pytest.mark.parametrize('section, kind, reason, ran', [
    ('returns_false', results.Skipped, "PreProcessor-1 'check_false' - returned False", False),
    ('returns_pair', results.Skipped, "PreProcessor-1 'check_pair' - no peer", False),
    ('returns_pair_empty', results.Skipped, "PreProcessor-1 'check_pair_empty'", False),
    ('returns_pair_none', results.Skipped, "PreProcessor-1 'check_pair_none'", False),
    ('raises_assertion', results.Blocked,
     "PreProcessor-1 'check_assert' - Caught an assertion failure while executing "
     "PreProcessor-1 'check_assert'", False),
    ('raises_other', results.Errored,
     "PreProcessor-1 'check_raise' - Caught an exception while executing "
     "PreProcessor-1 'check_raise'", False),
    ('section_failed', results.Failed, "PreProcessor-1 'check_section_failed' - bad", False),
    ('processor_failed', results.Passed, None, True),
    ('returns_true', results.Passed, None, True),
    ('returns_zero', results.Passed, None, True),
    ('returns_none', results.Passed, None, True),
    ('returns_text', results.Passed, None, True),
    ('returns_list', results.Passed, None, True),
    ('returns_triple', results.Passed, None, True),
])
def test_pre_processor_outcome_decides_the_section(outcomes, section, kind, reason, ran):
    script, reporter = outcomes
    result = fakes.seen_result(reporter, 'Outcomes/' + section)
    assert result == kind
    assert result.reason == reason
    assert (section in script.module.RUNS) is ran


def test_blocked_and_errored_carry_the_traceback(outcomes):
    _, reporter = outcomes
    blocked = fakes.seen_result(reporter, 'Outcomes/raises_assertion')
    errored = fakes.seen_result(reporter, 'Outcomes/raises_other')
    assert 'AssertionError: links down' in blocked.data['traceback']
    assert 'RuntimeError: no link table' in errored.data['traceback']


def test_folding_keeps_the_worst_and_the_first_of_its_kind():
    script, reporter = run('p2_folding.py')
    runs = script.module.RUNS
    # the global check runs on the test case too; every processor runs, also
    # after one gave a failing result
    assert runs[:5] == ['global_check', 'global_check', 'skip_it', 'broken', 'global_check']
    errored = fakes.seen_result(reporter, 'Folding/skipped_then_errored')
    assert errored == results.Errored
    assert errored.reason == ("PreProcessor-3 'broken' - Caught an exception while executing "
                              "PreProcessor-3 'broken'")
    skipped = fakes.seen_result(reporter, 'Folding/two_skips')
    assert skipped == results.Skipped
    assert skipped.reason == "PreProcessor-2 'skip_it' - returned False"
    assert 'skipped_then_errored' not in runs and 'two_skips' not in runs
    assert 'indexes' in runs


def test_globals_come_first_and_indexes_count_per_kind():
    _, reporter = run('p2_folding.py')
    started = [e[1:] for e in reporter.journal if e[0] == 'start' and 'PreProcessor' in e[1]]
    # the reported global check is PreProcessor-1 on the test case and on
    # every section; the own reported check follows it on the last one
    assert started == [('PreProcessor-1', 1, 'Processor')] * 4 + [('PreProcessor-2', 2, 'Processor')]


def test_terminated_steps_give_the_processor_its_steps_result():
    script, reporter = run('p2_faults.py')
    runs = script.module.RUNS
    step = runs[0]
    assert 'never' not in runs and 'after_stepping' in runs
    assert 'terminated_steps' not in runs
    result = fakes.seen_result(reporter, 'Faults/terminated_steps')
    assert result == results.Failed
    assert result.reason == "PreProcessor-1 'stepping' - step says no"
    # the step's own result is not rewritten by the fold
    assert step.result == results.Failed and step.result.reason == 'step says no'


def test_an_interrupt_leaves_no_report_open():
    script, reporter = run('p2_interrupt.py')
    assert script.result == results.Aborted
    assert script.module.RUNS == ['interrupted']
    starts = [e[1] for e in reporter.journal if e[0] == 'start']
    stops = [e[1] for e in reporter.journal if e[0] == 'stop']
    assert 'PreProcessor-1' in starts and 'PreProcessor-2' not in starts
    assert sorted(starts) == sorted(stops)
    assert fakes.seen_result(reporter, 'stopped/PreProcessor-1') == results.Aborted
