// Classes still as their module defined them, and instances made without
// the class call.
//
// A module makes its own classes' instances straight (the bare object, then
// what __init__ does with the arguments) where the class call's machinery
// would cost more than the work, and picks a quicker way while a class's
// methods are the ones it was made with.  Either is right only while the
// class is still as defined: a user may subclass it, patch its __init__,
// give it a __getattr__, or call it through a metaclass of their own.  An
// AsDefined kept at module init answers that question in a few compares;
// when it says no, the caller takes the ordinary path.
#pragma once

#include <hn/core.hpp>

namespace hn {

class AsDefined {
public:
    static constexpr int kMaxNames = 4;

    // Records `cls` as it is now: its metaclass, its allocation (tp_new)
    // and attribute access slots, and what its MRO gives for each of
    // `names` (interned names, HN_NAME; a name it lacks is recorded as
    // absent).  Kept for the life of the process, as module globals are.
    HN_API void keep(py::handle cls, std::initializer_list<py::handle> names = {});

    PyObject *cls() const { return cls_; }

    // Whether `candidate` is the kept class itself (not a subclass) and
    // still as recorded, and its metaclass's call is type's own (so the
    // class call is tp_new, then __init__).
    bool holds(PyObject *candidate) const {
        if (candidate != cls_ || !cls_) return false;
        auto *type = reinterpret_cast<PyTypeObject *>(cls_);
        PyTypeObject *meta = Py_TYPE(cls_);
        if (meta != meta_ || meta->tp_call != PyType_Type.tp_call || type->tp_new != new_ ||
            type->tp_getattro != getattr_ || type->tp_setattro != setattr_)
            return false;
        // A class keeps its version while neither it nor a class along its
        // MRO changed: then the names still find what they found.
        unsigned int version = cpython::type_version(type);
        if (version && version == version_) return true;
        for (int i = 0; i < count_; ++i)
            if (cpython::type_lookup(type, names_[i]) != values_[i]) return false;
        version_ = cpython::type_version(type);  // the lookups gave it a valid one
        return true;
    }

    // A new instance as the class call's first half makes it (its __new__
    // with no arguments); __init__ is the caller's.  Only while holds().
    py::object bare() const {
        PyObject *empty = PyTuple_New(0);
        if (!empty) throw_error();
        PyObject *obj = new_(reinterpret_cast<PyTypeObject *>(cls_), empty, nullptr);
        Py_DECREF(empty);
        if (!obj) throw_error();
        return py::reinterpret_steal<py::object>(obj);
    }

private:
    PyObject *cls_ = nullptr;
    PyTypeObject *meta_ = nullptr;
    newfunc new_ = nullptr;
    getattrofunc getattr_ = nullptr;
    setattrofunc setattr_ = nullptr;
    int count_ = 0;
    PyObject *names_[kMaxNames] = {};
    PyObject *values_[kMaxNames] = {};  // kept; null for an absent name
    mutable unsigned int version_ = 0;  // the class's version when the names last found their values
};

// The __init__ a call of `cls` runs right after object.__new__(cls)
// (borrowed, held by the class), when that is all the call does: a heap
// class made by type itself, with object's allocation and an __init__ that
// is a plain function or method descriptor.  Null otherwise (no error).
HN_API PyObject *plain_init(py::handle cls);

// object.__new__(type) with no arguments: the bare instance of a class
// whose allocation is object's (plain_init, AsDefined).
HN_API py::object new_object(PyTypeObject *type);

// An instance of a tuple subclass (a namedtuple record) holding `items`,
// made as tuple.__new__(type, items) makes it, without the record's own
// Python __new__: for a record class the module made and still holds.
HN_API py::object new_tuple_instance(PyTypeObject *type, std::initializer_list<py::handle> items);

// What super(after, obj).name finds for an object of class `type`: the
// entry of the first class after `after` in its MRO whose own dictionary
// holds the name (borrowed; null when none does, or the MRO is not the
// usual tuple of types).
HN_API PyObject *next_in_mro(PyTypeObject *type, PyObject *after, PyObject *name);

}  // namespace hn
