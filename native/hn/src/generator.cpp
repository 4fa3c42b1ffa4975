// Generator-like objects with C++ bodies: the protocol (__next__, send,
// throw, close) and the delegation to a sub-iterator, with the
// interpreter's own generator semantics.
#include <hn/core.hpp>

#include <cstring>
#include <iterator>
#include <vector>

namespace hn {

namespace {

// A run goes from kCreated or kSuspended to kRunning, then back to kSuspended if a value was
// handed out, or to kFinished on return or error. kFinished is final.
enum State { kCreated, kSuspended, kRunning, kFinished };

// Owns the body and its references. `delegate` is set only while a sub-iterator is in use, and
// `body` is null once the generator has finished.
struct GenObject {
    PyObject_HEAD
    GenBody *body;
    PyObject *delegate;  // the sub-iterator being delegated to, or null
    PyObject *name;
    PyObject *qualname;
    int state;
};

// The current error as an exception object (new reference); clears it.
py::object fetch() { return py::reinterpret_steal<py::object>(PyErr_GetRaisedException()); }

void drop_body(GenObject *g) {
    // The pointer is cleared before the delete because destroying the body can release Python
    // objects and run code that comes back to this generator.
    GenBody *body = g->body;
    g->body = nullptr;
    delete body;
}

void finish(GenObject *g) {
    // The state changes first, so code run by the releases below finds a finished generator. A
    // second call does no harm: both pointers are null by then.
    g->state = kFinished;
    Py_CLEAR(g->delegate);
    drop_body(g);
}

// One request passed on to the delegate.
struct Outcome {
    enum Kind { Yielded, Done, Raised } kind;
    py::object value;  // the value yielded, or the exception raised
};

Outcome forward(PyObject *delegate, PyObject *sent, PyObject *thrown) {
    PyObject *r = nullptr;
    // A thrown exception takes precedence. Otherwise None or null means a plain next, and any
    // other value goes to the delegate's send; a delegate without send then raises AttributeError
    // at the delegation point.
    if (thrown) {
        if (PyErr_GivenExceptionMatches(thrown, PyExc_GeneratorExit)) {
            // The delegate is closed first; then the GeneratorExit (or the
            // error of closing) arrives at the delegation point.
            PyObject *close = nullptr;
            if (cpython::lookup_attr(delegate, HN_NAME("close").ptr(), &close) < 0)
                return {Outcome::Raised, fetch()};
            if (close) {
                PyObject *res = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (!res) return {Outcome::Raised, fetch()};
                Py_DECREF(res);
            }
            return {Outcome::Raised, py::reinterpret_borrow<py::object>(thrown)};
        }
        PyObject *throw_ = nullptr;
        if (cpython::lookup_attr(delegate, HN_NAME("throw").ptr(), &throw_) < 0)
            return {Outcome::Raised, fetch()};
        // A delegate that has no throw method cannot handle the exception, so it is raised in the
        // body as if the delegation itself had failed.
        if (!throw_) return {Outcome::Raised, py::reinterpret_borrow<py::object>(thrown)};
        r = PyObject_CallOneArg(throw_, thrown);
        Py_DECREF(throw_);
    } else if (!sent || sent == Py_None) {
        r = PyIter_Next(delegate);
        if (!r) {
            // PyIter_Next reports exhaustion as null without an error, having cleared any
            // StopIteration itself.
            if (!PyErr_Occurred()) return {Outcome::Done, py::object()};
            return {Outcome::Raised, fetch()};
        }
        return {Outcome::Yielded, py::reinterpret_steal<py::object>(r)};
    } else {
        r = PyObject_CallMethodOneArg(delegate, HN_NAME("send").ptr(), sent);
    }
    if (r) return {Outcome::Yielded, py::reinterpret_steal<py::object>(r)};
    // For throw and send the end of the delegate shows as StopIteration. Its value is not kept, so
    // the body is resumed with None.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return {Outcome::Done, py::object()};
    }
    return {Outcome::Raised, fetch()};
}

// Runs the body up to its next hand-out: a new reference to the value, or
// null when the body returned.  Errors leave as C++ exceptions.
PyObject *run(GenObject *g, PyObject *sent, PyObject *thrown) {
    GenBody::Step step;
    // While a delegate is set, requests go to it and the body is not touched. The body runs again
    // once the delegate ends or raises.
    if (g->delegate) {
        Outcome o = forward(g->delegate, sent, thrown);
        if (o.kind == Outcome::Yielded) return o.value.release().ptr();
        // Must precede resuming the body: the next request would otherwise go to a delegate that
        // has already ended.
        Py_CLEAR(g->delegate);
        step = o.kind == Outcome::Done ? g->body->resume(none()) : g->body->raised(o.value, true);
    } else if (thrown) {
        step = g->body->raised(thrown, false);
    } else {
        step = g->body->resume(sent ? sent : Py_None);
    }
    // A loop, because a delegation can end without yielding. If the body delegates to [] and then
    // yields 5, the first turn gets the iterator, finds it exhausted and resumes the body, and the
    // second hands out 5.
    for (;;) {
        if (step.kind == GenBody::Kind::Yield) return step.value.release().ptr();
        if (step.kind == GenBody::Kind::Return) return nullptr;
        PyObject *it = PyObject_GetIter(step.value.ptr());
        if (!it) {
            py::object exc = fetch();
            // Delegating to something that is not iterable raises at the delegation point, where
            // the body can still handle it.
            step = g->body->raised(exc, true);
            continue;
        }
        // Stored before the first request, so that gen_traverse can see it. It stays set when a
        // value comes out, and the next call continues there.
        g->delegate = it;
        Outcome o = forward(it, nullptr, nullptr);
        if (o.kind == Outcome::Yielded) return o.value.release().ptr();
        Py_CLEAR(g->delegate);
        step = o.kind == Outcome::Done ? g->body->resume(none()) : g->body->raised(o.value, true);
    }
}

constexpr int kMaxNesting = 200;
// Counted for each thread, since each has its own C stack. The count goes up only around run().
thread_local int g_nesting = 0;  // native generators running on this thread

// A new reference to the value handed out, or null: with an error set, or
// without one when the generator is exhausted.
PyObject *advance(GenObject *g, PyObject *sent, PyObject *thrown) {
    if (g->state == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->state == kFinished) {
        // Throwing into a finished generator gives the same exception back to the caller; the
        // other requests report exhaustion.
        if (thrown) PyErr_SetRaisedException(Py_NewRef(thrown));
        return nullptr;
    }
    if (g->state == kCreated) {
        // Nothing has run that could catch the exception, so the body is dropped without being
        // entered.
        if (thrown) {
            finish(g);
            PyErr_SetRaisedException(Py_NewRef(thrown));
            return nullptr;
        }
        if (sent && sent != Py_None) {
            // The state is still kCreated, so the generator can be started properly after this
            // error.
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
    }
    // A body can lead back into another native generator (a loop source
    // that iterates its own looper).  Each level costs several C frames
    // that the interpreter's own C recursion count does not see, so the
    // nesting of native generators running at once has a limit of its own,
    // well below what the C stack holds.
    if (g_nesting >= kMaxNesting) {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded in a native generator");
        return nullptr;
    }
    // Both depth checks come before the state changes, so a generator refused here is not finished
    // and can be resumed later.
    if (Py_EnterRecursiveCall(" in a native generator")) return nullptr;
    ++g_nesting;
    // Marks the object busy: re-entering it raises ValueError, and gen_clear leaves the body alone
    // while its code is on the stack.
    g->state = kRunning;
    PyObject *result = nullptr;
    // No C++ exception may pass into the interpreter's C frames, so each becomes a Python error.
    // With everything caught, the two counters below are undone on every path.
    try {
        result = run(g, sent, thrown);
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        detail::translate_current_exception();
    }
    --g_nesting;
    Py_LeaveRecursiveCall();
    if (result) {
        g->state = kSuspended;
        return result;
    }
    // Null when the body simply returned. Taking the error out also clears the indicator while
    // finish() runs destructors.
    PyObject *exc = PyErr_GetRaisedException();
    finish(g);  // may run arbitrary code: the error is kept aside meanwhile
    // A StopIteration leaking from the body would look like a normal end to a for loop, so it
    // becomes RuntimeError, with the original as both cause and context. PyException_SetCause and
    // PyException_SetContext each steal a reference, hence the extra one for the first.
    if (exc && PyErr_GivenExceptionMatches(exc, PyExc_StopIteration)) {
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *converted = PyErr_GetRaisedException();
        PyException_SetCause(converted, Py_NewRef(exc));
        PyException_SetContext(converted, exc);  // steals
        exc = converted;
    }
    if (exc) PyErr_SetRaisedException(exc);
    return nullptr;
}

// For tp_iternext, null without an error already means exhausted, so unlike send and throw no
// StopIteration has to be set.
PyObject *gen_iternext(PyObject *self) {
    return advance(reinterpret_cast<GenObject *>(self), nullptr, nullptr);
}

PyObject *gen_send(PyObject *self, PyObject *value) {
    PyObject *r = advance(reinterpret_cast<GenObject *>(self), value, nullptr);
    // A method may not return null without an error, so exhaustion is spelled out here.
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject *gen_throw(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, nargs < 1 ? "throw expected at least 1 argument, got %zd"
                                                : "throw expected at most 3 arguments, got %zd",
                     nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    py::object exc;
    // Accepts the older type, value, traceback form: throw(ValueError, ("a", 1)) makes
    // ValueError("a", 1), throw(ValueError, "a") makes ValueError("a"), and a value that is
    // already an instance of the type is used as it is.
    if (PyExceptionClass_Check(typ)) {
        if (val != Py_None && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject *>(typ))) {
            exc = py::reinterpret_borrow<py::object>(val);
        } else {
            PyObject *made = val == Py_None    ? PyObject_CallNoArgs(typ)
                             : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                                  : PyObject_CallOneArg(typ, val);
            if (!made) return nullptr;
            exc = py::reinterpret_steal<py::object>(made);
            // A class can return anything from `__new__`, so the result is checked before it is
            // raised.
            if (!PyExceptionInstance_Check(made)) {
                PyErr_Format(PyExc_TypeError,
                             "calling %R should have returned an instance of BaseException, not %s",
                             typ, Py_TYPE(made)->tp_name);
                return nullptr;
            }
        }
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = py::reinterpret_borrow<py::object>(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        if (PyException_SetTraceback(exc.ptr(), tb) < 0) return nullptr;
    }
    PyObject *r = advance(reinterpret_cast<GenObject *>(self), nullptr, exc.ptr());
    if (!r && !PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return r;
}

PyObject *gen_close(PyObject *self, PyObject *) {
    auto *g = reinterpret_cast<GenObject *>(self);
    if (g->state == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // Neither a generator that was never started nor a finished one has a frame to unwind, so the
    // body is dropped without seeing GeneratorExit.
    if (g->state != kSuspended) {
        finish(g);
        Py_RETURN_NONE;
    }
    PyObject *exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return nullptr;
    PyObject *r = advance(g, nullptr, exit);
    Py_DECREF(exit);
    // The body yielded in answer to GeneratorExit. The value is discarded and the generator stays
    // suspended.
    if (r) {
        Py_DECREF(r);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    // GeneratorExit coming back out is the normal answer to close and is swallowed, as is a body
    // that simply returned. Other errors go on to the caller.
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_GeneratorExit) && !PyErr_ExceptionMatches(PyExc_StopIteration))
            return nullptr;
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyObject *gen_repr(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    return PyUnicode_FromFormat("<%s object %U at %p>", Py_TYPE(self)->tp_name, g->qualname, self);
}

PyObject *gen_get_name(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<GenObject *>(self)->name);
}

PyObject *gen_get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<GenObject *>(self)->qualname);
}

PyObject *gen_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<GenObject *>(self)->state == kRunning);
}

int gen_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *g = reinterpret_cast<GenObject *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->delegate);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    // The body reports the Python references it holds itself; without that the collector could not
    // find cycles that pass through it.
    if (g->body) return g->body->traverse(visit, arg);
    return 0;
}

int gen_clear(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    // The running body is still in use by frames further up the stack, so deleting it here would
    // pull it from under them.
    if (g->state == kRunning) return 0;
    finish(g);
    return 0;
}

void gen_dealloc(PyObject *self) {
    auto *g = reinterpret_cast<GenObject *>(self);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // Weak references are cleared while the contents are still whole, so their callbacks run
    // before anything is torn down. No GeneratorExit is sent from here: a suspended body does its
    // cleaning up in its destructor.
    PyObject_ClearWeakRefs(self);
    Py_CLEAR(g->delegate);
    drop_body(g);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef g_methods[] = {
    {"send", gen_send, METH_O, "send(arg) -> send 'arg' into the generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&gen_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in the generator, return next yielded value or raise\nStopIteration."},
    {"close", gen_close, METH_NOARGS, "close() -> raise GeneratorExit inside the generator."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef g_getset[] = {
    {"__name__", gen_get_name, nullptr, "name of the generator", nullptr},
    {"__qualname__", gen_get_qualname, nullptr, "qualified name of the generator", nullptr},
    {"gi_running", gen_get_running, nullptr, "whether the generator is running", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot g_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&gen_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(&gen_repr)},
    {Py_tp_iter, reinterpret_cast<void *>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(&gen_iternext)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr}};

PyObject *make_type(py::handle module, const char *full_name, const char *doc) {
    // Copies the shared slots without their terminator, so that the optional doc can go in before
    // a new terminator is added.
    std::vector<PyType_Slot> slots(std::begin(g_slots), std::end(g_slots) - 1);
    if (doc) slots.push_back({Py_tp_doc, const_cast<char *>(doc)});
    slots.push_back({0, nullptr});
    // The name is duplicated because the caller's string may be short-lived, like the local one in
    // new_generator_type.
    PyType_Spec spec = {strdup(full_name), static_cast<int>(sizeof(GenObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                            Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_MANAGED_WEAKREF,
                        slots.data()};
    PyObject *type = PyType_FromModuleAndSpec(module ? module.ptr() : nullptr, &spec, nullptr);
    if (!type) throw_error();
    return type;
}

PyTypeObject *g_default_type = nullptr;  // kept for the process lifetime

}  // namespace

py::object new_generator_type(py::handle module, const char *name, const char *doc) {
    // The part before the last dot becomes the type's `__module__`: module "pkg.mod" and name
    // "Gen" give "pkg.mod.Gen".
    std::string full = py::str(module.attr(HN_NAME("__name__"))).cast<std::string>() + "." + name;
    return py::reinterpret_steal<py::object>(make_type(module, full.c_str(), doc));
}

py::object make_generator(std::unique_ptr<GenBody> body, const char *name, const char *qualname,
                          py::handle type_obj) {
    // The shared type is made on first use, without a module, and serves the callers that pass no
    // type of their own.
    if (!type_obj && !g_default_type)
        g_default_type = reinterpret_cast<PyTypeObject *>(
            make_type(py::handle(), "hn.native_generator", "A generator whose body is native code."));
    auto *type = type_obj ? reinterpret_cast<PyTypeObject *>(type_obj.ptr()) : g_default_type;
    // The strings are made before the object, so a failure in either leaves no half-built
    // generator behind, and `body` is still freed by its unique_ptr.
    py::object name_obj = py::str(name);
    py::object qualname_obj = py::str(qualname);
    GenObject *g = PyObject_GC_New(GenObject, type);
    if (!g) throw_error();
    // From here the generator owns the body and drop_body deletes it. The allocation does not zero
    // the fields, so all of them are set before tracking starts.
    g->body = body.release();
    g->delegate = nullptr;
    g->name = name_obj.release().ptr();
    g->qualname = qualname_obj.release().ptr();
    g->state = kCreated;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(g));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(g));
}

}  // namespace hn
