"""The benchmark workloads, written out as scripts.

One workload: N test cases, each a setup, M tests and a cleanup, K steps in
every test, trivial bodies.  It is written four ways:

* ``harness``: a test script of this harness, its main block calling
  ``main()`` as a user's does;
* ``pytest``: the same work as a pytest module: a class per test case with
  class-level setup and teardown, a test per test section, each step in a
  subtest (the built-in ``subtests`` fixture);
* ``unittest``: the same as unittest test cases: a ``TestCase`` class per
  test case with ``setUpClass``/``tearDownClass``, a test method per test
  section, each step in a ``subTest``; the common setup and cleanup are the
  module-level hooks of both;
* ``loop``: a hand-written loop that defines and calls the same functions (one
  per section, the steps written out in the tests) and emits as
  many log records as the harness run did (``records`` of them), and the
  same loop with no logging at all (``records=0``).

Every script writes its log to standard output at the level it is given
(``INFO`` or ``WARNING``).
"""

HARNESS = '''\
import logging
import sys

from zelvo.harnit import CommonCleanup, CommonSetup, Probant, cleanup, setup, subsection, test


def work(x):
    return x + 1

class common_setup(CommonSetup):
    @subsection
    def connect(self):
        work(0)

{cases}

class common_cleanup(CommonCleanup):
    @subsection
    def disconnect(self):
        work(0)


if __name__ == '__main__':
    try:
        from zelvo.harnit.main import main
    except ImportError:
        main = None
    if main is not None:
        main()  # python script.py -loglevel INFO
    else:
        level = sys.argv[sys.argv.index('-loglevel') + 1] if '-loglevel' in sys.argv else 'INFO'
        # Before the command-line runner existed: what it does, by hand.
        logging.basicConfig(level=getattr(logging, level), stream=sys.stdout,
                            format='%(asctime)s: %(levelname)s: %(message)s')
        logging.getLogger('zelvo').setLevel(getattr(logging, level))
        from zelvo.harnit import executer
        from zelvo.harnit.script import TestScript

        class Reporter:
            def child(self, item):
                return self
            def start(self, *args):
                pass
            def stop(self, *args):
                pass

        executer.reset()
        script = TestScript.from_source(__file__, reporter=Reporter())
        script.load_datafile(None)
        script.randomize(False)
        with script:
            script()
'''

HARNESS_CASE = '''\
class Case{i}(Probant):
    @setup
    def prepare(self):
        work({i})
{tests}
    @cleanup
    def tidy(self):
        work({i})
'''

HARNESS_TEST = '''\
    @test
    def check_{j}(self, steps):
{steps}
'''

HARNESS_STEP = '''\
        with steps.start('step {k}'):
            work({k})
'''

PYTEST = '''\
def work(x):
    return x + 1

def setup_module(module):
    work(0)

def teardown_module(module):
    work(0)

{cases}
'''

PYTEST_CASE = '''\
class TestCase{i}:
    @classmethod
    def setup_class(cls):
        work({i})

    @classmethod
    def teardown_class(cls):
        work({i})
{tests}
'''

PYTEST_TEST = '''\
    def test_{j}(self, subtests):
{steps}
'''

PYTEST_STEP = '''\
        with subtests.test('step {k}'):
            work({k})
'''

UNITTEST = '''\
import sys
import unittest

def work(x):
    return x + 1

def setUpModule():
    work(0)

def tearDownModule():
    work(0)

{cases}

if __name__ == '__main__':
    unittest.main(argv=[sys.argv[0], '-q'], verbosity=0)
'''

UNITTEST_CASE = '''\
class Case{i}(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work({i})

    @classmethod
    def tearDownClass(cls):
        work({i})
{tests}
'''

UNITTEST_TEST = '''\
    def test_{j}(self):
{steps}
'''

UNITTEST_STEP = '''\
        with self.subTest('step {k}'):
            work({k})
'''

LOOP = '''\
import logging
import sys

def work(x):
    return x + 1

# The records the harness run emitted, spread as it spreads them: a pair per
# step first, then a pair per section, then a pair per container; whatever
# is left of the count is logged at the end.
STEP_LOG, SECTION_LOG, CONTAINER_LOG, EXTRA = {step_log}, {section_log}, {container_log}, {extra}
log = logging.getLogger('loop')
info = log.info
results = {{}}

def run_section(name, fn):
    if SECTION_LOG:
        info('Starting section %s', name)
    fn()
    results[name] = 'passed'
    if SECTION_LOG:
        info('The result of section %s is => %s', name, 'PASSED')

def run_container(name, sections):
    if CONTAINER_LOG:
        info('Starting %s', name)
    for section_name, fn in sections:
        run_section(section_name, fn)
    if CONTAINER_LOG:
        info('The result of %s is => PASSED', name)

def step_start(number, name):
    if STEP_LOG:
        info('Starting STEP %d: %s', number, name)

def step_end(number, name):
    if STEP_LOG:
        info('The result of STEP %d: %s is => %s', number, name, 'PASSED')

def connect():
    work(0)

def disconnect():
    work(0)

{cases}

def main(level):
    if STEP_LOG or SECTION_LOG or CONTAINER_LOG or EXTRA:
        logging.basicConfig(level=level, stream=sys.stdout,
                            format='%(asctime)s: %(levelname)s: %(message)s')
    run_container('common setup', [('connect', connect)])
    for name, sections in CASES:
        run_container(name, sections)
    run_container('common cleanup', [('disconnect', disconnect)])
    for i in range(EXTRA):
        info('record %d', i)
    return results

if __name__ == '__main__':
    main(getattr(logging, sys.argv[1] if len(sys.argv) > 1 else 'INFO'))
'''

# One test case of the loop: the same functions as the harness's, the steps
# written out in the test functions with their records.
LOOP_CASE = '''\
def case{i}_prepare():
    work({i})
{tests}
def case{i}_tidy():
    work({i})

'''

LOOP_TEST = '''\
def case{i}_check_{j}():
{steps}
'''

LOOP_STEP = '''\
    step_start({n}, 'step {k}')
    work({k})
    step_end({n}, 'step {k}')
'''


def harness(n, m, k):
    test_body = ''.join(HARNESS_STEP.format(k=s) for s in range(k)) or '        pass\n'
    tests = ''.join(HARNESS_TEST.format(j=j, steps=test_body) for j in range(m))
    cases = '\n'.join(HARNESS_CASE.format(i=i, tests=tests) for i in range(n))
    return HARNESS.format(cases=cases)


def peer_module(module, case, test, step, n, m, k):
    """A peer's module: ``case`` per test case holding ``test`` per test
    section, each of ``step`` per step."""
    body = ''.join(step.format(k=s) for s in range(k)) or '        pass\n'
    tests = ''.join(test.format(j=j, steps=body) for j in range(m))
    cases = '\n'.join(case.format(i=i, tests=tests) for i in range(n))
    return module.format(cases=cases)


def pytest_module(n, m, k):
    return peer_module(PYTEST, PYTEST_CASE, PYTEST_TEST, PYTEST_STEP, n, m, k)


def unittest_module(n, m, k):
    return peer_module(UNITTEST, UNITTEST_CASE, UNITTEST_TEST, UNITTEST_STEP, n, m, k)


def loop(n, m, k, records):
    """The hand-written loop emitting ``records`` log records (0: no logging)."""
    steps, sections, containers = 2 * n * m * k, 2 * n * (m + 2) + 4, 2 * n + 4
    left = records
    step_log = left >= steps and steps > 0
    left -= steps if step_log else 0
    section_log = left >= sections
    left -= sections if section_log else 0
    container_log = left >= containers
    left -= containers if container_log else 0
    body = ''.join(LOOP_STEP.format(n=s + 1, k=s) for s in range(k)) or '    pass\n'
    cases = []
    table = []
    for i in range(n):
        tests = ''.join(LOOP_TEST.format(i=i, j=j, steps=body) for j in range(m))
        cases.append(LOOP_CASE.format(i=i, tests=tests))
        names = ['prepare'] + ['check_%d' % j for j in range(m)] + ['tidy']
        table.append('    (%r, [%s]),\n' % ('Case%d' % i, ', '.join(
            '(%r, case%d_%s)' % ('Case%d.%s' % (i, name), i, name) for name in names)))
    cases.append('CASES = [\n%s]\n' % ''.join(table))
    return LOOP.format(step_log=step_log, section_log=section_log, container_log=container_log,
                       extra=max(left, 0), cases=''.join(cases))
