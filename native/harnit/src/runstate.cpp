// The run-state seams (see <harnit/runstate.hpp>).
#include <harnit/runstate.hpp>

namespace harnit {

namespace {
hn::Lazy g_runtime{"zelvo.harnit.runtime"};
bool g_bases_tried = false;  // the processor base class was looked for

py::object registered(py::handle runtime, py::handle name) {
    py::object value = hn::getattr_opt(runtime, name);
    if (value && value.is_none()) return py::object();
    return value;
}
}  // namespace

py::object discovered(py::handle self, py::handle runtime, py::handle kind) {
    py::object registered = hn::steal(PyObject_GetAttr(runtime.attr(HN_NAME("discoverer")).ptr(), kind.ptr()));
    py::object discoverer = hn::getattr_opt(self, HN_NAME("discoverer"));
    if (!discoverer) discoverer = registered;
    return hn::steal(PyObject_GetIter(hn::call(discoverer, {self}).ptr()));
}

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
