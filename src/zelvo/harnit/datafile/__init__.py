"""The datafile loader.

``DatafileLoader(testbed=None)`` reads datafiles for a test script;
``load(datafile)`` returns the datafile's content as a new mutable mapping
(a plain dict): ``{}`` for None and for an empty file.  ``datafile`` is a
path (text or ``os.PathLike``).  ``testbed`` is kept as the loader's
``testbed``.  When it is true, the reference markups in the datafile's text
values are resolved (``zelvo.harnit.datafile.markup``): ``%{testbed...}``
refers into the testbed, any other ``%{a.b}`` into the datafile itself;
without a testbed the values are left as written.

YAML is parsed with a safe loader: only plain data (mappings, sequences,
scalars) is built.  Every failure is a ``DatafileError`` whose message says
what is wrong and names the file:

* the file cannot be read (missing, a directory, no permission);
* a YAML syntax error, with its line and column (both counted from 1);
* a Python object tag (``!!python/object:...`` and the like), refused with
  the tag and its place, since building the object would run code;
* any other tag the safe loader cannot build;
* a top level that is not a mapping;
* a ``processors`` value that is not a mapping of the four processor kinds
  (``pre``, ``post``, ``exception``, ``context``) to lists of callables,
  named with the offending key;
* a ``parameters`` value, a ``common_setup`` or ``common_cleanup`` value, a
  ``probants`` value or one of its entries, or the ``parameters`` of such
  class data, that is not a mapping, named with the offending key;
* a reference markup that cannot be resolved (the markup error's text).

The underlying error is chained as the cause.
"""

import os

from zelvo.harnit.exceptions import DatafileError

__all__ = ['DatafileLoader', 'DatafileError']

_PYTHON_TAG = 'tag:yaml.org,2002:python/'


def _place(mark):
    if mark is None:
        return ''
    return ' (line %d, column %d)' % (mark.line + 1, mark.column + 1)


_yaml = None


def _load_yaml():
    # PyYAML is imported when the first datafile is parsed: a run without a
    # datafile does not pay for it.  The libyaml-backed safe loader is taken
    # when PyYAML has it: same constructor, faster.
    global _yaml
    if _yaml is None:
        import yaml
        _yaml = (yaml, getattr(yaml, 'CSafeLoader', yaml.SafeLoader))
    return _yaml


class DatafileLoader:
    """Loads a YAML datafile into a mutable mapping."""

    def __init__(self, testbed=None):
        self.testbed = testbed

    def load(self, datafile):
        if datafile is None:
            return {}
        path = os.fspath(datafile)
        try:
            with open(path, encoding='utf-8') as stream:
                text = stream.read()
        except OSError as exc:
            reason = exc.strerror or str(exc)
            raise DatafileError("Cannot read datafile '%s': %s" % (path, reason)) from exc
        except UnicodeDecodeError as exc:
            raise DatafileError("Datafile '%s' is not UTF-8 text: %s" % (path, exc)) from exc
        return self.resolve_markup(self.parse(text, path), path)

    def resolve_markup(self, content, name='<string>'):
        """``content`` with its reference markups resolved (when there is a
        testbed; otherwise ``content`` itself)."""
        if not self.testbed:
            return content
        from zelvo.utils.yaml.exceptions import MarkupError
        from .markup import DatafileMarkupProcessor
        processor = DatafileMarkupProcessor(testbed=self.testbed)
        try:
            return processor.process(content)
        except MarkupError as exc:
            raise DatafileError("Datafile '%s': %s" % (name, exc)) from exc

    def parse(self, text, name='<string>'):
        """The content of the YAML ``text`` as a dict (``name`` for messages)."""
        yaml, loader = _load_yaml()
        try:
            content = yaml.load(text, Loader=loader)
        except yaml.constructor.ConstructorError as exc:
            tag = _tag_of(exc)
            if tag and tag.startswith(_PYTHON_TAG):
                raise DatafileError(
                    "Datafile '%s': Python object tag '%s' is not allowed%s"
                    % (name, tag, _place(exc.problem_mark))) from exc
            raise DatafileError("Datafile '%s': %s%s"
                                % (name, exc.problem, _place(exc.problem_mark))) from exc
        except yaml.MarkedYAMLError as exc:
            what = exc.problem or exc.context or 'invalid YAML'
            raise DatafileError("Datafile '%s' is not valid YAML: %s%s"
                                % (name, what, _place(exc.problem_mark))) from exc
        except yaml.YAMLError as exc:
            raise DatafileError("Datafile '%s' is not valid YAML: %s" % (name, exc)) from exc
        if content is None:
            return {}
        if not isinstance(content, dict):
            raise DatafileError("Datafile '%s' must hold a mapping at its top level, not %s"
                                % (name, type(content).__name__))
        if 'processors' in content:
            _check_processors(content['processors'], name)
        _check_mappings(content, name)
        return content


_PROCESSOR_KINDS = ('pre', 'post', 'exception', 'context')


def _check_processors(value, name):
    """Refuse a ``processors`` value the global store cannot take."""
    _check_mapping(value, name, "'processors'", '%s to lists of callables' % _kinds_text())
    for kind, entries in value.items():
        if kind not in _PROCESSOR_KINDS:
            raise DatafileError("Datafile '%s': 'processors' has the key %r; its keys are %s"
                                % (name, kind, _kinds_text()))
        if not isinstance(entries, list):
            raise DatafileError("Datafile '%s': 'processors' key '%s' must be a list of callables, "
                                "not %s" % (name, kind, type(entries).__name__))
        for position, entry in enumerate(entries, 1):
            if not callable(entry):
                raise DatafileError("Datafile '%s': 'processors' key '%s': entry %d (%r) is not "
                                    "callable" % (name, kind, position, entry))


def _check_mappings(content, name):
    """Refuse the values that must be mappings when they are not: the
    script's parameters, the class data of its sections and the
    parameters of that class data."""
    if 'parameters' in content:
        _check_mapping(content['parameters'], name, "'parameters'", 'parameter names to values')
    for key in ('common_setup', 'common_cleanup'):
        if key in content:
            _check_class_data(content[key], name, "'%s'" % key)
    if 'probants' in content:
        probants = content['probants']
        _check_mapping(probants, name, "'probants'", 'probant class names to class data')
        for probant, data in probants.items():
            _check_class_data(data, name, "'probants' key '%s'" % (probant,))


def _check_class_data(data, name, what):
    _check_mapping(data, name, what, 'class attribute names to values')
    if 'parameters' in data:
        _check_mapping(data['parameters'], name, "%s: 'parameters'" % what,
                       'parameter names to values')


def _check_mapping(value, name, what, of):
    if not isinstance(value, dict):
        raise DatafileError("Datafile '%s': %s must be a mapping of %s, not %s"
                            % (name, what, of, type(value).__name__))


def _kinds_text():
    return ', '.join("'%s'" % kind for kind in _PROCESSOR_KINDS)


def _tag_of(exc):
    # the safe constructor names the tag in its problem text:
    # "could not determine a constructor for the tag '<tag>'"
    problem = exc.problem or ''
    start = problem.find("'")
    end = problem.rfind("'")
    if start == -1 or end <= start:
        return None
    return problem[start + 1:end]
