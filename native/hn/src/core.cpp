// The shared glue: errors, attributes, imports, frames, class creation and
// module initialisation.  The only translation unit that sees pybind11.h.
#include <hn/core.hpp>
#include <pybind11/pybind11.h>

#include <frameobject.h>

namespace hn {

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;
}

// ---------------------------------------------------------------- errors
void throw_error() { throw py::error_already_set(); }

void raise(py::handle type, py::handle value) {
    if (type.is_none() || !type)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr());
    else
        PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const char *message) {
    PyErr_SetString(type.ptr(), message);
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type, message.c_str()); }

void raise_from(py::handle exc, py::handle cause) {
    py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                        : py::reinterpret_borrow<py::object>(exc);
    PyException_SetCause(inst.ptr(), Py_XNewRef(cause.ptr()));
    if (cause && !cause.is_none()) PyException_SetContext(inst.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(inst.ptr())), inst.ptr());
    throw py::error_already_set();
}

void reraise(py::handle exc) {
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  tb);
    throw py::error_already_set();
}

Handling::Handling(py::handle exc) : previous_(PyErr_GetHandledException()) {
    PyErr_SetHandledException(exc.ptr());
}

Handling::~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

// ------------------------------------------------------------ attributes
py::object getattr_opt(py::handle obj, py::handle name) {
    PyObject *result = nullptr;
    int rc = _PyObject_LookupAttr(obj.ptr(), name.ptr(), &result);
    if (rc < 0) throw_error();
    return py::reinterpret_steal<py::object>(result);
}

py::object getattr_opt(py::handle obj, const char *name) {
    return getattr_opt(obj, py::str(name));
}

bool hasattr_strict(py::handle obj, py::handle name) { return static_cast<bool>(getattr_opt(obj, name)); }

void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}

void del_attr(py::handle obj, py::handle name) {
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) throw_error();
}

bool isinstance(py::handle obj, py::handle cls) {
    int rc = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool issubclass(py::handle cls, py::handle base) {
    int rc = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool truthy(py::handle obj) {
    int rc = PyObject_IsTrue(obj.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool callable(py::handle obj) { return PyCallable_Check(obj.ptr()) == 1; }

py::dict copy_dict(py::handle mapping) {
    PyObject *d = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) : nullptr;
    if (!d) {
        if (PyErr_Occurred()) throw_error();
        d = PyDict_New();
        if (!d || PyDict_Merge(d, mapping.ptr(), 1) < 0) {
            Py_XDECREF(d);
            throw_error();
        }
    }
    return py::reinterpret_steal<py::dict>(d);
}

py::object dict_get(py::handle dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw_error();
    return py::reinterpret_borrow<py::object>(v);
}

py::object modattr(PyObject *module, py::handle name) {
    PyObject *v = PyObject_GetAttr(module, name.ptr());
    if (!v) throw_error();
    return py::reinterpret_steal<py::object>(v);
}

py::object super(py::handle cls, py::handle obj) {
    py::handle super_type = reinterpret_cast<PyObject *>(&PySuper_Type);
    return super_type(cls, obj);
}

// --------------------------------------------------------------- imports
py::object import(const char *name) {
    PyObject *m = PyImport_ImportModule(name);
    if (!m) throw_error();
    return py::reinterpret_steal<py::object>(m);
}

py::handle leak(py::object obj) { return obj.release(); }

py::handle leak_import(const char *module, const char *attr) {
    py::object m = import(module);
    if (!attr) return m.release();
    return leak(m.attr(attr));
}

py::handle Lazy::get() {
    if (!value) {
        py::handle v = leak_import(module, attr);
        if (!value)
            value = v.ptr();
        else
            Py_DECREF(v.ptr());
    }
    return value;
}

Caller caller(int depth) {
    Caller c;
    PyFrameObject *f = PyEval_GetFrame();  // borrowed
    Py_XINCREF(f);
    while (f && depth-- > 0) {
        PyFrameObject *back = PyFrame_GetBack(f);  // new reference
        Py_DECREF(f);
        f = back;
    }
    if (!f) return c;
    PyCodeObject *code = PyFrame_GetCode(f);  // new reference
    c.valid = true;
    c.lineno = PyFrame_GetLineNumber(f);
    c.filename = py::handle(code->co_filename).cast<std::string>();
    c.function = py::handle(code->co_qualname).cast<std::string>();
    PyObject *globals = PyFrame_GetGlobals(f);  // new reference
    if (globals) {
        PyObject *name = PyDict_Check(globals) ? PyDict_GetItemWithError(globals, HN_NAME("__name__").ptr())
                                               : nullptr;  // borrowed
        if (name && PyUnicode_Check(name)) c.module = py::handle(name).cast<std::string>();
        if (!name) PyErr_Clear();
        Py_DECREF(globals);
    }
    Py_DECREF(code);
    Py_DECREF(f);
    return c;
}

// --------------------------------------------------------------- classes
py::object new_class(py::handle scope, const char *name, py::tuple bases, py::dict ns,
                     const char *doc, py::handle meta) {
    if (PyModule_Check(scope.ptr())) {
        ns[HN_NAME("__module__")] = scope.attr(HN_NAME("__name__"));
        ns[HN_NAME("__qualname__")] = py::str(name);
    } else {
        ns[HN_NAME("__module__")] = scope.attr(HN_NAME("__module__"));
        ns[HN_NAME("__qualname__")] =
            py::str(py::str(scope.attr(HN_NAME("__qualname__"))).cast<std::string>() + "." + name);
    }
    if (doc) ns[HN_NAME("__doc__")] = py::str(doc);
    py::handle metaclass = meta;
    if (!metaclass) {
        metaclass = type_type();
        for (py::handle base : bases) {
            py::handle t = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
            if (issubclass(t, metaclass)) metaclass = t;
        }
    }
    py::object cls = metaclass(py::str(name), bases, ns);
    set_attr(scope, py::str(name), cls);
    return cls;
}

// ---------------------------------------------------------------- module
namespace detail {

void translate_current_exception() noexcept {
    try {
        py::detail::try_translate_exceptions();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unhandled C++ exception");
    }
}

int run_module_exec(PyObject *module, void (*body)(py::object &)) noexcept {
    try {
        py::detail::get_internals();
        py::object m = py::reinterpret_borrow<py::object>(module);
        body(m);
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        translate_current_exception();
    }
    return -1;
}

}  // namespace detail
}  // namespace hn
