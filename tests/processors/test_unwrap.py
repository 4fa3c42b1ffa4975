"""The walk along `function` links from a section to the object its
processors were declared on: bounded, ended at an object already seen, and
the same in the utilities' `unwrap` and in the executer's probe of whether
any processor applies.  Each case runs in a fresh interpreter: a walk that
does not end takes the interpreter down."""
import json
import pathlib

import pytest

from hostile.objects import run_isolated

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
TESTS = FIXTURES.parents[1]

# A walk that does not end may hold every object it meets: the fresh
# interpreter's memory is bounded, so that it fails without eating the
# machine before its timeout.
LIMITED = '''
import json, os, resource, sys, types
if 'libasan' not in os.environ.get('LD_PRELOAD', ''):   # the sanitizer maps far more
    resource.setrlimit(resource.RLIMIT_AS, (1 << 31, 1 << 31))
sys.path[:0] = [{tests!r}, {fixtures!r}]
'''

WALK = LIMITED + '''
import unwrap_chains
from zelvo.harnit import utils
from zelvo.harnit.processors import decorator

def outcome(call):
    try:
        return call()
    except Exception as error:
        return type(error).__name__

section, end = getattr(unwrap_chains, {name!r})()
found = outcome(lambda: utils.unwrap(section))
if isinstance(end, type):
    walk = found
else:
    walk = found is end or (type(end) is types.MethodType and found == end)
kinds = ('context', 'pre', 'post', 'exception')
applies = outcome(lambda: any(decorator.ProcessorDecorator.get(section, kind, True) for kind in kinds))
holds = outcome(lambda: bool(decorator._holds_processors(section)))
print(json.dumps([walk, applies, holds]))
'''


# builder in fixtures/unwrap_chains.py; whether unwrap ends where the builder
# says (or the error it raises); whether `get` finds a processor of any kind;
# what the probe answers
@pytest.mark.parametrize('name, walk, applies, holds', [
    ('plain_function', True, True, True),
    ('section_of_a_function', True, True, True),
    ('section_of_a_method', True, True, True),
    ('section_of_a_case_with_processors', True, True, True),
    ('helper_method_named_function', True, True, True),
    # the helper's processors are not the test case's
    ('helper_method_with_processors_of_its_own', True, False, False),
    ('plain_function_as_class_attribute', True, True, True),
    ('section_of_a_case_with_a_helper', True, True, True),
    ('loop_of_two', True, True, True),
    ('loop_of_one', True, False, False),
    ('method_made_afresh', True, True, True),
    # the owners' exception processors would be asked for without end: the
    # query stops with an error, and the probe leaves the answer to it
    ('owners_in_a_loop', True, 'RecursionError', True),
    ('endless_chain', 'ValueError', 'ValueError', 'ValueError'),
    ('longest_chain', True, True, True),
    ('one_link_too_many', 'ValueError', 'ValueError', 'ValueError'),
    ('proxy_of_a_section', True, True, True),
])
def test_the_walk_ends_and_both_walks_agree(name, walk, applies, holds):
    code = WALK.format(tests=str(TESTS), fixtures=str(FIXTURES), name=name)
    assert json.loads(run_isolated(code, timeout=60)) == [walk, applies, holds]


TAILS = ('Helper', 'Helper/uses_helper', 'Attribute', 'Attribute/raises')

RUN = LIMITED + '''
import fakes
import scripts
from zelvo.harnit.processors import decorator

reporter = fakes.ResultReporter()
module = scripts.run_script({script!r}, reporter=reporter).module
seen = {{tail: str(fakes.seen_result(reporter, tail)) for tail in {tails!r}}}
get = decorator.ProcessorDecorator.get
asked = [get(module.Helper(), 'exception') == [], get(module.Attribute(), 'exception') == [module.noted]]
print(json.dumps([seen, module.RUNS, asked]))
'''


@pytest.fixture(scope='module')
def own_function_run():
    code = RUN.format(tests=str(TESTS), fixtures=str(FIXTURES), script=str(FIXTURES / 'p2_own_function.py'),
                      tails=TAILS)
    return json.loads(run_isolated(code, timeout=60))


@pytest.mark.parametrize('tail', TAILS)
def test_a_test_case_with_an_attribute_named_function_runs_to_its_result(own_function_run, tail):
    seen, _, _ = own_function_run
    assert seen[tail] == 'passed'


def test_the_attribute_named_function_is_no_section(own_function_run):
    _, runs, asked = own_function_run
    # the test case's own exception processor serves its section
    assert runs == ['helper', 'shared', ['noted', 'ValueError']]
    assert asked == [True, True]
