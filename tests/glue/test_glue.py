"""The glue's own pieces, driven through its test module: native generator
bodies, the handled-exception guard, the caller lookup, module globals, lazy
module attributes and one parameter list per native function."""
import subprocess
import sys

import pytest

glue = pytest.importorskip('zelvo.harnit._gluetest')


# ------------------------------------------------------------ generators
def scripted(*steps):
    """A native generator whose body plays `steps` in order; every request
    (event, value) it receives is recorded in the returned list."""
    seen = []
    pending = list(steps)

    def script(event, value):
        seen.append((event, value if event == 'resume' else type(value).__name__))
        step = pending.pop(0)
        if isinstance(step, BaseException):
            raise step
        return step

    return glue.scripted(script), seen


def python_twin(values):
    yield from values


@pytest.mark.parametrize('steps, expected', [
    ([('yield', 1), ('yield', 2), ('return', None)], [1, 2]),
    ([('delegate', [1, 2]), ('yield', 3), ('return', None)], [1, 2, 3]),
    ([('delegate', python_twin('ab')), ('return', None)], ['a', 'b']),
    ([('return', None)], []),
])
def test_generator_hands_out_yields_and_delegations(steps, expected):
    gen, _ = scripted(*steps)
    assert list(gen) == expected
    with pytest.raises(StopIteration):
        next(gen)


def test_nothing_runs_before_the_first_request_and_send_reaches_the_body():
    gen, seen = scripted(('yield', 1), ('yield', 2), ('return', None))
    assert seen == []
    assert next(gen) == 1
    assert gen.send('hello') == 2
    assert seen == [('resume', None), ('resume', 'hello')]


def test_close_throws_generator_exit_at_the_suspension_point():
    gen, seen = scripted(('yield', 1), GeneratorExit())
    next(gen)
    gen.close()
    assert seen[-1] == ('raised', 'GeneratorExit')
    with pytest.raises(StopIteration):
        next(gen)


def test_a_body_that_yields_after_generator_exit_is_reported():
    gen, _ = scripted(('yield', 1), ('yield', 'ignored'))
    next(gen)
    with pytest.raises(RuntimeError, match='^generator ignored GeneratorExit$'):
        gen.close()


def test_close_reaches_the_delegate_first():
    closed = []

    def inner():
        try:
            yield 1
            yield 2
        finally:
            closed.append(True)

    gen, seen = scripted(('delegate', inner()), GeneratorExit())
    assert next(gen) == 1
    gen.close()
    assert closed == [True]
    assert seen[-1] == ('raised-delegating', 'GeneratorExit')


@pytest.mark.parametrize('thrown, steps, expected', [
    # the body handles it and goes on
    (KeyError('k'), [('yield', 1), ('yield', 'handled'), ('return', None)], 'handled'),
    # the body lets it pass
    (KeyError('k'), [('yield', 1), KeyError('k')], KeyError),
])
def test_throw_reaches_the_body(thrown, steps, expected):
    gen, seen = scripted(*steps)
    next(gen)
    if isinstance(expected, type):
        with pytest.raises(expected):
            gen.throw(thrown)
    else:
        assert gen.throw(thrown) == expected
    assert seen[-1] == ('raised', 'KeyError')


def test_stop_iteration_leaving_the_body_becomes_runtime_error():
    gen, _ = scripted(StopIteration())
    with pytest.raises(RuntimeError, match='generator raised StopIteration'):
        next(gen)


def test_throw_before_the_start_finishes_the_generator():
    gen, seen = scripted(('yield', 1))
    with pytest.raises(ValueError):
        gen.throw(ValueError('early'))
    assert seen == []
    with pytest.raises(StopIteration):
        next(gen)


def test_a_request_while_running_is_refused():
    holder = []

    def script(event, value):
        return ('yield', next(holder[0]))

    gen = glue.scripted(script)
    holder.append(gen)
    with pytest.raises(ValueError, match='already executing'):
        next(gen)


# ------------------------------------------------------ handled exception
def test_the_guard_makes_the_exception_the_handled_one_and_restores():
    exc = KeyError('inner')
    seen = glue.handling(exc, lambda: sys.exc_info()[1])
    assert seen is exc
    assert sys.exc_info() == (None, None, None)


def test_the_guard_restores_an_outer_handled_exception():
    try:
        raise ValueError('outer')
    except ValueError as outer:
        glue.handling(KeyError('inner'), lambda: None)
        assert sys.exc_info()[1] is outer


def test_a_generator_does_not_inherit_an_outer_exception_through_the_guard():
    def body():
        glue.handling(KeyError('inner'), lambda: None)
        yield
        yield sys.exc_info()[1]
        try:
            raise TypeError('later')
        except TypeError as later:
            yield later.__context__

    gen = body()
    try:
        raise ValueError('outer')
    except ValueError:
        next(gen)  # the guard runs in the generator while the caller handles ValueError
    assert next(gen) is None
    assert next(gen) is None  # no bogus context from the outer frame


# ----------------------------------------------------------------- caller
def test_caller_names_the_python_frame():
    filename, function, module, lineno = glue.caller()
    assert filename == __file__
    assert function == 'test_caller_names_the_python_frame'
    assert module == __name__
    assert lineno == sys._getframe().f_lineno - 4


def test_caller_depth_walks_outwards_and_ends_with_none():
    def inner():
        return glue.caller(1)
    assert glue.caller(1)[1] != 'inner'
    assert inner()[1] == 'test_caller_depth_walks_outwards_and_ends_with_none'
    assert glue.caller(500) is None


@pytest.mark.parametrize('filename, globals_', [
    ('/tmp/caf\udce9/script.py', {'__name__': 'undecodable'}),   # no valid text
    ('plain.py', {}),                                              # no __name__
    ('plain.py', {'__name__': 42}),                                # not a str
])
def test_caller_keeps_names_as_the_frame_holds_them(filename, globals_):
    code = compile('result = caller()', filename, 'exec')
    namespace = dict(globals_, caller=glue.caller)
    exec(code, namespace)
    got_file, function, module, _ = namespace['result']
    assert got_file == filename
    assert function == '<module>'
    name = globals_.get('__name__')
    assert module == (name if isinstance(name, str) else None)


# --------------------------------------------------------- lazy attributes
def test_lazy_attributes_import_on_first_use_and_stay():
    import json
    assert glue.lazy_json is json
    assert glue.lazy_dumps is json.dumps
    assert 'lazy_dumps' in vars(glue)


@pytest.mark.parametrize('name, error', [
    ('lazy_missing', ModuleNotFoundError),
    ('not_declared', AttributeError),
])
def test_lazy_attribute_errors(name, error):
    with pytest.raises(error):
        getattr(glue, name)


def test_lazy_attribute_can_be_patched(monkeypatch):
    monkeypatch.setattr(glue, 'lazy_json', 'patched', raising=False)
    assert glue.lazy_json == 'patched'


# ---------------------------------------------------------- module globals
def module_of(kind):
    """A module holding `value = 'global'`, of the class `kind` names."""
    import types

    class Claimed(types.ModuleType):
        value = property(lambda self: 'property')

    class Plain(types.ModuleType):
        value = 'class attribute'

    class Asking(types.ModuleType):
        def __getattribute__(self, name):
            return 'asked' if name == 'value' else super().__getattribute__(name)
    cls = {'module': types.ModuleType, 'claimed': Claimed, 'plain': Plain, 'asking': Asking}[kind]
    m = cls('m')
    vars(m)['value'] = 'global'
    return m


@pytest.mark.parametrize('kind, expected', [
    ('module', 'global'),       # the module's own entry
    ('plain', 'global'),        # a class attribute is shadowed by the entry
    ('claimed', 'property'),    # a data descriptor of the class wins
    ('asking', 'asked'),        # an attribute hook of the class is asked
])
def test_module_globals_read_as_attributes(kind, expected):
    m = module_of(kind)
    assert glue.modattr(m, 'value') == getattr(m, 'value') == expected


def test_module_globals_missing_or_claimed_by_the_module_type():
    m = module_of('module')
    vars(m)['__dict__'] = 'shadow'
    assert glue.modattr(m, '__dict__') is vars(m)
    m.__getattr__ = lambda name: 'lazy ' + name
    assert glue.modattr(m, 'other') == 'lazy other'
    with pytest.raises(AttributeError):
        glue.modattr(module_of('module'), 'other')


# ---------------------------------------------------------------- binding
@pytest.mark.parametrize('args, kwargs, expected', [
    ((1,), {}, (1, None, (), {})),
    ((1, 2, 3), {'x': 4}, (1, 2, (3,), {'x': 4})),
    ((1,), {'b': 2}, (1, 2, (), {})),
])
def test_fast_function_binds_like_python(args, kwargs, expected):
    assert glue.bound(*args, **kwargs) == expected


# Python twins of the test module's functions: the same parameter lists
# under the same names.
def bind_plain(alpha, beta, gamma):
    return (alpha, beta, gamma)


def bind_defaults(alpha, beta=2, *, gamma, delta=4):
    return (alpha, beta, gamma, delta)


def bind_posonly(alpha, beta, /, gamma=3):
    return (alpha, beta, gamma)


def bind_star(*args, offset=0, **kwargs):
    return (args, offset, kwargs)


def bind_many(alpha, beta, gamma=3, delta=4, epsilon=5):
    return (alpha, beta, gamma, delta, epsilon)


def bind_kw(**kwargs):
    return kwargs


def bind_none():
    return None


def bound(a, /, b=None, *args, **kwargs):
    return (a, b, args, kwargs)


def fresh(**kwargs):
    """The keywords under names equal to, but not the same object as, the
    interned names a call site passes."""
    return {(name + '.')[:-1]: value for name, value in kwargs.items()}


def outcome(fn, args, kwargs):
    try:
        return fn(*args, **kwargs)
    except TypeError as e:
        return 'TypeError: ' + str(e)


# (function, args, kwargs): calls of the common shapes and of every other.
BINDINGS = [
    ('bind_plain', (1, 2, 3), {}),
    ('bind_plain', (1,), {'beta': 2, 'gamma': 3}),
    ('bind_plain', (), {'alpha': 1, 'beta': 2, 'gamma': 3}),
    ('bind_plain', (1,), {'gamma': 3, 'beta': 2}),             # out of order
    ('bind_plain', (1,), fresh(beta=2, gamma=3)),              # names made at run time
    ('bind_plain', (1, 2), {}),                                # missing
    ('bind_plain', (), {}),
    ('bind_plain', (1, 2, 3, 4), {}),                          # too many
    ('bind_plain', (1,), {'alpha': 1, 'beta': 2, 'gamma': 3}),  # repeated
    ('bind_plain', (1, 2), {'gamma': 3, 'zeta': 4}),           # unexpected
    ('bind_plain', (1, 2, 3), {'delta': 4}),
    ('bind_defaults', (1, 2), {'gamma': 3}),
    ('bind_defaults', (1,), {'gamma': 3}),
    ('bind_defaults', (1, 2), {'gamma': 3, 'delta': 5}),
    ('bind_defaults', (1, 2), {'delta': 5, 'gamma': 3}),
    ('bind_defaults', (1,), {'delta': 5, 'gamma': 4, 'beta': 3}),
    ('bind_defaults', (1,), {}),                               # keyword-only missing
    ('bind_defaults', (), {'gamma': 3}),
    ('bind_defaults', (1, 2, 3), {'gamma': 3}),                # too many, keyword-only given
    ('bind_posonly', (1, 2), {}),
    ('bind_posonly', (1, 2, 5), {}),
    ('bind_posonly', (1, 2), {'gamma': 4}),
    ('bind_posonly', (1,), {'beta': 2}),                       # positional-only as keyword
    ('bind_posonly', (), {'alpha': 1, 'beta': 2}),
    ('bind_posonly', (1, 2, 3, 4), {}),
    ('bind_star', (), {}),
    ('bind_star', (1, 2, 3), {}),
    ('bind_star', (1,), {'offset': 5}),
    ('bind_star', (1,), {'offset': 5, 'x': 1}),
    ('bind_star', (), {'x': 1, 'offset': 5}),
    ('bind_star', (1,), fresh(offset=5)),
    ('bind_star', (), fresh(extra=1, offset=2)),
    ('bind_many', (1, 2), {}),
    ('bind_many', (1, 2, 3, 4, 5), {}),
    ('bind_many', (1,), {'epsilon': 6, 'beta': 2}),
    ('bind_many', (1, 2), {'epsilon': 6, 'alpha': 2}),         # repeated
    ('bind_many', (1,), {'gamma': 6}),                         # missing
    ('bind_many', (1, 2, 3, 4, 5, 6), {}),
    ('bind_kw', (), {}),
    ('bind_kw', (), {'a': 1, 'b': 2}),
    ('bind_kw', (), fresh(alpha=1)),
    ('bind_kw', (1,), {}),
    ('bind_none', (), {}),
    ('bind_none', (1,), {}),
    ('bind_none', (), {'x': 1}),
    ('bound', (1,), {'a': 2}),                                 # a positional-only name into **kwargs
    ('bound', (1, 2, 3), {'b': 4}),
    ('bound', (), {'a': 1}),
    ('bound', (1,), {'b': 2, 'c': 3}),
    ('bound', (1,), {'c': 3, 'b': 2}),                         # **kwargs beside named ones
    ('bound', (1, 2), {'b': 3}),
    ('bound', (1, 2), {'c': 3, 'b': 4}),
]


@pytest.mark.parametrize('name, args, kwargs', BINDINGS)
def test_native_binding_gives_what_python_binds(name, args, kwargs):
    assert outcome(getattr(glue, name), args, kwargs) == outcome(globals()[name], args, kwargs)


def test_each_method_names_itself_in_binding_errors():
    from zelvo.harnit.steps import Steps
    step = Steps().start('a')
    for name in ('__repr__', '__str__'):
        with pytest.raises(TypeError, match=r'^Step\.%s\(\) takes' % name):
            getattr(type(step), name)(step, 1)


# -------------------------------------------------------------- docstrings
NATIVE = ['signals', 'parameters', 'steps.implementation', 'runtime', 'base', 'executer', 'container',
          'commons', 'probant', 'function', 'sections', 'loop', 'retry', 'discovery', 'script',
          'processors.store', 'processors.bases', 'processors.wrappers', 'processors.decorator',
          'processors.handler', 'processors.skips', 'processors.filters',
          'reporter.default', 'reporter.qxreport', 'utils.interaction']


@pytest.mark.parametrize('name', NATIVE)
def test_module_docstring_is_the_source_header(name):
    import importlib
    module = importlib.import_module('zelvo.harnit.' + name)
    doc = module.__doc__
    assert doc and doc[0].isupper() and not doc.startswith('zelvo.')
    assert not any(line.startswith('//') for line in doc.splitlines())


def test_module_docstring_keeps_the_header_text():
    assert glue.__doc__.startswith("The glue's own test module, built only for the\ntest environment.")


# ------------------------------------------------------------ exceptions
@pytest.mark.parametrize('kind, error, text', [
    ('runtime', 'RuntimeError', 'thrown in C++'),
    ('value', 'ValueError', 'a bad value'),
    ('python', 'LookupError', 'set before the throw'),
    ('glue', 'KeyError', "'glue'"),
    ('other', 'RuntimeError', 'Caught an unknown exception!'),
])
def test_exceptions_cross_between_a_module_and_the_glue_library(kind, error, text):
    # A C++ exception thrown in one binary and caught in another: a type
    # that fails to match would end the interpreter, so in a fresh one.
    code = ('import zelvo.harnit._gluetest as g\n'
            'try:\n'
            f'    g.throw_cpp({kind!r})\n'
            'except BaseException as e:\n'
            '    print(type(e).__name__, str(e))\n')
    done = subprocess.run([sys.executable, '-c', code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, f'{error} {text}')
