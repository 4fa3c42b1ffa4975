// The shared glue: errors, attributes, imports, frames, class creation and
// module initialisation.  The only translation unit that sees pybind11.h.
#include <hn/core.hpp>

#include <array>
#include <vector>
#include <pybind11/pybind11.h>

#include <cstdint>

namespace hn {

// The result is a new reference that the caller owns; a failure leaves as a C++ exception, so null
// is not returned.
PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;
}

PyObject *Name::make() {
    PyObject *s = intern(text);
    if (value)
        Py_DECREF(s);  // made meanwhile (the same interned string)
    else
        value = s;
    return value;
}

// ------------------------------------------------------- type lookups
namespace {
// One answer of type_lookup: the version the type had, the name (held) and
// what the lookup gave (borrowed: while the version holds, a class along
// the MRO holds it).
struct LookupEntry {
    unsigned int version;
    PyObject *name;
    PyObject *value;
};
constexpr std::size_t kLookupEntries = 256;
LookupEntry g_lookups[kLookupEntries];

LookupEntry &lookup_entry(unsigned int version, PyObject *name) {
    std::size_t h = (version * 2654435761u) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4);
    return g_lookups[h % kLookupEntries];
}
}  // namespace

PyObject *cpython::type_lookup(PyTypeObject *type, PyObject *name) {
    if (!PyUnicode_CheckExact(name)) return type_lookup_uncached(type, name);
    if (unsigned int version = type_version(type)) {
        LookupEntry &entry = lookup_entry(version, name);
        if (entry.version == version && entry.name == name) return entry.value;
    }
    PyObject *value = type_lookup_uncached(type, name);
    // the lookup gives the type a version when it has none
    if (unsigned int version = type_version(type)) {
        LookupEntry &entry = lookup_entry(version, name);
        PyObject *old = entry.name;
        entry.version = version;
        entry.name = Py_NewRef(name);
        entry.value = value;
        Py_XDECREF(old);  // a str: freeing it runs no code
    }
    return value;
}

// ---------------------------------------------------------------- errors
void throw_error() { throw py::error_already_set(); }

// A null or None type means the value is itself an exception instance, so its own class becomes
// the type. The error is first set on the interpreter, because error_already_set picks up the
// pending error when it is constructed.
void raise(py::handle type, py::handle value) {
    if (type.is_none() || !type)
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr());
    else
        PyErr_SetObject(type.ptr(), value.ptr());
    throw py::error_already_set();
}

void raise(py::handle type, const char *message) {
    PyErr_SetString(type.ptr(), message);
    throw py::error_already_set();
}

void raise(py::handle type, const std::string &message) { raise(type, message.c_str()); }

// Raises as `raise exc from cause` would. An exception class is instantiated without arguments
// first; a cause has to be an instance already, so a class given as cause ends in the TypeError
// below.
void raise_from(py::handle exc, py::handle cause) {
    py::object inst = PyExceptionClass_Check(exc.ptr()) ? py::reinterpret_borrow<py::object>(exc)()
                                                        : py::reinterpret_borrow<py::object>(exc);
    if (!PyExceptionInstance_Check(inst.ptr())) {
        PyErr_Format(PyExc_TypeError, "exceptions must derive from BaseException, not %s",
                     Py_TYPE(inst.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (cause && !cause.is_none() && !PyExceptionInstance_Check(cause.ptr())) {
        PyErr_Format(PyExc_TypeError, "exception causes must derive from BaseException, not %s",
                     Py_TYPE(cause.ptr())->tp_name);
        throw py::error_already_set();
    }
    // PyException_SetCause steals the reference, hence the extra one taken here; a null cause
    // clears __cause__. It also sets __suppress_context__, so a traceback does not show the
    // context as well.
    PyException_SetCause(inst.ptr(), Py_XNewRef(cause.ptr()));
    // PyErr_SetObject fills __context__ from the exception being handled, if there is one. When
    // C++ code raises with none in the handled slot, this line is what links the cause as the
    // context.
    if (cause && !cause.is_none()) PyException_SetContext(inst.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(inst.ptr())), inst.ptr());
    throw py::error_already_set();
}

// Raises an existing instance again with its traceback intact. PyErr_Restore is used rather than
// PyErr_SetObject because it leaves __context__ as it is, even while another exception is being
// handled.
void reraise(py::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) {
        PyErr_Format(PyExc_TypeError, "exceptions must derive from BaseException, not %s",
                     Py_TYPE(exc.ptr())->tp_name);
        throw py::error_already_set();
    }
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference or null
    // PyErr_Restore steals all three references, so type and value get one each here, while tb
    // already is a new reference or null.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                  tb);
    throw py::error_already_set();
}

// Puts exc in the innermost handled-exception slot for the lifetime of this object, as an except
// block does. Nested objects must be destroyed in reverse order, since each one puts back what it
// found.
Handling::Handling(py::handle exc) : slot_(nullptr), previous_(nullptr) {
    PyObject **slot = cpython::handled_slot(&slot_);
    previous_ = *slot;  // the slot's reference moves here
    *slot = Py_NewRef(exc.ptr());
}

// Goes back to the entry remembered by the constructor instead of asking for the innermost one
// again, so the slot restored is the slot that was changed. That entry must still exist at this
// point.
Handling::~Handling() {
    PyObject **slot = cpython::handled_slot_of(slot_);
    PyObject *current = *slot;
    *slot = previous_;
    // Released after the slot is restored: dropping the last reference can run Python code, which
    // must already see the previous exception there.
    Py_XDECREF(current);
}

// ------------------------------------------------------------ attributes
py::object getattr_opt(py::handle obj, py::handle name) {
    // Borrowed throughout: obj keeps the method alive, and the method keeps its function alive.
    // The loop also unwraps a method whose function is itself a bound method.
    PyObject *target = obj.ptr();
    // A bound method hands the attributes its type does not define on to
    // its function: asked there, a missing one costs no AttributeError.
    while (Py_IS_TYPE(target, &PyMethod_Type) && PyUnicode_CheckExact(name.ptr()) &&
           !cpython::type_lookup(&PyMethod_Type, name.ptr()))
        target = PyMethod_GET_FUNCTION(target);
    PyObject *result = nullptr;
    // A missing attribute gives rc 0 and a null result, which is returned as a null object.
    // Callers test the object itself, so an attribute whose value is None still counts as found.
    int rc = cpython::lookup_attr(target, name.ptr(), &result);
    if (rc < 0) throw_error();
    return py::reinterpret_steal<py::object>(result);
}

py::object getattr_opt(py::handle obj, const char *name) {
    return getattr_opt(obj, py::str(name));
}

// Errors other than AttributeError raised during the lookup pass on to the caller instead of
// counting as "missing".
bool hasattr_strict(py::handle obj, py::handle name) { return static_cast<bool>(getattr_opt(obj, name)); }

void set_attr(py::handle obj, py::handle name, py::handle value) {
    // Objects with a plain instance dict (exceptions, for one) take the
    // value straight into it when no data descriptor of the class claims the
    // name: what generic attribute assignment does, without its detours.
    PyTypeObject *type = Py_TYPE(obj.ptr());
    // A positive tp_dictoffset is a fixed byte offset from the start of the object. Negative
    // offsets and managed dicts need the interpreter's own lookup, and a class with its own
    // __setattr__ has a different tp_setattro, so these take the general call at the end.
    if (type->tp_setattro == PyObject_GenericSetAttr && type->tp_dictoffset > 0 &&
        !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT) && PyUnicode_CheckExact(name.ptr())) {
        PyObject *descr = cpython::type_lookup(type, name.ptr());  // borrowed
        // A class attribute without tp_descr_set, such as a plain value or a function, does not
        // stop an instance entry from being stored under the same name.
        if (!descr || !Py_TYPE(descr)->tp_descr_set) {
            PyObject **dictptr = reinterpret_cast<PyObject **>(
                reinterpret_cast<char *>(obj.ptr()) + type->tp_dictoffset);
            // The instance dict is created lazily, so an object that has had no attribute set yet
            // may still have null here.
            if (!*dictptr) {
                *dictptr = PyDict_New();
                if (!*dictptr) throw_error();
            }
            if (PyDict_SetItem(*dictptr, name.ptr(), value.ptr()) < 0) throw_error();
            return;
        }
    }
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) throw_error();
}

void del_attr(py::handle obj, py::handle name) {
    if (PyObject_DelAttr(obj.ptr(), name.ptr()) < 0) throw_error();
}

// May run Python code through __instancecheck__, so it can throw as well as answer.
bool isinstance(py::handle obj, py::handle cls) {
    int rc = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool issubclass(py::handle cls, py::handle base) {
    int rc = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool truthy(py::handle obj) {
    int rc = PyObject_IsTrue(obj.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

bool callable(py::handle obj) { return PyCallable_Check(obj.ptr()) == 1; }

// Gives the live dict, not a copy, and creates it if the object has none yet. An object without
// room for a dict raises AttributeError.
py::dict instance_dict(py::handle obj) {
    PyObject *d = PyObject_GenericGetDict(obj.ptr(), nullptr);
    if (!d) throw_error();
    return py::reinterpret_steal<py::dict>(d);
}

// The result is a new plain dict with the same key and value objects. A mapping that is not a dict
// is merged through its keys() and item access.
py::dict copy_dict(py::handle mapping) {
    PyObject *d = PyDict_Check(mapping.ptr()) ? PyDict_Copy(mapping.ptr()) : nullptr;
    if (!d) {
        // Null with an error set means that PyDict_Copy failed; null without one means that the
        // argument is not a dict and still has to be merged.
        if (PyErr_Occurred()) throw_error();
        d = PyDict_New();
        if (!d || PyDict_Merge(d, mapping.ptr(), 1) < 0) {
            Py_XDECREF(d);
            throw_error();
        }
    }
    return py::reinterpret_steal<py::dict>(d);
}

// A missing key gives a null object, while a failing hash or comparison throws. The borrowed entry
// gets its own reference, so it survives a later change to the dict.
py::object dict_get(py::handle dict, py::handle key) {
    PyObject *v = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!v && PyErr_Occurred()) throw_error();
    return py::reinterpret_borrow<py::object>(v);
}

py::object weak_link(py::handle owner, bool proxy) {
    PyObject *o = owner.ptr();
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(o))) {
        PyObject *held = PyTuple_Pack(1, o);
        if (!held) throw_error();
        return py::reinterpret_steal<py::object>(held);
    }
    PyObject *ref = proxy ? PyWeakref_NewProxy(o, nullptr) : PyWeakref_NewRef(o, nullptr);
    if (!ref) throw_error();
    if (PyObject_GC_IsTracked(ref)) PyObject_GC_UnTrack(ref);
    return py::reinterpret_steal<py::object>(ref);
}

py::object link_target(py::handle link) {
    PyObject *l = link.ptr();
    if (PyWeakref_CheckRefExact(l) || PyWeakref_CheckProxy(l)) {
        PyObject *target = PyWeakref_GetObject(l);  // borrowed; None once gone
        if (!target) throw_error();
        return py::reinterpret_borrow<py::object>(target);
    }
    if (PyTuple_CheckExact(l) && PyTuple_GET_SIZE(l) == 1)
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(l, 0));
    return py::object();
}

namespace {
// The entry of the module dictionary `dict` that reading the attribute
// `name` of a module of class `type` gives (borrowed), or null when the
// attribute way must answer: the name is missing, or the class claims it
// with a data descriptor (the plain module class claims only dunder names).
// For a class that keeps the stock module attribute access.
PyObject *module_entry(PyTypeObject *type, PyObject *dict, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(dict, name);  // borrowed
    if (!v) {
        if (PyErr_Occurred()) throw_error();
        return nullptr;
    }
    if (type == &PyModule_Type && PyUnicode_GET_LENGTH(name) > 0 && PyUnicode_READ_CHAR(name, 0) != '_')
        return v;
    PyObject *descr = cpython::type_lookup(type, name);  // borrowed
    return descr && Py_TYPE(descr)->tp_descr_set ? nullptr : v;
}

// Whether a module's attributes are its dictionary's entries but for the
// names its class claims.
bool stock_module_access(PyObject *module) {
    return PyModule_Check(module) && Py_TYPE(module)->tp_getattro == PyModule_Type.tp_getattro;
}
}  // namespace

py::object modattr(PyObject *module, py::handle name) {
    // A module's global is an entry of its dictionary, unless the module's
    // class claims the name with a data descriptor: read straight while the
    // class keeps the stock module attribute access.  Anything else (a
    // missing name answered by the module's __getattr__, the errors) goes
    // the attribute way.
    if (stock_module_access(module) && PyUnicode_CheckExact(name.ptr())) {
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        if (PyObject *v = dict ? module_entry(Py_TYPE(module), dict, name.ptr()) : nullptr)
            return py::reinterpret_borrow<py::object>(v);
    }
    PyObject *v = PyObject_GetAttr(module, name.ptr());
    if (!v) throw_error();
    return py::reinterpret_steal<py::object>(v);
}

// ------------------------------------------------------ module globals
namespace detail {
std::uint64_t globals_generation = 2;
}  // namespace detail

namespace {
int g_watcher = -1;  // the glue's dictionary watcher, once registered

// Kept entries go for good (see globals_generation).
void stop_keeping_globals() { detail::globals_generation |= 1; }

// Called before every change to a watched dictionary; it must not fail.
int globals_changed(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    detail::globals_generation += 2;
    return 0;
}

// Whether changes to the module dictionary `dict` are heard of from now on.
bool watch_globals(PyObject *dict) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        stop_keeping_globals();
        return false;
    }
    if (g_watcher < 0) {
        g_watcher = PyDict_AddWatcher(&globals_changed);
        if (g_watcher < 0) {  // every watcher of the interpreter taken
            PyErr_Clear();
            stop_keeping_globals();
            return false;
        }
    }
    if (PyDict_Watch(g_watcher, dict) < 0) {
        PyErr_Clear();
        stop_keeping_globals();
        return false;
    }
    return true;
}
}  // namespace

py::object Global::read() {
    if (!key) key = intern(name);
    PyObject *module = state->module;
    // read first: anything the lookup runs that changes the dictionary moves
    // the generation on, and the entry is not taken as current
    std::uint64_t now = detail::globals_generation;
    if (!(now & 1) && stock_module_access(module)) {
        PyTypeObject *type = Py_TYPE(module);
        PyObject *dict = PyModule_GetDict(module);  // borrowed
        if (dict && watch_globals(dict)) {
            PyObject *v = module_entry(type, dict, key);
            // the class's version, valid after the lookup: a change to the
            // class or its bases gives it another one
            unsigned int version = cpython::type_version(type);
            if (v && version) {
                value = v;
                type_ = type;
                version_ = version;
                generation = now;
                return py::reinterpret_borrow<py::object>(v);
            }
        }
    }
    return modattr(module, key);
}

py::object super(py::handle cls, py::handle obj) {
    py::handle super_type = reinterpret_cast<PyObject *>(&PySuper_Type);
    return super_type(cls, obj);
}

// ----------------------------------------------------------------- calls
namespace {
// Size of the argument arrays on the stack, including slot 0, which is reserved for self or as
// scratch space. This leaves 15 arguments, positional and keyword together.
constexpr std::size_t kMaxArgs = 16;

// Arguments start at argv[1]. The offset flag allows the callee to overwrite argv[0] for the
// duration of the call, so a bound method can put its self there without copying the array; slot 0
// therefore needs no value beforehand.
py::object vectorcall(PyObject *fn, PyObject **argv, std::size_t nargs, PyObject *kwnames) {
    PyObject *r = PyObject_Vectorcall(fn, argv + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (!r) throw_error();
    return py::reinterpret_steal<py::object>(r);
}

// Places the keyword values after the positional ones in argv (from slot
// i on) and gives their names as a tuple, or a null object when there are
// none.
py::object put_kwargs(PyObject **argv, std::size_t i, std::initializer_list<KwArg> kwargs) {
    // The values in argv are borrowed, but the names tuple is owned by the returned object, which
    // the caller must hold until the call is over. With two positional arguments and one keyword,
    // argv[1] and argv[2] are positional and argv[3] is the keyword's value.
    if (!kwargs.size()) return py::object();
    py::object names = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    if (!names) throw_error();
    Py_ssize_t k = 0;
    for (const KwArg &kv : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(kv.first.ptr()));
        argv[i++] = kv.second.ptr();
    }
    return names;
}
}  // namespace

py::object call(py::handle fn, std::initializer_list<py::handle> args) {
    // Checked before the array is filled: 15 arguments need 16 slots and pass, 16 arguments need
    // 17 and raise.
    if (args.size() + 1 > kMaxArgs) raise(PyExc_SystemError, "hn::call: too many arguments");
    PyObject *argv[kMaxArgs];
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    return vectorcall(fn.ptr(), argv, args.size(), nullptr);
}

py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<KwArg> kwargs) {
    if (args.size() + kwargs.size() + 1 > kMaxArgs) raise(PyExc_SystemError, "hn::call_kw: too many arguments");
    PyObject *argv[kMaxArgs];
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    py::object names = put_kwargs(argv, i, kwargs);
    // The count covers the positional arguments alone; the callee derives the number of keyword
    // values from the length of the names tuple.
    return vectorcall(fn.ptr(), argv, args.size(), names ? names.ptr() : nullptr);
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args) {
    return call_method_kw(obj, name, args, {});
}

py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KwArg> kwargs) {
    if (args.size() + kwargs.size() + 1 > kMaxArgs)
        raise(PyExc_SystemError, "hn::call_method: too many arguments");
    PyObject *argv[kMaxArgs];
    argv[0] = obj.ptr();
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    py::object names = put_kwargs(argv, i, kwargs);
    // The count includes self, hence the + 1. For this function the offset flag refers to argv[0]
    // itself, which may be overwritten once the method has been looked up. Looking up and calling
    // in one step spares the bound method object in the usual case.
    PyObject *r = PyObject_VectorcallMethod(name.ptr(), argv, (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            names ? names.ptr() : nullptr);
    if (!r) throw_error();
    return py::reinterpret_steal<py::object>(r);
}

py::object super_function(py::handle cls, py::handle obj, py::handle name) {
    // what super() finds: the first class after `cls` in the instance type's
    // MRO whose own dictionary holds the name
    PyObject *found = nullptr;  // borrowed, kept alive by the MRO below
    py::object mro = py::reinterpret_borrow<py::object>(Py_TYPE(obj.ptr())->tp_mro);
    if (mro && PyTuple_Check(mro.ptr())) {
        // With the MRO (D, B, C, object) and cls B, the search stops at index 1 and the next loop
        // starts at C. If cls is not in the MRO, i ends at n and nothing is found; this happens
        // when obj is itself a class, as in a classmethod.
        Py_ssize_t n = PyTuple_GET_SIZE(mro.ptr()), i = 0;
        while (i < n && PyTuple_GET_ITEM(mro.ptr(), i) != cls.ptr()) ++i;
        for (++i; i < n && !found; ++i) {
            PyObject *base = PyTuple_GET_ITEM(mro.ptr(), i);
            if (!PyType_Check(base)) break;
            PyObject *dict = reinterpret_cast<PyTypeObject *>(base)->tp_dict;
            if (!dict) continue;
            found = PyDict_GetItemWithError(dict, name.ptr());
            if (!found && PyErr_Occurred()) throw_error();
        }
    }
    // Functions and method descriptors can be called with self as an ordinary first argument.
    // Properties, classmethods, staticmethods and other objects need binding first, so they give a
    // null object and leave the work to the caller.
    if (found && (PyFunction_Check(found) || PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)))
        return py::reinterpret_borrow<py::object>(found);
    return py::object();
}

py::object call_super(py::handle cls, py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                      std::initializer_list<KwArg> kwargs) {
    if (args.size() + kwargs.size() + 1 > kMaxArgs) raise(PyExc_SystemError, "hn::call_super: too many arguments");
    py::object fn = super_function(cls, obj, name);
    // The real super object does the binding here, and also raises the proper error when the name
    // does not exist or obj does not fit cls.
    if (!fn) {
        py::object bound = super(cls, obj).attr(name);
        return call_kw(bound, args, kwargs);
    }
    PyObject *argv[kMaxArgs];
    argv[0] = obj.ptr();
    std::size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    py::object names = put_kwargs(argv, i, kwargs);
    // No offset flag here: self occupies argv[0], and there is no slot before it that the callee
    // could borrow.
    PyObject *r = PyObject_Vectorcall(fn.ptr(), argv, args.size() + 1, names ? names.ptr() : nullptr);
    if (!r) throw_error();
    return py::reinterpret_steal<py::object>(r);
}

// ------------------------------------------------------------ operators
py::object steal(PyObject *obj) {
    // Turns the C API convention of null with an error set into an exception, so calls that return
    // new references can be nested directly.
    if (!obj) throw_error();
    return py::reinterpret_steal<py::object>(obj);
}

// args must be a tuple; kwargs may be a dict or a null handle for no keywords.
py::object call_args(py::handle fn, py::handle args, py::handle kwargs) {
    return steal(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// op is one of Py_LT to Py_GE. A rich comparison may return any object, so its truth value is
// taken, and identical objects get no shortcut: a NaN compared with itself by Py_EQ gives false.
bool compare(py::handle a, py::handle b, int op) {
    return truthy(steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

// For the built-in containers, identity counts as equality here, unlike in compare: a list holding
// a NaN object does contain that same object.
bool contains(py::handle container, py::handle item) {
    int rc = PySequence_Contains(container.ptr(), item.ptr());
    if (rc < 0) throw_error();
    return rc == 1;
}

// --------------------------------------------------------------- imports
py::object import(const char *name) {
    // For a dotted name this returns the innermost module, not the top-level package as the
    // `__import__` function does by default.
    PyObject *m = PyImport_ImportModule(name);
    if (!m) throw_error();
    return py::reinterpret_steal<py::object>(m);
}

// Hands out a raw owned reference, so no C++ destructor will drop it; the object lives until
// someone releases it explicitly.
PyObject *keep(py::handle obj) { return Py_NewRef(obj.ptr()); }

PyObject *keep_import(const char *module, const char *attr) {
    py::object m = import(module);
    if (!attr) return keep(m);
    return keep(m.attr(attr));
}

py::handle Lazy::get() {
    // The value is tested again after the import because importing runs Python code that may come
    // back here. A failed import throws before anything is stored, so the next call tries again.
    // The returned handle is borrowed from this object.
    if (!value) {
        PyObject *v = keep_import(module, attr);
        if (!value)
            value = v;
        else
            Py_DECREF(v);  // the import ran code that set it meanwhile
    }
    return value;
}

namespace {
// The module's __getattr__ is bound to (module, {name: (module name,
// attribute name or None)}).
PyObject *lazy_getattr(PyObject *bound, PyObject *name) noexcept {
    // The interpreter calls this through a C function pointer, so no C++ exception may leave it;
    // both handlers turn one into a pending Python error and fall through to the null return.
    try {
        PyObject *module = PyTuple_GET_ITEM(bound, 0);
        py::object entry = dict_get(PyTuple_GET_ITEM(bound, 1), name);
        if (!entry) {
            // The module's name is writable and the name given may be any
            // object: both are checked before they are formatted as text.
            PyObject *module_dict = PyModule_GetDict(module);  // borrowed
            py::object module_name = module_dict ? dict_get(module_dict, HN_NAME("__name__")) : py::object();
            if (!PyUnicode_Check(name))
                PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                             Py_TYPE(name)->tp_name);
            else if (module_name && PyUnicode_Check(module_name.ptr()))
                PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'",
                             module_name.ptr(), name);
            else
                PyErr_Format(PyExc_AttributeError, "module has no attribute '%U'", name);
            return nullptr;
        }
        py::object value = steal(PyImport_Import(PyTuple_GET_ITEM(entry.ptr(), 0)));
        PyObject *attr = PyTuple_GET_ITEM(entry.ptr(), 1);
        if (attr != Py_None) value = steal(PyObject_GetAttr(value.ptr(), attr));
        // Stores the value in the module, so later reads find it there and do not reach
        // __getattr__, which the interpreter consults for missing names.
        set_attr(module, name, value);
        return value.release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        detail::translate_current_exception();
    }
    return nullptr;
}
// Must have static storage: the function objects made from it keep a pointer to this definition.
// The part of the docstring before `--` is read by the interpreter as the text signature.
PyMethodDef lazy_getattr_def = {"__getattr__", reinterpret_cast<PyCFunction>(&lazy_getattr), METH_O,
                                "__getattr__($module, name, /)\n--\n\nImport a module attribute on first use."};
}  // namespace

void def_lazy_attrs(py::handle module, std::initializer_list<LazyAttr> attrs) {
    py::dict table;
    for (const LazyAttr &a : attrs)
        table[py::str(a.name)] =
            py::make_tuple(py::str(a.module), a.attr ? py::object(py::str(a.attr)) : py::object(py::none()));
    // This tuple becomes the function's self, which is how lazy_getattr gets its module and table
    // without global state. It also makes a reference cycle through the module's dictionary.
    py::object bound = py::make_tuple(module, table);
    py::object fn = steal(PyCFunction_NewEx(&lazy_getattr_def, bound.ptr(),
                                            py::object(module.attr(HN_NAME("__name__"))).ptr()));
    set_attr(module, HN_NAME("__getattr__"), fn);
}

namespace {

// The line table of the last large code object asked for, as sorted
// (start, end, line) byte-offset ranges: a class statement near the end of a
// long module would otherwise scan the module's whole table once per class.
struct LineRanges {
    // Kept strongly so that the address cannot be reused by another code object while it is
    // cached; frame_line relies on this when it compares pointers alone.
    PyObject *code = nullptr;  // strong reference
    std::vector<std::array<int, 3>> ranges;
};
LineRanges g_lines;

// Reads the whole table through the code object's co_lines method. A false result tells frame_line
// to ask the interpreter instead.
bool load_ranges(PyObject *code) {
    PyObject *lines = PyObject_CallMethod(code, "co_lines", nullptr);
    if (!lines) return false;
    PyObject *it = PyObject_GetIter(lines);
    Py_DECREF(lines);
    if (!it) return false;
    std::vector<std::array<int, 3>> ranges;
    bool ok = true;
    while (PyObject *item = PyIter_Next(it)) {
        int start = -1, end = -1, line = -1;
        if (PyTuple_Check(item) && PyTuple_GET_SIZE(item) == 3) {
            start = PyLong_AsLong(PyTuple_GET_ITEM(item, 0));
            end = PyLong_AsLong(PyTuple_GET_ITEM(item, 1));
            PyObject *l = PyTuple_GET_ITEM(item, 2);
            // Instructions that belong to no source line have None here, stored as -1.
            line = l == Py_None ? -1 : PyLong_AsLong(l);
        }
        Py_DECREF(item);
        // A row of an unexpected shape leaves start at -1 and is caught here together with failed
        // integer conversions.
        if (PyErr_Occurred() || start < 0 || end < start) {
            ok = false;
            break;
        }
        ranges.push_back({start, end, line});
    }
    Py_DECREF(it);
    if (PyErr_Occurred() || !ok) {
        PyErr_Clear();
        return false;
    }
    // The cached entry is replaced after the complete table has been read, so a failed load keeps
    // the previous code object and its ranges together.
    Py_XSETREF(g_lines.code, Py_NewRef(code));
    g_lines.ranges = std::move(ranges);
    return true;
}

// The frame's current line, as PyFrame_GetLineNumber gives it.
int frame_line(PyFrameObject *f, PyCodeObject *co) {
    PyThreadState *ts = PyThreadState_Get();
    // A byte offset, in the same unit as the ranges from co_lines; negative when the frame has not
    // executed an instruction yet.
    int lasti = PyFrame_GetLasti(f);
    // small tables are cheap to scan; a traced frame keeps its own line
    if (lasti < 0 || ts->c_tracefunc || PyBytes_GET_SIZE(co->co_linetable) < 512)
        return PyFrame_GetLineNumber(f);
    PyObject *code = reinterpret_cast<PyObject *>(co);
    if (g_lines.code != code && !load_ranges(code)) return PyFrame_GetLineNumber(f);
    const auto &r = g_lines.ranges;
    std::size_t lo = 0, hi = r.size();
    while (lo < hi) {  // the first range ending after lasti
        std::size_t mid = (lo + hi) / 2;
        if (r[mid][1] <= lasti) lo = mid + 1;
        else hi = mid;
    }
    // The search looked at the ends alone, so the start is checked too: an offset in a gap between
    // ranges, or past the last one, goes to the interpreter.
    if (lo < r.size() && r[lo][0] <= lasti) return r[lo][2];
    return PyFrame_GetLineNumber(f);
}

}  // namespace

// Depth 0 is the innermost Python frame, 1 the frame that called it, and so on. Functions written
// in C++ have no frame of their own and are not counted.
Caller caller(int depth) {
    Caller c;
    PyFrameObject *f = PyEval_GetFrame();  // borrowed
    Py_XINCREF(f);
    // PyEval_GetFrame lends its frame while PyFrame_GetBack gives a new reference; the Py_XINCREF
    // above evens this out, so each pass can release the frame it leaves.
    while (f && depth-- > 0) {
        PyFrameObject *back = PyFrame_GetBack(f);  // new reference
        Py_DECREF(f);
        f = back;
    }
    // The stack is shallower than depth, or no Python code is running: the result goes back as
    // constructed, without valid being set here.
    if (!f) return c;
    // Owned from here on: nothing leaks whatever happens below.
    py::object frame = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(f));
    py::object code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(PyFrame_GetCode(f)));
    py::object globals = py::reinterpret_steal<py::object>(PyFrame_GetGlobals(f));
    auto *co = reinterpret_cast<PyCodeObject *>(code.ptr());
    c.lineno = frame_line(f, co);
    c.filename = py::reinterpret_borrow<py::object>(co->co_filename);
    c.function = py::reinterpret_borrow<py::object>(co->co_qualname);
    if (globals && PyDict_Check(globals.ptr())) {
        PyObject *name = PyDict_GetItemWithError(globals.ptr(), HN_NAME("__name__").ptr());  // borrowed
        // Python code can rebind or delete __name__, so module is filled in when a str is found
        // and otherwise left as constructed.
        if (name && PyUnicode_Check(name)) c.module = py::reinterpret_borrow<py::object>(name);
        if (!name) PyErr_Clear();
    }
    c.valid = true;
    return c;
}

// --------------------------------------------------------------- classes
py::object new_class(py::handle scope, const char *name, py::tuple bases, py::dict ns,
                     const char *doc, py::handle meta) {
    // A scope that is not a module is taken to be a class, and the new class is nested in it:
    // scope `Outer` and name `Inner` give the qualified name `Outer.Inner`. The entries are
    // written into the dict the caller passed, replacing any it already had.
    if (PyModule_Check(scope.ptr())) {
        ns[HN_NAME("__module__")] = scope.attr(HN_NAME("__name__"));
        ns[HN_NAME("__qualname__")] = py::str(name);
    } else {
        ns[HN_NAME("__module__")] = scope.attr(HN_NAME("__module__"));
        ns[HN_NAME("__qualname__")] =
            py::str(py::str(scope.attr(HN_NAME("__qualname__"))).cast<std::string>() + "." + name);
    }
    if (doc) ns[HN_NAME("__doc__")] = py::str(doc);
    py::handle metaclass = meta;
    // Picks the most derived metaclass, as a class statement does: bases whose types are type and
    // ABCMeta give ABCMeta. Of two unrelated metaclasses the first one stays, and type's own check
    // then raises the metaclass conflict.
    if (!metaclass) {
        metaclass = type_type();
        for (py::handle base : bases) {
            py::handle t = reinterpret_cast<PyObject *>(Py_TYPE(base.ptr()));
            if (issubclass(t, metaclass)) metaclass = t;
        }
    }
    py::object cls = metaclass(py::str(name), bases, ns);
    // Binds the class in its scope under its name, as the class statement would.
    set_attr(scope, py::str(name), cls);
    return cls;
}

// ---------------------------------------------------------------- module
namespace detail {

// Must be called from inside a catch block, since the translators rethrow the exception currently
// being handled to find its type. One that no translator accepts comes out again and becomes a
// SystemError.
void translate_current_exception() noexcept {
    try {
        py::detail::try_translate_exceptions();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unhandled C++ exception");
    }
}

PyObject *create_module(PyObject *spec, ModuleRecord *record) noexcept {
    // A module is made once per process, in the main interpreter: another
    // interpreter would share its objects and clear its globals when it
    // ends.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyObject *name = PyObject_GetAttrString(spec, "name");
        if (!name) return nullptr;
        PyErr_Format(PyExc_ImportError, "module %R does not support loading in subinterpreters", name);
        Py_DECREF(name);
        return nullptr;
    }
    if (record->ready) return Py_NewRef(record->module);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyUnicode_Check(name) ? PyModule_NewObject(name) : nullptr;
    if (!module && !PyErr_Occurred())
        PyErr_Format(PyExc_ImportError, "the module spec's name must be a str, not %.200s", Py_TYPE(name)->tp_name);
    Py_DECREF(name);
    return module;
}

int run_module_exec(PyObject *module, void (*body)(py::object &), ModuleRecord *record,
                    ModuleState *state) noexcept {
    if (record->ready) {
        if (module == record->module) return 0;  // imported again: its state is set up
        PyObject *name = PyModule_GetNameObject(module);
        if (name) {
            PyErr_Format(PyExc_ImportError,
                         "%U is initialised once per process; a second module object cannot share its state",
                         name);
            Py_DECREF(name);
        }
        return -1;
    }
    // A failed init leaves its module kept (objects made before the failure
    // may refer to it); a retry starts on the new module.
    record->module = keep(module);
    state->module = record->module;
    globals_generation += 2;  // entries kept from the module of a failed init are not this one's
    try {
        py::detail::get_internals();
        py::object m = py::reinterpret_borrow<py::object>(module);
        body(m);
        record->ready = true;
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        translate_current_exception();
    }
    return -1;
}

}  // namespace detail
}  // namespace hn
