// zelvo.harnit._gluetest: the glue's own test module, built only for the
// test environment.  It exposes the glue's pieces as small functions so the
// tests drive them from Python: native generator bodies, the handled-
// exception guard, the caller lookup, module globals and lazy module
// attributes.
#include <hn/core.hpp>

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

// A module global as the glue's modules read theirs.
py::object modattr(py::handle, py::handle module, py::handle name) { return hn::modattr(module.ptr(), name); }

// How many times the module's init ran in this process.
int g_inits = 0;
py::object inits(py::handle) { return py::int_(g_inits); }

}  // namespace

HN_MODULE(_gluetest, m) {
    m.attr("__harnit_infra__") = true;
    hn::def_function<&scripted>(m, "scripted", "script, /");
    hn::def_function<&handling>(m, "handling", "exc, fn, /");
    hn::def_function<&caller>(m, "caller", "depth=0");
    hn::def_function<&bound>(m, "bound", "a, /, b=None, *args, **kwargs");
    hn::def_function<&modattr>(m, "modattr", "module, name, /");
    hn::def_lazy_attrs(m, {{"lazy_json", "json"},
                           {"lazy_dumps", "json", "dumps"},
                           {"lazy_missing", "zelvo.harnit._no_such_module"}});
    ++g_inits;
    hn::def_function<&inits>(m, "inits", "");
}
