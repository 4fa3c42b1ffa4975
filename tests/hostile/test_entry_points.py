"""One table of hostile objects per public entry point: each call ends with
a Python exception or the ordinary result, never a crash."""
import importlib
import itertools
import types

import pytest

from hostile.objects import HOSTILE, Boom, OddStr, survives
from zelvo.harnit import base
from zelvo.harnit.base import Source
from zelvo.harnit.parameters import Parameter, ParameterDict, ParameterMap, parametrize
from zelvo.harnit.signals import HarnitFailedSignal
from zelvo.harnit.steps import Steps
from zelvo.results import Errored, Failed, Passed

loop = importlib.import_module('zelvo.harnit.loop')
retry = importlib.import_module('zelvo.harnit.retry')
sections = importlib.import_module('zelvo.harnit.sections')
discovery = importlib.import_module('zelvo.harnit.discovery')
executer = importlib.import_module('zelvo.harnit.executer')


def marked(attribute, value):
    target = types.SimpleNamespace()
    setattr(target, attribute, value)
    return target


def first(iterable, count=5):
    return list(itertools.islice(iterable, count))


def looper_pass(**kwargs):
    return first(loop.DefaultLooper(**kwargs))


def item_with(**attributes):
    item = base.TestItem(uid='item')
    for name, value in attributes.items():
        setattr(item, name, value)
    return item


def rolled_up(value):
    parent = base.TestItem(uid='parent')
    child = base.TestItem(uid='child', parent=parent)
    child.result = value
    return parent.result


def step_text(name):
    step = Steps().start(name)
    return str(step), repr(step)


ENTRY_POINTS = {
    'loopable': lambda h: loop.loopable(marked('__loop__', h)),
    'get_iterations': lambda h: first(loop.get_iterations(marked('__loop__', h))),
    'looper-uids': lambda h: looper_pass(uids=h),
    'looper-args': lambda h: looper_pass(args=h, argvs=[(1,)]),
    'looper-argvs': lambda h: looper_pass(args=('a',), argvs=h),
    'looper-entry': lambda h: looper_pass(args=('a',), argvs=[h]),
    'looper-keyword-source': lambda h: looper_pass(a=h),
    'looper-filler': lambda h: looper_pass(args=('a', 'b'), argvs=[(1,)], filler=h),
    'uid-generator-prefix': lambda h: loop.DefaultLooper.uid_generator(h, {'a': 1}),
    'uid-generator-value': lambda h: loop.DefaultLooper.uid_generator('p', {'a': h}),
    'loop-decorator': lambda h: loop.LoopDecorator(h)(lambda: None),
    'loop-mark': lambda h: loop.LoopDecorator.mark(lambda: None, a=h),
    'retryable': lambda h: retry.retryable(marked('__retry__', h)),
    'retry-count': lambda h: retry.retry(retries=h)(types.SimpleNamespace(__name__='t')),
    'retry-probants': lambda h: retry.retry(probants=h)(types.SimpleNamespace(__name__='t')),
    'retry-target-uid': lambda h: retry.retry()(types.SimpleNamespace(uid=h)),
    'retry-extra-keyword': lambda h: first(retry.retry(retries=1, a=h)(
        types.SimpleNamespace(__name__='t')).__retry__),
    'retry-uids': lambda h: retry.RetryDecorator.retry_uids(h, 2),
    'should-retry-result': lambda h: retry.should_retry(item_with(result=h)),
    'should-retry-data': lambda h: retry.should_retry(item_with(), retry_data=h, skip_results=True),
    'item-uid': lambda h: str(base.TestItem(uid=h)),
    'item-description': lambda h: base.TestItem(uid='x', description=h).description,
    'item-parameters': lambda h: dict(base.TestItem(uid='x', parameters=h).parameters),
    'item-result-rollup': rolled_up,
    'item-apply-parameters': lambda h: base.TestItem(uid='x').apply_parameters(lambda a=1: a, {}, h)(),
    'item-apply-data': lambda h: type('Data', (base.TestItem,), {}).apply_data(h),
    'source': lambda h: repr(Source(h)),
    'parameter-dict': lambda h: dict(ParameterDict(h)),
    'parameter-dict-update': lambda h: ParameterDict().update(h),
    'parameter-map-key': lambda h: ParameterMap(ParameterDict(a=1))[h],
    'parameter-map-contains': lambda h: h in ParameterMap(ParameterDict(a=1)),
    'parameter-map-local': lambda h: setattr(ParameterMap(), 'local', h),
    'parameter': lambda h: Parameter(h),
    'parametrize': lambda h: parametrize(h),
    'section-decorator-class': lambda h: sections.test(lambda self: None, class_=h),
    'signal': lambda h: HarnitFailedSignal(reason=h, from_exception=h, data=h).result.reason,
    'step-name': step_text,
    'public-members': lambda h: first(discovery._iter_public_members(h)),
    'defined-in-target-source': lambda h: discovery._defined_in_target_source(h, h),
    'unique-section-message': lambda h: discovery._unique_section_message(h),
}


@pytest.mark.parametrize('entry', sorted(ENTRY_POINTS))
@pytest.mark.parametrize('hostile', HOSTILE)
def test_hostile_objects_give_python_results(entry, hostile):
    survives(ENTRY_POINTS[entry], hostile)


# ------------------------------------------------- specified results
@pytest.mark.parametrize('value, error', [
    (7, ValueError), (-1, ValueError), (10 ** 40, ValueError), ('0', ValueError), (None, ValueError),
])
def test_section_decorator_kind_is_range_checked(value, error):
    decorator = sections.SectionDecorator()
    decorator._kind = value
    with pytest.raises(error, match='section decorator kind'):
        decorator(lambda self: None)


@pytest.mark.parametrize('record, expected', [
    ('not a list', TypeError),
    ({'a': 1}, TypeError),
])
def test_rollup_record_of_the_wrong_type_is_refused(record, expected):
    parent = base.TestItem(uid='parent')
    child = base.TestItem(uid='child', parent=parent)
    parent.__dict__['__rollup__'] = record
    with pytest.raises(expected, match='roll-up record'):
        child.result = Failed


@pytest.mark.parametrize('slot', ['x', 10 ** 40, -5, None, (1,)])
def test_a_broken_rollup_slot_counts_as_none(slot):
    parent = base.TestItem(uid='parent')
    child = base.TestItem(uid='child', parent=parent)
    child.result = Passed
    child.__dict__['__rollup_slot__'] = (parent, slot) if slot != (1,) else slot
    child.result = Failed
    assert parent.result == Failed


@pytest.mark.parametrize('name', ['lone \udcff surrogate', 'nul \0 inside', OddStr('odd')])
def test_bare_loop_names_an_odd_target(name):
    def target(a):
        pass
    target.__qualname__ = str.__str__(name)
    with pytest.raises(TypeError, match='loop used bare on'):
        loop.loop(target)


@pytest.mark.parametrize('key, error', [
    (5, TypeError), ('uids', TypeError), ('loopee', TypeError)])
def test_retry_keywords_the_looper_cannot_take(key, error):
    decorator = retry.retry(retries=1)
    decorator.kwargs = {key: [1]}
    target = types.SimpleNamespace(__name__='t')
    with pytest.raises(error):
        decorator(target)
    assert not hasattr(target, '__retry__')


@pytest.mark.parametrize('name', [5, 'missing', OddStr('odd')])
def test_lazy_module_attribute_of_an_odd_name(name):
    error = TypeError if not isinstance(name, str) else AttributeError
    with pytest.raises((error, Boom)):
        discovery.__getattr__(name)


def test_lazy_module_attribute_of_a_module_renamed_to_no_text(monkeypatch):
    monkeypatch.setattr(discovery, '__name__', 42)
    with pytest.raises(AttributeError, match="module has no attribute 'nothing'"):
        discovery.__getattr__('nothing')


class NotReallyASignal:
    """Claims to be a step signal through __class__."""
    __class__ = property(lambda self: importlib.import_module('zelvo.harnit.signals').HarnitStepFailedSignal)
    result = Failed


def test_step_exit_with_an_object_that_only_claims_to_be_a_signal(monkeypatch):
    step = Steps().start('claim', continue_=True)
    monkeypatch.setattr(step, 'pdb', True, raising=False)
    posted = []
    fake = NotReallyASignal()
    NotReallyASignal.post_mortem = lambda self: posted.append(True)
    try:
        survives(step.__exit__, None, fake, None)
    finally:
        del NotReallyASignal.post_mortem
    assert posted == [True]


# ------------------------------------------ text that is no valid UTF-8
class Section(base.TestItem):
    def __init__(self, body, **kwargs):
        super().__init__(**kwargs)
        self.body = body

    def __call__(self):
        return self.body()


@pytest.mark.parametrize('uid, body, kind, reason', [
    ('sec-\udcff', lambda: 1 / 0, Errored, 'Caught an exception while executing sec-\udcff'),
    ('sec-\udcff', lambda: (_ for _ in ()).throw(AssertionError('x')), Failed,
     'Caught an assertion failure while executing sec-\udcff'),
    ('nul-\0', lambda: 1 / 0, Errored, 'Caught an exception while executing nul-\0'),
])
def test_an_error_in_a_section_with_an_odd_uid_is_its_result(uid, body, kind, reason, harnit_logs):
    section = Section(body, uid=uid, parent=base.TestItem(uid='script'))
    executer.execute(section)
    assert section.result == kind
    assert section.result.reason == reason
