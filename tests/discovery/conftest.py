import importlib.util
import itertools
import pathlib
import sys
import types

import pytest

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'
_names = itertools.count()


@pytest.fixture
def discovery():
    from zelvo.harnit import discovery as module
    return module


@pytest.fixture
def load_script(monkeypatch):
    """Import a fixture script from its file, as the test script loader does:
    registered in sys.modules under its name, so its classes have a source."""
    monkeypatch.syspath_prepend(str(FIXTURES))
    sys.modules.pop('library', None)
    loaded = ['library']

    def load(name):
        path = FIXTURES / (name + '.py')
        modname = 'discovery_fixture_%s_%d' % (name, next(_names))
        spec = importlib.util.spec_from_file_location(modname, path)
        module = importlib.util.module_from_spec(spec)
        sys.modules[modname] = module
        loaded.append(modname)
        spec.loader.exec_module(module)
        return module

    yield load
    for modname in loaded:
        sys.modules.pop(modname, None)


class ScriptTarget:
    """What script discovery reads of a test script: its module, its source
    file and its random generator; also the parent of the containers."""

    def __new__(cls, module, random=None):
        from zelvo.harnit.base import TestItem

        class Script(TestItem):
            pass

        script = Script(uid=module.__name__, parameters={})
        script.module = module
        script.source = module.__file__
        script.random = random
        return script


@pytest.fixture
def script_target():
    return ScriptTarget


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep patched: the waits asked for, in order."""
    import time
    waits = []
    monkeypatch.setattr(time, 'sleep', waits.append)
    return waits


@pytest.fixture
def job_runner(monkeypatch, discovery):
    """The job runner's run-time object as discovery sees it."""
    runtime = types.SimpleNamespace()
    monkeypatch.setattr(discovery, 'lobrun_runtime', runtime)
    return runtime
