"""Step debugging: loading the step-debug file, and the actions run on the
devices of the testbed when a matching step starts or ends."""

import logging
import os
import re
import sys

import pytest

from zelvo.harnit.exceptions import StepDebugFileLoadError
from zelvo.harnit.steps import Step, Steps
from zelvo.harnit.steps import implementation
from zelvo.harnit.steps.loader import StepsDebugLoader
from zelvo.utils.exceptions import SchemaUnsupportedKeyError

FIXTURES = os.path.join(os.path.dirname(__file__), 'fixtures')
DEBUG_FAILURE = 'Exception was raised because of the step debug.\n'


@pytest.fixture
def actions(monkeypatch):
    """The debug-function fixture module, its call journal emptied."""
    monkeypatch.syspath_prepend(FIXTURES)
    import step_debug_actions
    del step_debug_actions.calls[:]
    return step_debug_actions


def action(device, when=('START',), cmd=(), func=()):
    return {'when': list(when), 'device': [re.compile(d) for d in device],
            'cmd': list(cmd), 'func': list(func)}


def load(table):
    Steps._stepsDebug = {re.compile(k): v for k, v in table.items()}


@pytest.fixture
def bed(fakes):
    """Two connected devices and one disconnected, under a script."""
    journal = []
    devices = [fakes.Device('R1', alias='uut', journal=journal),
               fakes.Device('R2', alias='helper', journal=journal),
               fakes.Device('R3', alias='spare', connected=False,
                            journal=journal)]
    testbed = fakes.Testbed(*devices)
    section = fakes.Section(fakes.Script(testbed))
    section.journal = journal
    return section


def debug_lines(step_logs):
    return [(level, m) for level, m in step_logs()
            if not m.startswith(('Starting', 'The result of'))]


# ------------------------------------------------------------------ loading

def write(tmp_path, text, name='debug.yaml'):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


def test_init_without_a_file_sets_only_pdb():
    Steps._stepsDebug = 'earlier'
    assert Steps.init(stepDebugFile=None, testable=object(), pdb='dbg') is None
    assert Steps.pdb == 'dbg' and Steps._stepsDebug == 'earlier'
    Steps.init('', None)
    assert Steps.pdb is False and Steps._stepsDebug == 'earlier'


def test_init_loads_the_table_on_steps_itself(tmp_path):
    path = write(tmp_path, 'Configure.*:\n  - when: [start, failed]\n'
                           '    device: uut\n    cmd: show version\n')
    Step.init(path, None, pdb=True)
    assert 'pdb' not in Step.__dict__ and '_stepsDebug' not in Step.__dict__
    assert Steps.pdb is True
    [(pattern, records)] = Steps._stepsDebug.items()
    assert pattern.pattern == 'Configure.*'
    assert records == [{'when': ['START', 'FAILED'],
                        'device': [re.compile('uut')],
                        'cmd': ['show version'], 'func': []}]


@pytest.mark.parametrize('text, message', [
    ('S:\n  - device: R1\n    colour: red\n',
     'Step debug file {} does not respect the schema.'),
    ('S:\n  - when: [START]\n',
     'Step debug file {} does not respect the schema.'),
    ('S:\n  - device: R1\n    when: LATER\n',
     'Step debug file {} does not respect the schema.'),
    ('"(":\n  - device: R1\n',
     'Step debug file {} does not respect the schema.'),
    ('- just\n- a list\n',
     'Step debug file {} does not respect the schema.'),
    ('S:\n  - device: [R1\n  - x: y\n',
     'Step debug file {} contains error at line 3 column 6. '),
    ('S: !!python/object/apply:os.getcwd []\n',
     'Step debug file {} contains error at line 1 column 4. '),
])
def test_init_load_errors(tmp_path, text, message):
    path = write(tmp_path, text)
    Steps._stepsDebug = 'earlier'
    with pytest.raises(StepDebugFileLoadError) as info:
        Steps.init(path, None, pdb='set anyway')
    assert str(info.value) == message.format(path)
    assert info.value.__cause__ is not None
    assert Steps._stepsDebug == 'earlier' and Steps.pdb == 'set anyway'


def test_init_missing_file(tmp_path):
    path = str(tmp_path / 'absent.yaml')
    with pytest.raises(StepDebugFileLoadError) as info:
        Steps.init(path, None)
    assert str(info.value) == 'Issue loading the step debug file ' + path
    assert isinstance(info.value.__cause__, FileNotFoundError)


class Mark:
    def __init__(self, **fields):
        self.__dict__.update(fields)


@pytest.mark.parametrize('mark, message', [
    (Mark(line=0, column=4), 'Step debug file f contains error at line 1 column 5. '),
    (Mark(line=2, column=0), 'Step debug file f contains error at line 3 column 1. '),
    (None, 'Issue loading the step debug file f'),
    (Mark(line=2), 'Issue loading the step debug file f'),
    (Mark(), 'Issue loading the step debug file f'),
])
def test_init_problem_marks(monkeypatch, mark, message):
    error = ValueError('unparsable')
    error.problem_mark = mark

    class Loader:
        def load(self, path):
            raise error

    monkeypatch.setattr(implementation, 'StepsDebugLoader', Loader)
    with pytest.raises(StepDebugFileLoadError) as info:
        Steps.init('f', None)
    assert str(info.value) == message
    assert info.value.__cause__ is error


def test_init_lets_interrupts_through(monkeypatch):
    class Loader:
        def load(self, path):
            raise KeyboardInterrupt

    monkeypatch.setattr(implementation, 'StepsDebugLoader', Loader)
    with pytest.raises(KeyboardInterrupt):
        Steps.init('f', None)


def test_loader_defaults_and_forms(tmp_path):
    table = StepsDebugLoader().load(write(tmp_path, (
        'one:\n  device: R1\n'
        'two:\n  - device: [R1, "R.*"]\n    when: [END, passed]\n'
        '    cmd: [show a, show b]\n    func: pkg.mod.fn\n')))
    one, two = table.values()
    assert one == [{'when': ['END'], 'device': [re.compile('R1')],
                    'cmd': [], 'func': []}]
    assert two[0]['device'] == [re.compile('R1'), re.compile('R.*')]
    assert two[0]['when'] == ['END', 'PASSED']
    assert two[0]['cmd'] == ['show a', 'show b']
    assert two[0]['func'] == ['pkg.mod.fn']
    assert StepsDebugLoader().load(write(tmp_path, '', 'empty.yaml')) == {}


def test_loader_refuses_python_tags(tmp_path):
    marker = tmp_path / 'ran'
    text = ('S: !!python/object/apply:os.mkdir [%r]\n' % str(marker))
    with pytest.raises(Exception) as info:
        StepsDebugLoader().load(write(tmp_path, text))
    assert hasattr(info.value, 'problem_mark')
    assert not marker.exists()


@pytest.mark.parametrize('content', [
    {'S': [{'device': 'R1', 'cmd': [['nested']]}]},
    {'S': [{'device': 'R1', 'func': [3]}]},
    {'S': []},
    {'S': ['not a mapping']},
    {1: [{'device': 'R1'}]},
])
def test_loader_schema_breaches(content):
    with pytest.raises(SchemaUnsupportedKeyError):
        StepsDebugLoader().build(content)


# ------------------------------------------------------------------ actions

@pytest.mark.parametrize('step_pattern, runs', [
    ('Configure', False), ('Configure.*', True), ('.*interface', True),
    ('onfigure interface', False)])
def test_step_name_must_match_whole(bed, step_pattern, runs):
    load({step_pattern: [action(['uut'], cmd=['show run'])]})
    with bed.steps.start('Configure interface'):
        pass
    assert bed.journal == ([('execute', 'R1', 'show run')] if runs else [])


@pytest.mark.parametrize('when, outcome, expected', [
    (['START'], 'passed', ['START']),
    (['START'], 'failed', ['START']),
    (['FAILED'], 'failed', ['END']),
    (['FAILED'], 'passed', []),
    (['END', 'PASSED'], 'passed', ['END']),
    (['START', 'END'], 'skipped', ['START', 'END']),
    (['ERRORED'], 'assert', []),
    (['FAILED'], 'assert', ['END']),
])
def test_when(bed, when, outcome, expected):
    load({'s': [action(['uut'], when=when, cmd=['show'])]})
    seen = []
    with bed.steps.start('s', continue_=True) as step:
        seen.append(len(bed.journal))
        if outcome == 'assert':
            assert False
        getattr(step, outcome)()
    at_start = ['START'] * seen[0]
    at_end = ['END'] * (len(bed.journal) - seen[0])
    assert at_start + at_end == expected


def test_several_patterns_in_table_order(bed):
    load({'s.*': [action(['uut'], cmd=['first'])],
          '.*': [action(['uut'], cmd=['second']),
                 action(['helper'], cmd=['third'])]})
    with bed.steps.start('step'):
        pass
    assert [c for _, _, c in bed.journal] == ['first', 'second', 'third']


@pytest.mark.parametrize('testbed', ['absent', None])
def test_no_testbed_no_action(fakes, step_logs, testbed):
    script = fakes.Script()
    if testbed is None:
        script.parameters['testbed'] = None
    section = fakes.Section(script)
    load({'.*': [action(['.*'], cmd=['show'])]})
    with section.steps.start('s'):
        pass
    assert debug_lines(step_logs) == []


def test_bare_container_is_its_own_root(step_logs):
    load({'.*': [action(['.*'], cmd=['show'])]})
    with Steps().start('s'):
        pass
    assert debug_lines(step_logs) == []


def test_devices_served_once_commands_before_functions(bed, actions):
    # "R.*" matches R1's name and R2's name; "uut|R1" matches R1 twice over
    load({'s': [action(['uut|R1', 'R[12]'], cmd=['show a', 'show b'],
                       func=['step_debug_actions.device_only'])]})
    journal = bed.journal
    original = actions.device_only

    def device_only(device):
        journal.append(('func', device.name))
    actions.device_only = device_only
    try:
        with bed.steps.start('s'):
            pass
    finally:
        actions.device_only = original
    assert journal == [
        ('execute', 'R1', 'show a'), ('execute', 'R1', 'show b'), ('func', 'R1'),
        ('execute', 'R1', 'show a'), ('execute', 'R1', 'show b'), ('func', 'R1'),
        ('execute', 'R2', 'show a'), ('execute', 'R2', 'show b'), ('func', 'R2'),
    ]


def test_disconnected_and_unmatched_devices(bed, step_logs):
    load({'s': [action(['spare', 'R9', 'R[13]'], cmd=['show'])]})
    with bed.steps.start('s'):
        pass
    not_connected = ('WARNING', 'Trying to send a command to device R3, which '
                     'is not connected yet. Please connect to the device first')
    assert debug_lines(step_logs) == [
        not_connected,
        ('WARNING', 'Device regex "%s" does not match with any currently '
                    'connected topology device\r\n' % re.compile('spare')),
        ('WARNING', 'Device regex "%s" does not match with any currently '
                    'connected topology device\r\n' % re.compile('R9')),
        not_connected,
    ]
    assert bed.journal == [('execute', 'R1', 'show')]


def test_empty_device_list_does_nothing(bed, step_logs):
    load({'s': [action([], cmd=['show'])]})
    with bed.steps.start('s'):
        pass
    assert debug_lines(step_logs) == [] and bed.journal == []


def test_failing_command_is_logged_and_the_next_sent(bed, step_logs):
    bed.steps.parent.parent.parameters['testbed'].devices['R1'].fail_on = {'bad'}
    load({'s': [action(['uut'], cmd=['bad', 42])]})
    with bed.steps.start('s'):
        pass
    assert bed.journal == [('execute', 'R1', 'bad'), ('execute', 'R1', '42')]
    [(l1, first), (l2, trace)] = debug_lines(step_logs)
    assert (l1, l2) == ('ERROR', 'ERROR')
    assert first == (DEBUG_FAILURE + 'STEP 1: s\nDebug command: bad\nDevice: R1')
    assert trace.startswith('Traceback') and 'RuntimeError: device R1 refused bad' in trace


def test_functions_fail_one_by_one(bed, actions, step_logs):
    load({'s': [action(['uut'], func=['nodot', 'no_such_module_here.fn',
                                      'step_debug_actions.missing',
                                      'step_debug_actions.broken',
                                      'step_debug_actions.device_only'])]})
    with bed.steps.start('s'):
        pass
    assert actions.calls == [('device_only', 'R1')]
    lines = debug_lines(step_logs)
    assert [level for level, _ in lines] == ['ERROR'] * 8
    names = [m.split('\nDebug function: ')[1].split('\n')[0]
             for _, m in lines[::2]]
    assert names == ['nodot', 'no_such_module_here.fn',
                     'step_debug_actions.missing', 'step_debug_actions.broken']
    assert all(m.startswith(DEBUG_FAILURE + 'STEP 1: s\n') and
               m.endswith('\nDevice: R1') for _, m in lines[::2])
    assert 'LookupError: broken on R1' in lines[7][1]


@pytest.mark.parametrize('function, expected', [
    ('device_only', lambda s, st, d: ('device_only', 'R1')),
    ('section_and_step', lambda s, st, d: ('section_and_step', s, st)),
    ('everything', lambda s, st, d: ('everything', {'section': s, 'step': st,
                                                     'device': d})),
    ('keyword_only', lambda s, st, d: ('keyword_only', 'R1')),
    ('nothing_wanted', lambda s, st, d: ('nothing_wanted',)),
])
def test_function_parameters(bed, actions, step_logs, function, expected):
    load({'.*': [action(['uut'], func=['step_debug_actions.' + function])]})
    with bed.steps.start('outer') as outer:
        with outer.start('inner') as inner:
            pass
    device = bed.steps.parent.parent.parameters['testbed'].devices['R1']
    # one call at the start of each step, the inner one last
    assert actions.calls[-1] == expected(bed, inner, device)
    assert debug_lines(step_logs) == []


def test_section_of_processor_steps_and_of_a_bare_container(fakes):
    processor = fakes.Section(fakes.Section(fakes.Script()))
    step = processor.steps.start('x')
    device = object()

    def want(section, step, device):
        pass
    found = step._find_debug_function_parameters(want, device)
    assert found == {'section': processor, 'step': step, 'device': device}
    bare = Steps().start('y')
    assert bare._find_debug_function_parameters(
        func=want, device=device)['section'] is None


def test_debug_failure_logged_with_its_own_traceback(bed, actions):
    """While the block's failure is handled, the debug error is logged."""
    seen = []

    class Handler(logging.Handler):
        def emit(self, record):
            seen.append(sys.exc_info()[1])

    handler = Handler(logging.ERROR)
    implementation.logger.addHandler(handler)
    load({'s': [action(['uut'], when=['FAILED'],
                       func=['step_debug_actions.broken'])]})
    try:
        with bed.steps.start('s', continue_=True) as step:
            step.failed('the block fails')
    finally:
        implementation.logger.removeHandler(handler)
    # the reason line sees the step signal, the two debug records the
    # debug function's own error
    assert [type(e).__name__ for e in seen] == [
        'HarnitStepFailedSignal', 'LookupError', 'LookupError']


def test_incomplete_record_is_not_swallowed(bed):
    load({'s': [{'when': ['START'], 'device': [re.compile('uut')]}]})
    ran = []
    with pytest.raises(KeyError):
        with bed.steps.start('s'):
            ran.append(1)
    assert ran == []


def test_end_to_end_with_a_file(tmp_path, bed, actions):
    path = write(tmp_path, (
        'Configure.*:\n'
        '  - when: [START]\n    device: uut\n    cmd: show before\n'
        '  - when: [FAILED]\n    device: "R.*"\n    cmd: show after\n'
        '    func: step_debug_actions.device_only\n'))
    Steps.init(stepDebugFile=path, testable=None)
    with bed.steps.start('Configure interface', continue_=True) as step:
        step.failed('link down')
    assert bed.journal == [('execute', 'R1', 'show before'),
                           ('execute', 'R1', 'show after'),
                           ('execute', 'R2', 'show after')]
    assert actions.calls == [('device_only', 'R1'), ('device_only', 'R2')]


def test_command_without_a_text_form(bed, step_logs):
    class Unprintable:
        def __str__(self):
            raise ValueError('no text')

        def __repr__(self):
            return '<unprintable command>'

    load({'s': [action(['uut'], cmd=[Unprintable(), 'show'])]})
    with bed.steps.start('s'):
        pass
    # the failure is reported under the command's repr; the next one is sent
    assert bed.journal == [('execute', 'R1', 'show')]
    [(_, first), (_, trace)] = debug_lines(step_logs)
    assert first.endswith('\nDebug command: <unprintable command>\nDevice: R1')
    assert 'ValueError: no text' in trace
