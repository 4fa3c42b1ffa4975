"""YAML input of the shared utilities (stand-in).

``Loader(schema=None)`` loads a YAML document and validates it.
``load(source)`` takes the path of a YAML file (text or path-like) or an
already loaded mapping, and returns the content validated against the
schema (see ``zelvo.utils.schemaengine``; without a schema the content is
returned as loaded).  Files are read with the safe loader only, so a file
can never construct arbitrary objects.  Errors: ``OSError`` when the file
cannot be read, ``yaml.YAMLError`` for a document that is no valid YAML,
``SchemaError`` (``zelvo.utils.exceptions``) for content the schema refuses.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

import os

from zelvo.utils.schemaengine import validate

__all__ = ['Loader']


class Loader:
    """Loads YAML files (or mappings) and validates them against a schema."""

    def __init__(self, schema=None):
        self.schema = schema

    def load(self, source):
        if isinstance(source, (str, bytes, os.PathLike)):
            import yaml
            with open(source, encoding='utf-8') as stream:
                content = yaml.load(stream, Loader=getattr(yaml, 'CSafeLoader', yaml.SafeLoader))
            where = os.fsdecode(source)
        else:
            content = source
            where = 'input'
        if self.schema is None:
            return content
        return validate(self.schema, content, where)
