// Results and their roll-up (see <harnit/results.hpp>).
#include <harnit/results.hpp>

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

py::handle result_name(int kind) {
    static PyObject *names[kResultKindCount] = {};
    if (!names[kind]) names[kind] = hn::intern(kResultKinds[kind].result);
    return names[kind];
}

py::object add(py::handle a, py::handle b) { return hn::steal(PyNumber_Add(a.ptr(), b.ptr())); }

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
        py::object r = step.attr(HN_NAME("result"));
        if (r.is_none()) continue;
        total = total ? add(total, r) : std::move(r);
    }
    return total;
}

}  // namespace harnit
