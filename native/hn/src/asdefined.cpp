// Classes still as defined, and instances made without the class call
// (hn/asdefined.hpp).
#include <hn/asdefined.hpp>

namespace hn {

void AsDefined::keep(py::handle cls, std::initializer_list<py::handle> names) {
    if (!PyType_Check(cls.ptr())) raise(PyExc_TypeError, "AsDefined keeps a class");
    if (names.size() > static_cast<size_t>(kMaxNames)) raise(PyExc_ValueError, "AsDefined keeps at most 4 names");
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    cls_ = hn::keep(cls);
    meta_ = Py_TYPE(cls.ptr());
    new_ = type->tp_new;
    getattr_ = type->tp_getattro;
    setattr_ = type->tp_setattro;
    count_ = 0;
    for (py::handle name : names) {
        PyObject *value = cpython::type_lookup(type, name.ptr());  // borrowed
        names_[count_] = hn::keep(name);
        values_[count_] = value ? hn::keep(value) : nullptr;
        ++count_;
    }
    version_ = cpython::type_version(type);  // valid after the lookups
}

PyObject *plain_init(py::handle cls) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (!PyType_CheckExact(cls.ptr()) || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
        type->tp_new != PyBaseObject_Type.tp_new)
        return nullptr;
    PyObject *init = cpython::type_lookup(type, HN_NAME("__init__").ptr());
    if (!init || !(PyFunction_Check(init) || PyType_HasFeature(Py_TYPE(init), Py_TPFLAGS_METHOD_DESCRIPTOR)))
        return nullptr;
    return init;
}

py::object new_object(PyTypeObject *type) {
    py::object empty = steal(PyTuple_New(0));
    return steal(PyBaseObject_Type.tp_new(type, empty.ptr(), nullptr));
}

py::object new_tuple_instance(PyTypeObject *type, std::initializer_list<py::handle> items) {
    PyObject *obj = type->tp_alloc(type, static_cast<Py_ssize_t>(items.size()));
    if (!obj) throw_error();
    Py_ssize_t i = 0;
    for (py::handle item : items) PyTuple_SET_ITEM(obj, i++, Py_NewRef(item.ptr()));
    if (!PyObject_GC_IsTracked(obj)) PyObject_GC_Track(obj);
    return py::reinterpret_steal<py::object>(obj);
}

PyObject *next_in_mro(PyTypeObject *type, PyObject *after, PyObject *name) {
    if (!type->tp_mro || !PyTuple_Check(type->tp_mro)) return nullptr;
    py::object held = py::reinterpret_borrow<py::object>(type->tp_mro);  // a key's __eq__ may run code
    PyObject *mro = held.ptr();
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i < n && PyTuple_GET_ITEM(mro, i) != after) ++i;
    for (++i; i < n; ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) return nullptr;
        PyObject *dict = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
        if (!dict) continue;
        PyObject *found = PyDict_GetItemWithError(dict, name);  // borrowed
        if (found) return found;
        if (PyErr_Occurred()) throw_error();
    }
    return nullptr;
}

}  // namespace hn
