// zelvo.harnit.base, definition places: Source, the orderable place where a
// function or class is defined, and TestableMeta, the metaclass that gives
// each class and each function of its body its Source.
#include "shared.hpp"

namespace testitem {

namespace {
}  // namespace

// -------------------------------------------------------------- Source
void source_fill(py::handle self, py::handle name, py::handle location, long long sequence) {
    hn::set_attr(self, HN_NAME("name"), name);
    hn::set_attr(self, HN_NAME("location"), location);
    hn::set_attr(self, HN_NAME("source_hash"), py::none());
    hn::set_attr(self, HN_NAME("_sequence"), py::int_(sequence));
}

// The sequence of a Source made after its definition (an inherited method
// discovery meets): one per file, so such Sources order by their lines.
long long file_sequence(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return ++S.sequence;
    py::object known = hn::dict_get(S.file_sequences, name);
    if (known) return PyLong_AsLongLong(known.ptr());
    long long sequence = ++S.sequence;
    if (PyDict_SetItem(S.file_sequences, name.ptr(), py::int_(sequence).ptr()) < 0) hn::throw_error();
    return sequence;
}

void source_init(py::handle self, py::handle obj, py::handle objcls) {
    py::object name = py::none(), location = py::none();
    py::object sequence;  // the class's own Source's, when copied
    py::handle target = obj;
    if (PyMethod_Check(target.ptr())) target = PyMethod_GET_FUNCTION(target.ptr());
    if (PyFunction_Check(target.ptr())) {
        PyCodeObject *code = hn::cpython::function_code(target.ptr());
        name = py::reinterpret_borrow<py::object>(hn::cpython::code_filename(code));
        location = py::int_(hn::cpython::code_firstlineno(code));
    } else if (PyType_Check(target.ptr())) {
        PyObject *cd = hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(target.ptr()));
        py::object own = cd ? hn::dict_get(cd, HN_NAME("source")) : py::object();
        if (own && hn::isinstance(own, S.Source)) {
            name = own.attr(HN_NAME("name"));
            location = own.attr(HN_NAME("location"));
            sequence = own.attr(HN_NAME("_sequence"));
        } else {
            try {
                name = S.inspect.get().attr(HN_NAME("getsourcefile"))(target);
                location = S.inspect.get().attr(HN_NAME("getsourcelines"))(target)[py::int_(1)];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    long long seq = sequence ? PyLong_AsLongLong(sequence.ptr()) : file_sequence(name);
    if (seq == -1 && PyErr_Occurred()) hn::throw_error();
    source_fill(self, name, location, seq);
    hn::set_attr(self, HN_NAME("objcls"), objcls);
}

// Compares as the keys (sequence, line) do, as tuples compare: the first
// pair of items that differ decides, without making the key tuples.
template <int OP> py::object source_compare(py::handle self, py::handle other) {
    if (!hn::isinstance(other, S.Source)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::object mine[2], theirs[2];
    for (auto [key, from] : {std::pair{mine, self}, std::pair{theirs, other}}) {
        key[0] = from.attr(HN_NAME("_sequence"));
        key[1] = from.attr(HN_NAME("location"));
        if (!PyLong_Check(key[1].ptr())) key[1] = py::int_(0);
    }
    for (int i = 0; i < 2; ++i) {
        int same = PyObject_RichCompareBool(mine[i].ptr(), theirs[i].ptr(), Py_EQ);
        if (same < 0) hn::throw_error();
        if (same) continue;
        return hn::steal(PyObject_RichCompare(mine[i].ptr(), theirs[i].ptr(), OP));
    }
    // equal keys: as two tuples of one length compare
    bool answer = OP == Py_LE || OP == Py_GE || OP == Py_EQ;
    return py::bool_(answer);
}

py::object source_repr(py::handle self) {
    return py::str("<Source {}:{}>").format(self.attr(HN_NAME("name")), self.attr(HN_NAME("location")));
}

// ---------------------------------------------------------- TestableMeta
py::object new_source(py::handle name, py::handle location, long long sequence, py::handle objcls) {
    // made as object.__new__ makes it, so its attributes stay inline in the
    // object (no dictionary of its own until someone asks for one)
    py::object s = hn::new_object(reinterpret_cast<PyTypeObject *>(S.Source));
    py::object seq = hn::steal(PyLong_FromLongLong(sequence));
    if (PyObject_GenericSetAttr(s.ptr(), HN_NAME("name").ptr(), name.ptr()) < 0 ||
        PyObject_GenericSetAttr(s.ptr(), HN_NAME("location").ptr(), location.ptr()) < 0 ||
        PyObject_GenericSetAttr(s.ptr(), HN_NAME("source_hash").ptr(), Py_None) < 0 ||
        PyObject_GenericSetAttr(s.ptr(), HN_NAME("_sequence").ptr(), seq.ptr()) < 0 ||
        PyObject_GenericSetAttr(s.ptr(), HN_NAME("objcls").ptr(), objcls.ptr()) < 0)
        hn::throw_error();
    return s;
}

void meta_init(py::handle cls, py::handle name, py::handle bases, py::handle ns, py::dict) {
    if (!S.type_init) S.type_init = hn::keep(hn::type_type().attr("__init__"));
    hn::call(S.type_init, {cls, name, bases, ns});
    long long sequence = ++S.sequence;
    // The class statement's place: the nearest frame running the class's module.
    py::object file = py::none(), line = py::none();
    py::object module = hn::getattr_opt(cls, HN_NAME("__module__"));
    bool wanted = module && PyUnicode_Check(module.ptr());
    for (int depth = 0; depth < 8 && wanted; ++depth) {
        hn::Caller c = hn::caller(depth);
        if (!c.valid) break;
        // Compared as text (never through a str subclass's __eq__).
        if (c.module && PyUnicode_Compare(c.module.ptr(), module.ptr()) == 0) {
            file = c.filename;
            line = py::int_(c.lineno);
            break;
        }
        if (PyErr_Occurred()) hn::throw_error();
    }
    hn::set_attr(cls, HN_NAME("source"), new_source(file, line, sequence, cls));
    // The namespace's own storage when it is a dict (what the class was made
    // from, whatever a subclass's items() answers); a mapping's items must
    // be pairs.
    if (PyDict_Check(ns.ptr())) {
        // walked in place: giving a function its Source calls no code of
        // the class's (each function is held while it is given one)
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(ns.ptr(), &pos, &key, &value)) {
            if (!PyFunction_Check(value)) continue;
            py::object function = py::reinterpret_borrow<py::object>(value);
            PyCodeObject *code = hn::cpython::function_code(value);
            hn::set_attr(function, HN_NAME("source"),
                         new_source(hn::cpython::code_filename(code), py::int_(hn::cpython::code_firstlineno(code)),
                                    sequence, cls));
        }
        hn::set_attr(cls, HN_NAME("__parameters__"), hn::call(S.ParameterDict()));
        return;
    }
    py::object items = hn::steal(PyMapping_Items(ns.ptr()));
    for (py::handle pair : items) {
        if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
            hn::raise(PyExc_TypeError, hn::steal(PyUnicode_FromFormat(
                                           "class namespace items must be (name, value) pairs, not %.200s",
                                           hn::type_name(pair.ptr()))));
        py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyFunction_Check(value.ptr())) continue;
        PyCodeObject *code = hn::cpython::function_code(value.ptr());
        hn::set_attr(value, HN_NAME("source"),
                     new_source(hn::cpython::code_filename(code), py::int_(hn::cpython::code_firstlineno(code)),
                                sequence, cls));
    }
    hn::set_attr(cls, HN_NAME("__parameters__"), S.ParameterDict()());
}

void define_source(py::handle m) {
    S.file_sequences = hn::keep(py::dict());
    py::object source = hn::new_class(m, "Source", py::make_tuple(hn::object_type()), py::dict(),
                                      "The place where a function or class is defined: `name` (the\n"
                                      "file), `location` (the line) and `source_hash`.  Sorts in\n"
                                      "definition order.");
    S.Source = hn::keep(source);
    hn::def_fast<&source_init>(source, "__init__", "obj, objcls=None");
    hn::def_fast<&source_compare<Py_LT>>(source, "__lt__", "other, /");
    hn::def_fast<&source_compare<Py_LE>>(source, "__le__", "other, /");
    hn::def_fast<&source_compare<Py_GT>>(source, "__gt__", "other, /");
    hn::def_fast<&source_compare<Py_GE>>(source, "__ge__", "other, /");
    hn::def_fast<&source_repr>(source, "__repr__", "");
}

void define_meta(py::handle m) {
    py::object meta = hn::new_class(m, "TestableMeta", py::make_tuple(hn::type_type()), py::dict(),
                                    "Metaclass of the containers: gives each class, and each\n"
                                    "function in its body, its definition place `source`, and each\n"
                                    "class its own parameter scope `__parameters__`.");
    hn::def_fast<&meta_init>(meta, "__init__", "name, bases, ns, /, **kwargs");
}

}  // namespace testitem
