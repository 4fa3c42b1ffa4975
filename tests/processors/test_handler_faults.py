"""Processors that end in odd ways never cost the section its other
processors, leave a report open or read a missing result."""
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


@pytest.fixture
def faults(harnit_logs):
    """Runs the script within the test, so that its log records are the test's."""
    return lambda: run_faults(harnit_logs)


def run_faults(harnit_logs):
    reporter = fakes.ResultReporter()
    script = scripts.run_script(FIXTURES / 'p2_faults.py', reporter=reporter)
    return script, reporter, harnit_logs


def test_an_exit_part_that_cannot_switch_errors_and_the_rest_still_run(faults):
    script, reporter, logs = faults()
    runs = script.module.RUNS
    # enter_never_ran: the generator could not be bound, so its exit part
    # cannot run; the other context exit and the post-processor still do
    assert runs[2:5] == ['fine entered', 'fine exited', 'post_check']
    assert 'enter_never_ran' not in runs and 'needs_value entered' not in runs
    result = fakes.seen_result(reporter, 'Faults/enter_never_ran')
    assert result == results.Errored
    switch = [r.getMessage() for r in logs.records
              if r.getMessage().startswith("Cannot run the exit part of PreContextProcessor-1 'needs_value'")]
    assert len(switch) == 1 and 'Must run PreContextProcessor before PostContextProcessor' in switch[0]


def test_the_stop_phase_reports_the_switch_failure():
    from zelvo.harnit.processors.handler import ProcessorHandler

    class Section:
        pass

    handler = ProcessorHandler.__new__(ProcessorHandler)

    class Stuck:
        uid, name, report = 'PreContextProcessor-1', 'stuck', False

        def post_context(self):
            raise RuntimeError('Must run PreContextProcessor before PostContextProcessor')

    class Post:
        uid, name, report, result = 'PostProcessor-1', 'post', False, None
        calls = 0

        def __call__(self):
            Post.calls += 1

    stuck, post = Stuck(), Post()
    handler.section = Section()
    handler.ctx_processors = [stuck]
    handler.post_processors = [post]
    handler.exc_processors = []
    handler.exception_handled = False
    result = handler.stop()
    assert Post.calls == 1
    assert result == results.Errored
    assert result.reason == ("PreContextProcessor-1 'stuck' - Must run PreContextProcessor "
                             "before PostContextProcessor")
    assert stuck.result == result


def test_a_refused_context_entry_errors_only_itself(faults):
    script, reporter, logs = faults()
    runs = script.module.RUNS
    assert runs[5:9] == ['fine entered', 'after_stepping', 'fine exited', 'post_check']
    assert 'refused_entry' not in runs and 'not_a_context called' not in runs
    result = fakes.seen_result(reporter, 'Faults/refused_entry')
    assert result == results.Errored
    assert result.reason == ("PreContextProcessor 'not_a_context' - Caught an exception while "
                             "building PreContextProcessor 'not_a_context'")
    assert ("TypeError: Context processor 'not_a_context' is a plain function"
            in result.data['traceback'])


def test_a_reported_class_based_context_processor_exits_passed(faults):
    script, reporter, logs = faults()
    starts = [e[:3] for e in reporter.journal if e[0] == 'start' and 'ContextProcessor' in e[1]]
    assert starts == [('start', 'PreContextProcessor-1', 1), ('start', 'PostContextProcessor-1', 1)]
    # an exit part that ended normally is passed, never a missing result
    assert fakes.seen_result(reporter, 'reported_class/PostContextProcessor-1') == results.Passed
    lines = [r.getMessage() for r in logs.records if r.name == 'zelvo.harnit.processors.handler'
             and r.levelno == logging.INFO]
    assert lines == ["Starting PreContextProcessor-1 'Reported'",
                     "The result of PreContextProcessor-1 'Reported' is => PASSED",
                     "Starting PostContextProcessor-1 'Reported'",
                     "The result of PostContextProcessor-1 'Reported' is => PASSED"]
    assert script.module.RUNS[-3:] == ['reported enter', 'reported_class', 'reported exit']
    assert fakes.seen_result(reporter, 'Faults/reported_class') == results.Passed


def test_the_standalone_reporter_shows_a_class_based_context_processor(harnit_logs):
    from zelvo.harnit import StandaloneReporter
    reporter = StandaloneReporter()
    script = scripts.run_script(FIXTURES / 'p2_faults.py', reporter=reporter)
    assert script.result == results.Errored
    harnit_logs.clear()
    reporter.log_summary()
    text = '\n'.join(r.getMessage() for r in harnit_logs.records)
    assert 'PreContextProcessor-1 Reported' in text
    assert 'PostContextProcessor-1 Reported' in text
