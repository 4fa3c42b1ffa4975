"""The datafile loader: safe YAML, clear errors."""
import pytest

from zelvo.harnit.datafile import DatafileLoader
from zelvo.harnit.exceptions import DatafileError


def write(tmp_path, text, name='data.yaml'):
    path = tmp_path / name
    path.write_text(text)
    return path


def test_loader_keeps_testbed():
    testbed = object()
    assert DatafileLoader(testbed=testbed).testbed is testbed


@pytest.mark.parametrize('text', ['', '# only a comment\n', '---\n'])
def test_none_and_empty_files_give_a_new_empty_mapping(tmp_path, text):
    loader = DatafileLoader(testbed=None)
    first = loader.load(None)
    assert first == {} and first is not loader.load(None)
    assert loader.load(write(tmp_path, text)) == {}


def test_mapping_is_loaded_as_plain_data(tmp_path):
    path = write(tmp_path, 'parameters:\n  vlan: 10\nprobants:\n  Tc:\n    groups: [a, b]\n'
                           'timeout: 30\n')
    data = DatafileLoader(testbed=None).load(str(path))
    assert data == {'parameters': {'vlan': 10}, 'probants': {'Tc': {'groups': ['a', 'b']}},
                    'timeout': 30}
    data['extra'] = 1  # mutable


@pytest.mark.parametrize('text', [
    'x: !!python/object/apply:os.system ["echo hacked"]\n',
    'x: !!python/name:os.system\n',
    'x: !!python/object:collections.OrderedDict {}\n',
])
def test_python_object_tags_are_refused(tmp_path, text):
    with pytest.raises(DatafileError, match=r"Python object tag 'tag:yaml.org,2002:python/.*' "
                                            r"is not allowed \(line 1, column 4\)"):
        DatafileLoader().load(write(tmp_path, text))


def test_other_unknown_tag_says_what_and_where(tmp_path):
    with pytest.raises(DatafileError, match=r"could not determine a constructor for the tag "
                                            r"'!custom' \(line 2, column 6\)"):
        DatafileLoader().load(write(tmp_path, 'a: 1\nb:   !custom 3\n'))


def test_parse_error_gives_line_and_column(tmp_path):
    path = write(tmp_path, 'parameters:\n  a: 1\n  b: [1, 2\nc: 3\n')
    with pytest.raises(DatafileError) as info:
        DatafileLoader().load(path)
    message = str(info.value)
    assert message.startswith("Datafile '%s' is not valid YAML: " % path)
    assert '(line 4, column 2)' in message
    assert info.value.__cause__ is not None


@pytest.mark.parametrize('text, kind', [('- a\n- b\n', 'list'), ('just text\n', 'str')])
def test_top_level_must_be_a_mapping(tmp_path, text, kind):
    with pytest.raises(DatafileError, match='must hold a mapping at its top level, not ' + kind):
        DatafileLoader().load(write(tmp_path, text))


def test_missing_file(tmp_path):
    path = tmp_path / 'absent.yaml'
    with pytest.raises(DatafileError, match="Cannot read datafile '%s': No such file" % path):
        DatafileLoader().load(path)


@pytest.mark.parametrize('text, message', [
    ('parameters: [1, 2]\n',
     "'parameters' must be a mapping of parameter names to values, not list"),
    ('parameters:\n',
     "'parameters' must be a mapping of parameter names to values, not NoneType"),
    ('common_setup: on\n',
     "'common_setup' must be a mapping of class attribute names to values, not bool"),
    ('common_cleanup: {parameters: [a]}\n',
     "'common_cleanup': 'parameters' must be a mapping of parameter names to values, not list"),
    ('probants: [Ping]\n',
     "'probants' must be a mapping of probant class names to class data, not list"),
    ('probants:\n  Ping: {groups: [a]}\n  Trace: [1, 2]\n',
     "'probants' key 'Trace' must be a mapping of class attribute names to values, not list"),
    ('probants:\n  Ping: {parameters: 5}\n',
     "'probants' key 'Ping': 'parameters' must be a mapping of parameter names to values, not int"),
])
def test_values_that_must_be_mappings_name_file_and_key(tmp_path, text, message):
    path = write(tmp_path, text)
    with pytest.raises(DatafileError) as info:
        DatafileLoader().load(path)
    assert str(info.value) == "Datafile '%s': %s" % (path, message)
