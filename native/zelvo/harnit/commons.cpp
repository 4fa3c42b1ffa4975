// zelvo.harnit.commons: the common setup and the common cleanup of a test
// script, two containers of subsections with fixed uids.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Common = nullptr;
    PyObject *kinds[2] = {nullptr, nullptr};  // CommonSetup, CommonCleanup
    PyObject *uid_property = nullptr;  // TestItem's uid property
    // read at call time: module attributes a test or a user may patch
    hn::Global runtime{this, "runtime"};
} S;

py::object common_iter(py::handle self) {
    return harnit::discovered(self, S.runtime(), HN_NAME("common"));
}

void common_init(py::handle self, py::handle uid, py::tuple args, py::dict kwargs) {
    py::dict kw = hn::copy_dict(kwargs);
    kw[HN_NAME("uid")] = uid;
    hn::super_call_args(S.Common, self, HN_NAME("__init__"), args, kw);
}

constexpr const char *kUids[] = {"common_setup", "common_cleanup"};
constexpr const char *kTexts[] = {"common setup", "common cleanup"};

template <int K> void fixed_init(py::handle self, py::tuple args, py::dict kwargs) {
    if (kwargs.contains(HN_NAME("uid"))) {
        PyErr_SetString(PyExc_TypeError, "__init__() got multiple values for keyword argument 'uid'");
        hn::throw_error();
    }
    py::dict kw = hn::copy_dict(kwargs);
    kw[HN_NAME("uid")] = py::str(kUids[K]);
    hn::super_call_args(S.kinds[K], self, HN_NAME("__init__"), args, kw);
}

// The fixed uid is an id object like every item's (its path through the
// parent, a settable `list`); assigning another uid keeps the fixed text.
template <int K> void fixed_uid_set(py::handle self, py::handle) {
    hn::call_method(S.uid_property, HN_NAME("__set__"), {self, py::str(kUids[K])});
}

template <int K> py::object fixed_uid(py::handle self) {
    py::dict dict = hn::instance_dict(self);
    py::object uid = hn::dict_get(dict, HN_NAME("uid"));
    if (!uid || !hn::isinstance(uid, hn::modattr(S.module, HN_NAME("TestableId")))) {
        fixed_uid_set<K>(self, py::none());
        uid = hn::dict_get(dict, HN_NAME("uid"));
    }
    return uid;
}
template <int K> py::object fixed_str(py::handle) { return py::str(kTexts[K]); }

}  // namespace

HN_MODULE(commons, m, S) {
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    m.attr("TestContainer") = hn::import("zelvo.harnit.container").attr("TestContainer");
    m.attr(harnit::kInfra) = true;
    m.attr("TestableId") = hn::import("zelvo.results").attr("TestableId");
    S.uid_property = hn::keep(py::object(hn::import("zelvo.harnit.base").attr("TestItem").attr("__dict__")["uid"]));
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));

    py::object common = hn::new_class(m, "Common", py::make_tuple(m.attr("TestContainer")), py::dict(),
                                      "Base of the common setup and the common cleanup: a container\n"
                                      "of subsections, found by the common discoverer.");
    S.Common = hn::keep(common);
    hn::def_fast<&common_iter>(common, "__iter__", "");
    hn::def_fast<&common_init>(common, "__init__", "uid=None, *args, **kwargs");

    const char *docs[] = {"The common setup of a test script: subsections that run before\n"
                          "every test case (connecting to devices, initial configuration).",
                          "The common cleanup of a test script: subsections that run after\n"
                          "all test cases and remove what the script applied."};
    const char *names[] = {"CommonSetup", "CommonCleanup"};
    for (int k = 0; k < 2; ++k) {
        py::dict ns;
        ns[harnit::kUid] = kUids[k];
        ns[harnit::kContextType] = names[k];
        py::object cls = hn::new_class(m, names[k], py::make_tuple(common), ns, docs[k]);
        S.kinds[k] = hn::keep(cls);
    }
    hn::def_fast<&fixed_init<0>>(S.kinds[0], "__init__", "*args, **kwargs");
    hn::def_property<&fixed_uid<0>, &fixed_uid_set<0>>(S.kinds[0], "uid", "Always \"common_setup\".");
    hn::def_fast<&fixed_str<0>>(S.kinds[0], "__str__", "");
    hn::def_fast<&fixed_init<1>>(S.kinds[1], "__init__", "*args, **kwargs");
    hn::def_property<&fixed_uid<1>, &fixed_uid_set<1>>(S.kinds[1], "uid", "Always \"common_cleanup\".");
    hn::def_fast<&fixed_str<1>>(S.kinds[1], "__str__", "");
}
