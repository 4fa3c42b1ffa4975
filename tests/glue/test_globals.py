"""A module global a native module reads at call time is the value the module
holds at that moment, however it was changed: the read keeps an entry of the
module's dictionary only while nothing changed the dictionary or the
module's class.  A stale entry would be an object the dictionary let go of,
so every case runs in a fresh interpreter."""
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip('zelvo.harnit._gluetest')

# check(name) reads the global `name` of the test module as its native state
# does, asserts it equals what the attribute gives and prints it (a dict as
# 'dict', an error as its class and text).
PRELUDE = textwrap.dedent('''
    import gc, sys, types, weakref

    def glue():
        import zelvo.harnit._gluetest as module
        return module

    def reader():
        if not READER:
            READER.append(glue().read_global)  # kept: a case may clear the module
        return READER[0]
    READER = []

    def outcome(read):
        try:
            value = read()
        except Exception as e:
            return type(e).__name__ + ': ' + str(e)
        return value if isinstance(value, str) else type(value).__name__

    def collide(on_compare):
        """Put a key whose hash equals 'probe' before it in the module's
        dictionary: every search for the name compares with it, calling
        on_compare(other)."""
        class Collider:
            def __hash__(self): return hash('probe')
            def __eq__(self, other):
                on_compare(other)
                return False
        d = vars(glue()); value = d.pop('probe'); d[Collider()] = 1; d['probe'] = value

    def check(name='probe'):
        m = glue()
        got, want = outcome(lambda: reader()(name)), outcome(lambda: getattr(m, name))
        assert got == want, (got, want)
        if name == '__dict__':
            assert reader()(name) is m.__dict__
        print(got)
''')


def run_fresh(body):
    """Run `body` after the prelude in a fresh interpreter; its output lines."""
    proc = subprocess.run([sys.executable, '-c', PRELUDE + textwrap.dedent(body)], capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.splitlines()


MISSING = "AttributeError: module 'zelvo.harnit._gluetest' has no attribute 'probe'"

CASES = [
    ('assigned', '''
     check(); glue().probe = 'two'; check(); setattr(glue(), 'probe', 'three'); check()
     ''', ['initial', 'two', 'three']),
    ('the replaced value is freed', '''
     class Value:
         def __str__(self): return 'value'
     v = Value(); glue().probe = v; check()
     gone = weakref.ref(v); del v
     glue().probe = 'after'; assert gone() is None; check()
     ''', ['Value', 'after']),
    ('set in the dictionary', '''
     check(); vars(glue())['probe'] = 'item'; check()
     ''', ['initial', 'item']),
    ('deleted, then set again', '''
     check(); del glue().probe; check(); glue().probe = 'back'; check()
     ''', ['initial', MISSING, 'back']),
    ('dictionary updated', '''
     check(); vars(glue()).update(probe='updated'); check()
     d = vars(glue()); d |= {'probe': 'merged'}; check()
     ''', ['initial', 'updated', 'merged']),
    ('popped and set by default', '''
     check(); vars(glue()).pop('probe'); check(); vars(glue()).setdefault('probe', 'default'); check()
     ''', ['initial', MISSING, 'default']),
    ('dictionary cleared and refilled', '''
     check(); d = vars(glue()); saved = dict(d); d.clear(); check(); d.update(saved); check()
     ''', ['initial', "AttributeError: module has no attribute 'probe'", 'initial']),
    ('monkeypatched and undone', '''
     import pytest
     patch = pytest.MonkeyPatch(); check()
     patch.setattr(glue(), 'probe', 'patched'); check(); patch.undo(); check()
     patch.delattr(glue(), 'probe'); check(); patch.undo(); check()
     ''', ['initial', 'patched', 'initial', MISSING, 'initial']),
    ('module class that claims the name, and back', '''
     class Claiming(types.ModuleType):
         probe = property(lambda self: 'claimed')
     check(); glue().__class__ = Claiming; check(); glue().__class__ = types.ModuleType; check()
     ''', ['initial', 'claimed', 'initial']),
    ('module class changed after the read', '''
     class Own(types.ModuleType):
         pass
     glue().__class__ = Own; check()
     Own.probe = property(lambda self: 'late property'); check()
     del Own.probe; check()
     Own.__getattribute__ = lambda self, name: ('asked' if name == 'probe'
                                                else types.ModuleType.__getattribute__(self, name))
     check()
     ''', ['initial', 'late property', 'initial', 'asked']),
    ('private and dunder names', '''
     check('_probe'); glue()._probe = 'changed'; check('_probe')
     vars(glue())['__dict__'] = 'shadow'; check('__dict__')
     ''', ['private', 'changed', 'dict']),
    ('reloaded', '''
     import importlib
     glue().probe = 'before'; check(); importlib.reload(glue()); check(); glue().probe = 'after'; check()
     ''', ['before', 'before', 'after']),
    ('every dictionary watcher already taken', '''
     import _testcapi
     for _ in range(8):
         _testcapi.add_dict_watcher(0)
     check(); glue().probe = 'two'; check(); del glue().probe; check()
     ''', ['initial', 'two', MISSING]),
    ('imported into another interpreter', '''
     import _testcapi
     check()
     code = """if 1:
         try:
             import zelvo.harnit._gluetest
         except ImportError as e:
             assert 'does not support loading in subinterpreters' in str(e), e
         else:
             raise SystemExit('imported')"""
     assert _testcapi.run_in_subinterp(code) == 0
     check(); glue().probe = 'here'; check()
     ''', ['initial', 'initial', 'here']),
]


@pytest.mark.parametrize('body, expected', [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_global_reads_the_value_the_module_holds_now(body, expected):
    assert run_fresh(body) == expected


def test_an_unchanged_dictionary_is_not_searched_again():
    out = run_fresh('''
    compared = []
    collide(compared.append)
    reads = [glue().read_global('probe')]; first = len(compared)
    reads += [glue().read_global('probe') for _ in range(3)]
    print(reads == ['initial'] * 4, first > 0, len(compared) == first)
    vars(glue())['other'] = 1; print(glue().read_global('probe'), len(compared) > first)
    ''')
    assert out == ['True True True', 'initial True']


def test_a_change_made_while_the_dictionary_is_searched_is_seen():
    # The comparison during the search replaces the global: the read gives
    # the new value, and so does every later read.
    out = run_fresh('''
    armed = []
    def replace(other):
        if armed:
            armed.clear()
            vars(glue())['probe'] = 'during'
    collide(replace)
    armed.append(True)
    print(glue().read_global('probe')); check(); vars(glue())['probe'] = 'later'; check()
    ''')
    assert out == ['during', 'during', 'later']
