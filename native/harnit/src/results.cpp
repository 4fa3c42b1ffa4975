// Results and their roll-up (see <harnit/results.hpp>).
#include <harnit/results.hpp>
#include <hn/cpython.hpp>

namespace harnit {

namespace {

// The results package's own definitions, as its module made them: kept on
// first use (strong references, for the process), all null when the
// package does not define them as expected (everything then takes the
// ordinary path).
struct Stock {
    bool tried = false;
    PyTypeObject *context = nullptr;  // TestResultContext
    PyObject *result = nullptr;       // its `result` property
    PyObject *enter = nullptr;        // its __enter__
    PyObject *exit = nullptr;         // its __exit__
    PyObject *globals = nullptr;      // the dictionary its methods read their globals from
    PyTypeObject *result_type = nullptr;  // Result
    PyObject *add = nullptr;              // Result.__add__
    PyObject *object_class = nullptr;     // object.__class__
};
Stock g_stock;

PyObject *own_entry(PyObject *dict, const char *name) {
    PyObject *v = PyDict_GetItemString(dict, name);  // borrowed
    return v ? hn::keep(v) : nullptr;
}

const Stock &stock() {
    if (g_stock.tried) return g_stock;
    g_stock.tried = true;
    py::object module;
    try {
        module = hn::import("zelvo.results");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return g_stock;  // no results package: every context is read as found
    }
    py::object context = hn::getattr_opt(module, "TestResultContext");
    py::object result = hn::getattr_opt(module, "Result");
    if (!context || !PyType_Check(context.ptr()) || !result || !PyType_Check(result.ptr())) return g_stock;
    auto *type = reinterpret_cast<PyTypeObject *>(context.ptr());
    PyObject *dict = hn::cpython::type_dict(type);
    PyObject *property = PyDict_GetItemString(dict, "result");  // borrowed
    PyObject *enter = PyDict_GetItemString(dict, "__enter__");
    if (!property || Py_TYPE(property) != &PyProperty_Type || !enter || !PyFunction_Check(enter)) return g_stock;
    Stock s;
    s.tried = true;
    s.context = reinterpret_cast<PyTypeObject *>(hn::keep(context));
    s.result = hn::keep(property);
    s.enter = hn::keep(enter);
    s.exit = own_entry(dict, "__exit__");
    s.globals = hn::keep(PyFunction_GetGlobals(enter));
    s.result_type = reinterpret_cast<PyTypeObject *>(hn::keep(result));
    s.add = own_entry(hn::cpython::type_dict(s.result_type), "__add__");
    s.object_class = hn::keep(hn::cpython::type_lookup(&PyBaseObject_Type, HN_NAME("__class__").ptr()));
    g_stock = s;
    return g_stock;
}

// A global of the package's module (borrowed), null when it has none.
PyObject *package_global(const Stock &s, py::handle name) {
    PyObject *v = PyDict_GetItemWithError(s.globals, name.ptr());  // borrowed
    if (!v && PyErr_Occurred()) hn::throw_error();
    return v;
}

// Whether `obj.__class__ is cls` for an object of the exact class `cls`,
// without reading the attribute: its class keeps object's `__class__`.
bool plain_class(PyObject *obj, PyTypeObject *cls, const Stock &s) {
    return Py_TYPE(obj) == cls && hn::cpython::type_lookup(cls, HN_NAME("__class__").ptr()) == s.object_class;
}

// Whether the context's class reads and writes its attributes in the
// ordinary way and its `result` is the package's own.
bool stock_result(py::handle context, const Stock &s) {
    PyTypeObject *type = Py_TYPE(context.ptr());
    return s.result && hn::cpython::generic_getattr(type) && hn::cpython::generic_setattr(type) &&
           hn::cpython::type_lookup(type, HN_NAME("result").ptr()) == s.result;
}

bool is_zero(py::handle value) {
    int rc = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject *>(&PyLong_Type));
    if (rc < 0) hn::throw_error();
    return rc && hn::compare(value, hn::steal(PyLong_FromLong(0)), Py_EQ);
}

// The package's getter, as it reads:
//     total = self._result
//     if not self._children:
//         if total is None: return Passed
//         if total.__class__ is not Result and isinstance(total, int) and total == 0: return Passed
//         return total
//     if total is None: total = 0
//     for child in self._children: total = total + child.result
//     if isinstance(total, int) and total == 0: return Passed
//     return total
py::object own_result(py::handle context, const Stock &s) {
    py::object total = context.attr(HN_NAME("_result"));
    py::object children = context.attr(HN_NAME("_children"));
    // the globals the getter reads, each when it reads it (a missing one:
    // the package's own NameError)
    auto global = [&](py::handle name) -> py::object {
        PyObject *v = package_global(s, name);
        if (!v) return context.attr(HN_NAME("result"));
        return py::reinterpret_borrow<py::object>(v);
    };
    if (!hn::truthy(children)) {
        if (total.is_none()) return global(HN_NAME("Passed"));
        // a result of the package's own class, as it is the usual case
        if (plain_class(total.ptr(), s.result_type, s) &&
            package_global(s, HN_NAME("Result")) == reinterpret_cast<PyObject *>(s.result_type))
            return total;
        py::object cls = total.attr(HN_NAME("__class__"));
        if (cls.ptr() != global(HN_NAME("Result")).ptr() && is_zero(total)) return global(HN_NAME("Passed"));
        return total;
    }
    if (total.is_none()) total = hn::steal(PyLong_FromLong(0));
    {
        py::object it = hn::steal(PyObject_GetIter(children.ptr()));
        if (Py_EnterRecursiveCall(" in a result roll-up")) hn::throw_error();
        try {
            while (PyObject *next = PyIter_Next(it.ptr())) {
                py::object child = py::reinterpret_steal<py::object>(next);
                total = add(total, context_result(child));
            }
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        if (PyErr_Occurred()) hn::throw_error();
    }
    if (is_zero(total)) return global(HN_NAME("Passed"));
    return total;
}

}  // namespace

py::object add(py::handle a, py::handle b) {
    const Stock &s = stock();
    // two results of the package's own class with its own __add__:
    //     if other.__class__ is Result: return other if other._rank > self._rank else self
    PyTypeObject *type = s.result_type;
    if (type && Py_TYPE(a.ptr()) == type && plain_class(b.ptr(), type, s) && hn::cpython::generic_getattr(type) &&
        hn::cpython::type_lookup(type, HN_NAME("__add__").ptr()) == s.add &&
        package_global(s, HN_NAME("Result")) == reinterpret_cast<PyObject *>(type)) {
        py::object mine = a.attr(HN_NAME("_rank"));
        py::object theirs = b.attr(HN_NAME("_rank"));
        return py::reinterpret_borrow<py::object>(hn::compare(theirs, mine, Py_GT) ? b : a);
    }
    return hn::steal(PyNumber_Add(a.ptr(), b.ptr()));
}

py::object context_result(py::handle context) {
    const Stock &s = stock();
    if (stock_result(context, s)) return own_result(context, s);
    return context.attr(HN_NAME("result"));
}

void set_context_result(py::handle context, py::handle value) {
    const Stock &s = stock();
    // the package's setter: self._result = value
    hn::set_attr(context, stock_result(context, s) ? HN_NAME("_result") : HN_NAME("result"), value);
}

bool context_enter(py::handle context, PyObject *found) {
    const Stock &s = stock();
    PyTypeObject *type = Py_TYPE(context.ptr());
    if (!found || found != s.enter || !hn::cpython::generic_getattr(type) || !hn::cpython::generic_setattr(type))
        return false;
    PyObject *base = package_global(s, HN_NAME("TestResultContext"));
    if (!base) return false;
    auto is_context = [&](py::handle obj) {
        int rc = PyObject_IsInstance(obj.ptr(), base);
        if (rc < 0) hn::throw_error();
        return rc != 0;
    };
    // the package's method, as it reads:
    //     parent = self.parent
    //     if not self._joined and isinstance(parent, TestResultContext):
    //         children = parent._children
    //         if children.__class__ is list: children.append(self)
    //         else: parent._children = [self]
    //         self._joined = True
    py::object parent = context.attr(HN_NAME("parent"));
    if (!hn::truthy(context.attr(HN_NAME("_joined"))) && is_context(parent)) {
        py::object children = parent.attr(HN_NAME("_children"));
        if (Py_TYPE(children.ptr()) == &PyList_Type) {
            if (PyList_Append(children.ptr(), context.ptr()) < 0) hn::throw_error();
        } else if (children.attr(HN_NAME("__class__")).ptr() == reinterpret_cast<PyObject *>(&PyList_Type)) {
            hn::call_method(children, HN_NAME("append"), {context});
        } else {
            py::object own = hn::steal(PyList_New(1));
            PyList_SET_ITEM(own.ptr(), 0, Py_NewRef(context.ptr()));
            hn::set_attr(parent, HN_NAME("_children"), own);
        }
        hn::set_attr(context, HN_NAME("_joined"), py::bool_(true));
    }
    //     the nearest reporter above: parent.reporter, a missing one read
    //     as None, up the contexts
    py::object above = py::none();
    while (!parent.is_none()) {
        py::object found_reporter = hn::getattr_opt(parent, HN_NAME("reporter"));
        above = found_reporter ? found_reporter : py::none();
        if (!above.is_none() || !is_context(parent)) break;
        parent = parent.attr(HN_NAME("parent"));
    }
    //     if above is not None:
    //         reporter = above.child(self); self.reporter = reporter; reporter.start()
    if (!above.is_none()) {
        py::object reporter = hn::call_method(above, HN_NAME("child"), {context});
        hn::set_attr(context, HN_NAME("reporter"), reporter);
        hn::call_method(reporter, HN_NAME("start"));
    }
    return true;
}

bool context_exit(py::handle context, PyObject *found, py::handle exc_type, py::handle exc_value,
                  py::handle traceback) {
    const Stock &s = stock();
    PyTypeObject *type = Py_TYPE(context.ptr());
    if (!found || found != s.exit || !hn::cpython::generic_getattr(type)) return false;
    // reporter = self.reporter; if reporter is not None: reporter.stop(exc_type, exc_value, traceback)
    py::object reporter = context.attr(HN_NAME("reporter"));
    if (!reporter.is_none()) hn::call_method(reporter, HN_NAME("stop"), {exc_type, exc_value, traceback});
    return true;
}

const ResultKind kResultKinds[kResultKindCount] = {
    {"passed", "Passed", "HarnitPassedSignal", "HarnitStepPassedSignal"},
    {"failed", "Failed", "HarnitFailedSignal", "HarnitStepFailedSignal"},
    {"errored", "Errored", "HarnitErroredSignal", "HarnitStepErroredSignal"},
    {"skipped", "Skipped", "HarnitSkippedSignal", "HarnitStepSkippedSignal"},
    {"blocked", "Blocked", "HarnitBlockedSignal", "HarnitStepBlockedSignal"},
    {"aborted", "Aborted", "HarnitAbortedSignal", "HarnitStepAbortedSignal"},
    {"passx", "Passx", "HarnitPassxSignal", "HarnitStepPassxSignal"},
};

py::handle result_name(int kind) {
    static PyObject *names[kResultKindCount] = {};
    if (!names[kind]) names[kind] = hn::intern(kResultKinds[kind].result);
    return names[kind];
}

py::object add_to(py::handle a, py::handle b) {
    if (!a || a.is_none()) return py::reinterpret_borrow<py::object>(b);
    return add(a, b);
}

py::object rollup(py::handle results) {
    py::object total;
    py::object it = hn::steal(PyObject_GetIter(results.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object r = py::reinterpret_steal<py::object>(next);
        if (r.is_none()) continue;
        total = total ? add(total, r) : std::move(r);
    }
    if (PyErr_Occurred()) hn::throw_error();
    return total;
}

py::object steps_rollup(py::handle item) {
    py::object steps = hn::getattr_opt(item, HN_NAME("steps"));
    if (!steps || steps.is_none()) return py::object();
    py::object children = hn::getattr_opt(steps, HN_NAME("steps"));
    if (!children || children.is_none()) return py::object();
    py::object total;
    for (py::handle step : children) {
        py::object r = context_result(step);
        if (r.is_none()) continue;
        total = total ? add(total, r) : std::move(r);
    }
    return total;
}

}  // namespace harnit
