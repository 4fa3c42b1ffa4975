"""What a step class or container changed by its user still does: a Step
subclass patched in as the module's Step, bases mixed in between Step, Steps
and the result context, own index/uid/report attributes, a patched
initialiser or constructor, a configuration that is no plain dict."""

import pytest

from zelvo.harnit.steps import Step, Steps
from zelvo.harnit.steps import implementation
from zelvo.results import Passed, TestableId, TestResultContext

INFO = 'INFO'

class Seen(list):
    """Calls recorded by the classes below, in order."""

def own_index_class(seen):
    class OwnIndex(Step):
        @property
        def index(self):
            return 'n%s' % self.__dict__['raw']

        @index.setter
        def index(self, value):
            seen.append(('index', value))
            self.__dict__['raw'] = value
    return OwnIndex

def mixin_above_steps_class(seen):
    class Mixin(Steps):
        def __init__(self, parent=None):
            seen.append(('mixin', parent))
            super().__init__(parent)

    class Mixed(Step, Mixin):
        pass
    return Mixed

def mixin_below_steps_class(seen):
    class Context(TestResultContext):
        def __init__(self, uid=None, parent=None):
            seen.append(('context', uid, parent))
            super().__init__(uid=uid, parent=parent)

    class Mixed(Step, Context):
        pass
    return Mixed

def own_uid_class(seen):
    class OwnUid(Step):
        @property
        def uid(self):
            return self.__dict__['kept']

        @uid.setter
        def uid(self, value):
            seen.append(('uid', value))
            self.__dict__['kept'] = value
    return OwnUid

def own_new_class(seen):
    class OwnNew(Step):
        def __new__(cls, *args, **kwargs):
            seen.append(('new', args, sorted(kwargs)))
            return super().__new__(cls)
    return OwnNew

def own_init_class(seen):
    class OwnInit(Step):
        def __init__(self, name, **kwargs):
            seen.append(('init', name, kwargs['index']))
            super().__init__(name.upper(), **kwargs)
    return OwnInit

class Meta(type):
    def __call__(cls, *args, **kwargs):
        cls.seen.append(('meta', args))
        return super().__call__(*args, **kwargs)

def meta_class(seen):
    class Metered(Step, metaclass=Meta):
        pass
    Metered.seen = seen
    return Metered

@pytest.mark.parametrize('make, index, uid, calls', [
    (own_index_class, 'n1', 'STEP n1', [('index', 1)]),
    (mixin_above_steps_class, '1', 'STEP 1', [('mixin', 'CONTAINER')]),
    # the base below Steps is initialised with no uid: the step's comes after
    (mixin_below_steps_class, '1', 'STEP 1', [('context', None, 'CONTAINER')]),
    (own_uid_class, '1', 'STEP 1', [('uid', None), ('uid', 'STEP 1')]),
    (own_new_class, '1', 'STEP 1', [('new', ('work',), ['index', 'offset', 'parent', 'source'])]),
    (own_init_class, '1', 'STEP 1', [('init', 'work', 1)]),
    (meta_class, '1', 'STEP 1', [('meta', ('work',))]),
])
def test_a_step_class_patched_in_is_used_as_it_is(monkeypatch, make, index, uid, calls):
    seen = Seen()
    cls = make(seen)
    monkeypatch.setattr(implementation, 'Step', cls)
    steps = Steps()
    step = steps.start('work')
    assert type(step) is cls and steps.steps == [step]
    assert step.index == index and step.uid == uid
    assert step.parent is steps and step.source.name == __file__
    expected = [tuple(steps if part == 'CONTAINER' else part for part in call) for call in calls]
    assert seen == expected
    with step:
        pass
    assert step.result == Passed and steps.result == Passed

def test_a_patched_initialiser_of_the_step_class_is_called(monkeypatch):
    seen = []
    original = Step.__init__

    def init(self, name, **kwargs):
        seen.append((name, kwargs['index'], kwargs['offset']))
        original(self, name, **kwargs)
        self.extra = True
    monkeypatch.setattr(Step, '__init__', init)
    steps = Steps()
    step = steps.start('a', offset=4)
    assert seen == [('a', 1, 4)] and step.extra is True and step.index == '5'

def test_the_step_class_keeps_what_the_base_is_given():
    """A step made by the module's own class: the result context holds the
    parent and a uid that reads as an id object, the same one every time."""
    steps = Steps()
    with steps.start('outer') as outer:
        inner = outer.start('inner')
    assert inner.parent is outer and inner.reporter is None
    assert isinstance(inner.uid, TestableId) and inner.uid is inner.uid
    assert inner.uid == 'STEP 1.1' and inner.uid.list == ['STEP 1.1']
    assert outer.steps == (inner,)

class ReportProperty(Step):
    @property
    def report(self):
        return False

class ReportAttribute(Step):
    report = 0

class ReportMethod(Step):
    def report(self):
        raise AssertionError('only the steps report calls it')

@pytest.mark.parametrize('cls, logged', [
    (Step, True),
    (ReportProperty, False),
    (ReportAttribute, False),
    # a method of its own is true, as the steps report of Steps is
    (ReportMethod, True),
])
def test_report_flag_of_a_step_class(monkeypatch, step_logs, cls, logged):
    monkeypatch.setattr(implementation, 'Step', cls)
    with Steps().start('s'):
        pass
    expected = [(INFO, 'Starting STEP 1: s'), (INFO, 'The result of STEP 1: s is => PASSED')]
    assert step_logs() == (expected if logged else [])

class Settings:
    """A configuration that is no dict: only get(key, default)."""

    def __init__(self, **values):
        self.values = values
        self.asked = []

    def get(self, key, default=None):
        self.asked.append((key, default))
        return self.values.get(key, default)

class SettingsDict(dict):
    def get(self, key, default=None):
        return 'from get'

@pytest.mark.parametrize('cfg, expected', [
    (Settings(**{'harnit.steps.continue': True}), True),
    (Settings(), False),
    (SettingsDict({'harnit.steps.continue': True}), 'from get'),
    ({'harnit.steps.continue': 1}, 1),
    ({}, False),
])
def test_continue_default_from_any_configuration(monkeypatch, cfg, expected):
    monkeypatch.setattr(implementation, 'cfg', cfg)
    step = Steps().start('x')
    assert step.continue_ == expected and type(step.continue_) is type(expected)
    if isinstance(cfg, Settings):
        assert cfg.asked == [('harnit.steps.continue', False)]

@pytest.mark.parametrize('offset, index', [
    (0, '1'),
    (2 ** 70, str(2 ** 70 + 1)),
    (-5, '-4'),
    (0.5, '1.5'),
    (True, '2'),
])
def test_index_text_of_any_number(offset, index):
    step = Steps().start('x', offset=offset)
    assert step.index == index and step.uid == 'STEP ' + index


class Number(int):
    """A step number of its own: its text is not the plain number's."""

    def __radd__(self, other):
        return Number(int(self) + other)

    def __str__(self):
        return 'n%d' % int(self)


@pytest.mark.parametrize('given, uids', [
    # the first numbers below a container, then past them
    ([{}] * 40, ['STEP %d' % i for i in range(1, 41)]),
    ([{'offset': 31}, {'offset': 32}, {'offset': -1}], ['STEP 32', 'STEP 34', 'STEP 2']),
    ([{'offset': Number(3)}, {'offset': 2 ** 64}], ['STEP n4', 'STEP %d' % (2 ** 64 + 2)]),
])
def test_uids_below_a_container(given, uids):
    steps = Steps()
    made = [steps.start('s', **kwargs) for kwargs in given]
    assert [step.uid for step in made] == uids
    with made[0]:
        inner = made[0].start('inner')
    assert inner.uid == uids[0] + '.1'


def recording_init(seen, original):
    def init(self, *args, **kwargs):
        seen.append('init')
        original(self, *args, **kwargs)
    return init


def recording_uid(seen, original):
    def setter(self, value):
        seen.append('uid')
        original.fset(self, value)
    return property(original.fget, setter)


def recording_index(seen, original):
    def setter(self, value):
        seen.append('index')
        original.fset(self, value)
    return property(original.fget, setter)


@pytest.mark.parametrize('cls, name, wrap', [
    (Steps, '__init__', recording_init),
    (TestResultContext, '__init__', recording_init),
    (TestResultContext, 'uid', recording_uid),
    (Step, 'index', recording_index),
])
def test_a_base_changed_after_steps_were_made_is_honoured(monkeypatch, cls, name, wrap):
    steps = Steps()
    with steps.start('before'):
        pass
    seen = []
    monkeypatch.setattr(cls, name, wrap(seen, cls.__dict__[name]))
    step = steps.start('during')
    assert seen and step.uid == 'STEP 2' and step.index == '2'
    monkeypatch.undo()
    seen.clear()
    again = steps.start('after')
    assert seen == [] and again.uid == 'STEP 3' and again.index == '3'


def test_a_module_class_claiming_a_global_is_asked(monkeypatch):
    import types

    class Module(types.ModuleType):
        @property
        def cfg(self):
            return {'harnit.steps.continue': 'from the module class'}

        @cfg.setter
        def cfg(self, value):
            raise AttributeError('read only')
    monkeypatch.setattr(implementation, '__class__', Module)
    assert Steps().start('x').continue_ == 'from the module class'
    monkeypatch.undo()
    assert Steps().start('x').continue_ is False
