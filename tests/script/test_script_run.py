"""The run of a script's top-level items: filters, report contexts, the
duplicate-uid path and interrupts.  Items, executer and run state are small
stand-ins patched into the script module, which reads them at call time."""
import sys
import types

import pytest

from zelvo import results
from zelvo.reporter.exceptions import DuplicateIDError


class Item:
    """A top-level item that records its report context."""

    def __init__(self, uid, log, groups=None, on_enter=None, on_exit=None, on_execute=None):
        self.uid = uid
        self.log = log
        if groups is not None:
            self.groups = groups
        self.result = None
        self.on_enter, self.on_exit, self.on_execute = on_enter, on_exit, on_execute

    def __enter__(self):
        self.log.append(('enter', self.uid))
        if self.on_enter:
            self.on_enter()
        return self

    def __exit__(self, exc_type, exc_value, tb):
        self.log.append(('exit', self.uid, exc_type))
        if self.on_exit:
            self.on_exit()
        return False


class Setup(Item):
    pass


class Cleanup(Item):
    pass


class Executer:
    def __init__(self, log):
        self.log = log

    def execute(self, item):
        self.log.append(('execute', item.uid))
        if item.on_execute:
            item.on_execute()
        if item.result is None:
            item.result = results.Passed


@pytest.fixture
def run(script_mod, monkeypatch, fixture_path):
    """A script of the basic fixture whose items are made by `make(log)`."""
    state = types.SimpleNamespace(uids=None, groups=None,
                                  discoverer=types.SimpleNamespace(script=None))
    monkeypatch.setattr(script_mod, 'runtime', state)
    monkeypatch.setattr(script_mod, 'CommonSetup', Setup)
    monkeypatch.setattr(script_mod, 'CommonCleanup', Cleanup)
    script = script_mod.TestScript.from_source(fixture_path('basic_script.py'))

    def run(specs, uids=None, groups=None, **parameters):
        log = []
        monkeypatch.setattr(script_mod, 'executer', Executer(log))

        def discover(target):
            assert target is script
            for cls, uid, kw in specs:
                log.append(('make', uid))
                yield cls(uid, log, **kw)

        state.script = script
        state.discoverer.script = discover
        script.uids, script.groups = uids, groups
        state.uids, state.groups = uids, groups
        run.log = log
        result = script(**parameters)
        return result, log
    run.script = script
    run.state = state
    return run


def ran(log):
    return [entry[1] for entry in log if entry[0] == 'execute']


def probants(*uids, **kw):
    return [(Item, uid, kw) for uid in uids]


SCRIPT = [(Setup, 'common_setup', {})] + probants('a', 'b') + [(Cleanup, 'common_cleanup', {})]


def test_every_item_runs_in_order_one_at_a_time(run):
    result, log = run(SCRIPT)
    per_item = []
    for uid in ['common_setup', 'a', 'b', 'common_cleanup']:
        per_item += [('make', uid), ('enter', uid), ('execute', uid), ('exit', uid, None)]
    assert log == per_item
    assert result is run.script.result


@pytest.mark.parametrize('uids, groups, expected', [
    (lambda uid: uid != 'common_setup', None, ['a', 'b', 'nogroups', 'common_cleanup']),
    (lambda uid: uid in ('a', 'common_cleanup'), None, ['a', 'common_cleanup']),
    # the group filter never holds back the common setup and cleanup
    (None, lambda *g: 'sanity' in g, ['common_setup', 'a', 'common_cleanup']),
    (lambda uid: uid != 'common_cleanup', lambda *g: 'sanity' in g, ['common_setup', 'a']),
    # an empty group list is a call without arguments
    (None, lambda *g: not g, ['common_setup', 'b', 'common_cleanup']),
    # falsy filters filter nothing
    (0, '', ['common_setup', 'a', 'b', 'nogroups', 'common_cleanup']),
], ids=['uid-no-setup', 'uid-some', 'group', 'uid-and-group', 'group-empty', 'falsy'])
def test_filters(run, uids, groups, expected):
    specs = ([(Setup, 'common_setup', {})] + probants('a', groups=['sanity'])
             + probants('b', groups=[]) + probants('nogroups')
             + [(Cleanup, 'common_cleanup', {})])
    _, log = run(specs, uids=uids, groups=groups)
    assert ran(log) == expected
    skipped = {'common_setup', 'a', 'b', 'nogroups', 'common_cleanup'} - set(expected)
    assert not [e for e in log if e[0] in ('enter', 'exit') and e[1] in skipped]


def test_item_without_groups_never_runs_under_a_group_filter(run):
    _, log = run(probants('plain'), groups=lambda *g: True)
    assert ran(log) == []


def test_group_names_are_passed_as_separate_arguments(run):
    calls = []
    run(probants('x', groups=['one', 'two']), groups=lambda *g: calls.append(g))
    assert calls == [('one', 'two')]


def test_filters_are_reread_after_each_item_entered(run):
    state = run.state

    def narrow():
        state.uids = lambda uid: uid != 'b'

    specs = [(Item, 'a', {'on_execute': narrow})] + probants('b', 'c')
    _, log = run(specs)
    assert ran(log) == ['a', 'c']
    assert run.script.uids is state.uids and run.script.groups is None


@pytest.mark.parametrize('where', ['on_enter', 'on_execute', 'on_exit'])
def test_duplicate_uid_makes_the_item_errored_and_the_run_goes_on(run, where):
    def duplicate():
        raise DuplicateIDError('a')

    state = run.state
    state.uids = lambda uid: True
    before = lambda uid: True  # noqa: E731
    _, log = run([(Item, 'a', {where: duplicate})] + probants('b'), uids=before)
    assert ran(log)[-1] == 'b'
    first = [e for e in log if e[1] == 'a']
    if where == 'on_enter':
        assert first == [('make', 'a'), ('enter', 'a')]  # never opened, never left
    else:
        assert first[-1] == ('exit', 'a', DuplicateIDError if where == 'on_execute' else None)


@pytest.mark.parametrize('where, reread', [('on_enter', False), ('on_execute', False),
                                           ('on_exit', True)])
def test_duplicate_uid_before_the_reread_keeps_the_filters(run, where, reread):
    def duplicate():
        raise DuplicateIDError('a')

    state = run.state
    state.uids = lambda uid: True
    before = lambda uid: True  # noqa: E731
    run([(Item, 'a', {where: duplicate})], uids=before)
    assert run.script.uids is (state.uids if reread else before)


def test_duplicate_uid_result_is_an_errored_clone(run):
    made = []

    class Dup(Item):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            made.append(self)

        def __enter__(self):
            raise DuplicateIDError(self.uid)

    run([(Dup, 'a', {})])
    result = made[0].result
    assert result == results.Errored and result is not results.Errored
    assert result.reason == 'Duplicate Task ID'


@pytest.mark.parametrize('signal', [KeyboardInterrupt, SystemExit])
def test_interrupt_aborts_the_script_and_later_items_do_not_run(run, signal):
    def interrupt():
        raise signal()

    specs = [(Setup, 'common_setup', {'on_execute': interrupt})] + probants('a') + [
        (Cleanup, 'common_cleanup', {})]
    result, log = run(specs)
    assert result is results.Aborted and run.script.result is results.Aborted
    assert log[-1] == ('exit', 'common_setup', signal)  # the report context saw it
    assert ran(log) == ['common_setup']


def test_interrupt_from_the_discoverer_aborts_too(run):
    def discover(target):
        yield Item('a', [])
        raise KeyboardInterrupt

    run.script.discoverer = discover
    result, _ = run([])
    assert result is results.Aborted


def test_other_errors_propagate_after_the_report_context_saw_them(run):
    def boom():
        raise ValueError('boom')

    with pytest.raises(ValueError, match='boom'):
        run([(Item, 'a', {'on_execute': boom})] + probants('b'))
    assert run.log[-1] == ('exit', 'a', ValueError)
    assert ran(run.log) == ['a'] and run.script.result is not results.Aborted


def test_report_context_sees_the_exception_as_being_handled(run):
    seen = []

    class Looking(Item):
        def __exit__(self, *exc):
            seen.append(sys.exc_info()[1])
            return super().__exit__(*exc)

    def boom():
        raise ValueError('boom')

    with pytest.raises(ValueError):
        run([(Looking, 'a', {'on_execute': boom})])
    assert isinstance(seen[0], ValueError)


def test_report_context_that_suppresses_lets_the_run_go_on(run):
    class Suppressing(Item):
        def __exit__(self, *exc):
            super().__exit__(*exc)
            return True

    def boom():
        raise ValueError('boom')

    _, log = run([(Suppressing, 'a', {'on_execute': boom})] + probants('b'))
    assert ran(log) == ['a', 'b']


def test_call_keywords_become_parameters_and_testbed_internal(run):
    script = run.script
    testbed = object()
    run([], testbed=testbed, links=2)
    assert script.parameters['links'] == 2 and script.parameters['testbed'] is testbed
    assert script.parameters.internal['testbed'] is testbed
    assert 'links' not in script.parameters.internal
    assert script.module.parameters['links'] == 2  # the module's own dict is the scope


def test_call_without_keywords_changes_no_parameters(run):
    script = run.script
    local = dict(script.parameters.local)
    internal = dict(script.parameters.internal)
    run([])
    assert dict(script.parameters.local) == local
    assert dict(script.parameters.internal) == internal
