"""Testbed references in datafile values."""

import pathlib
import types

import pytest

import fakes
from zelvo.harnit.datafile import DatafileLoader
from zelvo.harnit.datafile import markup
from zelvo.harnit.exceptions import DatafileError
from zelvo.topology.loader import markup as base_markup
from zelvo.utils.yaml.exceptions import MarkupError

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


def make_testbed(**extra):
    device = fakes.FakeDevice('R1', os='iosxe')
    device.alias = 'core-1'
    tb = fakes.FakeTestbed(device, name='lab')
    for name, value in extra.items():
        setattr(tb, name, value)
    return tb


@pytest.fixture
def spy(monkeypatch):
    """Records the calls of chainattrget and of the base handler."""
    calls = []
    real = markup.utils.chainattrget

    def chainattrget(obj, path):
        calls.append(('chainattrget', obj, path))
        return real(obj, path)

    def base_handler(self, match=None, data=None, index=None, locations=None):
        calls.append(('base', match.group(0), data, index, locations))
        return 'BASE'

    monkeypatch.setattr(markup, 'utils', types.SimpleNamespace(chainattrget=chainattrget))
    monkeypatch.setattr(base_markup.TestbedMarkupProcessor, 'p_reference_markup', base_handler)
    return calls


def handle(processor, data, index=('parameters', 'x'), locations=None):
    match = base_markup.REFERENCE_MARKUP.search(data)
    return processor.p_reference_markup(match, data, index, locations)


@pytest.mark.parametrize('data, expected, chained', [
    ('%{testbed.devices.R1.os}', 'iosxe', ('devices.R1.os',)),
    ('os %{testbed.devices.R1.os} / %{testbed.devices.R1.os}!', 'os iosxe / iosxe!', ('devices.R1.os',)),
    ('%{testbed.name}', 'lab', ('name',)),
    ('n=%{testbed.count}', 'n=5', ('count',)),
    ('%{testbed.nothing}', 'None', ('nothing',)),
    ('%{ testbed.devices.R1.alias }', 'core-1', ('devices.R1.alias',)),
])
def test_path_reference_resolves_on_the_testbed(spy, data, expected, chained):
    tb = make_testbed(count=5, nothing=None)
    result = handle(markup.DatafileMarkupProcessor(testbed=tb), data)
    assert result == expected
    assert spy == [('chainattrget', tb, path) for path in chained]


def test_bare_reference_resolves_on_the_raw_configuration(spy):
    tb = make_testbed()
    result = handle(markup.DatafileMarkupProcessor(testbed=tb), 'cfg: %{testbed} and %{testbed}')
    assert result == 'cfg: %s and %s' % (tb.raw_config, tb.raw_config)
    assert spy == [('chainattrget', tb.raw_config, None)]


def test_unresolvable_reference_is_a_markup_error(spy):
    processor = markup.DatafileMarkupProcessor(testbed=make_testbed())
    with pytest.raises(MarkupError) as info:
        handle(processor, 'x %{testbed.devices.R9.os}', index=['parameters', 'x'])
    assert str(info.value) == ('Caught error while processing testbed markups: \n'
                               'Index: parameters.x\n'
                               'Markup: %{testbed.devices.R9.os}\n')
    assert isinstance(info.value.__cause__, KeyError)


def test_other_resolution_errors_pass_unchanged(monkeypatch):
    def broken(obj, path):
        raise RuntimeError('topology is down')

    monkeypatch.setattr(markup, 'utils', types.SimpleNamespace(chainattrget=broken))
    with pytest.raises(RuntimeError, match='topology is down'):
        handle(markup.DatafileMarkupProcessor(testbed=make_testbed()), '%{testbed.name}')


@pytest.mark.parametrize('value, expected', [
    # the nested reference gets the testbed prefix, only inside its markup
    ('%{devices.R1.alias}', '%{testbed.devices.R1.alias}'),
    ('devices.R1.alias is %{devices.R1.alias}', 'devices.R1.alias is %{testbed.devices.R1.alias}'),
    ('%{devices.R1.alias}/%{devices.R1.alias}', '%{testbed.devices.R1.alias}/%{testbed.devices.R1.alias}'),
    # only the first nested path is rewritten
    ('%{devices.R1.alias} %{devices.R1.os}', '%{testbed.devices.R1.alias} %{devices.R1.os}'),
])
def test_nested_reference_is_rewritten_not_resolved(spy, value, expected):
    tb = make_testbed(ref=value)
    result = handle(markup.DatafileMarkupProcessor(testbed=tb), '<%{testbed.ref}>')
    assert result == '<%s>' % expected
    assert [c for c in spy if c[0] == 'chainattrget'] == [('chainattrget', tb, 'ref')]


class NoRaw:
    name = 'bare'


@pytest.mark.parametrize('tb, data', [
    (None, '%{testbed}'),
    (None, '%{testbed.a.b.c}'),
    (NoRaw(), '%{testbed.name}'),
    (make_testbed(), '%{parameters.x}'),
    (make_testbed(), '%{testbeds.x}'),   # not the testbed: only "testbed" or "testbed.<path>"
    (make_testbed(), '%{testbedx}'),
])
def test_other_references_go_to_the_base_handler(spy, tb, data):
    processor = markup.DatafileMarkupProcessor(testbed=tb)
    assert handle(processor, data, index=('a',), locations='L') == 'BASE'
    assert spy == [('base', data, data, ('a',), 'L')]


@pytest.mark.parametrize('raw', [None, {}])
def test_testbed_without_raw_configuration_counts_as_none(spy, raw):
    tb = make_testbed()
    tb.raw_config = raw
    assert handle(markup.DatafileMarkupProcessor(testbed=tb), '%{testbed.name}') == 'BASE'


def test_falsy_match_returns_none(spy):
    processor = markup.DatafileMarkupProcessor(testbed=make_testbed())
    assert processor.p_reference_markup(None, '%{testbed.name}', ('x',)) is None
    assert spy == []


def test_testbed_is_read_at_every_use(spy):
    processor = markup.DatafileMarkupProcessor()
    assert processor.testbed is None
    processor.testbed = make_testbed()
    assert handle(processor, '%{testbed.name}') == 'lab'


def test_constructor_passes_other_arguments_to_the_base(monkeypatch):
    seen = []

    def base_init(self, *args, **kwargs):
        seen.append((args, kwargs))

    monkeypatch.setattr(base_markup.TestbedMarkupProcessor, '__init__', base_init)
    tb = make_testbed()
    processor = markup.DatafileMarkupProcessor(1, 2, testbed=tb, flavour='x')
    assert seen == [((1, 2), {'flavour': 'x'})]
    assert processor.testbed is tb


def test_module_surface():
    assert not hasattr(markup, '__harnit_infra__')
    assert markup.DatafileMarkupProcessor.p_reference_markup.__doc__.endswith(
        'Support for %{testbed.a.b.c} and %{testbed.devices.<alias>.d.e.f}')


# ----------------------------------------------------------------- loader
def test_loader_resolves_markup_with_a_testbed():
    tb = make_testbed(ref='%{devices.R1.alias}')
    data = DatafileLoader(testbed=tb).load(FIXTURES / 'markup.yaml')
    assert data['parameters'] == {
        'os': 'iosxe',
        'hostname': 'lab-core-1',
        'nested': 'core-1',
        'same_file': 'iosxe on lab',
        'listed': ['iosxe', 5],
        'plain': 'no markup here',
    }


def test_loader_without_testbed_leaves_values_as_written():
    data = DatafileLoader().load(FIXTURES / 'markup.yaml')
    assert data['parameters']['os'] == '%{testbed.devices.R1.os}'


def test_loader_reports_an_unresolvable_reference():
    with pytest.raises(DatafileError) as info:
        DatafileLoader(testbed=make_testbed()).load(FIXTURES / 'markup_missing.yaml')
    message = str(info.value)
    assert 'markup_missing.yaml' in message
    assert 'Index: parameters.links.1\nMarkup: %{testbed.devices.R7.os}\n' in message
    assert isinstance(info.value.__cause__, MarkupError)


def test_loader_stops_a_reference_that_leads_back_to_itself():
    tb = make_testbed(loop='%{testbed.loop}')
    with pytest.raises(DatafileError):
        DatafileLoader(testbed=tb).load(FIXTURES / 'markup_loop.yaml')


class FakeMatch:
    """A match object that answers whatever it is told to."""

    def __init__(self, groups, spans):
        self.groups = groups
        self.spans = spans

    def group(self, number):
        value = self.groups[number]
        if isinstance(value, Exception):
            raise value
        return value

    def span(self, number):
        return self.spans[number]


@pytest.mark.parametrize('match, data, index, error', [
    (FakeMatch({2: RuntimeError('no group')}, {}), '%{testbed.name}', ('x',), RuntimeError),
    (FakeMatch({0: '%{testbed.name}', 2: 'testbed.name'}, {0: ('a', 'b')}), '%{testbed.name}', ('x',),
     TypeError),
    (FakeMatch({0: '%{testbed.name}', 2: 'testbed.name'}, {0: (0, 15)}), b'%{testbed.name}', ('x',),
     TypeError),
    (FakeMatch({0: '%{testbed.R9}', 2: 'testbed.R9'}, {0: (0, 13)}), '%{testbed.R9}', (1, 2), TypeError),
])
def test_hostile_arguments_raise(match, data, index, error):
    with pytest.raises(error):
        markup.DatafileMarkupProcessor(testbed=make_testbed()).p_reference_markup(match, data, index)


def test_odd_texts_pass_through():
    tb = make_testbed(**{'name': 'lab\udcff'})
    assert handle(markup.DatafileMarkupProcessor(testbed=tb), 'a\x00%{testbed.name}') == 'a\x00lab\udcff'
    match = FakeMatch({0: '%{x}', 2: 5}, {0: (0, 4)})  # a path that is not a text
    with pytest.raises(MarkupError):
        markup.DatafileMarkupProcessor(testbed=tb).p_reference_markup(match, '%{x}', ('i',))
