"""A small schema engine (stand-in) for validating loaded mappings.

A schema is a mapping from keys to value schemas.  ``validate(schema, data)``
returns a new mapping with the validated values of ``data`` (values that a
``Use`` returns stand for the given ones; other values are the given objects
themselves) or raises ``SchemaError``.

Keys: a plain key is required; ``Optional(key)`` may be missing.  A key of
``data`` that the schema does not name is refused.

Value schemas:

* a type: the value must be an instance of it;
* ``Or(a, b, ...)``: the value must satisfy one of the alternatives (each a
  value schema; a plain value compares by equality);
* ``Default(schema, default)``: the value must satisfy ``schema``; when the
  key is missing, ``default`` stands for it (the key need not be given);
* ``Use(function)``: the value is ``function(value)``; a ``SchemaError``
  the function raises refuses the input, any other error propagates;
* a mapping: a nested schema for a mapping value;
* any other object: the value must equal it.
"""

__zelvo_platform__ = True  # a platform module: the pause debugger never stops in it

from zelvo.utils.exceptions import SchemaError

__all__ = ['Optional', 'Use', 'Or', 'Default', 'validate', 'SchemaError']


class Optional:
    """A schema key that may be missing."""

    def __init__(self, key):
        self.key = key

    def __repr__(self):
        return 'Optional(%r)' % (self.key,)


class Use:
    """A value schema that converts (and checks) with a function."""

    def __init__(self, function):
        self.function = function

    def __repr__(self):
        return 'Use(%r)' % (self.function,)


class Or:
    """A value schema satisfied by any of its alternatives."""

    def __init__(self, *alternatives):
        self.alternatives = alternatives

    def __repr__(self):
        return 'Or(%s)' % ', '.join(repr(a) for a in self.alternatives)


class Default:
    """A value schema with the value used when the key is missing."""

    def __init__(self, schema, default):
        self.schema = schema
        self.default = default

    def __repr__(self):
        return 'Default(%r, %r)' % (self.schema, self.default)


def _value(schema, value, where):
    if isinstance(schema, Default):
        return _value(schema.schema, value, where)
    if isinstance(schema, Use):
        return schema.function(value)
    if isinstance(schema, Or):
        for alternative in schema.alternatives:
            try:
                return _value(alternative, value, where)
            except SchemaError:
                continue
        raise SchemaError('%s: %r does not match any of %r' % (where, value, schema))
    if isinstance(schema, type):
        if isinstance(value, schema):
            return value
        raise SchemaError('%s: %r should be an instance of %r' % (where, value, schema.__name__))
    if isinstance(schema, dict):
        return validate(schema, value, where)
    if type(value) is type(schema) and value == schema:
        return value
    raise SchemaError('%s: %r does not match %r' % (where, value, schema))


def validate(schema, data, where='input'):
    """The validated copy of the mapping ``data``; SchemaError otherwise."""
    if not isinstance(data, dict):
        raise SchemaError('%s: expected a mapping, got %r' % (where, data))
    result = {}
    known = set()
    for key, value_schema in schema.items():
        optional = isinstance(key, Optional)
        name = key.key if optional else key
        known.add(name)
        path = '%s.%s' % (where, name)
        if name in data:
            result[name] = _value(value_schema, data[name], path)
        elif isinstance(value_schema, Default):
            result[name] = value_schema.default
        elif not optional:
            raise SchemaError('%s: missing key %r' % (where, name))
    unknown = [key for key in data if key not in known]
    if unknown:
        raise SchemaError('%s: unexpected key(s) %s' % (where, ', '.join(repr(k) for k in unknown)))
    return result
