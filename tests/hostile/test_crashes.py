"""Objects that once took the interpreter down, and objects that lead native
code back into itself.  Each runs in a fresh interpreter, so that a crash
fails its test instead of ending the run (and the sanitizer run sees the C
stack they use)."""
import pytest

from hostile.objects import run_isolated


CASES = {
    # a class namespace whose items() gives lists instead of pairs
    'namespace-items-lists': '''
        from zelvo.harnit.base import TestableMeta
        from zelvo.harnit.container import TestContainer

        class Namespace(dict):
            def items(self):
                return [[key, value, 'extra'] for key, value in dict.items(self)]

        class Meta(TestableMeta):
            @classmethod
            def __prepare__(mcs, name, bases, **kwargs):
                return Namespace()

        class Case(TestContainer, metaclass=Meta):
            def body(self):
                pass

        print(Case.body.source.location is not None, Case.source is not None)
    ''',
    # a mapping that is no dict, its items no pairs
    'namespace-mapping': '''
        from zelvo.harnit.base import TestableMeta

        class Items:
            def items(self):
                return [[1, 2, 3]]
            def keys(self):
                return []

        cls = type.__new__(TestableMeta, 'Plain', (), {})
        try:
            TestableMeta.__init__(cls, 'Plain', (), Items())
        except TypeError as error:
            print('TypeError', 'pairs' in str(error))
    ''',
    # a metaclass whose __mro__ answers objects that are no classes
    'metaclass-mro': '''
        from zelvo.harnit.base import TestItem

        class Meta(type):
            @property
            def __mro__(cls):
                return (1, 'two', None)

        class Item(TestItem, metaclass=Meta):
            pass

        item = Item(uid='x')
        print(type(item.parameters).__name__, item.uid)
    ''',
    # a loop source that leads back to its own looper
    'looper-source-is-itself': '''
        from zelvo.harnit.loop import DefaultLooper

        looper = DefaultLooper(args=('a',), argvs=[(1,)])
        looper.argvs = looper
        try:
            list(looper)
        except RecursionError:
            print('RecursionError')
    ''',
    'looper-keyword-source-returns-itself': '''
        from zelvo.harnit.loop import DefaultLooper

        looper = DefaultLooper(a=lambda: looper)
        try:
            list(looper)
        except RecursionError:
            print('RecursionError')
    ''',
    # parameter scopes that hold themselves
    'self-referencing-scopes': '''
        from zelvo.harnit.base import TestItem
        from zelvo.harnit.parameters import ParameterDict, ParameterMap

        chain = ParameterMap()
        chain.maps.append(chain)
        scope = ParameterDict()
        scope.data = scope
        item = TestItem(uid='t', parameters={})
        item.parameters.maps.append(item.parameters)
        calls = [lambda: chain['x'], lambda: 'x' in chain, lambda: scope['x'],
                 lambda: item.apply_parameters(lambda zz=1: zz, item.parameters)()]
        seen = []
        for call in calls:
            try:
                call()
            except RecursionError:
                seen.append('RecursionError')
        print(*seen)
    ''',
    # an item whose uid is the item itself
    'item-is-its-own-uid': '''
        from zelvo.harnit.base import TestItem

        item = TestItem(uid='a')
        item.__dict__['uid'] = item
        seen = []
        for call in (lambda: str(item), lambda: hash(item), lambda: TestItem(uid='c', parent=item)):
            try:
                call()
            except RecursionError:
                seen.append('RecursionError')
        print(*seen)
    ''',
    # the cause of a harness error made by a patched factory that gives no exception
    'raise-from-non-exception': '''
        import types
        from zelvo.harnit import script as script_mod
        from zelvo.harnit.steps import Steps
        import zelvo.harnit.steps.implementation as impl

        class Loader:
            def load(self, path):
                raise ValueError('broken')

        impl.StepsDebugLoader = Loader
        impl.StepDebugFileLoadError = lambda message: 'no exception'
        try:
            Steps.init('debug.yaml', None)
        except TypeError as error:
            print('TypeError', error.__class__.__name__)
    ''',
}

EXPECTED = {
    'namespace-items-lists': 'True True',
    'namespace-mapping': 'TypeError True',
    'metaclass-mro': 'ParameterMap x',
    'looper-source-is-itself': 'RecursionError',
    'looper-keyword-source-returns-itself': 'RecursionError',
    'raise-from-non-exception': 'TypeError TypeError',
    'self-referencing-scopes': 'RecursionError RecursionError RecursionError RecursionError',
    'item-is-its-own-uid': 'RecursionError RecursionError RecursionError',
}


@pytest.mark.parametrize('name', sorted(CASES))
def test_once_crashing_objects_give_python_results(name):
    assert run_isolated(CASES[name]).strip() == EXPECTED[name]
