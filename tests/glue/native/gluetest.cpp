// zelvo.harnit._gluetest: the glue's own test module, built only for the
// test environment.  It exposes the glue's pieces as small functions so the
// tests drive them from Python: native generator bodies, the handled-
// exception guard, the caller lookup, module globals (read at call time),
// lazy module attributes and the class-as-defined guard with its fast
// construction.
#include <hn/asdefined.hpp>
#include <hn/core.hpp>

#include <stdexcept>

namespace {

// A generator body that asks a Python callable what to do at every step:
// `script(event, value)` with event "resume" (value: the value sent in),
// "raised" or "raised-delegating" (value: the exception) returns
// ("yield", v), ("delegate", iterable) or ("return", None), or raises.
struct Scripted final : hn::GenBody {
    py::object script;

    explicit Scripted(py::object s) : script(std::move(s)) {}

    Step decide(const char *event, py::handle value) {
        py::object answer = hn::call(script, {py::str(event), value});
        if (!PyTuple_Check(answer.ptr()) || PyTuple_GET_SIZE(answer.ptr()) != 2)
            hn::raise(PyExc_TypeError, "a step is a pair (kind, value)");
        py::object kind = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(answer.ptr(), 0));
        py::object v = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(answer.ptr(), 1));
        if (hn::compare(kind, HN_NAME("yield"), Py_EQ)) return yield(std::move(v));
        if (hn::compare(kind, HN_NAME("delegate"), Py_EQ)) return delegate(std::move(v));
        if (hn::compare(kind, HN_NAME("return"), Py_EQ)) return finish();
        hn::raise(PyExc_ValueError, "the kind of a step is yield, delegate or return");
    }

    Step resume(py::handle sent) override { return decide("resume", sent); }

    Step raised(py::handle exc, bool delegating) override {
        return decide(delegating ? "raised-delegating" : "raised", exc);
    }

    int traverse(visitproc visit, void *arg) override {
        HN_VISIT(script);
        return 0;
    }
};

py::object scripted(py::handle, py::handle script) {
    return hn::make_generator(std::make_unique<Scripted>(py::reinterpret_borrow<py::object>(script)),
                              "scripted", "scripted");
}

// fn() while `exc` is the exception being handled.
py::object handling(py::handle, py::handle exc, py::handle fn) {
    hn::Handling guard(exc);
    return hn::call(fn);
}

// (filename, function, module, lineno) of the frame `depth` levels above
// the caller, or None.
py::object caller(py::handle, py::handle depth) {
    long d = PyLong_AsLong(depth.ptr());
    if (d == -1 && PyErr_Occurred()) hn::throw_error();
    if (d < 0 || d > 1000) hn::raise(PyExc_ValueError, "depth out of range");
    hn::Caller c = hn::caller(static_cast<int>(d));
    if (!c.valid) return py::none();
    return py::make_tuple(c.filename, c.function, c.module ? c.module : py::object(py::none()),
                          py::int_(c.lineno));
}

// Keyword binding of a fast method: the bound values as a tuple.
py::object bound(py::handle, py::handle a, py::handle b, py::tuple args, py::dict kwargs) {
    return py::make_tuple(a, b, args, kwargs);
}

// Parameter lists of every kind, each function giving back what it bound.
py::object bind_plain(py::handle, py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); }
py::object bind_defaults(py::handle, py::handle a, py::handle b, py::handle c, py::handle d) {
    return py::make_tuple(a, b, c, d);
}
py::object bind_posonly(py::handle, py::handle a, py::handle b, py::handle c) { return py::make_tuple(a, b, c); }
py::object bind_star(py::handle, py::handle offset, py::tuple args, py::dict kwargs) {
    return py::make_tuple(args, offset, kwargs);
}
py::object bind_many(py::handle, py::handle a, py::handle b, py::handle c, py::handle d, py::handle e) {
    return py::make_tuple(a, b, c, d, e);
}
py::object bind_kw(py::handle, py::dict kwargs) { return kwargs; }
py::object bind_none(py::handle) { return py::none(); }

// A module global as the glue's modules read theirs.
py::object modattr(py::handle, py::handle module, py::handle name) { return hn::modattr(module.ptr(), name); }

// How many times the module's init ran in this process.
int g_inits = 0;

// The module's state: three globals read at call time.
struct State : hn::ModuleState {
    hn::Global probe{this, "probe"};
    hn::Global probe_{this, "_probe"};
    hn::Global dict__{this, "__dict__"};
} S;
py::object inits(py::handle) { return py::int_(g_inits); }

// The module global `name` (probe, _probe or __dict__) as the module's
// state reads it.
py::object read_global(py::handle, py::handle name) {
    if (PyUnicode_Check(name.ptr()))
        for (hn::Global *g : {&S.probe, &S.probe_, &S.dict__})
            if (PyUnicode_CompareWithASCIIString(name.ptr(), g->name) == 0) return (*g)();
    hn::raise(PyExc_ValueError, name);
}

// ------------------------------------------------- classes as defined
hn::AsDefined g_kept[64];
int g_nkept = 0;

// Keeps `cls` as it is now, with the attributes `names`; its number.
py::object keep_class(py::handle, py::handle cls, py::tuple names) {
    if (g_nkept == 64) hn::raise(PyExc_RuntimeError, "no more kept classes");
    std::vector<py::handle> interned;
    for (py::handle name : names) {
        if (!PyUnicode_CheckExact(name.ptr())) hn::raise(PyExc_TypeError, "names are str");
        const char *text = PyUnicode_AsUTF8(name.ptr());
        if (!text) hn::throw_error();
        interned.push_back(hn::intern(text));
    }
    if (interned.size() > 4) hn::raise(PyExc_ValueError, "at most 4 names");
    switch (interned.size()) {
        case 0: g_kept[g_nkept].keep(cls); break;
        case 1: g_kept[g_nkept].keep(cls, {interned[0]}); break;
        case 2: g_kept[g_nkept].keep(cls, {interned[0], interned[1]}); break;
        case 3: g_kept[g_nkept].keep(cls, {interned[0], interned[1], interned[2]}); break;
        default: g_kept[g_nkept].keep(cls, {interned[0], interned[1], interned[2], interned[3]}); break;
    }
    return py::int_(g_nkept++);
}

// cls(*args, **kwargs) as a module makes its kept class's instances:
// ("fast", obj) made bare and initialised while the kept class holds,
// ("general", obj) from the class call otherwise.
py::object make_kept(py::handle, py::handle number, py::handle cls, py::tuple args, py::dict kwargs) {
    long n = PyLong_AsLong(number.ptr());
    if (n == -1 && PyErr_Occurred()) hn::throw_error();
    if (n < 0 || n >= g_nkept) hn::raise(PyExc_IndexError, "no such kept class");
    const hn::AsDefined &kept = g_kept[n];
    if (!kept.holds(cls.ptr())) return py::make_tuple("general", hn::call_args(cls, args, kwargs));
    py::object obj = kept.bare();
    py::object r = hn::call_args(py::object(obj.attr(HN_NAME("__init__"))), args, kwargs);
    if (!r.is_none()) hn::raise(PyExc_TypeError, "__init__() should return None");
    return py::make_tuple("fast", obj);
}

// The __init__ a call of cls runs right after object.__new__, or None.
py::object plain_init(py::handle, py::handle cls) {
    if (!PyType_Check(cls.ptr())) hn::raise(PyExc_TypeError, "a class");
    PyObject *init = hn::plain_init(cls);
    return init ? py::reinterpret_borrow<py::object>(init) : py::object(py::none());
}

py::object new_object(py::handle, py::handle cls) {
    if (!PyType_Check(cls.ptr()) || hn::plain_init(cls) == nullptr) hn::raise(PyExc_TypeError, "a plain class");
    return hn::new_object(reinterpret_cast<PyTypeObject *>(cls.ptr()));
}

// A record of the tuple subclass `cls` holding the two items.
py::object new_pair(py::handle, py::handle cls, py::handle a, py::handle b) {
    if (!PyType_Check(cls.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), &PyTuple_Type))
        hn::raise(PyExc_TypeError, "a tuple subclass");
    return hn::new_tuple_instance(reinterpret_cast<PyTypeObject *>(cls.ptr()), {a, b});
}

// What `name` finds along the class's MRO, as the glue's modules look it
// up (no descriptor bound), or None.
py::object type_lookup(py::handle, py::handle cls, py::handle name) {
    if (!PyType_Check(cls.ptr()) || !PyUnicode_Check(name.ptr())) hn::raise(PyExc_TypeError, "a class and a str");
    PyObject *found = hn::cpython::type_lookup(reinterpret_cast<PyTypeObject *>(cls.ptr()), name.ptr());
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// What super(after, obj).name finds in the class dictionaries, or None.
py::object next_in_mro(py::handle, py::handle obj, py::handle after, py::handle name) {
    if (!PyUnicode_CheckExact(name.ptr())) hn::raise(PyExc_TypeError, "names are str");
    PyObject *found = hn::next_in_mro(Py_TYPE(obj.ptr()), after.ptr(), name.ptr());
    return found ? py::reinterpret_borrow<py::object>(found) : py::object(py::none());
}

// Throws from this module the exception `kind` names; the glue library
// (another binary) catches or translates it.
void throw_cpp(py::handle, py::handle kind) {
    if (hn::compare(kind, HN_NAME("runtime"), Py_EQ)) throw std::runtime_error("thrown in C++");
    if (hn::compare(kind, HN_NAME("value"), Py_EQ)) throw py::value_error("a bad value");
    if (hn::compare(kind, HN_NAME("python"), Py_EQ)) {
        PyErr_SetString(PyExc_LookupError, "set before the throw");
        throw py::error_already_set();
    }
    if (hn::compare(kind, HN_NAME("glue"), Py_EQ)) hn::raise(PyExc_KeyError, kind);  // thrown in the library
    throw 42;
}

}  // namespace

HN_MODULE(_gluetest, m, S) {
    m.attr("__harnit_infra__") = true;
    hn::def_function<&scripted>(m, "scripted", "script, /");
    hn::def_function<&handling>(m, "handling", "exc, fn, /");
    hn::def_function<&caller>(m, "caller", "depth=0");
    hn::def_function<&bound>(m, "bound", "a, /, b=None, *args, **kwargs");
    hn::def_function<&bind_plain>(m, "bind_plain", "alpha, beta, gamma");
    hn::def_function<&bind_defaults>(m, "bind_defaults", "alpha, beta=2, *, gamma, delta=4");
    hn::def_function<&bind_posonly>(m, "bind_posonly", "alpha, beta, /, gamma=3");
    hn::def_function<&bind_star>(m, "bind_star", "*args, offset=0, **kwargs");
    hn::def_function<&bind_many>(m, "bind_many", "alpha, beta, gamma=3, delta=4, epsilon=5");
    hn::def_function<&bind_kw>(m, "bind_kw", "**kwargs");
    hn::def_function<&bind_none>(m, "bind_none", "");
    hn::def_function<&modattr>(m, "modattr", "module, name, /");
    hn::def_function<&read_global>(m, "read_global", "name, /");
    m.attr("probe") = "initial";
    m.attr("_probe") = "private";
    hn::def_lazy_attrs(m, {{"lazy_json", "json"},
                           {"lazy_dumps", "json", "dumps"},
                           {"lazy_missing", "zelvo.harnit._no_such_module"}});
    ++g_inits;
    hn::def_function<&inits>(m, "inits", "");
    hn::def_function<&keep_class>(m, "keep_class", "cls, /, *names");
    hn::def_function<&make_kept>(m, "make_kept", "number, cls, /, *args, **kwargs");
    hn::def_function<&plain_init>(m, "plain_init", "cls, /");
    hn::def_function<&new_object>(m, "new_object", "cls, /");
    hn::def_function<&new_pair>(m, "new_pair", "cls, a, b, /");
    hn::def_function<&next_in_mro>(m, "next_in_mro", "obj, after, name, /");
    hn::def_function<&type_lookup>(m, "type_lookup", "cls, name, /");
    hn::def_function<&throw_cpp>(m, "throw_cpp", "kind, /");
}
