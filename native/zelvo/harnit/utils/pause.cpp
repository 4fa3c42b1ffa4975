// zelvo.harnit.utils.pause: pause on phrase.
//
// `PauseOnPhrase` is a log handler on the root logger.  When the message of
// a record that reaches it matches one of its patterns while a section whose
// uid path matches the entry runs, it holds the run inside the logging call
// in the configured action: a debugger at the code that logged (`pdb`), an
// interactive console on that code's variables (`code`), a data collection
// (`collect`), a user callable given the running section and its innermost
// open step (`custom`), or, by default, a wait announced by a pause file and
// an e-mail that ends when the file is deleted or the time limit passes
// (`email`).  Before the action it logs the connections of the job's testbed
// devices.  The pause input is a YAML file, a mapping, or the text of the
// command-line option (`translate_pause_string`); `init` builds a handler
// from it and attaches it to the root logger.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>
#include <hn/text.hpp>

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *PauseOnPhrase = nullptr;
    PyObject *PausePdb = nullptr;       // made on first use: the debugger is slow to import
    PyObject *lazy_getattr = nullptr;   // the glue's module __getattr__ for the lazy imports
    PyObject *empty = nullptr;          // ""
    // read at call time: module attributes a test or a user may patch
    hn::Global ast{this, "ast"};
    hn::Global code{this, "code"};
    hn::Global CODE_BANNER{this, "CODE_BANNER"};
    hn::Global CONNECTION_DUMP_BANNER{this, "CONNECTION_DUMP_BANNER"};
    hn::Global EMAIL_BANNER{this, "EMAIL_BANNER"};
    hn::Global EMAIL_MESSAGE{this, "EMAIL_MESSAGE"};
    hn::Global EMAIL_SUBJECT{this, "EMAIL_SUBJECT"};
    hn::Global EmailMsg{this, "EmailMsg"};
    hn::Global executer{this, "executer"};
    hn::Global importlib{this, "importlib"};
    hn::Global ipaddress{this, "ipaddress"};
    hn::Global Loader{this, "Loader"};
    hn::Global lobrun{this, "lobrun"};
    hn::Global logger{this, "logger"};
    hn::Global logging{this, "logging"};
    hn::Global os{this, "os"};
    hn::Global pause_file_schema{this, "pause_file_schema"};
    hn::Global PausePdb_attr{this, "PausePdb"};
    hn::Global pdb{this, "pdb"};
    hn::Global PDB_BANNER{this, "PDB_BANNER"};
    hn::Global PrettyTable{this, "PrettyTable"};
    hn::Global re{this, "re"};
    hn::Global SchemaError{this, "SchemaError"};
    hn::Global socket{this, "socket"};
    hn::Global sys{this, "sys"};
    hn::Global TestItem{this, "TestItem"};
    hn::Global time{this, "time"};
    hn::Global traceback{this, "traceback"};
    // loaded on first use
    hn::Lazy builtin_print{"builtins", "print"};
    hn::Lazy stat_isreg{"stat", "S_ISREG"};
} S;

// Compared with the end of a frame's file name, so the folder Python is installed in does not
// matter.
const char *kLoggingInit = "logging/__init__.py";
// The process id fills the placeholder, so two runs that share a folder wait on different files.
// Repeated pauses of one process reuse the same name, which is why write_pause_file has to cope
// with a file left from before.
const char *kPauseFileName = "PausePhrase-DeleteMeToContinue-PID:%s.txt";

py::object logger() { return S.logger(); }

// Takes an extra reference to a pointer that somebody else owns. Use it for borrowed results such
// as PyList_GET_ITEM or PyEval_GetFrame; a new reference has to be stolen instead or it leaks.
py::object borrow(PyObject *obj) { return py::reinterpret_borrow<py::object>(obj); }

// `level` is the name of a logger method, such as "warning", not a number. Records logged from
// here during a pause can come back to this very handler through the root logger; the
// `_processing` flag in pause_emit stops them from starting another pause.
void log(py::handle level, py::handle message) { hn::call_method(logger(), level, {message}); }

bool contains(py::handle container, py::handle item) { return hn::contains(container, item); }

// Serves mappings and sequences alike. A missing key or index surfaces as a C++ exception carrying
// the Python KeyError or IndexError, so callers test with contains first where absence is allowed.
py::object getitem(py::handle obj, py::handle key) {
    PyObject *v = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!v) hn::throw_error();
    return py::reinterpret_steal<py::object>(v);
}

void setitem(py::handle obj, py::handle key, py::handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) hn::throw_error();
}

// Raise the exception instance `exc` with `context` as its __context__.
[[noreturn]] void raise_with_context(py::handle exc, py::handle context) {
    // PyException_SetContext steals its argument, hence the new reference. The context is set by
    // hand because catching an error in C++ does not make Python regard it as the one being
    // handled, so no chaining would happen by itself.
    if (context) PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    hn::throw_error();
}

// Frames of this module and of the logging package are never the user's.
bool skipped_file(py::handle filename) {
    if (!PyUnicode_Check(filename.ptr())) return false;
    py::object own = hn::getattr_opt(py::handle(S.module), HN_NAME("__file__"));
    if (own && PyUnicode_Check(own.ptr()) && PyUnicode_Compare(filename.ptr(), own.ptr()) == 0) return true;
    if (PyErr_Occurred()) hn::throw_error();
    Py_ssize_t ends = PyUnicode_Tailmatch(filename.ptr(), HN_NAME(kLoggingInit).ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (ends < 0) hn::throw_error();
    return ends == 1;
}

py::object frame_filename(py::handle frame) {
    return frame.attr(HN_NAME("f_code")).attr(HN_NAME("co_filename"));
}

// ---------------------------------------------------------------- set-up
[[noreturn]] void refuse_patterns(py::handle value, py::handle context) {
    py::str message = hn::percent("Expected [dict(pattern=[], section=[])] but got '%s'", hn::str_of(value));
    py::object error = hn::call(S.SchemaError(), {message});
    raise_with_context(error, context);
}

// The pattern list, checked the same way whatever the interpreter's
// optimisation level: exactly a list of mappings, each holding `pattern`
// and at most `section` besides.
py::object check_list(py::handle, py::handle value) {
    py::object failure;
    try {
        // The exact type is demanded here, so a subclass of list is refused, whereas the items
        // below may be subclasses of dict.
        bool ok = Py_IS_TYPE(value.ptr(), &PyList_Type);
        for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(value.ptr()); ++i) {
            py::object item = borrow(PyList_GET_ITEM(value.ptr(), i));
            if (!PyDict_Check(item.ptr()) || !contains(item, HN_NAME("pattern"))) {
                ok = false;
                break;
            }
            py::object keys = hn::call_method(item, HN_NAME("keys"));
            Py_ssize_t count = PyObject_Size(keys.ptr());
            if (count < 0) hn::throw_error();
            // {pattern} has one key and passes; {pattern, section} has two and passes; {pattern,
            // note} has two but no `section` and fails, as does an entry with three keys. An empty
            // list passes, since the loop finds nothing to object to.
            if (count > 1 && (count != 2 || !contains(item, HN_NAME("section")))) ok = false;
        }
        // The same list object goes back, not a copy.
        if (ok) return borrow(value.ptr());
        // Built but not raised: it serves as the context of the SchemaError, so a failed check
        // looks the same as an error raised while checking.
        failure = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(PyExc_AssertionError));
        if (!failure) hn::throw_error();
    } catch (py::error_already_set &e) {
        // These three kinds become a SchemaError with the original as context; other errors leave
        // unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AssertionError))
            throw;
        failure = e.value();
    }
    refuse_patterns(value, failure);
}

py::object translate_pause_string(py::handle, py::handle string) {
    py::object stripped = hn::call_method(string, HN_NAME("strip"));
    py::object isfile = S.os().attr(HN_NAME("path")).attr(HN_NAME("isfile"));
    if (hn::truthy(hn::call(isfile, {stripped}))) return stripped;
    if (!hn::truthy(hn::call_method(stripped, HN_NAME("startswith"), {py::str("{")}))) {
        py::dict entry;
        entry[HN_NAME("pattern")] = stripped;
        py::list patterns;
        patterns.append(entry);
        py::dict input;
        input[HN_NAME("action")] = py::str("pdb");
        input[HN_NAME("patterns")] = patterns;
        return std::move(input);
    }
    try {
        return hn::call(S.ast().attr(HN_NAME("literal_eval")), {stripped});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    py::object error = hn::call(py::handle(PyExc_SyntaxError),
                                {hn::percent("invalid dict style pause on phrase input.\nGot: %s", stripped)});
    PyException_SetCause(error.ptr(), nullptr);  // hides the evaluation error
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    hn::throw_error();
}

void pause_init(py::handle self, py::handle pause_on) {
    hn::call(S.logging().attr(HN_NAME("Handler")).attr(HN_NAME("__init__")), {self});
    py::object loader =
        hn::call_kw(S.Loader(), {}, {{HN_NAME("schema"), S.pause_file_schema()}});
    py::object content = hn::call_method(loader, HN_NAME("load"), {pause_on});

    hn::set_attr(self, HN_NAME("_processing"), py::bool_(false));
    hn::set_attr(self, HN_NAME("timeout"), hn::call_method(content, HN_NAME("get"), {HN_NAME("timeout"), py::int_(0)}));
    py::object action_name = hn::call_method(content, HN_NAME("get"), {HN_NAME("action"), HN_NAME("email")});
    PyObject *bound = PyObject_GetAttr(self.ptr(), action_name.ptr());
    if (!bound) hn::throw_error();
    py::object action = py::reinterpret_steal<py::object>(bound);
    hn::set_attr(self, HN_NAME("action"), action);
    hn::set_attr(self, HN_NAME("collection"), hn::call_method(content, HN_NAME("get"), {HN_NAME("collect"), py::dict()}));
    hn::set_attr(self, HN_NAME("custom_data"), hn::call_method(content, HN_NAME("get"), {HN_NAME("custom"), py::dict()}));
    py::object patterns = getitem(content, HN_NAME("patterns"));
    hn::set_attr(self, HN_NAME("pause_on"), patterns);

    // The interactive actions read the terminal: standard input on fd 0.
    bool email = PyUnicode_Check(action_name.ptr()) &&
                 PyUnicode_Compare(action_name.ptr(), HN_NAME("email").ptr()) == 0;
    if (PyErr_Occurred()) hn::throw_error();
    if (!email) {
        py::object sys = S.sys();
        py::object fd = hn::call_method(sys.attr(HN_NAME("stdin")), HN_NAME("fileno"));
        if (hn::compare(fd, py::int_(0), Py_NE)) {
            try {
                hn::set_attr(sys, HN_NAME("stdin"),
                             hn::call(S.os().attr(HN_NAME("fdopen")), {py::int_(0)}));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_OSError)) throw;
                log(HN_NAME("warning"), py::str("stdin could not be opened for Pause on Phrase"));
            }
        }
    }

    py::handle debug = HN_NAME("debug");
    py::str rule(std::string(80, '-'));
    log(debug, py::str("Pause on Phrase enabled."));
    log(debug, hn::percent("   action: %s", action.attr(HN_NAME("__name__"))));
    log(debug, hn::percent("  timeout: %s", self.attr(HN_NAME("timeout"))));
    log(debug, rule);
    py::object compile = S.re().attr(HN_NAME("compile"));
    for (py::handle entry : patterns) {
        py::object pattern = getitem(entry, HN_NAME("pattern"));
        bool has_section = contains(entry, HN_NAME("section"));
        py::object section = has_section ? getitem(entry, HN_NAME("section")) : py::object(py::str("*"));
        log(debug, hn::percent("    pattern : %s", pattern));
        log(debug, hn::percent("    section : %s", section));
        setitem(entry, HN_NAME("pattern_regex"), hn::call(compile, {pattern}));
        setitem(entry, HN_NAME("section_regex"),
                hn::call(compile, {has_section ? py::handle(section) : py::handle(py::str(".*"))}));
    }
    log(debug, rule);
}

void pause_enable(py::handle cls, py::handle pause_on) {
    if (!hn::truthy(pause_on)) return;
    py::object handler = hn::call(cls, {pause_on});
    hn::call_method(S.logging().attr(HN_NAME("root")), HN_NAME("addHandler"), {handler});
}

// ------------------------------------------------------------ user frame
// The frame of the code that issued the logging call: the innermost Python
// frame outside this module and the logging package.
py::object get_user_frame(py::handle) {
    PyFrameObject *current = PyEval_GetFrame();  // borrowed
    if (!current) return py::none();
    py::object frame = borrow(reinterpret_cast<PyObject *>(current));
    while (hn::truthy(frame)) {
        if (!skipped_file(frame_filename(frame))) return frame;
        frame = frame.attr(HN_NAME("f_back"));
    }
    py::object fresh = borrow(reinterpret_cast<PyObject *>(PyEval_GetFrame()));
    log(HN_NAME("warning"),
        py::str("Failed to find caller stack frame - something wentwrong. Please contact Zelvo support team"));
    py::object stack = hn::call(S.traceback().attr(HN_NAME("format_stack")), {fresh});
    log(HN_NAME("warning"), hn::call_method(py::str("\n"), HN_NAME("join"), {stack}));
    return fresh;
}

// ------------------------------------------------------------- debugger
// Code that runs on behalf of the script without being the script's: the
// harness's own modules mark themselves with `__harnit_infra__`, the packages
// it builds on with `__zelvo_platform__`.  Scripts are loaded under the
// harness's package name, so the mark and not the name tells them apart.
bool marked_module(py::handle frame) {
    py::object globals = frame.attr(HN_NAME("f_globals"));
    if (!PyDict_Check(globals.ptr())) return false;
    for (py::handle mark : {HN_NAME(harnit::kInfra), HN_NAME("__zelvo_platform__")}) {
        py::object flag = hn::dict_get(globals, mark);
        if (flag && hn::truthy(flag)) return true;
    }
    return false;
}

// The debugger first stops in the script: frames of the logging call, of the
// harness and of its sibling packages are passed over and not traced.
py::object pdb_trace_dispatch(py::handle self, py::handle frame, py::handle event, py::handle arg) {
    if (skipped_file(frame_filename(frame)) || marked_module(frame)) return py::none();
    return hn::call(hn::super(py::handle(S.PausePdb), self).attr(HN_NAME("trace_dispatch")), {frame, event, arg});
}

const char *kPausePdbDoc =
    "A debugger that never stops in the pause handler, the logging package, the\n"
    "harness's own modules or the packages it builds on, so that it opens in the\n"
    "script's code that runs after the matching message was logged.";

py::object make_pause_pdb() {
    if (S.PausePdb) return borrow(S.PausePdb);
    py::object base = S.pdb().attr(HN_NAME("Pdb"));
    py::object cls = hn::new_class(py::handle(S.module), "PausePdb", py::make_tuple(base), py::dict(), kPausePdbDoc);
    hn::def_fast<&pdb_trace_dispatch>(cls, "trace_dispatch", "frame, event, arg");
    S.PausePdb = hn::keep(cls);
    return cls;
}

py::object module_getattr(py::handle, py::handle name) {
    if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "PausePdb") == 0)
        return make_pause_pdb();
    return hn::call(py::handle(S.lazy_getattr), {name});
}

// --------------------------------------------------------------- actions
void act_pdb(py::handle, py::handle frame, py::handle, py::handle, py::handle, py::dict) {
    hn::call(S.builtin_print.get(), {S.PDB_BANNER()});
    py::object debugger = hn::call(S.PausePdb_attr());
    hn::call_method(debugger, HN_NAME("set_trace"), {frame});
}

void act_code(py::handle, py::handle frame, py::handle, py::handle, py::handle, py::dict) {
    py::object banner =
        hn::call_method_kw(S.CODE_BANNER(), HN_NAME("format"), {}, {{HN_NAME("frame"), frame}});
    hn::call_kw(S.code().attr(HN_NAME("interact")), {},
                {{HN_NAME("local"), frame.attr(HN_NAME("f_locals"))}, {HN_NAME("banner"), banner}});
}

void act_collect(py::handle self, py::handle frame, py::handle, py::handle, py::handle, py::dict) {
    py::object processors =
        hn::call(S.importlib().attr(HN_NAME("import_module")),
                 {py::str("grevik.libs.sdk.libs.abstracted_libs.processors")});
    py::object post = hn::getattr_opt(processors, HN_NAME("post_execute_command"));
    if (!post) hn::raise(PyExc_ImportError, "cannot import name 'post_execute_command' from the device library");
    py::object obj = hn::call_method(frame.attr(HN_NAME("f_locals")), HN_NAME("get"), {HN_NAME("self")});
    py::dict kwargs;
    if (PyDict_Merge(kwargs.ptr(), self.attr(HN_NAME("collection")).ptr(), 1) < 0) hn::throw_error();
    hn::call_args(post, py::make_tuple(obj), kwargs);
}

// The innermost step still open below `steps` (a step's children stay a
// list until the step ends), or `steps` itself.
py::object current_steps(py::object steps) {
    // The depth limit ends the walk if the nesting ever loops back on itself. A false `steps`,
    // such as None, comes back unchanged.
    for (int depth = 0; hn::truthy(steps) && depth < 10000; ++depth) {
        py::object children = steps.attr(HN_NAME("steps"));
        if (!hn::truthy(children)) break;
        py::object last = getitem(children, py::int_(-1));
        // Something other than a list means the last child has ended, so its parent is the
        // innermost open step. If `steps` holds a closed s1 and an open s2, the walk moves to s2;
        // if s2 holds just a closed s3, it stops there and returns s2.
        if (!PyList_Check(py::object(last.attr(HN_NAME("steps"))).ptr())) break;
        steps = last;
    }
    return steps;
}

// "file:line in function" of one frame: never its variables, which can
// hold passwords.
py::str frame_summary(py::handle frame) {
    py::object code = frame.attr(HN_NAME("f_code"));
    // Gives text such as "/tests/login.py:42 in setup". %S calls str() on its argument, so the
    // line number needs no conversion of its own.
    PyObject *s = PyUnicode_FromFormat("%S:%S in %S", code.attr(HN_NAME("co_filename")).ptr(),
                                       py::object(frame.attr(HN_NAME("f_lineno"))).ptr(),
                                       code.attr(HN_NAME("co_name")).ptr());
    if (!s) hn::throw_error();
    return py::reinterpret_steal<py::str>(s);
}

void act_custom(py::handle self, py::handle, py::handle, py::handle message, py::handle,
                py::handle pattern_match, py::dict) {
    py::dict data;
    if (PyDict_Merge(data.ptr(), self.attr(HN_NAME("custom_data")).ptr(), 1) < 0) hn::throw_error();
    py::object module_name = hn::call_method(data, HN_NAME("pop"), {HN_NAME("module"), py::none()});
    py::object method_name = hn::call_method(data, HN_NAME("pop"), {HN_NAME("method"), py::none()});
    if (module_name.is_none() || method_name.is_none()) {
        log(HN_NAME("error"), py::str("Custom pause action without module and/or method, ignoring"));
        return;
    }
    py::object module = hn::call(S.importlib().attr(HN_NAME("import_module")), {module_name});

    // The running test item: a `section` local of a frame on the stack
    // (innermost first), else the innermost item the executer runs.
    py::object test_item = S.TestItem();
    py::object section_obj;
    py::list summaries;
    PyFrameObject *current = PyEval_GetFrame();  // borrowed
    py::object frame = current ? borrow(reinterpret_cast<PyObject *>(current)) : py::none();
    while (!frame.is_none()) {
        summaries.append(frame_summary(frame));
        py::object candidate =
            hn::call_method(frame.attr(HN_NAME("f_locals")), HN_NAME("get"), {HN_NAME("section")});
        if (hn::isinstance(candidate, test_item)) {
            section_obj = candidate;
            break;
        }
        frame = frame.attr(HN_NAME("f_back"));
    }
    if (!section_obj) {
        py::object stack = S.executer().attr(HN_NAME("stack"));
        PyObject *copy = PySequence_List(stack.ptr());
        if (!copy) hn::throw_error();
        py::list items = py::reinterpret_steal<py::list>(copy);
        for (Py_ssize_t i = PyList_GET_SIZE(items.ptr()) - 1; i >= 0; --i) {
            py::object item = borrow(PyList_GET_ITEM(items.ptr(), i));
            if (hn::isinstance(item, test_item)) {
                section_obj = item;
                break;
            }
        }
    }
    if (!section_obj) {
        log(HN_NAME("debug"), py::str("Unable to find test item. Stack trace:"));
        for (py::handle s : summaries) log(HN_NAME("debug"), s);
        log(HN_NAME("warning"), hn::concat({py::str("Unable to find test item, skipping custom action for message "),
                                     hn::str_of(message)}));
        return;
    }

    py::object steps = py::none();
    if (hn::hasattr_strict(section_obj, HN_NAME("parameters"))) {
        py::object internal = section_obj.attr(HN_NAME("parameters")).attr(HN_NAME("internal"));
        steps = current_steps(hn::call_method(internal, HN_NAME("get"), {HN_NAME("steps")}));
    }
    PyObject *found = PyObject_GetAttr(module.ptr(), method_name.ptr());
    if (!found) hn::throw_error();
    py::object func = py::reinterpret_steal<py::object>(found);

    py::dict kwargs;
    kwargs[HN_NAME("steps")] = steps;
    auto add = [&](py::handle key, py::handle value) {
        if (!PyUnicode_Check(key.ptr())) hn::raise(PyExc_TypeError, "keywords must be strings");
        if (contains(kwargs, key)) {
            PyErr_Format(PyExc_TypeError, "%S() got multiple values for keyword argument '%S'", method_name.ptr(),
                         key.ptr());
            hn::throw_error();
        }
        kwargs[key] = value;
    };
    for (auto item : data) add(item.first, item.second);
    add(HN_NAME("message"), message);
    add(HN_NAME("pattern_match"), pattern_match);
    hn::call_args(func, py::make_tuple(section_obj), kwargs);
}

// ------------------------------------------------------------ e-mail pause
py::object os_attr(py::handle name) { return S.os().attr(name); }

// Whatever is at `path` (a link is not followed), or None.
py::object lstat(py::handle path) {
    try {
        // Just a missing path yields None; a denied permission or another failure propagates, so
        // callers do not mistake it for a deleted file.
        return hn::call_kw(os_attr(HN_NAME("stat")), {path}, {{HN_NAME("follow_symlinks"), py::bool_(false)}});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    return py::none();
}

// Create the pause file so that no other local user can redirect or read
// it: a stale regular file of our own user is replaced, anything else at
// the path is left alone.  False (after an error record) when the pause
// has to go on without the file; errors of the folder propagate.
bool write_pause_file(py::handle path, py::handle body) {
    py::object found = lstat(path);
    if (!found.is_none()) {
        bool ours = hn::truthy(hn::call(S.stat_isreg.get(), {found.attr(HN_NAME("st_mode"))})) &&
                    hn::compare(found.attr(HN_NAME("st_uid")), hn::call(os_attr(HN_NAME("geteuid"))), Py_EQ);
        if (!ours) {
            log(HN_NAME("error"),
                hn::percent("Pause file %s exists and is not a regular file of this user: it is left alone, the pause "
                        "goes on without it",
                        path));
            return false;
        }
        hn::call(os_attr(HN_NAME("unlink")), {path});
    }
    long flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
#ifdef O_CLOEXEC
    flags |= O_CLOEXEC;
#endif
    py::object fd;
    try {
        fd = hn::call(os_attr(HN_NAME("open")), {path, py::int_(flags), py::int_(0600)});
    } catch (py::error_already_set &e) {
        // something was put there since it was removed (a file, a link)
        if (!e.matches(PyExc_FileExistsError) &&
            !(e.matches(PyExc_OSError) && hn::compare(py::object(e.value().attr(HN_NAME("errno"))),
                                                       py::int_(ELOOP), Py_EQ)))
            throw;
        log(HN_NAME("error"),
            hn::percent("Pause file %s appeared while it was created: it is left alone, the pause goes on without it",
                    path));
        return false;
    }
    try {
        py::object stream;
        try {
            stream = hn::call_kw(os_attr(HN_NAME("fdopen")), {fd, py::str("w")},
                                 {{HN_NAME("encoding"), py::str("utf-8")},
                                  {HN_NAME("errors"), py::str("backslashreplace")}});
        } catch (py::error_already_set &) {
            try {
                hn::call(os_attr(HN_NAME("close")), {fd});
            } catch (py::error_already_set &) {
            }
            throw;
        }
        try {
            hn::call_method(stream, HN_NAME("write"), {body});
        } catch (py::error_already_set &) {
            try {
                hn::call_method(stream, HN_NAME("close"));
            } catch (py::error_already_set &) {
            }
            throw;
        }
        hn::call_method(stream, HN_NAME("close"));
    } catch (py::error_already_set &) {
        try {
            hn::call(os_attr(HN_NAME("remove")), {path});
        } catch (py::error_already_set &) {
        }
        throw;
    }
    return true;
}

py::str email_body(py::handle testscript, py::handle message, py::handle frame, py::handle section,
                   py::handle pattern, py::handle timeout, py::handle pause_file) {
    py::object hostname = hn::call(S.socket().attr(HN_NAME("gethostname")));
    return py::str(hn::call_method_kw(S.EMAIL_MESSAGE(), HN_NAME("format"), {},
                                      {{HN_NAME("testscript"), testscript},
                                       {HN_NAME("message"), message},
                                       {HN_NAME("frame"), frame},
                                       {HN_NAME("section"), section},
                                       {HN_NAME("pattern"), pattern},
                                       {HN_NAME("timeout"), timeout},
                                       {HN_NAME("hostname"), hostname},
                                       {HN_NAME("pause_file"), pause_file}}));
}

// The script being run: its source file, or its module's name when it has
// none (a script given as a module object).
py::object running_script() {
    py::object stack = S.executer().attr(HN_NAME("stack"));
    py::object script = getitem(stack, py::int_(0)).attr(HN_NAME("parent"));
    py::object source = script.attr(HN_NAME("source"));
    if (!source.is_none()) return source;
    py::object module = hn::getattr_opt(script, HN_NAME("module"));
    py::object name = module ? hn::getattr_opt(module, HN_NAME("__name__")) : py::object();
    if (name && !name.is_none()) return name;
    return hn::str_of(script);
}

// A failed mail is logged and the pause carries on, since the pause file alone is enough to end
// it. Interrupts are not Exceptions and pass through.
bool send(py::handle email) {
    try {
        hn::call_method(email, HN_NAME("send"));
        return true;
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        log(HN_NAME("warning"), hn::percent("The pause e-mail could not be sent: %s", e.value()));
    }
    return false;
}

double monotonic() {
    py::object now = hn::call(S.time().attr(HN_NAME("monotonic")));
    double value = PyFloat_AsDouble(now.ptr());
    if (value == -1.0 && PyErr_Occurred()) hn::throw_error();
    return value;
}

void act_email(py::handle self, py::handle frame, py::handle section, py::handle message, py::handle pattern,
               py::dict) {
    py::object lobrun = S.lobrun();
    py::object runtime = hn::truthy(lobrun) ? py::object(lobrun.attr(HN_NAME("runtime"))) : py::object();
    bool job = runtime && hn::truthy(runtime.attr(HN_NAME("job")));
    py::object folder = job ? py::object(runtime.attr(HN_NAME("directory"))) : py::object(py::str("/tmp"));
    py::object name = hn::percent(kPauseFileName, hn::call(os_attr(HN_NAME("getpid"))));
    py::object pause_file = hn::call(os_attr(HN_NAME("path")).attr(HN_NAME("join")), {folder, name});

    py::object testscript = running_script();
    py::object subject = hn::call_method_kw(S.EMAIL_SUBJECT(), HN_NAME("format"), {},
                                            {{HN_NAME("testscript"), testscript}});
    py::object timeout = self.attr(HN_NAME("timeout"));
    bool limited = hn::truthy(timeout);
    py::object shown = limited ? timeout : py::object(py::str("not set"));
    py::str body = email_body(testscript, message, frame, section, pattern, shown, pause_file);

    bool created = write_pause_file(pause_file, body);
    auto cleanup = [&]() {
        if (!created) return;
        try {
            hn::call(os_attr(HN_NAME("remove")), {pause_file});
        } catch (py::error_already_set &) {
        }
    };
    try {
        py::object before = lstat(pause_file);
        py::object stamp = before.is_none() ? py::none() : py::object(before.attr(HN_NAME("st_mtime_ns")));
        log(HN_NAME("info"), hn::call_method_kw(S.EMAIL_BANNER(), HN_NAME("format"), {},
                                                {{HN_NAME("pause_file"), pause_file}}));

        py::object from_addrs, to_addrs;
        if (job) {
            py::object mailbot = runtime.attr(HN_NAME("mailbot"));
            from_addrs = mailbot.attr(HN_NAME("from_addrs"));
            to_addrs = mailbot.attr(HN_NAME("to_addrs"));
        } else if (runtime) {
            from_addrs = runtime.attr(HN_NAME("env")).attr(HN_NAME("user"));
            to_addrs = from_addrs;
        }
        py::object email;
        if (!from_addrs) {
            log(HN_NAME("warning"), py::str("The pause e-mail is not sent: without the job runner there are no "
                                            "addresses to send it to"));
        } else {
            try {
                email = hn::call(S.EmailMsg(), {from_addrs, to_addrs, subject, body});
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                log(HN_NAME("warning"), hn::percent("The pause e-mail could not be sent: %s", e.value()));
            }
            if (email) send(email);
        }

        const double inf = Py_HUGE_VAL;
        double target = limited ? monotonic() + PyFloat_AsDouble(py::float_(timeout).ptr()) : inf;
        if (PyErr_Occurred()) hn::throw_error();
        py::object sleep = S.time().attr(HN_NAME("sleep"));
        bool removed = false;
        while (monotonic() < target) {
            hn::call(sleep, {py::int_(1)});
            py::object now = lstat(pause_file);
            if (now.is_none()) {
                log(HN_NAME("info"), py::str("Pause file removed. Resuming execution..."));
                removed = true;
                break;
            }
            if (target != inf && !hn::compare(now.attr(HN_NAME("st_mtime_ns")), stamp, Py_EQ)) {
                log(HN_NAME("info"), hn::percent("Pause file is modified therefore timer is cancelled. Execution will "
                                             "continue only if %s is deleted.",
                                             pause_file));
                target = inf;
                if (email) {
                    py::str again = email_body(testscript, message, frame, section, pattern, py::str("infinite"),
                                               pause_file);
                    hn::set_attr(email, HN_NAME("mailbody"), again);
                    send(email);
                }
            }
        }
        if (!removed) log(HN_NAME("info"), py::str("Pause timed-out. Resuming automatically..."));
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

// -------------------------------------------------------- connection dump
void add_row(py::handle table, py::handle label, py::handle value) {
    // The list starts with two empty slots, and PyList_SET_ITEM steals a reference for each;
    // without the new references the label and value would be released too early.
    py::list row(2);
    PyList_SET_ITEM(row.ptr(), 0, Py_NewRef(label.ptr()));
    PyList_SET_ITEM(row.ptr(), 1, Py_NewRef(value.ptr()));
    hn::call_method(table, HN_NAME("add_row"), {row});
}

// `protocol://ip[:port]`, the address in brackets when it is an IPv6
// address; a host name stands as it is.
py::str connection_url(py::handle connection) {
    py::object ip = getitem(connection, HN_NAME("ip"));
    py::object ipaddress = S.ipaddress();
    bool v6 = false;
    try {
        py::object parsed = hn::call(ipaddress.attr(HN_NAME("ip_address")), {ip});
        v6 = hn::isinstance(parsed, ipaddress.attr(HN_NAME("IPv6Address")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    py::str address = v6 ? hn::concat({py::str("["), hn::str_of(ip), py::str("]")}) : hn::str_of(ip);
    py::str url = hn::concat({hn::str_of(getitem(connection, HN_NAME("protocol"))), py::str("://"), address});
    if (contains(connection, HN_NAME("port"))) url = hn::concat({url, py::str(":"), hn::str_of(getitem(connection, HN_NAME("port")))});
    return url;
}

void dump_connections(py::handle) {
    py::str separator("--------");
    py::object table_cls = S.PrettyTable();
    py::list master;
    master.append(S.CONNECTION_DUMP_BANNER());
    py::object testbed = S.lobrun().attr(HN_NAME("runtime")).attr(HN_NAME("testbed"));
    for (py::handle device : testbed) {
        py::dict connections;
        hn::call_method(connections, HN_NAME("update"), {device.attr(HN_NAME("connections"))});
        py::object table = hn::call(table_cls);
        py::list fields;
        fields.append(py::str("Device Property"));
        fields.append(py::str("Value"));
        hn::set_attr(table, HN_NAME("field_names"), fields);
        add_row(table, py::str("Name"), device.attr(HN_NAME("name")));
        add_row(table, py::str("Alias"), device.attr(HN_NAME("alias")));
        for (py::handle connection : device.attr(HN_NAME("connectionmgr")).attr(HN_NAME("connections"))) {
            add_row(table, py::str("Active Connection"), connection);
            auto active = [&]() {
                return getitem(device.attr(HN_NAME("connectionmgr")).attr(HN_NAME("connections")), connection);
            };
            bool status = hn::truthy(active().attr(HN_NAME("connected")));
            add_row(table, py::str("Status"), py::str(status ? "Connected" : "Disconnected"));
            try {
                py::object spawn = active().attr(HN_NAME("spawn")).attr(HN_NAME("spawn_command"));
                add_row(table, py::str("Spawn Command"), spawn);
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_AttributeError)) throw;
            }
        }
        add_row(table, separator, separator);
        py::object url = py::none();
        for (auto item : connections) {
            py::handle settings = item.second;
            add_row(table, py::str("Connection Alias"), item.first);
            if (contains(settings, HN_NAME("class")))
                add_row(table, py::str("Class"), getitem(settings, HN_NAME("class")).attr(HN_NAME("__qualname__")));
            const std::pair<const char *, py::handle> rows[] = {{"IP", HN_NAME("ip")},
                                                                {"Protocol", HN_NAME("protocol")},
                                                                {"Port", HN_NAME("port")},
                                                                {"Command", HN_NAME("command")}};
            for (const auto &r : rows)
                if (contains(settings, r.second)) add_row(table, py::str(r.first), getitem(settings, r.second));
            if (contains(settings, HN_NAME("protocol")) && contains(settings, HN_NAME("ip")))
                url = connection_url(settings);
            add_row(table, separator, separator);
        }
        if (PyUnicode_Check(url.ptr()) && PyUnicode_GET_LENGTH(url.ptr()) > 0) add_row(table, py::str("URL"), url);
        master.append(py::str("\n"));
        PyObject *rendered = PyObject_Format(table.ptr(), S.empty);
        if (!rendered) hn::throw_error();
        master.append(py::reinterpret_steal<py::object>(rendered));
    }
    PyObject *joined = PyUnicode_Join(S.empty, master.ptr());
    if (!joined) hn::throw_error();
    log(HN_NAME("warning"), py::reinterpret_steal<py::object>(joined));
}

// ------------------------------------------------------------------ emit
// Handle an ordinary failure of a pause the logging way: to handleError,
// with the error as the one being handled.
void report(py::handle self, py::handle record, py::error_already_set &e) {
    py::object exc = e.value();
    // an error raised here, not in Python code, has no traceback yet:
    // handleError walks it up to the code that logged
    PyObject *tb = PyException_GetTraceback(exc.ptr());  // new reference
    // The traceback is just tested for; the reference obtained for the test is given back at once.
    if (tb) {
        Py_DECREF(tb);
    } else if (PyFrameObject *frame = PyEval_GetFrame()) {
        // PyTraceBack_Here adds its entry to the exception that is currently raised, so this one
        // is raised for a moment and taken back afterwards, leaving no error pending.
        PyErr_SetRaisedException(Py_NewRef(exc.ptr()));
        int rc = PyTraceBack_Here(frame);
        PyObject *raised = PyErr_GetRaisedException();
        Py_XDECREF(raised);
        if (rc < 0) PyErr_Clear();
    }
    // handleError reads the error from sys.exc_info(); while this object lives, that is the
    // exception of the pause.
    hn::Handling handling(exc);
    hn::call_method(self, HN_NAME("handleError"), {record});
}

void pause_match(py::handle self, py::handle record) {
    py::object stack = S.executer().attr(HN_NAME("stack"));
    if (!hn::truthy(stack)) return;
    py::object section = hn::call_method(py::str("."), HN_NAME("join"), {stack.attr(HN_NAME("uids"))});
    try {
        py::object msg = hn::call_method(record, HN_NAME("getMessage"));
        py::object chosen, match;
        for (py::handle entry : self.attr(HN_NAME("pause_on"))) {
            py::object in_section = hn::call_method(getitem(entry, HN_NAME("section_regex")), HN_NAME("search"), {section});
            py::object found = hn::call_method(getitem(entry, HN_NAME("pattern_regex")), HN_NAME("search"), {msg});
            if (hn::truthy(in_section) && hn::truthy(found)) {
                chosen = py::reinterpret_borrow<py::object>(entry);
                match = found;
                break;
            }
        }
        if (!chosen) return;
        PyObject *shown = PyObject_Format(getitem(chosen, HN_NAME("pattern_regex")).ptr(), S.empty);
        if (!shown) hn::throw_error();
        log(HN_NAME("warning"), hn::concat({py::str("\nPause message "), py::reinterpret_steal<py::object>(shown),
                                     py::str(" found: "), hn::str_of(msg)}));
        py::object lobrun = S.lobrun();
        if (hn::truthy(lobrun) && hn::truthy(lobrun.attr(HN_NAME("runtime")).attr(HN_NAME("testbed")))) {
            // a dump that fails is reported and never holds back the action
            try {
                hn::call_method(self, HN_NAME("_dump_connections"));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_Exception)) throw;
                hn::Handling handling(e.value());
                hn::call_kw(logger().attr(HN_NAME("error")), {py::str("Connection information could not be dumped")},
                            {{HN_NAME("exc_info"), py::bool_(true)}});
            }
        }
        py::object frame = hn::call_method(self, HN_NAME("get_user_frame"));
        hn::call_kw(self.attr(HN_NAME("action")), {},
                    {{HN_NAME("frame"), frame},
                     {HN_NAME("section"), section},
                     {HN_NAME("message"), msg},
                     {HN_NAME("pattern"), getitem(chosen, HN_NAME("pattern"))},
                     {HN_NAME("pattern_match"), match}});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        report(self, record, e);
    }
}

void pause_emit(py::handle self, py::handle record) {
    // Drops records logged while a pause is being handled, including those of this module.
    // Handler.handle holds the handler's reentrant lock around emit, so such records come from the
    // same thread; other threads that log to this handler wait until the pause is over.
    if (hn::truthy(self.attr(HN_NAME("_processing")))) return;
    hn::set_attr(self, HN_NAME("_processing"), py::bool_(true));
    try {
        pause_match(self, record);
    } catch (py::error_already_set &) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);  // nothing pending; keeps any stray error safe
        // The flag has to be cleared on this path too, or the handler would ignore records for the
        // rest of the run. If clearing fails, that error is dropped in favour of the one being
        // rethrown.
        if (PyObject_SetAttr(self.ptr(), HN_NAME("_processing").ptr(), Py_False) < 0) PyErr_Clear();
        PyErr_Restore(type, value, tb);
        throw;
    }
    hn::set_attr(self, HN_NAME("_processing"), py::bool_(false));
}

// ------------------------------------------------------------- constants
std::string rule() { return std::string(80, '-'); }
// The leading line break puts the ruler on a line of its own, below the prefix that a log format
// may add.
std::string banner(const char *title) { return "\n" + rule() + "\nPause On Phrase: " + title; }

const char *kPauseOnPhraseDoc =
    "A log handler that pauses the run when a log message matches a phrase.\n\n"
    "PauseOnPhrase(pause_on): pause_on is the path of a YAML pause file or a\n"
    "mapping with `patterns` (a list of {pattern, section} mappings) and the\n"
    "optional `action` (email, pdb, code, collect, custom; email by default),\n"
    "`timeout`, `collect` and `custom`.";

}  // namespace

HN_MODULE(pause, m, S) {
    S.empty = hn::intern("");
    m.attr("os") = hn::import("os");
    m.attr("re") = hn::import("re");
    m.attr("sys") = hn::import("sys");
    m.attr("time") = hn::import("time");
    m.attr("logging") = hn::import("logging");
    m.attr("traceback") = hn::import("traceback");
    m.attr("importlib") = hn::import("importlib");
    // the debugger, the console, the literal evaluator, inspect, the address
    // parser, sockets (the host name of the e-mail pause), the table library
    // and the e-mail client cost milliseconds to import: loaded on first use
    hn::def_lazy_attrs(m, {{"pdb", "pdb"},
                           {"socket", "socket"},
                           {"ast", "ast"},
                           {"code", "code"},
                           {"inspect", "inspect"},
                           {"ipaddress", "ipaddress"},
                           {"PrettyTable", "prettytable", "PrettyTable"},
                           {"EmailMsg", "zelvo.utils.email", "EmailMsg"}});
    S.lazy_getattr = hn::keep(m.attr("__getattr__"));
    hn::def_function<&module_getattr>(m, "__getattr__", "name, /");

    m.attr("Loader") = hn::import("zelvo.utils.yaml").attr("Loader");
    m.attr("SchemaError") = hn::import("zelvo.utils.exceptions").attr("SchemaError");
    py::object schema = hn::import("zelvo.utils.schemaengine");
    for (const char *n : {"Optional", "Use", "Or", "Default"}) m.attr(n) = schema.attr(n);
    m.attr("TestItem") = hn::import("zelvo.harnit.base").attr("TestItem");
    try {
        m.attr("lobrun") = hn::import("zelvo.lobrun");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("lobrun") = py::none();
    }
    m.attr("executer") = hn::import("zelvo.harnit.executer");
    m.attr(harnit::kInfra) = true;

    m.attr("CODE_BANNER") = py::str(banner("Interactive Console") +
                                    "\n-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()"
                                    "\n(press Ctrl-D to resume execution)");
    m.attr("PDB_BANNER") = py::str(banner("PDB Session") + "\n");
    m.attr("CONNECTION_DUMP_BANNER") = py::str(banner("Connection Information") + "\n");
    m.attr("EMAIL_BANNER") =
        py::str(banner("Email Notification") + "\n-> {pause_file}\n(delete this file to resume execution)\n");
    m.attr("EMAIL_SUBJECT") = "Harnit Execution Paused";
    m.attr("EMAIL_MESSAGE") = py::str(
        "\n"
        "Execution of\n"
        "    '{testscript}'\n"
        "\n"
        "is currently paused on the following log message:\n"
        "    '{message}'\n"
        "\n"
        "at:\n"
        "-> {frame.f_code.co_filename}[{frame.f_lineno}] {frame.f_code.co_name}()\n"
        "\n" +
        rule() +
        "\n"
        "Section    : {section}\n"
        "Pattern    : {pattern}\n"
        "Timeout    : {timeout}\n"
        "Hostname   : {hostname}\n"
        "Pause File : {pause_file}\n"
        "             (delete this file to resume execution)\n"
        "\n");
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));

    hn::def_function<&check_list>(m, "check_list", "value",
                                  "The pattern list itself when it is a list of {pattern[, section]} mappings;\n"
                                  "SchemaError otherwise.");
    py::dict file_schema;
    file_schema[m.attr("Optional")("timeout")] = py::handle(reinterpret_cast<PyObject *>(&PyLong_Type));
    file_schema["action"] = m.attr("Default")(m.attr("Or")("email", "pdb", "code", "collect", "custom"), "email");
    file_schema["patterns"] = m.attr("Use")(m.attr("check_list"));
    file_schema[m.attr("Optional")("collect")] = py::handle(reinterpret_cast<PyObject *>(&PyDict_Type));
    file_schema[m.attr("Optional")("custom")] = py::handle(reinterpret_cast<PyObject *>(&PyDict_Type));
    m.attr("pause_file_schema") = file_schema;

    py::object cls = hn::new_class(m, "PauseOnPhrase", py::make_tuple(m.attr("logging").attr("Handler")), py::dict(),
                                   kPauseOnPhraseDoc);
    S.PauseOnPhrase = hn::keep(cls);
    hn::def_classmethod_fast<&pause_enable>(cls, "init", "pause_on",
                                            "Attach a handler for a true pause input to the root logger.");
    hn::def_static_fast<&translate_pause_string>(
        cls, "translate_pause_string", "string",
        "The pause input of the command-line text: a file path, a mapping, or the\n"
        "value of a dict-style literal; a plain phrase pauses in the debugger.");
    hn::def_fast<&pause_init>(cls, "__init__", "pause_on");
    hn::def_static_fast<&get_user_frame>(cls, "get_user_frame", "",
                                         "The frame of the code that issued the logging call.");
    hn::def_fast<&act_code>(cls, "code", "frame, section, message, pattern, **kwargs",
                            "Pause in an interactive console on the user frame's variables.");
    hn::def_fast<&act_collect>(cls, "collect", "frame, section, message, pattern, **kwargs",
                               "Pause for the device library's data collection.");
    hn::def_fast<&act_custom>(cls, "custom", "frame, section, message, pattern, pattern_match, **kwargs",
                              "Pause in the configured callable, given the running item and its open step.");
    hn::def_fast<&act_pdb>(cls, "pdb", "frame, section, message, pattern, **kwargs",
                           "Pause in the debugger at the code that logged the message.");
    hn::def_fast<&act_email>(cls, "email", "frame, section, message, pattern, **kwargs",
                             "Pause until the pause file is deleted or the time limit passes.");
    hn::def_fast<&pause_emit>(cls, "emit", "record");
    hn::def_fast<&dump_connections>(cls, "_dump_connections", "", "Log the testbed's device connections.");
}
