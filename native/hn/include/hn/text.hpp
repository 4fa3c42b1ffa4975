// Text helpers on Python objects: text stays a Python object all the way
// (no round trip through std::string, so lone surrogates survive).
#pragma once

#include <hn/core.hpp>

namespace hn {

// str(obj)
inline py::str str_of(py::handle obj) {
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
