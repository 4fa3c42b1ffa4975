"""Testbed references in datafile values."""

import pathlib
import sys  # reachable from a testbed method's globals: what a private path must not reach
import textwrap
import types

import pytest

import fakes
from hostile.objects import run_isolated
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


class LabTestbed(fakes.FakeTestbed):
    """A testbed whose methods see this module's globals (``sys`` among them)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._secret = 'hidden'


SECRET_PATH = 'testbed.__class__.__init__.__globals__.sys.modules.os.environ.HARNIT_SECRET'


@pytest.mark.parametrize('path, part', [
    (SECRET_PATH, '__class__'),
    ('testbed._secret', '_secret'),
    ('testbed.devices.R1.__dict__', '__dict__'),
    ('testbed.name._x', '_x'),
])
def test_private_and_special_names_are_not_followed(spy, monkeypatch, path, part):
    monkeypatch.setenv('HARNIT_SECRET', 'leaked')
    tb = LabTestbed(fakes.FakeDevice('R1', os='iosxe'), name='lab')
    data = 'v=%{' + path + '}'
    with pytest.raises(MarkupError) as info:
        handle(markup.DatafileMarkupProcessor(testbed=tb), data)
    assert str(info.value) == ("Testbed markup %%{%s} at index parameters.x names '%s': a name that "
                               "begins with '_' is not followed" % (path, part))
    assert spy == []   # refused before anything is looked up


def test_loader_refuses_a_reference_to_the_environment(tmp_path, monkeypatch):
    monkeypatch.setenv('HARNIT_SECRET', 'leaked')
    path = tmp_path / 'env.yaml'
    path.write_text('parameters:\n  secret: "%{' + SECRET_PATH + '}"\n')
    tb = LabTestbed(fakes.FakeDevice('R1', os='iosxe'), name='lab')
    with pytest.raises(DatafileError) as info:
        DatafileLoader(testbed=tb).load(path)
    assert "'%s'" % path in str(info.value) and "names '__class__'" in str(info.value)
    assert 'leaked' not in str(info.value)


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


# ------------------------------------------------- growth and shared nodes
# Before these were bounded, the cases below ate all memory or hung: each
# runs in a fresh interpreter with a memory limit and a timeout.
LOAD = textwrap.dedent(r"""
    import os, resource, sys
    if 'libasan' not in os.environ.get('LD_PRELOAD', ''):   # the sanitizer maps far more
        resource.setrlimit(resource.RLIMIT_AS, (512 << 20, 512 << 20))
    from zelvo.harnit.datafile import DatafileLoader
    from zelvo.harnit.exceptions import DatafileError

    class Testbed:
        name = 'lab'
        raw_config = {'name': 'lab'}
        with open(sys.argv[2], encoding='utf-8') as stream:
            x = stream.read()

    try:
        data = DatafileLoader(testbed=Testbed()).load(sys.argv[1])
    except DatafileError as error:
        print('error:', str(error)[:300])
    else:
        RESULT
""")


def load_isolated(tmp_path, text, result='print("loaded")', testbed_x=''):
    """Load the datafile ``text`` in a fresh interpreter, with a testbed whose
    ``x`` is ``testbed_x``; what ``result`` prints of ``data``, or the error."""
    datafile, value = tmp_path / 'data.yaml', tmp_path / 'x.txt'
    datafile.write_text(text, encoding='utf-8')
    value.write_text(testbed_x, encoding='utf-8')
    code = 'import sys; sys.argv[1:] = %r\n' % [str(datafile), str(value)]
    return run_isolated(code + LOAD.replace('RESULT', result), timeout=60).strip()


def chain(levels):
    """A datafile whose text doubles its markups at each of ``levels`` steps."""
    lines = ['parameters:']
    for level in range(levels):
        lines.append('  a%d: "%%{parameters.a%d}%%{parameters.a%d}"' % (level, level + 1, level + 1))
    lines.append('  a%d: end' % levels)
    return '\n'.join(lines) + '\n'


def alias_bomb(leaf='"%{testbed.name}"'):
    """Nine levels of ten references to the level below: 10**9 leaves once copied out."""
    lines = ['l0: &l0 [%s]' % leaf]
    for level in range(1, 10):
        lines.append('l%d: &l%d [%s]' % (level, level, ', '.join(['*l%d' % (level - 1)] * 10)))
    return '\n'.join(lines) + '\n'


LEADS_BACK = 'Too many markup resolutions (a reference that leads back to itself?) at index '


@pytest.mark.parametrize('text, testbed_x, expected', [
    pytest.param('parameters: {double: "%{parameters.double}%{parameters.double}"}\n', '',
                 LEADS_BACK + 'parameters.double: %{parameters.double}%{parameters.double}',
                 id='text-refers-to-itself-twice'),
    pytest.param('parameters: {a: "%{testbed.x}"}\n', '%{x}%{x}',
                 LEADS_BACK + 'parameters.a: %{testbed.x}', id='testbed-value-refers-to-itself-twice'),
    pytest.param('parameters: {a: "%{parameters.b}%{parameters.b}", b: "%{parameters.a}"}\n', '',
                 'makes a text of more than 1048576 characters', id='two-texts-refer-to-each-other'),
    pytest.param(chain(40), '', 'makes a text of more than 1048576 characters', id='doubling-chain'),
    pytest.param('parameters: {a: "%s"}\n' % ('%{testbed.x}' * 1000), 'x' * 600_000,
                 'Markup %{testbed.x} at index parameters.a makes a text of more than 1048576 '
                 'characters', id='testbed-value-grows-in-one-step'),
    pytest.param(alias_bomb('x') + 'v: "%{l9}"\n', '',
                 "Markup %{l9} at index v makes a text of more than 1048576 characters",
                 id='reference-to-an-alias-bomb'),
])
def test_growing_markup_is_a_markup_error(tmp_path, text, testbed_x, expected):
    output = load_isolated(tmp_path, text, testbed_x=testbed_x)
    assert output.startswith("error: Datafile '%s': " % (tmp_path / 'data.yaml'))
    assert expected in output


def test_shared_nodes_are_resolved_once_and_stay_shared(tmp_path):
    # the 496 bytes of the bomb hold 10**9 texts when every alias is copied out
    bomb = alias_bomb()
    assert len(bomb) < 600
    result = ('l9 = data["l9"]; leaf = data["l1"][3][0]; '
              'print(leaf, l9[0] is l9[9], l9[0][0] is data["l7"], data["l1"][0] is data["l0"])')
    assert load_isolated(tmp_path, bomb, result) == 'lab True True True'


def test_a_node_that_holds_itself_resolves_to_one_that_holds_itself(tmp_path):
    text = 'ring: &ring ["%{testbed.name}", *ring]\n'
    result = 'ring = data["ring"]; print(ring[0], ring[1] is ring)'
    assert load_isolated(tmp_path, text, result) == 'lab True'


def test_the_number_of_nodes_walked_is_bounded(monkeypatch):
    monkeypatch.setattr(base_markup, 'MAX_NODES', 5)
    processor = base_markup.TestbedMarkupProcessor()
    shared = ['a', 'b']
    assert processor.process({'x': [shared, shared, shared]})['x'][2] == ['a', 'b']  # 5 nodes
    with pytest.raises(MarkupError, match=r'Too many nodes to resolve markups in \(more than 5\) '
                                          r'at index x\.3'):
        processor.process({'x': ['a', 'b', 'c', 'd']})
