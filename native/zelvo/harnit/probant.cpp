// zelvo.harnit.probant: Probant, the test-case container a script derives
// from once per test case.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Probant = nullptr;
} S;

void probant_init(py::handle self, py::tuple args, py::dict kwargs) {
    hn::super_call_args(S.Probant, self, HN_NAME("__init__"), args, kwargs);
    py::object groups = hn::getattr_opt(self, HN_NAME("groups"));
    if (!groups)
        groups = py::list();
    else if (PyUnicode_Check(groups.ptr())) {
        py::list one;  // a text names one group, not one group per letter
        one.append(groups);
        groups = one;
    }
    hn::set_attr(self, HN_NAME("groups"), groups);
    hn::set_attr(self, HN_NAME("probant_type"), py::str("harnit"));
}

py::object probant_str(py::handle self) {
    return py::str("probant {}").format(py::str(self.attr(HN_NAME("uid"))));
}

}  // namespace

HN_MODULE(probant, m, S) {
    m.attr("logging") = hn::import("logging");
    m.attr("TestContainer") = hn::import("zelvo.harnit.container").attr("TestContainer");
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr(harnit::kInfra) = true;
    py::dict ns;
    ns[harnit::kContextType] = "Probant";
    py::object cls = hn::new_class(m, "Probant", py::make_tuple(m.attr("TestContainer")), ns,
                                   "A test case: at most one setup section, any number of test\n"
                                   "sections and at most one cleanup section.");
    S.Probant = hn::keep(cls);
    hn::def_fast<&probant_init>(cls, "__init__", "*args, **kwargs");
    hn::def_fast<&probant_str>(cls, "__str__", "");
}
