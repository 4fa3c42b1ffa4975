"""The module graph declared in native/imports.toml, held against the
sources and against what each module imports when it loads alone in a
fresh interpreter."""

import ast
import concurrent.futures
import json
import os
import pathlib
import re
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACKAGE = 'zelvo.harnit'
SHARED = 'native/harnit'  # the shared layer, linked into every native module

with open(ROOT / 'native' / 'imports.toml', 'rb') as _file:
    GRAPH = tomllib.load(_file)
MODULES = [name for name in GRAPH if name != SHARED]  # in the file's order


def _native_sources():
    """{module: its C++ sources} from native/modules.cmake."""
    sources = {}
    text = (ROOT / 'native' / 'modules.cmake').read_text()
    for name, extra in re.findall(r'^hn_add_module\(([\w.]+)([^)]*)\)', text, re.M):
        rel = pathlib.Path(*name.split('.'))
        folder = ROOT / 'native' / rel.parent
        sources[name] = [ROOT / 'native' / rel.with_suffix('.cpp')] + [folder / part for part in extra.split()]
    return sources


def _python_sources():
    sources = {}
    for path in (ROOT / 'src').rglob('*.py'):
        parts = path.relative_to(ROOT / 'src').with_suffix('').parts
        if parts[-1] == '__init__':
            parts = parts[:-1]
        sources['.'.join(parts)] = path
    return sources


NATIVE = _native_sources()
PYTHON = _python_sources()


def load_of(name):
    return set(GRAPH[name]['load'])


def deferred_of(name):
    return set(GRAPH[name].get('deferred', {}))


# ----------------------------------------------------------- the file


def test_declaration_names_every_module_once():
    assert sorted(MODULES) == sorted(set(NATIVE) | set(PYTHON))
    assert SHARED in GRAPH


@pytest.mark.parametrize('name', list(GRAPH))
def test_declaration_entry_is_well_formed(name):
    entry = GRAPH[name]
    assert set(entry) <= {'load', 'deferred'} and 'load' in entry
    assert all(isinstance(target, str) for target in entry['load'])
    reasons = entry.get('deferred', {})
    assert all(isinstance(why, str) and why.strip() for why in reasons.values()), 'a deferred edge says why'
    targets = load_of(name) | deferred_of(name)
    assert name not in targets
    assert not load_of(name) & deferred_of(name)
    assert all(target.startswith('zelvo.') for target in targets)
    ours = {target for target in targets if target.startswith(PACKAGE + '.')}
    assert ours <= set(MODULES), 'edges lead to declared modules'


def test_no_module_imports_the_package_initialiser():
    importers = [name for name in GRAPH if PACKAGE in load_of(name) | deferred_of(name)]
    in_sources = [name for name in GRAPH if PACKAGE in imports_in_sources(name)]
    assert {'declared': importers, 'in the sources': in_sources} == {'declared': [], 'in the sources': []}


def test_load_time_imports_are_declared_above_their_importer():
    # every module's load-time imports of the package come before it in the
    # file: the load-time graph is layered, so it has no cycle
    position = {name: index for index, name in enumerate(MODULES)}
    late = [(name, target) for name in MODULES for target in sorted(load_of(name))
            if target in position and position[target] >= position[name]]
    assert late == []


def _reach(start):
    """What `start` imports, at load time or later, and so on (`start` included)."""
    seen, todo = set(), [start]
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            if name in MODULES:
                todo.extend(load_of(name) | deferred_of(name))
    return seen


def test_deferred_edges_on_a_cycle_say_so():
    # A deferred edge is on a cycle when its target imports its importer
    # back; the shared layer's, when its target imports a native module.
    wrong = []
    for name in GRAPH:
        for target, why in GRAPH[name].get('deferred', {}).items():
            back = _reach(target) - {target}
            on_cycle = bool(back & set(NATIVE)) if name == SHARED else name in back
            if why.startswith('cycle') != on_cycle:
                wrong.append((name, target, why))
    assert wrong == []


# -------------------------------------------------------- the sources

# The import forms of the C++ sources: the glue's import, the shared layer's
# optional import, the steps' and interaction's from_import, lazy values and
# the entries of lazy module attributes ({"name", "module", ...}).
_CPP_IMPORTS = [re.compile(pattern) for pattern in (
    r'hn::import\(\s*"([\w.]+)"',
    r'py::module_::import\(\s*"([\w.]+)"',
    r'\bfrom_import\(\s*"([\w.]+)"',
    r'\bimport_optional\(\s*"([\w.]+)"',
    r'hn::Lazy\s+\w+\s*\{\s*"([\w.]+)"',
    r'\{\s*"\w+"\s*,\s*"(zelvo[\w.]*)"',
)]


def _python_imports(name, path):
    package = name if path.name == '__init__.py' else name.rpartition('.')[0]
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ''
            if node.level:
                anchor = package.rsplit('.', node.level - 1)[0]
                base = anchor + '.' + base if base else anchor
            # `from package import submodule` imports the submodule, not a name of the package
            submodules = {base + '.' + alias.name for alias in node.names} & set(GRAPH)
            found.update(submodules)
            if len(submodules) < len(node.names):
                found.add(base)
    found.discard(name)
    return found


def imports_in_sources(name):
    """The zelvo modules the module's sources name in an import."""
    if name in PYTHON:
        found = _python_imports(name, PYTHON[name])
    else:
        paths = NATIVE.get(name) or sorted((ROOT / SHARED).rglob('*.[ch]pp'))
        found = {match for path in paths for pattern in _CPP_IMPORTS
                 for match in pattern.findall(path.read_text())}
    return {module for module in found if module.startswith('zelvo.')}


@pytest.mark.parametrize('name', list(GRAPH))
def test_sources_import_only_declared_modules(name):
    # Load-time imports are checked where the module loads (a few are
    # built from parts in the source); every deferred one must be in sight.
    found = imports_in_sources(name)
    assert {'undeclared': found - load_of(name) - deferred_of(name),
            'deferred, not in the sources': deferred_of(name) - found} == \
        {'undeclared': set(), 'deferred, not in the sources': set()}


# ------------------------------------------------- loading each module

# Imports one module in a fresh interpreter and prints the zelvo modules in
# sys.modules and, for each module that loaded, the zelvo modules its
# loading asked for (import statements, the C API's imports and
# importlib.import_module, attributed to the innermost module loading).
# Unless the module is the package itself, a bare package stands in for the
# package initialiser: reading a name from the initialiser then fails, and
# the initialiser's imports do not hide the module's own.
PROBE = r'''
import builtins, importlib, importlib.machinery as machinery, json, sys, types
from importlib import _bootstrap, _bootstrap_external

target = sys.argv[1]
loading, asked = [], {}

def ask(name):
    if loading and name.startswith('zelvo.') and name != loading[-1]:
        asked.setdefault(loading[-1], set()).add(name)

plain_import = builtins.__import__
def traced_import(name, globals=None, locals=None, fromlist=(), level=0):
    module = plain_import(name, globals, locals, fromlist, level)
    base = name
    if level:
        base = _bootstrap._resolve_name(name, _bootstrap._calc___package__(globals or {}), level)
    ask(base)
    for item in fromlist or ():
        if isinstance(sys.modules.get('%s.%s' % (base, item)), types.ModuleType):
            ask('%s.%s' % (base, item))
    return module
builtins.__import__ = traced_import

plain_import_module = importlib.import_module
def traced_import_module(name, package=None):
    module = plain_import_module(name, package)
    ask(module.__name__)
    return module
importlib.import_module = traced_import_module

for loader in (machinery.ExtensionFileLoader, _bootstrap_external._LoaderBasics):
    def exec_module(self, module, _exec=loader.exec_module):
        loading.append(module.__name__)
        try:
            _exec(self, module)
        finally:
            loading.pop()
    loader.exec_module = exec_module

if target != 'zelvo.harnit':
    zelvo = importlib.import_module('zelvo')
    spec = machinery.PathFinder.find_spec('zelvo.harnit', zelvo.__path__)
    bare = types.ModuleType('zelvo.harnit')
    bare.__path__ = list(spec.submodule_search_locations)
    bare.__spec__ = spec
    bare.__package__ = 'zelvo.harnit'
    sys.modules['zelvo.harnit'] = zelvo.harnit = bare

importlib.import_module(target)
json.dump({'modules': sorted(name for name in sys.modules if name.startswith('zelvo.')),
           'asked': {name: sorted(names) for name, names in asked.items()}}, sys.stdout)
'''


@pytest.fixture(scope='module')
def loaded(tmp_path_factory):
    """{module: (exit status, output, errors)} of the probe run on each module."""
    workdir = tmp_path_factory.mktemp('probe')

    def probe(name):
        done = subprocess.run([sys.executable, '-c', PROBE, name], cwd=workdir, capture_output=True,
                              text=True, timeout=120)
        return done.returncode, done.stdout, done.stderr

    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
        return dict(zip(MODULES, pool.map(probe, MODULES)))


def expected_modules(target, asked):
    """The zelvo modules that land when `target` loads alone: the closure of
    the declared load-time imports, with the parent packages Python loads
    before a module, and what the platform's modules import (as seen)."""
    seen, todo = set(), [target]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        parent = name.rpartition('.')[0]
        if parent != 'zelvo':
            todo.append(parent)
        if name == PACKAGE and target != PACKAGE:
            continue  # the bare stand-in imports nothing
        todo.extend(load_of(name) if name in GRAPH else asked.get(name, ()))
    return seen


@pytest.mark.parametrize('name', MODULES)
def test_module_alone_loads_what_is_declared(loaded, name):
    status, output, errors = loaded[name]
    assert status == 0, errors
    seen = json.loads(output)
    asked = set(seen['asked'].get(name, ()))
    assert {'undeclared': asked - load_of(name), 'not imported': load_of(name) - asked} == \
        {'undeclared': set(), 'not imported': set()}
    landed, expected = set(seen['modules']), expected_modules(name, seen['asked'])
    assert {'unexpected': landed - expected, 'missing': expected - landed} == \
        {'unexpected': set(), 'missing': set()}
