"""Importing test scripts (stand-in).

``FlexImporter(prefix)`` imports "whatever names a module"; its
``load(testable)`` returns the module object and accepts:

* a module object: returned as it is;
* the name of a module already in ``sys.modules``: that module;
* the path of a Python source file (text or ``os.PathLike``): the file is
  imported as the module ``prefix + <file stem>`` (characters that cannot
  stand in a module name become "_").  The module is registered in
  ``sys.modules`` under that name *before* its code runs, so the classes and
  functions it defines resolve to their source file (``inspect`` looks a
  class's module up there).  Loading a file again runs it afresh and
  replaces the earlier module of that name: a Python source file always
  runs its current text.  Its cached bytecode is used only when it was
  compiled from exactly that text (a checked hash-based cache file, whose
  header holds the hash of the source), never on the strength of the
  file's time and size, which a quick rewrite leaves unchanged; any other
  cache file is ignored and, where bytecode is written, replaced by such a
  checked one.  When the file's code raises, the name is removed again and
  the error propagates unchanged;
* an absolute module path ("pkg.mod"): imported with ``importlib``.

Errors: a text that looks like a file path (it names an existing file, ends
in ".py" or holds a path separator) but names no readable file raises
``ImportError`` saying so; a module path that cannot be imported raises the
ordinary ``ModuleNotFoundError``.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import importlib
import importlib.machinery
import importlib.util
import marshal
import os
import re
import sys
import types

__all__ = ['FlexImporter']

_NOT_IN_NAME = re.compile(r'\W')

# Header of a hash-based cache file: magic number, flags, source hash.
_HASH_BASED = 0b01
_CHECK_SOURCE = 0b10
_HEADER_SIZE = 16


class _CurrentSourceLoader(importlib.machinery.SourceFileLoader):
    """A source loader that never runs bytecode compiled from other text.

    The ordinary loader trusts a cache file whose recorded source time and
    size match the file's, so a script rewritten within the same second at
    the same size runs its old code.  This one compares the hash of the
    source it has just read with the hash in the cache file's header and
    compiles that very source when they differ.
    """

    def get_code(self, fullname):
        source_path = self.get_filename(fullname)
        source = self.get_data(source_path)
        source_hash = importlib.util.source_hash(source)
        try:
            bytecode_path = importlib.util.cache_from_source(source_path)
        except NotImplementedError:  # this interpreter caches no bytecode
            bytecode_path = None
        if bytecode_path is not None:
            code = self._cached_code(bytecode_path, source_hash)
            if code is not None:
                return code
        code = self.source_to_code(source, source_path)
        if bytecode_path is not None and not sys.dont_write_bytecode:
            data = bytearray(importlib.util.MAGIC_NUMBER)
            data += (_HASH_BASED | _CHECK_SOURCE).to_bytes(4, 'little')
            data += source_hash
            data += marshal.dumps(code)
            self.set_data(bytecode_path, bytes(data))  # failures to write are ignored
        return code

    def _cached_code(self, bytecode_path, source_hash):
        """The cached code when it was compiled from the source of that hash."""
        try:
            data = self.get_data(bytecode_path)
        except OSError:
            return None
        flags = int.from_bytes(data[4:8], 'little')
        if (len(data) < _HEADER_SIZE or data[:4] != importlib.util.MAGIC_NUMBER
                or flags & ~(_HASH_BASED | _CHECK_SOURCE) or not flags & _HASH_BASED
                or data[8:16] != source_hash):
            return None
        try:
            code = marshal.loads(memoryview(data)[_HEADER_SIZE:])
        except (EOFError, ValueError, TypeError):  # a damaged cache file
            return None
        return code if isinstance(code, types.CodeType) else None


class FlexImporter:
    """Imports a test script given as a module, a module name or a file."""

    def __init__(self, prefix=''):
        self.prefix = prefix

    def load(self, testable):
        if isinstance(testable, types.ModuleType):
            return testable
        if isinstance(testable, os.PathLike):
            return self.load_file(os.fspath(testable))
        if not isinstance(testable, str):
            raise TypeError('cannot import %r: expected a module, a module name '
                            'or a file path' % (testable,))
        if testable in sys.modules:
            return sys.modules[testable]
        if self._looks_like_path(testable):
            return self.load_file(testable)
        return importlib.import_module(testable)

    @staticmethod
    def _looks_like_path(text):
        return (os.path.isfile(text) or text.endswith('.py') or os.sep in text
                or (os.altsep is not None and os.altsep in text))

    def module_name(self, path):
        stem = os.path.splitext(os.path.basename(path))[0]
        stem = _NOT_IN_NAME.sub('_', stem) or '_'
        return self.prefix + stem

    def load_file(self, path):
        path = os.path.abspath(path)
        if not os.path.isfile(path):
            raise ImportError('No such test script file: %r' % path, path=path)
        name = self.module_name(path)
        spec = importlib.util.spec_from_file_location(name, path)
        if spec is None or spec.loader is None:
            raise ImportError('Cannot import %r: not a Python source file' % path, path=path)
        if isinstance(spec.loader, importlib.machinery.SourceFileLoader):
            spec = importlib.util.spec_from_file_location(
                name, path, loader=_CurrentSourceLoader(name, path))
        module = importlib.util.module_from_spec(spec)
        previous = sys.modules.get(name)
        sys.modules[name] = module
        try:
            spec.loader.exec_module(module)
        except BaseException:
            if sys.modules.get(name) is module:
                if previous is None:
                    del sys.modules[name]
                else:
                    sys.modules[name] = previous
            raise
        return module
