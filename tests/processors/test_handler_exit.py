"""The exception and stop phases: context exits, exception processors,
post-processors and the health-check ordering."""
import logging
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


@pytest.fixture
def exceptions(harnit_logs):
    script, reporter = run('p2_exception.py')
    return script, reporter, harnit_logs


def handler_errors(logs):
    return [r.getMessage() for r in logs.records
            if r.name == 'zelvo.harnit.processors.handler' and r.levelno == logging.ERROR]


@pytest.mark.parametrize('section, kind, reason', [
    ('context_suppresses', results.Passed, None),
    ('processor_suppresses', results.Passed, None),
    ('one_is_no_suppression', results.Errored,
     'Caught an exception while executing section one_is_no_suppression'),
    ('processor_result', results.Failed, "ExceptionProcessor-1 'fail_section' - seen ValueError"),
    ('own_result_only', results.Errored,
     'Caught an exception while executing section own_result_only'),
    # the section's own result signal never reaches the processors' exits
    ('section_failed_not_swallowed', results.Failed, 'section says no'),
])
def test_exception_phase_decides_the_section(exceptions, section, kind, reason):
    _, reporter, _ = exceptions
    result = fakes.seen_result(reporter, 'Exceptions/' + section)
    assert result == kind
    assert result.reason == reason


def test_exception_processors_see_the_exception_after_the_context_exits(exceptions):
    script, _, _ = exceptions
    runs = script.module.RUNS
    assert runs[:2] == [('swallowed', 'ValueError'), ('keep', 'ValueError')]
    # a later False does not undo the suppression; the traceback is passed
    assert runs[2:4] == [('suppress', 'ValueError', False), ('keep', 'ValueError')]


def test_suppression_and_results_are_logged(harnit_logs):
    run('p2_exception.py')
    errors = handler_errors(harnit_logs)
    suppressed = [m for m in errors if m.startswith('Suppressed exception:\n')]
    assert len(suppressed) == 2
    assert suppressed[0].startswith(
        'Suppressed exception:\nCaught an exception while executing section context_suppresses:\n')
    assert 'ValueError: boom' in suppressed[0] and suppressed[0].endswith('\n')
    # a result is logged without the prefix; an own result, no result and no
    # suppression log nothing here
    assert any(m.startswith('Caught an exception while executing section processor_result:\n')
               for m in errors)
    assert not any('own_result_only' in m or 'one_is_no_suppression' in m for m in errors)


def test_after_an_exception_stop_runs_the_post_processors_only(exceptions):
    script, _, _ = exceptions
    runs = script.module.RUNS
    # section_failed_not_swallowed: no exception phase, so stop runs the exits
    # and then the post-processor; post_only_after_exception: the exit got the
    # exception in the exception phase (and let it pass), stop runs only the
    # post-processor
    assert runs[5:] == ['watch exit', 'post_check', 'post_check']


def test_stop_order_puts_the_health_check_last():
    script, reporter = run('p2_stop.py')
    runs = script.module.RUNS
    assert runs[:8] == [('enter', 'first'), ('enter', 'health'), ('enter', 'second'), 'ordered',
                        ('exit', 'first'), ('exit', 'second'), 'post_one', ('exit', 'health')]


def test_a_failing_post_processor_fails_the_section():
    _, reporter = run('p2_stop.py')
    result = fakes.seen_result(reporter, 'Stop/post_failure')
    assert result == results.Failed
    assert result.reason == ("PostProcessor-1 'post_fails' - Caught an assertion failure while "
                             "executing PostProcessor-1 'post_fails'")
    assert 'AssertionError: counters moved' in result.data['traceback']
    assert fakes.seen_result(reporter, 'Stop/ordered') == results.Passed


def test_a_test_cases_processors_run_around_it_and_see_its_sections_exceptions():
    script, reporter = run('p2_container.py')
    assert script.module.RUNS == [('case_pre', 'Case'), 'raises',
                                  ('case_exc', 'raises', 'ValueError'), 'fine',
                                  ('case_post', 'Case')]
    assert fakes.seen_result(reporter, 'Case/raises') == results.Passed
    assert script.result == results.Passed
