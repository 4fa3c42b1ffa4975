"""TestScript: loading a script module, construction and iteration."""
import gc
import sys
import types
import weakref

import pytest


@pytest.fixture
def TestScript(script_mod):
    return script_mod.TestScript


def check_basic(script, path):
    module = script.module
    assert module.Sanity.__module__ == module.__name__
    assert script.source == path
    assert script.description == module.__doc__
    assert script.uids is None and script.groups is None
    assert script.random is None and script.script_type == 'harnit'


def test_from_file_path(TestScript, fixture_path, script_mod):
    path = fixture_path('basic_script.py')
    script = TestScript.from_source(path)
    assert script.module.__name__ == script_mod.MODULE_PREFIX + 'basic_script'
    assert sys.modules[script.module.__name__] is script.module
    assert script.uid == script.module.__name__
    check_basic(script, path)


@pytest.mark.parametrize('form', ['module', 'loaded-name', 'module-path'])
def test_from_module_object_or_names(TestScript, fixture_path, monkeypatch, form):
    monkeypatch.syspath_prepend(fixture_path(''))
    monkeypatch.delitem(sys.modules, 'basic_script', raising=False)
    if form == 'module-path':
        testable = 'basic_script'
    else:
        import basic_script
        testable = basic_script if form == 'module' else 'basic_script'
    script = TestScript.from_source(testable)
    assert script.module is sys.modules['basic_script']
    assert script.uid == 'basic_script'
    check_basic(script, fixture_path('basic_script.py'))


@pytest.mark.parametrize('uid, expected', [(None, None), ('', None), ('task-7', 'task-7')])
def test_uid_is_the_task_uid_or_the_module_name(TestScript, fixture_path, uid, expected):
    script = TestScript.from_source(fixture_path('basic_script.py'), uid=uid)
    assert script.uid == (expected or script.module.__name__)


def test_script_reporter_is_the_roots_child(TestScript, fixture_path, reporter):
    script = TestScript.from_source(fixture_path('basic_script.py'), reporter=reporter)
    # the script's reporter is taken before the script has its uid
    assert reporter.journal == [('child', 'root', None)]
    assert script.reporter.item is script and script.reporter.parent is reporter
    assert script.reporter.label == str(script.uid)


def test_parameters_are_the_modules_own_dict(TestScript, fixture_path):
    script = TestScript.from_source(fixture_path('basic_script.py'))
    module = script.module
    assert script.parameters['vlan'] == 10
    assert script.parameters['peer'] is module.peer.__parameter__
    script.parameters['added'] = 1
    assert module.parameters['added'] == 1


def test_testscript_internal_parameter_is_a_weak_proxy(TestScript, fixture_path):
    script = TestScript.from_source(fixture_path('basic_script.py'))
    proxy = script.parameters.internal['testscript']
    assert isinstance(proxy, weakref.CallableProxyType)  # the script is callable
    assert proxy.uid == script.uid
    del script
    gc.collect()
    with pytest.raises(ReferenceError):
        proxy.uid


def test_global_processors_come_from_the_module(TestScript, fixture_path, script_mod, monkeypatch):
    store = object()
    seen = []
    monkeypatch.setattr(script_mod, 'discover_global_processors',
                        lambda module: seen.append(module) or store)
    script = TestScript.from_source(fixture_path('basic_script.py'))
    assert script.processors is store and seen == [script.module]


def test_top_level_errors_of_the_script_propagate(TestScript, tmp_path):
    path = tmp_path / 'failing.py'
    path.write_text('raise RuntimeError("cannot load")\n')
    with pytest.raises(RuntimeError, match='cannot load'):
        TestScript.from_source(str(path))


def test_module_without_a_source_file_cannot_be_a_script(TestScript):
    with pytest.raises(TypeError):
        TestScript(sys)


class Registry:
    """The discoverer registry; counts the reads of its `script` entry."""

    def __init__(self, script):
        self._script = script
        self.reads = 0

    @property
    def script(self):
        self.reads += 1
        return self._script


def test_iteration_uses_the_registered_discoverer_afresh(TestScript, fixture_path, script_mod,
                                                        monkeypatch):
    calls = []
    registry = Registry(lambda target: calls.append(target) or ['x', 'y'])
    monkeypatch.setattr(script_mod, 'runtime', types.SimpleNamespace(discoverer=registry))
    script = TestScript.from_source(fixture_path('basic_script.py'))
    assert list(script) == ['x', 'y'] and list(script) == ['x', 'y']
    assert calls == [script, script] and registry.reads == 2


def test_own_discoverer_wins_but_registry_is_still_read(TestScript, fixture_path, script_mod,
                                                        monkeypatch):
    registry = Registry(lambda target: pytest.fail('registered discoverer called'))
    monkeypatch.setattr(script_mod, 'runtime', types.SimpleNamespace(discoverer=registry))
    script = TestScript.from_source(fixture_path('basic_script.py'))
    script.discoverer = lambda target: iter(['own'])
    assert list(script) == ['own'] and registry.reads == 1


def test_iteration_without_a_registered_discoverer_fails(TestScript, fixture_path, script_mod,
                                                        monkeypatch):
    monkeypatch.setattr(script_mod, 'runtime',
                        types.SimpleNamespace(discoverer=types.SimpleNamespace()))
    script = TestScript.from_source(fixture_path('basic_script.py'))
    script.discoverer = lambda target: []
    with pytest.raises(AttributeError):
        iter(script)
    with pytest.raises(AttributeError):
        script()


# The job runner is optional: without `zelvo.lobrun` the harness loads and a
# script runs (no retry data, no testbed).
WITHOUT_JOB_RUNNER = '''
import importlib.abc, sys

class NoJobRunner(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name == 'zelvo.lobrun' or name.startswith('zelvo.lobrun.'):
            raise ModuleNotFoundError('No module named %r' % name, name=name)
        return None

sys.meta_path.insert(0, NoJobRunner())
from zelvo.harnit import discovery
from zelvo.harnit import script as script_mod
script = script_mod.TestScript.from_source(sys.argv[1])
result = script()
print(result, script_mod.lobrun_runtime.testbed, discovery.lobrun_runtime)
'''


def test_the_script_loads_and_runs_without_the_job_runner(fixture_path):
    import subprocess
    import sys
    done = subprocess.run([sys.executable, '-c', WITHOUT_JOB_RUNNER, fixture_path('basic_script.py')],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ['passed', 'None', 'namespace()']
