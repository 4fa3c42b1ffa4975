// zelvo.harnit.reporter.default: the reporters of a standalone run.  The
// root, StandaloneReporter, gives the script its reporter; every container,
// section, step and processor gets a small node reporter that, when its node
// ends, appends one report entry ("name", "result", "sections") to its
// parent reporter's `section_details`.  The containers' results are counted
// in the root's `summary`; log_summary() draws the entries as a results
// tree and logs the summary at the end of the run.
#include <harnit/layer.hpp>
#include <hn/asdefined.hpp>
#include <hn/core.hpp>
#include <hn/cpython.hpp>
#include <hn/text.hpp>

#include <vector>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *classes[9] = {};
    PyObject *base_init = nullptr;
    PyObject *base_getattr = nullptr;
    PyObject *object_getattribute = nullptr;
    PyObject *build_tree = nullptr;
    PyObject *shortener = nullptr;
    PyObject *result_row = nullptr;
    hn::AsDefined made[9];  // the node classes made bare while as defined
    hn::AsDefined tree_drawing;  // TreeNode with its four drawing methods
    hn::AsDefined reads_summary[9];
    hn::AsDefined reads_details[9];
    hn::AsDefined links[9];  // the base's `section`, its link slot, object's __getattribute__
    hn::AsDefined result_text;  // Result with its __str__ and `value`
    // read at call time: module attributes a test or a user may patch
    hn::Global banner{this, "banner"};
    hn::Global build_tree_attr{this, "build_tree"};
    hn::Global CommonCleanup{this, "CommonCleanup"};
    hn::Global CommonSetup{this, "CommonSetup"};
    hn::Global logger{this, "logger"};
    hn::Global Passed{this, "Passed"};
    hn::Global Probant{this, "Probant"};
    hn::Global RESULT_ROW{this, "RESULT_ROW"};
    hn::Global ResultCounter{this, "ResultCounter"};
    hn::Global str_shortener{this, "str_shortener"};
    hn::Global TreeNode{this, "TreeNode"};
} S;

// Each node reporter class as the module made it, while it keeps the base's
// __init__ (then its instances are made without running it).

// What the node reporters' fast paths compare against, kept at init: the
// base's __init__ and __getattr__, object.__getattribute__, and the drawing
// helpers as the module set them (the results tree is drawn here directly
// while none of them is replaced).

enum Kind {
    kStandalone,
    kTestscript,
    kCommonSetup,
    kCommonCleanup,
    kProbant,
    kSection,
    kSubsection,
    kProcessor,
    kStep,
};

constexpr const char *kClassNames[] = {
    "StandaloneReporter",    "SATestscriptReporter", "SACommonSetupReporter",
    "SACommonCleanupReporter", "SAProbantReporter",  "SASectionReporter",
    "SASubsectionReporter",  "SAProcessorReporter",  "SAStepReporter",
};

constexpr const char *kClassDocs[] = {
    "The root reporter of a standalone run: collects one report entry per\n"
    "top-level container in `section_details`, counts their results in\n"
    "`summary` and logs the results tree and the summary (log_summary).",
    "The test script's reporter: records nothing itself and gives each\n"
    "container its reporter.",
    "The common setup's reporter: records the container's entry and counts\n"
    "its result.",
    "The common cleanup's reporter: records the container's entry and counts\n"
    "its result.",
    "A test case's reporter: records the container's entry and counts its\n"
    "result.",
    "A test-case section's reporter: records the section's entry.",
    "A subsection's reporter: records the subsection's entry.",
    "A processor's reporter: records the processor's row, numbered by the\n"
    "`num` given to start().",
    "A step's reporter: records the step's entry; nested steps go into the\n"
    "enclosing step's entries.",
};

// Finds the raw entry along the type's bases without binding it, so results can be compared by
// identity with the pointers kept at init; null when the name is missing.
PyObject *type_lookup(PyTypeObject *type, py::handle name) { return hn::cpython::type_lookup(type, name.ptr()); }

// cls(section, parent=parent); while the class is as the module made it
// (with the base's __init__ and `section`), the instance is made and its
// two attributes set without running it.
py::object make(Kind kind, py::handle section, py::handle parent) {
    PyObject *cls = S.classes[kind];
    if (!S.made[kind].holds(cls))
        return hn::call_kw(cls, {section}, {{HN_NAME("parent"), parent}});
    py::object self = S.made[kind].bare();
    // the base's `section` keeps a weak link to the run node (hn::weak_link)
    hn::set_attr(self, HN_NAME("_section_link"), hn::weak_link(section));
    hn::set_attr(self, HN_NAME("parent"), parent);
    return self;
}

// self.section: while the class keeps the base's `section`, its link slot
// and object's __getattribute__, the node as the base's getter gives it
// from the link (None once the node is gone); any other class, or a link
// not of the base's making, reads it the ordinary way.
py::object section_of(py::handle self) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    bool stock = false;
    for (int k = kTestscript; k <= kStep && !stock; ++k) stock = S.links[k].holds(type);
    if (stock) {
        PyObject *link = hn::cpython::generic_lookup(self.ptr(), HN_NAME("_section_link").ptr());
        if (!link && PyErr_Occurred()) hn::throw_error();
        py::object held = py::reinterpret_steal<py::object>(link);
        if (link)
            if (py::object node = hn::link_target(held)) return node;
    }
    return self.attr(HN_NAME("section"));
}

// Each node reporter class as the module made it, reading `summary` or
// `section_details` through the base's __getattr__: no class attribute of
// that name or `parent`, the base's __getattr__, object's __getattribute__.

bool reads_through_parents(const hn::AsDefined *reads, PyObject *type) {
    for (int k = kTestscript; k <= kStep; ++k)
        if (reads[k].holds(type)) return true;
    return false;
}

// getattr(self, name) for a name the node reporters take from their
// parents (`summary`, `section_details`): the walk up the parents that the
// base's __getattr__ does, made here for the module's own reporters.  At the
// first reporter of another kind, or one whose class changed attribute
// access or defines the name, the ordinary lookup takes over from there.
py::object inherited(py::handle self, py::handle name, const hn::AsDefined *reads) {
    py::object current = py::reinterpret_borrow<py::object>(self);  // held: a dict lookup may run Python code
    for (int depth = 0; depth < 64; ++depth) {
        PyObject *obj = current.ptr();
        PyTypeObject *type = Py_TYPE(obj);
        if (!reads_through_parents(reads, reinterpret_cast<PyObject *>(type))) break;
        // the class has neither name: the instance's own attributes, read
        // where they are kept (no __dict__ made for them)
        PyObject *value = hn::cpython::generic_lookup(obj, name.ptr());
        if (value) return py::reinterpret_steal<py::object>(value);
        if (PyErr_Occurred()) hn::throw_error();
        PyObject *parent = hn::cpython::generic_lookup(obj, HN_NAME("parent").ptr());
        if (!parent) {
            if (PyErr_Occurred()) hn::throw_error();
            break;
        }
        py::object next = py::reinterpret_steal<py::object>(parent);
        if (parent == Py_None) break;
        current = std::move(next);
    }
    return current.attr(name);
}

// A node reporter's own attributes, read as its class reads them.  While
// the class is one of the module's as made (object's __getattribute__, the
// base's __getattr__) that is the generic lookup and, for a name it does
// not find, the base's __getattr__: done here without the class's attribute
// hook.  Any other class reads them the ordinary way.
class Own {
  public:
    explicit Own(py::handle self) : self_(self) {}

    py::object operator()(py::handle name) const {
        if (!plain()) return self_.attr(name);
        PyObject *value = hn::cpython::generic_lookup(self_.ptr(), name.ptr());
        if (value) return py::reinterpret_steal<py::object>(value);
        if (PyErr_Occurred()) hn::throw_error();
        return hn::call(S.base_getattr, {self_, name});
    }

  private:
    // Decided once per class state: the reads between may run Python code
    // that changes the class (its version then changes) or the reporter's.
    bool plain() const {
        PyTypeObject *type = Py_TYPE(self_.ptr());
        const unsigned int version = hn::cpython::type_version(type);
        if (type != type_ || !version || version != version_) {
            plain_ = reads_through_parents(S.reads_details, reinterpret_cast<PyObject *>(type));
            type_ = type;
            version_ = version;
        }
        return plain_;
    }

    py::handle self_;
    mutable PyTypeObject *type_ = nullptr;
    mutable unsigned int version_ = 0;
    mutable bool plain_ = false;
};

// str(result): while the result's class is zelvo.results' Result as defined
// (its __str__ gives `value`), the `value` it holds when that is text.
py::object result_str(py::handle result) {
    if (S.result_text.holds(reinterpret_cast<PyObject *>(Py_TYPE(result.ptr())))) {
        PyObject *value = PyObject_GetAttr(result.ptr(), HN_NAME("value").ptr());
        if (value && PyUnicode_CheckExact(value)) return py::reinterpret_steal<py::object>(value);
        Py_XDECREF(value);
        PyErr_Clear();  // the ordinary str() below raises it again
    }
    return hn::str_of(result);
}

// A report entry.  The entries form a tree without cycles (an entry holds
// its name, its result and the list of its children's entries) that lives
// until the end of the run, so the cyclic garbage collector is spared it:
// the dict is untracked, as the interpreter untracks dicts that cannot
// take part in a cycle, and a value that could be one stored into it later
// tracks it again.  The tree is freed by reference counting with its root.
py::dict entry(py::handle name, py::handle result, py::handle sections) {
    py::dict e;
    if (PyDict_SetItem(e.ptr(), HN_NAME("name").ptr(), name.ptr()) < 0 ||
        PyDict_SetItem(e.ptr(), HN_NAME("result").ptr(), result.ptr()) < 0 ||
        PyDict_SetItem(e.ptr(), HN_NAME("sections").ptr(), sections.ptr()) < 0)
        hn::throw_error();
    PyObject_GC_UnTrack(e.ptr());
    return e;
}

void append_to_parent(const Own &own, py::handle e) {
    py::object parent = own(HN_NAME("parent"));
    py::object details = inherited(parent, HN_NAME("section_details"), S.reads_details);
    if (PyList_CheckExact(details.ptr())) {
        if (PyList_Append(details.ptr(), e.ptr()) < 0) hn::throw_error();
        return;
    }
    hn::call_method(details, HN_NAME("append"), {e});
}

// ------------------------------------------------------------ the root
void standalone_init(py::handle self) {
    hn::set_attr(self, HN_NAME("summary"), S.ResultCounter()());
    hn::set_attr(self, HN_NAME("section_details"), py::list());
}

py::object standalone_child(py::handle self, py::handle section) { return make(kTestscript, section, self); }

// ------------------------------------------------------------ the script
void nothing(py::handle) {}
// The script's start and stop do nothing on purpose of the lookup: a `section_details` list made
// there would catch the containers' entries before they reach the root.
void nothing_stop(py::handle, py::handle, py::handle, py::handle) {}

py::object testscript_child(py::handle self, py::handle section) {
    if (hn::isinstance(section, S.Probant())) return make(kProbant, section, self);
    if (hn::isinstance(section, S.CommonSetup())) return make(kCommonSetup, section, self);
    if (hn::isinstance(section, S.CommonCleanup())) return make(kCommonCleanup, section, self);
    return py::none();
}

// ------------------------------------------------------------ node reporters
void node_start(py::handle self) { hn::set_attr(self, HN_NAME("section_details"), py::list()); }

// The entry of a container or a section: its uid's text form and result.
py::dict node_entry(py::handle self, const Own &own) {
    py::object node = section_of(self);
    py::str name = hn::str_of(node.attr(HN_NAME("uid")));
    py::object result = node.attr(HN_NAME("result"));
    return entry(name, result, own(HN_NAME("section_details")));
}

void container_stop(py::handle self, py::handle, py::handle, py::handle) {
    Own own(self);
    py::dict e = node_entry(self, own);
    append_to_parent(own, e);
    py::object summary = inherited(self, HN_NAME("summary"), S.reads_summary);
    py::object key = result_str(e[HN_NAME("result")]);
    PyObject *count = PyObject_GetItem(summary.ptr(), key.ptr());
    if (!count) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) hn::throw_error();
        PyErr_Clear();
        count = PyLong_FromLong(0);
        if (!count) hn::throw_error();
    }
    py::object current = py::reinterpret_steal<py::object>(count);
    py::object next = hn::steal(PyNumber_Add(current.ptr(), py::int_(1).ptr()));
    if (PyObject_SetItem(summary.ptr(), key.ptr(), next.ptr()) < 0) hn::throw_error();
}

void section_stop(py::handle self, py::handle, py::handle, py::handle) {
    Own own(self);
    append_to_parent(own, node_entry(self, own));
}

template <Kind K> py::object child_as(py::handle self, py::handle section) { return make(K, section, self); }

// ------------------------------------------------------------ steps
void step_stop(py::handle self, py::handle, py::handle, py::handle) {
    Own own(self);
    py::object step = section_of(self);
    // "Step {sect.index}: {sect.name}".format(sect=step), read and formatted
    // in the same order
    py::object index = step.attr(HN_NAME("index"));
    py::object index_text = hn::steal(PyObject_Format(index.ptr(), HN_NAME("").ptr()));
    py::object label = step.attr(HN_NAME("name"));
    py::object label_text = hn::steal(PyObject_Format(label.ptr(), HN_NAME("").ptr()));
    py::object name = hn::concat({HN_NAME("Step "), index_text, HN_NAME(": "), label_text});
    append_to_parent(own, entry(name, step.attr(HN_NAME("result")), own(HN_NAME("section_details"))));
}

// ------------------------------------------------------------ processors
void processor_start(py::handle self, py::handle num, py::handle) { hn::set_attr(self, HN_NAME("num"), num); }

// The kind word of a processor's row: its processor_type; a class-based
// context processor has none and shows its context type (or class name).
py::object processor_kind(py::handle processor) {
    py::object kind = hn::getattr_opt(processor, HN_NAME("processor_type"));
    if (kind && hn::truthy(kind)) return kind;
    kind = hn::getattr_opt(processor, HN_NAME(harnit::kContextType));
    if (kind && hn::truthy(kind)) return kind;
    return py::handle(reinterpret_cast<PyObject *>(Py_TYPE(processor.ptr()))).attr(HN_NAME("__name__"));
}

void processor_stop(py::handle self) {
    Own own(self);
    py::object processor = section_of(self);
    py::object result = processor.attr(HN_NAME("result"));
    if (result.is_none()) result = S.Passed();
    py::object num = own(HN_NAME("num"));
    py::object shown = PyLong_Check(num.ptr()) ? py::object(py::str(hn::steal(PyNumber_Index(num.ptr()))))
                                               : py::object(hn::str_of(num));
    // "{}-{} {}".format(kind, shown, name) of the three texts
    py::object kind = hn::str_of(processor_kind(processor));
    py::object label = hn::str_of(processor.attr(HN_NAME("name")));
    py::handle none = HN_NAME("");
    py::object name = hn::concat({hn::steal(PyObject_Format(kind.ptr(), none.ptr())), HN_NAME("-"),
                                  hn::steal(PyObject_Format(shown.ptr(), none.ptr())), HN_NAME(" "),
                                  hn::steal(PyObject_Format(label.ptr(), none.ptr()))});
    append_to_parent(own, entry(name, result, py::list()));
}

// ------------------------------------------------------------ results tree
py::object item(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());  // borrowed
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        hn::throw_error();
    }
    return hn::steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

py::object upper(py::handle text) { return hn::call_method(text, HN_NAME("upper")); }

void build_tree(py::handle, py::handle section, py::handle parent_node, py::handle level_obj) {
    long level = PyLong_AsLong(level_obj.ptr());
    if (level == -1 && PyErr_Occurred()) hn::throw_error();
    py::object max_len = hn::steal(PyLong_FromLong(66 - 4 * level));
    py::object name = hn::call(S.str_shortener(), {item(section, HN_NAME("name")), max_len});
    py::object result = upper(hn::str_of(item(section, HN_NAME("result"))));
    py::object row = hn::call_method_kw(S.RESULT_ROW(), HN_NAME("format"), {},
                                        {{HN_NAME("name"), name},
                                         {HN_NAME("result"), result},
                                         {HN_NAME("max_len"), max_len}});
    py::object node = hn::call(S.TreeNode(), {row});
    hn::call_method(parent_node, HN_NAME("add_child"), {node});
    py::object children = item(section, HN_NAME("sections"));
    py::object build = S.build_tree_attr();
    if (Py_EnterRecursiveCall(" while drawing the results tree")) hn::throw_error();
    try {
        py::object deeper = level < 2 ? hn::steal(PyLong_FromLong(level + 1)) : py::object();
        for (py::handle child : children) {
            if (level < 2)
                hn::call(build, {child, node, deeper});
            else
                hn::call(build, {child, parent_node, level_obj});
        }
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
}

// The results tree drawn without TreeNode objects: what
// str(TreeNode('.')) gives after build_tree(entry, root) for every entry,
// used while the module's TreeNode, build_tree, str_shortener and
// RESULT_ROW are the ones it was made with: the rows are gathered first,
// then the whole drawing is written into one new text.

// One row: its name, `pad` blanks and its result text (all exact str), or
// its whole text in `name` when RESULT_ROW's own format made it (no
// result then).
struct Row {
    py::object name;
    Py_ssize_t pad;
    py::object result;
    std::vector<size_t> children;
};

// The rows gathered so far and what the drawing of them needs: the length
// and widest character of the text, and whether a text holds a line break
// (then the rows are drawn line by line, splitting their texts).
struct Rows {
    std::vector<Row> rows;
    Py_ssize_t length = 1;  // "."
    Py_UCS4 widest = '.';
    bool breaks = false;
};

bool stock_drawing() {
    py::object tree_node = S.TreeNode();
    if (!S.tree_drawing.holds(tree_node.ptr())) return false;
    return S.build_tree_attr().ptr() == S.build_tree &&
           S.str_shortener().ptr() == S.shortener && S.RESULT_ROW().ptr() == S.result_row;
}

// Notes a part of a row's text (an exact str) in the drawing's totals.
void measure(Rows &all, py::handle part) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(part.ptr());
    all.length += length;
    if (PyUnicode_MAX_CHAR_VALUE(part.ptr()) > all.widest) all.widest = PyUnicode_MAX_CHAR_VALUE(part.ptr());
    Py_ssize_t at = PyUnicode_FindChar(part.ptr(), '\n', 0, length, 1);
    if (at == -2) hn::throw_error();
    if (at >= 0) all.breaks = true;
}

// The text of a row as one str.
py::object row_text(const Row &row) {
    if (!row.result) return row.name;
    py::handle name = row.name, result = row.result;
    const Py_ssize_t left = PyUnicode_GET_LENGTH(name.ptr()), right = PyUnicode_GET_LENGTH(result.ptr());
    Py_UCS4 widest = PyUnicode_MAX_CHAR_VALUE(name.ptr());
    if (PyUnicode_MAX_CHAR_VALUE(result.ptr()) > widest) widest = PyUnicode_MAX_CHAR_VALUE(result.ptr());
    if (widest < ' ') widest = ' ';
    py::object text = hn::steal(PyUnicode_New(left + row.pad + right, widest));
    if (PyUnicode_CopyCharacters(text.ptr(), 0, name.ptr(), 0, left) < 0 ||
        PyUnicode_Fill(text.ptr(), left, row.pad, ' ') < 0 ||
        PyUnicode_CopyCharacters(text.ptr(), left + row.pad, result.ptr(), 0, right) < 0)
        hn::throw_error();
    return text;
}

// The upper-cased result text of the row before, kept for the next row:
// results mostly give the same text object.
struct UpperCache {
    // The cache matches by object identity. Holding the reference keeps that object alive, so
    // another text cannot turn up at the same address.
    py::object text;
    py::object upper;
};

// The entry's row (as build_tree makes it) under rows[parent], then its
// children as build_tree places them.  A row's depth below the root is its
// level.
void collect(Rows &all, size_t parent, py::handle section, long level, UpperCache &cache) {
    const Py_ssize_t max_len = 66 - 4 * level;
    // str_shortener(section["name"], max_len)
    py::object name = item(section, HN_NAME("name"));
    if (!PyUnicode_CheckExact(name.ptr())) {
        name = hn::call(S.str_shortener(), {name, hn::steal(PyLong_FromSsize_t(max_len))});
    } else if (PyUnicode_GET_LENGTH(name.ptr()) > max_len) {
        py::object cut = hn::steal(PyUnicode_Substring(name.ptr(), 0, max_len - 3));
        name = hn::steal(PyUnicode_Concat(cut.ptr(), HN_NAME("...").ptr()));
    }
    py::object result_text = result_str(item(section, HN_NAME("result")));
    py::object result;
    if (PyUnicode_CheckExact(result_text.ptr()) && result_text.ptr() == cache.text.ptr()) {
        result = cache.upper;
    } else {
        result = upper(result_text);
        if (PyUnicode_CheckExact(result_text.ptr())) cache = UpperCache{result_text, result};
    }
    all.length += 1 + 4 * (level + 1);  // the line break, the connectors
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_CheckExact(result.ptr())) {
        // "{name:<{max_len}s}{result:>10s}"
        Py_ssize_t pad = max_len - PyUnicode_GET_LENGTH(name.ptr());
        Py_ssize_t lead = 10 - PyUnicode_GET_LENGTH(result.ptr());
        pad = pad > 0 ? pad : 0;
        lead = lead > 0 ? lead : 0;
        measure(all, name);
        measure(all, result);
        all.length += pad + lead;
        all.rows.push_back(Row{name, pad + lead, result, {}});
    } else {
        py::object text = hn::call_method_kw(S.RESULT_ROW(), HN_NAME("format"), {},
                                             {{HN_NAME("name"), name},
                                              {HN_NAME("result"), result},
                                              {HN_NAME("max_len"), hn::steal(PyLong_FromSsize_t(max_len))}});
        text = hn::str_of(text);
        measure(all, text);
        all.rows.push_back(Row{text, 0, py::object(), {}});
    }
    const size_t me = all.rows.size() - 1;
    all.rows[parent].children.push_back(me);
    py::object children = item(section, HN_NAME("sections"));
    if (Py_EnterRecursiveCall(" while drawing the results tree")) hn::throw_error();
    try {
        for (py::handle child : children) {
            if (level < 2)
                collect(all, me, child, level + 1, cache);
            else
                collect(all, parent, child, level, cache);
        }
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
}

// TreeNode's drawing of texts with line breaks: every descendant on a line
// of its own under the connectors of its ancestors; a text's further lines
// under its own.
void draw(const std::vector<Row> &rows, size_t node, std::vector<PyObject *> &prefix, py::list &out) {
    static const char *kTee = "\xe2\x94\x9c\xe2\x94\x80\xe2\x94\x80 ";
    static const char *kLast = "\xe2\x94\x94\xe2\x94\x80\xe2\x94\x80 ";
    static const char *kPipe = "\xe2\x94\x82   ";
    const std::vector<size_t> &children = rows[node].children;
    for (size_t i = 0; i < children.size(); ++i) {
        bool last = i + 1 == children.size();
        py::handle lead = last ? HN_NAME(kLast) : HN_NAME(kTee);
        py::handle more = last ? HN_NAME("    ") : HN_NAME(kPipe);
        py::object text = row_text(rows[children[i]]);
        py::object lines;
        if (PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), 1) >= 0)
            lines = hn::steal(PyUnicode_Split(text.ptr(), HN_NAME("\n").ptr(), -1));
        Py_ssize_t count = lines ? PyList_GET_SIZE(lines.ptr()) : 1;
        for (Py_ssize_t j = 0; j < count; ++j) {
            if (PyList_Append(out.ptr(), HN_NAME("\n").ptr()) < 0) hn::throw_error();
            for (PyObject *p : prefix)
                if (PyList_Append(out.ptr(), p) < 0) hn::throw_error();
            if (PyList_Append(out.ptr(), (j ? more : lead).ptr()) < 0) hn::throw_error();
            PyObject *line = lines ? PyList_GET_ITEM(lines.ptr(), j) : text.ptr();
            if (PyList_Append(out.ptr(), line) < 0) hn::throw_error();
        }
        prefix.push_back(more.ptr());
        draw(rows, children[i], prefix, out);
        prefix.pop_back();
    }
}

// The same drawing of one-line texts, written straight into the text `out`
// (of character type C, wide enough for every part) at `at`.
template <typename C> void put(C *&at, py::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND:
        for (Py_ssize_t i = 0; i < length; ++i) *at++ = static_cast<C>(static_cast<const Py_UCS1 *>(data)[i]);
        break;
    case PyUnicode_2BYTE_KIND:
        for (Py_ssize_t i = 0; i < length; ++i) *at++ = static_cast<C>(static_cast<const Py_UCS2 *>(data)[i]);
        break;
    default:
        for (Py_ssize_t i = 0; i < length; ++i) *at++ = static_cast<C>(static_cast<const Py_UCS4 *>(data)[i]);
        break;
    }
}

template <typename C> void put4(C *&at, Py_UCS4 first, Py_UCS4 second) {
    *at++ = static_cast<C>(first);
    *at++ = static_cast<C>(second);
    *at++ = static_cast<C>(second);
    *at++ = static_cast<C>(' ');
}

template <typename C>
void write_rows(const std::vector<Row> &rows, size_t node, std::vector<bool> &lasts, C *&at) {
    const std::vector<size_t> &children = rows[node].children;
    for (size_t i = 0; i < children.size(); ++i) {
        const bool last = i + 1 == children.size();
        const Row &row = rows[children[i]];
        *at++ = static_cast<C>('\n');
        for (bool above : lasts) {
            if (above)
                put4(at, ' ', ' ');
            else
                put4(at, 0x2502, ' ');  // "│   "
        }
        put4(at, last ? 0x2514 : 0x251c, 0x2500);  // "└── ", "├── "
        put(at, row.name);
        for (Py_ssize_t k = 0; k < row.pad; ++k) *at++ = static_cast<C>(' ');
        if (row.result) put(at, row.result);
        lasts.push_back(last);
        write_rows(rows, children[i], lasts, at);
        lasts.pop_back();
    }
}

template <typename C> void write_tree(const Rows &all, py::handle text) {
    C *at = static_cast<C *>(PyUnicode_DATA(text.ptr()));
    *at++ = static_cast<C>('.');
    std::vector<bool> lasts;
    write_rows(all.rows, 0, lasts, at);
}

py::object results_tree(py::handle details) {
    if (!stock_drawing()) {
        py::object root = hn::call(S.TreeNode(), {HN_NAME(".")});
        py::object build = S.build_tree_attr();
        for (py::handle e : details) hn::call(build, {e, root});
        return hn::str_of(root);
    }
    Rows all;
    all.rows.push_back(Row{py::reinterpret_borrow<py::object>(HN_NAME(".")), 0, py::object(), {}});
    UpperCache cache;
    for (py::handle e : details) collect(all, 0, e, 0, cache);
    if (all.breaks) {
        py::list out;
        if (PyList_Append(out.ptr(), HN_NAME(".").ptr()) < 0) hn::throw_error();
        std::vector<PyObject *> prefix;
        draw(all.rows, 0, prefix, out);
        return hn::steal(PyUnicode_Join(HN_NAME("").ptr(), out.ptr()));
    }
    if (all.rows.size() > 1 && all.widest < 0x2514) all.widest = 0x2514;  // the connectors
    py::object text = hn::steal(PyUnicode_New(all.length, all.widest));
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: write_tree<Py_UCS1>(all, text); break;
    case PyUnicode_2BYTE_KIND: write_tree<Py_UCS2>(all, text); break;
    default: write_tree<Py_UCS4>(all, text); break;
    }
    return text;
}

void info(py::handle message) { hn::call_method(S.logger(), HN_NAME("info"), {message}); }

void log_summary(py::handle self) {
    // every line goes to the logger at INFO: with INFO off nothing is drawn
    if (!hn::enabled_for(S.logger(), 20)) return;
    py::object banner = S.banner();
    py::object details = self.attr(HN_NAME("section_details"));
    if (!hn::truthy(details)) {
        info(banner(py::str("No Results To Show")));
        return;
    }
    py::str rule("--------------------------------------------------------------------------------");
    info(banner(py::str("Detailed Results")));
    info(py::str(" {:<70}{:^10} ").format(py::str("SECTIONS/PROBANTS"), py::str("RESULT")));
    info(rule);
    info(results_tree(details));
    info(banner(py::str("Summary")));
    py::object summary = self.attr(HN_NAME("summary"));
    py::list keys = py::reinterpret_steal<py::list>(PySequence_List(summary.ptr()));
    if (!keys) hn::throw_error();
    if (PyList_Sort(keys.ptr()) < 0) hn::throw_error();
    py::str row(" {name:<58}{num:>20} ");
    for (py::handle key : keys) {
        py::object label = py::str("Number of {}").format(hn::call_method(hn::str_of(key), HN_NAME("upper")));
        info(hn::call_method_kw(row, HN_NAME("format"), {},
                                {{HN_NAME("name"), label}, {HN_NAME("num"), summary[key]}}));
    }
    info(hn::call_method_kw(row, HN_NAME("format"), {},
                            {{HN_NAME("name"), py::str("Total Number")},
                             {HN_NAME("num"), summary.attr(HN_NAME("total"))}}));
    info(hn::call_method_kw(py::str(" {name:<58}{num:>19.1f}% "), HN_NAME("format"), {},
                            {{HN_NAME("name"), py::str("Success Rate")},
                             {HN_NAME("num"), summary.attr(HN_NAME("success_rate"))}}));
    info(rule);
}

// The defaults let stop() be called without arguments after a section that raised nothing; the
// stop functions ignore all three values.
const char *kStopParams = "exc_type=None, exc_value=None, traceback=None";

// The methods of the node reporter class `kind`, whose children are of
// class `child`; I numbers the binding (one per class).
template <int I> void def_node(Kind kind, Kind child, bool container) {
    py::handle cls = S.classes[kind];
    hn::def_fast<&node_start, I>(cls, "start", "");
    if (container)
        hn::def_fast<&container_stop, I>(cls, "stop", kStopParams);
    else
        hn::def_fast<&section_stop, I>(cls, "stop", kStopParams);
    hn::def_fast<&child_as<kProcessor>, I>(cls, "processor", "section");
    if (child == kSubsection)
        hn::def_fast<&child_as<kSubsection>, I>(cls, "child", "section");
    else if (child == kSection)
        hn::def_fast<&child_as<kSection>, I>(cls, "child", "section");
    else
        hn::def_fast<&child_as<kStep>, I>(cls, "child", "section");
}

}  // namespace

HN_MODULE(default, m, S) {
    m.attr(harnit::kInfra) = true;
    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));
    py::object results = hn::import("zelvo.results");
    m.attr("ResultCounter") = results.attr("ResultCounter");
    m.attr("Passed") = results.attr("Passed");
    m.attr("Probant") = hn::import("zelvo.harnit.probant").attr("Probant");
    py::object commons = hn::import("zelvo.harnit.commons");
    m.attr("CommonSetup") = commons.attr("CommonSetup");
    m.attr("CommonCleanup") = commons.attr("CommonCleanup");
    py::object base = hn::import("zelvo.harnit.reporter.base");
    m.attr("BaseRootReporter") = base.attr("BaseRootReporter");
    m.attr("BaseSectionReporter") = base.attr("BaseSectionReporter");
    py::object log_utils = hn::import("zelvo.log.utils");
    m.attr("banner") = log_utils.attr("banner");
    m.attr("str_shortener") = log_utils.attr("str_shortener");
    m.attr("TreeNode") = hn::import("zelvo.datastructures").attr("TreeNode");
    m.attr("RESULT_ROW") = "{name:<{max_len}s}{result:>10s}";
    S.base_init = hn::keep(m.attr("BaseSectionReporter").attr("__dict__")["__init__"]);
    S.base_getattr = hn::keep(m.attr("BaseSectionReporter").attr("__dict__")["__getattr__"]);
    PyObject *getattribute = type_lookup(&PyBaseObject_Type, HN_NAME("__getattribute__"));
    S.object_getattribute = getattribute ? hn::keep(getattribute) : nullptr;
    py::object tree_node = m.attr("TreeNode");
    if (PyType_Check(tree_node.ptr()))
        S.tree_drawing.keep(tree_node, {HN_NAME("__init__"), HN_NAME("add_child"), HN_NAME("_lines"),
                                          HN_NAME("__str__")});
    S.shortener = hn::keep(m.attr("str_shortener"));
    S.result_row = hn::keep(m.attr("RESULT_ROW"));
    S.result_text.keep(results.attr("Result"), {HN_NAME("__str__"), HN_NAME("value")});

    for (int k = 0; k < 9; ++k) {
        py::object b = m.attr(k == kStandalone ? "BaseRootReporter" : "BaseSectionReporter");
        S.classes[k] = hn::keep(hn::new_class(m, kClassNames[k], py::make_tuple(b), py::dict(), kClassDocs[k]));
    }
    py::handle root = S.classes[kStandalone];
    hn::def_fast<&standalone_init>(root, "__init__", "");
    hn::def_fast<&log_summary>(root, "log_summary", "", "Log the results tree and the summary of the run.");
    hn::def_fast<&standalone_child>(root, "child", "section");

    py::handle script = S.classes[kTestscript];
    hn::def_fast<&nothing>(script, "start", "");
    hn::def_fast<&nothing_stop>(script, "stop", kStopParams);
    hn::def_fast<&testscript_child>(script, "child", "section");

    // each node class binds the shared functions once more (binding number)
    def_node<0>(kCommonSetup, kSubsection, true);
    def_node<1>(kCommonCleanup, kSubsection, true);
    def_node<2>(kProbant, kSection, true);
    def_node<3>(kSection, kStep, false);
    def_node<4>(kSubsection, kStep, false);

    py::handle processor = S.classes[kProcessor];
    hn::def_fast<&processor_start>(processor, "start", "num, processor_type=None");
    hn::def_fast<&processor_stop>(processor, "stop", "");

    py::handle step = S.classes[kStep];
    hn::def_fast<&node_start, 5>(step, "start", "");
    hn::def_fast<&step_stop>(step, "stop", kStopParams);
    hn::def_fast<&child_as<kStep>, 5>(step, "child", "section");
    for (int k = 0; k < 9; ++k) {
        auto *type = reinterpret_cast<PyTypeObject *>(S.classes[k]);
        if (hn::plain_init(S.classes[k]) == S.base_init)
            S.made[k].keep(S.classes[k], {HN_NAME("__init__"), HN_NAME("section"), HN_NAME("_section_link")});
        if (k != kStandalone && S.object_getattribute &&
            type_lookup(type, HN_NAME("__getattribute__")) == S.object_getattribute)
            S.links[k].keep(S.classes[k], {HN_NAME("section"), HN_NAME("_section_link"), HN_NAME("__getattribute__")});
        bool stock = !type_lookup(type, HN_NAME("parent")) && S.object_getattribute &&
                     type_lookup(type, HN_NAME("__getattr__")) == S.base_getattr &&
                     type_lookup(type, HN_NAME("__getattribute__")) == S.object_getattribute;
        if (stock && !type_lookup(type, HN_NAME("summary")))
            S.reads_summary[k].keep(S.classes[k], {HN_NAME("summary"), HN_NAME("parent"), HN_NAME("__getattr__"),
                                                   HN_NAME("__getattribute__")});
        if (stock && !type_lookup(type, HN_NAME("section_details")))
            S.reads_details[k].keep(S.classes[k], {HN_NAME("section_details"), HN_NAME("parent"),
                                                   HN_NAME("__getattr__"), HN_NAME("__getattribute__")});
    }

    hn::def_function<&build_tree>(m, "build_tree", "section, parent_node, level=0",
                                  "Build a tree for displaying items in the manner of the Linux tree\n"
                                  "command: the entry's row below `parent_node`, its children below it\n"
                                  "down to the third level, deeper entries beside their ancestors.");
    S.build_tree = hn::keep(m.attr("build_tree"));
}
