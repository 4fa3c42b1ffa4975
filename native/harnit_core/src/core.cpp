// The harness's shared layer: result kinds and roll-up, the exceptions that
// pass through, report contexts, discoverer iteration and the processor
// seams of the run state.
#include <harnit/core.hpp>

namespace harnit {

// Rolls results up, picks out the exceptions that must not become results, runs a block as a
// `with` statement does, and looks up the classes and discoverers that the run state holds. A
// report context goes through detail::enter and then either exit_with or exit_clean, driven by the
// within template; run_within puts the executer's call inside it. The processor lookups read the
// run state first, and import and register a default only when nothing is there. Python failures
// leave these functions as C++ exceptions, and what the globals hold stays for the life of the
// process.
const ResultKind kResultKinds[kResultKindCount] = {
    {"passed", "Passed", "HarnitPassedSignal", "HarnitStepPassedSignal"},
    {"failed", "Failed", "HarnitFailedSignal", "HarnitStepFailedSignal"},
    {"errored", "Errored", "HarnitErroredSignal", "HarnitStepErroredSignal"},
    {"skipped", "Skipped", "HarnitSkippedSignal", "HarnitStepSkippedSignal"},
    {"blocked", "Blocked", "HarnitBlockedSignal", "HarnitStepBlockedSignal"},
    {"aborted", "Aborted", "HarnitAbortedSignal", "HarnitStepAbortedSignal"},
    {"passx", "Passx", "HarnitPassxSignal", "HarnitStepPassxSignal"},
};

namespace {
hn::Lazy g_DuplicateIDError{"zelvo.reporter.exceptions", "DuplicateIDError"};
hn::Lazy g_runtime{"zelvo.harnit.runtime"};
// Process-wide: a missing package costs one failed import, not one per is_processor call. A class
// registered later is still found, because the run state is read before this flag.
bool g_bases_tried = false;  // the processor base class was looked for
}  // namespace

// ------------------------------------------------------------ results
py::object add(py::handle a, py::handle b) { return hn::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// Folds from left to right. The first result that is not None becomes the total as it is, so
// [None, a, b] calls add(a, b) once and [a] returns a without any addition.
py::object rollup(py::handle results) {
    py::object total;
    py::object it = hn::steal(PyObject_GetIter(results.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
        py::object r = py::reinterpret_steal<py::object>(next);
        if (r.is_none()) continue;
        total = total ? add(total, r) : std::move(r);
    }
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) hn::throw_error();
    return total;
}

// ------------------------------------------------------- pass-through
bool is_interrupt(py::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SystemExit);
}

bool is_duplicate_id(py::error_already_set &e) { return e.matches(g_DuplicateIDError.get()); }

// The interrupts are tested first, so for them the reporter's exception module need not be
// imported.
bool passes_through(py::error_already_set &e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit) || is_duplicate_id(e);
}

// ------------------------------------------------------------- items
namespace detail {
// type.__enter__ / type.__exit__: a plain function or method descriptor in
// the class's resolution order is taken as found (what the type attribute
// gives for it); anything else is asked of the type.
py::object special(py::handle type, py::handle name) {
    // Searches the resolution order without binding what it finds, and gives null when nothing is
    // there.
    PyObject *found = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(type.ptr()), name.ptr());  // borrowed
    PyTypeObject *meta = Py_TYPE(type.ptr());
    // The shortcut holds only if reading the attribute from the type would give the same object:
    // the metaclass reads attributes the stock way, the object binds to itself on a class, and the
    // metaclass has no attribute of that name that could win. A staticmethod or classmethod, for
    // example, takes the path below and is bound there.
    if (found && meta->tp_getattro == PyType_Type.tp_getattro &&
        (PyFunction_Check(found) || PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) &&
        !_PyType_Lookup(meta, name.ptr()))
        return py::reinterpret_borrow<py::object>(found);
    return type.attr(name);
}

// Both methods are looked up before __enter__ runs, so a type without __exit__ raises before
// anything has been entered. `exit` goes back to the caller, which holds it until the block ends.
void enter(py::handle item, py::object &exit) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(item.ptr()));
    py::object enter = special(type, HN_NAME("__enter__"));
    exit = special(type, HN_NAME("__exit__"));
    hn::call(enter, {item});
}

bool exit_with(py::handle item, py::handle exit, py::handle exc) {
    py::object suppress;
    {
        // An exception raised in native code may carry no traceback:
        // __exit__ then gets None, as a `with` statement passes it.
        py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
        py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
        // Lasts only to the end of the inner scope, so the previously handled exception is back
        // before the truth of the answer is tested.
        hn::Handling handling(exc);
        suppress = hn::call(exit, {item, type, exc, tb ? py::handle(tb) : hn::none()});
    }
    return hn::truthy(suppress);
}

// The within template calls this outside its try block, so an error raised here is not handed to
// __exit__ a second time. The return value is ignored, as there is nothing to suppress.
void exit_clean(py::handle item, py::handle exit) { hn::call(exit, {item, hn::none(), hn::none(), hn::none()}); }
}  // namespace detail

void run_within(py::handle item, py::handle executer) {
    within(item, [&] { hn::call_method(executer, HN_NAME("execute"), {item}); });
}

py::object discovered(py::handle self, py::handle runtime, py::handle kind) {
    // Read before the override, so a kind missing from the registry raises even for an object with
    // its own discoverer.
    py::object registered = hn::steal(PyObject_GetAttr(runtime.attr(HN_NAME("discoverer")).ptr(), kind.ptr()));
    py::object discoverer = hn::getattr_opt(self, HN_NAME("discoverer"));
    if (!discoverer) discoverer = registered;
    return hn::steal(PyObject_GetIter(hn::call(discoverer, {self}).ptr()));
}

// ---------------------------------------------------------- processors
py::object import_optional(const char *module, const char *attr) {
    PyObject *m = PyImport_ImportModule(module);
    if (!m) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) hn::throw_error();
        // Takes the exception out of the error indicator, so the attribute read below runs with no
        // error set.
        py::object exc = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        py::object missing = hn::getattr_opt(exc, HN_NAME("name"));
        // The full dotted name must match. For "a.b.c", a missing parent "a.b" or a missing module
        // that "a.b.c" itself imports carries another name and is raised again.
        bool ours = missing && PyUnicode_Check(missing.ptr()) &&
                    PyUnicode_CompareWithASCIIString(missing.ptr(), module) == 0;
        if (!ours) hn::reraise(exc);
        return py::object();
    }
    return py::reinterpret_steal<py::object>(m).attr(attr);
}

namespace {
// A missing attribute and one set to None both count as not registered.
py::object registered(py::handle runtime, py::handle name) {
    py::object value = hn::getattr_opt(runtime, name);
    if (value && value.is_none()) return py::object();
    return value;
}
}  // namespace

namespace {
hn::Lazy g_logging{"logging", nullptr};
PyObject *g_stock_check = nullptr;  // logging.Logger.isEnabledFor, kept
}  // namespace

bool enabled_for(py::handle logger, int level) {
    if (!g_stock_check) {
        py::object cls = hn::getattr_opt(g_logging.get(), "Logger");
        py::object check = cls ? hn::getattr_opt(cls, "isEnabledFor") : py::object();
        // None is kept when the stock check can't be found, so the search is not repeated on later
        // calls.
        g_stock_check = check ? hn::keep(check) : hn::keep(py::none());
    }
    PyObject *own = _PyType_Lookup(Py_TYPE(logger.ptr()), HN_NAME("isEnabledFor").ptr());  // borrowed
    if (own && own == g_stock_check) {
        // what the stock check does: False when disabled, else the cached answer
        py::object disabled = hn::getattr_opt(logger, HN_NAME("disabled"));
        py::object cache = disabled ? hn::getattr_opt(logger, HN_NAME("_cache")) : py::object();
        // Uses the cache only in the exact expected state. With level 10 and a cache of {10:
        // False} the answer is false at once; with an empty cache the logger's own method is
        // called below.
        if (disabled.ptr() == Py_False && cache && PyDict_CheckExact(cache.ptr())) {
            py::object key = hn::steal(PyLong_FromLong(level));
            PyObject *known = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
            if (!known && PyErr_Occurred()) hn::throw_error();
            if (known == Py_True) return true;
            if (known == Py_False) return false;
        }
    }
    py::object check = hn::getattr_opt(logger, HN_NAME("isEnabledFor"));
    if (!check) return true;
    py::object answer = hn::steal(PyLong_FromLong(level));
    return hn::truthy(hn::call(check, {answer}));
}

bool is_processor(py::handle item) {
    // On every result set and report context: read straight from the run
    // state's namespace (a plain module dict).
    py::handle runtime = g_runtime.get();
    PyObject *names = PyModule_GetDict(runtime.ptr());  // borrowed
    PyObject *base = names ? PyDict_GetItemWithError(names, HN_NAME("processor_base").ptr()) : nullptr;
    if (!base && PyErr_Occurred()) hn::throw_error();
    if (base && base != Py_None) return hn::isinstance(item, base);
    if (g_bases_tried) return false;
    // Set before the import, so a call made while that import runs returns false instead of
    // starting it again.
    g_bases_tried = true;
    py::object found = import_optional("zelvo.harnit.processors.bases", "BaseProcessor");
    if (!found) return false;
    // Later calls find the class in the module's dict and skip the import.
    hn::set_attr(runtime, HN_NAME("processor_base"), found);
    return hn::isinstance(item, found);
}

py::object processor_handler(py::handle runtime) {
    py::object handler = registered(runtime, HN_NAME("processor_handler"));
    if (handler) return handler;
    // Unlike the base class, the handler is required: a failed import propagates.
    handler = hn::import("zelvo.harnit.processors.handler").attr(HN_NAME("ProcessorHandler"));
    // importing the package may have registered one already
    py::object now = registered(runtime, HN_NAME("processor_handler"));
    if (now) return now;
    hn::set_attr(runtime, HN_NAME("processor_handler"), handler);
    return handler;
}

// ------------------------------------------------------------ sources
namespace {
hn::Lazy g_getsourcefile{"inspect", "getsourcefile"};
hn::Lazy g_exists{"os.path", "exists"};
hn::Lazy g_extension_suffixes{"_imp", "extension_suffixes"};
}  // namespace

// Only finds a file name cheaply; whenever `file` stays null or fits neither suffix test, inspect
// decides.
py::object source_file(py::handle obj) {
    py::object file;
    if (PyModule_Check(obj.ptr())) {
        file = hn::getattr_opt(obj, HN_NAME("__file__"));
    } else if (PyType_Check(obj.ptr())) {
        py::object name = hn::getattr_opt(obj, HN_NAME("__module__"));
        PyObject *modules = PySys_GetObject("modules");  // borrowed
        if (name && PyUnicode_Check(name.ptr()) && modules && PyDict_Check(modules)) {
            py::object module = hn::dict_get(modules, name);
            if (module) file = hn::getattr_opt(module, HN_NAME("__file__"));
        }
    }
    if (file && PyUnicode_Check(file.ptr()) && PyUnicode_GET_LENGTH(file.ptr()) > 3) {
        Py_ssize_t py = PyUnicode_Tailmatch(file.ptr(), HN_NAME(".py").ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (py < 0) hn::throw_error();
        // A ".py" name whose file does not exist is not returned; it goes on to the suffix test
        // and then to inspect.
        if (py && hn::truthy(py::handle(g_exists.get())(file))) return file;
        // an extension module has no source file
        py::object suffixes = py::handle(g_extension_suffixes.get())();
        for (py::handle suffix : suffixes) {
            if (!PyUnicode_Check(suffix.ptr())) continue;
            Py_ssize_t native = PyUnicode_Tailmatch(file.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (native < 0) hn::throw_error();
            if (native) return py::none();
        }
    }
    return py::handle(g_getsourcefile.get())(obj);
}

// super(cls, obj).name(*args, **kwargs) with a ready tuple and dict: what
// hn::call_super does for fixed arguments.
py::object super_call_args(py::handle cls, py::handle obj, py::handle name, py::handle args, py::handle kwargs) {
    constexpr Py_ssize_t kMax = 16;
    // The limit keeps the arguments within argv: at most 15 are copied, which with `obj` fill 16
    // of its 17 slots. A tuple of 16 or more takes the super object's path.
    bool plain = PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) < kMax &&
                 (!kwargs || PyDict_Check(kwargs.ptr()));
    py::object fn = plain ? hn::super_function(cls, obj, name) : py::object();
    if (!fn) return hn::call_args(hn::super(cls, obj).attr(name), args, kwargs);
    // An empty dict is passed as null, meaning no keywords. Reading its size unchecked relies on
    // `plain` having shown that kwargs is a dict.
    PyObject *kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *argv[kMax + 1];
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    argv[0] = obj.ptr();
    // The entries are borrowed; the caller's tuple keeps them alive during the call.
    for (Py_ssize_t i = 0; i < n; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
    return hn::steal(PyObject_VectorcallDict(fn.ptr(), argv, static_cast<size_t>(n + 1), kw));
}

}  // namespace harnit
