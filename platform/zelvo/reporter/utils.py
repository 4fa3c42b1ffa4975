"""Hashes and source-control data for reports (stand-in).

``source_hash(obj)`` returns a hex digest (text) identifying ``obj``: for a
path text naming a readable file, the hash of the file's bytes; for any
other text, of the text; for a run item or another object with source
code (its ``function``, else its class), of that source code; for any other
object, of its ``repr``.  It returns None when no source can be read.

``get_git_info(file_name, source_hash=None)`` returns a mapping of
source-control cross-reference entries for the file (``git_root``,
``git_commit``, ``git_file``, the relative path) read from the nearest
enclosing git working tree, or None when the file lies in none.  It reads
files only; it runs no command.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import hashlib
import inspect
import os

__all__ = ['source_hash', 'get_git_info']


def _digest(data):
    return hashlib.sha1(data).hexdigest()


def source_hash(obj):
    if isinstance(obj, (str, bytes)):
        try:
            if os.path.isfile(obj):
                with open(obj, 'rb') as f:
                    return _digest(f.read())
        except (OSError, ValueError):
            pass
        if isinstance(obj, str):
            obj = obj.encode('utf-8', 'surrogatepass')
        return _digest(obj)
    target = getattr(obj, 'function', None)
    if target is None:
        target = type(obj)
    if inspect.isfunction(target) or inspect.ismethod(target) or inspect.isclass(target):
        if target.__module__ in ('builtins',):
            return _digest(repr(obj).encode('utf-8', 'surrogatepass'))
        try:
            return _digest(inspect.getsource(target).encode('utf-8', 'surrogatepass'))
        except (OSError, TypeError):
            return None
    return _digest(repr(obj).encode('utf-8', 'surrogatepass'))


def _read(path):
    with open(path, 'r', encoding='utf-8', errors='replace') as f:
        return f.read().strip()


def _head_commit(git_dir):
    head = _read(os.path.join(git_dir, 'HEAD'))
    if not head.startswith('ref:'):
        return head
    ref = head[4:].strip()
    # a linked worktree keeps its HEAD, the shared directory keeps the refs
    common = git_dir
    if os.path.isfile(os.path.join(git_dir, 'commondir')):
        common = os.path.join(git_dir, _read(os.path.join(git_dir, 'commondir')))
    for where in (git_dir, common):
        path = os.path.join(where, ref)
        if os.path.isfile(path):
            return _read(path)
    packed = os.path.join(common, 'packed-refs')
    if os.path.isfile(packed):
        for line in _read(packed).splitlines():
            parts = line.split()
            if len(parts) == 2 and parts[1] == ref:
                return parts[0]
    return None


def get_git_info(file_name, source_hash=None):
    if not isinstance(file_name, str) or not file_name:
        return None
    try:
        here = os.path.dirname(os.path.abspath(file_name))
        while True:
            dot = os.path.join(here, '.git')
            if os.path.isdir(dot):
                git_dir = dot
                break
            if os.path.isfile(dot):  # a linked worktree: "gitdir: <path>"
                text = _read(dot)
                if not text.startswith('gitdir:'):
                    return None
                git_dir = os.path.join(here, text[7:].strip())
                break
            parent = os.path.dirname(here)
            if parent == here:
                return None
            here = parent
        commit = _head_commit(git_dir)
    except (OSError, ValueError):
        return None
    info = {'git_root': here,
            'git_commit': commit,
            'git_file': os.path.relpath(os.path.abspath(file_name), here)}
    return info
