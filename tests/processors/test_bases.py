"""Processor base classes: uids, phases, the report flag, internal parameters,
the report context and the processor-level result methods."""
import gc
import weakref

import pytest

import fakes
from zelvo import results
from zelvo.harnit import base as item_base
from zelvo.harnit.processors import bases, signals
from zelvo.harnit.processors.bases import BaseContextProcessor, BaseProcessor
from zelvo.harnit.processors.exceptions import InapplicableSection
from zelvo.harnit.steps import Steps


@pytest.fixture
def section():
    item = item_base.TestItem(uid='section', parameters={'vlan': 10})
    item.parameters.internal.update(steps='the section steps', section='the section')
    return item


class Ctx(BaseContextProcessor):
    pass


def test_module_and_classes():
    assert bases.__harnit_infra__ is True and bases.__doc__
    assert BaseProcessor.__bases__ == (item_base.TestItem,)
    assert BaseProcessor.__doc__ == 'BaseProcessor'
    assert BaseProcessor.__context_type__ == 'Processor'
    assert BaseContextProcessor.__bases__ == (BaseProcessor,)
    assert type(BaseContextProcessor) is item_base.TestableMeta
    assert BaseContextProcessor.__doc__.startswith('BaseContextProcessor\n')
    assert BaseContextProcessor.__context_type__ == 'PreContextProcessor'
    # a derived class gets its own definition place from the metaclass
    assert Ctx.source is not BaseContextProcessor.source
    assert Ctx.source.name == __file__


def test_base_processor_uid_index_steps_and_returned(section):
    p = BaseProcessor(index=3, section=section)
    assert str(p.uid) == 'Processor-3' and p.index == 3
    assert p.parent is section and p.returned is None
    assert isinstance(p.steps, Steps) and p.steps.parent is p
    assert p.uid.list == ['section', 'Processor-3']


@pytest.mark.parametrize('index, text', [(1, '1'), (2.0, '2'), (True, '1'), (7, '7')])
def test_index_goes_through_its_integer_conversion(section, index, text):
    p = BaseProcessor(index=index, section=section)
    assert str(p.uid) == 'Processor-' + text and p.index is index


@pytest.mark.parametrize('index', [None, object(), [1]])
def test_index_without_integer_conversion_is_type_error(section, index):
    with pytest.raises(TypeError):
        BaseProcessor(index=index, section=section)


@pytest.mark.parametrize('call', [
    lambda s: BaseProcessor(1, s),
    lambda s: BaseProcessor(section=s),
    lambda s: BaseProcessor(index=1),
    lambda s: BaseProcessor(index=1, section=s, uid='x'),
    lambda s: BaseProcessor(index=1, section=s, parent=s),
    lambda s: BaseContextProcessor(1, s, 'n', 4),
    lambda s: BaseContextProcessor(index=1, section=None),
])
def test_construction_errors_are_type_errors(section, call):
    with pytest.raises(TypeError):
        call(section)


def test_kind_is_read_through_the_object(section):
    class Mine(BaseProcessor):
        __context_type__ = 'MineProcessor'
    assert str(Mine(index=2, section=section).uid) == 'MineProcessor-2'


def test_context_processor_uid_name_and_switch(section):
    c = Ctx(index=1, section=section)
    assert str(c.uid) == 'PreContextProcessor-1' and c.name == 'Ctx'
    assert c.section is section and c.parent is section and c._pre_call is True
    c.result = results.Passed
    steps = c.steps
    assert c.post_context() is c
    assert str(c.uid) == 'PostContextProcessor-1' and c.name == 'Ctx'
    assert c.result is None and c._pre_call is False
    assert c.__context_type__ == 'PostContextProcessor' and Ctx.__context_type__ == 'PreContextProcessor'
    assert c.steps is steps
    assert c.post_context() is c
    assert str(c.uid) == 'PostContextProcessor-1' and c._pre_call is False


@pytest.mark.parametrize('name, shown', [(None, 'Ctx'), ('', 'Ctx'), ('mine', 'mine')])
def test_context_processor_name(section, name, shown):
    assert Ctx(1, section, name).name == shown


def test_own_kind_word_then_post_context(section):
    class Health(BaseContextProcessor):
        __context_type__ = 'HealthProcessor'
    h = Health(index=2, section=section)
    assert str(h.uid) == 'HealthProcessor-2'
    h.post_context()
    assert str(h.uid) == 'PostContextProcessor-2'


class Marked(BaseContextProcessor):
    __report__ = False


class ReportAttr(BaseContextProcessor):
    report = True


class ReportNone(BaseContextProcessor):
    report = None


@pytest.mark.parametrize('cls, kwargs, configured, expected, steps_hidden', [
    (Marked, {}, True, False, True),
    (ReportAttr, {}, False, True, False),
    (Ctx, {}, None, False, True),
    (ReportNone, {}, True, None, True),
    (Ctx, {}, True, True, False),
    (Ctx, {'report': False}, True, False, True),
    (Marked, {'report': True}, True, False, True),
    (Ctx, {'report': 'yes'}, False, 'yes', False),
])
def test_report_flag(section, configuration, cls, kwargs, configured, expected, steps_hidden):
    configuration.pop('harnit.processors.report', None)
    if configured is not None:
        configuration['harnit.processors.report'] = configured
    p = cls(index=1, section=section, **kwargs)
    assert p.report == expected and type(p.report) is type(expected)
    assert ('report' in vars(p.steps)) is steps_hidden
    if steps_hidden:
        assert p.steps.report is False


def test_report_configuration_is_always_read(section, monkeypatch):
    seen = []

    class Cfg(dict):
        def get(self, key, default=None):
            seen.append((key, default))
            return default
    monkeypatch.setattr(bases, 'cfg', Cfg())
    Marked(index=1, section=section)
    assert seen == [('harnit.processors.report', False)]


def test_errors_reading_the_report_marks_propagate(section):
    class Broken(BaseContextProcessor):
        @property
        def __report__(self):
            raise KeyError('mark')
    with pytest.raises(KeyError):
        Broken(index=1, section=section)


def test_internal_parameters_are_weak_proxies_found_first(section):
    p = Ctx(index=1, section=section)
    internal = p.parameters.internal
    assert type(internal['section']) is weakref.ProxyType
    assert internal['section'].uid == 'section'
    assert str(internal['processor'].uid) == 'PreContextProcessor-1'
    assert internal['steps'].parent is p
    assert p.parameters['vlan'] == 10
    # the section's own internal values are shadowed, not changed
    assert section.parameters.internal['steps'] == 'the section steps'
    assert list(p.parameters.local.internal) == ['section', 'processor', 'steps']


def test_proxies_do_not_keep_their_objects_alive():
    section = item_base.TestItem(uid='gone')
    p = Ctx(index=1, section=section)
    proxy = p.parameters.internal['section']
    p.parent = None
    p.section = None
    del section
    gc.collect()
    with pytest.raises(ReferenceError):
        proxy.uid


def test_constructor_refusal_passes_through(section):
    class Filter(BaseContextProcessor):
        def __init__(self, index, section, **kwargs):
            super().__init__(index, section, **kwargs)
            raise InapplicableSection
    with pytest.raises(InapplicableSection):
        Filter(index=1, section=section)


class Hooks(BaseContextProcessor):
    def __enter__(self, *args):
        self.seen = ('enter', args, self.parameters.get('speed'))
        return 'entered'

    def __exit__(self, *args):
        self.seen = ('exit', args, self.parameters.get('speed'))
        return True


def test_call_runs_the_hook_of_the_phase(section):
    h = Hooks(index=1, section=section)
    assert h('ignored', speed=100) == 'entered'
    assert h.seen == ('enter', (), 100)
    assert 'speed' in h.parameters.local and 'speed' not in section.parameters
    h.post_context()
    assert h(None, None, None, speed=5) is True
    assert h.seen == ('exit', (None, None, None), 5)


def test_default_hooks(section):
    c = Ctx(index=1, section=section)
    assert c() is None
    c.post_context()
    assert c(None, None, None) is None
    with pytest.raises(TypeError):
        c(None, None)


def test_hooks_are_looked_up_on_the_object(section):
    c = Ctx(index=1, section=section)
    c.__enter__ = lambda: 'instance hook'
    assert c() == 'instance hook'


def test_hook_errors_pass_through(section):
    class Boom(BaseContextProcessor):
        def __enter__(self):
            raise ZeroDivisionError
    with pytest.raises(ZeroDivisionError):
        Boom(index=1, section=section)()


SIGNALS = [
    ('aborted', signals.ProcessorAbortedSignal, results.Aborted),
    ('blocked', signals.ProcessorBlockedSignal, results.Blocked),
    ('errored', signals.ProcessorErroredSignal, results.Errored),
    ('failed', signals.ProcessorFailedSignal, results.Failed),
    ('passed', signals.ProcessorPassedSignal, results.Passed),
    ('passx', signals.ProcessorPassxSignal, results.Passx),
    ('skipped', signals.ProcessorSkippedSignal, results.Skipped),
]


@pytest.mark.parametrize('method, signal, result', SIGNALS)
def test_result_methods_raise_processor_signals(section, method, signal, result):
    p = Ctx(index=1, section=section)
    for owner in (BaseProcessor, p):
        with pytest.raises(signal) as caught:
            getattr(owner, method)('bad', data={'k': 1})
        assert caught.value.result == result
        assert caught.value.result.reason == 'bad' and caught.value.result.data == {'k': 1}
        assert isinstance(caught.value, signals.ProcessorResultSignal)
    with pytest.raises(signal) as caught:
        getattr(p, method)(reason='by keyword')
    assert caught.value.result.reason == 'by keyword'


def test_result_methods_take_data_by_keyword_only():
    with pytest.raises(TypeError):
        BaseProcessor.failed('bad', {'k': 1})


def test_result_method_from_exception(section):
    try:
        raise ValueError('inner')
    except ValueError as exc:
        with pytest.raises(signals.ProcessorErroredSignal) as caught:
            BaseProcessor.errored('wrapped', from_exception=exc)
    assert 'inner' in caught.value.from_exception


def test_report_context_uses_the_item_base_not_the_hooks(section):
    section.reporter = fakes.RecordingReporter()
    h = Hooks(index=2, section=section)
    assert h.start_report() is None
    assert not hasattr(h, 'seen')
    assert h.stop_report() is None
    assert not hasattr(h, 'seen')
    assert section.reporter.calls() == [
        ('processor', 'root', 'PreContextProcessor-2'),
        ('start', 'PreContextProcessor-2', 2, None),
        ('stop', 'PreContextProcessor-2', None),
    ]


def test_stop_report_never_asks_to_suppress(section, monkeypatch):
    calls = []

    class Base(item_base.TestItem):
        def __exit__(self, *args):
            calls.append(args)
            return True
    monkeypatch.setattr(bases, 'TestItem', Base)
    p = Ctx(index=1, section=section)
    assert p.stop_report(ValueError, ValueError('x'), None) is None
    assert calls[0][0] is ValueError
