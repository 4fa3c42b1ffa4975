"""A node reporter's link to its run node: the node holds its reporter, the
reporter holds the node weakly, so a finished node is freed as soon as the
run lets go of it."""
import gc
import weakref

import pytest

from zelvo.harnit import StandaloneReporter
from zelvo.harnit.reporter import default, qxreport
from zelvo.harnit.reporter.base import BaseSectionReporter
from zelvo.results import Passed, Failed


class Item:
    """A run node as the items are: it holds its reporter."""

    def __init__(self, uid, result=Passed, **attrs):
        self.uid = uid
        self.result = result
        self.reporter = None
        self.__dict__.update(attrs)


class Sealed:
    """A run node that cannot be weakly referenced."""
    __slots__ = ('uid', 'result', 'reporter')

    def __init__(self, uid, result=Passed):
        self.uid, self.result, self.reporter = uid, result, None


def section_parent():
    script = StandaloneReporter().child(Item('script'))
    container = default.SAProbantReporter(Item('tc'), parent=script)
    container.start()
    return container


class OwnSection(default.SASectionReporter):
    pass


# how a reporter for `node` is made: by its parent's factory (made without
# the class call), by the class call, by the call of a subclass, and the
# base and job-runner classes called directly
MAKERS = {
    'factory': lambda node: section_parent().child(node),
    'class call': lambda node: default.SASectionReporter(node, parent=section_parent()),
    'subclass': lambda node: OwnSection(node, parent=section_parent()),
    'step factory': lambda node: default.SASectionReporter(Item('s'), parent=section_parent()).child(node),
    'base': lambda node: BaseSectionReporter(node, parent=None),
    'job-runner node': lambda node: qxreport.SectionReporter(node, parent=None),
}


@pytest.fixture
def no_collector():
    enabled = gc.isenabled()
    gc.disable()
    yield
    if enabled:
        gc.enable()


@pytest.mark.parametrize('how', sorted(MAKERS))
def test_reporter_gives_its_node_while_it_lives_and_lets_it_go_at_once(how, no_collector):
    item = Item('s1')
    item.reporter = reporter = MAKERS[how](item)
    assert reporter.section is item and reporter.section is item
    gone = weakref.ref(item)
    del item
    # item <-> reporter is no cycle: freed without the collector
    assert gone() is None
    assert reporter.section is None


@pytest.mark.parametrize('how', sorted(MAKERS))
def test_a_node_on_a_cycle_of_its_own_is_collected_and_its_reporter_lets_go(how):
    item = Item('s1')
    item.reporter = reporter = MAKERS[how](item)
    item.itself = item
    gone = weakref.ref(item)
    del item
    assert gone() is not None and reporter.section is gone()
    gc.collect()
    assert gone() is None
    assert reporter.section is None


@pytest.mark.parametrize('how', sorted(MAKERS))
@pytest.mark.parametrize('value', [None, 5, 'text', (1, 2), ('one',), Sealed('sealed')],
                         ids=['None', 'int', 'str', 'pair', '1-tuple', 'not weakly referenceable'])
def test_a_node_that_cannot_be_weakly_referenced_is_held(how, value):
    reporter = MAKERS[how](value)
    assert reporter.section is value
    reporter.section = value
    assert reporter.section is value


def test_a_weak_reference_given_as_the_node_is_the_node_itself():
    target = Item('target')
    ref = weakref.ref(target)
    reporter = default.SASectionReporter(ref, parent=section_parent())
    assert reporter.section is ref


def test_assigning_and_deleting_the_node():
    first, second = Item('first'), Item('second')
    parent = default.SASectionReporter(first, parent=None)
    reporter = parent.child(Item('step'))
    reporter.section = second
    assert reporter.section is second
    # a reporter without a node of its own takes its parent's, as for any
    # attribute it lacks
    del reporter.section
    assert reporter.section is first
    del parent.section
    with pytest.raises(AttributeError):
        parent.section
    reporter.section = first
    assert reporter.section is first


def node_entry_name(reporter_cls, node, parent):
    reporter = reporter_cls(node, parent=parent)
    reporter.start()
    reporter.stop()
    return parent.section_details[-1]['name']


STOP_READS = [(kind, how) for kind in ('stock', 'subclass property', 'patched base property',
                                        'class attribute', 'odd link', 'patched __getattribute__')
              for how in ('class call', 'factory') if (kind, how) != ('subclass property', 'factory')]


@pytest.mark.parametrize('kind, how', STOP_READS)
def test_reporters_keep_and_read_the_node_as_their_class_does(kind, how, monkeypatch):
    held = Item('held', Failed)
    other = Item('other', Failed)
    kept = []

    def keep(self, node):
        kept.append(node)

    cls = default.SASectionReporter
    if kind == 'subclass property':
        class Own(cls):
            section = property(lambda self: other, keep)
        cls = Own
    elif kind == 'patched base property':
        monkeypatch.setattr(BaseSectionReporter, 'section', property(lambda self: other, keep))
    elif kind == 'class attribute':
        # shadows the base's: the node is kept among the attributes
        monkeypatch.setattr(cls, 'section', other, raising=False)
    elif kind == 'patched __getattribute__':
        def getattribute(self, name):
            return other if name == 'section' else object.__getattribute__(self, name)
        monkeypatch.setattr(cls, '__getattribute__', getattribute, raising=False)
    parent = section_parent()
    reporter = cls(held, parent=parent) if how == 'class call' else parent.child(held)
    assert type(reporter) is cls
    if kind == 'odd link':
        # a link not of the base's making is read as the base reads it
        BaseSectionReporter._section_link.__set__(reporter, [other])
    reporter.start()
    reporter.stop()
    expected = 'held' if kind in ('stock', 'class attribute') else 'other'
    assert parent.section_details[-1]['name'] == expected
    # a replaced `section` was given the node however the reporter was made
    assert any(node is held for node in kept) == ('property' in kind)
    if kind == 'class attribute':
        assert vars(reporter)['section'] is held
