// Lookups answered from the interpreter's own structures (see
// <hn/lookup.hpp>).
#include <hn/cpython.hpp>
#include <hn/lookup.hpp>

namespace hn {

namespace {
Lazy g_logging{"logging", nullptr};
PyObject *g_stock_check = nullptr;  // logging.Logger.isEnabledFor, kept
}  // namespace

bool enabled_for(py::handle logger, int level) {
    if (!g_stock_check) {
        py::object cls = getattr_opt(g_logging.get(), "Logger");
        py::object check = cls ? getattr_opt(cls, "isEnabledFor") : py::object();
        g_stock_check = check ? keep(check) : keep(py::none());
    }
    PyObject *own = cpython::type_lookup(Py_TYPE(logger.ptr()), HN_NAME("isEnabledFor").ptr());  // borrowed
    if (own && own == g_stock_check) {
        // what the stock check does: False when disabled, else the cached answer
        py::object disabled = getattr_opt(logger, HN_NAME("disabled"));
        py::object cache = disabled ? getattr_opt(logger, HN_NAME("_cache")) : py::object();
        if (disabled.ptr() == Py_False && cache && PyDict_CheckExact(cache.ptr())) {
            py::object key = steal(PyLong_FromLong(level));
            PyObject *known = PyDict_GetItemWithError(cache.ptr(), key.ptr());  // borrowed
            if (!known && PyErr_Occurred()) throw_error();
            if (known == Py_True) return true;
            if (known == Py_False) return false;
        }
    }
    py::object check = getattr_opt(logger, HN_NAME("isEnabledFor"));
    if (!check) return true;
    py::object answer = steal(PyLong_FromLong(level));
    return truthy(call(check, {answer}));
}

namespace {
Lazy g_getsourcefile{"inspect", "getsourcefile"};
Lazy g_exists{"os.path", "exists"};
Lazy g_extension_suffixes{"_imp", "extension_suffixes"};
}  // namespace

py::object source_file(py::handle obj) {
    py::object file;
    if (PyModule_Check(obj.ptr())) {
        file = getattr_opt(obj, HN_NAME("__file__"));
    } else if (PyType_Check(obj.ptr())) {
        py::object name = getattr_opt(obj, HN_NAME("__module__"));
        PyObject *modules = PySys_GetObject("modules");  // borrowed
        if (name && PyUnicode_Check(name.ptr()) && modules && PyDict_Check(modules)) {
            py::object module = dict_get(modules, name);
            if (module) file = getattr_opt(module, HN_NAME("__file__"));
        }
    }
    if (file && PyUnicode_Check(file.ptr()) && PyUnicode_GET_LENGTH(file.ptr()) > 3) {
        Py_ssize_t py = PyUnicode_Tailmatch(file.ptr(), HN_NAME(".py").ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (py < 0) throw_error();
        if (py && truthy(py::handle(g_exists.get())(file))) return file;
        // an extension module has no source file
        py::object suffixes = py::handle(g_extension_suffixes.get())();
        for (py::handle suffix : suffixes) {
            if (!PyUnicode_Check(suffix.ptr())) continue;
            Py_ssize_t native = PyUnicode_Tailmatch(file.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
            if (native < 0) throw_error();
            if (native) return py::none();
        }
    }
    return py::handle(g_getsourcefile.get())(obj);
}

// What call_super does for fixed arguments.
py::object super_call_args(py::handle cls, py::handle obj, py::handle name, py::handle args, py::handle kwargs) {
    constexpr Py_ssize_t kMax = 16;
    bool plain = PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) < kMax &&
                 (!kwargs || PyDict_Check(kwargs.ptr()));
    py::object fn = plain ? super_function(cls, obj, name) : py::object();
    if (!fn) return call_args(super(cls, obj).attr(name), args, kwargs);
    PyObject *kw = kwargs && PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    PyObject *argv[kMax + 1];
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    argv[0] = obj.ptr();
    for (Py_ssize_t i = 0; i < n; ++i) argv[i + 1] = PyTuple_GET_ITEM(args.ptr(), i);
    return steal(PyObject_VectorcallDict(fn.ptr(), argv, static_cast<size_t>(n + 1), kw));
}

py::object special_method(py::handle type, py::handle name) {
    PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(type.ptr());
    PyObject *found = cpython::type_lookup(cls, name.ptr());  // borrowed
    PyTypeObject *meta = Py_TYPE(type.ptr());
    if (found && meta->tp_getattro == PyType_Type.tp_getattro &&
        (PyFunction_Check(found) || PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) &&
        !cpython::type_lookup(meta, name.ptr()))
        return py::reinterpret_borrow<py::object>(found);
    return type.attr(name);
}

}  // namespace hn
