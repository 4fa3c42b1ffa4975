// Iterator objects whose state is a C++ object, with a generator's rules:
// one request at a time, an exception ends the iteration, close() ends it.
#include <hn/core.hpp>

#include <cstring>

namespace hn {

namespace {

struct IterObject {
    PyObject_HEAD
    IterState *state;
    int running;
};

// Free the state; its destructor may run Python code, so the error being
// raised (if any) is kept aside meanwhile.
void drop_state(IterObject *o) {
    IterState *state = o->state;
    if (!state) return;
    o->state = nullptr;
    PyObject *pending = PyErr_GetRaisedException();
    delete state;
    PyErr_SetRaisedException(pending);
}

PyObject *iter_next(PyObject *self) {
    auto *o = reinterpret_cast<IterObject *>(self);
    if (!o->state) return nullptr;
    if (o->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    o->running = 1;
    PyObject *result = nullptr;
    try {
        result = o->state->next().release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (...) {
        detail::translate_current_exception();
    }
    o->running = 0;
    if (result) return result;
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // As in a generator: a StopIteration from inside must not pass for
        // the end of the iteration.
        PyObject *cause = PyErr_GetRaisedException();
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetCause(error, Py_NewRef(cause));
        PyException_SetContext(error, cause);
        PyErr_SetRaisedException(error);
    }
    drop_state(o);
    return nullptr;
}

PyObject *iter_close(PyObject *self, PyObject *) {
    auto *o = reinterpret_cast<IterObject *>(self);
    if (o->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    drop_state(o);
    Py_RETURN_NONE;
}

int iter_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *o = reinterpret_cast<IterObject *>(self);
    Py_VISIT(Py_TYPE(self));
    if (o->state) return o->state->traverse(visit, arg);
    return 0;
}

int iter_clear(PyObject *self) {
    drop_state(reinterpret_cast<IterObject *>(self));
    return 0;
}

void iter_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    drop_state(reinterpret_cast<IterObject *>(self));
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef kIterMethods[] = {
    {"close", iter_close, METH_NOARGS, "close()\n--\n\nEnd the iteration; later requests give nothing."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

py::object new_iterator_type(py::handle module, const char *name, const char *doc) {
    std::string full = py::str(module.attr(HN_NAME("__name__"))).cast<std::string>() + "." + name;
    auto *slots = new PyType_Slot[8]{
        {Py_tp_iter, reinterpret_cast<void *>(&PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void *>(&iter_next)},
        {Py_tp_dealloc, reinterpret_cast<void *>(&iter_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void *>(&iter_traverse)},
        {Py_tp_clear, reinterpret_cast<void *>(&iter_clear)},
        {Py_tp_methods, kIterMethods},
        {doc ? Py_tp_doc : 0, const_cast<char *>(doc)},
        {0, nullptr}};
    auto *spec = new PyType_Spec{strdup(full.c_str()), static_cast<int>(sizeof(IterObject)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                     Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                 slots};
    PyObject *type = PyType_FromModuleAndSpec(module.ptr(), spec, nullptr);
    if (!type) throw_error();
    return py::reinterpret_steal<py::object>(type);
}

py::object make_iterator(py::handle type, std::unique_ptr<IterState> state) {
    IterObject *o = PyObject_GC_New(IterObject, reinterpret_cast<PyTypeObject *>(type.ptr()));
    if (!o) throw_error();
    o->state = state.release();
    o->running = 0;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(o));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(o));
}

}  // namespace hn
