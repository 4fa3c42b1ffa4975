"""Importing test scripts: files, modules, loaded names, module paths."""
import inspect
import pathlib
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


def test_loading_a_file_again_runs_it_afresh(importer, tmp_path):
    script = tmp_path / 'again.py'
    script.write_text('VALUE = 1\n')
    first = importer.load(str(script))
    script.write_text('VALUE = 2\n')
    second = importer.load(str(script))
    assert (first.VALUE, second.VALUE) == (1, 2)
    assert sys.modules[PREFIX + 'again'] is second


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
