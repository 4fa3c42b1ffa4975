"""skip, skipIf and skipUnless on sections and test cases, and their affix forms."""
import pathlib

import pytest

import fakes
import scripts
from zelvo import results
from zelvo.harnit import Probant, skip, skipIf, skipUnless
from zelvo.harnit import test as marked_test

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
# the pre-processor's display name is the name of the decorator that made it
SKIP = "PreProcessor-1 'skip'"
SKIP_IF = "PreProcessor-1 'skipIf'"
SKIP_UNLESS = "PreProcessor-1 'skipUnless'"


@pytest.fixture(autouse=True)
def globals_kept():
    with fakes.kept_global_processors() as store:
        yield store


@pytest.fixture(scope='module')
def skipped():
    with fakes.kept_global_processors():
        reporter = fakes.ResultReporter()
        script = scripts.run_script(FIXTURES / 'p2_skips.py', reporter=reporter)
        return script, reporter


@pytest.mark.parametrize('section, reason', [
    ('plain_skip', SKIP + ' - skip decorator'),
    ('skip_reason', SKIP + ' - not on this platform'),
    ('skip_empty_reason', SKIP),
    ('if_true', SKIP_IF + ' - skipIf condition == True'),
    ('if_false', None),
    ('if_zero', None),
    ('if_none', None),
    ('if_empty_list', None),
    ('if_text', SKIP_IF + ' - skipIf condition == True'),
    # the condition is read when the section starts, not at import
    ('if_late', SKIP_IF + ' - filled at run time'),
    ('unless_false', SKIP_UNLESS + ' - skipUnless condition == False'),
    ('unless_true', None),
    # any false condition skips, not only False itself
    ('unless_none', SKIP_UNLESS + ' - skipUnless condition == False'),
    ('unless_zero', SKIP_UNLESS + ' - skipUnless condition == False'),
    ('unless_empty_list', SKIP_UNLESS + ' - skipUnless condition == False'),
    ('unless_list', None),
    ('affixed', SKIP + ' - affixed at import'),
])
def test_skip_decorators_decide_at_section_start(skipped, section, reason):
    script, reporter = skipped
    result = fakes.seen_result(reporter, 'Sections/' + section)
    if reason is None:
        assert result == results.Passed
        assert section in script.module.RUNS
    else:
        assert result == results.Skipped
        assert result.reason == reason
        assert section not in script.module.RUNS


def test_a_skip_over_another_processor_keeps_both(skipped):
    script, reporter = skipped
    result = fakes.seen_result(reporter, 'Sections/stacked')
    assert result == results.Skipped
    assert result.reason == "PreProcessor-2 'skip' - upper wins"
    assert 'other_check' in script.module.RUNS and 'stacked' not in script.module.RUNS


def test_a_skipped_test_case_runs_none_of_its_sections(skipped):
    script, reporter = skipped
    result = fakes.seen_result(reporter, 'Skipped')
    assert result == results.Skipped and result.reason == SKIP_IF + ' - whole case'
    assert 'inner' not in script.module.RUNS


@pytest.mark.parametrize('fixture, name', [
    ('p2_bare_skip.py', 'skip'),
    ('p2_bare_skipif_class.py', 'skipIf'),
    ('p2_bare_skipunless.py', 'skipUnless'),
])
def test_bare_use_on_a_section_or_test_case_says_to_call(fixture, name):
    from zelvo.harnit.script import TestScript
    with pytest.raises(TypeError, match=r'^%s must be called' % name):
        TestScript.from_source(str(FIXTURES / fixture))


@pytest.mark.parametrize('decorator, args, returned', [
    (skip, (), (False, 'skip decorator')),
    (skip, ('why',), (False, 'why')),
    (skipIf, (1,), (False, 'skipIf condition == True')),
    (skipIf, ([], 'why'), (True, 'why')),
    (skipUnless, ('x',), (True, 'skipUnless condition == False')),
    (skipUnless, (None,), (False, 'skipUnless condition == False')),
])
def test_the_attached_pre_processor_returns_its_pair(decorator, args, returned):
    def section():
        pass
    assert decorator(*args)(section) is section
    check, = section.__processors__.pre
    assert check() == returned
    assert section.__processors__.post == [] and section.__processors__.context == []
    assert not hasattr(check, '__processor_name__')


def test_affix_forms_attach_to_the_function_behind_a_method():
    class Case(Probant):
        @marked_test
        def one(self):
            pass

    case = Case()
    assert skip.affix(Case.one, 'later', 'ignored', extra=True) is Case.one
    check, = Case.one.__processors__.pre
    assert check() == (False, 'later')
    assert check.__qualname__ == 'skip_affix.<locals>.skip'
    assert skipIf.affix(case.one, True) is Case.one
    check, = Case.one.__processors__.pre  # replaces what was attached
    assert check() == (False, 'skipIf condition == True')
    assert check.__qualname__ == 'skipIf_affix.<locals>.skipIf'
    skipUnless.affix(Case.one, 0, 'no')
    check, = Case.one.__processors__.pre
    assert check() == (False, 'no') and check.__name__ == 'skipUnless'


def test_a_condition_without_truth_value_errors_the_section():
    class Odd:
        def __bool__(self):
            raise ValueError('no truth here')

    def section():
        pass
    skipIf(Odd())(section)
    check, = section.__processors__.pre
    with pytest.raises(ValueError, match='no truth here'):
        check()
