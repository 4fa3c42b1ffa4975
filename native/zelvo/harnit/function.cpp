// zelvo.harnit.function: TestFunction, the run item around one section
// function of a test script.
//
// Calling it calls the wrapped function with its arguments bound by name
// from the item's parameter chain, the internal `section` and `steps`
// (weak proxies) included.
#include <hn/core.hpp>

namespace {

PyObject *g_module = nullptr;
PyObject *g_TestFunction = nullptr;

py::object global(py::handle name) { return hn::modattr(g_module, name); }

py::object proxy(py::handle obj) {
    return global(HN_NAME("weakref")).attr(HN_NAME("proxy"))(obj);
}

void tf_init(py::handle self, py::handle function, py::handle uid, py::tuple args, py::dict kwargs) {
    py::object own = hn::getattr_opt(function, HN_NAME("parameters"));
    if (!own) own = py::dict();
    py::object parameters = hn::dict_get(kwargs, HN_NAME("parameters"));
    if (!parameters) parameters = py::dict();
    parameters.attr(HN_NAME("update"))(own);  // the function's own values win

    py::object item_uid;
    if (hn::truthy(uid)) {
        item_uid = py::reinterpret_borrow<py::object>(uid);
    } else {
        py::object name = function.attr(HN_NAME("__name__"));
        item_uid = hn::getattr_opt(function, HN_NAME("uid"));
        if (!item_uid) item_uid = name;
    }
    py::object doc = function.attr(HN_NAME("__doc__"));
    py::object description = hn::getattr_opt(function, HN_NAME("description"));
    if (!description) description = doc;
    if (kwargs.contains(HN_NAME("description"))) {
        PyErr_SetString(PyExc_TypeError, "__init__() got multiple values for keyword argument 'description'");
        hn::throw_error();
    }
    py::dict kw;
    kw[HN_NAME("uid")] = item_uid;
    kw[HN_NAME("description")] = description;
    for (auto item : kwargs) kw[item.first] = item.second;
    kw[HN_NAME("parameters")] = parameters;
    PyObject *r = PyObject_Call(hn::super(g_TestFunction, self).attr(HN_NAME("__init__")).ptr(), args.ptr(),
                                kw.ptr());
    if (!r) hn::throw_error();
    Py_DECREF(r);

    hn::set_attr(self, HN_NAME("function"), function);
    py::object steps = hn::call_kw(global(HN_NAME("Steps")), {}, {{HN_NAME("parent"), self}});
    hn::set_attr(self, HN_NAME("steps"), steps);
    py::object internal = self.attr(HN_NAME("parameters")).attr(HN_NAME("internal"));
    py::object section_proxy = proxy(self);
    py::object steps_proxy = proxy(steps);
    hn::call_method_kw(internal, HN_NAME("update"), {},
                       {{HN_NAME("section"), section_proxy}, {HN_NAME("steps"), steps_proxy}});
}

py::object tf_source(py::handle self) { return self.attr(HN_NAME("function")).attr(HN_NAME("source")); }

// The class that defines the wrapped method: for a method bound to a class
// that class's method resolution order is searched, for one bound to an
// instance the instance's class's.
py::object tf_defining_class(py::handle self) {
    py::object function = self.attr(HN_NAME("function"));
    py::object bound_to = hn::getattr_opt(function, HN_NAME("__self__"));
    if (!bound_to) return py::none();
    py::handle target = PyType_Check(bound_to.ptr()) ? py::handle(bound_to)
                                                     : py::handle(reinterpret_cast<PyObject *>(Py_TYPE(bound_to.ptr())));
    py::object name = function.attr(HN_NAME("__name__"));
    py::object mro = global(HN_NAME("inspect")).attr(HN_NAME("getmro"))(target);
    for (py::handle cls : mro) {
        py::object d = cls.attr(HN_NAME("__dict__"));
        int rc = PySequence_Contains(d.ptr(), name.ptr());
        if (rc < 0) hn::throw_error();
        if (rc) return py::reinterpret_borrow<py::object>(cls);
    }
    return py::none();
}

py::object tf_eq(py::handle self, py::handle other) {
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::bool_(false);
    py::object a = self.attr(HN_NAME("function"));
    py::object b = other.attr(HN_NAME("function"));
    PyObject *r = PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ);
    if (!r) hn::throw_error();
    py::object same = py::reinterpret_steal<py::object>(r);
    if (!hn::truthy(same)) return same;
    return global(HN_NAME("TestItem")).attr(HN_NAME("__eq__"))(self, other);
}

py::object tf_call(py::handle self, py::dict parameters) {
    py::object chain = self.attr(HN_NAME("parameters"));
    chain.attr(HN_NAME("update"))(parameters);
    py::object bound = self.attr(HN_NAME("apply_parameters"))(self.attr(HN_NAME("function")), chain);
    return bound();
}

py::object tf_hash(py::handle self) { return global(HN_NAME("TestItem")).attr(HN_NAME("__hash__"))(self); }

}  // namespace

HN_MODULE(function, m) {
    g_module = hn::keep(m);
    m.attr("weakref") = hn::import("weakref");
    m.attr("TestItem") = hn::import("zelvo.harnit.base").attr("TestItem");
    m.attr("__harnit_infra__") = true;
    // the steps package is heavier than this module, inspect costs milliseconds
    hn::def_lazy_attrs(m, {{"Steps", "zelvo.harnit.steps", "Steps"}, {"inspect", "inspect"}});

    py::object cls = hn::new_class(m, "TestFunction", py::make_tuple(m.attr("TestItem")), py::dict(),
                                   "A section function as a run item.\n\n"
                                   "Calling it calls the function with its arguments bound by name\n"
                                   "from the item's parameters and returns what the function returns.");
    g_TestFunction = hn::keep(cls);
    hn::def_fast<&tf_init>(cls, "__init__", "function, uid=None, *args, **kwargs");
    hn::def_property_readonly<&tf_source>(cls, "source", "Where the section function is defined.");
    hn::def_property_readonly<&tf_defining_class>(cls, "defining_class",
                                                  "The class whose body defines the wrapped method, or None.");
    hn::def_fast<&tf_eq>(cls, "__eq__", "other, /");
    hn::def_fast<&tf_call>(cls, "__call__", "**parameters");
    hn::def_fast<&tf_hash>(cls, "__hash__", "");
}
