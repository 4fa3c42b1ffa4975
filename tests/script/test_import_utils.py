"""Importing test scripts: files, modules, loaded names, module paths."""
import importlib.util
import inspect
import marshal
import os
import pathlib
import py_compile
import sys

import pytest

from zelvo.utils.import_utils import FlexImporter

PREFIX = 'zelvo.harnit.testscript.'


@pytest.fixture
def importer():
    return FlexImporter(PREFIX)  # the modules it loads are dropped after each test


@pytest.mark.parametrize('as_path', [str, pathlib.Path], ids=['text', 'pathlike'])
def test_file_registered_under_prefix_with_sources(importer, as_path, tmp_path):
    script = tmp_path / 'my-script.py'
    script.write_text(
        'import sys\n'
        'SEEN = __name__ in sys.modules\n'
        'class Thing:\n'
        '    pass\n')
    module = importer.load(as_path(script))
    assert module.__name__ == PREFIX + 'my_script'
    assert sys.modules[module.__name__] is module
    assert module.SEEN  # registered before its code ran
    assert inspect.getsourcefile(module.Thing) == str(script)


def test_module_object_and_loaded_name_are_returned_as_they_are(importer):
    assert importer.load(inspect) is inspect
    assert importer.load('inspect') is inspect


def test_absolute_module_path_is_imported(importer):
    module = importer.load('json.decoder')
    assert module is sys.modules['json.decoder']


@pytest.fixture(params=[False, True], ids=['bytecode-written', 'no-bytecode'])
def bytecode_off(request, monkeypatch):
    """Runs the test with the interpreter writing bytecode and without."""
    monkeypatch.setattr(sys, 'dont_write_bytecode', request.param)
    return request.param


def test_loading_a_file_again_runs_it_afresh(importer, tmp_path, bytecode_off):
    script = tmp_path / 'again.py'
    script.write_text('VALUE = 1\n')
    first = importer.load(str(script))
    script.write_text('VALUE = 2\n')
    second = importer.load(str(script))
    assert (first.VALUE, second.VALUE) == (1, 2)
    assert sys.modules[PREFIX + 'again'] is second


@pytest.mark.parametrize('mode', list(py_compile.PycInvalidationMode),
                         ids=lambda mode: mode.name.lower())
def test_stale_cached_bytecode_is_not_run(importer, tmp_path, bytecode_off, mode):
    # The cache file was made from the old text; the new text has the same
    # size and the file gets the old time back, as a rewrite within the same
    # second leaves it.
    script = tmp_path / 'stale.py'
    script.write_text('VALUE = 1\n')
    py_compile.compile(str(script), invalidation_mode=mode, doraise=True)
    stat = script.stat()
    script.write_text('VALUE = 2\n')
    os.utime(script, ns=(stat.st_atime_ns, stat.st_mtime_ns))
    assert importer.load(str(script)).VALUE == 2


def test_unchanged_file_runs_its_cached_bytecode(importer, tmp_path, monkeypatch):
    monkeypatch.setattr(sys, 'dont_write_bytecode', False)
    script = tmp_path / 'cached.py'
    source = b'VALUE = "compiled"\n'
    script.write_bytes(source)
    importer.load(str(script))
    cached = pathlib.Path(importlib.util.cache_from_source(str(script)))
    header = cached.read_bytes()[:16]
    assert header[:4] == importlib.util.MAGIC_NUMBER
    assert int.from_bytes(header[4:8], 'little') == 0b11  # hash-based, checked
    assert header[8:] == importlib.util.source_hash(source)
    # Code that the source could not have produced shows the cache is read.
    cached.write_bytes(header + marshal.dumps(compile('VALUE = "cached"', str(script), 'exec')))
    assert importer.load(str(script)).VALUE == 'cached'


def test_failing_script_code_propagates_and_is_not_left_registered(importer, tmp_path):
    script = tmp_path / 'broken.py'
    script.write_text('raise RuntimeError("top-level failure")\n')
    with pytest.raises(RuntimeError, match='top-level failure'):
        importer.load(str(script))
    assert PREFIX + 'broken' not in sys.modules


@pytest.mark.parametrize('testable, error, text', [
    ('/no/such/dir/script.py', ImportError, 'No such test script file'),
    ('no_such_script.py', ImportError, 'No such test script file'),
    ('no_such_package_xyz.mod', ModuleNotFoundError, 'no_such_package_xyz'),
    (42, TypeError, 'cannot import 42'),
])
def test_unresolvable_testables(importer, testable, error, text):
    with pytest.raises(error, match=text):
        importer.load(testable)
