// The harness's shared layer: result kinds and roll-up, the exceptions that
// pass through, report contexts, discoverer iteration and the processor
// seams of the run state.
#include <harnit/core.hpp>

namespace harnit {

const ResultKind kResultKinds[kResultKindCount] = {
    {"passed", "Passed", "HarnitPassedSignal", "HarnitStepPassedSignal"},
    {"failed", "Failed", "HarnitFailedSignal", "HarnitStepFailedSignal"},
    {"errored", "Errored", "HarnitErroredSignal", "HarnitStepErroredSignal"},
    {"skipped", "Skipped", "HarnitSkippedSignal", "HarnitStepSkippedSignal"},
    {"blocked", "Blocked", "HarnitBlockedSignal", "HarnitStepBlockedSignal"},
    {"aborted", "Aborted", "HarnitAbortedSignal", "HarnitStepAbortedSignal"},
    {"passx", "Passx", "HarnitPassxSignal", "HarnitStepPassxSignal"},
};

namespace {
hn::Lazy g_DuplicateIDError{"zelvo.reporter.exceptions", "DuplicateIDError"};
hn::Lazy g_runtime{"zelvo.harnit.runtime"};
bool g_bases_tried = false;  // the processor base class was looked for
}  // namespace

// ------------------------------------------------------------ results
py::object add(py::handle a, py::handle b) { return hn::steal(PyNumber_Add(a.ptr(), b.ptr())); }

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

// ------------------------------------------------------- pass-through
bool is_interrupt(py::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SystemExit);
}

bool is_duplicate_id(py::error_already_set &e) { return e.matches(g_DuplicateIDError.get()); }

bool passes_through(py::error_already_set &e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || is_duplicate_id(e);
}

// ------------------------------------------------------------- items
namespace detail {
void enter(py::handle item, py::object &exit) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(item.ptr()));
    py::object enter = type.attr(HN_NAME("__enter__"));
    exit = type.attr(HN_NAME("__exit__"));
    hn::call(enter, {item});
}

bool exit_with(py::handle item, py::handle exit, py::handle exc) {
    py::object suppress;
    {
        // An exception raised in native code may carry no traceback:
        // __exit__ then gets None, as a `with` statement passes it.
        py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
        hn::Handling handling(exc);
        suppress = hn::call(exit, {item, type, exc, tb ? py::handle(tb) : hn::none()});
    }
    return hn::truthy(suppress);
}

void exit_clean(py::handle item, py::handle exit) { hn::call(exit, {item, hn::none(), hn::none(), hn::none()}); }
}  // namespace detail

void run_within(py::handle item, py::handle executer) {
    within(item, [&] { hn::call_method(executer, HN_NAME("execute"), {item}); });
}

py::object discovered(py::handle self, py::handle runtime, py::handle kind) {
    py::object registered = hn::steal(PyObject_GetAttr(runtime.attr(HN_NAME("discoverer")).ptr(), kind.ptr()));
    py::object discoverer = hn::getattr_opt(self, HN_NAME("discoverer"));
    if (!discoverer) discoverer = registered;
    return hn::steal(PyObject_GetIter(hn::call(discoverer, {self}).ptr()));
}

// ---------------------------------------------------------- processors
namespace {
// `module.attr` imported, or a null object when (only) the module itself
// does not exist.
py::object import_optional(const char *module, const char *attr) {
    PyObject *m = PyImport_ImportModule(module);
    if (!m) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) hn::throw_error();
        py::object exc = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        py::object missing = hn::getattr_opt(exc, HN_NAME("name"));
        bool ours = missing && PyUnicode_Check(missing.ptr()) &&
                    PyUnicode_CompareWithASCIIString(missing.ptr(), module) == 0;
        if (!ours) hn::reraise(exc);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(m).attr(attr);
}

py::object registered(py::handle runtime, py::handle name) {
    py::object value = hn::getattr_opt(runtime, name);
    if (value && value.is_none()) return py::object();
    return value;
}
}  // namespace

bool is_processor(py::handle item) {
    // On every result set and report context: read straight from the run
    // state's namespace (a plain module dict).
    py::handle runtime = g_runtime.get();
    PyObject *names = PyModule_GetDict(runtime.ptr());  // borrowed
    PyObject *base = names ? PyDict_GetItemWithError(names, HN_NAME("processor_base").ptr()) : nullptr;
    if (!base && PyErr_Occurred()) hn::throw_error();
    if (base && base != Py_None) return hn::isinstance(item, base);
    if (g_bases_tried) return false;
    g_bases_tried = true;
    py::object found = import_optional("zelvo.harnit.processors.bases", "BaseProcessor");
    if (!found) return false;
    hn::set_attr(runtime, HN_NAME("processor_base"), found);
    return hn::isinstance(item, found);
}

py::object processor_handler(py::handle runtime) {
    py::object handler = registered(runtime, HN_NAME("processor_handler"));
    if (handler) return handler;
    handler = hn::import("zelvo.harnit.processors.handler").attr(HN_NAME("ProcessorHandler"));
    // importing the package may have registered one already
    py::object now = registered(runtime, HN_NAME("processor_handler"));
    if (now) return now;
    hn::set_attr(runtime, HN_NAME("processor_handler"), handler);
    return handler;
}

}  // namespace harnit
