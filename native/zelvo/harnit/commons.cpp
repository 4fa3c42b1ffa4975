// zelvo.harnit.commons: the common setup and the common cleanup of a test
// script, two containers of subsections with fixed uids.
#include <harnit/layer.hpp>

namespace {

PyObject *g_module = nullptr;
PyObject *g_Common = nullptr;
PyObject *g_kinds[2] = {nullptr, nullptr};  // CommonSetup, CommonCleanup

py::object global(py::handle name) { return hn::modattr(g_module, name); }

py::object common_iter(py::handle self) {
    return harnit::discovered(self, global(HN_NAME("runtime")), HN_NAME("common"));
}

void common_init(py::handle self, py::handle uid, py::tuple args, py::dict kwargs) {
    py::dict kw = hn::copy_dict(kwargs);
    kw[HN_NAME("uid")] = uid;
    harnit::super_call_args(g_Common, self, HN_NAME("__init__"), args, kw);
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
    harnit::super_call_args(g_kinds[K], self, HN_NAME("__init__"), args, kw);
}

PyObject *g_uid_property = nullptr;  // TestItem's uid property

// The fixed uid is an id object like every item's (its path through the
// parent, a settable `list`); assigning another uid keeps the fixed text.
template <int K> void fixed_uid_set(py::handle self, py::handle) {
    hn::call_method(g_uid_property, HN_NAME("__set__"), {self, py::str(kUids[K])});
}

template <int K> py::object fixed_uid(py::handle self) {
    py::dict dict = hn::instance_dict(self);
    py::object uid = hn::dict_get(dict, HN_NAME("uid"));
    if (!uid || !hn::isinstance(uid, hn::modattr(g_module, HN_NAME("TestableId")))) {
        fixed_uid_set<K>(self, py::none());
        uid = hn::dict_get(dict, HN_NAME("uid"));
    }
    return uid;
}
template <int K> py::object fixed_str(py::handle) { return py::str(kTexts[K]); }

}  // namespace

HN_MODULE(commons, m) {
    g_module = hn::keep(m);
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    m.attr("TestContainer") = hn::import("zelvo.harnit.container").attr("TestContainer");
    m.attr("__harnit_infra__") = true;
    m.attr("TestableId") = hn::import("zelvo.results").attr("TestableId");
    g_uid_property = hn::keep(py::object(hn::import("zelvo.harnit.base").attr("TestItem").attr("__dict__")["uid"]));
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));

    py::object common = hn::new_class(m, "Common", py::make_tuple(m.attr("TestContainer")), py::dict(),
                                      "Base of the common setup and the common cleanup: a container\n"
                                      "of subsections, found by the common discoverer.");
    g_Common = hn::keep(common);
    hn::def_fast<&common_iter>(common, "__iter__", "");
    hn::def_fast<&common_init>(common, "__init__", "uid=None, *args, **kwargs");

    const char *docs[] = {"The common setup of a test script: subsections that run before\n"
                          "every test case (connecting to devices, initial configuration).",
                          "The common cleanup of a test script: subsections that run after\n"
                          "all test cases and remove what the script applied."};
    const char *names[] = {"CommonSetup", "CommonCleanup"};
    for (int k = 0; k < 2; ++k) {
        py::dict ns;
        ns["__uid__"] = kUids[k];
        ns["__context_type__"] = names[k];
        py::object cls = hn::new_class(m, names[k], py::make_tuple(common), ns, docs[k]);
        g_kinds[k] = hn::keep(cls);
    }
    hn::def_fast<&fixed_init<0>>(g_kinds[0], "__init__", "*args, **kwargs");
    hn::def_property<&fixed_uid<0>, &fixed_uid_set<0>>(g_kinds[0], "uid", "Always \"common_setup\".");
    hn::def_fast<&fixed_str<0>>(g_kinds[0], "__str__", "");
    hn::def_fast<&fixed_init<1>>(g_kinds[1], "__init__", "*args, **kwargs");
    hn::def_property<&fixed_uid<1>, &fixed_uid_set<1>>(g_kinds[1], "uid", "Always \"common_cleanup\".");
    hn::def_fast<&fixed_str<1>>(g_kinds[1], "__str__", "");
}
