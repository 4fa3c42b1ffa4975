"""A container's and a step's `parent`: the very object assigned while it
lives, held weakly so that an item and its steps are freed as soon as the
item is let go, without the garbage collector; an object that cannot be
weakly referenced is held as it is; a class with a `parent` of its own
gets its own."""

import gc
import pathlib
import weakref

import pytest
import scripts

from zelvo.harnit.steps import Step, Steps
from zelvo.harnit.steps import implementation
from zelvo.results import TestResultContext

FIXTURES = pathlib.Path(__file__).parent / 'fixtures'


class Owner:
    """An item owning a steps container, as a section does."""

    def __init__(self):
        self.parent = None
        self.reporter = None
        self.steps = Steps(parent=self)


@pytest.fixture
def no_collector():
    """The garbage collector off for the test: what is freed is freed by
    reference counting alone."""
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def test_parent_reads_the_owner_while_it_lives_and_none_after(no_collector):
    owner = Owner()
    steps = owner.steps
    with steps.start('outer') as outer:
        with outer.start('inner') as inner:
            pass
    assert steps.parent is owner and outer.parent is steps and inner.parent is outer
    assert inner.index == '1.1' and str(inner) == 'STEP 1.1: inner'
    gone = weakref.ref(owner)
    del owner
    # nothing else held the owner: freed at once, its container stays kept here
    assert gone() is None and steps.parent is None
    assert outer.parent is steps and steps.steps == [outer]


def test_an_item_and_its_steps_are_freed_at_once(no_collector):
    owner = Owner()
    with owner.steps.start('outer') as outer:
        with outer.start('inner') as inner:
            pass
    kept = [weakref.ref(o) for o in (owner, owner.steps, outer, inner)]
    del owner, outer, inner
    assert [ref() for ref in kept] == [None] * 4


def test_steps_of_a_run_are_freed_with_their_items(no_collector, forget_loaded_scripts):
    """Whatever ended a step, the step, its container and the section or
    processor owning them are freed when the run lets them go."""
    script = scripts.run_script(FIXTURES / 'kept_steps.py')
    module = script.module
    assert str(script.result) == 'errored'
    del script
    kept = module.KEPT
    assert sorted(kept) == ['assertion', 'continued', 'exception', 'nested', 'passed', 'processor',
                            'signal']
    alive = {(where, name) for where, refs in kept.items() for name, ref in refs.items()
             if ref() is not None}
    assert alive == set()


class Plain:
    __slots__ = ()  # cannot be weakly referenced


PROXIED = Owner()


@pytest.mark.parametrize('value', [
    None, 0, 'text', (1, 2), ('one',), [1], Plain(), weakref.ref(Owner), weakref.proxy(PROXIED),
    TestResultContext(),
], ids=repr)
def test_any_parent_assigned_reads_back_as_itself(value):
    for container in (Steps(parent=value), Steps().start('s')):
        container.parent = value
        assert container.parent is value


def test_a_parent_that_cannot_be_weakly_referenced_is_held(no_collector):
    value = [Owner()]
    gone = weakref.ref(value[0])
    steps = Steps(parent=value)
    del value
    assert steps.parent[0] is not None and gone() is steps.parent[0]


def test_deleting_the_parent():
    steps = Steps(parent=Owner)
    del steps.parent
    with pytest.raises(AttributeError, match="'Steps' object has no attribute 'parent'"):
        steps.parent
    with pytest.raises(AttributeError, match="'Steps' object has no attribute 'parent'"):
        del steps.parent
    steps.parent = Owner
    assert steps.parent is Owner
    with pytest.raises(AttributeError, match="'Step' object has no attribute 'parent'"):
        Step.__new__(Step).parent


class OwnParent(Steps):
    """A container whose `parent` is a property of its own."""

    @property
    def parent(self):
        return self.__dict__['mine']

    @parent.setter
    def parent(self, value):
        self.__dict__.setdefault('set', []).append(value)
        self.__dict__['mine'] = value


class PlainParent(Steps):
    parent = None  # a plain class attribute: instances keep their own


class OwnStep(Step):
    parent = property(lambda self: self.__dict__['mine'],
                      lambda self, value: self.__dict__.__setitem__('mine', value))


def own_step(owner, monkeypatch):
    monkeypatch.setattr(implementation, 'Step', OwnStep)
    step = owner.start('own')
    assert type(step) is OwnStep
    return step


@pytest.mark.parametrize('make, weak', [
    (lambda owner, monkeypatch: Steps(parent=owner), True),
    (lambda owner, monkeypatch: owner.start('s'), True),
    (lambda owner, monkeypatch: OwnParent(parent=owner), False),
    (lambda owner, monkeypatch: PlainParent(parent=owner), False),
    (own_step, False),
], ids=['container', 'step', 'own property', 'class attribute', 'own step class'])
def test_the_link_is_weak_only_through_the_stock_descriptor(monkeypatch, no_collector, make, weak):
    owner = Steps()  # kept by nothing but the test
    made = make(owner, monkeypatch)
    assert made.parent is owner
    if isinstance(made, OwnParent):
        assert made.__dict__['set'] == [owner]
    gone = weakref.ref(owner)
    del owner
    if weak:
        assert gone() is None and made.parent is None
    else:  # held by the class's own attribute: the owner lives on
        assert gone() is not None and made.parent is gone()


def recording_context_init(seen):
    original = TestResultContext.__init__

    def init(self, uid=None, parent=None):
        seen.append(type(parent))
        original(self, uid=uid, parent=parent)
    return init


def test_the_base_initialiser_patched_still_sets_the_weak_link(monkeypatch, no_collector):
    seen = []
    monkeypatch.setattr(TestResultContext, '__init__', recording_context_init(seen))
    owner = Owner()
    step = owner.steps.start('s')
    assert seen == [Owner, Steps]
    assert owner.steps.parent is owner and step.parent is owner.steps
    gone = weakref.ref(owner)
    del owner
    assert gone() is None and step.parent is None  # the container went with it
