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
#include <hn/core.hpp>

namespace {

PyObject *g_module = nullptr;
PyObject *g_TestItem = nullptr;
PyObject *g_Source = nullptr;
long long g_sequence = 0;  // definition sequence of Source objects
PyObject *g_file_sequences = nullptr;  // file name -> sequence of the Sources made later

hn::Lazy partial{"functools", "partial"};
hn::Lazy inspect{"inspect"};

py::object global(py::handle name) { return hn::modattr(g_module, name); }

// The instance dictionary (created when missing).
py::dict inst_dict(py::handle self) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) hn::throw_error();
    return py::reinterpret_steal<py::dict>(d);
}

bool is_processor(py::handle item) {
    py::object kind = hn::getattr_opt(item, HN_NAME("__context_type__"));
    if (!kind || !PyUnicode_Check(kind.ptr())) return false;
    Py_ssize_t ends = PyUnicode_Tailmatch(kind.ptr(), HN_NAME("Processor").ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) hn::throw_error();
    return ends == 1;
}

// ---------------------------------------------------------------- ids
// The id path of an item: its parent's path followed by its own uid text.
py::list id_path(py::handle item, int depth = 0) {
    if (!item || item.is_none() || depth > 64) return py::list();
    py::object uid = hn::getattr_opt(item, HN_NAME("uid"));
    if (!uid || uid.is_none()) return py::list();
    py::object lst = hn::getattr_opt(uid, HN_NAME("list"));
    if (lst && PyList_Check(lst.ptr())) return py::reinterpret_steal<py::list>(PySequence_List(lst.ptr()));
    py::object parent = hn::getattr_opt(item, HN_NAME("parent"));
    py::list path = id_path(parent ? py::handle(parent) : py::handle(), depth + 1);
    path.append(py::str(uid));
    return path;
}

py::object make_id(py::handle self, py::handle value) {
    if (value.is_none()) return py::none();
    py::object TestableId = global(HN_NAME("TestableId"));
    if (hn::isinstance(value, TestableId)) return py::reinterpret_borrow<py::object>(value);
    py::object text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::object>(value)
                                                   : py::object(py::str(value));
    py::object id = TestableId(text);
    py::object parent = hn::dict_get(inst_dict(self), HN_NAME("parent"));
    py::list path = (parent && !parent.is_none()) ? id_path(parent) : py::list();
    path.append(py::str(text));
    hn::set_attr(id, HN_NAME("list"), path);
    return id;
}

py::object uid_get(py::handle self) {
    py::object uid = hn::dict_get(inst_dict(self), HN_NAME("uid"));
    if (!uid) {
        PyErr_SetString(PyExc_AttributeError, "uid");
        hn::throw_error();
    }
    return uid;
}

void uid_set(py::handle self, py::handle value) {
    inst_dict(self)[HN_NAME("uid")] = make_id(self, value);
}

// ------------------------------------------------------------ results
py::object rollup_of(py::handle contributions) {
    py::object total;
    for (py::handle r : contributions) {
        if (r.is_none()) continue;
        if (!total) {
            total = py::reinterpret_borrow<py::object>(r);
            continue;
        }
        PyObject *sum = PyNumber_Add(total.ptr(), r.ptr());
        if (!sum) hn::throw_error();
        total = py::reinterpret_steal<py::object>(sum);
    }
    return total;
}

py::object result_get(py::handle self) {
    py::dict d = inst_dict(self);
    py::object own = hn::dict_get(d, HN_NAME("result"));
    if (own) return own;
    py::object contributions = hn::dict_get(d, HN_NAME("__rollup__"));
    if (contributions) {
        py::object total = rollup_of(contributions);
        if (total) return total;
    }
    return global(HN_NAME("Passed"));
}

bool is_retry_run(py::handle item) {
    py::object data = hn::getattr_opt(item, HN_NAME("__retry_data__"));
    if (!data || !PyDict_Check(data.ptr())) return false;
    py::object iteration = hn::dict_get(data, HN_NAME("iteration"));
    return iteration && hn::truthy(iteration);
}

void contribute(py::handle self, py::dict d, py::handle value) {
    py::object parent = hn::dict_get(d, HN_NAME("parent"));
    if (!parent || parent.is_none() || !hn::isinstance(parent, g_TestItem)) return;
    if (is_processor(self)) return;
    py::dict pd = inst_dict(parent);
    py::object slot = hn::dict_get(d, HN_NAME("__rollup_slot__"));
    py::object contributions = hn::dict_get(pd, HN_NAME("__rollup__"));
    if (!contributions) {
        contributions = py::list();
        pd[HN_NAME("__rollup__")] = contributions;
    }
    auto *list = contributions.ptr();
    if (slot && PyTuple_Check(slot.ptr()) && PyTuple_GET_SIZE(slot.ptr()) == 2 &&
        PyTuple_GET_ITEM(slot.ptr(), 0) == parent.ptr()) {
        Py_ssize_t index = PyLong_AsSsize_t(PyTuple_GET_ITEM(slot.ptr(), 1));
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
py::object build_parameters(py::handle self, py::handle own, py::handle parent) {
    py::object ParameterDict = global(HN_NAME("ParameterDict"));
    py::object ParameterMap = global(HN_NAME("ParameterMap"));
    py::object scope;
    if (own.is_none())
        scope = ParameterDict();
    else if (hn::isinstance(own, ParameterDict))
        scope = py::reinterpret_borrow<py::object>(own);
    else
        scope = ParameterDict(own);
    py::list scopes;
    scopes.append(scope);
    // the class-level scopes a datafile fills, most derived first
    py::object mro = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))).attr(HN_NAME("__mro__"));
    for (py::handle cls : mro) {
        PyObject *cd = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
        if (!cd) continue;
        py::object cs = hn::dict_get(cd, HN_NAME("__parameters__"));
        if (cs && hn::isinstance(cs, ParameterDict)) scopes.append(cs);
    }
    if (parent && !parent.is_none()) {
        py::object pmap = hn::getattr_opt(parent, HN_NAME("parameters"));
        if (pmap && hn::isinstance(pmap, ParameterMap))
            for (py::handle s : py::object(pmap.attr(HN_NAME("maps")))) scopes.append(s);
    }
    PyObject *map = PyObject_CallObject(ParameterMap.ptr(), py::tuple(scopes).ptr());
    if (!map) hn::throw_error();
    return py::reinterpret_steal<py::object>(map);
}

py::object parameters_get(py::handle self) {
    py::object map = hn::dict_get(inst_dict(self), HN_NAME("__parameters__"));
    if (!map) {
        PyErr_SetString(PyExc_AttributeError, "parameters");
        hn::throw_error();
    }
    return map;
}

void parameters_set(py::handle self, py::handle value) {
    py::dict d = inst_dict(self);
    py::object ParameterMap = global(HN_NAME("ParameterMap"));
    if (hn::isinstance(value, ParameterMap)) {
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
    hn::set_attr(self, HN_NAME("uid"), make_id(self, uid));
    if (!description.is_none() || !hn::getattr_opt(self, HN_NAME("description")))
        hn::set_attr(self, HN_NAME("description"), description);
    if (!reporter.is_none() || !hn::getattr_opt(self, HN_NAME("reporter")))
        hn::set_attr(self, HN_NAME("reporter"), reporter);
    d[HN_NAME("__parameters__")] = build_parameters(self, parameters, parent);
    if (!hn::getattr_opt(self, HN_NAME("name"))) hn::set_attr(self, HN_NAME("name"), py::none());
    if (!hn::getattr_opt(self, HN_NAME("returned"))) hn::set_attr(self, HN_NAME("returned"), py::none());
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
        if (reporter && !reporter.is_none()) reporter.attr(HN_NAME("start"))();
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
        reporter = factory(self);
    } else {
        reporter = py::none();
    }
    hn::set_attr(self, HN_NAME("reporter"), reporter);
    d[HN_NAME("__processor_report__")] = py::bool_(processor_node);
    if (!reporter.is_none()) {
        if (processor_node) {
            py::object index = hn::getattr_opt(self, HN_NAME("index"));
            py::object kind = hn::getattr_opt(self, HN_NAME("processor_type"));
            // a class-based context processor has no processor_type: its kind names it
            if (!kind) kind = hn::getattr_opt(self, HN_NAME("__context_type__"));
            reporter.attr(HN_NAME("start"))(index ? index : py::none(), kind ? kind : py::none());
        } else {
            reporter.attr(HN_NAME("start"))();
        }
    }
    return py::reinterpret_borrow<py::object>(self);
}

bool item_exit(py::handle self, py::handle exc_type, py::handle exc_value, py::handle traceback) {
    py::object reporter = hn::getattr_opt(self, HN_NAME("reporter"));
    if (!reporter || reporter.is_none()) return false;
    py::object flag = hn::dict_get(inst_dict(self), HN_NAME("__processor_report__"));
    if (flag && hn::truthy(flag))
        reporter.attr(HN_NAME("stop"))();
    else
        reporter.attr(HN_NAME("stop"))(exc_type, exc_value, traceback);
    return false;
}

constexpr const char *kSignalNames[] = {"HarnitPassedSignal",  "HarnitFailedSignal",
                                        "HarnitErroredSignal", "HarnitSkippedSignal",
                                        "HarnitBlockedSignal", "HarnitAbortedSignal",
                                        "HarnitPassxSignal"};
constexpr const char *kResultMethods[] = {"passed",  "failed",  "errored", "skipped",
                                          "blocked", "aborted", "passx"};

template <int K>
void raise_signal(py::handle, py::handle reason, py::handle goto_, py::handle from_exception,
                  py::handle data) {
    py::object signal = global(HN_NAME(kSignalNames[K]))(reason, goto_, from_exception, data);
    hn::raise(py::none(), signal);
}

template <int K> void def_result_method(py::handle cls) {
    hn::def_fast<&raise_signal<K>>(cls, kResultMethods[K],
                                   "reason=None, goto=None, from_exception=None, data=None",
                                   "End the running section with this result.");
}

py::object item_eq(py::handle self, py::handle other) {
    if (self.ptr() == other.ptr()) return py::bool_(true);
    if (!hn::isinstance(other, g_TestItem)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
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

// Argument binding.  Each named parameter of `function` (those not taken
// by `pargs`) is looked up scope by scope, innermost first, the scope's
// internal values before its ordinary ones; a name found nowhere is left
// to the function's default (or to the call's own error).  A function with
// **kwargs receives every visible name besides.
struct Signature {
    std::vector<py::object> positional;  // positional-or-keyword names (null: positional-only)
    std::vector<py::object> keyword;     // keyword-only names
    bool varkw = false;
};

Signature signature_of(py::handle function) {
    Signature sig;
    py::handle func = function;
    bool bound = false;
    if (PyMethod_Check(function.ptr())) {
        func = PyMethod_GET_FUNCTION(function.ptr());
        bound = true;
    }
    if (PyFunction_Check(func.ptr()) && !hn::getattr_opt(func, HN_NAME("__wrapped__")) &&
        !hn::getattr_opt(func, HN_NAME("__signature__"))) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(func.ptr()));
        PyObject *names = PyCode_GetVarnames(code);  // new reference
        if (!names) hn::throw_error();
        py::object keep = py::reinterpret_steal<py::object>(names);
        int argc = code->co_argcount, posonly = code->co_posonlyargcount, kwonly = code->co_kwonlyargcount;
        for (int i = bound ? 1 : 0; i < argc; ++i)
            sig.positional.push_back(i < posonly ? py::object()
                                                 : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i)));
        for (int i = argc; i < argc + kwonly; ++i)
            sig.keyword.push_back(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(names, i)));
        sig.varkw = (code->co_flags & CO_VARKEYWORDS) != 0;
        return sig;
    }
    py::object params = inspect.get().attr(HN_NAME("signature"))(function).attr(HN_NAME("parameters"));
    for (py::handle p : py::object(params.attr(HN_NAME("values"))())) {
        long kind = PyLong_AsLong(py::int_(p.attr(HN_NAME("kind"))).ptr());
        py::object name = p.attr(HN_NAME("name"));
        if (kind == 0)
            sig.positional.push_back(py::object());
        else if (kind == 1)
            sig.positional.push_back(name);
        else if (kind == 3)
            sig.keyword.push_back(name);
        else if (kind == 4)
            sig.varkw = true;
    }
    return sig;
}

// The value of `name` in `parameters` (a ParameterMap, a ParameterDict or a
// plain mapping), or null.
py::object lookup_in_scope(py::handle scope, py::handle name) {
    py::object internal = hn::getattr_opt(scope, HN_NAME("internal"));
    if (internal && PyDict_Check(internal.ptr())) {
        py::object v = hn::dict_get(internal, name);
        if (v) return v;
    }
    py::object data = PyDict_Check(scope.ptr()) ? py::reinterpret_borrow<py::object>(scope)
                                                : hn::getattr_opt(scope, HN_NAME("data"));
    if (data && PyDict_Check(data.ptr())) return hn::dict_get(data, name);
    int rc = PySequence_Contains(scope.ptr(), name.ptr());
    if (rc < 0) hn::throw_error();
    if (!rc) return py::object();
    return py::reinterpret_borrow<py::object>(scope)[name];
}

py::object lookup(py::handle parameters, py::handle name) {
    py::object maps = hn::getattr_opt(parameters, HN_NAME("maps"));
    if (maps && PyList_Check(maps.ptr())) {
        for (py::handle scope : maps) {
            py::object v = lookup_in_scope(scope, name);
            if (v) return v;
        }
        return py::object();
    }
    return lookup_in_scope(parameters, name);
}

py::object evaluate(py::handle self, py::object value) {
    if (hn::isinstance(value, global(HN_NAME("Parameter"))))
        return hn::call_kw(value, {}, {{HN_NAME("section"), self}});
    return value;
}

py::object apply_parameters(py::handle self, py::handle function, py::handle parameters, py::handle pargs) {
    Signature sig = signature_of(function);
    py::tuple leading = PyTuple_Check(pargs.ptr()) ? py::reinterpret_borrow<py::tuple>(pargs)
                                                   : py::tuple(py::reinterpret_steal<py::object>(
                                                         PySequence_Tuple(pargs.ptr())));
    if (!leading) hn::throw_error();
    std::size_t taken = static_cast<std::size_t>(PyTuple_GET_SIZE(leading.ptr()));
    py::dict kwargs;
    py::set named;
    for (std::size_t i = 0; i < sig.positional.size(); ++i) {
        const py::object &name = sig.positional[i];
        if (!name) continue;
        named.add(name);
        if (i < taken) continue;
        py::object v = lookup(parameters, name);
        if (v) kwargs[name] = evaluate(self, v);
    }
    for (const py::object &name : sig.keyword) {
        named.add(name);
        py::object v = lookup(parameters, name);
        if (v) kwargs[name] = evaluate(self, v);
    }
    if (sig.varkw) {
        py::list names;
        py::object internal = hn::getattr_opt(parameters, HN_NAME("internal"));
        if (internal)
            for (py::handle k : internal) names.append(k);
        for (py::handle k : parameters) names.append(k);
        for (py::handle k : names) {
            if (named.contains(k) || kwargs.contains(k)) continue;
            py::object v = lookup(parameters, k);
            if (v) kwargs[k] = evaluate(self, v);
        }
    }
    PyObject *args = PyTuple_New(taken + 1);
    if (!args) hn::throw_error();
    PyTuple_SET_ITEM(args, 0, Py_NewRef(function.ptr()));
    for (std::size_t i = 0; i < taken; ++i)
        PyTuple_SET_ITEM(args, i + 1, Py_NewRef(PyTuple_GET_ITEM(leading.ptr(), i)));
    py::object call_args = py::reinterpret_steal<py::object>(args);
    PyObject *bound = PyObject_Call(partial.get().ptr(), call_args.ptr(), kwargs.ptr());
    if (!bound) hn::throw_error();
    return py::reinterpret_steal<py::object>(bound);
}

// Class data of a datafile: `parameters` updates the class's own parameter
// scope, every other key becomes a class attribute.
void apply_data(py::handle cls, py::handle data) {
    py::object items = data.attr(HN_NAME("items"))();
    py::list pairs = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
    if (!pairs) hn::throw_error();
    for (py::handle pair : pairs) {
        py::object key = pair[py::int_(0)];
        py::object value = pair[py::int_(1)];
        if (PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "parameters") == 0) {
            PyObject *cd = reinterpret_cast<PyTypeObject *>(cls.ptr())->tp_dict;
            py::object ParameterDict = global(HN_NAME("ParameterDict"));
            py::object own = cd ? hn::dict_get(cd, HN_NAME("__parameters__")) : py::object();
            if (!own || !hn::isinstance(own, ParameterDict)) {
                own = ParameterDict();
                hn::set_attr(cls, HN_NAME("__parameters__"), own);
            }
            own.attr(HN_NAME("update"))(value);
        } else {
            hn::set_attr(cls, key, value);
        }
    }
}

// -------------------------------------------------------------- Source
void source_fill(py::handle self, py::handle name, py::handle location, long long sequence) {
    hn::set_attr(self, HN_NAME("name"), name);
    hn::set_attr(self, HN_NAME("location"), location);
    hn::set_attr(self, HN_NAME("source_hash"), py::none());
    hn::set_attr(self, HN_NAME("_sequence"), py::int_(sequence));
}

// The sequence of a Source made after its definition (an inherited method
// discovery meets): one per file, so such Sources order by their lines.
long long file_sequence(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return ++g_sequence;
    py::object known = hn::dict_get(g_file_sequences, name);
    if (known) return PyLong_AsLongLong(known.ptr());
    long long sequence = ++g_sequence;
    if (PyDict_SetItem(g_file_sequences, name.ptr(), py::int_(sequence).ptr()) < 0) hn::throw_error();
    return sequence;
}

void source_init(py::handle self, py::handle obj, py::handle objcls) {
    py::object name = py::none(), location = py::none();
    py::object sequence;  // the class's own Source's, when copied
    py::handle target = obj;
    if (PyMethod_Check(target.ptr())) target = PyMethod_GET_FUNCTION(target.ptr());
    if (PyFunction_Check(target.ptr())) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(target.ptr()));
        name = py::reinterpret_borrow<py::object>(code->co_filename);
        location = py::int_(code->co_firstlineno);
    } else if (PyType_Check(target.ptr())) {
        PyObject *cd = reinterpret_cast<PyTypeObject *>(target.ptr())->tp_dict;
        py::object own = cd ? hn::dict_get(cd, HN_NAME("source")) : py::object();
        if (own && hn::isinstance(own, g_Source)) {
            name = own.attr(HN_NAME("name"));
            location = own.attr(HN_NAME("location"));
            sequence = own.attr(HN_NAME("_sequence"));
        } else {
            try {
                name = inspect.get().attr(HN_NAME("getsourcefile"))(target);
                location = inspect.get().attr(HN_NAME("getsourcelines"))(target)[py::int_(1)];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
    }
    long long seq = sequence ? PyLong_AsLongLong(sequence.ptr()) : file_sequence(name);
    if (seq == -1 && PyErr_Occurred()) hn::throw_error();
    source_fill(self, name, location, seq);
    hn::set_attr(self, HN_NAME("objcls"), objcls);
}

py::object source_key(py::handle s) {
    py::object loc = s.attr(HN_NAME("location"));
    if (!PyLong_Check(loc.ptr())) loc = py::int_(0);
    return py::make_tuple(s.attr(HN_NAME("_sequence")), loc);
}

template <int OP> py::object source_compare(py::handle self, py::handle other) {
    if (!hn::isinstance(other, g_Source)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    PyObject *r = PyObject_RichCompare(source_key(self).ptr(), source_key(other).ptr(), OP);
    if (!r) hn::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

py::object source_repr(py::handle self) {
    return py::str("<Source {}:{}>").format(self.attr(HN_NAME("name")), self.attr(HN_NAME("location")));
}

// ---------------------------------------------------------- TestableMeta
py::object new_source(py::handle name, py::handle location, long long sequence, py::handle objcls) {
    py::handle type = g_Source;
    PyObject *obj = reinterpret_cast<PyTypeObject *>(type.ptr())->tp_alloc(
        reinterpret_cast<PyTypeObject *>(type.ptr()), 0);
    if (!obj) hn::throw_error();
    py::object s = py::reinterpret_steal<py::object>(obj);
    source_fill(s, name, location, sequence);
    hn::set_attr(s, HN_NAME("objcls"), objcls);
    return s;
}

void meta_init(py::handle cls, py::handle name, py::handle bases, py::handle ns, py::dict) {
    hn::type_type().attr("__init__")(cls, name, bases, ns);
    long long sequence = ++g_sequence;
    // The class statement's place: the nearest frame running the class's module.
    py::object file = py::none(), line = py::none();
    py::object module = hn::getattr_opt(cls, HN_NAME("__module__"));
    std::string wanted = module && PyUnicode_Check(module.ptr()) ? module.cast<std::string>() : std::string();
    for (int depth = 0; depth < 8 && !wanted.empty(); ++depth) {
        hn::Caller c = hn::caller(depth);
        if (!c.valid) break;
        if (c.module == wanted) {
            file = py::str(c.filename);
            line = py::int_(c.lineno);
            break;
        }
    }
    hn::set_attr(cls, HN_NAME("source"), new_source(file, line, sequence, cls));
    py::object items = py::reinterpret_steal<py::object>(PyMapping_Items(ns.ptr()));
    if (!items) hn::throw_error();
    for (py::handle pair : items) {
        py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyFunction_Check(value.ptr())) continue;
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(value.ptr()));
        hn::set_attr(value, HN_NAME("source"),
                     new_source(code->co_filename, py::int_(code->co_firstlineno), sequence, cls));
    }
    hn::set_attr(cls, HN_NAME("__parameters__"), global(HN_NAME("ParameterDict"))());
}

const char *kItemDoc =
    "Base of every run item: the script, the containers, the sections and\n"
    "the processors.\n\n"
    "Holds the item's uid (an id object with its id path), description,\n"
    "parent, result and parameter chain, opens the item's report node when\n"
    "used in a `with` block, and offers the section result methods.";

}  // namespace

HN_MODULE(base, m) {
    g_module = m.ptr();
    g_file_sequences = PyDict_New();
    if (!g_file_sequences) hn::throw_error();
    m.attr("__harnit_infra__") = true;
    py::object results = hn::import("zelvo.results");
    m.attr("Passed") = results.attr("Passed");
    m.attr("TestableId") = results.attr("TestableId");
    py::object signals = hn::import("zelvo.harnit.signals");
    for (const char *n : kSignalNames) m.attr(n) = signals.attr(n);
    py::object parameters = hn::import("zelvo.harnit.parameters");
    for (const char *n : {"ParameterDict", "ParameterMap", "Parameter"}) m.attr(n) = parameters.attr(n);

    py::object source = hn::new_class(m, "Source", py::make_tuple(hn::object_type()), py::dict(),
                                      "The place where a function or class is defined: `name` (the\n"
                                      "file), `location` (the line) and `source_hash`.  Sorts in\n"
                                      "definition order.");
    g_Source = source.ptr();
    hn::def_fast<&source_init>(source, "__init__", "obj, objcls=None");
    hn::def_fast<&source_compare<Py_LT>>(source, "__lt__", "other, /");
    hn::def_fast<&source_compare<Py_LE>>(source, "__le__", "other, /");
    hn::def_fast<&source_compare<Py_GT>>(source, "__gt__", "other, /");
    hn::def_fast<&source_compare<Py_GE>>(source, "__ge__", "other, /");
    hn::def_fast<&source_repr>(source, "__repr__", "");

    py::dict ns;
    ns["source"] = py::none();
    ns["__context_type__"] = false;
    py::object item = hn::new_class(m, "TestItem", py::make_tuple(hn::object_type()), ns, kItemDoc);
    g_TestItem = item.ptr();
    hn::def_fast<&item_init>(item, "__init__",
                             "uid=None, description=None, parent=None, parameters=None, reporter=None, **kwargs");
    hn::def_property<&uid_get, &uid_set>(item, "uid", "The item's id object.");
    hn::def_property<&result_get, &result_set>(item, "result", "The item's result.");
    hn::def_property<&parameters_get, &parameters_set>(item, "parameters", "The item's parameter chain.");
    hn::def_fast<&item_enter>(item, "__enter__", "");
    hn::def_fast<&item_exit>(item, "__exit__", "exc_type=None, exc_value=None, traceback=None");
    def_result_method<0>(item);
    def_result_method<1>(item);
    def_result_method<2>(item);
    def_result_method<3>(item);
    def_result_method<4>(item);
    def_result_method<5>(item);
    def_result_method<6>(item);
    hn::def_fast<&apply_parameters>(item, "apply_parameters", "function, parameters, pargs=()",
                                    "A callable without arguments that calls `function` with `pargs`\n"
                                    "first and its other arguments bound by name from `parameters`.");
    hn::def_classmethod_fast<&apply_data>(item, "apply_data", "data",
                                          "Apply a datafile's class data to the class.");
    hn::def_fast<&item_eq>(item, "__eq__", "other, /");
    hn::def_fast<&item_hash>(item, "__hash__", "");
    hn::def_fast<&item_str>(item, "__str__", "");

    py::object meta = hn::new_class(m, "TestableMeta", py::make_tuple(hn::type_type()), py::dict(),
                                    "Metaclass of the containers: gives each class, and each\n"
                                    "function in its body, its definition place `source`, and each\n"
                                    "class its own parameter scope `__parameters__`.");
    hn::def_fast<&meta_init>(meta, "__init__", "name, bases, ns, /, **kwargs");
}
