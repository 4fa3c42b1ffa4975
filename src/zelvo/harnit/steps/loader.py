"""Loader of step-debug files.

``StepsDebugLoader().load(path)`` reads a YAML step-debug file with a safe
loader (no Python object tags) and returns the step-debug table: a dict that
maps a compiled step-name pattern to a list of action records, in file
order.  Each record is a dict holding exactly the four keys

* ``when``: list of texts, each "START", "END" or a result name in capitals
  ("PASSED", "FAILED", "ERRORED", "SKIPPED", "BLOCKED", "ABORTED", "PASSX");
  default ``["END"]``;
* ``device``: list of compiled device-name patterns (required);
* ``cmd``: list of command texts; default ``[]``;
* ``func``: list of dotted names of module-level callables; default ``[]``.

The file is a mapping from step-name regular expressions to a list of action
mappings (a single action mapping stands for a list of one).  In an action a
single text may stand for a list of one.  ``when`` texts are read in any
case.  An empty file gives an empty table.

Errors: content that breaks this schema (unknown or missing keys, wrong
types, patterns that do not compile) raises ``SchemaUnsupportedKeyError``;
text that is not YAML raises the parser's error, which carries
``problem_mark`` (zero-based ``line`` and ``column``); a file that cannot be
read raises ``OSError``.
"""

import re

from zelvo.utils.exceptions import SchemaUnsupportedKeyError

__all__ = ['StepsDebugLoader']

WHEN_NAMES = ('START', 'END', 'PASSED', 'FAILED', 'ERRORED', 'SKIPPED',
              'BLOCKED', 'ABORTED', 'PASSX')
ACTION_KEYS = ('when', 'device', 'cmd', 'func')


def _breach(message, keys=(), path=()):
    return SchemaUnsupportedKeyError(message, keys=keys, path=path)


def _texts(value, key, path, required=False):
    if value is None:
        if required:
            raise _breach('%s: "%s" is required' % ('.'.join(path), key),
                          keys=[key], path=path)
        return []
    if isinstance(value, str):
        value = [value]
    if not isinstance(value, list):
        raise _breach('%s: "%s" must be a text or a list of texts'
                      % ('.'.join(path), key), keys=[key], path=path)
    for item in value:
        if not isinstance(item, str):
            raise _breach('%s: "%s" holds %r, which is not a text'
                          % ('.'.join(path), key, item), keys=[key], path=path)
    return list(value)


def _compile(text, key, path):
    try:
        return re.compile(text)
    except re.error as exc:
        raise _breach('%s: "%s" holds the invalid pattern %r (%s)'
                      % ('.'.join(path), key, text, exc),
                      keys=[key], path=path) from exc


class StepsDebugLoader:
    """Loads a step-debug file into the step-debug table."""

    def load(self, path):
        import yaml

        with open(path, encoding='utf-8') as stream:
            content = yaml.safe_load(stream)
        return self.build(content)

    def build(self, content):
        """The step-debug table of already parsed file content."""
        if content is None:
            return {}
        if not isinstance(content, dict):
            raise _breach('a step-debug file must hold a mapping of step-name '
                          'patterns to actions')
        table = {}
        for step_text, actions in content.items():
            if not isinstance(step_text, str):
                raise _breach('step-name pattern %r is not a text'
                              % (step_text,), keys=[step_text])
            path = [step_text]
            if isinstance(actions, dict):
                actions = [actions]
            if not isinstance(actions, list) or not actions:
                raise _breach('%s: a step-name pattern needs a list of actions'
                              % step_text, keys=[step_text], path=path)
            table[_compile(step_text, step_text, [])] = [
                self._action(action, path + [str(i)])
                for i, action in enumerate(actions)]
        return table

    def _action(self, action, path):
        if not isinstance(action, dict):
            raise _breach('%s: an action must be a mapping' % '.'.join(path),
                          path=path)
        unknown = [key for key in action if key not in ACTION_KEYS]
        if unknown:
            raise _breach('%s: unsupported keys %s'
                          % ('.'.join(path), ', '.join(map(repr, unknown))),
                          keys=unknown, path=path)
        when = [text.upper() for text in
                _texts(action.get('when', ['END']), 'when', path)]
        wrong = [text for text in when if text not in WHEN_NAMES]
        if wrong:
            raise _breach('%s: "when" holds unsupported names %s'
                          % ('.'.join(path), ', '.join(wrong)),
                          keys=['when'], path=path)
        devices = _texts(action.get('device'), 'device', path, required=True)
        return {
            'when': when,
            'device': [_compile(text, 'device', path) for text in devices],
            'cmd': _texts(action.get('cmd'), 'cmd', path),
            'func': _texts(action.get('func'), 'func', path),
        }
