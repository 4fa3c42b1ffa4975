"""Benchmarks of the harness against a hand-written loop and its peers.

    python bench/run.py            # B1-B4
    python bench/run.py b1 b2      # some of them
    python bench/run.py --quick    # fewer repeats, N=200 only

B1  a generated script of N test cases x (setup, M tests, cleanup), K steps
    per test (N=200 and N=2000, M=3, K=3), beside the same work for pytest
    and unittest, a hand-written loop with the same number of log records
    and the loop without logging (bare), at INFO and at WARNING.

    How each variant is started.  First from its cached bytecode: the
    script imported as a module through the import system and run as
    ``__main__`` (``python -c "...runpy.run_module(name, run_name='__main__',
    alter_sys=True)" args``), after a warm-up run that writes its
    ``__pycache__`` (bytecode writing on), so that the compile of the
    script's own source, which differs between the variants and outweighs
    the harness's cost over the loop, is out of every side; that is the
    form the figures are judged in.  The run checks with ``python -v`` that
    the harness script's code is loaded from ``__pycache__`` only (the
    runner takes the ``__main__`` module that is running; were it to load
    the file again, that too would have to come from the cache).  Then as
    users start them (``python script.py``: the script compiled on every
    run), the second table.  pytest always runs as ``python -m pytest``,
    which imports the test module from the bytecode it caches itself.

    The same work: unittest has a ``TestCase`` class per test case with
    ``setUpClass``/``tearDownClass``, a test method per test section and
    ``with self.subTest('step k')`` around each step; pytest a class per
    test case with ``setup_class``/``teardown_class``, a test per test
    section and the built-in ``subtests`` fixture around each step; the
    common setup and cleanup are the module-level hooks of both.  The loop
    calls the same functions and emits as many log records as the harness
    run (counted in a run from the cached bytecode, and the loop's own
    count checked against it); at WARNING the harness emits none and the
    loop is the bare loop.

    Wall: fresh processes, all commands of one size in alternating order,
    the median of the repeats and its spread ((max - min) / median), the
    harness's time over each variant's (harness/x).  With valgrind, at
    N=200 only: the instructions of one run of each command (callgrind,
    total Ir) and their ratios beside the wall ratios, and for the cached
    form cachegrind's simulation (``--cache-sim=yes --branch-sim=yes``):
    I1 misses, D1 misses (reads and writes) and mispredicted branches
    (conditional and indirect); also the harness's instructions over the
    loop without logging (harness at WARNING - bare).

    Costs per unit: the cost per section, step and test case (and per whole
    test case) of the harness and of unittest over the bare loop, from
    variants that double one count at a time, as in-process run times (the
    best of the repeats) and, with valgrind, as instructions of the
    script's own run; and the cost per log record at INFO over the loop's.
B2  import time of ``zelvo.harnit`` and the runner against ``logging``,
    ``unittest`` and ``pytest`` (wall, fresh processes, and ``-X importtime``)
    and, with valgrind, the instructions of ``zelvo.harnit`` and the runner
    beyond ``logging``.
B3  10,000 steps in one section.
B4  peak memory at 10,000 test cases against the loop, and 1,000 runs of a
    small script in one process (memory and live objects must not grow).

Wall times come from fresh processes; every figure is a median over repeats
unless it says otherwise.  Every subprocess runs with a timeout.  valgrind
runs go VALGRIND_JOBS at once, after the wall times (their counts do not
depend on the load).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import workloads  # noqa: E402

PY = sys.executable
QUICK = '--quick' in sys.argv
REPEATS = 3 if QUICK else 7
# Scripts run with their bytecode caches written and read (a test environment
# may turn them off), every command run once before it is timed.
ENV = dict(os.environ)
ENV.pop('PYTHONDONTWRITEBYTECODE', None)
# valgrind runs at once (instruction counts do not depend on the load)
VALGRIND_JOBS = 4

# Starts a script from its cached bytecode: imported as a module (through
# the import system, so ``__pycache__`` is read, after the first run has
# written it) and run as ``__main__``, standing in ``sys.modules`` as
# ``__main__`` with ``__file__`` its .py path, the arguments after its name.
CACHED = ("import runpy, sys; name = sys.argv.pop(1); "
          "runpy.run_module(name, run_name='__main__', alter_sys=True)")

# Counts the log records a run emits (those its loggers pass on to their
# handlers), leaving the root logger without a handler of its own, so that
# the script's logging.basicConfig still configures it.
COUNT_RECORDS = """\
import logging, runpy, sys
count = 0
pass_on = logging.Logger.callHandlers
def call_handlers(self, record):
    global count
    count += 1
    pass_on(self, record)
logging.Logger.callHandlers = call_handlers
name = sys.argv.pop(1)
try:
    runpy.run_module(name, run_name='__main__', alter_sys=True)
finally:
    sys.stderr.write('records=%d\\n' % count)
"""


def module_of(script):
    return os.path.splitext(os.path.basename(script))[0]


def cached(script, *args):
    """The command that runs `script` (in the folder it is run from) from its
    cached bytecode."""
    return [PY, '-c', CACHED, module_of(script), *args]


def wall(cmd, cwd):
    start = time.perf_counter()
    done = subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=1800, env=ENV)
    took = time.perf_counter() - start
    if done.returncode:  # a run that failed did not do the work it is timed for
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


def count_records(folder, script, *args):
    """The log records a run of `script` (from its cached bytecode) emits."""
    done = subprocess.run([PY, '-c', COUNT_RECORDS, module_of(script), *args], cwd=folder,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=1800, env=ENV)
    for line in done.stderr.decode(errors='replace').splitlines():
        if line.startswith('records='):
            return int(line.split('=', 1)[1])
    raise SystemExit('could not count the records of %s:\n%s' % (script, done.stderr[-2000:]))


def script_loads(cmd, folder, script):
    """How the run of `cmd` loads `script`'s code (``python -v``): the
    number of loads from ``__pycache__`` and from source; the harness's
    runner must not compile the script either."""
    done = subprocess.run([cmd[0], '-v'] + cmd[1:], cwd=folder, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=600, env=ENV)
    source = os.path.realpath(script)
    pyc, plain = 0, 0
    for line in done.stderr.splitlines():
        if not line.startswith('# code object from '):
            continue
        loaded = os.path.realpath(line.split('from ', 1)[1].strip("'"))
        if loaded == source:
            plain += 1
        elif os.path.dirname(loaded) == os.path.join(os.path.dirname(source), '__pycache__') and \
                os.path.basename(loaded).split('.')[0] == module_of(script):
            pyc += 1
    return pyc, plain


def valgrind(tool, cmd, cwd):
    """What valgrind's `tool` counts over a run of `cmd`: callgrind, the
    instructions; cachegrind (cache and branch simulation), the
    instructions, I1 and D1 misses and mispredicted branches."""
    if tool == 'callgrind':
        options = ['--tool=callgrind', '--callgrind-out-file=/dev/null']
    else:
        options = ['--tool=cachegrind', '--cache-sim=yes', '--branch-sim=yes',
                   '--cachegrind-out-file=/dev/null']
    done = subprocess.run(['valgrind'] + options + cmd, cwd=cwd, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, timeout=3600, env=ENV)
    found = {}
    for line in done.stderr.splitlines():
        if not line.startswith('=='):
            continue
        label, _, rest = line.split('== ', 1)[-1].partition(':')
        figures = rest.split()
        if figures:
            found[' '.join(label.split())] = figures[0].replace(',', '')
    try:
        if tool == 'callgrind':
            return int(found['I refs'])
        return {'Ir': int(found['I refs']), 'I1': int(found['I1 misses']),
                'D1': int(found['D1 misses']), 'mispredicts': int(found['Mispredicts'])}
    except (KeyError, ValueError):
        raise SystemExit('%s failed under %s:\n%s' % (' '.join(cmd), tool, done.stderr[-2000:]))


def have_valgrind():
    import shutil
    return shutil.which('valgrind') is not None


def valgrind_all(jobs):
    """`valgrind` over a dict of (tool, cmd, cwd), VALGRIND_JOBS at once."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(VALGRIND_JOBS) as pool:
        futures = {key: pool.submit(valgrind, *job) for key, job in jobs.items()}
        return {key: future.result() for key, future in futures.items()}


def instructions(cmd, cwd):
    """Instructions a command executes, counted by callgrind (stable where
    wall times are not); None without valgrind."""
    return valgrind('callgrind', cmd, cwd) if have_valgrind() else None


LEVELS = ('INFO', 'WARNING')
ROWS = ('harness', 'loop', 'bare', 'pytest', 'unittest')


def b1(n, m=3, k=3, counted=False):
    """B1 at one size: every variant from its cached bytecode and as
    ``python script.py``, wall times, and with `counted` (and valgrind)
    instructions, cache misses and mispredicted branches beside them."""
    with tempfile.TemporaryDirectory() as folder:
        harness = write(folder, 'h_script.py', workloads.harness(n, m, k))
        bare = write(folder, 'bare.py', workloads.loop(n, m, k, 0))
        write(folder, 'test_peer.py', workloads.pytest_module(n, m, k))
        unit = write(folder, 'u_peer.py', workloads.unittest_module(n, m, k))
        scripts = {('bare', None): (bare, ['WARNING']), ('unittest', None): (unit, [])}
        records = {}
        for level in LEVELS:
            wall(cached(harness, '-loglevel', level), folder)  # writes the bytecode cache
            records[level] = count_records(folder, harness, '-loglevel', level)
            scripts['harness', level] = (harness, ['-loglevel', level])
            if not records[level]:
                continue  # the loop without records: the bare loop
            loop = write(folder, 'loop_%s.py' % level, workloads.loop(n, m, k, records[level]))
            scripts['loop', level] = (loop, [level])
            wall(cached(loop, level), folder)
            if count_records(folder, loop, level) != records[level]:
                raise SystemExit('the loop at %s does not emit the harness run\'s %d records' % (
                    level, records[level]))
        # pytest imports the test module itself, from the bytecode it caches
        # (with its assertions rewritten): one command for both forms
        commands = {('pytest', None, 'cached'): [PY, '-m', 'pytest', '-q', '-p', 'no:cacheprovider',
                                                 'test_peer.py']}
        for (name, level), (script, args) in scripts.items():
            commands[name, level, 'cached'] = cached(script, *args)
            commands[name, level, 'script'] = [PY, script] + args
        for cmd in commands.values():
            wall(cmd, folder)
        pyc, plain = script_loads(commands['harness', 'WARNING', 'cached'], folder, harness)
        if plain or not pyc:
            raise SystemExit('the harness script, started from its cached bytecode, was loaded %d '
                             'times from __pycache__ and %d from source' % (pyc, plain))
        times = {key: [] for key in commands}
        for r in range(REPEATS):
            for key in (list(commands) if r % 2 == 0 else list(reversed(commands))):
                times[key].append(wall(commands[key], folder))
        counts = misses = None
        if counted and have_valgrind():
            counts = valgrind_all({key: ('callgrind', cmd, folder) for key, cmd in commands.items()})
            misses = valgrind_all({key: ('cachegrind', cmd, folder) for key, cmd in commands.items()
                                   if key[2] == 'cached'})
    med = {key: spread(values) for key, values in times.items()}

    def key(name, level, form):
        if name == 'pytest':
            return 'pytest', None, 'cached'
        if name == 'loop' and not records[level]:
            return 'bare', None, form
        return name, level if name in ('harness', 'loop') else None, form

    print('B1 N=%d M=%d K=%d, fresh processes in alternating order, wall: median of %d (spread), '
          'harness/x its ratio%s; the harness script loaded %d time(s), from __pycache__' % (
              n, m, k, REPEATS, '; instructions (callgrind) and I1/D1 misses and mispredicted '
              'branches (cachegrind) of one run' if counts else '', pyc))
    for form, title in (('cached', 'cached bytecode'), ('script', 'python script.py')):
        for level in LEVELS:
            print('  %s, %s, records=%d%s%s' % (
                title, level, records[level], '' if records[level] else ' (the loop: the bare loop)',
                ' (pytest: python -m pytest, as above)' if form == 'script' else ''))
            print('    %-9s %8s %6s %9s' % ('', 'wall', '', 'harness/x') +
                  ('  %12s %9s' % ('instructions', 'harness/x') if counts else '') +
                  ('  %10s %10s %11s' % ('I1 misses', 'D1 misses', 'mispredicts')
                   if counts and form == 'cached' else ''))
            h = key('harness', level, form)
            for name in ROWS:
                row = key(name, level, form)
                t, sp = med[row]
                line = '    %-9s %7.3fs %5s %9.2f' % (name, t, '±%.0f%%' % (sp * 100), med[h][0] / t)
                if counts:
                    line += '  %11.1fM %9.2f' % (counts[row] / 1e6, counts[h] / counts[row])
                    if form == 'cached':
                        c = misses[row]
                        line += '  %9.2fM %9.2fM %10.2fM' % (c['I1'] / 1e6, c['D1'] / 1e6,
                                                            c['mispredicts'] / 1e6)
                print(line)
        if counts:
            over = counts[key('harness', 'WARNING', form)] - counts[key('bare', None, form)]
            print('    instructions over the loop without logging (harness at WARNING - bare): %.1fM' % (
                over / 1e6))
    return med


def run_instructions(cmd, folder):
    """Instructions of a script's own run: the whole process, less the same
    process stopping before the script's code runs (start-up, compilation)."""
    return runs_instructions({None: cmd}, folder)[None]


def runs_instructions(runs, folder):
    """`run_instructions` of a dict of commands, the valgrind runs at once."""
    for cmd in runs.values():
        timed(cmd, folder)  # writes the bytecode caches of what the script imports
    stop = TIMED.replace('exec(code, module.__dict__)', 'pass')
    jobs = {}
    for key, cmd in runs.items():
        jobs[key, 'full'] = ('callgrind', [PY, '-c', TIMED] + cmd, folder)
        jobs[key, 'start'] = ('callgrind', [PY, '-c', stop] + cmd, folder)
    counts = valgrind_all(jobs)
    return {key: counts[key, 'full'] - counts[key, 'start'] for key in runs}


# The variants of the costs per unit: the base workload and one count
# doubled at a time (factors of N, M, K).
UNIT_VARIANTS = {'base': (1, 1, 1), 'steps': (1, 1, 2), 'sections': (1, 2, 1), 'cases': (2, 1, 1)}
UNIT_WHO = ('harness', 'unittest', 'bare')


def unit_runs(folder, n, m, k):
    """The runs of the costs per unit, written into `folder`: per variant
    the harness at WARNING, unittest and the loop without logging; the
    harness at INFO and the loop with its records. Also the record count."""
    runs = {}
    for name, (fn, fm, fk) in UNIT_VARIANTS.items():
        size = (n * fn, m * fm, k * fk)
        runs[name, 'harness'] = [write(folder, 'h_%s.py' % name, workloads.harness(*size)),
                                 '-loglevel', 'WARNING']
        runs[name, 'unittest'] = [write(folder, 'u_%s.py' % name, workloads.unittest_module(*size))]
        runs[name, 'bare'] = [write(folder, 'bare_%s.py' % name, workloads.loop(*size, 0)), 'WARNING']
    harness = write(folder, 'h_info.py', workloads.harness(n, m, k))
    records = count_records(folder, harness, '-loglevel', 'INFO')
    runs['info', 'harness'] = [harness, '-loglevel', 'INFO']
    runs['info', 'loop'] = [write(folder, 'loop_info.py', workloads.loop(n, m, k, records)), 'INFO']
    return runs, records


def per_unit(c, who, n, m, k):
    """Cost per section (a test method of unittest), per step (a subTest),
    per test case beyond its sections and steps, and per whole test case,
    from `c(variant, who)`. A harness test case has M + 2 sections (its
    setup and cleanup), a unittest one M test methods and its class hooks."""
    step = (c('steps', who) - c('base', who)) / (n * m * k)
    section = (c('sections', who) - c('base', who) - n * m * k * step) / (n * m)
    whole = (c('cases', who) - c('base', who)) / n
    sections = m if who == 'unittest' else m + 2
    return section, step, whole - sections * section - m * k * step, whole


def units_line(figures, unit, scale, fmt):
    names = {'harness': ('section', 'step'), 'unittest': ('test method', 'subTest step'),
             'bare': ('section', 'step')}
    return '; '.join(
        '%s: %s %s  %s %s  test case %s (whole %s)' % (
            (who if who != 'bare' else 'loop'), names[who][0], fmt % (section * scale) + unit,
            names[who][1], fmt % (step * scale) + unit, fmt % (case * scale) + unit,
            fmt % (whole * scale) + unit)
        for who, (section, step, case, whole) in figures.items())


def units_instructions(n=200, m=3, k=3):
    """The costs per unit of `units`, as instructions (callgrind, counting
    only the script's own run: from the start of its code to its end), which
    the load of a shared machine does not disturb."""
    if not have_valgrind():
        print('B1 per unit, instructions: valgrind not found, skipped')
        return
    with tempfile.TemporaryDirectory() as folder:
        runs, records = unit_runs(folder, n, m, k)
        counts = runs_instructions(runs, folder)

    def c(name, who):
        return counts[name, who]

    figures = {who: per_unit(c, who, n, m, k) for who in UNIT_WHO}
    record_h = (counts['info', 'harness'] - counts['base', 'harness']) / records if records else 0
    record_l = (counts['info', 'loop'] - counts['base', 'bare']) / records if records else 0
    print('B1 per unit, instructions (callgrind, the script\'s run only, N=%d M=%d K=%d): %s; '
          'log record at INFO: harness %.1fk  loop %.1fk' % (
              n, m, k, units_line(figures, 'k', 1e-3, '%.1f'), record_h / 1e3, record_l / 1e3))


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
    """Cost per unit at WARNING over the loop without logging, of the harness
    and of unittest, from the run times (in process) of variants that double
    one count at a time, and the extra cost per log record at INFO over the
    loop's."""
    with tempfile.TemporaryDirectory() as folder:
        runs, records = unit_runs(folder, n, m, k)
        for cmd in runs.values():
            timed(cmd, folder)
        times = {key: [] for key in runs}
        for r in range(REPEATS):
            for key in (list(runs) if r % 2 == 0 else list(reversed(runs))):
                times[key].append(timed(runs[key], folder))
    # Differences of run times: the medians of a loaded machine swamp them,
    # the best of the repeats (load only ever adds time) does not.
    med = {key: min(v) for key, v in times.items()}

    def over(name, who):  # the time over the bare loop's, one variant
        return med[name, who] - med[name, 'bare']

    figures = {who: per_unit(over, who, n, m, k) for who in ('harness', 'unittest')}
    record = ((med['info', 'harness'] - med['base', 'harness']) -
              (med['info', 'loop'] - med['base', 'bare'])) / records if records else 0.0
    spreads = [spread(v)[1] for v in times.values()]
    print('B1 per unit, WARNING, over the loop without logging (N=%d M=%d K=%d, in-process run '
          'times, best of %d, spreads up to ±%.0f%%): %s; harness per record at INFO over the '
          'loop\'s %+.2f us' % (n, m, k, REPEATS, max(spreads) * 100,
                                units_line(figures, ' us', 1e6, '%.1f'), record * 1e6))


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
        records = count_records(folder, harness, '-loglevel', 'WARNING')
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
    start = time.perf_counter()
    chosen = [a for a in argv if not a.startswith('-')] or ['b1', 'b2', 'b3', 'b4']
    sizes = (200,) if QUICK else (200, 2000)
    if 'b1' in chosen:
        for n in sizes:
            b1(n, counted=n == 200)
        units()
        units_instructions()
    if 'b2' in chosen:
        b2()
    if 'b3' in chosen:
        b3()
    if 'b4' in chosen:
        b4()
    print('bench/run.py %s took %.0fs' % (' '.join(argv), time.perf_counter() - start))


if __name__ == '__main__':
    main(sys.argv[1:])
