"""Benchmarks of the harness against a hand-written loop and its peers.

    python bench/run.py            # B1-B4
    python bench/run.py b1 b2      # some of them
    python bench/run.py --quick    # fewer repeats, smaller sizes

B1  a generated script of N test cases x (setup, M tests, cleanup), K steps
    per test, run as users run it (``python script.py``), beside the same
    work for pytest and unittest, a hand-written loop with the same number
    of log records, and the loop without logging; fresh processes in
    alternating order; medians (and spreads) and the ratios on one line;
    the cost per section, step, test case and log record over the loop
    (in-process run times of variants); and, with valgrind, the same runs at
    N=200 as instruction counts, which the load of a shared machine does
    not disturb.
B2  import time of ``zelvo.harnit`` and the runner against ``logging``,
    ``unittest`` and ``pytest`` (wall, fresh processes, and ``-X importtime``).
B3  10,000 steps in one section.
B4  peak memory at 10,000 test cases against the loop, and 1,000 runs of a
    small script in one process (memory and live objects must not grow).

Wall times come from fresh processes; every figure is a median over repeats.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

PY = sys.executable
QUICK = '--quick' in sys.argv
REPEATS = 3 if QUICK else 7
# Scripts run as a user runs them: bytecode caches written and read (a test
# environment may turn them off), every command run once before it is timed.
ENV = dict(os.environ)
ENV.pop('PYTHONDONTWRITEBYTECODE', None)

COUNT_RECORDS = '''\
import logging, runpy, sys
class Count(logging.Handler):
    n = 0
    def emit(self, record):
        Count.n += 1
logging.getLogger().addHandler(Count())
path = sys.argv[1]
sys.argv = sys.argv[1:]
try:
    runpy.run_path(path, run_name='__main__')
finally:
    sys.stderr.write('records=%d\\n' % Count.n)
'''


def wall(cmd, cwd):
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=1800, env=ENV)
    took = time.perf_counter() - start
    if done.returncode not in (0, 1):  # a failing unittest/pytest run is still timed
        raise SystemExit('%s failed (%d):\n%s' % (' '.join(cmd), done.returncode,
                                                 done.stderr.decode(errors='replace')[-2000:]))
    return took


def spread(values):
    med = statistics.median(values)
    return med, (max(values) - min(values)) / med if med else 0.0


def write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, 'w') as f:
        f.write(text)
    return path


def count_records(folder, script, level):
    done = subprocess.run([PY, '-c', COUNT_RECORDS, script, '-loglevel', level], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800, env=ENV)
    for line in done.stderr.decode(errors='replace').splitlines():
        if line.startswith('records='):
            return int(line.split('=', 1)[1])
    raise SystemExit('could not count the records of %s:\n%s' % (script, done.stderr[-2000:]))


def b1(n, m=3, k=3, level='INFO'):
    with tempfile.TemporaryDirectory() as folder:
        harness = write(folder, 'h_script.py', workloads.harness(n, m, k))
        records = count_records(folder, harness, level)
        loop = write(folder, 'loop.py', workloads.loop(n, m, k, records))
        bare = write(folder, 'bare.py', workloads.loop(n, m, k, 0))
        write(folder, 'test_peer.py', workloads.pytest_module(n, m, k))
        unit = write(folder, 'u_peer.py', workloads.unittest_module(n, m, k))
        commands = {
            'harness': [PY, harness, '-loglevel', level],
            'loop': [PY, loop, level],
            'bare': [PY, bare, level],
            'pytest': [PY, '-m', 'pytest', '-q', '-p', 'no:cacheprovider', 'test_peer.py'],
            'unittest': [PY, unit],
        }
        for cmd in commands.values():
            wall(cmd, folder)
        times = {name: [] for name in commands}
        for r in range(REPEATS):
            order = list(commands) if r % 2 == 0 else list(reversed(commands))
            for name in order:
                times[name].append(wall(commands[name], folder))
    med = {name: spread(values) for name, values in times.items()}
    h = med['harness'][0]
    print('B1 N=%d M=%d K=%d %s records=%d: ' % (n, m, k, level, records) +
          '  '.join('%s %.3fs (±%.0f%%)' % (name, t, s * 100) for name, (t, s) in med.items()))
    print('B1 N=%d %s ratios: harness/loop %.2f  harness/pytest %.2f  harness/unittest %.2f  '
          'harness/bare %.2f' % (n, level, h / med['loop'][0], h / med['pytest'][0],
                                 h / med['unittest'][0], h / med['bare'][0]))
    return med


def instructions(cmd, cwd):
    """Instructions a command executes, counted by callgrind (stable where
    wall times are not); None without valgrind."""
    import shutil
    if not shutil.which('valgrind'):
        return None
    done = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=/dev/null'] + cmd,
                          cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          timeout=3600, env=ENV)
    for line in done.stderr.splitlines():
        if 'refs:' in line:
            return int(line.rsplit(':', 1)[1].replace(',', ''))
    raise SystemExit('%s failed under callgrind:\n%s' % (' '.join(cmd), done.stderr[-2000:]))


def b1_instructions(n=200, m=3, k=3):
    """B1's harness, loop, bare loop and unittest runs (N=200) as instruction
    counts: the ratios of B1 without the noise of a shared machine."""
    with tempfile.TemporaryDirectory() as folder:
        harness = write(folder, 'h_script.py', workloads.harness(n, m, k))
        bare = write(folder, 'bare.py', workloads.loop(n, m, k, 0))
        unit = write(folder, 'u_peer.py', workloads.unittest_module(n, m, k))
        counts = {}
        for level in ('INFO', 'WARNING'):
            records = count_records(folder, harness, level)
            loop = write(folder, 'loop_%s.py' % level, workloads.loop(n, m, k, records))
            commands = {'harness': [PY, harness, '-loglevel', level], 'loop': [PY, loop, level]}
            for name, cmd in commands.items():
                wall(cmd, folder)  # the bytecode cache of the script's reload
                counts[name, level] = instructions(cmd, folder)
        counts['bare'] = instructions([PY, bare, 'WARNING'], folder)
        counts['unittest'] = instructions([PY, unit], folder)
    if counts['bare'] is None:
        print('B1 instructions: valgrind not found, skipped')
        return
    for level in ('INFO', 'WARNING'):
        h = counts['harness', level]
        print('B1 N=%d %s instructions (callgrind): harness %.0fM  loop %.0fM  bare %.0fM  unittest %.0fM; '
              'ratios: harness/loop %.2f  harness/unittest %.2f  harness/bare %.2f' % (
                  n, level, h / 1e6, counts['loop', level] / 1e6, counts['bare'] / 1e6,
                  counts['unittest'] / 1e6, h / counts['loop', level], h / counts['unittest'],
                  h / counts['bare']))


def run_instructions(cmd, folder):
    """Instructions of a script's own run: the whole process, less the same
    process stopping before the script's code runs (start-up, compilation)."""
    timed(cmd, folder)  # the bytecode cache of the script's reload
    full = instructions([PY, '-c', TIMED] + cmd, folder)
    start = instructions([PY, '-c', TIMED.replace('exec(code, module.__dict__)', 'pass')] + cmd, folder)
    return full - start


def units_instructions(n=200, m=3, k=3):
    """The costs per unit of `units`, as instructions (callgrind, counting
    only the script's own run: from the start of its code to its end), which
    the load of a shared machine does not disturb."""
    import shutil
    if not shutil.which('valgrind'):
        print('B1 per unit, instructions: valgrind not found, skipped')
        return
    variants = {'base': (n, m, k), 'steps': (n, m, 2 * k), 'sections': (n, 2 * m, k),
                'cases': (2 * n, m, k)}
    counts = {}
    with tempfile.TemporaryDirectory() as folder:
        def run(cmd):
            return run_instructions(cmd, folder)

        for name, (vn, vm, vk) in variants.items():
            counts[name, 'harness'] = run([write(folder, 'h_%s.py' % name, workloads.harness(vn, vm, vk)),
                                           '-loglevel', 'WARNING'])
            counts[name, 'bare'] = run([write(folder, 'bare_%s.py' % name, workloads.loop(vn, vm, vk, 0)),
                                        'WARNING'])
        harness = write(folder, 'h_info.py', workloads.harness(n, m, k))
        records = count_records(folder, harness, 'INFO')
        counts['info', 'harness'] = run([harness, '-loglevel', 'INFO'])
        counts['info', 'loop'] = run([write(folder, 'loop_info.py', workloads.loop(n, m, k, records)), 'INFO'])

    def per(who):
        c = lambda name: counts[name, who]  # noqa: E731
        step = (c('steps') - c('base')) / (n * m * k)
        section = (c('sections') - c('base') - n * m * k * step) / (n * m)
        case = (c('cases') - c('base')) / n - (m + 2) * section - m * k * step
        return section, step, case

    hs, hst, hc = per('harness')
    bs, bst, bc = per('bare')
    record_h = (counts['info', 'harness'] - counts['base', 'harness']) / records if records else 0
    record_l = (counts['info', 'loop'] - counts['base', 'bare']) / records if records else 0
    print('B1 per unit, instructions (callgrind, the script\'s run only, N=%d M=%d K=%d): '
          'section %.1fk (loop %.1fk)  step %.1fk (loop %.1fk)  test case %.1fk (loop %.1fk)  '
          'log record at INFO %.1fk (loop %.1fk)' % (
              n, m, k, hs / 1e3, bs / 1e3, hst / 1e3, bst / 1e3, hc / 1e3, bc / 1e3,
              record_h / 1e3, record_l / 1e3))


# Runs a script as __main__ in this process and writes how long its code
# took, without the interpreter's start and the compilation of the script
# (both the same for every variant of one workload).
TIMED = '''\
import sys, time, types
path = sys.argv[1]
sys.argv = sys.argv[1:]
with open(path) as f:
    code = compile(f.read(), path, 'exec')
module = types.ModuleType('__main__')
module.__file__ = path
sys.modules['__main__'] = module
start = time.perf_counter()
try:
    exec(code, module.__dict__)
finally:
    sys.stderr.write('took=%.6f\\n' % (time.perf_counter() - start))
'''


def timed(cmd, cwd):
    done = subprocess.run([PY, '-c', TIMED] + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=1800, env=ENV)
    if 'took=' not in done.stderr:
        raise SystemExit('%s failed:\n%s' % (' '.join(cmd), done.stderr[-2000:]))
    return float(done.stderr.rsplit('took=', 1)[1].split()[0])


def units(n=200, m=3, k=3):
    """Cost per unit at WARNING over the loop without logging, from the run
    times (in process) of variants that double one count at a time, and the
    extra cost per log record at INFO over the loop's."""
    variants = {'base': (n, m, k), 'steps': (n, m, 2 * k), 'sections': (n, 2 * m, k),
                'cases': (2 * n, m, k)}
    with tempfile.TemporaryDirectory() as folder:
        runs = {}
        for name, (vn, vm, vk) in variants.items():
            harness = write(folder, 'h_%s.py' % name, workloads.harness(vn, vm, vk))
            bare = write(folder, 'bare_%s.py' % name, workloads.loop(vn, vm, vk, 0))
            runs[name, 'harness'] = [harness, '-loglevel', 'WARNING']
            runs[name, 'bare'] = [bare, 'WARNING']
        harness = write(folder, 'h_info.py', workloads.harness(n, m, k))
        records = count_records(folder, harness, 'INFO')
        loop = write(folder, 'loop_info.py', workloads.loop(n, m, k, records))
        runs['info', 'harness'] = [harness, '-loglevel', 'INFO']
        runs['info', 'loop'] = [loop, 'INFO']
        for cmd in runs.values():
            timed(cmd, folder)
        times = {key: [] for key in runs}
        for r in range(REPEATS):
            for key in (list(runs) if r % 2 == 0 else list(reversed(runs))):
                times[key].append(timed(runs[key], folder))
    # Differences of run times: the medians of a loaded machine swamp them,
    # the best of the repeats (load only ever adds time) does not.
    med = {key: min(v) for key, v in times.items()}

    def over(name):  # the harness's time over the bare loop's, one variant
        return med[name, 'harness'] - med[name, 'bare']

    step = (over('steps') - over('base')) / (n * m * k)
    section = (over('sections') - over('base') - n * m * k * step) / (n * m)
    case = (over('cases') - over('base')) / n - (m + 2) * section - m * k * step
    record = ((med['info', 'harness'] - med['base', 'harness']) -
              (med['info', 'loop'] - med['base', 'bare'])) / records if records else 0.0
    spreads = [spread(v)[1] for v in times.values()]
    print('B1 per unit, WARNING, over the loop without logging (N=%d M=%d K=%d, in-process run '
          'times, best of %d, spreads up to ±%.0f%%): section %.1f us  step %.1f us  '
          'test case %.1f us  per record at INFO %+.2f us' % (
              n, m, k, REPEATS, max(spreads) * 100, section * 1e6, step * 1e6, case * 1e6,
              record * 1e6))


# What a script run imports: the harness and its runner (before the runner
# existed, the script loader it uses).
RUNNER_IMPORT = '''\
import zelvo.harnit
try:
    import zelvo.harnit.main
except ImportError:
    import zelvo.harnit.script
'''


def b2():
    targets = {
        'empty': 'pass',
        'logging': 'import logging',
        'unittest': 'import unittest',
        'pytest': 'import pytest',
        'zelvo.harnit': 'import zelvo.harnit',
        'zelvo.harnit+runner': RUNNER_IMPORT,
    }
    times = {name: [] for name in targets}
    for r in range(REPEATS * 2):
        for name, code in (targets.items() if r % 2 == 0 else reversed(targets.items())):
            try:
                times[name].append(wall([PY, '-c', code], HERE))
            except SystemExit:
                times[name].append(float('nan'))
    med = {name: statistics.median(v) for name, v in times.items()}
    best = {name: min(v) for name, v in times.items()}
    for label, values in (('medians', med), ('best of %d' % (REPEATS * 2), best)):
        base = values['empty']
        print('B2 import wall, %s (beyond an empty interpreter): ' % label + '  '.join(
            '%s %.1fms' % (name, (t - base) * 1e3) for name, t in values.items() if name != 'empty'))
        print('B2 zelvo.harnit+runner beyond logging, %s: %.1f ms' % (
            label, (values['zelvo.harnit+runner'] - values['logging']) * 1e3))
    done = subprocess.run([PY, '-X', 'importtime', '-c', targets['zelvo.harnit+runner']],
                          capture_output=True, text=True, timeout=120, env=ENV)
    rows = []
    for line in done.stderr.splitlines():
        if not line.startswith('import time:') or 'cumulative' in line:
            continue
        self_us, _cumulative, name = [p.strip() for p in line.split(':', 1)[1].split('|')]
        rows.append((int(self_us), name))
    rows.sort(reverse=True)
    print('B2 largest self import times (us): ' + ', '.join('%s %d' % (n, t) for t, n in rows[:8]))
    counts = {name: instructions([PY, '-c', targets[name]], HERE)
              for name in ('empty', 'logging', 'zelvo.harnit+runner')}
    if counts['empty'] is not None:
        own = counts['logging'] - counts['empty']
        extra = counts['zelvo.harnit+runner'] - counts['logging']
        print('B2 import instructions (callgrind): logging %.1fM beyond an empty interpreter, '
              'zelvo.harnit+runner %.1fM beyond logging (%.2fx logging\'s own)' % (
                  own / 1e6, extra / 1e6, extra / own))
    done = subprocess.run([PY, '-c', IMPORTED], capture_output=True, text=True, timeout=120, env=ENV)
    print('B2 imported by zelvo.harnit+runner beyond logging: ' + done.stdout.strip())


IMPORTED = '''\
import sys, logging
before = set(sys.modules)
''' + RUNNER_IMPORT + '''
tops = sorted({name.split('.')[0] for name in set(sys.modules) - before
               if not name.startswith('zelvo')})
print(len(set(sys.modules) - before), 'modules; outside zelvo:', ' '.join(tops))
'''


B3 = '''\
import logging, sys, time
from zelvo.harnit import CommonSetup, subsection, executer
from zelvo.harnit.script import TestScript
logging.basicConfig(level=logging.WARNING)

def run_steps(steps):
    for i in range(10000):
        with steps.start('step %d' % i):
            pass

class common_setup(CommonSetup):
    @subsection
    def many(self, steps):
        run_steps(steps)

class Reporter:
    def child(self, item):
        return self
    def start(self, *args):
        pass
    def stop(self, *args):
        pass

if __name__ == '__main__':
    module = sys.modules['__main__']
    executer.reset()
    script = TestScript(module, reporter=Reporter())
    start = time.perf_counter()
    with script:
        script()
    took = time.perf_counter() - start
    print('%.6f' % took)
'''


def b3():
    with tempfile.TemporaryDirectory() as folder:
        path = write(folder, 'b3.py', B3)
        values = []
        for _ in range(REPEATS):
            done = subprocess.run([PY, path], capture_output=True, text=True, timeout=600, env=ENV)
            if done.returncode:
                print('B3 failed:', done.stderr[-2000:])
                return
            values.append(float(done.stdout.strip().splitlines()[-1]))
    med, sp = spread(values)
    print('B3 10,000 steps in one section: %.3fs (±%.0f%%), %.2f us per step' % (
        med, sp * 100, med / 10000 * 1e6))


MAXRSS = '''\
import resource, runpy, sys
path = sys.argv[1]
sys.argv = sys.argv[1:]
try:
    runpy.run_path(path, run_name='__main__')
finally:
    sys.stderr.write('maxrss=%d\\n' % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
'''

REPEAT_RUNS = '''\
import gc, logging, os, sys, tracemalloc
from zelvo.harnit import CommonSetup, Probant, CommonCleanup, subsection, setup, test, cleanup
from zelvo.harnit import executer
from zelvo.harnit.script import TestScript
logging.basicConfig(level=logging.WARNING)

class common_setup(CommonSetup):
    @subsection
    def connect(self):
        pass

class Case(Probant):
    @setup
    def prepare(self):
        pass
    @test
    def check(self, steps):
        with steps.start('one'):
            pass
    @cleanup
    def tidy(self):
        pass

class Reporter:
    def child(self, item):
        return self
    def start(self, *args):
        pass
    def stop(self, *args):
        pass

def run_once():
    module = sys.modules['__main__']
    executer.reset()
    script = TestScript(module, reporter=Reporter())
    with script:
        script()

def live():
    gc.collect()
    return len(gc.get_objects())

if __name__ == '__main__':
    for _ in range(100):
        run_once()
    tracemalloc.start()
    objects_100, mem_100 = live(), tracemalloc.get_traced_memory()[0]
    for _ in range(900):
        run_once()
    objects_1000, mem_1000 = live(), tracemalloc.get_traced_memory()[0]
    print('%d %d %d %d' % (objects_100, objects_1000, mem_100, mem_1000))
'''


def b4():
    import shutil
    n = 2000 if QUICK else 10000
    with tempfile.TemporaryDirectory() as folder:
        harness = write(folder, 'h_script.py', workloads.harness(n, 3, 3))
        records = count_records(folder, harness, 'WARNING')
        loop = write(folder, 'loop.py', workloads.loop(n, 3, 3, records))
        rss = {}
        for name, cmd in (('harness', [harness, '-loglevel', 'WARNING']), ('loop', [loop, 'WARNING']),
                          ('empty', [write(folder, 'empty.py', 'pass\n')])):
            done = subprocess.run([PY, '-c', MAXRSS] + cmd, cwd=folder, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True, timeout=1800, env=ENV)
            rss[name] = int(done.stderr.rsplit('maxrss=', 1)[1].split()[0])
        per_h = (rss['harness'] - rss['empty']) / n
        per_l = (rss['loop'] - rss['empty']) / n
        print('B4 peak memory at %d test cases: harness %.1f MiB, loop %.1f MiB; per test case '
              'harness %.1f KiB, loop %.1f KiB (%.1fx)' % (
                  n, rss['harness'] / 1024, rss['loop'] / 1024, per_h, per_l,
                  per_h / per_l if per_l > 0 else float('inf')))
        # linear: the cost per test case (over the loop without logging) at
        # this size against N=200's
        small = 200
        per_case = {}
        for size in (small, n):
            h = write(folder, 'h_%d.py' % size, workloads.harness(size, 3, 3))
            b = write(folder, 'bare_%d.py' % size, workloads.loop(size, 3, 3, 0))
            timed([h, '-loglevel', 'WARNING'], folder)
            hv, bv = [], []
            for _ in range(3):
                hv.append(timed([h, '-loglevel', 'WARNING'], folder))
                bv.append(timed([b, 'WARNING'], folder))
            per_case[size] = (statistics.median(hv) - statistics.median(bv)) / size
        print('B4 cost per test case over the bare loop: %.1f us at N=%d, %.1f us at N=%d (%.2fx)' % (
            per_case[small] * 1e6, small, per_case[n] * 1e6, n, per_case[n] / per_case[small]))
        if shutil.which('valgrind'):
            per = {}
            for size in (small, 2000):
                h = write(folder, 'hi_%d.py' % size, workloads.harness(size, 3, 3))
                b = write(folder, 'bi_%d.py' % size, workloads.loop(size, 3, 3, 0))
                per[size] = (run_instructions([h, '-loglevel', 'WARNING'], folder) -
                             run_instructions([b, 'WARNING'], folder)) / size
            print('B4 instructions per test case over the bare loop (callgrind): %.0fk at N=%d, %.0fk at '
                  'N=2000 (%.2fx)' % (per[small] / 1e3, small, per[2000] / 1e3, per[2000] / per[small]))
        path = write(folder, 'repeat.py', REPEAT_RUNS)
        done = subprocess.run([PY, path], capture_output=True, text=True, timeout=1800, env=ENV)
        if done.returncode:
            print('B4 repeated runs failed:', done.stderr[-2000:])
            return
        o100, o1000, m100, m1000 = map(int, done.stdout.split())
        print('B4 1,000 runs in one process: live objects %d after 100, %d after 1000 (%+d); '
              'traced memory %+d bytes over the last 900 runs' % (o100, o1000, o1000 - o100,
                                                                   m1000 - m100))


def main(argv):
    chosen = [a for a in argv if not a.startswith('-')] or ['b1', 'b2', 'b3', 'b4']
    sizes = (200,) if QUICK else (200, 2000)
    if 'b1' in chosen:
        for n in sizes:
            for level in ('INFO', 'WARNING'):
                b1(n, level=level)
        units()
        units_instructions()
        b1_instructions()
    if 'b2' in chosen:
        b2()
    if 'b3' in chosen:
        b3()
    if 'b4' in chosen:
        b4()


if __name__ == '__main__':
    main(sys.argv[1:])
