// zelvo.harnit.steps.implementation: the steps of a section.  `Steps` is the
// container a section function receives as `steps`; `Step` is one numbered,
// nested step context whose exit turns what its block raised into the step's
// result; the step-debug actions run device commands and functions when a
// step whose name matches a pattern of the step-debug table starts or ends.
#include <harnit/layer.hpp>
#include <hn/asdefined.hpp>
#include <hn/text.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>
#include <optional>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Steps = nullptr;
    PyObject *Step = nullptr;
    PyObject *StepDetail = nullptr;
    PyObject *StepSource = nullptr;
    PyObject *empty = nullptr;  // ""
    PyObject *steps_init = nullptr;     // Steps.__init__
    PyObject *step_init = nullptr;      // Step.__init__
    PyObject *index_property = nullptr; // Step.index
    PyObject *context_init = nullptr;   // TestResultContext.__init__ (the base's own)
    PyObject *context_uid = nullptr;    // TestResultContext.uid
    PyObject *debug_hook = nullptr;  // Step._runDebugSteps as defined here
    PyObject *parent_descriptor = nullptr;  // Steps.parent as defined here (see parent_get)
    PyObject *parent_link_name = nullptr;   // "_parent_link": where the link is kept
    hn::AsDefined own_step;  // Step as made here (see new_own_step)
    // read at call time: module attributes a test or a user may patch
    hn::Global banner{this, "banner"};
    hn::Global cfg{this, "cfg"};
    hn::Global CFG_LOG_BANNERS{this, "CFG_LOG_BANNERS"};
    hn::Global CFG_STEPS_CONTINUE{this, "CFG_STEPS_CONTINUE"};
    hn::Global DEFAULT_LOG_BANNERS{this, "DEFAULT_LOG_BANNERS"};
    hn::Global DEFAULT_STEPS_CONTINUE{this, "DEFAULT_STEPS_CONTINUE"};
    hn::Global format_filter_exception{this, "format_filter_exception"};
    hn::Global importlib{this, "importlib"};
    hn::Global inspect{this, "inspect"};
    hn::Global logger{this, "logger"};
    hn::Global results{this, "results"};
    hn::Global SchemaUnsupportedKeyError{this, "SchemaUnsupportedKeyError"};
    hn::Global signals{this, "signals"};
    hn::Global start_pdb{this, "start_pdb"};
    hn::Global Step_attr{this, "Step"};
    hn::Global StepDebugFileLoadError{this, "StepDebugFileLoadError"};
    hn::Global StepsDebugLoader{this, "StepsDebugLoader"};
} S;

// What this module defines, as the class dictionaries held them when the
// module was made: a fast path is taken only while a class still uses them.

const char *kEndedMessage = "Cannot create a new child step after parent step context has ended";
const char *kDebugFailure = "Exception was raised because of the step debug.\n";

// a + b for two texts
py::object joined(py::handle a, py::handle b) { return hn::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

py::object logger() { return S.logger(); }

bool equal(py::handle a, py::handle b) { return hn::compare(a, b, Py_EQ); }
bool not_equal(py::handle a, py::handle b) { return hn::compare(a, b, Py_NE); }

py::object result_of(py::handle name) { return S.results().attr(name); }

// The step's report flag: its `report` attribute, true when it has none.
bool report_flag(py::handle step) { return harnit::report_flag(step, true); }

// Whether the module's logger would emit a record at INFO: the texts of
// the step records are made only then.  A logger without isEnabledFor
// (a stand-in) is taken as enabled.
bool info_enabled() { return hn::enabled_for(logger(), 20); }

// The step-debug actions of a step: skipped outright while no table is
// loaded, unless a subclass brings its own hook.

// Steps._stepsDebug: a plain value of the class read from it directly.
py::object debug_table() {
    PyObject *table = hn::cpython::type_lookup(reinterpret_cast<PyTypeObject *>(S.Steps),
                                               HN_NAME("_stepsDebug").ptr());  // borrowed
    if (table && !hn::cpython::is_descriptor(table)) return py::reinterpret_borrow<py::object>(table);
    return py::handle(S.Steps).attr(HN_NAME("_stepsDebug"));
}

void run_debug_steps(py::handle self, py::handle loc) {
    PyObject *hook = hn::cpython::type_lookup(Py_TYPE(self.ptr()), HN_NAME("_runDebugSteps").ptr());  // borrowed
    if (hook == S.debug_hook && !hn::truthy(debug_table())) return;
    hn::call_method(self, HN_NAME("_runDebugSteps"), {loc});
}

py::object upper_value(py::handle result) {
    return hn::call_method(result.attr(HN_NAME("value")), HN_NAME("upper"));
}

// What super(cls, obj).name finds: the entry of the first class after `cls`
// in the MRO of obj's type whose own dictionary holds the name (borrowed;
// null when there is none or the MRO is not the usual tuple of types).
PyObject *next_in_mro(py::handle cls, py::handle obj, py::handle name) {
    return hn::next_in_mro(Py_TYPE(obj.ptr()), cls.ptr(), name.ptr());
}

// ------------------------------------------------------------------- Steps
// The container's own state below its base's: no child yet, no offset.
// Decisions about a class kept per state of the class: an entry stands
// for the class and the version it had when the decision was made (a
// version is never given again, so an entry cannot stand for another state
// or another class at the same address).  A few classes are kept at once.
template <class V> struct TypeMemo {
    struct Entry {
        PyTypeObject *type;
        unsigned int version;
        V value;
    };
    Entry entries[4] = {};
    unsigned int next = 0;

    const V *find(PyTypeObject *type) const {
        unsigned int version = hn::cpython::type_version(type);
        if (!version) return nullptr;
        for (const Entry &e : entries)
            if (e.type == type && e.version == version) return &e.value;
        return nullptr;
    }
    void keep(PyTypeObject *type, const V &value) {
        // the lookups that made the decision gave the class a version when
        // it had none; without one nothing is kept
        unsigned int version = hn::cpython::type_version(type);
        if (!version) return;
        entries[next] = Entry{type, version, value};
        next = (next + 1) % 4;
    }
};

// Whether the initialiser after Steps in the MRO of the object's class is
// the result context's own.
TypeMemo<bool> g_context_next;

bool context_init_next(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (const bool *known = g_context_next.find(type)) return *known;
    PyObject *base = next_in_mro(S.Steps, self, HN_NAME("__init__"));
    bool found = S.context_init && base == S.context_init;
    hn::cpython::type_lookup(type, HN_NAME("__init__").ptr());  // gives the class a version
    g_context_next.keep(type, found);
    return found;
}

// ------------------------------------------------------------- parent link
// A container and a step hold their `parent` weakly.  The item a container
// belongs to keeps it (its `steps`) and a container keeps its steps, so a
// strong link back up would make every section and its steps a cycle that
// only the garbage collector frees; held weakly, they go with the section.
// Reading `parent` gives the object assigned for as long as that object
// lives, and None once it is gone.  None, and an object that cannot be
// weakly referenced, are held as they are: the latter in a 1-tuple, so that
// what is held tells the two apart.  The link is kept as the instance
// attribute `_parent_link`.  The weak link is the parent's weak proxy: an
// object has at most one proxy without a callback, so the one a section
// already hands to its function as `section` or `steps` serves, and no
// object is made for it.
py::object parent_link(py::handle value) { return value.is_none() ? py::none() : hn::weak_link(value, true); }

py::object linked_parent(py::handle link) {
    py::object parent = hn::link_target(link);
    return parent ? parent : py::reinterpret_borrow<py::object>(link);
}

// The error of a missing `parent` (none set, or deleted), as for any
// missing attribute.
[[gnu::cold]] void no_parent(PyObject *self) noexcept {
    PyObject *name = PyType_GetName(Py_TYPE(self));
    if (!name) return;  // its error stands
    PyErr_Format(PyExc_AttributeError, "'%U' object has no attribute 'parent'", name);
    Py_DECREF(name);
}

PyObject *parent_get(PyObject *self, void *) noexcept {
    PyObject *link = nullptr;
    int rc = hn::cpython::lookup_attr(self, S.parent_link_name, &link);
    if (rc <= 0) {
        if (rc == 0) no_parent(self);
        return nullptr;
    }
    py::object held = py::reinterpret_steal<py::object>(link);
    try {
        return linked_parent(held).release().ptr();
    } catch (py::error_already_set &e) {
        e.restore();
    }
    return nullptr;
}

int parent_set(PyObject *self, PyObject *value, void *) noexcept {
    if (!value) {  // del obj.parent
        if (PyObject_DelAttr(self, S.parent_link_name) == 0) return 0;
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            no_parent(self);
        }
        return -1;
    }
    try {
        hn::set_attr(self, S.parent_link_name, parent_link(value));
        return 0;
    } catch (py::error_already_set &e) {
        e.restore();
    }
    return -1;
}

PyGetSetDef g_parent_def = {
    "parent", &parent_get, &parent_set,
    "The item or step these steps belong to, held weakly where it can be (None once it is gone).",
    nullptr};

// obj.parent = value: the link straight while the class keeps the
// descriptor above.
void set_parent(py::handle self, py::handle parent) {
    if (hn::cpython::type_lookup(Py_TYPE(self.ptr()), HN_NAME("parent").ptr()) == S.parent_descriptor)
        hn::set_attr(self, S.parent_link_name, parent_link(parent));
    else
        hn::set_attr(self, HN_NAME("parent"), parent);
}

// The result context's own initialiser, done here while the object's class
// takes attributes in the ordinary way under the plain metaclass:
//     if type(self).uid is _UID: self._uid = uid
//     else: self.uid = uid
//     self.parent = parent; self.reporter = None; self._result = None; self._joined = False
bool context_setup(py::handle self, py::handle uid, py::handle parent) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (Py_TYPE(reinterpret_cast<PyObject *>(type)) != &PyType_Type || !hn::cpython::generic_setattr(type))
        return false;
    bool own_uid = hn::cpython::type_lookup(type, HN_NAME("uid").ptr()) == S.context_uid;
    hn::set_attr(self, own_uid ? HN_NAME("_uid") : HN_NAME("uid"), uid);
    set_parent(self, parent);
    hn::set_attr(self, HN_NAME("reporter"), py::none());
    hn::set_attr(self, HN_NAME("_result"), py::none());
    hn::set_attr(self, HN_NAME("_joined"), py::bool_(false));
    return true;
}

void steps_setup(py::handle self, py::handle uid, py::handle parent) {
    if (context_init_next(self)) {
        if (context_setup(self, uid, parent)) {
            hn::set_attr(self, HN_NAME("steps"), hn::steal(PyList_New(0)));
            hn::set_attr(self, HN_NAME("offset"), hn::steal(PyLong_FromLong(0)));
            return;
        }
        PyObject *base = S.context_init;
        // the result context's own initialiser, called as it is defined
        // (uid=None, parent=None)
        PyObject *argv[] = {nullptr, self.ptr(), uid.ptr(), parent.ptr()};
        PyObject *r = PyObject_Vectorcall(base, argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        if (!r) hn::throw_error();
        Py_DECREF(r);
    } else {
        hn::call_super(S.Steps, self, HN_NAME("__init__"), {}, {{HN_NAME("uid"), uid}, {HN_NAME("parent"), parent}});
    }
    hn::set_attr(self, HN_NAME("steps"), hn::steal(PyList_New(0)));
    hn::set_attr(self, HN_NAME("offset"), hn::steal(PyLong_FromLong(0)));
}

void steps_init(py::handle self, py::handle parent) { steps_setup(self, py::none(), parent); }

// The line number of the frame's current instruction.  Finding it scans
// the code's line table from its start, so the lines of the last places
// asked are kept: an entry holds its code object (a code object made later
// cannot take its address while it is kept), the instruction and the line.
// While a trace function is set the frame is asked each time (a tracer
// may give the frame a line of its own).
struct LineEntry {
    PyObject *code;  // strong reference, or null
    int lasti;
    int line;
};
constexpr std::size_t kLineEntries = 64;
LineEntry g_lines[kLineEntries] = {};

int frame_line(PyFrameObject *frame, PyCodeObject *code) {
    int lasti = PyFrame_GetLasti(frame);
    if (lasti < 0 || hn::cpython::tracing()) return PyFrame_GetLineNumber(frame);
    std::size_t slot = ((reinterpret_cast<std::uintptr_t>(code) >> 4) ^ (static_cast<std::size_t>(lasti) * 40503u)) %
                       kLineEntries;
    LineEntry &entry = g_lines[slot];
    if (entry.code == reinterpret_cast<PyObject *>(code) && entry.lasti == lasti) return entry.line;
    int line = PyFrame_GetLineNumber(frame);
    PyObject *old = entry.code;
    entry.code = Py_NewRef(reinterpret_cast<PyObject *>(code));
    entry.lasti = lasti;
    entry.line = line;
    Py_XDECREF(old);
    return line;
}

// File name and line number of the Python code that called into C++: the
// innermost Python frame, its code's file name taken as it is.
py::object caller_source() {
    py::object file = py::none(), line = py::none();
    if (PyFrameObject *frame = PyEval_GetFrame()) {  // borrowed
        PyCodeObject *code = PyFrame_GetCode(frame);  // new reference
        file = py::reinterpret_borrow<py::object>(hn::cpython::code_filename(code));
        int number = frame_line(frame, code);
        Py_DECREF(code);
        line = py::reinterpret_steal<py::object>(PyLong_FromLong(number));
        if (!line) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) hn::throw_error();
            PyErr_Clear();
            file = py::none();
            line = py::none();
        }
    }
    // what the record's own constructor does (tuple.__new__ of the record
    // class with the two values), without its Python frame
    return hn::new_tuple_instance(reinterpret_cast<PyTypeObject *>(S.StepSource), {file, line});
}

void step_setup(py::handle self, py::handle name, py::handle index, py::handle parent, py::handle source,
                py::handle continue_, py::handle description, py::handle offset, py::handle suppress_logs);

// A new step of the module's own Step class, made as Step(name, index=...,
// offset=..., parent=..., source=...) makes it, without the call machinery;
// null when the class is not in the state that allows it (another class
// patched in, its construction or initialiser changed).
py::object new_own_step(py::handle step_type, py::handle name, py::handle index, py::handle offset,
                        py::handle parent, py::handle source) {
    if (!S.own_step.holds(step_type.ptr())) return py::object();
    py::object step = S.own_step.bare();
    step_setup(step, name, index, parent, source, py::none(), py::none(), offset, py::handle(Py_False));
    return step;
}

// children.append(step), then children[-1]
py::object add_child(py::handle children, py::object step) {
    if (PyList_CheckExact(children.ptr())) {
        if (PyList_Append(children.ptr(), step.ptr()) < 0) hn::throw_error();
        return step;
    }
    hn::call_method(children, HN_NAME("append"), {step});
    PyObject *last = PySequence_GetItem(children.ptr(), -1);
    if (!last) hn::throw_error();
    return py::reinterpret_steal<py::object>(last);
}

py::object steps_start(py::handle self, py::handle offset, py::tuple args, py::dict kwargs) {
    py::object children = self.attr(HN_NAME("steps"));
    if (!PyList_Check(children.ptr())) hn::raise(PyExc_AttributeError, kEndedMessage);
    py::object source = caller_source();

    Py_ssize_t count = PyList_Size(children.ptr());
    if (count < 0) hn::throw_error();
    py::object step_type = S.Step_attr();
    py::object given_offset =
        hn::truthy(offset) ? py::reinterpret_borrow<py::object>(offset) : self.attr(HN_NAME("offset"));
    if (PyDict_GET_SIZE(kwargs.ptr()) == 0) {
        // the usual call: positional arguments and the four keywords, passed
        // without building a keyword dict
        py::object index = hn::steal(PyLong_FromSsize_t(count + 1));
        Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
        if (nargs == 1) {
            py::object made = new_own_step(step_type, PyTuple_GET_ITEM(args.ptr(), 0), index, given_offset, self,
                                           source);
            if (made) return add_child(children, std::move(made));
        }
        std::vector<PyObject *> stack(static_cast<std::size_t>(nargs) + 4);
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args.ptr(), i);
        stack[nargs] = index.ptr();
        stack[nargs + 1] = given_offset.ptr();
        stack[nargs + 2] = self.ptr();
        stack[nargs + 3] = source.ptr();
        py::object kwnames = py::make_tuple(HN_NAME("index"), HN_NAME("offset"), HN_NAME("parent"), HN_NAME("source"));
        PyObject *made = PyObject_Vectorcall(step_type.ptr(), stack.data(), static_cast<std::size_t>(nargs),
                                             kwnames.ptr());
        if (!made) hn::throw_error();
        return add_child(children, py::reinterpret_steal<py::object>(made));
    }
    py::dict kw;
    kw[HN_NAME("index")] = py::int_(count + 1);
    kw[HN_NAME("offset")] = given_offset;
    kw[HN_NAME("parent")] = self;
    kw[HN_NAME("source")] = source;
    for (auto item : kwargs) {
        if (hn::contains(kw, item.first)) {
            PyErr_Format(PyExc_TypeError, "Step() got multiple values for keyword argument '%S'",
                         item.first.ptr());
            hn::throw_error();
        }
        kw[item.first] = item.second;
    }
    PyObject *step = PyObject_Call(step_type.ptr(), args.ptr(), kw.ptr());
    if (!step) hn::throw_error();
    return add_child(children, py::reinterpret_steal<py::object>(step));
}

py::object steps_details(py::handle self) {
    py::list rows;
    for (py::handle child : self.attr(HN_NAME("steps")))
        for (py::handle row : child.attr(HN_NAME("details"))) rows.append(row);
    return std::move(rows);
}

void steps_report(py::handle self) {
    py::object info = logger().attr(HN_NAME("info"));
    info(S.banner()("STEPS Report", py::arg("width") = 60, py::arg("h_margin") = ".",
                                   py::arg("v_margin") = ":"));
    py::object details = self.attr(HN_NAME("details"));
    if (py::len(details) == 0) {
        info(py::str("- No steps were executed -").attr(HN_NAME("center"))(60));
    } else {
        for (py::handle row : details) {
            py::object head = hn::concat({py::str("STEP "), hn::str_of(row.attr(HN_NAME("index"))), py::str(" - "),
                                   hn::str_of(row.attr(HN_NAME("name")))})
                                  .attr(HN_NAME("ljust"))(50);
            py::object tail =
                hn::str_of(row.attr(HN_NAME("result"))).attr(HN_NAME("capitalize"))().attr(HN_NAME("ljust"))(10);
            info(hn::concat({head, tail}));
        }
    }
    info(py::str(std::string(60, '.')));
}

// Loads the step-debug table; `pdb` and the table live on Steps itself, for
// every container and step of the process.
void steps_init_debug(py::handle, py::handle file, py::handle /*testable*/, py::handle pdb) {
    hn::set_attr(S.Steps, HN_NAME("pdb"), pdb);
    if (!hn::truthy(file)) return;
    py::object table;
    try {
        py::object loader = S.StepsDebugLoader()();
        table = loader.attr(HN_NAME("load"))(file);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object err = e.value();
        py::object message;
        if (hn::isinstance(err, S.SchemaUnsupportedKeyError())) {
            message = hn::concat({py::str("Step debug file "), hn::str_of(file), py::str(" does not respect the schema.")});
        } else {
            py::object mark = hn::getattr_opt(err, HN_NAME("problem_mark"));
            if (mark && !mark.is_none()) {
                py::object line = hn::getattr_opt(mark, HN_NAME("line"));
                py::object column = hn::getattr_opt(mark, HN_NAME("column"));
                if (line && column && !line.is_none() && !column.is_none()) {
                    py::object one = py::int_(1);
                    message = hn::concat({py::str("Step debug file "), hn::str_of(file), py::str(" contains error at line "),
                                   hn::str_of(line + one), py::str(" column "), hn::str_of(column + one), py::str(". ")});
                }
            }
            // the loader failed without telling where
            if (!message)
                message = hn::concat({py::str("Issue loading the step debug file "), hn::str_of(file)});
        }
        hn::raise_from(S.StepDebugFileLoadError()(message), err);
    }
    hn::set_attr(S.Steps, HN_NAME("_stepsDebug"), table);
}

// -------------------------------------------------------------------- Step
// The full index text of a step numbered `own` below a parent whose index
// is `above`: the parent step's index, ".", the number (the number alone
// below a container, which has no index: `above` null).
py::object index_text(py::handle own, py::handle above) {
    if (above) return hn::concat({hn::str_of(above), HN_NAME("."), hn::str_of(own)});
    return hn::str_of(own);
}

// The same below `parent`.
py::object full_index(py::handle own, py::handle parent) {
    return index_text(own, hn::getattr_opt(parent, HN_NAME("index")));
}

// The uid of a step numbered `number` below `parent`: "STEP " and the full
// index text.  The uids of the first numbers below a container (no index of
// its own) are the same texts for every section: made once, and shared.
constexpr long kSharedUids = 32;
PyObject *g_shared_uids[kSharedUids + 1] = {};

py::object step_uid(py::handle number, py::handle parent) {
    py::object above = hn::getattr_opt(parent, HN_NAME("index"));
    if (!above && PyLong_CheckExact(number.ptr())) {
        int overflow = 0;
        long n = PyLong_AsLongAndOverflow(number.ptr(), &overflow);
        if (n == -1 && PyErr_Occurred()) hn::throw_error();
        if (!overflow && n >= 1 && n <= kSharedUids) {
            PyObject *&uid = g_shared_uids[n];
            if (!uid) uid = hn::keep(joined(HN_NAME("STEP "), hn::str_of(number)));
            return py::reinterpret_borrow<py::object>(uid);
        }
    }
    return joined(HN_NAME("STEP "), index_text(number, above));
}

py::object steps_continue() {
    py::object cfg = S.cfg();
    py::object key = S.CFG_STEPS_CONTINUE();
    if (PyDict_CheckExact(cfg.ptr())) {
        PyObject *value = PyDict_GetItemWithError(cfg.ptr(), key.ptr());  // borrowed
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) hn::throw_error();
        return S.DEFAULT_STEPS_CONTINUE();
    }
    return hn::call_method(cfg, HN_NAME("get"), {key, S.DEFAULT_STEPS_CONTINUE()});
}

// How a step class is initialised, decided once per state of the class
// (see TypeMemo): whether its index is this module's property, and whether its
// initialisers and uid are this module's and the result context's own (the
// direct way).
struct InitWay {
    bool own_index = false;
    bool direct = false;
};

TypeMemo<InitWay> g_init_ways;

InitWay init_way(PyTypeObject *type, py::handle self) {
    if (const InitWay *known = g_init_ways.find(type)) return *known;
    InitWay way;
    way.own_index = hn::cpython::type_lookup(type, HN_NAME("index").ptr()) == S.index_property;
    PyObject *base = next_in_mro(S.Step, self, HN_NAME("__init__"));
    way.direct = way.own_index && base && base == S.steps_init && context_init_next(self) &&
                 hn::cpython::type_lookup(type, HN_NAME("uid").ptr()) == S.context_uid;
    g_init_ways.keep(type, way);
    return way;
}

void step_setup(py::handle self, py::handle name, py::handle index, py::handle parent, py::handle source,
                py::handle continue_, py::handle description, py::handle offset, py::handle suppress_logs) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    InitWay way = init_way(type, self);
    bool own_index = way.own_index, direct = way.direct;
    if (direct) {
        // The initialisers and the index and uid attributes are this
        // module's and the result context's own: the uid is known before
        // the base is initialised (it keeps the parent it is given) and goes
        // in with it instead of being assigned twice.
        py::object number = hn::steal(PyNumber_Add(index.ptr(), offset.ptr()));
        py::object uid = step_uid(number, parent);
        steps_setup(self, uid, parent);
        hn::set_attr(self, HN_NAME("__index__"), number);
    } else {
        hn::call_super(S.Step, self, HN_NAME("__init__"), {}, {{HN_NAME("parent"), parent}});
        py::object number = hn::steal(PyNumber_Add(index.ptr(), offset.ptr()));
        if (own_index)
            hn::set_attr(self, HN_NAME("__index__"), number);
        else
            hn::set_attr(self, HN_NAME("index"), number);
    }
    hn::set_attr(self, HN_NAME("name"), name);
    hn::set_attr(self, HN_NAME("description"), description);
    hn::set_attr(self, HN_NAME("source"), source);
    hn::set_attr(self, HN_NAME("suppress_logs"), suppress_logs);
    if (!direct)
        hn::set_attr(self, HN_NAME("uid"), hn::concat({HN_NAME("STEP "), hn::str_of(self.attr(HN_NAME("index")))}));
    hn::set_attr(self, HN_NAME("continue_"), continue_.is_none() ? steps_continue() : py::reinterpret_borrow<py::object>(continue_));
}

void step_init(py::handle self, py::handle name, py::handle index, py::handle parent, py::handle source,
               py::handle continue_, py::handle description, py::handle offset, py::handle suppress_logs) {
    step_setup(self, name, index, parent, source, continue_, description, offset, suppress_logs);
}

// The full index: the parent step's index, ".", this step's own number.
py::object step_index_get(py::handle self) {
    py::object own = self.attr(HN_NAME("__index__"));
    return full_index(own, self.attr(HN_NAME("parent")));
}

void step_index_set(py::handle self, py::handle value) { hn::set_attr(self, HN_NAME("__index__"), value); }

py::object step_str(py::handle self) {
    return hn::concat({HN_NAME("STEP "), hn::str_of(self.attr(HN_NAME("index"))), HN_NAME(": "),
                hn::str_of(self.attr(HN_NAME("name")))});
}

py::object step_repr(py::handle self) { return step_str(self); }

py::object step_details(py::handle self) {
    py::list rows;
    rows.append(hn::call(S.StepDetail, {self.attr(HN_NAME("index")), self.attr(HN_NAME("name")),
                                        harnit::context_result(self)}));
    for (py::handle child : self.attr(HN_NAME("steps")))
        for (py::handle row : child.attr(HN_NAME("details"))) rows.append(row);
    return std::move(rows);
}

// What super(Step, step).__enter__ and __exit__ find for a step class,
// kept per state of the class (see TypeMemo; borrowed: the class's MRO
// holds them while its version stands).
struct ContextWay {
    PyObject *enter = nullptr;
    PyObject *exit = nullptr;
};

TypeMemo<ContextWay> g_context_ways;

ContextWay context_way(py::handle self) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (const ContextWay *known = g_context_ways.find(type)) return *known;
    ContextWay found;
    found.enter = next_in_mro(S.Step, self, HN_NAME("__enter__"));
    found.exit = next_in_mro(S.Step, self, HN_NAME("__exit__"));
    hn::cpython::type_lookup(type, HN_NAME("__enter__").ptr());  // gives the class a version
    g_context_ways.keep(type, found);
    return found;
}

py::object step_enter(py::handle self) {
    run_debug_steps(self, HN_NAME("START"));
    py::object entered =
        harnit::context_enter(self, context_way(self).enter)
            ? py::reinterpret_borrow<py::object>(self)
            : hn::call_super(S.Step, self, HN_NAME("__enter__"));
    // the logger first: with INFO off nothing of the step is read
    if (info_enabled() && report_flag(self) && !hn::truthy(self.attr(HN_NAME("suppress_logs")))) {
        py::object message = hn::concat({HN_NAME("Starting "), hn::str_of(self)});
        py::object banners = hn::call_method(S.cfg(), HN_NAME("get"),
                                             {S.CFG_LOG_BANNERS(),
                                              S.DEFAULT_LOG_BANNERS()});
        if (hn::truthy(banners))
            message = hn::call_kw(S.banner(), {message},
                                  {{HN_NAME("h_margin"), HN_NAME(".")}, {HN_NAME("v_margin"), HN_NAME(":")}});
        hn::call_method(logger(), HN_NAME("info"), {message});
    }
    return entered;
}

// The reason line of a result signal that ended the step.
void log_reason(py::handle result) {
    py::object reason = result.attr(HN_NAME("reason"));
    if (!hn::truthy(reason)) return;
    py::object line = hn::concat({hn::call_method(hn::str_of(result.attr(HN_NAME("value"))), HN_NAME("capitalize")),
                           HN_NAME(" reason: "), hn::str_of(reason)});
    bool severe = equal(result, result_of(HN_NAME("Errored"))) || equal(result, result_of(HN_NAME("Failed"))) ||
                  equal(result, result_of(HN_NAME("Aborted")));
    hn::call_method(logger(), severe ? HN_NAME("error") : HN_NAME("info"), {line});
}

py::object step_exit(py::handle self, py::handle exc_type, py::handle exc_value, py::handle traceback) {
    // No child may be added once the exit has begun.
    PyObject *frozen = PySequence_Tuple(self.attr(HN_NAME("steps")).ptr());
    if (!frozen) hn::throw_error();
    hn::set_attr(self, HN_NAME("steps"), py::reinterpret_steal<py::object>(frozen));
    harnit::set_context_result(self, harnit::context_result(self));

    py::object suppress = py::none();
    harnit::Outcome outcome = harnit::classify(exc_value, harnit::Level::step);
    switch (outcome.take) {
    case harnit::Take::signal: {
        py::object result = exc_value.attr(HN_NAME("result"));
        harnit::set_context_result(self, result);
        log_reason(result);
        if (outcome.ended == harnit::Ended::step_signal && hn::truthy(self.attr(HN_NAME("pdb")))) {
            py::object now = harnit::context_result(self);
            if (equal(now, result_of(HN_NAME("Errored"))) || equal(now, result_of(HN_NAME("Failed")))) {
                // isinstance() follows `__class__`: only a real exception
                // becomes the one being handled.
                std::optional<hn::Handling> handling;
                if (PyExceptionInstance_Check(exc_value.ptr())) handling.emplace(exc_value);
                exc_value.attr(HN_NAME("post_mortem"))();
            }
        }
        break;
    }
    case harnit::Take::kind: {
        py::handle kind = result_of(harnit::result_name(outcome.kind));
        if (!outcome.caught) {
            harnit::set_context_result(self, harnit::outcome_result(outcome, kind, exc_value));
            break;
        }
        py::object trace = S.format_filter_exception()(exc_type, exc_value, traceback);
        py::object reason = harnit::caught_reason(outcome, "executing", self);
        harnit::set_context_result(self, harnit::outcome_result(outcome, kind, exc_value, reason, trace));
        if (!outcome.swallow) break;
        py::object pdb = self.attr(HN_NAME("pdb"));
        if (hn::truthy(pdb)) S.start_pdb()(pdb);
        harnit::log_caught(logger(), exc_value, reason, trace);
        break;
    }
    default:
        break;
    }
    // a step that continues swallows a child step's stop of the remaining steps
    if (outcome.swallow || (outcome.ended == harnit::Ended::terminate && hn::truthy(self.attr(HN_NAME("continue_")))))
        suppress = py::bool_(true);

    if (info_enabled() && report_flag(self)) {
        hn::call_method(logger(), HN_NAME("info"),
                        {hn::concat({HN_NAME("The result of "), hn::str_of(self), HN_NAME(" is => "),
                              upper_value(harnit::context_result(self))})});
    }
    if (!harnit::context_exit(self, context_way(self).exit, exc_type, exc_value,
                              traceback)) {
        py::object base = hn::call_super(S.Step, self, HN_NAME("__exit__"), {exc_type, exc_value, traceback});
        if (hn::truthy(base)) suppress = base;
    }
    run_debug_steps(self, HN_NAME("END"));

    if (hn::truthy(suppress) && !hn::truthy(self.attr(HN_NAME("continue_")))) {
        py::object result = harnit::context_result(self);
        if (not_equal(result, result_of(HN_NAME("Passed"))) && not_equal(result, result_of(HN_NAME("Passx"))) &&
            not_equal(result, result_of(HN_NAME("Skipped")))) {
            // stop the remaining steps of the section
            py::object terminate = hn::call(S.signals().attr(HN_NAME("TerminateStepSignal")));
            hn::raise(py::none(), terminate);
        }
    }
    return suppress;
}

// ------------------------------------------------------------ step debugging
// Logs a failed debug command or function: the caught error is the handled
// exception while it is logged, whatever the step's block raised.
void log_debug_failure(py::handle self, py::error_already_set &e, const char *label, py::handle what,
                       py::handle device) {
    py::object exc = e.value();
    hn::Handling handling(exc);
    py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(exc.ptr()));
    if (!tb) tb = py::none();
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    py::object trace = S.format_filter_exception()(type, exc, tb);
    py::object error = logger().attr(HN_NAME("error"));
    error(hn::concat({py::str(kDebugFailure), hn::str_of(self), py::str(label), py::reinterpret_borrow<py::object>(what),
               py::str("\nDevice: "), hn::str_of(device.attr(HN_NAME("name")))}));
    error(trace);
}

void step_run_debug_command(py::handle self, py::handle cmds, py::handle device) {
    for (py::handle cmd : cmds) {
        try {
            device.attr(HN_NAME("execute"))(hn::str_of(cmd));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // a command whose text form cannot be made is named by its repr
            py::object shown;
            try {
                shown = hn::str_of(cmd);
            } catch (py::error_already_set &again) {
                if (!again.matches(PyExc_Exception)) throw;
                shown = py::repr(cmd);
            }
            log_debug_failure(self, e, "\nDebug command: ", shown, device);
        }
    }
}

void step_run_debug_function(py::handle self, py::handle callables, py::handle device) {
    py::str dot(".");
    for (py::handle element : callables) {
        py::object parts = element.attr(HN_NAME("split"))(dot);
        try {
            py::object head = parts[py::slice(0, -1, 1)];
            py::object module = S.importlib().attr(HN_NAME("import_module"))(dot.attr(HN_NAME("join"))(head));
            py::object func = module.attr(py::object(parts[py::int_(-1)]));
            py::object kwargs = self.attr(HN_NAME("_find_debug_function_parameters"))(func, device);
            PyObject *r = PyObject_Call(func.ptr(), py::tuple().ptr(), hn::copy_dict(kwargs).ptr());
            if (!r) hn::throw_error();
            Py_DECREF(r);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            log_debug_failure(self, e, "\nDebug function: ", dot.attr(HN_NAME("join"))(parts), device);
        }
    }
}

py::object step_find_debug_function_parameters(py::handle self, py::handle func, py::handle device) {
    py::object argspec = S.inspect().attr(HN_NAME("getfullargspec"))(func);
    py::object section = py::reinterpret_borrow<py::object>(self);
    while (hn::isinstance(section, S.Steps)) {
        py::object up = hn::getattr_opt(section, HN_NAME("parent"));
        section = up ? up : py::none();
    }
    py::dict kwargs;
    if (!argspec.attr(HN_NAME("varkw")).is_none()) {
        kwargs[HN_NAME("section")] = section;
        kwargs[HN_NAME("step")] = self;
        kwargs[HN_NAME("device")] = device;
        return std::move(kwargs);
    }
    py::object args = argspec.attr(HN_NAME("args"));
    py::object kwonly = argspec.attr(HN_NAME("kwonlyargs"));
    // keyword-only parameters are bound like the others
    auto takes = [&](py::handle name) { return hn::contains(args, name) || hn::contains(kwonly, name); };
    if (takes(HN_NAME("section"))) kwargs[HN_NAME("section")] = section;
    if (takes(HN_NAME("step"))) kwargs[HN_NAME("step")] = self;
    if (takes(HN_NAME("device"))) kwargs[HN_NAME("device")] = device;
    return std::move(kwargs);
}

bool matches(py::handle pattern, py::handle value) {
    return hn::truthy(pattern.attr(HN_NAME("fullmatch"))(value));
}

void step_run_debug_steps(py::handle self, py::handle loc) {
    py::object table = py::handle(S.Steps).attr(HN_NAME("_stepsDebug"));
    if (!hn::truthy(table)) return;

    py::object root = py::reinterpret_borrow<py::object>(self);
    while (true) {
        py::object up = hn::getattr_opt(root, HN_NAME("parent"));
        if (!up || !hn::truthy(up)) break;
        root = up;
    }
    py::object parameters = hn::getattr_opt(root, HN_NAME("parameters"));
    if (!parameters) parameters = py::dict();
    if (!hn::contains(parameters, HN_NAME("testbed"))) return;
    py::object testbed = parameters[HN_NAME("testbed")];
    if (testbed.is_none()) return;

    py::object name = self.attr(HN_NAME("name"));
    bool at_start = equal(loc, HN_NAME("START"));
    py::object warning = logger().attr(HN_NAME("warning"));
    for (py::handle entry : table.attr(HN_NAME("items"))()) {
        py::object pattern = entry[py::int_(0)];
        if (!matches(pattern, name)) continue;
        for (py::handle action : entry[py::int_(1)]) {
            py::object when = action[HN_NAME("when")];
            bool run;
            if (at_start)
                run = hn::contains(when, HN_NAME("START"));
            else
                run = hn::contains(when, loc) || hn::contains(when, upper_value(self.attr(HN_NAME("result"))));
            if (!run) continue;
            for (py::handle device_pattern : action[HN_NAME("device")]) {
                bool served = false;
                py::object devices = testbed.attr(HN_NAME("devices"));
                for (py::handle key : devices) {
                    py::object device = devices[key];
                    if (!matches(device_pattern, device.attr(HN_NAME("alias"))) &&
                        !matches(device_pattern, device.attr(HN_NAME("name"))))
                        continue;
                    if (!hn::truthy(device.attr(HN_NAME("is_connected"))())) {
                        warning("Trying to send a command to device %s, which is not connected yet. "
                                "Please connect to the device first",
                                device.attr(HN_NAME("name")));
                        continue;
                    }
                    self.attr(HN_NAME("_run_debug_command"))(action[HN_NAME("cmd")], device);
                    self.attr(HN_NAME("_run_debug_function"))(action[HN_NAME("func")], device);
                    served = true;
                }
                if (!served)
                    warning("Device regex \"%s\" does not match with any currently connected topology "
                            "device\r\n",
                            hn::str_of(device_pattern));
            }
        }
    }
}

// ------------------------------------------------------------ result methods
template <int I>
void step_result(py::handle, py::handle reason, py::handle data, py::handle from_exception) {
    py::object cls = S.signals().attr(HN_NAME(harnit::kResultKinds[I].step_signal));
    hn::raise(py::none(), hn::call_kw(cls, {reason},
                                      {{HN_NAME("data"), data}, {HN_NAME("from_exception"), from_exception}}));
}

template <int I> void def_step_result(py::handle cls) {
    hn::def_static_fast<&step_result<I>>(cls, harnit::kResultKinds[I].method,
                                         "reason=None, data=None, from_exception=None");
}

// ----------------------------------------------------------------- module
py::object from_import(const char *module, const char *name) {
    py::object m = hn::import(module);
    py::object value = hn::getattr_opt(m, name);
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        hn::throw_error();
    }
    return value;
}

const char *kStepsDoc =
    "The steps of a section: numbered child steps (start), the listing of\n"
    "every step below (details) and the steps report (report).";
const char *kStepDoc =
    "One step of a section: a numbered context whose exit turns what its\n"
    "block raised into the step's result.";

}  // namespace

HN_MODULE(implementation, m, S) {
    S.empty = hn::intern("");
    m.attr("sys") = hn::import("sys");
    m.attr("logging") = hn::import("logging");
    py::object namedtuple = from_import("collections", "namedtuple");
    m.attr("namedtuple") = namedtuple;
    py::object results = hn::import("zelvo.results");
    m.attr("results") = results;
    m.attr("banner") = from_import("zelvo.log.utils", "banner");
    m.attr("signals") = hn::import("zelvo.harnit.signals");
    m.attr("format_filter_exception") = from_import("zelvo.harnit.utils", "format_filter_exception");
    m.attr("start_pdb") = from_import("zelvo.harnit.utils", "start_pdb");
    m.attr("StepDebugFileLoadError") = from_import("zelvo.harnit.exceptions", "StepDebugFileLoadError");
    m.attr("CFG_LOG_BANNERS") = from_import("zelvo.harnit.banners", "CFG_LOG_BANNERS");
    m.attr("DEFAULT_LOG_BANNERS") = from_import("zelvo.harnit.banners", "DEFAULT_LOG_BANNERS");
    // pdb, inspect and importlib cost milliseconds to import, the step-debug
    // loader serves only a run given a step-debug file: loaded on first use
    hn::def_lazy_attrs(m, {{"pdb", "pdb"},
                           {"inspect", "inspect"},
                           {"importlib", "importlib"},
                           {"StepsDebugLoader", "zelvo.harnit.steps.loader", "StepsDebugLoader"},
                           {"SchemaUnsupportedKeyError", "zelvo.utils.exceptions", "SchemaUnsupportedKeyError"}});

    try {
        m.attr("cfg") = from_import("zelvo.configuration", "configuration");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("cfg") = py::dict();
    }
    m.attr("CFG_STEPS_CONTINUE") = "harnit.steps.continue";
    m.attr("DEFAULT_STEPS_CONTINUE") = false;
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));
    m.attr(harnit::kInfra) = true;

    py::object module_name = m.attr("__name__");
    S.StepDetail = hn::keep(namedtuple("StepDetail", py::make_tuple("index", "name", "result"),
                                       py::arg("module") = module_name));
    m.attr("StepDetail") = py::handle(S.StepDetail);
    S.StepSource = hn::keep(namedtuple("StepSource", py::make_tuple("name", "location"),
                                       py::arg("module") = module_name));
    m.attr("StepSource") = py::handle(S.StepSource);

    // Steps
    py::object Steps = hn::new_class(m, "Steps", py::make_tuple(results.attr("TestResultContext")),
                                     py::dict(), kStepsDoc);
    S.Steps = hn::keep(Steps);
    hn::def_fast<&steps_init>(Steps, "__init__", "parent=None");
    {
        py::object context = results.attr("TestResultContext");
        PyObject *own =
            PyType_Check(context.ptr()) ? hn::cpython::type_dict(reinterpret_cast<PyTypeObject *>(context.ptr())) : nullptr;
        py::object base_init = own ? hn::dict_get(own, HN_NAME("__init__")) : py::object();
        py::object base_uid = own ? hn::dict_get(own, HN_NAME("uid")) : py::object();
        if (base_init && base_uid) {
            S.context_init = hn::keep(base_init);
            S.context_uid = hn::keep(base_uid);
        }
    }
    hn::def_fast<&steps_start>(Steps, "start", "*args, offset=0, **kwargs",
                               "Create the next child step (not yet entered) and return it.");
    hn::def_fast<&steps_report>(Steps, "report", "", "Log the steps report.");
    hn::def_property_readonly<&steps_details>(Steps, "details",
                                              "Every step below, depth-first, as StepDetail rows.");
    Steps.attr("pdb") = false;
    Steps.attr("_stepsDebug") = py::none();
    S.steps_init = hn::keep(py::object(Steps.attr("__dict__")["__init__"]));
    hn::def_classmethod_fast<&steps_init_debug>(Steps, "init", "stepDebugFile, testable, pdb=False",
                                                "Set the debugger switch and load the step-debug file.");
    // the parent link, after what the class body defines
    S.parent_link_name = hn::intern("_parent_link");
    {
        PyObject *descriptor = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject *>(Steps.ptr()), &g_parent_def);
        if (!descriptor) hn::throw_error();
        S.parent_descriptor = descriptor;  // kept for the process
        hn::set_attr(Steps, HN_NAME("parent"), descriptor);
    }

    // Step
    py::dict ns;
    ns[harnit::kContextType] = "Step";
    py::object Step = hn::new_class(m, "Step", py::make_tuple(Steps), ns, kStepDoc);
    S.Step = hn::keep(Step);
    hn::def_fast<&step_init>(Step, "__init__",
                             "name, *, index, parent, source, continue_=None, description=None, "
                             "offset=0, suppress_logs=False");
    hn::def_property_readonly<&step_details>(Step, "details", "This step, then every step below it.");
    hn::def_property<&step_index_get, &step_index_set>(Step, "index", "The full index text, e.g. 1.2.");
    S.step_init = hn::keep(py::object(Step.attr("__dict__")["__init__"]));
    S.index_property = hn::keep(py::object(Step.attr("__dict__")["index"]));
    hn::def_fast<&step_str>(Step, "__str__", "");
    hn::def_fast<&step_repr>(Step, "__repr__", "");
    hn::def_fast<&step_enter>(Step, "__enter__", "");
    hn::def_fast<&step_exit>(Step, "__exit__", "exc_type, exc_value, traceback");
    hn::def_fast<&step_run_debug_steps>(Step, "_runDebugSteps", "loc");
    {
        PyObject *hook = hn::cpython::type_lookup(reinterpret_cast<PyTypeObject *>(Step.ptr()),
                                                  HN_NAME("_runDebugSteps").ptr());  // borrowed
        S.debug_hook = hook ? hn::keep(hook) : nullptr;
    }
    hn::def_fast<&step_run_debug_command>(Step, "_run_debug_command", "cmds, device");
    hn::def_fast<&step_run_debug_function>(Step, "_run_debug_function", "callables, device");
    hn::def_fast<&step_find_debug_function_parameters>(Step, "_find_debug_function_parameters", "func, device");
    def_step_result<2>(Step);
    def_step_result<3>(Step);
    def_step_result<1>(Step);
    def_step_result<4>(Step);
    def_step_result<0>(Step);
    def_step_result<5>(Step);
    def_step_result<6>(Step);
    // a plain class with this module's __init__: its steps are made here
    if (hn::plain_init(Step) == S.step_init) S.own_step.keep(Step, {HN_NAME("__init__")});
}
