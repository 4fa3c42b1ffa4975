"""Hooks a script or a run supplies (reporters, discoverers, filters,
markers) answering the wrong thing or raising: the run ends with a result or
a Python exception, never a crash."""
import importlib
import pathlib
import types

import pytest

import fakes
import scripts
from hostile.objects import HOSTILE, Boom, RaisingBool, boom, survives
from zelvo.harnit import runtime

FIXTURE = pathlib.Path(__file__).parent / 'fixtures' / 'hooked_script.py'
executer = importlib.import_module('zelvo.harnit.executer')
script_mod = importlib.import_module('zelvo.harnit.script')


@pytest.fixture
def script():
    with scripts.forgetting():
        executer.reset()
        made = script_mod.TestScript.from_source(str(FIXTURE), reporter=root(fakes.RecordingReporter))
        yield made
        executer.reset()


def root(kind):
    """The run's root reporter: the script's node (made before the script
    has its uid) is a `kind`."""
    class Root(fakes.RecordingReporter):
        def child(self, item):
            return kind(self.journal, 'script', parent=self, item=item)
    return Root()


class OddReporter(fakes.RecordingReporter):
    """Its child reporters answer `answer` for one protocol call."""
    call = None
    answer = None

    def _make(self, item):
        node = super()._make(item)
        setattr(node, self.call, self.answer)
        return node


def odd(call, answer):
    return type('Odd', (OddReporter,), {'call': call, 'answer': answer})


REPORTERS = [
    pytest.param(odd('child', lambda item: object()), id='child-gives-an-object'),
    pytest.param(odd('child', lambda item: None), id='child-gives-none'),
    pytest.param(odd('child', boom), id='child-raises'),
    pytest.param(odd('start', boom), id='start-raises'),
    pytest.param(odd('stop', boom), id='stop-raises'),
    pytest.param(odd('stop', lambda *a: RaisingBool()), id='stop-answers-a-raising-bool'),
    pytest.param(odd('start', None), id='start-is-none'),
]


@pytest.mark.parametrize('reporter', REPORTERS)
def test_hostile_reporters(reporter):
    with scripts.forgetting():
        made = script_mod.TestScript.from_source(str(FIXTURE), reporter=root(reporter))
        outcome = survives(made)
    assert isinstance(outcome, Exception) or str(outcome) in {'passed', 'errored', 'failed'}


def discoverer_giving(value):
    return lambda target: value


DISCOVERERS = [pytest.param(discoverer_giving(h), id=p.id) for p in HOSTILE for h in p.values] + [
    pytest.param(discoverer_giving([1, 'two', None]), id='items-that-are-no-sections'),
    pytest.param(boom, id='raises'),
]


@pytest.mark.parametrize('discoverer', DISCOVERERS)
def test_hostile_script_discoverers(script, discoverer):
    script.discoverer = discoverer
    survives(script)


@pytest.mark.parametrize('discoverer', DISCOVERERS)
def test_hostile_container_discoverers(script, discoverer):
    script.module.Probe.discoverer = staticmethod(discoverer)
    outcome = survives(script)
    assert isinstance(outcome, Exception) or str(outcome) in {'passed', 'errored', 'failed'}


@pytest.mark.parametrize('hostile', HOSTILE)
@pytest.mark.parametrize('hook', ['uids', 'groups'])
def test_hostile_filters(script, hook, hostile):
    setattr(script, hook, hostile)
    survives(script)
    setattr(script, hook, lambda *args: hostile)
    survives(script)


@pytest.mark.parametrize('hostile', HOSTILE)
@pytest.mark.parametrize('marker', ['__loop__', '__retry__'])
def test_hostile_markers_on_a_probant(script, marker, hostile):
    setattr(script.module.Probe, marker, hostile)
    outcome = survives(script)
    assert isinstance(outcome, Exception) or str(outcome) in {'passed', 'errored', 'failed'}


@pytest.mark.parametrize('hostile', HOSTILE)
def test_hostile_iteration_records(script, hostile):
    script.module.Probe.__loop__ = [hostile, types.SimpleNamespace(uid=hostile, parameters=hostile)]
    survives(script)


@pytest.mark.parametrize('hostile', HOSTILE)
@pytest.mark.parametrize('setting', ['exclude_uids', 'max_failures', 'pdb'])
def test_hostile_run_options(script, monkeypatch, setting, hostile):
    monkeypatch.setattr(executer, setting, hostile)
    survives(script)


def test_a_probant_whose_result_text_raises(script):
    class Result(str):
        __str__ = boom
    script.module.Probe.result = property(lambda self: Result('failed'))
    survives(script)


@pytest.mark.parametrize('raiser, error', [
    (int, TypeError),              # raised in native code: no traceback
    (lambda item: 1 / 0, ZeroDivisionError),
])
def test_an_exception_without_a_traceback_passes_on_as_it_is(script, monkeypatch, raiser, error):
    monkeypatch.setattr(script_mod, 'executer', types.SimpleNamespace(execute=raiser))
    with pytest.raises(error):
        script()
    reporter = script.reporter
    assert ('stop', 'common_setup', error.__name__) in reporter.journal
