// zelvo.harnit.reporter.qxreport: the reporters of a run under the job
// runner.  QXReporter, the run's root, holds the job's reporting client, the
// task id and the warning-detail handler, answers every name it lacks from
// the client and writes one result marker file per node into the run's
// "taskresults/" directory.  TaskReporter announces and closes the task;
// SectionReporter announces and closes every node below it.
//
// Marker file names are made of outside input (the task id, uids built from
// parameters): path separators and NUL become "-", a part that is empty, "."
// or ".." is refused, and the file is opened without following a symbolic
// link, so a run never writes outside its directory.  Lengths are counted in
// bytes of the name against the file system's limit; a shortened name keeps
// a short hash of the whole uid, so two long uids that differ only at the
// end never share a file.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>
#include <hn/text.hpp>

#include <fcntl.h>

#include <cerrno>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Details = nullptr;
    PyObject *TaskReporter = nullptr;
    PyObject *SectionReporter = nullptr;
    PyObject *emitting = nullptr;  // ids of the detail handlers inside emit()
    // read at call time: module attributes a test or a user may patch
    hn::Global cfg{this, "cfg"};
    hn::Global get_git_info{this, "get_git_info"};
    hn::Global get_max_file_length{this, "get_max_file_length"};
    hn::Global hashlib{this, "hashlib"};
    hn::Global logging{this, "logging"};
    hn::Global managed_handlers{this, "managed_handlers"};
    hn::Global os{this, "os"};
    hn::Global REPORT_GIT_INFO{this, "REPORT_GIT_INFO"};
    hn::Global REPORT_PARAMS{this, "REPORT_PARAMS"};
    hn::Global repr_data{this, "repr_data"};
    hn::Global source_hash{this, "source_hash"};
    hn::Global TRUNC_STR{this, "TRUNC_STR"};
    hn::Global yaml{this, "yaml"};
} S;

void flush_tasklog() {
    py::object tasklog = S.managed_handlers().attr(HN_NAME("tasklog"));
    hn::call_method(tasklog, HN_NAME("flush"));
}

py::object root_logger() { return S.logging().attr(HN_NAME("getLogger"))(); }

// client.<call>(**record)
void send(py::handle self, py::handle call, py::handle record) {
    py::object client = self.attr(HN_NAME("client"));
    // The record's entries become keyword arguments, so its keys must be strings that the client's
    // method accepts.
    hn::call_args(client.attr(call), py::tuple(), record);
}

bool report_git_info() {
    py::object cfg = S.cfg();
    return hn::truthy(hn::call_method(cfg, HN_NAME("get"), {S.REPORT_GIT_INFO(), Py_True}));
}

// The reportable parameters of `items` (an iterable of pairs) as their
// printable form; a null object when an AttributeError arose.
py::object reportable(py::handle owner, bool whole_map) {
    try {
        py::object params = owner.attr(HN_NAME("parameters"));
        if (!whole_map) params = params.attr(HN_NAME("local"));
        py::object items = hn::call_method(params, HN_NAME("items"));
        py::object wanted = S.REPORT_PARAMS();
        py::dict chosen;
        for (py::handle pair : items) {
            py::object key = pair[py::int_(0)];
            if (hn::contains(wanted, key)) chosen[key] = pair[py::int_(1)];
        }
        return S.repr_data()(chosen);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

// ------------------------------------------------------ QXReportDetails
void details_init(py::handle self, py::handle client) {
    hn::set_attr(self, HN_NAME("client"), client);
    py::object logging = S.logging();
    hn::call_kw(logging.attr(HN_NAME("Handler")).attr(HN_NAME("__init__")), {self},
                {{HN_NAME("level"), logging.attr(HN_NAME("WARNING"))}});
}

// Sends the record's message to the client as a detail.  A warning the
// client logs while taking a detail is not sent back to it.
void details_emit(py::handle self, py::handle record) {
    py::object key = hn::steal(PyLong_FromVoidPtr(self.ptr()));
    int inside = PySet_Contains(S.emitting, key.ptr());
    if (inside < 0) hn::throw_error();
    if (inside) return;
    if (PySet_Add(S.emitting, key.ptr()) < 0) hn::throw_error();
    try {
        py::object message = hn::call_method(record, HN_NAME("getMessage"));
        py::object client = self.attr(HN_NAME("client"));
        hn::call_method_kw(client, HN_NAME("add_detail"), {}, {{HN_NAME("detail"), message}});
    } catch (py::error_already_set &e) {
        PySet_Discard(S.emitting, key.ptr());
        if (!e.matches(PyExc_Exception)) throw;
        hn::Handling handling(e.value());
        hn::call_method(self, HN_NAME("handleError"), {record});
        return;
    }
    if (PySet_Discard(S.emitting, key.ptr()) < 0) hn::throw_error();
}

// ------------------------------------------------------------ QXReporter
void qx_init(py::handle self, py::handle client, py::handle runinfo_dir, py::handle task_id) {
    hn::set_attr(self, HN_NAME("client"), client);
    hn::set_attr(self, HN_NAME("runinfo_dir"), runinfo_dir);
    hn::set_attr(self, HN_NAME("task_id"), task_id);
    hn::set_attr(self, HN_NAME("detail_handler"), py::handle(S.Details)(client));
    py::object join = S.os().attr(HN_NAME("path")).attr(HN_NAME("join"));
    hn::set_attr(self, HN_NAME("taskresultsDir"), join(runinfo_dir, py::str("taskresults/")));
}

// Python calls this only after the normal lookup has failed. The client is taken straight from the
// instance dict: asking self for it before qx_init has set it would land here again and recurse
// without end.
py::object qx_getattr(py::handle self, py::handle name) {
    PyObject *d = PyObject_GenericGetDict(self.ptr(), nullptr);
    py::object client;
    if (d) {
        py::object dict = py::reinterpret_steal<py::object>(d);
        client = hn::dict_get(dict, HN_NAME("client"));
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        // An object without a dict is treated like one without a client: the name is simply
        // missing.
        PyErr_Clear();
    } else {
        hn::throw_error();
    }
    // An AttributeError keeps hasattr and getattr with a default working on a reporter that has no
    // client yet.
    if (!client) hn::raise(PyExc_AttributeError, name);
    return client.attr(name);
}

py::object qx_logfile(py::handle) {
    return S.managed_handlers().attr(HN_NAME("tasklog")).attr(HN_NAME("logfile"));
}

// A part of a marker file name: separators and NUL become "-"; a part that
// would name no file or a directory is refused.
py::str marker_part(py::handle value, const char *what) {
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "the %s of a result marker file must be text, not %.100s", what,
                     hn::type_name(value.ptr()));
        hn::throw_error();
    }
    // a plain copy: a str subclass's own methods have no say here
    py::object part = hn::steal(PyUnicode_FromObject(value.ptr()));
    py::object os = S.os();
    py::list seps;
    seps.append(py::str("/"));
    seps.append(py::str("\0", 1));
    py::object sep = os.attr(HN_NAME("sep"));
    py::object altsep = os.attr(HN_NAME("altsep"));
    seps.append(sep);
    if (!altsep.is_none()) seps.append(altsep);
    py::str dash("-");
    for (py::handle s : seps) {
        if (!PyUnicode_Check(s.ptr())) continue;
        part = hn::steal(PyUnicode_Replace(part.ptr(), s.ptr(), dash.ptr(), -1));
    }
    for (const char *bad : {"", ".", ".."}) {
        if (PyUnicode_CompareWithASCIIString(part.ptr(), bad) == 0) {
            PyErr_Format(PyExc_ValueError, "%s %R cannot name a result marker file", what, value.ptr());
            hn::throw_error();
        }
    }
    return py::reinterpret_steal<py::str>(part.release());
}

// Counts bytes in the file system encoding: under UTF-8 "é" counts as 2. Text that cannot be
// encoded raises here, before a file is opened.
Py_ssize_t byte_length(py::handle name) {
    py::object encoded = hn::steal(PyUnicode_EncodeFSDefault(name.ptr()));
    return PyBytes_GET_SIZE(encoded.ptr());
}

// Joins with "." and escapes nothing: "7", "a.b" and "passed" give "7.a.b.passed".
py::str joined(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(p);
    return py::reinterpret_steal<py::str>(hn::steal(PyUnicode_Join(py::str(".").ptr(), items.ptr())).release());
}

// The longest head of `textv` that takes at most `budget` bytes.
py::str head_within(py::handle textv, Py_ssize_t budget) {
    // Happens when the fixed parts already use up the limit; the uid is then represented by its
    // hash alone.
    if (budget <= 0) return py::str("");
    Py_ssize_t n = PyUnicode_GET_LENGTH(textv.ptr());
    // Under UTF-8, "ééé" with a budget of 5 starts at 3 characters (6 bytes, too long), drops to 2
    // (4 bytes) and returns "éé". Cutting by characters never splits an encoded one.
    Py_ssize_t end = n < budget ? n : budget;  // a character takes one byte at least
    while (end > 0) {
        py::object head = hn::steal(PyUnicode_Substring(textv.ptr(), 0, end));
        if (byte_length(head) <= budget) return py::reinterpret_steal<py::str>(head.release());
        --end;
    }
    return py::str("");
}

void qx_taskresults(py::handle self, py::handle section) {
    py::object os = S.os();
    py::object path_mod = os.attr(HN_NAME("path"));
    py::object uid = section.attr(HN_NAME("uid"));
    py::object full = hn::getattr_opt(uid, HN_NAME("full"));
    py::str uid_text = marker_part(hn::str_of(full ? full : uid), "uid");
    py::str task = marker_part(self.attr(HN_NAME("task_id")), "task id");
    py::str result_text = marker_part(hn::str_of(section.attr(HN_NAME("result"))), "result");
    py::object directory = self.attr(HN_NAME("taskresultsDir"));

    py::str name = joined({task, uid_text, result_text});
    py::object limit_obj = S.get_max_file_length()(directory);
    Py_ssize_t limit = PyLong_AsSsize_t(limit_obj.ptr());
    if (limit == -1 && PyErr_Occurred()) hn::throw_error();
    bool shortened = byte_length(name) > limit;
    if (shortened) {
        py::object digest = S.hashlib().attr(HN_NAME("sha1"))(
            hn::steal(PyUnicode_AsEncodedString(uid_text.ptr(), "utf-8", "surrogatepass")));
        py::object tag = hn::steal(PyUnicode_Substring(
            hn::call_method(digest, HN_NAME("hexdigest")).ptr(), 0, 8));
        py::str trunc = hn::str_of(S.TRUNC_STR());
        py::str tail = py::str("~{}").format(tag);
        // one byte below the limit, as an exact fit would leave no margin
        Py_ssize_t fixed = byte_length(joined({task, tail, trunc, result_text}));
        py::str head = head_within(uid_text, limit - 1 - fixed);
        name = joined({task, hn::steal(PyUnicode_Concat(head.ptr(), tail.ptr())), trunc, result_text});
        if (byte_length(name) > limit) {
            py::object err = hn::call(py::handle(PyExc_OSError),
                                      {py::int_(ENAMETOOLONG).ptr(),
                                       py::str("the result marker file name is too long even when shortened").ptr(),
                                       name.ptr()});
            hn::raise(py::none(), err);
        }
    }
    py::object path = path_mod.attr(HN_NAME("join"))(directory, name);
    py::object normpath = path_mod.attr(HN_NAME("normpath"));
    py::object dirname = path_mod.attr(HN_NAME("dirname"));
    if (!hn::compare(normpath(dirname(path)), normpath(directory), Py_EQ)) {
        PyErr_Format(PyExc_ValueError, "result marker file %R lies outside %R", path.ptr(), directory.ptr());
        hn::throw_error();
    }
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    py::object fd = hn::call_method(os, HN_NAME("open"), {path.ptr(), py::int_(flags).ptr(), py::int_(0666).ptr()});
    if (!shortened) {
        hn::call_method(os, HN_NAME("close"), {fd});
        return;
    }
    py::object stream;
    try {
        stream = hn::call_method(os, HN_NAME("fdopen"), {fd, py::str("a")});
    } catch (py::error_already_set &) {
        PyObject *r = PyObject_CallMethodOneArg(os.ptr(), HN_NAME("close").ptr(), fd.ptr());
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        throw;
    }
    try {
        py::dict body;
        body[HN_NAME("result")] = result_text;
        body[HN_NAME("uid")] = uid_text;
        S.yaml().attr(HN_NAME("safe_dump"))(body, stream);
    } catch (py::error_already_set &) {
        PyObject *r = PyObject_CallMethodNoArgs(stream.ptr(), HN_NAME("close").ptr());
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        throw;
    }
    hn::call_method(stream, HN_NAME("close"));
}

py::object qx_child(py::handle self, py::handle section) {
    return hn::call_kw(S.TaskReporter, {section}, {{HN_NAME("parent"), self}});
}

// ----------------------------------------------------------- TaskReporter
void task_start(py::handle self) {
    flush_tasklog();
    py::object script = self.attr(HN_NAME("section"));
    py::object source = script.attr(HN_NAME("source"));
    py::object hash = S.source_hash()(source);
    hn::set_attr(script, HN_NAME("source_hash"), hash);
    py::object path = S.os().attr(HN_NAME("path"));
    py::object base = path.attr(HN_NAME("basename"))(source);
    py::dict record;
    record[HN_NAME("id")] = self.attr(HN_NAME("task_id"));
    record[HN_NAME("name")] = path.attr(HN_NAME("splitext"))(base)[py::int_(0)];
    record[HN_NAME("logfile")] = self.attr(HN_NAME("logfile"));
    record[HN_NAME("testscript")] = source;
    py::object doc = script.attr(HN_NAME("module")).attr(HN_NAME("__doc__"));
    if (hn::truthy(doc)) record[HN_NAME("description")] = hn::str_of(doc);
    py::object stored = script.attr(HN_NAME("source_hash"));
    if (hn::truthy(stored)) record[HN_NAME("testscript_hash")] = stored;
    py::object datafile = hn::getattr_opt(script, HN_NAME("datafile"));
    if (datafile && hn::truthy(datafile)) {
        if (PyUnicode_Check(datafile.ptr())) record[HN_NAME("datafile")] = datafile;
        record[HN_NAME("datafile_hash")] = S.source_hash()(datafile);
    }
    if (report_git_info()) {
        py::object git = S.get_git_info()(source, stored);
        if (hn::truthy(git)) record[HN_NAME("xref")] = git;
    }
    py::object script_type = hn::getattr_opt(script, HN_NAME("script_type"));
    if (script_type && hn::truthy(script_type)) record[HN_NAME("script_type")] = script_type;
    send(self, HN_NAME("start_task"), record);
    hn::call_method(root_logger(), HN_NAME("addHandler"), {self.attr(HN_NAME("detail_handler"))});
}

void remove_detail_handler(py::handle self) {
    // logging ignores the removal of a handler that is not attached, so this also works when the
    // start failed before adding it.
    hn::call_method(root_logger(), HN_NAME("removeHandler"), {self.attr(HN_NAME("detail_handler"))});
}

// The task's result is not sent: the job runner works it out itself.  The
// detail handler leaves the root logger also when the client fails, so it
// never reports the warnings of later tasks.
void task_stop(py::handle self, py::handle, py::handle, py::handle) {
    // The try also covers the flush and the building of the record, so an error in either still
    // takes the handler off.
    try {
        flush_tasklog();
        py::dict record;
        py::object params = reportable(self.attr(HN_NAME("section")), true);
        if (params) record[HN_NAME("parameters")] = params;
        send(self, HN_NAME("stop_task"), record);
    } catch (py::error_already_set &) {
        try {
            remove_detail_handler(self);
        } catch (py::error_already_set &) {
            // the client's error is the one reported
        }
        throw;
    }
    // On the normal path an error from the removal is not swallowed but reaches the caller.
    remove_detail_handler(self);
}

// -------------------------------------------------------- SectionReporter
py::object section_child(py::handle self, py::handle section) {
    return hn::call_kw(S.SectionReporter, {section}, {{HN_NAME("parent"), self}});
}

// Compares the exact class name, so a subclass called something else does not match.
bool class_named_source(py::handle obj) {
    py::object name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))).attr(HN_NAME("__name__"));
    return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "Source") == 0;
}

void section_start(py::handle self) {
    flush_tasklog();
    py::object node = self.attr(HN_NAME("section"));
    py::object client = self.attr(HN_NAME("client"));
    py::object current = hn::call_method(client, HN_NAME("get_section"));
    py::object idlist = hn::call_method(current, HN_NAME("get"), {HN_NAME("idlist"), py::list()});
    if (hn::truthy(idlist)) {
        py::object uid = node.attr(HN_NAME("uid"));
        py::list path = py::reinterpret_steal<py::list>(hn::steal(PySequence_List(idlist.ptr())).release());
        path.append(hn::str_of(uid));
        // a uid without an id path (plain text) stays as it is
        if (PyObject_SetAttr(uid.ptr(), HN_NAME("list").ptr(), path.ptr()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) hn::throw_error();
            PyErr_Clear();
        }
    }
    py::object source = node.attr(HN_NAME("source"));
    py::dict record;
    record[HN_NAME("id")] = hn::str_of(node.attr(HN_NAME("uid")));
    py::dict xref;
    xref[HN_NAME("file")] = source.attr(HN_NAME("name"));
    xref[HN_NAME("line")] = source.attr(HN_NAME("location"));
    record[HN_NAME("xref")] = xref;
    record[HN_NAME("logfile")] = self.attr(HN_NAME("logfile"));
    py::object kind = node.attr(HN_NAME(harnit::kContextType));
    if (!hn::truthy(kind))
        kind = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(node.ptr()))).attr(HN_NAME("__name__"));
    record[HN_NAME("type")] = kind;

    py::object source_hash = S.source_hash();
    if (class_named_source(source)) {
        py::object hash = source_hash(node);
        if (hn::truthy(hash)) hn::set_attr(source, HN_NAME("source_hash"), hash);
    }
    py::object src_hash = hn::getattr_opt(source, HN_NAME("source_hash"));
    if (src_hash) xref[HN_NAME("source_hash")] = src_hash;
    py::object tazzo_uid = hn::getattr_opt(node, HN_NAME("tazzo_uid"));
    if (tazzo_uid) record[HN_NAME("tazzo_uid")] = tazzo_uid;
    py::object testdata = hn::getattr_opt(node, HN_NAME("testdata"));
    if (testdata) record[HN_NAME("data_hash")] = source_hash(testdata);
    if (hn::compare(kind, py::str("Probant"), Py_EQ)) {
        // a hash that is no text adds nothing to the signature
        py::object data_hash = hn::dict_get(record, HN_NAME("data_hash"));
        py::list parts;
        if (src_hash && PyUnicode_Check(src_hash.ptr())) parts.append(src_hash);
        if (data_hash && PyUnicode_Check(data_hash.ptr())) parts.append(data_hash);
        py::object signature = hn::steal(PyUnicode_Join(py::str("").ptr(), parts.ptr()));
        if (PyUnicode_GET_LENGTH(signature.ptr()) > 0) {
            py::object value = source_hash(signature);
            record[HN_NAME("probant_signature")] = value;
            hn::set_attr(node, HN_NAME("probant_signature"), value);
        }
    }
    if (report_git_info()) {
        py::object git = src_hash ? S.get_git_info()(source.attr(HN_NAME("name")), src_hash)
                                  : S.get_git_info()(source.attr(HN_NAME("name")));
        if (hn::truthy(git)) hn::call_method(xref, HN_NAME("update"), {git});
    }
    py::object probant_type = hn::getattr_opt(node, HN_NAME("probant_type"));
    if (probant_type && hn::truthy(probant_type)) record[HN_NAME("probant_type")] = probant_type;
    py::object name = hn::getattr_opt(node, HN_NAME("name"));
    if (name && hn::truthy(name)) record[HN_NAME("name")] = name;
    py::object description = hn::getattr_opt(node, HN_NAME("description"));
    if (description && hn::truthy(description)) record[HN_NAME("description")] = hn::str_of(description);
    py::object continue_ = hn::getattr_opt(node, HN_NAME("continue_"));
    if (continue_ && !continue_.is_none()) record[HN_NAME("continue_")] = continue_;
    send(self, HN_NAME("start_section"), record);
}

// Read as node attributes in section_stop; each one present is sent as text under its own name.
constexpr const char *kVersions[] = {"swversion", "hwversion", "fwversion", "tstversion"};

void section_stop(py::handle self, py::handle, py::handle, py::handle) {
    flush_tasklog();
    py::object node = self.attr(HN_NAME("section"));
    py::dict record;
    record[HN_NAME("id")] = hn::str_of(node.attr(HN_NAME("uid")));
    record[HN_NAME("result")] = node.attr(HN_NAME("result"));
    py::object rollup = hn::getattr_opt(node, HN_NAME("result_rollup"));
    record[HN_NAME("result_rollup")] = rollup ? rollup : py::object(py::bool_(true));
    py::object params = reportable(node, false);
    if (params) record[HN_NAME("parameters")] = params;
    py::object name = hn::getattr_opt(node, HN_NAME("name"));
    if (name && hn::truthy(name)) record[HN_NAME("name")] = name;
    py::object description = hn::getattr_opt(node, HN_NAME("description"));
    if (description && hn::truthy(description)) record[HN_NAME("description")] = hn::str_of(description);
    py::object returned = hn::getattr_opt(node, HN_NAME("returned"));
    if (returned && !returned.is_none()) record[HN_NAME("returned")] = S.repr_data()(returned);
    for (const char *version : kVersions) {
        py::str key(version);
        py::object value = hn::getattr_opt(node, key);
        if (value) record[key] = hn::str_of(value);
    }
    send(self, HN_NAME("stop_section"), record);
    hn::call_method(self, HN_NAME("taskresults"), {node});
}

// The defaults let stop be called with no arguments or with the three of a context manager's exit.
// Both stop functions ignore the values.
const char *kStopParams = "exc_type=None, exc_value=None, traceback=None";

}  // namespace

HN_MODULE(qxreport, m, S) {
    S.emitting = hn::keep(hn::steal(PySet_New(nullptr)));
    m.attr(harnit::kInfra) = true;
    py::object logging = hn::import("logging");
    m.attr("logging") = logging;
    m.attr("os") = hn::import("os");
    m.attr("hashlib") = hn::import("hashlib");
    m.attr("yaml") = hn::import("yaml");
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    py::object base = hn::import("zelvo.harnit.reporter.base");
    m.attr("BaseRootReporter") = base.attr("BaseRootReporter");
    m.attr("BaseSectionReporter") = base.attr("BaseSectionReporter");
    m.attr("managed_handlers") = hn::import("zelvo.log").attr("managed_handlers");
    m.attr("get_max_file_length") = hn::import("zelvo.log.utils").attr("get_max_file_length");
    py::object rutils = hn::import("zelvo.reporter.utils");
    m.attr("source_hash") = rutils.attr("source_hash");
    m.attr("get_git_info") = rutils.attr("get_git_info");
    m.attr("repr_data") = hn::import("zelvo.utils.utils").attr("repr_data");
    try {
        m.attr("cfg") = hn::import("zelvo.configuration").attr("configuration");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("cfg") = py::dict();
    }
    m.attr("TRUNC_STR") = "(truncated)";
    py::list params;
    params.append(py::str("tazzo"));
    params.append(py::str("tazzo_folder"));
    m.attr("REPORT_PARAMS") = params;
    m.attr("REPORT_GIT_INFO") = "report.git_info";

    py::object root = hn::new_class(m, "QXReporter", py::make_tuple(m.attr("BaseRootReporter")), py::dict(),
                                    "The root reporter of a task run under the job runner: holds the\n"
                                    "reporting client, the task id and the warning-detail handler, writes\n"
                                    "the result marker files and answers every name it lacks from the\n"
                                    "client.");
    hn::def_fast<&qx_init>(root, "__init__", "client, runinfo_dir, task_id");
    hn::def_fast<&qx_getattr>(root, "__getattr__", "name, /");
    hn::def_property_readonly<&qx_logfile>(root, "logfile", "The task log's file path.");
    hn::def_fast<&qx_taskresults>(root, "taskresults", "section",
                                  "Write the result marker file of a node that ended.");
    hn::def_fast<&qx_child>(root, "child", "section");

    py::dict handler_ns;
    py::object details = hn::new_class(m, "QXReportDetails", py::make_tuple(logging.attr("Handler")), handler_ns,
                                       "Passes every record of level WARNING or higher to the reporting\n"
                                       "client as a detail of the task.");
    S.Details = hn::keep(details);
    hn::def_fast<&details_init>(details, "__init__", "client");
    hn::def_fast<&details_emit>(details, "emit", "record");

    py::object task = hn::new_class(m, "TaskReporter", py::make_tuple(m.attr("BaseSectionReporter")));
    S.TaskReporter = hn::keep(task);
    hn::def_fast<&task_start>(task, "start", "");
    hn::def_fast<&task_stop>(task, "stop", kStopParams);
    hn::def_fast<&section_child>(task, "child", "section");

    py::object section = hn::new_class(m, "SectionReporter", py::make_tuple(m.attr("BaseSectionReporter")));
    S.SectionReporter = hn::keep(section);
    hn::def_fast<&section_start>(section, "start", "");
    hn::def_fast<&section_stop>(section, "stop", kStopParams);
    hn::def_fast<&section_child, 1>(section, "child", "section");
}
