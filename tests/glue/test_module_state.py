"""Module state lives as long as the process: purging the harness's modules
from sys.modules neither frees what surviving objects use nor runs a
module's init a second time over the state earlier objects rely on."""
import pathlib
import subprocess
import sys
import textwrap

import pytest

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'

PURGE = textwrap.dedent('''
    import gc, sys
    def purge():
        # the harness's own modules, not the test scripts loaded under its name
        for name in [n for n in sys.modules if (n == 'zelvo.harnit' or n.startswith('zelvo.harnit.'))
                     and not n.startswith('zelvo.harnit.testscript')]:
            del sys.modules[name]
        import zelvo
        if hasattr(zelvo, 'harnit'):
            del zelvo.harnit  # the package's last hold on its submodules
        gc.collect()
''')


def run_clean(body):
    """Run `body` in a fresh interpreter; its stdout, or the failure."""
    code = PURGE + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, timeout=120,
                          cwd=str(FIXTURES))
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.split()


@pytest.mark.parametrize('body, expected', [
    # a class derived before the purge is instantiated after it
    ('''
    from zelvo.harnit.container import TestContainer
    class Mine(TestContainer):
        pass
    purge()
    mine = Mine(uid='mine')
    print(type(mine).__name__, mine == Mine(uid='mine'))
    ''', ['Mine', 'True']),
    # the section classes and the steps survive as well
    ('''
    from zelvo.harnit import Probant
    from zelvo.harnit.steps import Steps
    class Case(Probant):
        pass
    purge()
    steps = Steps()
    with steps.start('one'):
        pass
    print(Case(uid='case').uid, steps.result)
    ''', ['case', 'passed']),
])
def test_objects_outlive_a_purge_of_the_modules(body, expected):
    assert run_clean(body) == expected


def test_import_after_a_purge_gives_the_same_module_and_state():
    out = run_clean('''
    import zelvo.harnit.base as first, zelvo.harnit._gluetest as glue
    purge()
    import zelvo.harnit.base as second, zelvo.harnit._gluetest as glue2
    print(second is first, glue2 is glue, glue2.inits())
    ''')
    assert out == ['True', 'True', '1']


def test_reloading_a_module_keeps_its_state():
    out = run_clean('''
    import importlib
    import zelvo.harnit.base as base, zelvo.harnit._gluetest as glue
    item_class = base.TestItem
    importlib.reload(base)
    importlib.reload(glue)
    print(base.TestItem is item_class, glue.inits())
    ''')
    assert out == ['True', '1']


def test_a_failing_script_loaded_before_a_purge_still_fails():
    out = run_clean('''
    from zelvo.harnit.script import TestScript
    import zelvo.harnit.discovery
    script = TestScript.from_source('failing_script.py')
    purge()
    import zelvo.harnit.script, zelvo.harnit.discovery, zelvo.harnit.executer
    zelvo.harnit.executer.reset()
    script.load_datafile(None)
    script.randomize(False)
    with script:
        result = script()
    print(result, script.module.Broken.__name__)
    ''')
    assert out == ['failed', 'Broken']
