// The glue every harness extension module shares.
//
// Classes are ordinary Python classes made by calling their metaclass from
// module init (new_class); methods are real method descriptors
// (METH_FASTCALL|METH_KEYWORDS) built from plain C++ functions (def_fast and
// friends), bound by a Python-style parameter list.  Bodies use pybind11's
// object API.  Module sources include only this header (pybind11/cast.h);
// everything that needs pybind11.h lives in the glue library (libzelvo_hn.so).
//
// Module state: a module keeps itself and every object it holds in a global
// for the life of the process, through one mechanism: `hn::keep` (a strong
// reference that is never given back), used directly or through
// `keep_import`, `hn::Lazy` and HN_NAME.  Nothing a module holds is ever a
// borrowed pointer, so purging modules from sys.modules and collecting frees
// nothing a surviving class still uses.  A module's init runs once per
// process: importing it again (after it was removed from sys.modules) gives
// back the module made the first time, with its state.
//
// Never keep a `static py::object`: it is destroyed after the interpreter
// finalised.
#pragma once

#include <pybind11/cast.h>

#include <hn/cpython.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace hn {

// ---------------------------------------------------------------- basics
inline py::handle type_type() { return reinterpret_cast<PyObject *>(&PyType_Type); }
inline py::handle object_type() { return reinterpret_cast<PyObject *>(&PyBaseObject_Type); }
inline py::handle none() { return Py_None; }

// An interned, never freed string.
HN_API PyObject *intern(const char *text);

// The interned string of a name written in the source, made on first use.
// Constant initialised: a use is one load, without the guard a static
// initialised at run time is checked through.
struct Name {
    const char *text;
    PyObject *value;
    py::handle get() {
        if (__builtin_expect(value != nullptr, 1)) return value;
        return make();
    }
    [[gnu::cold]] HN_API PyObject *make();
};
#define HN_NAME(text)                                                                              \
    ([]() -> ::py::handle {                                                                        \
        static ::hn::Name hn_name_{text, nullptr};                                                 \
        return hn_name_.get();                                                                     \
    }())

// ---------------------------------------------------------------- errors
// Raising is the rare path: these are cold, so the code that leads to them
// is laid out apart from the code that runs.
// Throw the Python error that is currently set.
[[noreturn, gnu::cold]] HN_API void throw_error();
// Raise `type(value)` (or the instance `value` when `type` is None).
[[noreturn, gnu::cold]] HN_API void raise(py::handle type, py::handle value);
[[noreturn, gnu::cold]] HN_API void raise(py::handle type, const char *message);
[[noreturn, gnu::cold]] HN_API void raise(py::handle type, const std::string &message);
// Raise the exception (class or instance) with an explicit __cause__.
[[noreturn, gnu::cold]] HN_API void raise_from(py::handle exc, py::handle cause);
// Raise the exception instance unchanged (its traceback continues).
[[noreturn, gnu::cold]] HN_API void reraise(py::handle exc);

// While alive, `exc` is "the exception being handled" (sys.exc_info(),
// logger.exception, Handler.handleError see it).  It is put into the
// innermost handled-exception slot (that of the running generator, when
// called from one), and what that slot held comes back into it at the end
// of the scope, so a generator never inherits an outer frame's exception.
class HN_API Handling {
  public:
    explicit Handling(py::handle exc);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

  private:
    void *slot_;          // the thread's innermost exception-state entry
    PyObject *previous_;  // what it held (owned; may be null or None)
};

// ------------------------------------------------------------ attributes
// The attribute, or a null object when (and only when) reading it raised
// AttributeError; every other error propagates.
HN_API py::object getattr_opt(py::handle obj, py::handle name);
HN_API py::object getattr_opt(py::handle obj, const char *name);
HN_API bool hasattr_strict(py::handle obj, py::handle name);
HN_API void set_attr(py::handle obj, py::handle name, py::handle value);
HN_API void del_attr(py::handle obj, py::handle name);
HN_API bool isinstance(py::handle obj, py::handle cls);
HN_API bool issubclass(py::handle cls, py::handle base);
HN_API bool truthy(py::handle obj);
HN_API bool callable(py::handle obj);
HN_API py::dict copy_dict(py::handle mapping);
// The instance's own attribute dictionary (object.__dict__, made when
// missing), whatever its class does with attribute access.
HN_API py::dict instance_dict(py::handle obj);
// A plain dict's item or a null object; errors propagate.
HN_API py::object dict_get(py::handle dict, py::handle key);
// A link from a helper object back to the object that owns it, which does
// not keep the owner alive where the owner can be weakly referenced: its
// weak reference (`proxy`: its weak proxy), shared with every other one
// made without a callback and untracked by the cyclic collector (it holds
// nothing strongly, so it is on no cycle); an owner that cannot be weakly
// referenced is held in a 1-tuple.
HN_API py::object weak_link(py::handle owner, bool proxy = false);
// The owner a weak_link gives: the object, None once it is gone; a null
// object when `link` is no such link.
HN_API py::object link_target(py::handle link);
// A module global read at call time (tests patch module attributes).
HN_API py::object modattr(PyObject *module, py::handle name);
// super(cls, obj)
HN_API py::object super(py::handle cls, py::handle obj);

// ----------------------------------------------------------------- calls
// Vectorcalls: no argument tuple or keyword dict is built.  Prefer these to
// pybind11's `fn(py::arg("x") = v)`, which costs thousands of instructions
// per keyword.  Keyword names should be interned (HN_NAME).
using KwArg = std::pair<py::handle, py::handle>;
HN_API py::object call(py::handle fn, std::initializer_list<py::handle> args = {});
HN_API py::object call_kw(py::handle fn, std::initializer_list<py::handle> args,
                   std::initializer_list<KwArg> kwargs);
// obj.name(*args) without making the bound method.
HN_API py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {});
HN_API py::object call_method_kw(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                          std::initializer_list<KwArg> kwargs);
// super(cls, obj).name(*args, **kwargs) for an instance `obj`, without the
// super object or a bound method: the attribute is looked up along
// type(obj).__mro__ after `cls`, and a function or method descriptor found
// there is called with `obj` first.  Anything else (another descriptor, `cls`
// not in the MRO, nothing found) takes the super object's own path, errors
// included.
HN_API py::object call_super(py::handle cls, py::handle obj, py::handle name,
                             std::initializer_list<py::handle> args = {},
                             std::initializer_list<KwArg> kwargs = {});
// The function or method descriptor super(cls, obj).name would bind, to be
// called with `obj` first; a null object when the super object's own path
// is needed (see call_super).
HN_API py::object super_function(py::handle cls, py::handle obj, py::handle name);

// ------------------------------------------------------------ operators
// An owned reference to a new object, or the current error thrown when null.
HN_API py::object steal(PyObject *obj);
// fn(*args, **kwargs) with a ready tuple and (optional) dict.
HN_API py::object call_args(py::handle fn, py::handle args, py::handle kwargs = py::handle());
// `a <op> b` exactly as the operator evaluates it (no identity shortcut).
HN_API bool compare(py::handle a, py::handle b, int op);
// `item in container`
HN_API bool contains(py::handle container, py::handle item);

// --------------------------------------------------------------- imports
HN_API py::object import(const char *name);
// A strong reference to `obj` kept for the life of the process: what a
// module global holds.  Returns the object.
HN_API PyObject *keep(py::handle obj);
// The module, or its attribute `attr`, kept (see keep).
HN_API PyObject *keep_import(const char *module, const char *attr = nullptr);

// A lazily imported module or module attribute, kept once imported;
// constant initialised, so it may be a plain global.
struct HN_API Lazy {
    const char *module;
    const char *attr = nullptr;
    PyObject *value = nullptr;
    py::handle get();
};

// A module attribute imported on first use: `name` is `module` itself, or
// its attribute `attr`.  def_lazy_attrs installs the module's __getattr__,
// which imports the name, keeps it as a module attribute (so tests can
// patch it) and raises the usual AttributeError for any other name.
struct LazyAttr {
    const char *name;
    const char *module;
    const char *attr = nullptr;
};
HN_API void def_lazy_attrs(py::handle module, std::initializer_list<LazyAttr> attrs);

// The Python frame `depth` levels above the code that called into C++.
// Names stay the Python objects the frame holds (a file name need not be
// valid text).
struct Caller {
    bool valid = false;
    py::object filename;  // the code's co_filename
    py::object function;  // the code's co_qualname
    py::object module;    // the frame's global __name__ when it is a str, else null
    int lineno = 0;
};
HN_API Caller caller(int depth = 0);

// --------------------------------------------------------------- classes
// Make a class by calling the metaclass (the most derived metaclass of
// `bases` unless given) with (name, bases, ns); __module__ and __qualname__
// come from `scope` (a module or an enclosing class), on which the class is
// also set as attribute.
HN_API py::object new_class(py::handle scope, const char *name, py::tuple bases, py::dict ns = py::dict(),
                     const char *doc = nullptr, py::handle meta = py::handle());

// --------------------------------------------------------------- methods
namespace detail {
struct alignas(64) ParamSpec {
    // What the binding of every call reads comes first: for up to two named
    // parameters one cache line holds all of it, for up to four two lines.
    Py_ssize_t posonly = 0;         // positional-only count
    Py_ssize_t npos = 0;            // positional parameters (posonly + positional-or-keyword)
    std::int32_t nnamed = 0;        // named parameters
    bool varargs = false;
    bool varkw = false;
    PyObject *const *table = nullptr;  // the names, then the defaults (as below)
    PyObject *inline_table[8] = {};    // the table, for up to four named parameters
    ParamSpec() = default;
    ParamSpec(const ParamSpec &) = delete;
    ParamSpec &operator=(const ParamSpec &) = delete;

    std::vector<PyObject *> names;  // named parameters in order, interned
    std::vector<PyObject *> defaults;  // nullptr: required
    std::string qualname;           // for error messages
    std::string text;               // the parameter list as written, without defaults' spaces
    bool literal_defaults = true;   // false: a default names something of defaults_ns
    Py_ssize_t implicit = 0;        // 1 when self or cls comes first (counted in errors)
};
// Defaults are Python literals; names in them resolve in `defaults_ns` (a
// mapping) when one is given.
HN_API ParamSpec *parse_params(const std::string &qualname, const char *params,
                        py::handle defaults_ns = py::handle());
// Fill slots with borrowed references; the *args tuple and **kwargs dict
// slots (when present) receive new references.  Returns false with a
// TypeError set when the call does not fit.
HN_API bool bind_args(const ParamSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **slots);
HN_API void translate_current_exception() noexcept;
// How many leading parameters the caller supplies implicitly (self or cls):
// CPython counts them in its binding errors.
HN_API Py_ssize_t implicit_count(const char *self_name);
HN_API PyMethodDef *make_def(const char *name, PyCFunction call, int flags, const char *self_name,
                      const ParamSpec *spec, const char *doc);
HN_API std::string qualname_of(py::handle owner, const char *name);
HN_API void install_method(py::handle cls, const char *name, PyMethodDef *def, int kind);

template <class T> struct fn_traits;
template <class R, class... A> struct fn_traits<R (*)(A...)> {
    using ret = R;
    static constexpr std::size_t arity = sizeof...(A);
    template <std::size_t I> using arg = std::tuple_element_t<I, std::tuple<A...>>;
};

template <class T> inline T cast_arg(PyObject *p) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, py::handle>)
        return py::handle(p);
    else
        return py::reinterpret_borrow<D>(p);
}

template <class R> inline PyObject *to_result(R &&r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, bool>)
        return Py_NewRef(r ? Py_True : Py_False);
    else if constexpr (std::is_same_v<D, py::handle>)
        return Py_XNewRef(r.ptr());
    else
        return py::object(std::forward<R>(r)).release().ptr();
}

template <auto F, int B> struct Fast {
    using T = fn_traits<decltype(F)>;
    static constexpr std::size_t N = T::arity - 1;  // parameters after self
    static inline ParamSpec *spec = nullptr;

    template <std::size_t... I>
    static PyObject *invoke(PyObject *self, PyObject **slots, std::index_sequence<I...>) {
        using Self = typename T::template arg<0>;
        if constexpr (std::is_void_v<typename T::ret>) {
            F(cast_arg<Self>(self), cast_arg<typename T::template arg<I + 1>>(slots[I])...);
            return Py_NewRef(Py_None);
        } else {
            return to_result(
                F(cast_arg<Self>(self), cast_arg<typename T::template arg<I + 1>>(slots[I])...));
        }
    }

    static PyObject *call(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                          PyObject *kwnames) noexcept {
        PyObject *slots[N + 1];
        if (!bind_args(*spec, args, nargs, kwnames, slots)) return nullptr;
        PyObject *result = nullptr;
        try {
            result = invoke(self, slots, std::make_index_sequence<N>{});
        } catch (py::error_already_set &e) {
            e.restore();
        } catch (...) {
            translate_current_exception();
        }
        std::size_t named = static_cast<std::size_t>(spec->nnamed);
        if (spec->varargs) Py_XDECREF(slots[named++]);
        if (spec->varkw) Py_XDECREF(slots[named]);
        return result;
    }

    [[gnu::cold]] static PyMethodDef *prepare(const std::string &qualname, const char *name, const char *params,
                                const char *self_name, const char *doc, int extra_flags,
                                py::handle defaults_ns = py::handle()) {
        ParamSpec *s = parse_params(qualname, params, defaults_ns);
        s->implicit = implicit_count(self_name);
        std::size_t want = s->names.size() + (s->varargs ? 1 : 0) + (s->varkw ? 1 : 0);
        if (want != N) {
            PyErr_Format(PyExc_SystemError, "%s: parameter list '%s' does not match the C++ function",
                         qualname.c_str(), params);
            throw py::error_already_set();
        }
        // One parameter list per C++ function: its binding errors name it.
        // The same function bound once more is a binding of its own,
        // def_fast<&f, 1>, def_fast<&f, 2> ...
        if (spec) {
            PyErr_Format(PyExc_SystemError,
                         "%s: the C++ function is bound already (as %s); bind it again with a binding "
                         "number of its own (def_fast<&f, N>)",
                         qualname.c_str(), spec->qualname.c_str());
            throw py::error_already_set();
        }
        spec = s;
        return make_def(name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                        METH_FASTCALL | METH_KEYWORDS | extra_flags, self_name, s, doc);
    }
};

template <auto G> struct Getter {
    static PyObject *call(PyObject *, PyObject *obj) noexcept {
        try {
            return to_result(G(py::handle(obj)));
        } catch (py::error_already_set &e) {
            e.restore();
        } catch (...) {
            translate_current_exception();
        }
        return nullptr;
    }
};
template <auto S> struct Setter {
    static PyObject *call(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
        if (nargs != 2) {
            PyErr_SetString(PyExc_TypeError, "setter takes exactly 2 arguments");
            return nullptr;
        }
        try {
            S(py::handle(args[0]), py::handle(args[1]));
            return Py_NewRef(Py_None);
        } catch (py::error_already_set &e) {
            e.restore();
        } catch (...) {
            translate_current_exception();
        }
        return nullptr;
    }
};
HN_API py::object make_property(PyCFunction getter, cpython::FastFunction setter, const char *name,
                         const char *doc);
HN_API py::object make_builtin(PyMethodDef *def, py::handle self, py::handle module);

enum MethodKind { kInstance = 0, kClass = 1, kStatic = 2 };
}  // namespace detail

// Instance method: F(py::handle self, <one argument per parameter>...).
// Names in the defaults of `params` resolve in `defaults_ns` when given
// (e.g. "generator=Looper" with the module's namespace).
template <auto F, int B = 0>
[[gnu::cold]] void def_fast(py::handle cls, const char *name, const char *params, const char *doc = nullptr,
              py::handle defaults_ns = py::handle()) {
    PyMethodDef *d = detail::Fast<F, B>::prepare(detail::qualname_of(cls, name), name, params, "$self",
                                              doc, 0, defaults_ns);
    detail::install_method(cls, name, d, detail::kInstance);
}
// Class method: F(py::handle cls, ...).
template <auto F, int B = 0>
[[gnu::cold]] void def_classmethod_fast(py::handle cls, const char *name, const char *params,
                          const char *doc = nullptr) {
    PyMethodDef *d = detail::Fast<F, B>::prepare(detail::qualname_of(cls, name), name, params, "$type",
                                              doc, 0);
    detail::install_method(cls, name, d, detail::kClass);
}
// Static method: F(py::handle /*null*/, ...).
template <auto F, int B = 0>
[[gnu::cold]] void def_static_fast(py::handle cls, const char *name, const char *params, const char *doc = nullptr) {
    PyMethodDef *d =
        detail::Fast<F, B>::prepare(detail::qualname_of(cls, name), name, params, nullptr, doc, 0);
    detail::install_method(cls, name, d, detail::kStatic);
}
// A builtin function object: F(py::handle module, ...).
template <auto F, int B = 0>
[[gnu::cold]] py::object make_function(py::handle module, const char *name, const char *params,
                         const char *doc = nullptr) {
    PyMethodDef *d = detail::Fast<F, B>::prepare(name, name, params, "$module", doc, 0);
    return detail::make_builtin(d, module, module);
}
template <auto F, int B = 0>
[[gnu::cold]] void def_function(py::handle module, const char *name, const char *params, const char *doc = nullptr) {
    set_attr(module, py::str(name), make_function<F, B>(module, name, params, doc));
}
// A property: G(py::handle self) -> value; S(py::handle self, py::handle value).
template <auto G>
[[gnu::cold]] void def_property_readonly(py::handle cls, const char *name, const char *doc = nullptr) {
    set_attr(cls, py::str(name),
             detail::make_property(&detail::Getter<G>::call, nullptr, name, doc));
}
template <auto G, auto S>
[[gnu::cold]] void def_property(py::handle cls, const char *name, const char *doc = nullptr) {
    set_attr(cls, py::str(name),
             detail::make_property(&detail::Getter<G>::call, &detail::Setter<S>::call, name, doc));
}

// -------------------------------------------------------------- iterators
// The state of a lazy iterator written in C++.  The iterator object behaves
// like a generator: a request that raises ends it (later requests give
// StopIteration), a StopIteration escaping `next` becomes RuntimeError, a
// request made while another runs raises ValueError, `close()` ends it, and
// the state (with every object it holds) is released as soon as it ends.
// Such iterators are the simple form of the generators of <hn/generator.hpp>.
class IterState {
  public:
    virtual ~IterState() = default;
    // The next item, or a null object at the end.  Python errors are thrown.
    virtual py::object next() = 0;
    // Visit every Python object the state holds (cyclic garbage collector).
    virtual int traverse(visitproc visit, void *arg) = 0;
};
// A new iterator type `name` of `module` (instances are made only from C++).
HN_API py::object new_iterator_type(py::handle module, const char *name, const char *doc = nullptr);
// A new iterator of such a type owning `state`.
HN_API py::object make_iterator(py::handle type, std::unique_ptr<IterState> state);

// --------------------------------------------------------- module state
// Each extension module declares its state once, at the top of its source,
// in the shape of a CPython module state struct: what it keeps (made or
// loaded at init, for the life of the process), what it reads at call time
// (module attributes a test or a user may patch) and what it loads on first
// use.  HN_MODULE fills `module` before the module's body runs.
//
//   struct State : hn::ModuleState {
//       PyObject *TestContainer = nullptr;        // kept
//       hn::Global runtime{this, "runtime"};      // read at call time
//       hn::Lazy partial{"functools", "partial"}; // loaded on first use
//   } S;
//   ...  S.runtime()  ...  S.partial.get()  ...
//
// A Global is named after its attribute; a leading underscore moves to the
// end (`_factory_for` is `factory_for_`), and one whose name a kept member
// already has takes `_attr` (`Step` as made at init, `Step_attr` as the
// module attribute reads now).
struct ModuleState {
    PyObject *module = nullptr;  // the module, kept
    // A module attribute named at run time (a name from one of the
    // module's tables), read like a Global.
    py::object global(py::handle name) const { return modattr(module, name); }
};

namespace detail {
// The generation of the module dictionaries the glue watches: the glue's
// dictionary watcher moves it on at every change to any of them (an entry
// set, replaced or deleted, the dictionary updated, cleared or freed), so an
// entry read from one of them is still the entry while the generation is
// the one it was read in.  Even while such reads may be kept; odd once they
// may not, for the rest of the process (no watcher could be had, or a
// global was read in another interpreter, whose changes the watcher does
// not hear of).
HN_API extern std::uint64_t globals_generation;
}  // namespace detail

// A module attribute read at call time: the value is the one the module
// holds at the moment of the call, however it was set (assignment, setattr,
// monkeypatching, the module dictionary updated or cleared).  An entry of
// the module's own dictionary is kept between calls while the dictionary is
// unchanged and the module's class is the one it was read with, unchanged
// (a change to a class gives it another version); anything else (a module
// class that claims the name or answers attribute access itself, a name the
// dictionary lacks, errors) is read the attribute way at every call.
struct Global {
    const ModuleState *state;
    const char *name;
    PyObject *key = nullptr;    // `name` interned on first use
    PyObject *value = nullptr;  // the dictionary's entry (borrowed) as of `generation`
    std::uint64_t generation = 0;
    PyTypeObject *type_ = nullptr;  // the module's class then, and its version
    unsigned int version_ = 0;
    py::object operator()() {
        if (generation == detail::globals_generation) {
            PyTypeObject *type = Py_TYPE(state->module);
            if (type == type_ && cpython::type_version(type) == version_)
                return py::reinterpret_borrow<py::object>(value);
        }
        return read();
    }
    HN_API py::object read();
};

// ---------------------------------------------------------- module init
namespace detail {
// One per extension module: the module its init made, kept for the life of
// the process, and whether that init completed.
struct ModuleRecord {
    PyObject *module;
    bool ready;
};
HN_API PyObject *create_module(PyObject *spec, ModuleRecord *record) noexcept;
HN_API int run_module_exec(PyObject *module, void (*body)(py::object &), ModuleRecord *record,
                    ModuleState *state) noexcept;
}  // namespace detail
}  // namespace hn

// The module's docstring: the text of its source file's header comment,
// generated by the build (hn_add_module) into a source of the module.
extern "C" const char hn_module_doc[];

// Multi-phase (PEP 489) module initialisation; `name` is the file's leaf
// name, `state` the module's ModuleState (filled before the body runs).  The body runs once per process: a later import of the same module
// (after it was removed from sys.modules) gets the module made the first
// time, whose state the body set up (see hn::keep).
#define HN_MODULE(name, var, state)                                                                \
    [[gnu::cold]] static void hn_body_##name(::py::object &);                                      \
    static ::hn::detail::ModuleRecord hn_record_##name = {nullptr, false};                         \
    static PyObject *hn_create_##name(PyObject *spec, PyModuleDef *) {                             \
        return ::hn::detail::create_module(spec, &hn_record_##name);                               \
    }                                                                                              \
    static int hn_exec_##name(PyObject *m) {                                                       \
        return ::hn::detail::run_module_exec(m, &hn_body_##name, &hn_record_##name, &(state));     \
    }                                                                                              \
    static PyModuleDef_Slot hn_slots_##name[] = {                                                  \
        {Py_mod_create, reinterpret_cast<void *>(&hn_create_##name)},                              \
        {Py_mod_exec, reinterpret_cast<void *>(&hn_exec_##name)},                                  \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},                \
        {0, nullptr}};                                                                             \
    static PyModuleDef hn_def_##name = {PyModuleDef_HEAD_INIT, #name, hn_module_doc, 0, nullptr,   \
                                        hn_slots_##name, nullptr, nullptr, nullptr};               \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name() {                  \
        return PyModuleDef_Init(&hn_def_##name);                                                   \
    }                                                                                              \
    static void hn_body_##name(::py::object &var)

#include <hn/generator.hpp>
