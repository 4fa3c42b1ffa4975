// zelvo.harnit.base, argument binding: TestItem.apply_parameters, which
// binds a function's arguments by name from a parameter chain, and
// TestItem.apply_data, which applies a datafile's class data.
#include "shared.hpp"

#include <vector>

namespace testitem {

namespace {
}  // namespace

// Argument binding.  Each named parameter of `function` (those not taken
// by `pargs`) is looked up scope by scope, innermost first, the scope's
// internal values before its ordinary ones; a name found nowhere is left
// to the function's default (or to the call's own error).  A function with
// **kwargs receives every visible name besides.
struct Signature {
    // The index here is the argument's position in the call, so a positional-only entry keeps its
    // place as a null instead of being dropped: apply_parameters compares the index with the
    // number of leading arguments.
    std::vector<py::object> positional;  // positional-or-keyword names (null: positional-only)
    std::vector<py::object> keyword;     // keyword-only names
    bool varkw = false;
};

// Whether a plain function's own attributes hold neither `__wrapped__` nor
// `__signature__`: the function type defines neither, so its attribute
// dictionary alone answers, as reading the attributes would.
bool unwrapped(py::handle func) {
    PyObject **dict = hn::cpython::dict_ptr(func.ptr());
    if (!dict || !*dict) return true;
    for (py::handle name : {HN_NAME("__wrapped__"), HN_NAME("__signature__")}) {
        if (PyDict_GetItemWithError(*dict, name.ptr())) return false;  // borrowed
        if (PyErr_Occurred()) hn::throw_error();
    }
    return true;
}

Signature signature_of(py::handle function) {
    Signature sig;
    py::handle func = function;
    bool bound = false;
    if (PyMethod_Check(function.ptr())) {
        func = PyMethod_GET_FUNCTION(function.ptr());
        bound = true;
    }
    if (PyFunction_Check(func.ptr()) && unwrapped(func)) {
        PyCodeObject *code = hn::cpython::function_code(func.ptr());
        PyObject *names = PyCode_GetVarnames(code);  // new reference
        if (!names) hn::throw_error();
        py::object keep = py::reinterpret_steal<py::object>(names);
        int argc = hn::cpython::code_argcount(code), posonly = hn::cpython::code_posonlyargcount(code),
            kwonly = hn::cpython::code_kwonlyargcount(code);
        for (int i = bound ? 1 : 0; i < argc; ++i)
            sig.positional.push_back(i < posonly ? py::object()
                                                 : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i)));
        for (int i = argc; i < argc + kwonly; ++i)
            sig.keyword.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i)));
        sig.varkw = (hn::cpython::code_flags(code) & CO_VARKEYWORDS) != 0;
        return sig;
    }
    py::object params = S.inspect.get().attr(HN_NAME("signature"))(function).attr(HN_NAME("parameters"));
    for (py::handle p : py::object(params.attr(HN_NAME("values"))())) {
        long kind = PyLong_AsLong(py::int_(p.attr(HN_NAME("kind"))).ptr());
        if (kind == -1 && PyErr_Occurred()) hn::throw_error();
        py::object name = p.attr(HN_NAME("name"));
        if (kind == 0)
            sig.positional.push_back(py::object());
        else if (kind == 1)
            sig.positional.push_back(name);
        else if (kind == 3)
            sig.keyword.push_back(name);
        else if (kind == 4)
            sig.varkw = true;
    }
    return sig;
}

// The value of `name` in `parameters` (a ParameterMap, a ParameterDict or a
// plain mapping), or null.
py::object lookup_in_scope(py::handle scope, py::handle name) {
    py::object internal = hn::getattr_opt(scope, HN_NAME("internal"));
    if (internal && PyDict_Check(internal.ptr())) {
        py::object v = hn::dict_get(internal, name);
        if (v) return v;
    }
    py::object data = PyDict_Check(scope.ptr()) ? py::reinterpret_borrow<py::object>(scope)
                                                : hn::getattr_opt(scope, HN_NAME("data"));
    // A scope with a dict ends here even when the name is missing; the containment test and
    // indexing below serve only mappings without one.
    if (data && PyDict_Check(data.ptr())) return hn::dict_get(data, name);
    int rc = PySequence_Contains(scope.ptr(), name.ptr());
    if (rc < 0) hn::throw_error();
    if (!rc) return py::object();
    return py::reinterpret_borrow<py::object>(scope)[name];
}

// A list in `maps` marks a chain, where the first hit wins: [{a: 1}, {a: 2, b: 3}] gives a = 1 and
// b = 3. Otherwise `parameters` is treated as a single scope.
py::object lookup(py::handle parameters, py::handle name) {
    py::object maps = hn::getattr_opt(parameters, HN_NAME("maps"));
    if (maps && PyList_Check(maps.ptr())) {
        for (py::handle scope : maps) {
            py::object v = lookup_in_scope(scope, name);
            if (v) return v;
        }
        return py::object();
    }
    return lookup_in_scope(parameters, name);
}

py::object evaluate(py::handle self, py::object value) {
    if (hn::isinstance(value, S.Parameter()))
        return hn::call_kw(value, {}, {{HN_NAME("section"), self}});
    return value;
}

py::object apply_parameters(py::handle self, py::handle function, py::handle parameters, py::handle pargs) {
    Signature sig = signature_of(function);
    py::object leading = PyTuple_Check(pargs.ptr()) ? py::reinterpret_borrow<py::object>(pargs)
                                                    : hn::steal(PySequence_Tuple(pargs.ptr()));
    std::size_t taken = static_cast<std::size_t>(PyTuple_GET_SIZE(leading.ptr()));
    py::dict kwargs;
    for (std::size_t i = taken; i < sig.positional.size(); ++i) {
        const py::object &name = sig.positional[i];
        if (!name) continue;
        py::object v = lookup(parameters, name);
        if (v) kwargs[name] = evaluate(self, v);
    }
    for (const py::object &name : sig.keyword) {
        py::object v = lookup(parameters, name);
        if (v) kwargs[name] = evaluate(self, v);
    }
    if (sig.varkw) {
        // the named parameters take nothing from **kwargs
        py::set named;
        for (const py::object &name : sig.positional)
            if (name) named.add(name);
        for (const py::object &name : sig.keyword) named.add(name);
        py::list names;
        py::object internal = hn::getattr_opt(parameters, HN_NAME("internal"));
        if (internal)
            for (py::handle k : internal) names.append(k);
        for (py::handle k : parameters) names.append(k);
        for (py::handle k : names) {
            if (named.contains(k) || kwargs.contains(k)) continue;
            py::object v = lookup(parameters, k);
            if (v) kwargs[k] = evaluate(self, v);
        }
    }
    PyObject *args = PyTuple_New(taken + 1);
    if (!args) hn::throw_error();
    PyTuple_SET_ITEM(args, 0, Py_NewRef(function.ptr()));
    for (std::size_t i = 0; i < taken; ++i)
        PyTuple_SET_ITEM(args, i + 1, Py_NewRef(PyTuple_GET_ITEM(leading.ptr(), i)));
    py::object call_args = py::reinterpret_steal<py::object>(args);
    PyObject *bound = PyObject_Call(S.partial.get().ptr(), call_args.ptr(), kwargs.ptr());
    if (!bound) hn::throw_error();
    return py::reinterpret_steal<py::object>(bound);
}

// Class data of a datafile: `parameters` updates the class's own parameter
// scope, every other key becomes a class attribute.
void apply_data(py::handle cls, py::handle data) {
    py::object items = data.attr(HN_NAME("items"))();
    py::list pairs = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!pairs) hn::throw_error();
    for (py::handle pair : pairs) {
        py::object key = pair[py::int_(0)];
        py::object value = pair[py::int_(1)];
        if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "parameters") == 0) {
            PyObject *cd = hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr()));
            py::object ParameterDict = S.ParameterDict();
            py::object own = cd ? hn::dict_get(cd, HN_NAME("__parameters__")) : py::object();
            if (!own || !hn::isinstance(own, ParameterDict)) {
                own = ParameterDict();
                hn::set_attr(cls, HN_NAME("__parameters__"), own);
            }
            own.attr(HN_NAME("update"))(value);
        } else {
            hn::set_attr(cls, key, value);
        }
    }
}

void define_binding(py::handle item) {
    hn::def_fast<&apply_parameters>(item, "apply_parameters", "function, parameters, pargs=()",
                                    "A callable without arguments that calls `function` with `pargs`\n"
                                    "first and its other arguments bound by name from `parameters`.");
    hn::def_classmethod_fast<&apply_data>(item, "apply_data", "data",
                                          "Apply a datafile's class data to the class.");
}

}  // namespace testitem
