// The report context (see <harnit/protocol.hpp>).
#include <harnit/protocol.hpp>
#include <hn/lookup.hpp>

namespace harnit {

namespace detail {
void enter(py::handle item, py::object &exit) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(item.ptr()));
    py::object enter = hn::special_method(type, HN_NAME("__enter__"));
    exit = hn::special_method(type, HN_NAME("__exit__"));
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

bool report_flag(py::handle item, bool missing) {
    // a method (the steps report of Steps, unless the instance has its own
    // `report`) is true: told without making the bound method
    PyObject *found = nullptr;
    int method = hn::cpython::get_method(item.ptr(), HN_NAME("report").ptr(), &found);
    py::object report = py::reinterpret_steal<py::object>(found);
    if (method) return true;
    if (!report) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) hn::throw_error();
        PyErr_Clear();
        return missing;
    }
    return hn::truthy(report);
}

void run_within(py::handle item, py::handle executer) {
    within(item, [&] { hn::call_method(executer, HN_NAME("execute"), {item}); });
}

}  // namespace harnit
