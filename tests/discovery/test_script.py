"""Script discovery: the common setup, the probants and the common cleanup
of a script module, validated and ordered."""
import random
import types

import pytest

from zelvo.harnit.exceptions import InvalidContextError, MultiSectionError


def discovered(discovery, script):
    return discovery.ScriptDiscovery(script).discover()


def test_source_order_and_own_classes_only(discovery, load_script, script_target):
    module = load_script('basic_script')
    found = discovered(discovery, script_target(module))
    assert found == [module.ZuluSetup, module.ZuluProbant, module.AlphaProbant,
                     module.MixedProbant, module.MiddleProbant, module.AlphaCleanup]


def test_instances_have_the_script_as_parent(discovery, load_script, script_target):
    module = load_script('basic_script')
    script = script_target(module)
    items = list(discovery.ScriptDiscovery(script))
    assert [type(i) for i in items] == discovered(discovery, script)
    assert all(i.parent is script for i in items)
    assert items[0].uid == 'common_setup' and items[-1].uid == 'common_cleanup'


def test_seeded_random_order(discovery, load_script, script_target):
    module = load_script('basic_script')

    def run(seed):
        return discovered(discovery, script_target(module, random=random.Random(seed)))

    first, again = run(7), run(7)
    assert first == again
    assert first[0] is module.ZuluSetup and first[-1] is module.AlphaCleanup
    probants = {module.ZuluProbant, module.AlphaProbant, module.MixedProbant, module.MiddleProbant}
    assert set(first[1:-1]) == probants
    orders = {tuple(run(seed)[1:-1]) for seed in range(20)}
    assert len(orders) > 1


def test_random_keys_drawn_in_name_order(discovery):
    """One key per probant, in the order handed in, all before sorting."""
    class Generator:
        keys = iter([0.9, 0.1, 0.5])

        def random(self):
            return next(self.keys)
    target = types.SimpleNamespace(random=Generator())
    order = discovery.ScriptDiscovery(target).order('S', ['a', 'b', 'c'], 'C')
    assert order == ['S', 'b', 'c', 'a', 'C']


def test_order_defaults(discovery):
    target = types.SimpleNamespace(random=None)
    disc = discovery.ScriptDiscovery(target)
    assert disc.order() == []
    assert disc.order(setup='A') == ['A']
    given = []
    assert disc.order(probants=given) == [] and disc.order() == []
    assert disc.order(setup=0, cleanup='') == [0, '']


def test_two_common_setups(discovery, load_script, script_target):
    module = load_script('two_setups')
    with pytest.raises(MultiSectionError) as info:
        discovered(discovery, script_target(module))
    assert str(info.value) == (
        'CommonSetup section is unique to each testscript. Caught duplicate definitions: '
        '%s, %s' % (module.SetupA, module.SetupB))


def test_marked_function_refused(discovery, load_script, script_target):
    module = load_script('marked_function')
    script = script_target(module)
    with pytest.raises(InvalidContextError) as info:
        discovered(discovery, script)
    assert str(info.value) == (
        'Test script can only contain Common sections and Probants. \nCaught %s in Test Script %s'
        % (module.stray_check, script))


def test_looped_or_retried_common_section_refused(discovery, load_script, script_target):
    module = load_script('expanded_common')
    with pytest.raises(InvalidContextError) as info:
        discovered(discovery, script_target(module))
    assert str(info.value).startswith('CommonSetup section cannot be looped or retried.\nCaught %s'
                                      % module.LoopedSetup)
    del module.LoopedSetup
    with pytest.raises(InvalidContextError, match='CommonCleanup section cannot be looped or retried'):
        discovered(discovery, script_target(module))


def test_validate_section(discovery):
    from zelvo.harnit.container import TestContainer
    disc = discovery.ScriptDiscovery(None)

    class Other(TestContainer):
        pass
    assert disc._validate_section(Other) is None
    with pytest.raises(TypeError) as info:
        disc._validate_section(int)
    assert str(info.value) == (
        "Expected sections inheriting from harnit.TestContainer class but got: %s" % int)
    with pytest.raises(TypeError):
        disc._validate_section('not a class')


def test_new_section_keywords(discovery):
    calls = []

    def container(*args, **kwargs):
        calls.append((args, kwargs))
    disc = discovery.ScriptDiscovery('script')
    disc._new_section(container)
    disc._new_section(container, parameters={'a': 1})
    params = {'b': 2}
    disc._new_section(container, uid='u', parameters=params)
    assert calls == [((), {'parent': 'script'}), ((), {'parent': 'script'}),
                     ((), {'uid': 'u', 'parameters': params, 'parent': 'script'})]
    assert calls[2][1]['parameters'] is params


def test_a_probant_whose_source_cannot_be_checked_is_named(discovery, load_script, script_target,
                                                           harnit_logs):
    module = load_script('unplaced_probant')
    assert discovered(discovery, script_target(module)) == [module.Placed]
    warnings = [r.getMessage() for r in harnit_logs.records if r.levelname == 'WARNING']
    assert len(warnings) == 1
    assert warnings[0].startswith("<class 'nowhere_loaded.Unplaced'> is left out of the run: "
                                  "checking its source file raised TypeError(")


def test_imported_classes_left_out_without_a_warning(discovery, load_script, script_target, harnit_logs):
    module = load_script('basic_script')
    discovered(discovery, script_target(module))
    assert not [r for r in harnit_logs.records if r.levelname == 'WARNING']


# The discoverers run the module's own checks without a call through
# Python; a check replaced on the module is called instead, and decides.
@pytest.mark.parametrize('name, verdict, expected', [
    ('_defined_in_target_source', False, []),
    ('_has_harnit_testcls', True, InvalidContextError),
    ('_is_harnit_item_class', False, None),  # the script finds its classes as before
])
def test_a_replaced_check_is_called(discovery, load_script, script_target, monkeypatch, name, verdict,
                                    expected):
    module = load_script('basic_script')
    plain = discovered(discovery, script_target(module))
    calls = []

    def check(*args):
        calls.append(args[0])
        return verdict

    monkeypatch.setattr(discovery, name, check)
    if expected is InvalidContextError:
        with pytest.raises(InvalidContextError):
            discovered(discovery, script_target(module))
    else:
        assert discovered(discovery, script_target(module)) == (plain if expected is None else expected)
    assert calls


def test_a_replaced_item_class_check_decides_in_probants(discovery, load_script, monkeypatch):
    module = load_script('probants')
    probant = module.Ordered()
    monkeypatch.setattr(discovery, '_is_harnit_item_class', lambda obj: True)
    with pytest.raises(InvalidContextError):
        discovery.ProbantDiscovery(probant).discover()


# Classes of one module share the check of its file; a class naming another
# module between them is checked against that one.
def test_each_class_is_checked_against_its_own_module(discovery, load_script, script_target, monkeypatch):
    module = load_script('basic_script')
    monkeypatch.setattr(module.MiddleProbant, '__module__', 'library')
    assert discovered(discovery, script_target(module)) == [
        module.ZuluSetup, module.ZuluProbant, module.AlphaProbant, module.MixedProbant, module.AlphaCleanup]
