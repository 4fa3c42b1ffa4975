"""The YAML loader and schema stand-ins as the pause input uses them."""
import pytest

from zelvo.utils.exceptions import SchemaError
from zelvo.utils.schemaengine import Default, Optional, Or, Use
from zelvo.utils.yaml import Loader

SCHEMA = {Optional('n'): int, 'kind': Default(Or('a', 'b'), 'a'), 'items': Use(list),
          Optional('opts'): {Optional('deep'): bool}}


@pytest.mark.parametrize('data, expected', [
    ({'items': (1, 2)}, {'kind': 'a', 'items': [1, 2]}),
    ({'n': 3, 'kind': 'b', 'items': [], 'opts': {'deep': True}},
     {'n': 3, 'kind': 'b', 'items': [], 'opts': {'deep': True}}),
    ({'items': [], 'opts': {}}, {'kind': 'a', 'items': [], 'opts': {}}),
])
def test_valid(data, expected):
    assert Loader(schema=SCHEMA).load(data) == expected


@pytest.mark.parametrize('data', [
    {},                                     # a required key is missing
    {'items': [], 'n': '3'},                # wrong type
    {'items': [], 'kind': 'c'},             # none of the alternatives
    {'items': [], 'extra': 1},              # a key the schema does not name
    {'items': [], 'opts': {'deep': 'no'}},  # nested
    [('items', [])],                        # not a mapping
])
def test_refused(data):
    with pytest.raises(SchemaError):
        Loader(schema=SCHEMA).load(data)


def test_use_passes_the_functions_schema_error_and_result():
    def check(value):
        if value != 'ok':
            raise SchemaError('not ok')
        return 'checked'
    loader = Loader(schema={'v': Use(check)})
    assert loader.load({'v': 'ok'}) == {'v': 'checked'}
    with pytest.raises(SchemaError, match='not ok'):
        loader.load({'v': 'bad'})


def test_file_is_read_with_the_safe_loader(tmp_path):
    good = tmp_path / 'good.yaml'
    good.write_text('items: [1, 2]\nn: 4\n')
    assert Loader(schema=SCHEMA).load(good) == {'n': 4, 'kind': 'a', 'items': [1, 2]}
    assert Loader().load(str(good)) == {'items': [1, 2], 'n': 4}
    bad = tmp_path / 'bad.yaml'
    bad.write_text('items: !!python/name:os.system\n')
    import yaml
    with pytest.raises(yaml.YAMLError):
        Loader().load(bad)
