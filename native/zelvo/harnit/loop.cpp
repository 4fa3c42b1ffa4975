// zelvo.harnit.loop: looping a section or a test case over parameter sets.
//
// An item is loopable when its `__loop__` holds an iterable of Iteration
// records.  `loop(...)` sets that marker when a script is loaded,
// `loop.mark(...)` while it runs; DefaultLooper, the usual marker, pairs uids
// with argument values and keyword values, fills missing values with its
// filler and makes a uid from the parameters where none is given.
#include <hn/asdefined.hpp>
#include <harnit/protocol.hpp>
#include <hn/core.hpp>
#include <hn/text.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Iteration = nullptr;      // the record type as made at load time
    PyObject *DefaultLooper = nullptr;  // the default generator of LoopDecorator
    PyObject *PassType = nullptr;       // the type of a looper's passes
    PyObject *empty = nullptr;          // ()
    hn::AsDefined iteration;  // Iteration as made here: its records made without its __new__
    // read at call time: module attributes a test or a user may patch
    hn::Global Iterable{this, "Iterable"};
    hn::Global Iteration_attr{this, "Iteration"};
    hn::Global itertools{this, "itertools"};
    hn::Global loopable{this, "loopable"};
} S;


py::object call0(py::handle fn) {
    PyObject *r = PyObject_CallNoArgs(fn.ptr());
    if (!r) hn::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

// Any iterable is accepted, so a bare string is split: the value entry "ab" becomes ('a', 'b'),
// two values. A non-iterable such as 5 raises TypeError.
py::object as_tuple(py::handle obj) {
    PyObject *t = PySequence_Tuple(obj.ptr());
    if (!t) hn::throw_error();
    return py::reinterpret_steal<py::object>(t);
}

py::object get_iter(py::handle obj) {
    PyObject *it = PyObject_GetIter(obj.ptr());
    if (!it) hn::throw_error();
    return py::reinterpret_steal<py::object>(it);
}

// The source itself, or what it returns when it is callable.
py::object resolve(py::handle source) {
    // A callable source is called once for each pass, which lets a function deliver fresh values
    // every time the looper is iterated.
    if (hn::callable(source)) return call0(source);
    return py::reinterpret_borrow<py::object>(source);
}

bool equal(py::handle a, py::handle b) {
    // An object counts as equal to itself without its `__eq__` being called. A negative result
    // means the comparison raised, and must not be taken for true.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) hn::throw_error();
    return r == 1;
}

// "name" of a function or class for messages, kept as Python text (a name
// may hold surrogates).
py::object display_name(py::handle obj) {
    // The qualified name comes first, so a method reads as "Case.check" and not just "check". An
    // object with neither name is shown by its str().
    py::object q = hn::getattr_opt(obj, HN_NAME("__qualname__"));
    if (!q) q = hn::getattr_opt(obj, HN_NAME("__name__"));
    return py::str(q ? q : py::reinterpret_borrow<py::object>(obj));
}

// ------------------------------------------------------------------ a pass
// One lazy walk over a looper.  The three streams (uids, value entries and
// keyword rows) advance together the way itertools.zip_longest advances
// them, with the empty tuple for a stream that has ended.
struct LoopPass final : hn::IterState {
    // Kept for the whole pass: the filler, prefix and uid generator are read from it at each step,
    // while the four sources are read once, in start().
    py::object looper;
    bool started = false;
    // True when the uid source is an itertools.repeat. Such a source does not end the loop itself,
    // so next() has to look for the end in the values.
    bool default_uids = false;
    py::object streams[3];  // uid source, value entries, keyword rows; null once ended
    // Number of streams not yet ended. When the last one ends this drops to 0 and stays there,
    // which makes each later advance() return false at once.
    int active = 3;
    py::object names;       // list: argument names, then keyword names
    Py_ssize_t nargs = 0;
    Py_ssize_t nkw = 0;
    py::object args_seen;   // the argument names as a tuple, for messages
    // Starts at -1 so that the first entry gets index 0; it is used in error messages.
    Py_ssize_t entry_index = -1;  // index of the last value entry taken

    explicit LoopPass(py::handle l) : looper(py::reinterpret_borrow<py::object>(l)) {}

    // Reports the held Python objects to the cycle collector. A member added later that holds a
    // Python object must be visited here too, or cycles through it cannot be recognised.
    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(looper.ptr());
        for (auto &s : streams) Py_VISIT(s.ptr());
        Py_VISIT(names.ptr());
        Py_VISIT(args_seen.ptr());
        return 0;
    }

    void start() {
        started = true;
        py::object uids = resolve(looper.attr(HN_NAME("uids")));
        py::object args = resolve(looper.attr(HN_NAME("args")));
        py::object argvs = resolve(looper.attr(HN_NAME("argvs")));

        py::dict sources;
        py::object items = looper.attr(HN_NAME("kwargs")).attr(HN_NAME("items"))();
        for (py::handle item : items) {
            py::object pair = as_tuple(item);
            if (PyTuple_GET_SIZE(pair.ptr()) != 2)
                hn::raise(PyExc_ValueError, "keyword source items must be (name, source) pairs");
            py::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
            sources[PyTuple_GET_ITEM(pair.ptr(), 0)] = resolve(value);
        }

        PyObject *list = PySequence_List(args.ptr());
        if (!list) hn::throw_error();
        names = py::reinterpret_steal<py::object>(list);
        nargs = PyList_GET_SIZE(list);
        args_seen = as_tuple(names);
        for (auto item : sources)
            if (PyList_Append(names.ptr(), item.first.ptr()) < 0) hn::throw_error();
        nkw = PyDict_GET_SIZE(sources.ptr());

        py::object itertools = S.itertools();
        py::dict fill;
        fill[HN_NAME("fillvalue")] = looper.attr(HN_NAME("filler"));
        py::object values = as_tuple(sources.attr(HN_NAME("values"))());
        py::object rows = hn::call_args(itertools.attr(HN_NAME("zip_longest")), values, fill);

        default_uids = hn::isinstance(uids, itertools.attr(HN_NAME("repeat")));
        streams[0] = get_iter(uids);
        streams[1] = get_iter(argvs);
        streams[2] = get_iter(rows);
    }

    // One position of the three streams; false when all of them have ended.
    bool advance(py::object out[3], bool &entry_taken) {
        entry_taken = false;
        if (active == 0) return false;
        for (int i = 0; i < 3; ++i) {
            if (!streams[i]) {
                out[i] = py::reinterpret_borrow<py::object>(S.empty);
                continue;
            }
            PyObject *item = PyIter_Next(streams[i].ptr());
            if (item) {
                out[i] = py::reinterpret_steal<py::object>(item);
                if (i == 1) {
                    entry_taken = true;
                    ++entry_index;
                }
                continue;
            }
            if (PyErr_Occurred()) hn::throw_error();
            if (--active == 0) return false;
            out[i] = py::reinterpret_borrow<py::object>(S.empty);
            streams[i] = py::object();
        }
        return true;
    }

    // Pad `values` with the filler up to `size` positions.
    static py::object padded(py::handle values, Py_ssize_t size, py::handle filler) {
        // Never shortens: one value padded to size 3 gives (v, filler, filler), while a tuple
        // already long enough is returned as it is.
        Py_ssize_t have = PyTuple_GET_SIZE(values.ptr());
        if (have >= size) return py::reinterpret_borrow<py::object>(values);
        PyObject *t = PyTuple_New(size);
        if (!t) hn::throw_error();
        for (Py_ssize_t i = 0; i < size; ++i)
            PyTuple_SET_ITEM(t, i, Py_NewRef(i < have ? PyTuple_GET_ITEM(values.ptr(), i) : filler.ptr()));
        return py::reinterpret_steal<py::object>(t);
    }

    py::object next() override {
        if (!started) start();
        py::object at[3];
        bool entry_taken;
        if (!advance(at, entry_taken)) return py::object();
        py::object &uid = at[0];
        py::object raw_entry = at[1];
        py::object entry = as_tuple(at[1]);
        py::object row = as_tuple(at[2]);

        if (equal(uid, S.empty)) return py::object();
        bool entry_empty = PyTuple_GET_SIZE(entry.ptr()) == 0;
        if (entry_empty && PyTuple_GET_SIZE(row.ptr()) == 0 && default_uids) {
            // An empty entry ends the loop only when it is the last one;
            // one in the middle would silently drop the entries after it.
            if (entry_taken && streams[1]) {
                PyObject *more = PyIter_Next(streams[1].ptr());
                if (more) {
                    Py_DECREF(more);
                    hn::raise(PyExc_ValueError,
                              hn::percent("loop value entry %d is empty while more entries follow",
                                      py::int_(entry_index)));
                }
                if (PyErr_Occurred()) hn::throw_error();
            }
            return py::object();
        }
        if (PyTuple_GET_SIZE(entry.ptr()) > nargs) {
            // The surplus values would shift onto the keyword names.
            py::str text = py::str("loop value entry {} {!r} has {} values for the {} argument names {!r}")
                               .format(entry_index, raw_entry, PyTuple_GET_SIZE(entry.ptr()), nargs,
                                       args_seen);
            hn::raise(PyExc_ValueError, text);
        }

        py::object filler = looper.attr(HN_NAME("filler"));
        entry = padded(entry, nargs, filler);
        row = padded(row, nkw, filler);

        py::dict parameters;
        Py_ssize_t nvalues = PyTuple_GET_SIZE(entry.ptr()) + PyTuple_GET_SIZE(row.ptr());
        Py_ssize_t count = PyList_GET_SIZE(names.ptr());
        if (nvalues < count) count = nvalues;
        Py_ssize_t from_entry = PyTuple_GET_SIZE(entry.ptr());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *value = i < from_entry ? PyTuple_GET_ITEM(entry.ptr(), i)
                                             : PyTuple_GET_ITEM(row.ptr(), i - from_entry);
            if (PyDict_SetItem(parameters.ptr(), PyList_GET_ITEM(names.ptr(), i), value) < 0)
                hn::throw_error();
        }

        if (uid.is_none()) {
            py::object generator = looper.attr(HN_NAME("uid_generator"));
            uid = generator(looper.attr(HN_NAME("prefix")), parameters);
        }

        py::object record_type = S.Iteration_attr();
        if (S.iteration.holds(record_type.ptr()))
            return hn::new_tuple_instance(reinterpret_cast<PyTypeObject *>(S.Iteration), {uid, parameters});
        py::dict kw;
        kw[HN_NAME("uid")] = uid;
        kw[HN_NAME("parameters")] = parameters;
        return hn::call_args(record_type, py::tuple(), kw);
    }
};

// ------------------------------------------------------------ DefaultLooper
void looper_init(py::handle self, py::handle uids, py::handle loopee, py::handle args,
                 py::handle argvs, py::handle filler, py::dict kwargs) {
    if (uids.is_none() && args.is_none() && argvs.is_none() && PyDict_GET_SIZE(kwargs.ptr()) == 0)
        hn::raise(PyExc_TypeError, "Must provide an argument to loop on.");
    if (hn::truthy(uids))
        hn::set_attr(self, HN_NAME("uids"), uids);
    else
        hn::set_attr(self, HN_NAME("uids"),
                     S.itertools().attr(HN_NAME("repeat"))(py::none()));
    hn::set_attr(self, HN_NAME("args"), hn::truthy(args) ? args : py::handle(S.empty));
    hn::set_attr(self, HN_NAME("argvs"), hn::truthy(argvs) ? argvs : py::handle(S.empty));
    hn::set_attr(self, HN_NAME("filler"), filler);
    hn::set_attr(self, HN_NAME("kwargs"), kwargs);
    py::object prefix;
    if (loopee.is_none()) {
        prefix = py::str("iteration");
    } else {
        prefix = hn::getattr_opt(loopee, HN_NAME("__name__"));
        if (!prefix)
            prefix = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(loopee.ptr()))).attr(HN_NAME("__name__"));
    }
    hn::set_attr(self, HN_NAME("prefix"), prefix);
}

py::object looper_iter(py::handle self) {
    return hn::make_iterator(S.PassType, std::make_unique<LoopPass>(self));
}

py::object uid_generator(py::handle, py::handle prefix, py::handle parameters) {
    py::object names = hn::steal(PySequence_List(parameters.attr(HN_NAME("keys"))().ptr()));
    if (PyList_Sort(names.ptr()) < 0) hn::throw_error();
    py::list parts;
    for (py::handle name : names) {
        py::object value = parameters[name];
        if (hn::callable(value)) {
            py::object fname = value.attr(HN_NAME("__name__"));
            parts.append(hn::steal(PyUnicode_FromFormat("%S=%S()", name.ptr(), fname.ptr())));
        } else {
            // whitespace runs become one "_"; leading and trailing ones vanish
            py::object pieces = hn::steal(PyUnicode_Split(py::str(value).ptr(), nullptr, -1));
            py::object joined = hn::steal(PyUnicode_Join(HN_NAME("_").ptr(), pieces.ptr()));
            parts.append(hn::steal(PyUnicode_FromFormat("%S=%U", name.ptr(), joined.ptr())));
        }
    }
    py::object body = hn::steal(PyUnicode_Join(HN_NAME(",").ptr(), parts.ptr()));
    if (!PyUnicode_Check(prefix.ptr()))
        hn::raise(PyExc_TypeError, std::string("can only concatenate str (not \"") +
                                       hn::type_name(prefix.ptr()) + "\") to str");
    return hn::steal(PyUnicode_FromFormat("%U[%U]", prefix.ptr(), body.ptr()));
}

// ------------------------------------------------------------ LoopDecorator
// True for a function that cannot be called without arguments.
bool needs_arguments(py::handle fn) {
    auto *code = hn::cpython::function_code(fn.ptr());
    PyObject *defaults = PyFunction_GetDefaults(fn.ptr());
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    return hn::cpython::code_argcount(code) > ndefaults;
}

void decorator_init(py::handle self, py::handle generator, py::tuple args, py::dict kwargs) {
    // `@loop` without a call would bind the decorated name to the decorator
    // and drop the item from the run: a class, or a function that needs
    // arguments, is no uid source.
    if (PyTuple_GET_SIZE(args.ptr()) == 1 && PyDict_GET_SIZE(kwargs.ptr()) == 0) {
        // A function callable without arguments passes, as it may be a uid source. `generator` is
        // a parameter of its own and not part of `kwargs`, so giving it does not turn this check
        // off.
        py::handle target = PyTuple_GET_ITEM(args.ptr(), 0);
        if (PyType_Check(target.ptr()) || (PyFunction_Check(target.ptr()) && needs_arguments(target)))
            hn::raise(PyExc_TypeError,
                      hn::steal(PyUnicode_FromFormat(
                          "loop used bare on '%S': call it with its looping arguments, @loop(...)",
                          display_name(target).ptr())));
    }
    // Just stored: the looper needs the target, which is not known until the decorator is applied.
    hn::set_attr(self, HN_NAME("args"), args);
    hn::set_attr(self, HN_NAME("kwargs"), kwargs);
    hn::set_attr(self, HN_NAME("generator"), generator);
}

py::object function_text(py::handle fn) {
    py::object name = display_name(fn);
    py::object module = hn::getattr_opt(fn, HN_NAME("__module__"));
    if (module && PyUnicode_Check(module.ptr()) &&
        PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") != 0)
        return hn::steal(PyUnicode_FromFormat("%S.%S()", module.ptr(), name.ptr()));
    return hn::steal(PyUnicode_FromFormat("%S()", name.ptr()));
}

py::object decorator_call(py::handle self, py::handle target) {
    py::object generator = self.attr(HN_NAME("generator"));
    py::object args = as_tuple(self.attr(HN_NAME("args")));
    py::object stored = self.attr(HN_NAME("kwargs"));
    py::dict extra;
    if (PyDict_Merge(extra.ptr(), stored.ptr(), 1) < 0) hn::throw_error();
    if (extra.contains(HN_NAME("loopee")))
        hn::raise(PyExc_TypeError,
                  hn::steal(PyUnicode_FromFormat("%S got multiple values for keyword argument 'loopee'",
                                                 function_text(generator).ptr())));
    py::dict keywords;
    keywords[HN_NAME("loopee")] = target;
    if (PyDict_Update(keywords.ptr(), extra.ptr()) < 0) hn::throw_error();
    py::object looper = hn::call_args(generator, args, keywords);
    hn::set_attr(target, HN_NAME(harnit::kLoop), looper);
    return py::reinterpret_borrow<py::object>(target);
}

void decorator_mark(py::handle cls, py::handle obj, py::tuple args, py::dict kwargs) {
    py::object target = py::reinterpret_borrow<py::object>(obj);
    // A bound method does not accept new attributes, so the marker goes on the underlying function
    // and is seen through every instance that shares it.
    if (PyMethod_Check(obj.ptr())) target = obj.attr(HN_NAME("__func__"));
    // Goes through the class it was called on, so a subclass's decorator is used and the checks in
    // decorator_init apply here as well.
    py::object decorator = hn::call_args(cls, args, kwargs);
    decorator(target);
}

// ---------------------------------------------------------- module level
bool loopable(py::handle, py::handle obj) {
    py::object marker = hn::getattr_opt(obj, HN_NAME(harnit::kLoop));
    if (!marker || marker.is_none()) return false;
    return hn::isinstance(marker, S.Iterable());
}

py::object get_iterations(py::handle, py::handle obj) {
    if (!hn::truthy(S.loopable()(obj)))
        hn::raise(PyExc_TypeError, hn::percent("object '%s' is not loopable", obj));
    return get_iter(obj.attr(HN_NAME(harnit::kLoop)));
}

const char *kLooperDoc =
    "The default looper: one Iteration per run of a looped item.\n\n"
    "Pairs the uids with the value entries (matched to `args` by position)\n"
    "and with the keyword sources, fills missing values with `filler` and\n"
    "generates a uid from the parameters where none is given.  Every\n"
    "iteration over it is a new lazy pass that reads the sources afresh.";
const char *kDecoratorDoc =
    "Marks a section function or a test case class for looping.\n\n"
    "Called with the looping arguments, then applied to the target: sets\n"
    "the target's `__loop__` to `generator(*args, loopee=target, **kwargs)`\n"
    "and returns the target itself.";

}  // namespace

HN_MODULE(loop, m, S) {
    py::object logging = hn::import("logging");
    py::object itertools = hn::import("itertools");
    py::object namedtuple = hn::import("collections").attr("namedtuple");
    py::object Iterable = hn::import("collections.abc").attr("Iterable");
    m.attr("logging") = logging;
    m.attr("itertools") = itertools;
    m.attr("namedtuple") = namedtuple;
    m.attr("Iterable") = Iterable;
    S.empty = hn::keep(py::tuple());

    m.attr(harnit::kInfra) = true;
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    py::object Iteration = namedtuple("Iteration", py::make_tuple("uid", "parameters"),
                                      py::arg("module") = m.attr("__name__"));
    m.attr("Iteration") = Iteration;
    S.Iteration = hn::keep(Iteration);
    S.iteration.keep(Iteration, {HN_NAME("__new__")});

    py::object looper = hn::new_class(m, "DefaultLooper", py::make_tuple(hn::object_type()), py::dict(),
                                      kLooperDoc);
    S.DefaultLooper = hn::keep(looper);
    hn::def_fast<&looper_init>(looper, "__init__",
                               "uids=None, *, loopee=None, args=None, argvs=None, filler=None, **kwargs");
    hn::def_fast<&looper_iter>(looper, "__iter__", "");
    hn::def_static_fast<&uid_generator>(looper, "uid_generator", "prefix, parameters",
                                        "The default uid: prefix[name=value,...], names sorted.");
    S.PassType = hn::keep(hn::new_iterator_type(m, "LoopPass", "One lazy pass over a looper."));

    py::object decorator = hn::new_class(m, "LoopDecorator", py::make_tuple(hn::object_type()),
                                         py::dict(), kDecoratorDoc);
    hn::def_fast<&decorator_init>(decorator, "__init__", "*args, generator=DefaultLooper, **kwargs",
                                  nullptr, PyModule_GetDict(m.ptr()));
    hn::def_fast<&decorator_call>(decorator, "__call__", "target");
    hn::def_classmethod_fast<&decorator_mark>(decorator, "mark", "obj, *args, **kwargs",
                                              "Mark `obj` (a bound method: its function) for looping.");

    hn::def_function<&loopable>(m, "loopable", "obj", "Whether `obj.__loop__` is iterable.");
    hn::def_function<&get_iterations>(m, "get_iterations", "obj",
                                      "A new iterator over the iterations of a loopable object.");
    m.attr("loop") = decorator;
}
