"""The standalone reporter: report entries of whole runs, the results tree
and the summary logged at the end."""
import logging
import types

import pytest

from zelvo.harnit import StandaloneReporter
from zelvo.harnit.reporter import default
from zelvo.results import Passed, Failed, Skipped, Passx, Errored

LOGGER = 'zelvo.harnit.reporter.default'
RULE = '-' * 80
HEADER = ' ' + 'SECTIONS/PROBANTS'.ljust(70) + '  RESULT   '


def logged(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def names(entries):
    return [e['name'] for e in entries]


def row(name, result, level):
    width = 66 - 4 * level
    return name.ljust(width) + result.rjust(10)


@pytest.fixture
def summary_logs(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    return caplog


# ------------------------------------------------------------ whole runs

def test_entries_nest_as_the_run_and_only_containers_count(run_script):
    reporter = StandaloneReporter()
    run_script('reported_script.py', reporter)
    top = reporter.section_details
    assert names(top) == ['common_setup', 'Login', 'Flaky', 'common_cleanup']
    assert [str(e['result']) for e in top] == ['passed', 'failed', 'passed', 'skipped']
    assert dict(reporter.summary) == {'passed': 2, 'failed': 1, 'skipped': 1}
    assert reporter.summary.total == 4
    connect = top[0]['sections'][0]
    # a nested step goes into its parent step's list, with its dotted index
    assert names(connect['sections']) == ['Step 1: reach device', 'Step 2: login']
    assert names(connect['sections'][1]['sections']) == ['Step 2.1: user', 'Step 2.2: password']
    assert names(top[1]['sections']) == ['prepare', 'send[rate=10]', 'send[rate=20]', 'done']
    assert names(top[2]['sections']) == ['check', 'check [Retry 1]']
    assert all(set(e) == {'name', 'result', 'sections'} for e in top)


class Marker:
    """A weakly referenceable object placed in a results tree."""


def test_a_runs_entries_go_with_their_root_and_cycles_made_in_them_are_collected(run_script):
    import gc
    import weakref
    reporter = StandaloneReporter()
    run_script('reported_script.py', reporter)
    gc.collect()   # the finished run's own garbage: the root is held here alone
    top = reporter.section_details
    in_leaf, in_cycle = Marker(), Marker()
    leaf = top[0]['sections'][0]['sections'][0]
    assert leaf['sections'] == []
    leaf['sections'].append(in_leaf)
    looped = top[1]
    looped['self'], looped['marker'] = looped, in_cycle
    refs = weakref.ref(in_leaf), weakref.ref(in_cycle)
    del in_leaf, in_cycle, leaf, looped, top
    gc.disable()
    try:
        del reporter
        # the tree goes by reference counting; the entry made into a cycle
        # waits for the collector
        assert [r() is None for r in refs] == [True, False]
    finally:
        gc.enable()
    gc.collect()
    assert refs[1]() is None


def test_results_tree_and_summary_lines(run_script, summary_logs):
    reporter = StandaloneReporter()
    run_script('reported_script.py', reporter)
    summary_logs.clear()
    reporter.log_summary()
    lines = logged(summary_logs)
    assert lines[0] == default.banner('Detailed Results')
    assert lines[1] == HEADER and len(HEADER) == 82
    assert lines[2] == RULE
    assert lines[3].split('\n') == [
        '.',
        '├── ' + row('common_setup', 'PASSED', 0),
        '│   └── ' + row('connect', 'PASSED', 1),
        '│       ├── ' + row('Step 1: reach device', 'PASSED', 2),
        '│       ├── ' + row('Step 2: login', 'PASSED', 2),
        '│       ├── ' + row('Step 2.1: user', 'PASSED', 2),
        '│       └── ' + row('Step 2.2: password', 'PASSED', 2),
        '├── ' + row('Login', 'FAILED', 0),
        '│   ├── ' + row('prepare', 'PASSED', 1),
        '│   ├── ' + row('send[rate=10]', 'PASSED', 1),
        '│   ├── ' + row('send[rate=20]', 'FAILED', 1),
        '│   └── ' + row('done', 'PASSED', 1),
        '├── ' + row('Flaky', 'PASSED', 0),
        '│   ├── ' + row('check', 'FAILED', 1),
        '│   └── ' + row('check [Retry 1]', 'PASSED', 1),
        '└── ' + row('common_cleanup', 'SKIPPED', 0),
        '    └── ' + row('disconnect', 'SKIPPED', 1),
    ]
    # every result ends in the same column
    assert {len(line) for line in lines[3].split('\n')[1:]} == {80}
    assert lines[4:] == [
        default.banner('Summary'),
        ' ' + 'Number of FAILED'.ljust(58) + '1'.rjust(20) + ' ',
        ' ' + 'Number of PASSED'.ljust(58) + '2'.rjust(20) + ' ',
        ' ' + 'Number of SKIPPED'.ljust(58) + '1'.rjust(20) + ' ',
        ' ' + 'Total Number'.ljust(58) + '4'.rjust(20) + ' ',
        ' ' + 'Success Rate'.ljust(58) + '50.0'.rjust(19) + '% ',
        RULE,
    ]
    assert all(len(line) == 80 for line in lines[5:])
    # logging the summary changes nothing: the same text again
    summary_logs.clear()
    reporter.log_summary()
    assert logged(summary_logs) == lines


def test_reported_processor_rows(run_script, summary_logs):
    reporter = StandaloneReporter()
    run_script('processor_script.py', reporter)
    (guarded,) = reporter.section_details
    assert names(guarded['sections']) == ['Processor-1 check_links', 'prepare', 'guarded']
    section = guarded['sections'][2]
    assert names(section['sections']) == [
        'Processor-1 check_device', 'Step 1: between', 'Processor-2 check_memory']
    # a processor without a result is recorded as passed; processors never count
    assert [str(e['result']) for e in section['sections']] == ['passed', 'passed', 'failed']
    assert dict(reporter.summary) == {'passed': 1}
    summary_logs.clear()
    reporter.log_summary()
    tree = logged(summary_logs)[3].split('\n')
    assert tree[2] == '    ├── ' + row('Processor-1 check_links', 'PASSED', 1)
    assert tree[7] == '        └── ' + row('Processor-2 check_memory', 'FAILED', 2)


def test_empty_run_logs_only_the_banner(summary_logs):
    StandaloneReporter().log_summary()
    assert logged(summary_logs) == [default.banner('No Results To Show')]


# ------------------------------------------------------------ the reporters

class Node:
    """A run node as the reporters read it.  A run holds its nodes while
    they report, their reporters hold them weakly: every Node a test makes
    is kept until the test ends."""

    held = []

    def __init__(self, uid, result=Passed, **attrs):
        self.uid = uid
        self.result = result
        self.__dict__.update(attrs)
        Node.held.append(self)


@pytest.fixture(autouse=True)
def release_nodes():
    yield
    Node.held.clear()


def test_script_reporter_gives_reporters_by_container_class():
    from zelvo.harnit.commons import CommonSetup, CommonCleanup
    from zelvo.harnit.probant import Probant

    script = StandaloneReporter().child(Node('script'))
    assert type(script) is default.SATestscriptReporter
    kinds = [(Probant, default.SAProbantReporter), (CommonSetup, default.SACommonSetupReporter),
             (CommonCleanup, default.SACommonCleanupReporter)]
    for cls, reporter_cls in kinds:
        node = cls.__new__(cls)
        made = script.child(node)
        assert type(made) is reporter_cls and made.section is node and made.parent is script
    assert script.child(Node('other')) is None


def test_counts_add_up_under_one_key_and_entries_keep_their_lists():
    root = StandaloneReporter()
    script = root.child(Node('script'))
    lists = []
    for uid, result in [('a', Failed), ('b', Failed), ('c', Passx)]:
        reporter = default.SAProbantReporter(Node(uid, result), parent=script)
        reporter.start()
        lists.append(reporter.section_details)
        reporter.stop()
    assert dict(root.summary) == {'failed': 2, 'passx': 1}
    assert [e['sections'] for e in root.section_details] == lists
    assert all(e['sections'] is l for e, l in zip(root.section_details, lists))


def test_section_and_step_entries_are_not_counted():
    root = StandaloneReporter()
    container = default.SAProbantReporter(Node('tc'), parent=root.child(Node('script')))
    container.start()
    section = container.child(Node('s1', Errored))
    assert type(section) is default.SASectionReporter
    section.start()
    step = section.child(Node('STEP 1', Skipped, index='1', name='connect'))
    step.start()
    nested = step.child(Node('STEP 1.1', Passed, index='1.1', name='ping'))
    nested.start()
    nested.stop()
    step.stop()
    section.stop(ValueError, ValueError('x'), None)
    assert dict(root.summary) == {}
    assert container.section_details == [{
        'name': 's1', 'result': Errored, 'sections': [{
            'name': 'Step 1: connect', 'result': Skipped, 'sections': [
                {'name': 'Step 1.1: ping', 'result': Passed, 'sections': []}]}]}]


def test_processor_reporter_takes_its_number_and_no_exception_arguments():
    section = default.SASectionReporter(Node('s1'), parent=StandaloneReporter())
    section.start()
    proc = section.processor(Node('PostProcessor-1', None, processor_type='Processor',
                                  name='collect'))
    assert type(proc) is default.SAProcessorReporter
    proc.start(3)
    proc.stop()
    assert section.section_details == [
        {'name': 'Processor-3 collect', 'result': Passed, 'sections': []}]
    with pytest.raises(TypeError):
        proc.stop(None, None, None)
    with pytest.raises(TypeError):
        section.processor(Node('x')).start()


def test_context_processor_without_kind_word_shows_its_context_type():
    section = default.SASectionReporter(Node('s1'), parent=StandaloneReporter())
    section.start()
    proc = section.processor(types.SimpleNamespace(result=Failed, name='Guard',
                                                   __context_type__='ContextProcessor'))
    proc.start(1, 'ignored')
    proc.stop()
    assert section.section_details[0]['name'] == 'ContextProcessor-1 Guard'


# ------------------------------------------------------------ the drawing

@pytest.mark.parametrize('level, width', [(0, 66), (1, 62), (2, 58)])
def test_names_are_cut_or_padded_to_their_column(level, width):
    root = default.TreeNode('.')
    default.build_tree({'name': 'x' * 100, 'result': None, 'sections': []}, root, level)
    text = root.children[0].text
    assert len(text) == width + 10
    assert text.endswith('NONE'.rjust(10))
    assert len(default.str_shortener('x' * 100, width)) == width
    root = default.TreeNode('.')
    default.build_tree({'name': 'short', 'result': Passed, 'sections': []}, root, level)
    assert root.children[0].text == 'short'.ljust(width) + '    PASSED'


def test_entries_below_the_third_level_are_drawn_beside_their_ancestor():
    def step(index, *children):
        return {'name': 'Step %s' % index, 'result': Passed, 'sections': list(children)}

    section = {'name': 's', 'result': Passed, 'sections': [
        step('1', step('1.1', step('1.1.1')), step('1.2')), step('2')]}
    root = default.TreeNode('.')
    default.build_tree({'name': 'tc', 'result': Passed, 'sections': [section]}, root)
    (tc,) = root.children
    (s,) = tc.children
    assert [n.text.split()[1] for n in s.children] == ['1', '1.1', '1.1.1', '1.2', '2']
    assert all(len(n.text) == 68 and not n.children for n in s.children)


def test_summary_orders_keys_by_text_and_formats_the_rate(summary_logs):
    reporter = StandaloneReporter()
    reporter.section_details.append({'name': 'tc', 'result': Passed, 'sections': []})
    for result in (Passx, Passed, Failed, Passed):
        reporter.summary.add(result)
    reporter.log_summary()
    lines = logged(summary_logs)
    assert [line.split()[2] for line in lines[5:8]] == ['FAILED', 'PASSED', 'PASSX']
    assert lines[9] == ' ' + 'Success Rate'.ljust(58) + '75.0'.rjust(19) + '% '


@pytest.mark.parametrize('entry, level, error', [
    ({'name': 'x', 'sections': []}, 0, KeyError),
    ({'name': 'x', 'result': Passed, 'sections': 3}, 0, TypeError),
    ({'name': 'x', 'result': Passed, 'sections': []}, 'one', TypeError),
    ({'name': 'x', 'result': Passed, 'sections': [{}]}, 0, KeyError),
    (['not', 'a', 'mapping'], 0, TypeError),
])
def test_malformed_entries_raise_python_errors(entry, level, error):
    with pytest.raises(error):
        default.build_tree(entry, default.TreeNode('.'), level)


def test_self_containing_entry_is_stopped_by_the_recursion_limit():
    entry = {'name': 'loop', 'result': Passed, 'sections': []}
    entry['sections'].append(entry)
    with pytest.raises(RecursionError):
        default.build_tree(entry, default.TreeNode('.'))


def test_unsortable_summary_keys_raise(summary_logs):
    reporter = StandaloneReporter()
    reporter.section_details.append({'name': 'tc', 'result': Passed, 'sections': []})
    reporter.summary[1] = 1
    reporter.summary['passed'] = 1
    with pytest.raises(TypeError):
        reporter.log_summary()


def test_an_interrupted_run_reports_the_cut_nodes_aborted(run_script):
    # the interrupt passes through the section and its test case: neither
    # may keep the passed result it had before, nor count as a success
    reporter = StandaloneReporter()
    script = run_script('interrupted_script.py', reporter)
    assert str(script.result) == 'aborted'
    top = reporter.section_details
    assert names(top) == ['common_setup', 'Cut']
    cut = top[1]
    assert str(cut['result']) == 'aborted'
    assert [(e['name'], str(e['result'])) for e in cut['sections']] == [
        ('first', 'passed'), ('stop_here', 'aborted')]
    assert dict(reporter.summary) == {'passed': 1, 'aborted': 1}


# ------------------------------------------------------------ fast paths keep the general behaviour

def deep(index, depth):
    children = [deep('%s.1' % index, depth - 1)] if depth else []
    return {'name': 'Step %s' % index, 'result': Passed, 'sections': children}


class Text(str):
    """A str subclass with its own str() and len()."""

    def __str__(self):
        return 'told ' + str.__str__(self)

    def __len__(self):
        return 1


class Loud:
    def __str__(self):
        return 'Loud-Result'


# results tree inputs, made afresh for each drawing (an iterator is used up)
DETAILS = {
    'long and short names': lambda: [
        {'name': 'n' * 120, 'result': Passed, 'sections': [
            {'name': 'm' * 63, 'result': Failed, 'sections': [deep('1', 0), deep('2', 3)]},
            {'name': 'k' * 62, 'result': Failed, 'sections': []}]},
        {'name': '', 'result': Skipped, 'sections': []}],
    'names with line breaks': lambda: [
        {'name': 'two\nlines', 'result': Passed, 'sections': [
            {'name': 'a\nb\nc', 'result': Passed, 'sections': []}]},
        {'name': 'last\n', 'result': Passed, 'sections': [deep('1', 1)]}],
    'names and results of other types': lambda: [
        {'name': 42, 'result': 'mixedCase', 'sections': [
            {'name': Text('sub'), 'result': Loud(), 'sections': ()},
            {'name': None, 'result': 'r' * 14, 'sections': iter([deep('9', 2)])}]}],
    'wide characters': lambda: [
        {'name': '\u00e9\u4e2d\U0001f600' * 30, 'result': Passed, 'sections': [
            {'name': 'ascii', 'result': '\u00fcn\u00efc\u00f6d\u00e9', 'sections': []},
            {'name': 'ascii', 'result': '\U0001f600', 'sections': []}]}],
}


def drawn_tree(caplog, details):
    reporter = StandaloneReporter()
    reporter.section_details.extend(details)
    caplog.clear()
    reporter.log_summary()
    return logged(caplog)[3]


@pytest.mark.parametrize('case', sorted(DETAILS))
def test_tree_drawn_directly_matches_tree_node_drawing(case, summary_logs, monkeypatch):
    direct = drawn_tree(summary_logs, DETAILS[case]())

    class Tree(default.TreeNode):
        __slots__ = ()

    # another node class: the tree is built of nodes and drawn by them
    monkeypatch.setattr(default, 'TreeNode', Tree)
    assert drawn_tree(summary_logs, DETAILS[case]()) == direct
    root = Tree('.')
    for e in DETAILS[case]():
        default.build_tree(e, root)
    assert str(root) == direct


@pytest.mark.parametrize('name, value, row_of', [
    ('str_shortener', lambda text, width: str(text)[:3], lambda: 'lon'.ljust(66) + '    PASSED'),
    ('RESULT_ROW', '{result}|{name}|{max_len}', lambda: 'PASSED|long name|66'),
    ('build_tree', lambda entry, node, level=0: node.add_child(default.TreeNode('own')), lambda: 'own'),
])
def test_replaced_drawing_helpers_are_used(name, value, row_of, summary_logs, monkeypatch):
    monkeypatch.setattr(default, name, value)
    tree = drawn_tree(summary_logs, [{'name': 'long name', 'result': Passed, 'sections': []}])
    assert tree.split('\n') == ['.', '└── ' + row_of()]


def test_replaced_tree_node_method_is_used(summary_logs, monkeypatch):
    monkeypatch.setattr(default.TreeNode, '__str__', lambda self: 'drawn by the node')
    assert drawn_tree(summary_logs, [{'name': 'tc', 'result': Passed, 'sections': []}]) == 'drawn by the node'


@pytest.mark.parametrize('switch_off', ['level', 'disabled', 'parent level', 'logging.disable'])
@pytest.mark.parametrize('details, counts', [
    ([{'name': 'tc', 'result': Passed, 'sections': []}], {'passed': 1}),
    ([], {}),
    ([{'name': 'tc', 'sections': 3}], {1: 1, 'passed': 1}),   # malformed entry, unsortable keys
])
def test_summary_with_info_off_draws_nothing_and_raises_nothing(switch_off, details, counts, caplog,
                                                                  monkeypatch, request):
    logger = logging.getLogger(LOGGER)
    caplog.set_level(logging.DEBUG)
    if switch_off == 'level':
        caplog.set_level(logging.WARNING, logger=LOGGER)
    elif switch_off == 'disabled':
        monkeypatch.setattr(logger, 'disabled', True)
    elif switch_off == 'parent level':
        caplog.set_level(logging.NOTSET, logger=LOGGER)
        caplog.set_level(logging.WARNING, logger='zelvo.harnit')
    else:
        request.addfinalizer(lambda: logging.disable(logging.NOTSET))
        logging.disable(logging.INFO)
    reporter = StandaloneReporter()
    reporter.section_details.extend(details)
    reporter.summary.update(counts)
    seen = []
    monkeypatch.setattr(default, 'banner', lambda *a, **k: seen.append(a))
    assert reporter.log_summary() is None
    assert logged(caplog) == [] and seen == []


def test_summary_with_info_on_through_a_logger_of_its_own_kind(monkeypatch):
    class Recording:
        def __init__(self):
            self.lines = []

        def isEnabledFor(self, level):
            return level >= logging.INFO

        def info(self, text):
            self.lines.append(text)

    own = Recording()
    monkeypatch.setattr(default, 'logger', own)
    StandaloneReporter().log_summary()
    assert own.lines == [default.banner('No Results To Show')]


class Formatted:
    """A value whose format() text differs from its str()."""

    def __init__(self, text):
        self.text = text

    def __format__(self, spec):
        return self.text

    def __str__(self):
        return 'str-' + str(self.text)


@pytest.mark.parametrize('index, name, expected', [
    ('1.2', 'connect', 'Step 1.2: connect'),
    (3, Formatted('fmt'), 'Step 3: fmt'),
    (Formatted('F'), 7.5, 'Step F: 7.5'),
    (Formatted(5), 'x', TypeError),        # __format__ must give text
    (None, Text('sub'), 'Step None: told sub'),   # str's own __format__
])
def test_step_entry_name_is_formatted_from_index_and_name(index, name, expected):
    section = default.SASectionReporter(Node('s1'), parent=StandaloneReporter())
    section.start()
    step = section.child(Node('STEP', Passed, index=index, name=name))
    step.start()
    if expected is TypeError:
        with pytest.raises(TypeError):
            step.stop()
        return
    step.stop()
    (made,) = section.section_details
    assert made['name'] == expected and type(made['name']) is str


@pytest.mark.parametrize('owner', ['SAStepReporter', 'SASectionReporter', 'BaseSectionReporter'])
def test_node_reporters_are_made_through_a_replaced_init(owner, monkeypatch):
    made = []

    def init(self, section, parent=None):
        made.append((type(self).__name__, section, parent))
        self.section, self.parent, self.extra = section, parent, 'own'

    cls = getattr(default, owner)
    monkeypatch.setattr(cls, '__init__', init)
    root = StandaloneReporter()
    container = default.SAProbantReporter(Node('tc'), parent=root.child(Node('script')))
    node = Node('s1')
    section = container.child(node)
    step = section.child(Node('STEP 1', index='1', name='x'))
    kinds = [m[0] for m in made]
    expected = {'SAStepReporter': ['SAStepReporter'], 'SASectionReporter': ['SASectionReporter'],
                'BaseSectionReporter': ['SATestscriptReporter', 'SAProbantReporter', 'SASectionReporter',
                                        'SAStepReporter']}[owner]
    assert kinds == expected
    assert all(r.extra == 'own' for r in (section, step) if type(r).__name__ in kinds)


def test_node_reporter_made_directly_keeps_its_two_attributes():
    script = StandaloneReporter().child(Node('script'))
    container = default.SAProbantReporter(Node('tc'), parent=script)
    node = Node('s1')
    made = container.child(node)   # made without the class call
    called = default.SASectionReporter(node, parent=container)
    for section in (made, called):
        assert type(section) is default.SASectionReporter
        assert section.section is node and section.parent is container
        # the node is kept by the base's own slot, not among the attributes
        assert vars(section) == {'parent': container}


class Journal(list):
    def append(self, item):
        super().append(('appended', item['name']))


@pytest.mark.parametrize('where', ['class attribute', 'root property', 'own parent'])
def test_inherited_summary_and_lists_follow_the_ordinary_lookup(where, monkeypatch):
    from zelvo.results import ResultCounter
    root = StandaloneReporter()
    script = root.child(Node('script'))
    counter, details = ResultCounter(), Journal()
    if where == 'class attribute':
        monkeypatch.setattr(default.SATestscriptReporter, 'summary', counter, raising=False)
        monkeypatch.setattr(default.SATestscriptReporter, 'section_details', details, raising=False)
    elif where == 'root property':
        class Root:
            summary = property(lambda self: counter)
            section_details = property(lambda self: details)
        root = Root()
        script = default.SATestscriptReporter(Node('script'), parent=root)
    else:
        script = types.SimpleNamespace(summary=counter, section_details=details)
    container = default.SAProbantReporter(Node('tc', Failed), parent=script)
    container.start()
    container.stop()
    assert dict(counter) == {'failed': 1}
    assert details == [('appended', 'tc')]


class Hostile:
    """A value whose text form fails or is not text."""

    def __init__(self, error=None, text=None):
        self.error, self.text = error, text

    def __str__(self):
        if self.error:
            raise self.error
        return self.text


def failing_sections():
    yield {'name': 'ok', 'result': Passed, 'sections': []}
    raise OSError('lost')


@pytest.mark.parametrize('entry, error', [
    ({'name': 'x', 'sections': []}, KeyError),
    ({'name': 'x', 'result': Passed, 'sections': 3}, TypeError),
    ({'name': 'x', 'result': Passed, 'sections': [{}]}, KeyError),
    (['not', 'a', 'mapping'], TypeError),
    ({'name': Hostile(ValueError('bad')), 'result': Passed, 'sections': []}, ValueError),
    ({'name': 'x', 'result': Hostile(text=5), 'sections': []}, TypeError),
    ({'name': 'x', 'result': Passed, 'sections': failing_sections()}, OSError),
])
def test_summary_of_malformed_entries_raises_python_errors(entry, error, summary_logs):
    reporter = StandaloneReporter()
    reporter.section_details.append(entry)
    with pytest.raises(error):
        reporter.log_summary()
    # the heading went out before the tree failed, the tree did not
    assert len(logged(summary_logs)) == 3


def test_self_containing_summary_entry_is_stopped_by_the_recursion_limit(summary_logs):
    entry = {'name': 'loop', 'result': Passed, 'sections': []}
    entry['sections'].append(entry)
    reporter = StandaloneReporter()
    reporter.section_details.append(entry)
    with pytest.raises(RecursionError):
        reporter.log_summary()


@pytest.mark.parametrize('level, drawn', [('INFO', True), ('WARNING', False)])
def test_script_run_logs_the_summary_only_with_info_on(level, drawn):
    import os
    import subprocess
    import sys
    import pathlib
    script = pathlib.Path(__file__).parent / 'fixtures' / 'summary_script.py'
    env = dict(os.environ)
    env.pop('PYTHONSTARTUP', None)
    proc = subprocess.run([sys.executable, str(script), '-loglevel', level],
                          capture_output=True, text=True, timeout=120, env=env, stdin=subprocess.DEVNULL)
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0 and 'RESULT: passed' in out, out
    assert ('Detailed Results' in out) is drawn
    assert ('Step 1: probe' in out) is drawn and ('Number of PASSED' in out) is drawn


# ------------------------------------------------------------ stock classes and trivial subclasses

NODE_REPORTERS = ('SATestscriptReporter', 'SACommonSetupReporter', 'SACommonCleanupReporter',
                  'SAProbantReporter', 'SASectionReporter', 'SASubsectionReporter',
                  'SAProcessorReporter', 'SAStepReporter')


def subclassed_root():
    """A root reporter whose every node reporter is a trivial subclass of the
    stock one; gives the root and the list of the reporters it made."""
    made = []
    subs = {}

    def routed(cls):
        body = {}
        for factory in ('child', 'processor'):
            if factory in vars(cls):
                def make(self, section, _stock=getattr(cls, factory)):
                    stock = _stock(self, section)
                    if stock is None:
                        return None
                    made.append(subs[type(stock)](section, parent=self))
                    return made[-1]
                body[factory] = make
        return type('Sub' + cls.__name__, (cls,), body)

    for name in NODE_REPORTERS:
        cls = getattr(default, name)
        subs[cls] = routed(cls)
    Root = routed(StandaloneReporter)
    return Root(), made


@pytest.mark.parametrize('fixture, kinds', [
    ('reported_script.py', set(NODE_REPORTERS) - {'SAProcessorReporter'}),
    ('processor_script.py', {'SATestscriptReporter', 'SAProbantReporter', 'SASectionReporter',
                             'SAProcessorReporter', 'SAStepReporter'}),
    ('interrupted_script.py', {'SATestscriptReporter', 'SACommonSetupReporter', 'SAProbantReporter',
                               'SASectionReporter', 'SASubsectionReporter', 'SAStepReporter'}),
])
def test_subclassed_reporters_and_tree_nodes_log_what_the_stock_ones_log(fixture, kinds, run_script,
                                                                          summary_logs, monkeypatch):
    def summary(reporter):
        summary_logs.clear()
        reporter.log_summary()
        return logged(summary_logs)

    stock = StandaloneReporter()
    run_script(fixture, stock)
    expected = summary(stock)

    root, made = subclassed_root()

    class Tree(default.TreeNode):
        __slots__ = ()

    monkeypatch.setattr(default, 'TreeNode', Tree)
    run_script(fixture, root)
    # every node was reported by a subclass, and the tree drawn of Tree nodes
    assert {type(r).__mro__[1].__name__ for r in made} == kinds
    assert summary(root) == expected
    assert dict(root.summary) == dict(stock.summary)


def test_result_text_follows_a_patched_result_str(summary_logs, monkeypatch):
    from zelvo.results import Result
    seen = []

    def text(self):
        seen.append(self.value)
        return 'own-' + self.value

    odd = Result('failed')
    odd.value = Text('failed')   # a str subclass: str() gives it unchanged, upper() is str's
    assert drawn_tree(summary_logs, [{'name': 'tc', 'result': odd, 'sections': []}]).split('\n')[1] == \
        '└── ' + row('tc', 'FAILED', 0)
    reporter = StandaloneReporter()
    container = default.SAProbantReporter(Node('tc', odd), parent=reporter.child(Node('script')))
    container.start()
    container.stop()
    assert list(reporter.summary) == ['failed']
    monkeypatch.setattr(Result, '__str__', text)
    assert drawn_tree(summary_logs, [{'name': 'tc', 'result': Passed, 'sections': []}]).split('\n')[1] == \
        '└── ' + row('tc', 'OWN-PASSED', 0)
    container = default.SAProbantReporter(Node('tc', Passed), parent=reporter.child(Node('script')))
    container.start()
    container.stop()
    assert 'own-passed' in reporter.summary and seen == ['passed', 'passed']


class PatchingStep(Node):
    """A step whose index, when read, runs the given function."""

    def __init__(self, uid, result, index, name, when_read):
        super().__init__(uid, result, name=name)
        self._index, self._when_read = index, when_read

    @property
    def index(self):
        self._when_read()
        return self._index


@pytest.mark.parametrize('kind', ['stock', 'patched __getattribute__', 'subclass __getattr__',
                                  'patched while stopping'])
def test_node_reporters_read_their_own_attributes_as_their_class_does(kind, monkeypatch):
    seen = []
    cls = default.SAStepReporter

    def getattribute(self, name):
        seen.append(name)
        return object.__getattribute__(self, name)

    def patch():
        monkeypatch.setattr(cls, '__getattribute__', getattribute, raising=False)

    step = Node
    if kind == 'patched __getattribute__':
        patch()
    elif kind == 'patched while stopping':
        # the step's index is read between the reporter's own reads
        def step(uid, result, index, name):
            return PatchingStep(uid, result, index, name, patch)
    elif kind == 'subclass __getattr__':
        class Step(cls):
            def __getattr__(self, name):
                seen.append(name)
                return super().__getattr__(name)
        cls = Step
    section = default.SASectionReporter(Node('s1'), parent=StandaloneReporter())
    section.start()
    # never started: it has no list of its own, the lookup gives its parent's
    unstarted = cls(step('STEP', Passed, index='1', name='a'), parent=section)
    unstarted.stop()
    if kind == 'patched while stopping':
        # the reads after the patch already go through it
        assert {'section_details', 'parent'} <= set(seen)
    started = cls(step('STEP', Failed, index='2', name='b'), parent=section)
    started.start()
    started.stop()
    first, second = section.section_details
    assert (first['name'], first['sections'] is section.section_details) == ('Step 1: a', True)
    assert (second['name'], second['result'], second['sections']) == ('Step 2: b', Failed, [])
    expected = {'stock': [],
                'patched __getattribute__': ['parent', 'section', 'section_details', 'start', 'stop'],
                'subclass __getattr__': ['section_details'],
                'patched while stopping': ['parent', 'section', 'section_details', 'start', 'stop']}[kind]
    assert sorted(set(seen)) == sorted(expected)
