"""The glue's class-as-defined guard and the instances it lets a module make
without the class call: the class as kept takes the fast way, anything a user
changed about it takes the class call."""
import abc
import collections
import gc

import pytest

glue = pytest.importorskip('zelvo.harnit._gluetest')


def plain_class():
    class Kept:
        def __init__(self, value=None, *, tag='plain'):
            self.value = value
            self.tag = tag

        def run(self):
            return 'run'
    return Kept


def init_patched(cls):
    def __init__(self, value=None, *, tag='plain'):
        self.value = value
        self.tag = 'patched'
    cls.__init__ = __init__
    return cls


def subclassed(cls):
    class Sub(cls):
        pass
    return Sub


def with_attribute_hook(hook):
    def change(cls):
        setattr(cls, hook, lambda self, *a: object.__getattribute__(self, *a) if hook != '__setattr__'
                else object.__setattr__(self, *a))
        return cls
    return change


def with_new(cls):
    cls.__new__ = lambda c, *a, **k: object.__new__(c)
    return cls


def calling_metaclass():
    class Meta(type):
        def __call__(cls, *args, **kwargs):
            obj = super().__call__(*args, **kwargs)
            obj.tag = 'meta'
            return obj

    class Kept(metaclass=Meta):
        def __init__(self, value=None, *, tag='plain'):
            self.value = value
            self.tag = tag
    return Kept


def abc_class():
    class Kept(abc.ABC):
        def __init__(self, value=None, *, tag='plain'):
            self.value = value
            self.tag = tag
    return Kept


def metaclass_patched(cls):
    meta = type(cls)
    meta.__call__ = lambda c, *a, **k: type.__call__(c, *a, **dict(k, tag='meta'))
    return cls


def run_replaced(cls):
    cls.run = lambda self: 'other'
    return cls


def other_attribute_set(cls):
    cls.counter = 3
    return cls


def absent_name_added(cls):
    cls.extra = 1
    return cls


def same(cls):
    return cls


@pytest.mark.parametrize('make, names, change, path, tag', [
    (plain_class, ('__init__',), same, 'fast', 'plain'),
    (plain_class, ('__init__', 'run'), other_attribute_set, 'fast', 'plain'),
    (abc_class, ('__init__',), same, 'fast', 'plain'),
    (plain_class, ('__init__',), subclassed, 'general', 'plain'),
    (plain_class, ('__init__',), init_patched, 'general', 'patched'),
    (plain_class, ('__init__',), with_attribute_hook('__getattr__'), 'general', 'plain'),
    (plain_class, ('__init__',), with_attribute_hook('__getattribute__'), 'general', 'plain'),
    (plain_class, ('__init__',), with_attribute_hook('__setattr__'), 'general', 'plain'),
    (plain_class, ('__init__',), with_new, 'general', 'plain'),
    (plain_class, ('__init__', 'run'), run_replaced, 'general', 'plain'),
    (plain_class, ('__init__', 'extra'), absent_name_added, 'general', 'plain'),
    (calling_metaclass, ('__init__',), same, 'general', 'meta'),
], ids=lambda v: getattr(v, '__name__', None))
def test_a_class_takes_the_fast_way_only_while_as_defined(make, names, change, path, tag):
    cls = make()
    number = glue.keep_class(cls, *names)
    called = change(cls)
    taken, obj = glue.make_kept(number, called, 5, tag='plain')
    assert (taken, type(obj), obj.value, obj.tag) == (path, called, 5, tag)


def based_class():
    class Base:
        def run(self):
            return 'run'

    class Kept(Base):
        def __init__(self, value=None, *, tag='plain'):
            self.value = value
            self.tag = tag
    return Kept


def base_run_replaced(cls):
    cls.__base__.run = lambda self: 'other'
    return cls


def base_absent_name_added(cls):
    cls.__base__.extra = 1
    return cls


def base_attribute_set(cls):
    cls.__base__.counter = 3
    return cls


def run_set_again(cls):
    run = cls.__dict__['run']
    cls.run = lambda self: 'other'
    cls.run = run
    return cls


@pytest.mark.parametrize('make, names, change, path', [
    (plain_class, ('__init__',), init_patched, 'general'),
    (plain_class, ('__init__', 'run'), run_replaced, 'general'),
    (plain_class, ('__init__', 'extra'), absent_name_added, 'general'),
    (plain_class, ('__init__',), with_attribute_hook('__getattr__'), 'general'),
    (plain_class, ('__init__', 'run'), other_attribute_set, 'fast'),
    (plain_class, ('__init__', 'run'), run_set_again, 'fast'),
    (based_class, ('__init__', 'run'), base_run_replaced, 'general'),
    (based_class, ('__init__', 'extra'), base_absent_name_added, 'general'),
    (based_class, ('__init__', 'run'), base_attribute_set, 'fast'),
], ids=lambda v: getattr(v, '__name__', None))
def test_a_class_changed_after_taking_the_fast_way_is_seen(make, names, change, path):
    # the guard answers the same class several times; a change in between,
    # to the class or to a base, counts from the next call on
    cls = make()
    number = glue.keep_class(cls, *names)
    assert [glue.make_kept(number, cls, 1)[0] for _ in range(2)] == ['fast', 'fast']
    change(cls)
    assert [glue.make_kept(number, cls, 1)[0] for _ in range(2)] == [path, path]


def test_a_patched_metaclass_call_takes_the_class_call():
    class Meta(type):
        pass

    class Kept(metaclass=Meta):
        def __init__(self, value=None, *, tag='plain'):
            self.value = value
            self.tag = tag
    number = glue.keep_class(Kept, '__init__')
    assert glue.make_kept(number, Kept, 1)[0] == 'fast'
    metaclass_patched(Kept)
    taken, obj = glue.make_kept(number, Kept, 1)
    assert (taken, obj.tag) == ('general', 'meta')


def test_a_fast_instance_is_an_ordinary_instance():
    cls = plain_class()
    number = glue.keep_class(cls, '__init__')
    taken, obj = glue.make_kept(number, cls, 'v')
    assert taken == 'fast'
    assert vars(obj) == vars(cls('v')) and obj.run() == 'run'
    obj.other = 1
    assert obj.other == 1


class WithNew:
    def __new__(cls):
        return super().__new__(cls)

    def __init__(self):
        pass


class OwnInitless:
    pass


class DictBased(dict):
    def __init__(self):
        pass


class Meta(type):
    pass


class MetaMade(metaclass=Meta):
    def __init__(self):
        pass


class Plain:
    def __init__(self, parent=None):
        self.parent = parent


@pytest.mark.parametrize('cls, expected', [
    (Plain, Plain.__dict__['__init__']),
    (WithNew, None),
    (OwnInitless, object.__dict__['__init__']),  # a method descriptor too
    (DictBased, None),
    (MetaMade, None),
    (int, None),
])
def test_plain_init_names_what_the_class_call_would_run(cls, expected):
    assert glue.plain_init(cls) is expected


def test_new_object_makes_the_bare_instance():
    obj = glue.new_object(Plain)
    assert type(obj) is Plain and vars(obj) == {}


class A:
    def __init__(self):
        pass


class B(A):
    pass


class C(B):
    def __init__(self):
        pass


@pytest.mark.parametrize('after, expected', [
    (C, A.__dict__['__init__']),
    (B, A.__dict__['__init__']),
    (A, None),   # only object follows, whose dictionary a static type keeps apart: the caller asks super()
    (int, None),  # not in the MRO
], ids=['from-C', 'from-B', 'from-A', 'foreign'])
def test_next_in_mro_is_what_super_finds(after, expected):
    assert glue.next_in_mro(C(), after, '__init__') is expected


def test_a_tuple_record_is_made_without_its_new():
    Pair = collections.namedtuple('Pair', 'first second')
    record = glue.new_pair(Pair, 1, [2])
    assert type(record) is Pair and record == (1, [2]) and record.second == [2]
    assert gc.is_tracked(record)


def mro_entry(cls, name):
    """What `name` finds along the MRO, read from the class dictionaries."""
    return next((vars(c)[name] for c in cls.__mro__ if name in vars(c)), None)


class Name(str):
    pass


def type_lookup_cases():
    class Base:
        def run(self):
            return 'run'

    class Other:
        def run(self):
            return 'other'

    class Kept(Base):
        pass

    def replace_in_base():
        Base.run = lambda self: 'replaced'

    def add_to_class():
        Kept.run = lambda self: 'own'

    def delete_again():
        del Kept.run

    def rebase():
        Kept.__bases__ = (Other,)

    def add_absent():
        Base.extra = 1
    return Kept, [replace_in_base, add_to_class, delete_again, rebase, add_absent]


@pytest.mark.parametrize('name', ['run', 'extra', Name('run')], ids=['run', 'absent', 'str-subclass'])
def test_type_lookup_follows_every_change_to_the_class_and_its_bases(name):
    cls, changes = type_lookup_cases()
    for change in [lambda: None] + changes:
        change()
        for _ in range(2):  # the second answer may come from what the first kept
            assert glue.type_lookup(cls, name) is mro_entry(cls, name)
