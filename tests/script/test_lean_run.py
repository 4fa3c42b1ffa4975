"""What a plain run loads, and where the classes of a long script are."""
import subprocess
import sys
import textwrap

import zelvo.harnit.script as script_mod

RUN = textwrap.dedent('''\
    import sys
    from zelvo import results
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
    script = TestScript.from_source(sys.argv[1], reporter=Reporter())
    script.load_datafile(None)
    script.randomize(False)
    with script:
        result = script()
    print(result, ' '.join(sorted(name for name in ('yaml', 'inspect', 'random') if name in sys.modules)))
''')


def test_a_plain_run_loads_no_yaml_inspect_or_random(fixture_path):
    done = subprocess.run([sys.executable, '-c', RUN, fixture_path('plain_run.py')],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ['passed']


def long_script(count):
    parts = ['from zelvo.harnit import Probant, loop, test\n\n']
    lines = {}
    for i in range(count):
        if i % 7 == 0:
            parts.append('@loop(a=[1, 2])\n')
        lines['Case%d' % i] = sum(p.count('\n') for p in parts) + 1
        parts.append('class Case%d(Probant):\n    @test\n    def check(self):\n        x = %d\n\n\n' % (i, i))
    return ''.join(parts), lines


def test_classes_of_a_long_script_know_their_lines(tmp_path):
    text, lines = long_script(400)
    path = tmp_path / 'long_script.py'
    path.write_text(text)
    script = script_mod.TestScript.from_source(str(path))
    found = {name: getattr(script.module, name).source.location for name in lines}
    assert found == lines
    assert {getattr(script.module, name).source.name for name in lines} == {str(path)}
