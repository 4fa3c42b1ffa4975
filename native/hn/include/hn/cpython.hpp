// The interpreter internals the glue and the modules rely on, in one place:
// every call or field that is not part of the stable, documented C API goes
// through here, so a new interpreter release is checked against this file
// alone.  All of them exist in CPython 3.12 (the only interpreter the
// harness builds for).  Besides these, code objects' fields (co_filename,
// co_qualname, co_argcount ...) are read from the PyCodeObject structure
// the interpreter's headers define.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000 || PY_VERSION_HEX >= 0x030D0000
#error "the harness's modules are built for CPython 3.12"
#endif

namespace hn {
namespace cpython {

// getattr(obj, name) that says "missing" without raising AttributeError:
// 1 found (new reference in *result), 0 missing, -1 error.
inline int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_LookupAttr(obj, name, result);
}

// obj.name as a method call looks it up: 1 when a function or method
// descriptor of the type answers (the instance does not shadow it), *result
// then the unbound function (new reference); 0 otherwise, *result the
// attribute (new reference) or null with the error set.
inline int get_method(PyObject *obj, PyObject *name, PyObject **result) {
    return _PyObject_GetMethod(obj, name, result);
}

// The attribute of a type along its MRO, without descriptors (borrowed;
// null when absent, no error set).
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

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

}  // namespace cpython
}  // namespace hn
