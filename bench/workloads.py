"""The benchmark workloads, written out as scripts.

One workload: N test cases, each a setup, M tests and a cleanup, K steps in
every test, trivial bodies.  It is written four ways:

* ``harness``: a test script of this harness, run as a user runs it
  (``python script.py``, its main block calls ``main()``);
* ``pytest``: the same work as a pytest module (a class per test case with
  class-level setup and teardown);
* ``unittest``: the same as unittest test cases;
* ``loop``: a hand-written loop that calls the same functions and emits as
  many log records as the harness run did (``records`` of them), and the
  same loop with no logging at all (``records=0``).

Every script writes its log to standard output at the level it is given
(``INFO`` or ``WARNING``).
"""

import textwrap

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
    def test_{j}(self):
{steps}
'''

PLAIN_STEP = '''\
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

LOOP = '''\
import logging
import sys

def work(x):
    return x + 1

N, M, K, RECORDS = {n}, {m}, {k}, {records}

def main(level):
    log = logging.getLogger('loop')
    if RECORDS:
        logging.basicConfig(level=level, stream=sys.stdout,
                            format='%(asctime)s: %(levelname)s: %(message)s')
    # The harness's records, spread as it spreads them: a pair per section,
    # step and container, as long as the harness's count lasts; whatever
    # is left of it is logged at the end.
    budget = [RECORDS]
    emit = log.info
    def info(*args):
        if budget[0] > 0:
            budget[0] -= 1
            emit(*args)
    results = {{}}
    def section(name, fn, arg):
        info('Starting section %s', name)
        fn(arg)
        results[name] = 'passed'
        info('The result of section %s is => %s', name, 'PASSED')
    info('Starting common setup')
    section('connect', work, 0)
    info('The result of common setup is => PASSED')
    for i in range(N):
        info('Starting testcase Case%d', i)
        section('Case%d.prepare' % i, work, i)
        for j in range(M):
            name = 'Case%d.check_%d' % (i, j)
            info('Starting section %s', name)
            for k in range(K):
                info('Starting STEP %d: step %d', k + 1, k)
                work(k)
                info('The result of STEP %d: step %d is => PASSED', k + 1, k)
            results[name] = 'passed'
            info('The result of section %s is => PASSED', name)
        section('Case%d.tidy' % i, work, i)
        info('The result of testcase Case%d is => PASSED', i)
    info('Starting common cleanup')
    section('disconnect', work, 0)
    info('The result of common cleanup is => PASSED')
    while budget[0] > 0:
        info('record %d', budget[0])
    return results

if __name__ == '__main__':
    main(getattr(logging, sys.argv[1] if len(sys.argv) > 1 else 'INFO'))
'''


def harness(n, m, k):
    test_body = ''.join(HARNESS_STEP.format(k=s) for s in range(k)) or '        pass\n'
    tests = ''.join(HARNESS_TEST.format(j=j, steps=test_body) for j in range(m))
    cases = '\n'.join(HARNESS_CASE.format(i=i, tests=tests) for i in range(n))
    return HARNESS.format(cases=cases)


def pytest_module(n, m, k):
    body = ''.join(PLAIN_STEP.format(k=s) for s in range(k)) or '        pass\n'
    tests = ''.join(PYTEST_TEST.format(j=j, steps=body) for j in range(m))
    cases = '\n'.join(PYTEST_CASE.format(i=i, tests=tests) for i in range(n))
    return PYTEST.format(cases=cases)


def unittest_module(n, m, k):
    body = ''.join(PLAIN_STEP.format(k=s) for s in range(k)) or '        pass\n'
    tests = ''.join(PYTEST_TEST.format(j=j, steps=body) for j in range(m))
    cases = '\n'.join(UNITTEST_CASE.format(i=i, tests=tests) for i in range(n))
    return UNITTEST.format(cases=cases)


def loop(n, m, k, records):
    return textwrap.dedent(LOOP.format(n=n, m=m, k=k, records=records))
