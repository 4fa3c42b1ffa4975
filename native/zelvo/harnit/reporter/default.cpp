// zelvo.harnit.reporter.default: the reporters of a standalone run.  The
// root, StandaloneReporter, gives the script its reporter; every container,
// section, step and processor gets a small node reporter that, when its node
// ends, appends one report entry ("name", "result", "sections") to its
// parent reporter's `section_details`.  The containers' results are counted
// in the root's `summary`; log_summary() draws the entries as a results
// tree and logs the summary at the end of the run.
#include <hn/core.hpp>
#include <hn/text.hpp>

namespace {

PyObject *g_module = nullptr;
PyObject *g_classes[9] = {};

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

py::object global(py::handle name) { return hn::modattr(g_module, name); }


py::object make(Kind kind, py::handle section, py::handle parent) {
    return hn::call_kw(g_classes[kind], {section}, {{HN_NAME("parent"), parent}});
}

py::dict entry(py::handle name, py::handle result, py::handle sections) {
    py::dict e;
    e[HN_NAME("name")] = name;
    e[HN_NAME("result")] = result;
    e[HN_NAME("sections")] = sections;
    return e;
}

void append_to_parent(py::handle self, py::handle e) {
    py::object parent = self.attr(HN_NAME("parent"));
    py::object details = parent.attr(HN_NAME("section_details"));
    hn::call_method(details, HN_NAME("append"), {e});
}

// ------------------------------------------------------------ the root
void standalone_init(py::handle self) {
    hn::set_attr(self, HN_NAME("summary"), global(HN_NAME("ResultCounter"))());
    hn::set_attr(self, HN_NAME("section_details"), py::list());
}

py::object standalone_child(py::handle self, py::handle section) { return make(kTestscript, section, self); }

// ------------------------------------------------------------ the script
void nothing(py::handle) {}
void nothing_stop(py::handle, py::handle, py::handle, py::handle) {}

py::object testscript_child(py::handle self, py::handle section) {
    if (hn::isinstance(section, global(HN_NAME("Probant")))) return make(kProbant, section, self);
    if (hn::isinstance(section, global(HN_NAME("CommonSetup")))) return make(kCommonSetup, section, self);
    if (hn::isinstance(section, global(HN_NAME("CommonCleanup")))) return make(kCommonCleanup, section, self);
    return py::none();
}

// ------------------------------------------------------------ node reporters
void node_start(py::handle self) { hn::set_attr(self, HN_NAME("section_details"), py::list()); }

// The entry of a container or a section: its uid's text form and result.
py::dict node_entry(py::handle self) {
    py::object node = self.attr(HN_NAME("section"));
    py::str name = hn::str_of(node.attr(HN_NAME("uid")));
    py::object result = node.attr(HN_NAME("result"));
    return entry(name, result, self.attr(HN_NAME("section_details")));
}

void container_stop(py::handle self, py::handle, py::handle, py::handle) {
    py::dict e = node_entry(self);
    append_to_parent(self, e);
    py::object summary = self.attr(HN_NAME("summary"));
    py::str key = hn::str_of(e[HN_NAME("result")]);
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
    append_to_parent(self, node_entry(self));
}

template <Kind K> py::object child_as(py::handle self, py::handle section) { return make(K, section, self); }

// ------------------------------------------------------------ steps
void step_stop(py::handle self, py::handle, py::handle, py::handle) {
    py::object step = self.attr(HN_NAME("section"));
    py::object name = hn::call_method_kw(py::str("Step {sect.index}: {sect.name}"), HN_NAME("format"), {},
                                         {{HN_NAME("sect"), step}});
    append_to_parent(self, entry(name, step.attr(HN_NAME("result")), self.attr(HN_NAME("section_details"))));
}

// ------------------------------------------------------------ processors
void processor_start(py::handle self, py::handle num, py::handle) { hn::set_attr(self, HN_NAME("num"), num); }

// The kind word of a processor's row: its processor_type; a class-based
// context processor has none and shows its context type (or class name).
py::object processor_kind(py::handle processor) {
    py::object kind = hn::getattr_opt(processor, HN_NAME("processor_type"));
    if (kind && hn::truthy(kind)) return kind;
    kind = hn::getattr_opt(processor, HN_NAME("__context_type__"));
    if (kind && hn::truthy(kind)) return kind;
    return py::handle(reinterpret_cast<PyObject *>(Py_TYPE(processor.ptr()))).attr(HN_NAME("__name__"));
}

void processor_stop(py::handle self) {
    py::object processor = self.attr(HN_NAME("section"));
    py::object result = processor.attr(HN_NAME("result"));
    if (result.is_none()) result = global(HN_NAME("Passed"));
    py::object num = self.attr(HN_NAME("num"));
    py::object shown = PyLong_Check(num.ptr()) ? py::object(py::str(hn::steal(PyNumber_Index(num.ptr()))))
                                               : py::object(hn::str_of(num));
    py::object name = py::str("{}-{} {}").format(hn::str_of(processor_kind(processor)), shown,
                                                 hn::str_of(processor.attr(HN_NAME("name"))));
    append_to_parent(self, entry(name, result, py::list()));
}

// ------------------------------------------------------------ results tree
void build_tree(py::handle, py::handle section, py::handle parent_node, py::handle level_obj) {
    long level = PyLong_AsLong(level_obj.ptr());
    if (level == -1 && PyErr_Occurred()) hn::throw_error();
    py::object max_len = py::int_(66 - 4 * level);
    py::object name = global(HN_NAME("str_shortener"))(py::reinterpret_borrow<py::object>(section)[HN_NAME("name")],
                                                     max_len);
    py::object result = hn::call_method(hn::str_of(py::reinterpret_borrow<py::object>(section)[HN_NAME("result")]),
                                        HN_NAME("upper"));
    py::object row = hn::call_method_kw(global(HN_NAME("RESULT_ROW")), HN_NAME("format"), {},
                                        {{HN_NAME("name"), name},
                                         {HN_NAME("result"), result},
                                         {HN_NAME("max_len"), max_len}});
    py::object node = global(HN_NAME("TreeNode"))(row);
    hn::call_method(parent_node, HN_NAME("add_child"), {node});
    py::object children = py::reinterpret_borrow<py::object>(section)[HN_NAME("sections")];
    py::object build = global(HN_NAME("build_tree"));
    if (Py_EnterRecursiveCall(" while drawing the results tree")) hn::throw_error();
    try {
        for (py::handle child : children) {
            if (level < 2)
                build(child, node, py::int_(level + 1));
            else
                build(child, parent_node, level_obj);
        }
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
    Py_LeaveRecursiveCall();
}

void info(py::handle message) { hn::call_method(global(HN_NAME("logger")), HN_NAME("info"), {message}); }

void log_summary(py::handle self) {
    py::object banner = global(HN_NAME("banner"));
    py::object details = self.attr(HN_NAME("section_details"));
    if (!hn::truthy(details)) {
        info(banner(py::str("No Results To Show")));
        return;
    }
    py::str rule("--------------------------------------------------------------------------------");
    info(banner(py::str("Detailed Results")));
    info(py::str(" {:<70}{:^10} ").format(py::str("SECTIONS/PROBANTS"), py::str("RESULT")));
    info(rule);
    py::object root = global(HN_NAME("TreeNode"))(py::str("."));
    py::object build = global(HN_NAME("build_tree"));
    for (py::handle e : details) build(e, root);
    info(hn::str_of(root));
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

const char *kStopParams = "exc_type=None, exc_value=None, traceback=None";

// The methods of the node reporter class `kind`, whose children are of
// class `child`; I numbers the binding (one per class).
template <int I> void def_node(Kind kind, Kind child, bool container) {
    py::handle cls = g_classes[kind];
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

HN_MODULE(default, m) {
    g_module = hn::keep(m);
    m.attr("__harnit_infra__") = true;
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

    for (int k = 0; k < 9; ++k) {
        py::object b = m.attr(k == kStandalone ? "BaseRootReporter" : "BaseSectionReporter");
        g_classes[k] = hn::keep(hn::new_class(m, kClassNames[k], py::make_tuple(b), py::dict(), kClassDocs[k]));
    }
    py::handle root = g_classes[kStandalone];
    hn::def_fast<&standalone_init>(root, "__init__", "");
    hn::def_fast<&log_summary>(root, "log_summary", "", "Log the results tree and the summary of the run.");
    hn::def_fast<&standalone_child>(root, "child", "section");

    py::handle script = g_classes[kTestscript];
    hn::def_fast<&nothing>(script, "start", "");
    hn::def_fast<&nothing_stop>(script, "stop", kStopParams);
    hn::def_fast<&testscript_child>(script, "child", "section");

    // each node class binds the shared functions once more (binding number)
    def_node<0>(kCommonSetup, kSubsection, true);
    def_node<1>(kCommonCleanup, kSubsection, true);
    def_node<2>(kProbant, kSection, true);
    def_node<3>(kSection, kStep, false);
    def_node<4>(kSubsection, kStep, false);

    py::handle processor = g_classes[kProcessor];
    hn::def_fast<&processor_start>(processor, "start", "num, processor_type=None");
    hn::def_fast<&processor_stop>(processor, "stop", "");

    py::handle step = g_classes[kStep];
    hn::def_fast<&node_start, 5>(step, "start", "");
    hn::def_fast<&step_stop>(step, "stop", kStopParams);
    hn::def_fast<&child_as<kStep>, 5>(step, "child", "section");

    hn::def_function<&build_tree>(m, "build_tree", "section, parent_node, level=0",
                                  "Build a tree for displaying items in the manner of the Linux tree\n"
                                  "command: the entry's row below `parent_node`, its children below it\n"
                                  "down to the third level, deeper entries beside their ancestors.");
}
