"""The platform helpers the reporters call: counting, hashing, source-control
data and the file name limit."""
import os

import pytest

from zelvo.log.utils import get_max_file_length
from zelvo.reporter.utils import get_git_info, source_hash
from zelvo.results import ResultCounter, Passed, Failed, Passx


def test_counter_reads_missing_kinds_as_zero_without_adding_them():
    counter = ResultCounter([Passed, Failed])
    assert counter['blocked'] == 0 and sorted(counter) == ['failed', 'passed']
    counter['passx'] += 1
    assert counter.total == 3 and counter.passx == 1
    assert counter.success_rate == pytest.approx(200 / 3)
    assert ResultCounter().success_rate == 0.0


def test_source_hash_of_files_texts_and_objects(tmp_path):
    path = tmp_path / 'script.py'
    path.write_text('print(1)\n')
    first = source_hash(str(path))
    assert first == source_hash(str(path))
    path.write_text('print(2)\n')
    assert source_hash(str(path)) != first
    assert source_hash('abc') != source_hash('abd')
    assert source_hash({'vlan': 1}) == source_hash({'vlan': 1})
    assert source_hash('\udcff') and source_hash(b'raw')


@pytest.fixture
def repo(tmp_path):
    git = tmp_path / 'repo' / '.git'
    (git / 'refs' / 'heads').mkdir(parents=True)
    (git / 'HEAD').write_text('ref: refs/heads/main\n')
    (git / 'refs' / 'heads' / 'main').write_text('c0ffee\n')
    (tmp_path / 'repo' / 'tests').mkdir()
    script = tmp_path / 'repo' / 'tests' / 'check.py'
    script.write_text('')
    return script


def test_git_info_of_a_file_in_a_working_tree(repo, tmp_path):
    info = get_git_info(str(repo), 'somehash')
    assert info == {'git_root': str(tmp_path / 'repo'), 'git_commit': 'c0ffee',
                    'git_file': os.path.join('tests', 'check.py')}
    (tmp_path / 'repo' / '.git' / 'refs' / 'heads' / 'main').unlink()
    (tmp_path / 'repo' / '.git' / 'packed-refs').write_text('# pack\nbeef refs/heads/main\n')
    assert get_git_info(str(repo))['git_commit'] == 'beef'


@pytest.mark.parametrize('name', [None, '', 'relative/nowhere.py'])
def test_git_info_outside_a_working_tree(tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    assert get_git_info(name) is None


def test_file_name_limit_is_a_byte_count(tmp_path):
    assert get_max_file_length(str(tmp_path)) >= 14
    assert get_max_file_length(str(tmp_path / 'missing')) == 255


@pytest.mark.parametrize('args, lines', [
    (('Summary', 12), ['+==========+', '| Summary  |', '+==========+']),
    (('', 8), ['+======+', '|      |', '+======+']),
    (('abcdefghij', 8, '-', ':'), ['+------+', ': abcd :', ': efgh :', ': ij   :', '+------+']),
    (('one\ntwo\r\n', 9), ['+=======+', '| one   |', '| two   |', '+=======+']),
    ((42, 7), ['+=====+', '| 42  |', '+=====+']),
    (('exact', 9), ['+=======+', '| exact |', '+=======+']),
])
def test_banner_frames_each_line_and_cuts_long_ones(args, lines):
    from zelvo.log.utils import banner
    assert banner(*args).split('\n') == lines


def test_tree_node_draws_depth_first_with_connectors_and_continued_lines():
    from zelvo.datastructures import TreeNode
    root = TreeNode('.')
    a = root.add_child(TreeNode('a'))
    a.add_child(TreeNode('a1\nmore'))
    a.add_child(TreeNode('a2')).add_child(TreeNode(7))
    root.add_child(TreeNode('b\nb-more')).add_child(TreeNode('b1'))
    assert str(root).split('\n') == [
        '.',
        '├── a',
        '│   ├── a1',
        '│   │   more',
        '│   └── a2',
        '│       └── 7',
        '└── b',
        '    b-more',
        '    └── b1',
    ]


def test_tree_node_draws_a_tree_deeper_than_the_recursion_limit():
    import sys
    from zelvo.datastructures import TreeNode
    root = node = TreeNode('.')
    depth = sys.getrecursionlimit() + 100
    for i in range(depth):
        node = node.add_child(TreeNode(i))
    lines = str(root).split('\n')
    assert len(lines) == depth + 1 and lines[-1] == '    ' * (depth - 1) + '└── %d' % (depth - 1)
