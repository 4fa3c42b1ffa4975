// zelvo.harnit.container: TestContainer, the base of every section that
// holds other sections (the common setup and cleanup, the test cases).
//
// Iterating a container yields its children from its discoverer; calling
// it runs each child inside the child's report context through the
// executer and returns the container's rolled-up result.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *TestContainer = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global Errored{this, "Errored"};
    hn::Global executer{this, "executer"};
    hn::Global runtime{this, "runtime"};
    hn::Global TestItem{this, "TestItem"};
} S;

[[noreturn]] void duplicate_keyword(const char *function, const char *name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%s'", function, name);
    hn::throw_error();
}

void container_init(py::handle self, py::handle uid, py::tuple args, py::dict kwargs) {
    py::object text;
    if (hn::truthy(uid)) {
        text = py::reinterpret_borrow<py::object>(uid);
    } else {
        text = hn::getattr_opt(self, HN_NAME("uid"));
        if (!text) text = py::reinterpret_borrow<py::object>(
                        reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr(HN_NAME("__name__"));
    }
    if (!PyUnicode_Check(text.ptr())) text = py::str(text);
    py::object description = hn::getattr_opt(self, HN_NAME("description"));
    if (!description) description = self.attr(HN_NAME("__doc__"));
    if (kwargs.contains(HN_NAME("description"))) duplicate_keyword("__init__", "description");
    py::dict kw = hn::copy_dict(kwargs);
    kw[HN_NAME("uid")] = text;
    kw[HN_NAME("description")] = description;
    hn::super_call_args(S.TestContainer, self, HN_NAME("__init__"), args, kw);
}

bool container_eq(py::handle self, py::handle other) {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return false;
    py::object base_eq = S.TestItem().attr(HN_NAME("__eq__"));
    py::object r = base_eq(self, other);
    if (r.ptr() == Py_NotImplemented) return false;
    return hn::truthy(r);
}

py::object container_hash(py::handle self) {
    return S.TestItem().attr(HN_NAME("__hash__"))(self);
}

py::object container_iter(py::handle self) {
    return harnit::discovered(self, S.runtime(), HN_NAME("probant"));
}

// The child runs through the executer inside its own report context.
void run_child(py::handle child) { harnit::run_within(child, S.executer()); }

py::object container_call(py::handle self, py::dict parameters) {
    self.attr(HN_NAME("parameters")).attr(HN_NAME("update"))(parameters);
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(self.ptr()));
    if (!it) hn::throw_error();
    while (true) {
        PyObject *next = PyIter_Next(it.ptr());
        if (!next) {
            if (PyErr_Occurred()) hn::throw_error();
            break;
        }
        py::object child = py::reinterpret_steal<py::object>(next);
        try {
            run_child(child);
        } catch (py::error_already_set &e) {
            py::object exc = e.value();
            harnit::Outcome outcome = harnit::classify(exc, harnit::Level::child);
            if (!outcome.swallow) throw;
            // the one result kind a child's run ends in here
            hn::set_attr(child, HN_NAME("result"), harnit::outcome_result(outcome, S.Errored(), exc));
        }
    }
    return self.attr(HN_NAME("result"));
}

}  // namespace

HN_MODULE(container, m, S) {
    m.attr("Errored") = hn::import("zelvo.results").attr("Errored");
    m.attr("DuplicateIDError") = hn::import("zelvo.reporter.exceptions").attr("DuplicateIDError");
    m.attr("executer") = hn::import("zelvo.harnit.executer");
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    py::object base = hn::import("zelvo.harnit.base");
    m.attr("TestItem") = base.attr("TestItem");
    m.attr("TestableMeta") = base.attr("TestableMeta");
    m.attr(harnit::kInfra) = true;

    py::object cls = hn::new_class(m, "TestContainer", py::make_tuple(m.attr("TestItem")), py::dict(),
                                   "Base of every section that holds other sections.\n\n"
                                   "Iterating it yields its children, found by its discoverer;\n"
                                   "calling it runs them through the executer, each inside its own\n"
                                   "report context, and returns the rolled-up result.",
                                   m.attr("TestableMeta"));
    S.TestContainer = hn::keep(cls);
    hn::def_fast<&container_init>(cls, "__init__", "uid=None, *args, **kwargs");
    hn::def_fast<&container_eq>(cls, "__eq__", "other, /");
    hn::def_fast<&container_call>(cls, "__call__", "**parameters");
    hn::def_fast<&container_iter>(cls, "__iter__", "");
    hn::def_fast<&container_hash>(cls, "__hash__", "");
}
