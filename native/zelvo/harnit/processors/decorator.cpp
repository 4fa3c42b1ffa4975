// zelvo.harnit.processors.decorator: where processors enter the system.
//
// `ProcessorDecorator` (scripts know it as `processors`), called with
// processors, gives a decorator that hangs a `ProcessorStore` on a section
// function or container class as `__processors__`; its class methods attach
// (`affix`), add (`add`) and query (`get`) processors at run time, and its
// static methods mark processors (`report`, `noreport`) or turn a generator
// function into a context-processor factory (`context`).  The one
// process-wide store of global processors, `_global_processors`, is made
// when this module loads and is never replaced; `discover_global_processors`
// merges a script module's `global_processors` dictionary into it.
//
// A decorator applied over a target that already holds a store of its own
// adds its processors to (a copy of) that store, so stacked processor
// decorators keep each other's processors.  A marked section function or a container class
// given as a processor (a processor decorator used without its call) is
// refused with a TypeError.  `build_context_processor` builds one context
// processor from an entry of a `context` list and refuses an entry that
// builds none.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *factory_code = nullptr;  // the code of every context-processor factory
    PyObject *ProcessorStore = nullptr;  // the store class as this module loaded it
    PyObject *unwrap = nullptr;        // zelvo.harnit.utils.unwrap as this module loaded it
    size_t unwrap_links = 0;           // the most `function` links unwrap follows
    // read at call time: module attributes a test or a user may patch
    hn::Global BaseProcessor{this, "BaseProcessor"};
    hn::Global EXCEPTION{this, "EXCEPTION"};
    hn::Global factory_for_{this, "_factory_for"};
    hn::Global functools{this, "functools"};
    hn::Global global_processors_{this, "_global_processors"};
    hn::Global ProcessorStore_attr{this, "ProcessorStore"};
    hn::Global utils{this, "utils"};
} S;

const char *kDecoratorDoc =
    "Attach processors to a section function or a container class.\n\n"
    "    @processors(ctx, pre=[check], post=[collect], exception=[dump])\n"
    "    @processors.pre(check, name='links')\n\n"
    "The positional processors are context processors; `pre`, `post` and\n"
    "`exception` list the other kinds.  Always called: the call gives the\n"
    "decorator.";

// The context-processor factory: a real function whose globals are this
// module's, so GeneratorContextProcessor is looked up when it is called.
const char *kFactorySource =
    "def _factory_for(func, name):\n"
    "    def context_processor(*args, section, **kwargs):\n"
    "        return GeneratorContextProcessor(*args, func=func, section=section, name=name, **kwargs)\n"
    "    return context_processor\n";

py::object attr(py::handle obj, py::handle name) { return hn::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

py::object getname(py::handle obj) { return hn::call(S.utils().attr(HN_NAME("getname")), {obj}); }

// A section named where it is defined ("Setup.connect"): its qualified
// name, else its display name.
py::object section_name(py::handle section) {
    py::object name = hn::getattr_opt(section, HN_NAME("__qualname__"));
    if (name && PyUnicode_Check(name.ptr()) && PyUnicode_GET_LENGTH(name.ptr()) > 0) return name;
    return getname(section);
}

// The store the target holds in its own attribute dictionary, or null.
py::object own_store(py::handle target) {
    py::object d;
    if (PyType_Check(target.ptr())) {
        PyObject *td = hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(target.ptr()));
        if (!td) return py::object();
        d = py::reinterpret_borrow<py::object>(td);
    } else {
        d = hn::getattr_opt(target, HN_NAME("__dict__"));
        if (!d) return py::object();
    }
    if (PyDict_Check(d.ptr())) return hn::dict_get(d, HN_NAME(harnit::kProcessors));
    int rc = PySequence_Contains(d.ptr(), HN_NAME(harnit::kProcessors).ptr());
    if (rc < 0) hn::throw_error();
    if (!rc) return py::object();
    return py::reinterpret_borrow<py::object>(d)[HN_NAME(harnit::kProcessors)];
}

// A marked section function or a container class is no processor: it got
// here through a processor decorator used without its call.
void refuse_sections(py::handle store) {
    py::handle kinds[] = {HN_NAME("context"), HN_NAME("pre"), HN_NAME("post"), HN_NAME("exception")};
    py::object container;
    for (py::handle kind : kinds) {
        py::object entries = attr(store, kind);
        for (py::handle entry : entries) {
            bool section = false;
            if (PyType_Check(entry.ptr())) {
                if (!container)
                    container = hn::import("zelvo.harnit.container").attr(HN_NAME("TestContainer"));
                section = hn::issubclass(entry, container);
            } else {
                py::object marked = hn::getattr_opt(entry, HN_NAME(harnit::kTestcls));
                section = marked && !marked.is_none();
            }
            if (!section) continue;
            PyErr_Format(PyExc_TypeError,
                         "'%S' is a section or a container, not a processor: processor decorators are always "
                         "called with their processors, as in @processors(pre=[check]) or "
                         "@processors.pre(check)",
                         section_name(entry).ptr());
            hn::throw_error();
        }
    }
}

void decorator_init(py::handle self, py::handle pre, py::handle post, py::handle exception, py::tuple processors) {
    py::object store = hn::call(S.ProcessorStore_attr(), {processors, pre, post, exception});
    refuse_sections(store);
    hn::set_attr(self, HN_NAME("store"), store);
}

py::object decorator_call(py::handle self, py::handle section) {
    py::object store = attr(self, HN_NAME("store"));
    py::object own = own_store(section);
    if (own && own.ptr() != store.ptr() && hn::isinstance(own, S.ProcessorStore_attr())) {
        // Stacked over another processor decorator: keep both.  The target
        // gets a copy, so other targets sharing the inner decorator's store
        // do not receive these processors.
        own = hn::call_method(own, HN_NAME("copy"));
        hn::call_method_kw(own, HN_NAME("extend"), {},
                           {{HN_NAME("context"), attr(store, HN_NAME("context"))},
                            {HN_NAME("pre"), attr(store, HN_NAME("pre"))},
                            {HN_NAME("post"), attr(store, HN_NAME("post"))},
                            {HN_NAME("exception"), attr(store, HN_NAME("exception"))}});
        hn::set_attr(section, HN_NAME(harnit::kProcessors), own);
    } else if (!own || own.ptr() != store.ptr()) {
        hn::set_attr(section, HN_NAME(harnit::kProcessors), store);
    }
    return py::reinterpret_borrow<py::object>(section);
}

template <int K> py::handle kind_keyword() {
    if constexpr (K == 0) return HN_NAME("pre");
    else if constexpr (K == 1) return HN_NAME("post");
    else return HN_NAME("exception");
}

template <int K> py::object shortcut(py::handle cls, py::handle name, py::tuple processors) {
    if (!name.is_none() && hn::truthy(name)) {
        if (PyTuple_GET_SIZE(processors.ptr()) != 1)
            hn::raise(PyExc_TypeError, "Cannot apply a processor name to multiple processors");
        hn::set_attr(PyTuple_GET_ITEM(processors.ptr(), 0), HN_NAME(harnit::kProcessorName), name);
    }
    return hn::call_kw(cls, {}, {{kind_keyword<K>(), processors}});
}

py::object decorator_affix(py::handle cls, py::handle section, py::handle context, py::dict kwargs) {
    py::handle target = PyMethod_Check(section.ptr()) ? PyMethod_GET_FUNCTION(section.ptr()) : section.ptr();
    py::object positional = hn::steal(PySequence_Tuple(context.ptr()));
    py::object decorator = hn::call_args(cls, positional, kwargs);
    // affix replaces whatever the target held, in every kind
    hn::set_attr(target, HN_NAME(harnit::kProcessors), attr(decorator, HN_NAME("store")));
    return py::reinterpret_borrow<py::object>(target);
}

py::object decorator_add(py::handle cls, py::handle section, py::dict kwargs) {
    py::object store = hn::getattr_opt(section, HN_NAME(harnit::kProcessors));
    if (!store) {
        py::object affix = attr(cls, HN_NAME("affix"));
        py::object args = py::make_tuple(section);
        return hn::call_args(affix, args, kwargs);
    }
    py::object own = own_store(section);
    if (!own || own.ptr() != store.ptr()) {
        // inherited: the target gets a copy of its own, the base's stays
        store = hn::call_method(store, HN_NAME("copy"));
        hn::set_attr(section, HN_NAME(harnit::kProcessors), store);
    }
    hn::call_args(attr(store, HN_NAME("extend")), py::tuple(), kwargs);
    return py::none();
}

py::object decorator_get(py::handle cls, py::handle section, py::handle type_, py::handle incl_globals) {
    py::object target = hn::call(S.utils().attr(HN_NAME("unwrap")), {section});
    py::handle kinds[] = {HN_NAME("PRE"), HN_NAME("POST"), HN_NAME("EXCEPTION"), HN_NAME("CONTEXT_PROCESSORS")};
    bool known = false;
    for (py::handle kind : kinds) {
        if (hn::compare(type_, S.global(kind), Py_EQ)) {
            known = true;
            break;
        }
    }
    if (!known)
        hn::raise(PyExc_ValueError,
                  "processors type must be either 'pre', 'post', 'exception' or just 'processors'");

    py::object result;
    py::object store = hn::getattr_opt(target, HN_NAME(harnit::kProcessors));
    if (store)
        result = hn::call_method(store, HN_NAME("get"), {type_, py::list()});
    else
        result = py::list();

    if (PyMethod_Check(target.ptr()) && hn::compare(type_, S.EXCEPTION(), Py_EQ)) {
        // the owner's own target may be a method in turn: owners that lead
        // back to each other end at the recursion limit
        if (Py_EnterRecursiveCall(" while gathering exception processors")) hn::throw_error();
        py::object owner;
        try {
            owner = hn::call_method(cls, HN_NAME("get"), {PyMethod_GET_SELF(target.ptr()), type_});
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
        Py_LeaveRecursiveCall();
        result = hn::steal(PyNumber_Add(result.ptr(), owner.ptr()));
    }
    if (hn::truthy(incl_globals)) {
        py::object globals = hn::call_method(S.global_processors_(), HN_NAME("get"), {type_});
        result = hn::steal(PyNumber_Add(globals.ptr(), result.ptr()));
    }
    return result;
}

// --------------------------------------------------- the idle-section probe
// zelvo.harnit.utils.unwrap without its Python call: weak proxies are
// seen through and the `function` chain followed until it ends, comes back
// to an object already seen (or to a method bound to one), or grows longer
// than the utilities' bound.
py::object deproxy(py::handle obj) {
    if (PyWeakref_CheckProxy(obj.ptr())) {
        py::object call = hn::getattr_opt(obj, HN_NAME("__call__"));
        py::object self = call ? hn::getattr_opt(call, HN_NAME("__self__")) : py::object();
        if (self) return self;
    }
    return py::reinterpret_borrow<py::object>(obj);
}

// The objects a walk has seen, held until it ends (a freed object's address
// may come back).  A section's chain is a link or two long: the first ones
// are kept on the stack, the rest only when the chain goes on.
class Seen {
  public:
    void add(py::object obj) {
        if (n_near_ < kNear) near_[n_near_++] = std::move(obj);
        else rest_.push_back(std::move(obj));
    }
    size_t size() const { return n_near_ + rest_.size(); }
    PyObject *operator[](size_t i) const { return i < kNear ? near_[i].ptr() : rest_[i - kNear].ptr(); }

  private:
    static constexpr size_t kNear = 4;
    py::object near_[kNear];
    size_t n_near_ = 0;
    std::vector<py::object> rest_;
};

// One method bound to one object: a bound method is made anew on each read.
bool bound_afresh(PyObject *one, PyObject *other) {
    return PyMethod_Check(one) && PyMethod_Check(other) && PyMethod_GET_SELF(one) == PyMethod_GET_SELF(other) &&
           PyMethod_GET_FUNCTION(one) == PyMethod_GET_FUNCTION(other);
}

py::object unwrap_section(py::handle section) {
    Seen seen;
    py::object obj = deproxy(section);
    seen.add(obj);
    for (;;) {
        py::object inner = hn::getattr_opt(obj, HN_NAME("function"));
        if (!inner || inner.is_none()) return obj;
        inner = deproxy(inner);
        PyObject *owner = PyMethod_Check(inner.ptr()) ? PyMethod_GET_SELF(inner.ptr()) : nullptr;
        for (size_t i = 0; i < seen.size(); ++i) {
            PyObject *earlier = seen[i];
            if (earlier == inner.ptr() || bound_afresh(earlier, inner.ptr()) || earlier == owner)
                return py::reinterpret_borrow<py::object>(earlier);
        }
        if (seen.size() > S.unwrap_links) {
            PyErr_Format(PyExc_ValueError, "unwrap: a 'function' chain longer than %zu links", S.unwrap_links);
            hn::throw_error();
        }
        seen.add(inner);
        obj = std::move(inner);
    }
}

// Whether the section's own target (or, for a method, its owner, and so
// on) carries a processor store, as `get` would find it.  Owners that come
// back, or more of them than the walk's bound, leave the answer to `get`.
bool holds_store(py::handle section) {
    Seen owners;
    py::object target = unwrap_section(section);
    for (;;) {
        if (hn::getattr_opt(target, HN_NAME(harnit::kProcessors))) return true;
        if (!PyMethod_Check(target.ptr())) return false;
        py::object owner = py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(target.ptr()));
        for (size_t i = 0; i < owners.size(); ++i)
            if (owners[i] == owner.ptr()) return true;
        if (owners.size() > S.unwrap_links) return true;
        owners.add(owner);
        target = unwrap_section(owner);
    }
}

// store.<name> of the stock store: its instance dictionary answers while
// its class claims no such attribute, else the attribute is read.
py::object stock_entries(py::handle store, py::handle name) {
    PyTypeObject *type = Py_TYPE(store.ptr());
    if (PyUnicode_CheckExact(name.ptr()) && hn::cpython::generic_getattr(type) &&
        !hn::cpython::type_lookup(type, name.ptr())) {
        PyObject **dictptr = hn::cpython::dict_ptr(store.ptr());
        if (dictptr && *dictptr && PyDict_CheckExact(*dictptr)) {
            PyObject *v = PyDict_GetItemWithError(*dictptr, name.ptr());  // borrowed
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) hn::throw_error();
        }
    }
    return hn::getattr_opt(store, name);
}

// False only when `get(section, kind, incl_globals=True)` is sure to give
// an empty list for every kind: no global processors and no store on the
// section.  The executer runs such a section without a processor handler.
bool holds_processors(py::handle, py::handle section) {
    py::object utils = S.utils();
    py::object unwrap = hn::getattr_opt(utils, HN_NAME("unwrap"));
    if (!unwrap || unwrap.ptr() != S.unwrap) return true;  // replaced: ask `get`
    py::object globals = S.global_processors_();
    // the stock store's get() is its attribute read: made straight, with no
    // default list built per kind
    bool stock = reinterpret_cast<PyObject *>(Py_TYPE(globals.ptr())) == S.ProcessorStore;
    for (py::handle kind : {HN_NAME("PRE"), HN_NAME("POST"), HN_NAME("EXCEPTION"), HN_NAME("CONTEXT_PROCESSORS")}) {
        py::object entries;
        if (stock) {
            py::object name = S.global(kind);
            if (!PyUnicode_Check(name.ptr())) stock = false;
            else entries = stock_entries(globals, name);
        }
        if (!stock) entries = hn::call_method(globals, HN_NAME("get"), {S.global(kind), py::list()});
        if (entries && hn::truthy(entries)) return true;
    }
    return holds_store(section);
}

py::object decorator_context(py::handle, py::handle func, py::handle name) {
    py::object factory = hn::call(S.factory_for_(), {func, name});
    py::object wraps = hn::call(S.functools().attr(HN_NAME("wraps")), {func});
    return hn::call(wraps, {factory});
}

py::object decorator_report(py::handle, py::handle func) {
    hn::set_attr(func, HN_NAME(harnit::kReport), py::bool_(true));
    return py::reinterpret_borrow<py::object>(func);
}

py::object decorator_noreport(py::handle, py::handle func) {
    hn::set_attr(func, HN_NAME(harnit::kReport), py::bool_(false));
    return py::reinterpret_borrow<py::object>(func);
}

py::object discover_global_processors(py::handle, py::handle module) {
    py::object store = S.global_processors_();
    py::object data = hn::getattr_opt(module, HN_NAME("global_processors"));
    if (data && PyDict_Check(data.ptr())) hn::call_method(store, HN_NAME("update"), {data});
    return store;
}

// --------------------------------------------- building context processors
bool is_factory(py::handle entry) {
    return PyFunction_Check(entry.ptr()) && PyFunction_GET_CODE(entry.ptr()) == S.factory_code;
}

py::object build_context_processor(py::handle, py::handle entry, py::dict kwargs) {
    if (PyFunction_Check(entry.ptr()) && !is_factory(entry)) {
        if (hn::cpython::code_flags(hn::cpython::function_code(entry.ptr())) & CO_GENERATOR)
            PyErr_Format(PyExc_TypeError,
                         "Context processor '%S' is a generator function: decorate it with "
                         "processors.context to use it as a context processor",
                         getname(entry).ptr());
        else
            PyErr_Format(PyExc_TypeError,
                         "Context processor '%S' is a plain function: a context processor is a class "
                         "derived from BaseContextProcessor or a generator function decorated with "
                         "processors.context",
                         getname(entry).ptr());
        hn::throw_error();
    }
    py::object built = hn::call_args(entry, py::tuple(), kwargs);
    if (!hn::isinstance(built, S.BaseProcessor())) {
        PyErr_Format(PyExc_TypeError,
                     "Context processor '%S' built %R, not a context processor: a context processor is a "
                     "class derived from BaseContextProcessor or a generator function decorated with "
                     "processors.context",
                     getname(entry).ptr(), built.ptr());
        hn::throw_error();
    }
    return built;
}

}  // namespace

HN_MODULE(decorator, m, S) {
    m.attr(harnit::kInfra) = true;
    m.attr("functools") = hn::import("functools");
    hn::def_lazy_attrs(m, {{"inspect", "inspect"}});  // costs milliseconds to import
    py::object wrappers = hn::import("zelvo.harnit.processors.wrappers");
    m.attr("GeneratorContextProcessor") = wrappers.attr("GeneratorContextProcessor");
    m.attr("BaseProcessor") = wrappers.attr("BaseProcessor");
    m.attr("ProcessorStore") = hn::import("zelvo.harnit.processors.store").attr("ProcessorStore");
    S.ProcessorStore = hn::keep(m.attr("ProcessorStore"));
    m.attr("utils") = hn::import("zelvo.harnit.utils");
    S.unwrap = hn::keep(m.attr("utils").attr("unwrap"));
    {
        Py_ssize_t links = PyLong_AsSsize_t(py::object(m.attr("utils").attr("UNWRAP_LINKS")).ptr());
        if (links == -1 && PyErr_Occurred()) hn::throw_error();
        if (links < 0) hn::raise(PyExc_ValueError, "zelvo.harnit.utils.UNWRAP_LINKS must not be negative");
        S.unwrap_links = static_cast<size_t>(links);
    }

    m.attr("PRE") = "pre";
    m.attr("POST") = "post";
    m.attr("EXCEPTION") = "exception";
    m.attr("CONTEXT_PROCESSORS") = "context";

    py::object ns = py::reinterpret_borrow<py::object>(PyModule_GetDict(m.ptr()));
    if (!hn::dict_get(ns, HN_NAME("__builtins__")))
        ns[HN_NAME("__builtins__")] = hn::import("builtins");
    py::object compiled = hn::steal(Py_CompileString(kFactorySource, "<zelvo.harnit.processors.decorator>", Py_file_input));
    hn::steal(PyEval_EvalCode(compiled.ptr(), ns.ptr(), ns.ptr()));
    {
        py::object probe = hn::call(m.attr("_factory_for"), {py::none(), py::none()});
        S.factory_code = hn::keep(attr(probe, HN_NAME("__code__")));
    }

    py::object cls = hn::new_class(m, "ProcessorDecorator", py::make_tuple(hn::object_type()), py::dict(),
                                   kDecoratorDoc);
    hn::def_fast<&decorator_init>(cls, "__init__", "*processors, pre=None, post=None, exception=None");
    hn::def_fast<&decorator_call>(cls, "__call__", "section",
                                  "Attach this decorator's store to `section` and return it.");
    hn::def_classmethod_fast<&shortcut<0>>(cls, "pre", "*processors, name=None",
                                           "A decorator attaching these pre-processors.");
    hn::def_classmethod_fast<&shortcut<1>>(cls, "post", "*processors, name=None",
                                           "A decorator attaching these post-processors.");
    hn::def_classmethod_fast<&shortcut<2>>(cls, "exception", "*processors, name=None",
                                           "A decorator attaching these exception processors.");
    hn::def_classmethod_fast<&decorator_affix>(cls, "affix", "section, context=(), **kwargs",
                                               "Attach processors to `section` at run time, replacing all\n"
                                               "it had; returns the target.");
    hn::def_classmethod_fast<&decorator_add>(cls, "add", "section, **kwargs",
                                             "Add processors to what `section` already has.");
    hn::def_classmethod_fast<&decorator_get>(cls, "get", "section, type_='context', incl_globals=False",
                                             "The processors of kind `type_` that apply to `section`; with\n"
                                             "`incl_globals` the global ones first, in a new list.");
    hn::def_static_fast<&decorator_context>(cls, "context", "func, name=None",
                                            "Turn a generator function into a context-processor factory.");
    hn::def_static_fast<&decorator_report>(cls, "report", "func", "Mark a processor as reported.");
    hn::def_static_fast<&decorator_noreport>(cls, "noreport", "func", "Mark a processor as not reported.");

    m.attr("_global_processors") = hn::call(m.attr("ProcessorStore"));
    hn::def_function<&discover_global_processors>(
        m, "discover_global_processors", "module",
        "The process-wide store of global processors, with the module's\n"
        "`global_processors` dictionary (when it has one) merged in.");
    hn::def_function<&holds_processors>(
        m, "_holds_processors", "section",
        "False when the section has no processors of any kind, global ones\n"
        "included (it then runs without a processor handler).");
    hn::def_function<&build_context_processor>(
        m, "build_context_processor", "entry, /, **kwargs",
        "Build one context processor: call `entry` (a context-processor class or\n"
        "a factory made by processors.context) with the keywords; a TypeError\n"
        "naming the entry when it is or builds no context processor.");
}
