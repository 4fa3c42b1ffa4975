// zelvo.harnit.parameters: parameter scopes (ParameterDict, ParameterMap),
// parametrized values (Parameter, parametrize) and parameter discovery.
#include <hn/asdefined.hpp>
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *ParameterDict = nullptr;
    PyObject *ParameterMap = nullptr;
    PyObject *Parameter = nullptr;
    PyObject *parametrize = nullptr;
    PyObject *ChainMap = nullptr;
    PyObject *MutableMapping = nullptr;
    PyObject *mapping_update = nullptr;  // MutableMapping.update
    hn::AsDefined chain_map;  // made bare, its __init__ done here (see pmap_fill)
    hn::AsDefined pdict_call;  // ParameterDict's and ParameterMap's calls made straight
    hn::AsDefined pmap_call;
    // read at call time: module attributes a test or a user may patch
    hn::Global hasarg{this, "hasarg"};
    hn::Global logger{this, "logger"};
    hn::Global Parameter_attr{this, "Parameter"};
    // loaded on first use
    hn::Lazy partial{"functools", "partial"};
} S;


// Compares the type itself, so an instance of a subclass is refused. A subclass may override item
// access or storing, and the direct dict routes would bypass that.
bool is_exact(py::handle obj, PyObject *type) {
    return reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())) == type;
}

// The plain dict behind an exact ParameterDict whose storage is a dict, or
// null.  Held while in use: a key's own comparison may replace the scope's
// storage meanwhile.  Read as an attribute (never through the scope's
// dictionary: asking for that would move the scope's attributes out of the
// object into a dictionary of their own).
py::object plain_storage(PyObject *scope) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(scope)) != S.ParameterDict) return py::object();
    py::object data = hn::getattr_opt(scope, HN_NAME("data"));
    return data && PyDict_CheckExact(data.ptr()) ? data : py::object();
}

void mapping_update(py::handle self, py::tuple args, py::dict kwargs) {
    py::handle update = S.mapping_update;
    PyObject *call_args = PyTuple_New(PyTuple_GET_SIZE(args.ptr()) + 1);
    if (!call_args) hn::throw_error();
    PyTuple_SET_ITEM(call_args, 0, Py_NewRef(self.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i)
        PyTuple_SET_ITEM(call_args, i + 1, Py_NewRef(PyTuple_GET_ITEM(args.ptr(), i)));
    PyObject *r = PyObject_Call(update.ptr(), call_args, kwargs.ptr());
    Py_DECREF(call_args);
    if (!r) hn::throw_error();
    Py_DECREF(r);
}

// Store the entries of one update call into `storage` (a plain dict) when
// the call has the simple shapes; false when the generic update must run.
bool fast_update(PyObject *storage, py::tuple args, py::dict kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // Each false return happens before anything is stored, so the caller can run the generic
    // update without applying entries twice. With two or more positional arguments, the generic
    // update raises the TypeError.
    if (n > 1) return false;
    // A dict subclass may answer lookups its own way: the generic update
    // reads it item by item.
    if (n == 1 && !PyDict_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0))) return false;
    // The positional dict goes in before the keywords, so a keyword wins on a clash: update({'a':
    // 1}, a=2) leaves a as 2.
    if (n == 1 && PyDict_Update(storage, PyTuple_GET_ITEM(args.ptr(), 0)) < 0) hn::throw_error();
    if (PyDict_GET_SIZE(kwargs.ptr()) && PyDict_Update(storage, kwargs.ptr()) < 0) hn::throw_error();
    return true;
}

// isinstance(obj, ParameterDict) without the abstract-class machinery for
// the common answers: a plain dict is none, an instance of a subclass is one.
bool is_parameter_dict(py::handle obj) {
    if (PyDict_CheckExact(obj.ptr())) return false;
    if (PyObject_TypeCheck(obj.ptr(), reinterpret_cast<PyTypeObject *>(S.ParameterDict))) return true;
    return hn::isinstance(obj, S.ParameterDict);
}

// target.internal.update(args[0].internal) when the update came from a
// scope; the target's internal values are read only then.
void merge_internal(py::handle target, py::tuple args) {
    // An update made of keywords alone has no source scope, so there are no internal values to
    // bring over.
    if (PyTuple_GET_SIZE(args.ptr()) == 0) return;
    py::handle first = PyTuple_GET_ITEM(args.ptr(), 0);
    // A ParameterMap argument also stops here, since it derives from ChainMap and not from
    // ParameterDict. Its ordinary values have been merged by then, but its internal ones are not.
    if (!is_parameter_dict(first)) return;
    py::object target_internal = target.attr(HN_NAME("internal"));
    // On a clash the source scope's value wins. When the target is a ParameterMap, its `internal`
    // is a ChainMap, which writes to its first map only, so the values land in the innermost
    // scope's internal dict.
    hn::call_method(target_internal, HN_NAME("update"), {first.attr(HN_NAME("internal"))});
}

// ------------------------------------------------------------ ParameterDict
// The scope's storage for ParameterDict() (arg null) or ParameterDict(arg):
// a dict (of any kind) or another mutable mapping is kept uncopied, anything
// else is read as dict(arg).
void pdict_fill(py::handle self, PyObject *arg) {
    py::object data;
    if (arg && (PyDict_Check(arg) || hn::isinstance(arg, S.MutableMapping))) {
        data = py::reinterpret_borrow<py::object>(arg);
    } else {
        PyObject *d = arg ? PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyDict_Type), arg) : PyDict_New();
        if (!d) hn::throw_error();
        data = py::reinterpret_steal<py::object>(d);
    }
    hn::set_attr(self, HN_NAME("data"), data);
    hn::set_attr(self, HN_NAME("internal"), py::dict());
}

void pdict_init(py::handle self, py::tuple args, py::dict kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // This route shares pdict_fill with pdict_call, so running __init__ and the direct class call
    // set up the same state.
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0 && n <= 1) {
        pdict_fill(self, n ? PyTuple_GET_ITEM(args.ptr(), 0) : nullptr);
        return;
    }
    // With keywords present, dict(...) builds a new dict, so ParameterDict(d, x=1) copies d while
    // ParameterDict(d) shares it. Two or more positional arguments make dict() raise TypeError.
    PyObject *d = PyObject_Call(reinterpret_cast<PyObject *>(&PyDict_Type), args.ptr(), kwargs.ptr());
    if (!d) hn::throw_error();
    hn::set_attr(self, HN_NAME("data"), hn::steal(d));
    hn::set_attr(self, HN_NAME("internal"), py::dict());
}

void pdict_update(py::handle self, py::tuple args, py::dict kwargs) {
    py::object storage = plain_storage(self.ptr());
    // A scope as argument is not an exact dict, so fast_update declines it and the generic update
    // reads its items. Internal values are merged after either route, and not at all if the update
    // throws.
    if (!storage || !fast_update(storage.ptr(), args, kwargs)) mapping_update(self, args, kwargs);
    merge_internal(self, args);
}

py::object pdict_copy(py::handle self) {
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    // Calls the object's own type without arguments, so a copied subclass keeps its type but must
    // be constructible that way.
    py::object copy = cls();
    // Filling the copy through `update` brings over internal values as well as ordinary ones. The
    // copy gets its own dicts, while the values in them are shared.
    copy.attr(HN_NAME("update"))(self);
    return copy;
}

// ------------------------------------------------------------- ParameterMap
// scope.internal: read from the instance of an exact ParameterDict, else
// asked of the scope.
py::object internal_of(PyObject *scope) {
    if (reinterpret_cast<PyObject *>(Py_TYPE(scope)) == S.ParameterDict)
        if (py::object v = hn::getattr_opt(scope, HN_NAME("internal"))) return v;
    return hn::steal(PyObject_GetAttr(scope, HN_NAME("internal").ptr()));
}

void pmap_fill(py::handle self, PyObject *const *maps, Py_ssize_t n) {
    py::list scopes = py::reinterpret_steal<py::list>(hn::steal(PyList_New(n)).release());
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(scopes.ptr(), i, Py_NewRef(maps[i]));
    if (n == 0) scopes.append(py::handle(S.ParameterDict)());
    n = PyList_GET_SIZE(scopes.ptr());
    py::list internals = py::reinterpret_steal<py::list>(hn::steal(PyList_New(n)).release());
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(internals.ptr(), i, internal_of(PyList_GET_ITEM(scopes.ptr(), i)).release().ptr());
    hn::set_attr(self, HN_NAME("maps"), scopes);
    // what ChainMap(*internals) makes, without running its Python __init__
    // (which only sets `maps` to a list of the given maps)
    py::object internal;
    if (S.chain_map.holds(S.ChainMap)) {
        internal = S.chain_map.bare();
        hn::set_attr(internal, HN_NAME("maps"), internals);
    } else {
        py::object args = hn::steal(PyList_AsTuple(internals.ptr()));
        internal = hn::call_args(S.ChainMap, args);
    }
    hn::set_attr(self, HN_NAME("internal"), internal);
}

void pmap_init(py::handle self, py::tuple maps) {
    // Passes the tuple's own item array without copying it. For an empty tuple the count is 0, so
    // the pointer is never read through.
    pmap_fill(self, &PyTuple_GET_ITEM(maps.ptr(), 0), PyTuple_GET_SIZE(maps.ptr()));
}

py::object pmap_local_get(py::handle self) {
    return py::object(self.attr(HN_NAME("maps")))[py::int_(0)];
}

void pmap_local_set(py::handle self, py::handle value) {
    py::object scope = hn::isinstance(value, S.ParameterDict)
                           ? py::reinterpret_borrow<py::object>(value)
                           : py::handle(S.ParameterDict)(value);
    py::object maps = self.attr(HN_NAME("maps"));
    py::object old = maps[py::int_(0)];
    // Keep the harness's own values reachable: the new scope takes over the
    // replaced scope's internal values it does not hold itself, and the
    // internal chain follows the new scope.
    py::object new_internal = scope.attr(HN_NAME("internal"));
    if (!old.is(scope)) {
        py::object old_internal = hn::getattr_opt(old, HN_NAME("internal"));
        if (old_internal)
            for (py::handle key : old_internal)
                new_internal.attr(HN_NAME("setdefault"))(key, old_internal[key]);
    }
    maps[py::int_(0)] = scope;
    py::object internal = hn::getattr_opt(self, HN_NAME("internal"));
    if (internal) {
        py::object imaps = internal.attr(HN_NAME("maps"));
        if (py::len(imaps)) imaps[py::int_(0)] = new_internal;
    }
}

void pmap_update(py::handle self, py::tuple args, py::dict kwargs) {
    py::object storage;
    if (is_exact(self, S.ParameterMap)) {
        py::object maps = self.attr(HN_NAME("maps"));
        if (PyList_CheckExact(maps.ptr()) && PyList_GET_SIZE(maps.ptr()))
            storage = plain_storage(PyList_GET_ITEM(maps.ptr(), 0));
    }
    if (!storage || !fast_update(storage.ptr(), args, kwargs)) mapping_update(self, args, kwargs);
    merge_internal(self, args);
}

py::object pmap_new_child(py::handle self, py::handle m) {
    py::object scope = m.is_none() ? py::handle(S.ParameterDict)() : py::reinterpret_borrow<py::object>(m);
    return py::handle(S.ChainMap).attr(HN_NAME("new_child"))(self, scope);
}

// Same answers as ChainMap.__getitem__; reads the plain storage of exact
// ParameterDict scopes directly.
py::object pmap_getitem(py::handle self, py::handle key) {
    // The first scope holding the key wins: with scopes {'a': 1} and {'a': 2, 'b': 3}, a gives 1
    // and b gives 3.
    py::object maps = self.attr(HN_NAME("maps"));
    for (py::handle scope : maps) {
        if (py::object storage = plain_storage(scope.ptr())) {
            PyObject *v = PyDict_GetItemWithError(storage.ptr(), key.ptr());
            if (v) return py::reinterpret_borrow<py::object>(v);
            // Separates a missing key from a failed lookup. An unhashable key, or a key comparison
            // that raises, ends the search with that error.
            if (PyErr_Occurred()) hn::throw_error();
            continue;
        }
        // Other scopes answer through their own item access, so overrides and default factories
        // still apply. Only KeyError moves the search on to the next scope.
        PyObject *v = PyObject_GetItem(scope.ptr(), key.ptr());
        if (v) return py::reinterpret_steal<py::object>(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) hn::throw_error();
        PyErr_Clear();
    }
    // Asked through the object, so a subclass can supply its own __missing__. ChainMap's version
    // raises KeyError.
    return self.attr(HN_NAME("__missing__"))(key);
}

bool pmap_contains(py::handle self, py::handle key) {
    py::object maps = self.attr(HN_NAME("maps"));
    for (py::handle scope : maps) {
        int rc;
        if (py::object storage = plain_storage(scope.ptr()))
            rc = PyDict_Contains(storage.ptr(), key.ptr());
        else
            rc = PySequence_Contains(scope.ptr(), key.ptr());
        // A negative result is an error from the test itself, such as an unhashable key, and must
        // not pass for "absent".
        if (rc < 0) hn::throw_error();
        if (rc) return true;
    }
    return false;
}

// ---------------------------------------------------------------- Parameter
void parameter_init(py::handle self, py::handle function, py::dict kwargs) {
    if (!hn::callable(function))
        hn::raise(PyExc_TypeError, hn::steal(PyUnicode_FromFormat(
                                       "variable parameters must be callable. Got: '%S'", function.ptr())));
    // A callable that does not support weak references fails here with a TypeError, before any
    // attribute is set.
    PyObject *proxy = PyWeakref_NewProxy(function.ptr(), nullptr);
    if (!proxy) hn::throw_error();
    hn::set_attr(self, HN_NAME("function"), py::reinterpret_steal<py::object>(proxy));
    hn::set_attr(self, HN_NAME("kwargs"), kwargs);
    // The proxy alone would let a callable held nowhere else die before it
    // is ever evaluated.
    hn::set_attr(self, HN_NAME("_callable"), function);
}

py::object parameter_call(py::handle self, py::handle section) {
    py::object function = self.attr(HN_NAME("function"));
    py::object kwargs = self.attr(HN_NAME("kwargs"));
    py::dict call_kwargs;
    if (hn::truthy(hn::call(S.hasarg(), {function, HN_NAME("section")}))) {
        int repeated = PySequence_Contains(kwargs.ptr(), HN_NAME("section").ptr());
        if (repeated < 0) hn::throw_error();
        if (repeated)
            hn::raise(PyExc_TypeError,
                      "functools.partial() got multiple values for keyword argument 'section'");
        call_kwargs[HN_NAME("section")] = section;
    }
    if (PyDict_Merge(call_kwargs.ptr(), kwargs.ptr(), 1) < 0) hn::throw_error();
    PyObject *result = PyObject_Call(function.ptr(), py::tuple().ptr(), call_kwargs.ptr());
    if (result) return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(PyExc_Exception)) hn::throw_error();
    py::error_already_set error;
    py::object exc = error.value();
    {
        hn::Handling handling(exc);
        py::object name = hn::getattr_opt(function, HN_NAME("__name__"));
        py::object text = name ? hn::steal(PyUnicode_FromFormat("Caught error while evaluating parameter '%S'",
                                                                 name.ptr()))
                               : hn::steal(PyUnicode_FromFormat("Caught error while evaluating parameter '%R'",
                                                                 function.ptr()));
        S.logger().attr(HN_NAME("exception"))(text);
    }
    hn::reraise(exc);
}

// ------------------------------------------------------- calling the classes
// ParameterDict(...) and ParameterMap(...) make a scope per item.  Called as
// defined (the class itself, its __new__ and __init__ untouched) the common
// shapes are made straight: the new object, then what __init__ does with
// the arguments.  Anything else is the class's ordinary call.

// The class's own call replaced by `call`, which makes the common shapes
// while the class is as defined here (its __init__ kept).
void install(hn::AsDefined &how, py::handle type, vectorcallfunc call) {
    how.keep(type, {HN_NAME("__init__")});
    hn::cpython::set_class_vectorcall(reinterpret_cast<PyTypeObject *>(type.ptr()), call);
}

// The class's ordinary call (its metaclass's), from vectorcall arguments.
PyObject *ordinary_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    if (nkw) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs && i < nkw; ++i)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *r = hn::cpython::metaclass_call(callable, tuple, kwargs);
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return r;
}

// The class called as defined with arguments `fill` takes (else its
// ordinary call): the new object, filled.
template <typename Fill>
PyObject *made_straight(const hn::AsDefined &how, bool common, PyObject *callable, PyObject *const *args,
                        size_t nargsf, PyObject *kwnames, Fill fill) noexcept {
    PyObject *self = nullptr;
    try {
        if (!common || !how.holds(callable)) return ordinary_call(callable, args, nargsf, kwnames);
        self = how.bare().release().ptr();
        fill(self);
        return self;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        hn::detail::translate_current_exception();
    }
    Py_XDECREF(self);
    return nullptr;
}

PyObject *pdict_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    bool common = nargs <= 1 && !(kwnames && PyTuple_GET_SIZE(kwnames));
    PyObject *arg = nargs == 1 ? args[0] : nullptr;
    return made_straight(S.pdict_call, common, callable, args, nargsf, kwnames,
                         [arg](PyObject *self) { pdict_fill(self, arg); });
}

PyObject *pmap_call(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    bool common = !(kwnames && PyTuple_GET_SIZE(kwnames));
    return made_straight(S.pmap_call, common, callable, args, nargsf, kwnames,
                         [args, nargs](PyObject *self) { pmap_fill(self, args, nargs); });
}

// ------------------------------------------------------------ module level
py::object parametrize(py::handle, py::handle target, py::dict kwargs) {
    if (target.is_none()) {
        PyObject *p = PyObject_Call(S.partial.get().ptr(), py::make_tuple(py::handle(S.parametrize)).ptr(),
                                    kwargs.ptr());
        if (!p) hn::throw_error();
        return py::reinterpret_steal<py::object>(p);
    }
    PyObject *param = PyObject_Call(S.Parameter_attr().ptr(), py::make_tuple(target).ptr(),
                                    kwargs.ptr());
    if (!param) hn::throw_error();
    hn::set_attr(target, HN_NAME(harnit::kParameter), py::reinterpret_steal<py::object>(param));
    return py::reinterpret_borrow<py::object>(target);
}

bool parametrized(py::handle, py::handle obj) {
    py::object marker = hn::getattr_opt(obj, HN_NAME(harnit::kParameter));
    return marker && hn::isinstance(marker, S.Parameter);
}

py::object discover_parameters(py::handle module, py::handle obj) {
    py::object own = hn::getattr_opt(obj, HN_NAME("parameters"));
    py::object result = own && PyDict_Check(own.ptr()) ? own : py::object(py::dict());
    PyObject *names = PyObject_Dir(obj.ptr());
    if (!names) hn::throw_error();
    py::object keep = py::reinterpret_steal<py::object>(names);
    for (py::handle name : keep) {
        py::object value = obj.attr(name);
        if (parametrized(module, value)) result[name] = value.attr(HN_NAME(harnit::kParameter));
    }
    return result;
}

const char *kParameterDoc =
    "A parameter whose value is computed when a section asks for it.\n\n"
    "Calls the marked callable with the keywords given when it was marked,\n"
    "and with `section` too when the callable accepts it.";

}  // namespace

HN_MODULE(parameters, m, S) {
    m.attr(harnit::kInfra) = true;
    py::object collections = hn::import("collections");
    py::object ChainMap = collections.attr("ChainMap");
    py::object UserDict = collections.attr("UserDict");
    py::object MutableMapping = hn::import("collections.abc").attr("MutableMapping");
    m.attr("ChainMap") = ChainMap;
    m.attr("UserDict") = UserDict;
    m.attr("MutableMapping") = MutableMapping;
    m.attr("hasarg") = hn::import("zelvo.harnit.utils").attr("hasarg");
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));
    S.ChainMap = hn::keep(ChainMap);
    S.chain_map.keep(ChainMap);
    S.MutableMapping = hn::keep(MutableMapping);
    S.mapping_update = hn::keep(MutableMapping.attr("update"));

    py::object pdict = hn::new_class(m, "ParameterDict", py::make_tuple(UserDict), py::dict(),
                                     "One parameter scope: ordinary parameters in `data`, the\n"
                                     "harness's own values apart in `internal`.");
    S.ParameterDict = hn::keep(pdict);
    hn::def_fast<&pdict_init>(pdict, "__init__", "*args, **kwargs");
    hn::def_fast<&pdict_update>(pdict, "update", "*args, **kwargs");
    hn::def_fast<&pdict_copy>(pdict, "copy", "");
    install(S.pdict_call, pdict, &pdict_call);

    py::object pmap = hn::new_class(m, "ParameterMap", py::make_tuple(ChainMap), py::dict(),
                                    "Parameter scopes chained innermost first, with the chain of\n"
                                    "their internal values in `internal`.");
    S.ParameterMap = hn::keep(pmap);
    hn::def_fast<&pmap_init>(pmap, "__init__", "*maps");
    hn::def_property<&pmap_local_get, &pmap_local_set>(pmap, "local", "The innermost scope.");
    hn::def_fast<&pmap_update>(pmap, "update", "*args, **kwargs");
    hn::def_fast<&pmap_new_child>(pmap, "new_child", "m=None");
    hn::def_fast<&pmap_getitem>(pmap, "__getitem__", "key, /");
    hn::def_fast<&pmap_contains>(pmap, "__contains__", "key, /");
    install(S.pmap_call, pmap, &pmap_call);

    py::object param = hn::new_class(m, "Parameter", py::make_tuple(hn::object_type()), py::dict(),
                                     kParameterDoc);
    S.Parameter = hn::keep(param);
    hn::def_fast<&parameter_init>(param, "__init__", "function, **kwargs");
    hn::def_fast<&parameter_call>(param, "__call__", "*, section");

    hn::def_function<&parametrize>(m, "parametrize", "target=None, **kwargs",
                                   "Mark a callable as a parametrized value (bare or with keywords).");
    S.parametrize = hn::keep(m.attr("parametrize"));
    hn::def_function<&parametrized>(m, "parametrized", "obj",
                                    "Whether `obj` is marked as a parametrized value.");
    hn::def_function<&discover_parameters>(m, "discover_parameters", "obj",
                                           "The parameters of a script module: its `parameters`\n"
                                           "dict plus one entry per marked attribute.");
}
