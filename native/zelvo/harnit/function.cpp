// zelvo.harnit.function: TestFunction, the run item around one section
// function of a test script.
//
// Calling it calls the wrapped function with its arguments bound by name
// from the item's parameter chain, the internal `section` and `steps`
// (weak proxies) included.
#include <hn/asdefined.hpp>
#include <harnit/protocol.hpp>
#include <hn/core.hpp>
#include <hn/cpython.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *TestFunction = nullptr;
    PyObject *weakref = nullptr;      // the weakref module
    PyObject *stock_proxy = nullptr;  // weakref.proxy as loaded
    PyObject *ParameterMap = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global inspect{this, "inspect"};
    hn::Global Steps{this, "Steps"};
    hn::Global TestItem{this, "TestItem"};
    hn::Global weakref_attr{this, "weakref"};
    // loaded on first use
    hn::Lazy chain{"collections", "ChainMap"};
} S;

// The module's `weakref.proxy` when it has been replaced, else null (the
// stock one is made straight).
py::object replaced_proxy() {
    py::object weakref = S.weakref_attr();
    if (weakref.ptr() == S.weakref) {
        py::object fn = hn::getattr_opt(weakref, HN_NAME("proxy"));
        if (fn && fn.ptr() == S.stock_proxy) return py::object();
    }
    return weakref.attr(HN_NAME("proxy"));
}

// weakref.proxy(obj) through `maker`, the replaced proxy or null.
py::object proxy(py::handle maker, py::handle obj) {
    if (!maker) return hn::steal(PyWeakref_NewProxy(obj.ptr(), nullptr));
    return hn::call(maker, {obj});
}

// The keywords an item passes on to the next initialiser, in the order a
// keyword dict would hold them.
struct Keywords {
    static constexpr Py_ssize_t kMax = 16;
    PyObject *names[kMax];   // borrowed: held by the caller's objects
    PyObject *values[kMax];  // borrowed, likewise
    Py_ssize_t size = 0;
    bool overflow = false;

    void set(PyObject *name, PyObject *value) {
        for (Py_ssize_t i = 0; i < size; ++i)
            if (names[i] == name || (PyUnicode_GET_LENGTH(names[i]) == PyUnicode_GET_LENGTH(name) &&
                                     PyUnicode_Compare(names[i], name) == 0)) {  // both exact texts
                values[i] = value;
                return;
            }
        if (size == kMax) {
            overflow = true;
            return;
        }
        names[size] = name;
        values[size++] = value;
    }
};

// The same keywords as a dict.
py::dict keyword_dict(py::handle kwargs, py::handle uid, py::handle description, py::handle parameters) {
    py::dict kw;
    kw[HN_NAME("uid")] = uid;
    kw[HN_NAME("description")] = description;
    for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) kw[item.first] = item.second;
    kw[HN_NAME("parameters")] = parameters;
    return kw;
}

// super(TestFunction, self).__init__(*args, **kw), called straight when the
// next class's __init__ is a function or method descriptor.  `kw` is built
// only for the general call; the straight one takes the keywords as names
// and values (`plain` false when they could not all be kept so).
void super_init(py::handle self, py::tuple args, const Keywords &keywords, bool plain, py::handle kwargs,
                py::handle uid, py::handle description, py::handle parameters) {
    auto kw = [&] { return keyword_dict(kwargs, uid, description, parameters); };
    PyObject *found = hn::next_in_mro(Py_TYPE(self.ptr()), S.TestFunction, HN_NAME("__init__").ptr());  // borrowed
    Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
    PyObject *r;
    if (found && nargs < 8 &&
        (PyFunction_Check(found) || PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR))) {
        py::object fn = py::reinterpret_borrow<py::object>(found);
        if (plain) {
            PyObject *argv[9 + Keywords::kMax];
            argv[0] = self.ptr();
            for (Py_ssize_t i = 0; i < nargs; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
            PyObject *names = PyTuple_New(keywords.size);
            if (!names) hn::throw_error();
            py::object keep = py::reinterpret_steal<py::object>(names);
            for (Py_ssize_t i = 0; i < keywords.size; ++i) {
                PyTuple_SET_ITEM(names, i, Py_NewRef(keywords.names[i]));
                argv[nargs + 1 + i] = keywords.values[i];
            }
            r = PyObject_Vectorcall(fn.ptr(), argv, static_cast<size_t>(nargs + 1), names);
        } else {
            PyObject *argv[9];
            argv[0] = self.ptr();
            for (Py_ssize_t i = 0; i < nargs; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
            r = PyObject_VectorcallDict(fn.ptr(), argv, static_cast<size_t>(nargs + 1), kw().ptr());
        }
    } else {
        r = PyObject_Call(hn::super(S.TestFunction, self).attr(HN_NAME("__init__")).ptr(), args.ptr(),
                          kw().ptr());
    }
    if (!r) hn::throw_error();
    Py_DECREF(r);
}

// cls(parent=parent).  A class made by type itself, with object's
// allocation and an __init__ that is a plain function or method descriptor
// (what its init slot would call), is made and initialised here as the
// class call would, without building the call's argument tuple and keyword
// dict; anything else is called.
py::object make_steps(py::handle cls, py::handle parent) {
    PyObject *init = hn::plain_init(cls);  // borrowed, held by the class
    if (!init) return hn::call_kw(cls, {}, {{HN_NAME("parent"), parent}});
    py::object keep_init = py::reinterpret_borrow<py::object>(init);
    py::object obj = hn::new_object(reinterpret_cast<PyTypeObject *>(cls.ptr()));
    static PyObject *names = nullptr;  // ("parent",), made once and kept
    if (!names) {
        names = PyTuple_Pack(1, HN_NAME("parent").ptr());
        if (!names) hn::throw_error();
    }
    PyObject *argv[] = {obj.ptr(), parent.ptr()};
    PyObject *r = PyObject_Vectorcall(init, argv, 1, names);
    if (!r) hn::throw_error();
    py::object returned = hn::steal(r);
    if (r != Py_None) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", hn::type_name(r));
        hn::throw_error();
    }
    return obj;
}

// getattr(function, name) or null, for a name that neither bound methods
// nor functions define (an attribute set on the function): a bound method
// of a plain function, or the function itself, answers from the
// function's own dictionary, held while it is read (a key's own comparison
// may replace it meanwhile).
py::object function_attr(py::handle function, py::handle name) {
    PyObject *f = function.ptr();
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (!PyFunction_Check(f)) return hn::getattr_opt(function, name);
    PyObject **dictptr = hn::cpython::dict_ptr(f);
    if (!dictptr || !*dictptr) return py::object();
    py::object dict = py::reinterpret_borrow<py::object>(*dictptr);
    return hn::dict_get(dict, name);
}

// setattr(self, name, value): with the stock attribute access and no class
// attribute of that name, the value goes straight into the instance
// dictionary, where the stock assignment would put it.
void put(py::handle self, py::handle name, py::handle value) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (hn::cpython::generic_setattr(type) && !hn::cpython::type_lookup(type, name.ptr())) {
        if (PyDict_SetItem(hn::instance_dict(self).ptr(), name.ptr(), value.ptr()) < 0) hn::throw_error();
        return;
    }
    hn::set_attr(self, name, value);
}

void tf_init(py::handle self, py::handle function, py::handle uid, py::tuple args, py::dict kwargs) {
    py::object own = function_attr(function, HN_NAME("parameters"));
    py::object parameters = hn::dict_get(kwargs, HN_NAME("parameters"));
    if (!parameters) parameters = py::dict();
    // the function's own values win
    if (!own && PyDict_CheckExact(parameters.ptr())) {
        // nothing of its own to add
    } else if (!own) {
        hn::call_method(parameters, HN_NAME("update"), {py::dict()});
    } else if (PyDict_CheckExact(parameters.ptr()) && PyDict_CheckExact(own.ptr())) {
        if (PyDict_Update(parameters.ptr(), own.ptr()) < 0) hn::throw_error();
    } else {
        hn::call_method(parameters, HN_NAME("update"), {own});
    }

    py::object item_uid;
    if (hn::truthy(uid)) {
        item_uid = py::reinterpret_borrow<py::object>(uid);
    } else {
        py::object name = function.attr(HN_NAME("__name__"));
        item_uid = function_attr(function, HN_NAME("uid"));
        if (!item_uid) item_uid = name;
    }
    py::object doc = function.attr(HN_NAME("__doc__"));
    py::object description = function_attr(function, HN_NAME("description"));
    if (!description) description = doc;
    if (kwargs.contains(HN_NAME("description"))) {
        PyErr_SetString(PyExc_TypeError, "__init__() got multiple values for keyword argument 'description'");
        hn::throw_error();
    }
    // uid, description, the given keywords, parameters: as a dict of them
    // would order them (a given `parameters` keeps its place)
    Keywords keywords;
    keywords.set(HN_NAME("uid").ptr(), item_uid.ptr());
    keywords.set(HN_NAME("description").ptr(), description.ptr());
    bool plain = PyDict_CheckExact(kwargs.ptr());
    if (plain) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) {
                plain = false;
                break;
            }
            keywords.set(key, value);
        }
    }
    keywords.set(HN_NAME("parameters").ptr(), parameters.ptr());
    plain = plain && !keywords.overflow;
    super_init(self, args, keywords, plain, kwargs, item_uid, description, parameters);

    put(self, HN_NAME("function"), function);
    py::object steps = make_steps(S.Steps(), self);
    put(self, HN_NAME("steps"), steps);
    py::object internal = self.attr(HN_NAME("parameters")).attr(HN_NAME("internal"));
    py::object maker = replaced_proxy();
    py::object section_proxy = proxy(maker, self);
    py::object steps_proxy = proxy(maker, steps);
    // internal.update(section=..., steps=...): on the plain chain of the
    // harness's own scopes the values go straight into its first map, as
    // the chain's update would put them
    py::object first;
    if (Py_TYPE(internal.ptr()) == reinterpret_cast<PyTypeObject *>(S.chain.get().ptr())) {
        py::object maps = hn::getattr_opt(internal, HN_NAME("maps"));
        if (maps && PyList_CheckExact(maps.ptr()) && PyList_GET_SIZE(maps.ptr()) > 0 &&
            PyDict_CheckExact(PyList_GET_ITEM(maps.ptr(), 0)))
            first = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(maps.ptr(), 0));
    }
    if (first) {
        if (PyDict_SetItem(first.ptr(), HN_NAME("section").ptr(), section_proxy.ptr()) < 0 ||
            PyDict_SetItem(first.ptr(), HN_NAME("steps").ptr(), steps_proxy.ptr()) < 0)
            hn::throw_error();
    } else {
        hn::call_method_kw(internal, HN_NAME("update"), {},
                           {{HN_NAME("section"), section_proxy}, {HN_NAME("steps"), steps_proxy}});
    }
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
    py::object mro = S.inspect().attr(HN_NAME("getmro"))(target);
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
    return S.TestItem().attr(HN_NAME("__eq__"))(self, other);
}

py::object tf_call(py::handle self, py::dict parameters) {
    py::object chain = self.attr(HN_NAME("parameters"));
    // an empty update of the harness's own chain changes nothing
    if (PyDict_GET_SIZE(parameters.ptr()) ||
        reinterpret_cast<PyObject *>(Py_TYPE(chain.ptr())) != S.ParameterMap)
        hn::call_method(chain, HN_NAME("update"), {parameters});
    py::object function = self.attr(HN_NAME("function"));
    py::object bound = hn::call_method(self, HN_NAME("apply_parameters"), {function, chain});
    return hn::call(bound);
}

py::object tf_hash(py::handle self) { return S.TestItem().attr(HN_NAME("__hash__"))(self); }

}  // namespace

HN_MODULE(function, m, S) {
    m.attr("weakref") = hn::import("weakref");
    S.weakref = hn::keep(m.attr("weakref"));
    S.stock_proxy = hn::keep(m.attr("weakref").attr("proxy"));
    S.ParameterMap = hn::keep(hn::import("zelvo.harnit.parameters").attr("ParameterMap"));
    m.attr("TestItem") = hn::import("zelvo.harnit.base").attr("TestItem");
    m.attr(harnit::kInfra) = true;
    // the steps package is heavier than this module, inspect costs milliseconds
    hn::def_lazy_attrs(m, {{"Steps", "zelvo.harnit.steps", "Steps"}, {"inspect", "inspect"}});

    py::object cls = hn::new_class(m, "TestFunction", py::make_tuple(m.attr("TestItem")), py::dict(),
                                   "A section function as a run item.\n\n"
                                   "Calling it calls the function with its arguments bound by name\n"
                                   "from the item's parameters and returns what the function returns.");
    S.TestFunction = hn::keep(cls);
    hn::def_fast<&tf_init>(cls, "__init__", "function, uid=None, *args, **kwargs");
    hn::def_property_readonly<&tf_source>(cls, "source", "Where the section function is defined.");
    hn::def_property_readonly<&tf_defining_class>(cls, "defining_class",
                                                  "The class whose body defines the wrapped method, or None.");
    hn::def_fast<&tf_eq>(cls, "__eq__", "other, /");
    hn::def_fast<&tf_call>(cls, "__call__", "**parameters");
    hn::def_fast<&tf_hash>(cls, "__hash__", "");
}
