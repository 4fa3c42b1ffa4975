// zelvo.harnit.base: the base of every run item (TestItem), the metaclass
// of containers (TestableMeta) and definition places (Source).
//
// An item keeps its uid, result and parameter chain in its instance
// dictionary under the names "uid", "result" and "__parameters__"; the
// properties of the same names convert and read them.  A class attribute
// `uid` (set in a class body or by a datafile) shadows the property, so the
// base stores the converted id object straight into the instance then.
//
// Roll-up: whenever an item's result is set, the item's contribution to its
// parent is recorded (processors excepted: their results never reach their
// section).  A parent that holds no result of its own reads as the worst of
// its children's contributions, or passed when it has none.  A retry run
// takes the place of the run it retries, so a section that passes on retry
// counts as passed and one that fails every retry counts as failed.
//
// Sources of the module: this file (ids, results and roll-up, parameter
// chains, the report context, the module), base/binding.cpp (argument
// binding and class data) and base/source.cpp (Source and TestableMeta).
#include "base/shared.hpp"

namespace testitem {

State S;

py::dict inst_dict(py::handle self) { return hn::instance_dict(self); }

bool is_processor(py::handle item) { return harnit::is_processor(item); }

// ---------------------------------------------------------------- ids
// The entry `name` of obj's instance dictionary (null when absent).  The
// dictionary is held while it is read: a key's own comparison may replace
// it meanwhile.
py::object own_entry(py::handle obj, py::handle name) {
    PyObject **dictptr = hn::cpython::dict_ptr(obj.ptr());
    if (!dictptr || !*dictptr) return py::object();
    py::object dict = py::reinterpret_borrow<py::object>(*dictptr);
    return hn::dict_get(dict, name);
}

// Whether getattr(obj, name) is what the item base's own property of that
// name reads: the stock attribute access and the property still in place.
bool reads_own_property(py::handle obj, py::handle name, PyObject *property) {
    PyTypeObject *type = Py_TYPE(obj.ptr());
    return property && hn::cpython::generic_getattr(type) &&
           hn::cpython::type_lookup(type, name.ptr()) == property;
}

// item.uid, or null when it has none.
py::object uid_of(py::handle item) {
    if (reads_own_property(item, HN_NAME("uid"), S.uid_property)) return own_entry(item, HN_NAME("uid"));
    return hn::getattr_opt(item, HN_NAME("uid"));
}

// uid.list, or null: an id of the stock id class holding its own list
// answers from its instance dictionary.
py::object list_of(py::handle uid) {
    if (S.id_class.holds(reinterpret_cast<PyObject *>(Py_TYPE(uid.ptr()))))
        if (py::object own = own_entry(uid, HN_NAME("list"))) return own;
    return hn::getattr_opt(uid, HN_NAME("list"));
}

// The id path of an item: its parent's path followed by its own uid text.
py::list id_path(py::handle item, int depth = 0) {
    if (!item || item.is_none() || depth > 64) return py::list();
    py::object uid = uid_of(item);
    if (!uid || uid.is_none()) return py::list();
    py::object lst = list_of(uid);
    if (lst && PyList_CheckExact(lst.ptr()))
        return py::reinterpret_steal<py::list>(hn::steal(PyList_GetSlice(lst.ptr(), 0, PY_SSIZE_T_MAX)).release());
    if (lst && PyList_Check(lst.ptr())) return py::reinterpret_steal<py::list>(hn::steal(PySequence_List(lst.ptr())).release());
    py::object parent = hn::getattr_opt(item, HN_NAME("parent"));
    py::list path = id_path(parent ? py::handle(parent) : py::handle(), depth + 1);
    path.append(py::str(uid));
    return path;
}

// TestableId(text).  While the id class is the stock one, as defined, its
// __new__ makes a parentless id as str.__new__(cls, text) and nothing else
// runs: that is called straight.
py::object new_id(py::handle TestableId, py::handle text) {
    if (!S.id_class.holds(TestableId.ptr())) return TestableId(text);
    PyObject *argv[] = {TestableId.ptr(), text.ptr()};
    return hn::steal(PyObject_Vectorcall(S.str_new, argv, 2, nullptr));
}

py::object make_id(py::handle self, py::handle value) {
    if (value.is_none()) return py::none();
    py::object TestableId = S.TestableId();
    // an exact text is no instance of the stock id class
    if (!(PyUnicode_CheckExact(value.ptr()) && S.id_class.holds(TestableId.ptr())) &&
        hn::isinstance(value, TestableId))
        return py::reinterpret_borrow<py::object>(value);
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : py::object(py::str(value));
    py::object id = new_id(TestableId, text);
    py::object parent = hn::dict_get(inst_dict(self), HN_NAME("parent"));
    py::list path = (parent && !parent.is_none()) ? id_path(parent) : py::list();
    path.append(py::str(text));
    hn::set_attr(id, HN_NAME("list"), path);
    return id;
}

// A missing value is answered with the AttributeError set and a null
// object: a getter's caller (getattr with a default, hasattr) usually
// drops it, so it is not thrown through C++.
py::object uid_get(py::handle self) {
    py::object uid = hn::dict_get(inst_dict(self), HN_NAME("uid"));
    if (!uid) PyErr_SetString(PyExc_AttributeError, "uid");
    return uid;
}

void uid_set(py::handle self, py::handle value) {
    inst_dict(self)[HN_NAME("uid")] = make_id(self, value);
}

// ------------------------------------------------------------ results
py::object result_get(py::handle self) {
    py::dict d = inst_dict(self);
    py::object own = hn::dict_get(d, HN_NAME("result"));
    if (own) return own;
    py::object contributions = hn::dict_get(d, HN_NAME("__rollup__"));
    if (contributions) {
        py::object total = harnit::rollup(contributions);
        if (total) return total;
    }
    return S.Passed();
}

bool is_retry_run(py::handle item) {
    py::object data = hn::getattr_opt(item, HN_NAME(harnit::kRetryData));
    if (!data || !PyDict_Check(data.ptr())) return false;
    py::object iteration = hn::dict_get(data, HN_NAME("iteration"));
    return iteration && hn::truthy(iteration);
}

void contribute(py::handle self, py::dict d, py::handle value) {
    py::object parent = hn::dict_get(d, HN_NAME("parent"));
    if (!parent || parent.is_none() || !hn::isinstance(parent, S.TestItem)) return;
    if (is_processor(self)) return;
    py::dict pd = inst_dict(parent);
    py::object slot = hn::dict_get(d, HN_NAME("__rollup_slot__"));
    py::object contributions = hn::dict_get(pd, HN_NAME("__rollup__"));
    if (!contributions) {
        contributions = py::list();
        pd[HN_NAME("__rollup__")] = contributions;
    }
    // Both records live in instance dictionaries anyone can write to: their
    // shapes are checked before they are used.
    if (!PyList_Check(contributions.ptr()))
        hn::raise(PyExc_TypeError, hn::steal(PyUnicode_FromFormat(
                                       "the roll-up record of %R must be a list, not %.200s", parent.ptr(),
                                       hn::type_name(contributions.ptr()))));
    auto *list = contributions.ptr();
    if (slot && PyTuple_Check(slot.ptr()) && PyTuple_GET_SIZE(slot.ptr()) == 2 &&
        PyTuple_GET_ITEM(slot.ptr(), 0) == parent.ptr() && PyLong_Check(PyTuple_GET_ITEM(slot.ptr(), 1))) {
        Py_ssize_t index = PyLong_AsSsize_t(PyTuple_GET_ITEM(slot.ptr(), 1));
        if (index == -1 && PyErr_Occurred()) PyErr_Clear();  // out of range: no slot
        if (index >= 0 && index < PyList_GET_SIZE(list)) {
            if (PyList_SetItem(list, index, Py_NewRef(value.ptr())) < 0) hn::throw_error();
            return;
        }
    }
    Py_ssize_t index;
    if (is_retry_run(self) && PyList_GET_SIZE(list) > 0) {
        index = PyList_GET_SIZE(list) - 1;  // the run it retries came just before
        if (PyList_SetItem(list, index, Py_NewRef(value.ptr())) < 0) hn::throw_error();
    } else {
        if (PyList_Append(list, value.ptr()) < 0) hn::throw_error();
        index = PyList_GET_SIZE(list) - 1;
    }
    d[HN_NAME("__rollup_slot__")] = py::make_tuple(parent, py::int_(index));
}

void result_set(py::handle self, py::handle value) {
    py::dict d = inst_dict(self);
    d[HN_NAME("result")] = value;
    contribute(self, d, value);
}

// ---------------------------------------------------------- parameters
// isinstance(obj, cls) for the scope classes, without the abstract-class
// machinery for the common answers: a plain dict is no scope, an instance
// of the class or a subclass is one.
bool is_scope(py::handle obj, py::handle cls) {
    if (PyDict_CheckExact(obj.ptr())) return false;
    if (PyType_Check(cls.ptr()) && PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(cls.ptr())))
        return true;
    return hn::isinstance(obj, cls);
}

py::object build_parameters(py::handle self, py::handle own, py::handle parent) {
    py::object ParameterDict = S.ParameterDict();
    py::object ParameterMap = S.ParameterMap();
    py::object scope;
    if (own.is_none())
        scope = hn::call(ParameterDict);
    else if (is_scope(own, ParameterDict))
        scope = py::reinterpret_borrow<py::object>(own);
    else
        scope = hn::call(ParameterDict, {own});
    py::list scopes;
    scopes.append(scope);
    // the class-level scopes a datafile fills, most derived first
    // The type's own resolution order (a metaclass may answer anything for
    // the `__mro__` attribute); it is held while it is walked.
    py::object mro = py::reinterpret_borrow<py::object>(hn::cpython::type_mro(Py_TYPE(self.ptr())));
    if (!mro || !PyTuple_Check(mro.ptr())) mro = py::make_tuple(py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))));
    for (py::handle cls : mro) {
        if (!PyType_Check(cls.ptr())) continue;
        PyObject *cd = hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(cls.ptr()));
        if (!cd) continue;
        py::object cs = hn::dict_get(cd, HN_NAME("__parameters__"));
        if (cs && is_scope(cs, ParameterDict)) scopes.append(cs);
    }
    if (parent && !parent.is_none()) {
        py::object pmap = reads_own_property(parent, HN_NAME("parameters"), S.parameters_property)
                              ? own_entry(parent, HN_NAME("__parameters__"))
                              : hn::getattr_opt(parent, HN_NAME("parameters"));
        if (pmap && is_scope(pmap, ParameterMap)) {
            py::object maps = pmap.attr(HN_NAME("maps"));
            if (PyList_CheckExact(maps.ptr())) {
                // read by index (no Python code runs while it is read)
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(maps.ptr()); ++i)
                    if (PyList_Append(scopes.ptr(), PyList_GET_ITEM(maps.ptr(), i)) < 0) hn::throw_error();
            } else {
                for (py::handle s : maps) scopes.append(s);
            }
        }
    }
    // the scopes list is this function's own: nothing else changes it
    // during the call
    return hn::steal(PyObject_Vectorcall(ParameterMap.ptr(), PySequence_Fast_ITEMS(scopes.ptr()),
                                         static_cast<size_t>(PyList_GET_SIZE(scopes.ptr())), nullptr));
}

py::object parameters_get(py::handle self) {
    py::object map = hn::dict_get(inst_dict(self), HN_NAME("__parameters__"));
    if (!map) PyErr_SetString(PyExc_AttributeError, "parameters");  // null: see uid_get
    return map;
}

void parameters_set(py::handle self, py::handle value) {
    py::dict d = inst_dict(self);
    py::object ParameterMap = S.ParameterMap();
    if (is_scope(value, ParameterMap)) {
        d[HN_NAME("__parameters__")] = value;
        return;
    }
    py::object map = hn::dict_get(d, HN_NAME("__parameters__"));
    if (map) {
        hn::set_attr(map, HN_NAME("local"), value);  // wraps uncopied, keeps internal values
        return;
    }
    py::object parent = hn::dict_get(d, HN_NAME("parent"));
    d[HN_NAME("__parameters__")] = build_parameters(self, value, parent ? py::handle(parent) : py::handle());
}

// --------------------------------------------------------------- item
void item_init(py::handle self, py::handle uid, py::handle description, py::handle parent,
               py::handle parameters, py::handle reporter, py::dict kwargs) {
    py::dict d = inst_dict(self);
    d[HN_NAME("parent")] = parent;
    py::object id = make_id(self, uid);
    // the uid property stores the id as it is: spared while it is the one
    // the class finds (a class-level uid takes the attribute path)
    if (S.uid_property && hn::cpython::type_lookup(Py_TYPE(self.ptr()), HN_NAME("uid").ptr()) == S.uid_property)
        d[HN_NAME("uid")] = id;
    else
        hn::set_attr(self, HN_NAME("uid"), id);
    // With the stock attribute access, a name no class attribute claims is
    // found in, and assigned to, the instance dictionary alone.
    PyTypeObject *type = Py_TYPE(self.ptr());
    bool plain = hn::cpython::generic_getattr(type) && hn::cpython::generic_setattr(type);
    auto own_only = [&](py::handle name) { return plain && !hn::cpython::type_lookup(type, name.ptr()); };
    auto missing = [&](py::handle name) {
        if (own_only(name)) {
            int has = PyDict_Contains(d.ptr(), name.ptr());
            if (has < 0) hn::throw_error();
            return !has;
        }
        return !hn::getattr_opt(self, name);
    };
    auto put = [&](py::handle name, py::handle value) {
        if (own_only(name)) {
            if (PyDict_SetItem(d.ptr(), name.ptr(), value.ptr()) < 0) hn::throw_error();
        } else {
            hn::set_attr(self, name, value);
        }
    };
    if (!description.is_none() || missing(HN_NAME("description"))) put(HN_NAME("description"), description);
    if (!reporter.is_none() || missing(HN_NAME("reporter"))) put(HN_NAME("reporter"), reporter);
    d[HN_NAME("__parameters__")] = build_parameters(self, parameters, parent);
    if (missing(HN_NAME("name"))) put(HN_NAME("name"), py::none());
    if (missing(HN_NAME("returned"))) put(HN_NAME("returned"), py::none());
    for (auto item : kwargs) hn::set_attr(self, item.first, item.second);
}

// The report context.  A processor is reported through its section's
// reporter's `processor()` when that reporter offers one.
py::object item_enter(py::handle self) {
    py::dict d = inst_dict(self);
    py::object parent = hn::dict_get(d, HN_NAME("parent"));
    py::object reporter;
    if (!parent || parent.is_none()) {
        reporter = hn::getattr_opt(self, HN_NAME("reporter"));
        if (reporter && !reporter.is_none()) hn::call_method(reporter, HN_NAME("start"));
        return py::reinterpret_borrow<py::object>(self);
    }
    py::object parent_reporter = hn::getattr_opt(parent, HN_NAME("reporter"));
    bool processor_node = false;
    if (parent_reporter && !parent_reporter.is_none()) {
        py::object factory;
        if (is_processor(self)) {
            factory = hn::getattr_opt(parent_reporter, HN_NAME("processor"));
            processor_node = static_cast<bool>(factory);
        }
        if (!factory) factory = parent_reporter.attr(HN_NAME("child"));
        reporter = hn::call(factory, {self});
    } else {
        reporter = py::none();
    }
    hn::set_attr(self, HN_NAME("reporter"), reporter);
    d[HN_NAME("__processor_report__")] = py::bool_(processor_node);
    if (!reporter.is_none()) {
        if (processor_node) {
            py::object index = hn::getattr_opt(self, HN_NAME("index"));
            py::object kind = hn::getattr_opt(self, HN_NAME("processor_type"));
            hn::call_method(reporter, HN_NAME("start"), {index ? py::handle(index) : py::none(), kind ? py::handle(kind) : py::none()});
        } else {
            hn::call_method(reporter, HN_NAME("start"));
        }
    }
    return py::reinterpret_borrow<py::object>(self);
}

bool item_exit(py::handle self, py::handle exc_type, py::handle exc_value, py::handle traceback) {
    // An interrupt leaving the item ends it aborted: its result never gets
    // set otherwise, and a test case cut short must not report passed.
    if (!exc_type.is_none() && harnit::is_interrupt(exc_type)) {
        py::object current = self.attr(HN_NAME("result"));
        hn::set_attr(self, HN_NAME("result"), harnit::add(current, S.Aborted()));
    }
    py::object reporter = hn::getattr_opt(self, HN_NAME("reporter"));
    if (!reporter || reporter.is_none()) return false;
    py::object flag = hn::dict_get(inst_dict(self), HN_NAME("__processor_report__"));
    if (flag && hn::truthy(flag))
        hn::call_method(reporter, HN_NAME("stop"));
    else
        hn::call_method(reporter, HN_NAME("stop"), {exc_type, exc_value, traceback});
    return false;
}

template <int K>
void raise_signal(py::handle, py::handle reason, py::handle goto_, py::handle from_exception,
                  py::handle data) {
    py::object signal = S.global(HN_NAME(harnit::kResultKinds[K].signal))(reason, goto_, from_exception, data);
    hn::raise(py::none(), signal);
}

template <int K> void def_result_method(py::handle cls) {
    hn::def_fast<&raise_signal<K>>(cls, harnit::kResultKinds[K].method,
                                   "reason=None, goto=None, from_exception=None, data=None",
                                   "End the running section with this result.");
}

py::object item_eq(py::handle self, py::handle other) {
    if (self.ptr() == other.ptr()) return py::bool_(true);
    if (!hn::isinstance(other, S.TestItem)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::object a = hn::getattr_opt(self, HN_NAME("uid"));
    py::object b = hn::getattr_opt(other, HN_NAME("uid"));
    if (!a || !b) return py::bool_(false);
    int rc = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (rc < 0) hn::throw_error();
    return py::bool_(rc == 1);
}

py::object item_hash(py::handle self) {
    py::object uid = hn::getattr_opt(self, HN_NAME("uid"));
    Py_hash_t h = PyObject_Hash(uid ? uid.ptr() : Py_None);
    if (h == -1) hn::throw_error();
    return py::int_(h);
}

py::object item_str(py::handle self) {
    py::object uid = hn::getattr_opt(self, HN_NAME("uid"));
    return py::str(uid ? uid : py::none());
}

const char *kItemDoc =
    "Base of every run item: the script, the containers, the sections and\n"
    "the processors.\n\n"
    "Holds the item's uid (an id object with its id path), description,\n"
    "parent, result and parameter chain, opens the item's report node when\n"
    "used in a `with` block, and offers the section result methods.";

}  // namespace testitem

using namespace testitem;

HN_MODULE(base, m, S) {
    m.attr(harnit::kInfra) = true;
    py::object results = hn::import("zelvo.results");
    m.attr("Passed") = results.attr("Passed");
    m.attr("Aborted") = results.attr("Aborted");
    m.attr("TestableId") = results.attr("TestableId");
    S.id_class.keep(m.attr("TestableId"), {HN_NAME("__new__"), HN_NAME("__init__"), HN_NAME("list")});
    S.str_new = hn::keep(py::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)).attr("__new__"));
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    py::object signals = hn::import("zelvo.harnit.signals");
    for (const harnit::ResultKind &kind : harnit::kResultKinds) m.attr(kind.signal) = signals.attr(kind.signal);
    py::object parameters = hn::import("zelvo.harnit.parameters");
    for (const char *n : {"ParameterDict", "ParameterMap", "Parameter"}) m.attr(n) = parameters.attr(n);

    define_source(m);

    py::dict ns;
    ns["source"] = py::none();
    ns[harnit::kContextType] = false;
    py::object item = hn::new_class(m, "TestItem", py::make_tuple(hn::object_type()), ns, kItemDoc);
    S.TestItem = hn::keep(item);
    hn::def_fast<&item_init>(item, "__init__",
                             "uid=None, description=None, parent=None, parameters=None, reporter=None, **kwargs");
    hn::def_property<&uid_get, &uid_set>(item, "uid", "The item's id object.");
    S.uid_property = hn::keep(hn::dict_get(hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(item.ptr())), HN_NAME("uid")));
    hn::def_property<&result_get, &result_set>(item, "result", "The item's result.");
    hn::def_property<&parameters_get, &parameters_set>(item, "parameters", "The item's parameter chain.");
    S.parameters_property = hn::keep(hn::dict_get(hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(item.ptr())), HN_NAME("parameters")));
    hn::def_fast<&item_enter>(item, "__enter__", "");
    hn::def_fast<&item_exit>(item, "__exit__", "exc_type=None, exc_value=None, traceback=None");
    def_result_method<0>(item);
    def_result_method<1>(item);
    def_result_method<2>(item);
    def_result_method<3>(item);
    def_result_method<4>(item);
    def_result_method<5>(item);
    def_result_method<6>(item);
    define_binding(item);
    hn::def_fast<&item_eq>(item, "__eq__", "other, /");
    hn::def_fast<&item_hash>(item, "__hash__", "");
    hn::def_fast<&item_str>(item, "__str__", "");

    define_meta(m);
}
