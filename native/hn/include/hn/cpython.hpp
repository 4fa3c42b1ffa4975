// The interpreter internals the glue and the modules rely on, in one place:
// every call or field that is not part of the stable, documented C API goes
// through here, so a new interpreter release is checked against this file
// alone.  All of them exist in CPython 3.12 (the only interpreter the
// harness builds for).  Type slots, a type's own dictionary and MRO, and
// code objects' fields are read here too, each behind a named helper: no
// module outside the glue names an interpreter-private identifier or a
// `tp_`/`co_` field (tests/glue/test_layering.py checks it).
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the harness's modules are built for CPython 3.12"
#endif

// What the glue library (libzelvo_hn.so, with the harness layer) exports to
// the extension modules; everything else in every binary stays hidden.
#define HN_API __attribute__((visibility("default")))

namespace hn {
namespace cpython {

// getattr(obj, name) that says "missing" without raising AttributeError:
// 1 found (new reference in *result), 0 missing, -1 error.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(obj, name, result);
}

// What object's own attribute lookup (PyObject_GenericGetAttr) finds, with
// no class attribute hook and no AttributeError for a missing name: a new
// reference, or null (an error set only when one other than the name
// missing occurred).  It reads an instance's attributes where they are kept
// without making its __dict__.
inline PyObject *generic_lookup(PyObject *obj, PyObject *name) {
    return _PyObject_GenericGetAttrWithDict(obj, name, nullptr, 1);
}

// obj.name as a method call looks it up: 1 when a function or method
// descriptor of the type answers (the instance does not shadow it), *result
// then the unbound function (new reference); 0 otherwise, *result the
// attribute (new reference) or null with the error set.
inline int get_method(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_GetMethod(obj, name, result);
}

// The attribute of a type along its MRO, without descriptors (borrowed;
// null when absent, no error set).  The answers for the harness's own
// lookups are kept in a small table of the glue's, by the type's version
// (see type_version) and the name, as the interpreter keeps its own: a
// change to the type or a type of its MRO gives it another version.
HN_API PyObject *type_lookup(PyTypeObject *type, PyObject *name);
inline PyObject *type_lookup_uncached(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

// The type's version: a number that changes whenever the type or a type of
// its MRO is modified (an attribute set or deleted, the bases replaced);
// 0 when it has no valid one at the moment, from which nothing follows.
inline unsigned int type_version(PyTypeObject *type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
}

// Whether a trace function (sys.settrace) is set on the running thread:
// while one runs, a frame's line number may be the one it set.
inline bool tracing() { return PyThreadState_Get()->c_tracefunc != nullptr; }

// Where an object keeps its instance dict (null when it has none).
inline PyObject **dict_ptr(PyObject *obj) { return _PyObject_GetDictPtr(obj); }

// The thread's innermost handled-exception slot: that of the running
// generator or coroutine when one runs, else the thread's own.  Reading it
// does not walk outwards as PyErr_GetHandledException does.
inline PyObject **handled_slot(void **entry) {
    _PyErr_StackItem *item = PyThreadState_Get()->exc_info;
    *entry = item;
    return &item->exc_value;
}
inline PyObject **handled_slot_of(void *entry) { return &static_cast<_PyErr_StackItem *>(entry)->exc_value; }

// A METH_FASTCALL function without keywords.
using FastFunction = _PyCFunctionFast;

// ------------------------------------------------------------ type slots
// A class's own dictionary, as the interpreter keeps it (borrowed; may be
// null).  Read straight where a lookup through `__dict__` would let a
// metaclass answer, or build a mapping proxy, on a hot path.  A static
// built-in type keeps its dictionary elsewhere: PyType_GetDict covers it.
inline PyObject *type_dict(PyTypeObject *type) { return type->tp_dict; }
// The class's resolution order and its direct bases as the interpreter
// keeps them (borrowed; may be null): a metaclass may answer anything for
// the `__mro__` and `__bases__` attributes, the lookups walk these.
inline PyObject *type_mro(PyTypeObject *type) { return type->tp_mro; }
inline PyObject *type_bases(PyTypeObject *type) { return type->tp_bases; }

// The class's attribute access slots: equal to the stock ones while no
// class along its MRO defines __getattribute__, __getattr__ or __setattr__
// (a fast path that reads instance dictionaries straight needs that).
inline getattrofunc getattr_slot(PyTypeObject *type) { return type->tp_getattro; }
inline setattrofunc setattr_slot(PyTypeObject *type) { return type->tp_setattro; }
inline bool generic_getattr(PyTypeObject *type) { return type->tp_getattro == PyObject_GenericGetAttr; }
inline bool generic_setattr(PyTypeObject *type) { return type->tp_setattro == PyObject_GenericSetAttr; }

// Whether `obj` is a descriptor (its type binds it on a class lookup): a
// value that is none is used as it is found.
inline bool is_descriptor(PyObject *obj) { return Py_TYPE(obj)->tp_descr_get != nullptr; }

// The class's call through its metaclass's call slot, with a ready tuple
// and dict: what calling the class does when no vectorcall of its own is
// set (a class whose vectorcall the glue replaced falls back to this).
inline PyObject *metaclass_call(PyObject *cls, PyObject *args, PyObject *kwargs) {
    ternaryfunc call = Py_TYPE(cls)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    return call(cls, args, kwargs);
}

// Sets the function a call of the class itself runs (vectorcall).  A module
// replaces its own class's call with one that makes the common shapes
// straight and calls metaclass_call for every other one.
inline void set_class_vectorcall(PyTypeObject *type, vectorcallfunc call) { type->tp_vectorcall = call; }

// An instance of `type` from its allocator alone (no __new__, no
// __init__): `nitems` items for a tuple subclass, to be filled by the
// caller.  New reference, or null with the error set.
inline PyObject *alloc(PyTypeObject *type, Py_ssize_t nitems) { return type->tp_alloc(type, nitems); }

// ----------------------------------------------------------- code objects
// A code object's fields that 3.12 gives no accessor for: where it was
// defined (file borrowed) and the shape of its parameters, read to bind or
// describe a plain function without inspect.
inline PyObject *code_filename(PyCodeObject *code) { return code->co_filename; }
inline int code_firstlineno(PyCodeObject *code) { return code->co_firstlineno; }
inline int code_argcount(PyCodeObject *code) { return code->co_argcount; }
inline int code_posonlyargcount(PyCodeObject *code) { return code->co_posonlyargcount; }
inline int code_kwonlyargcount(PyCodeObject *code) { return code->co_kwonlyargcount; }
inline int code_flags(PyCodeObject *code) { return code->co_flags; }
// A plain function's code object (borrowed).
inline PyCodeObject *function_code(PyObject *function) {
    return reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
}

}  // namespace cpython

// The name of obj's type, for error messages (3.12's PyUnicode_FromFormat
// has no %T).
inline const char *type_name(PyObject *obj) { return Py_TYPE(obj)->tp_name; }

}  // namespace hn
