// Text helpers on Python objects: text stays a Python object all the way
// (no round trip through std::string, so lone surrogates survive).
#pragma once

#include <hn/core.hpp>

#include <charconv>

namespace hn {

// str(obj); an exact int is written out here (the text str() gives it,
// without the call).
inline py::str str_of(py::handle obj) {
    if (PyLong_CheckExact(obj.ptr())) {
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
        if (!overflow && !(value == -1 && PyErr_Occurred())) {
            char digits[24];
            std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
            PyObject *text = PyUnicode_FromStringAndSize(digits, end.ptr - digits);
            if (!text) throw_error();
            return py::reinterpret_steal<py::str>(text);
        }
        if (PyErr_Occurred()) throw_error();
    }
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) throw_error();
    return py::reinterpret_steal<py::str>(s);
}

// The texts joined without a separator (each part must be a str).
inline py::str concat(std::initializer_list<py::handle> parts) {
    py::list items(parts.size());
    Py_ssize_t i = 0;
    for (py::handle p : parts) PyList_SET_ITEM(items.ptr(), i++, Py_NewRef(p.ptr()));
    PyObject *joined = PyUnicode_Join(HN_NAME("").ptr(), items.ptr());
    if (!joined) throw_error();
    return py::reinterpret_steal<py::str>(joined);
}

// `templ % (arg,)`: one value, whatever its type (a tuple stays one value).
inline py::str percent(py::handle templ, py::handle arg) {
    py::tuple args = py::make_tuple(arg);
    PyObject *r = PyUnicode_Format(templ.ptr(), args.ptr());
    if (!r) throw_error();
    return py::reinterpret_steal<py::str>(r);
}
inline py::str percent(const char *templ, py::handle arg) { return percent(py::str(templ), arg); }

}  // namespace hn
