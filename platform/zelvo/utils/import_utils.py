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
  replaces the earlier module of that name.  When the file's code raises,
  the name is removed again and the error propagates unchanged;
* an absolute module path ("pkg.mod"): imported with ``importlib``.

Errors: a text that looks like a file path (it names an existing file, ends
in ".py" or holds a path separator) but names no readable file raises
``ImportError`` saying so; a module path that cannot be imported raises the
ordinary ``ModuleNotFoundError``.
"""

import importlib
import importlib.util
import os
import re
import sys
import types

__all__ = ['FlexImporter']

_NOT_IN_NAME = re.compile(r'\W')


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
