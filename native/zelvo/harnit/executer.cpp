// zelvo.harnit.executer: runs one section at a time and holds the run
// options.
//
// `execute(section)` drives the section's processor handler around the
// call and turns whatever ends the section into its result: a result
// signal gives the signal's result, a step termination the rolled-up result
// of the section's steps, an assertion failure failed and any other
// exception errored.  Interrupts, exit requests and duplicate-uid errors
// pass through.
//
// The processor handler class is the one registered on the run state
// (`runtime.processor_handler`), imported on first use.
//
// The run's settings (`uids`, `groups`, `exclude_uids`, `pdb`,
// `max_failures`) are not stored here: they read and write the run state
// module's attributes of the same names, so the filters the script reads
// back from `runtime` are the very ones set on the executer.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    long long failures = 0;  // failed or errored top-level items since reset()
    bool abandoned = false;
    PyTypeObject *stack_type = nullptr;  // the run stack's own class (a list that adds nothing to append)
    // read at call time: module attributes a test or a user may patch
    hn::Global abandoned_filter_{this, "_abandoned_filter"};
    hn::Global Errored{this, "Errored"};
    hn::Global Failed{this, "Failed"};
    hn::Global format_filter_exception{this, "format_filter_exception"};
    hn::Global logger{this, "logger"};
    hn::Global ResultSignal{this, "ResultSignal"};
    hn::Global runtime{this, "runtime"};
    hn::Global Skipped{this, "Skipped"};
    hn::Global stack{this, "stack"};
    // loaded on first use
    hn::Lazy import_module{"importlib", "import_module"};
    hn::Lazy partial{"functools", "partial"};
    hn::Lazy holds_processors{"zelvo.harnit.processors.decorator", "_holds_processors"};
    hn::Lazy default_handler{"zelvo.harnit.processors.handler", "ProcessorHandler"};
} S;

// ------------------------------------------------------------ run state
// The run's settings are kept on the run state: the executer's attributes
// of the same names read and write them there.
py::object runtime() { return S.runtime(); }
py::object setting(py::handle name) { return runtime().attr(name); }

template <const char *Name> py::object setting_get(py::handle) { return setting(HN_NAME(Name)); }
template <const char *Name> void setting_set(py::handle, py::handle value) {
    hn::set_attr(runtime(), HN_NAME(Name), value);
}
constexpr char kUids[] = "uids";
constexpr char kGroups[] = "groups";
constexpr char kExcludeUids[] = "exclude_uids";
constexpr char kPdb[] = "pdb";
constexpr char kMaxFailures[] = "max_failures";

void reset(py::handle) {
    py::object state = runtime();
    hn::set_attr(state, HN_NAME("uids"), py::none());
    hn::set_attr(state, HN_NAME("groups"), py::none());
    hn::set_attr(state, HN_NAME("exclude_uids"), py::none());
    hn::set_attr(state, HN_NAME("pdb"), py::bool_(false));
    hn::set_attr(state, HN_NAME("max_failures"), py::none());
    py::object stack = S.stack();
    if (PyList_Check(stack.ptr()) && PyList_SetSlice(stack.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
        hn::throw_error();
    S.failures = 0;
    S.abandoned = false;
}

py::object stack_uids(py::handle self) {
    py::list out;
    for (py::handle item : self) out.append(py::str(item.attr(HN_NAME("uid"))));
    return out;
}

// The uid filter in force once the run is abandoned: only the common
// cleanup still runs (when the earlier filter lets it).
bool abandoned_filter(py::handle, py::handle previous, py::handle uid) {
    py::str text(uid);
    if (PyUnicode_CompareWithASCIIString(text.ptr(), "common_cleanup") != 0) return false;
    return previous.is_none() || hn::truthy(previous(uid));
}

// ------------------------------------------------------------ execution
using harnit::Level;
using harnit::Outcome;
using harnit::Take;

// The result of a section that ran to its end: what it holds (passed, or
// the roll-up of its children) together with its steps' results.
py::object completed_result(py::handle section) {
    py::object result = section.attr(HN_NAME("result"));
    py::object steps = harnit::steps_rollup(section);
    if (!steps) return result;
    return harnit::add_to(result, steps);
}

// What a swallowed outcome with a result kind gives, logged when caught.
py::object kind_result(const Outcome &outcome, py::handle section, py::handle exc, const char *doing) {
    py::handle kind = S.global(harnit::result_name(outcome.kind));
    if (!outcome.caught) return harnit::outcome_result(outcome, kind, exc);
    py::object reason = harnit::caught_reason(outcome, doing, section);
    py::object trace = harnit::traceback_text(S.format_filter_exception(), exc);
    harnit::log_caught(S.logger(), exc, reason, trace);
    return harnit::outcome_result(outcome, kind, exc, reason, trace);
}

// A section's processor handler that raised: the caught result for the
// section (null when the exception passes on).
py::object handler_failure(py::error_already_set &e, py::handle section) {
    py::object exc = e.value();
    Outcome outcome = harnit::classify(exc, Level::handler);
    if (!outcome.swallow) return py::object();
    return kind_result(outcome, section, exc, "running the processors of");
}

// The result of a section that `exc` ended (`outcome` says how), null when
// the section's processors have their say first (a caught exception).
py::object ended_result(const Outcome &outcome, py::handle section, py::handle exc) {
    switch (outcome.take) {
    case Take::completed: return completed_result(section);
    case Take::signal: return exc.attr(HN_NAME("result"));
    case Take::steps: {
        py::object steps = harnit::steps_rollup(section);
        return steps ? steps : kind_result(outcome, section, exc, nullptr);
    }
    default: return py::object();
    }
}

void debug(py::handle exc) {
    py::object pdb = setting(HN_NAME("pdb"));
    if (!hn::truthy(pdb)) return;
    hn::Handling handling(exc);
    if (hn::isinstance(exc, S.ResultSignal())) {
        exc.attr(HN_NAME("post_mortem"))();
        return;
    }
    py::object debugger;
    if (PyUnicode_Check(pdb.ptr()) && PyUnicode_GET_LENGTH(pdb.ptr()) > 0)
        debugger = S.import_module.get()(pdb);
    else
        debugger = S.import_module.get()("pdb");
    debugger.attr(HN_NAME("post_mortem"))(exc.attr(HN_NAME("__traceback__")));
}

bool is_failure(py::handle result) {
    if (result.is_none()) return false;
    for (py::handle kind : {S.Failed(), S.Errored()}) {
        int rc = PyObject_RichCompareBool(result.ptr(), kind.ptr(), Py_EQ);
        if (rc < 0) hn::throw_error();
        if (rc) return true;
    }
    return false;
}

void count_failure(py::handle section) {
    py::object limit = setting(HN_NAME("max_failures"));
    if (limit.is_none() || S.abandoned) return;
    if (!is_failure(section.attr(HN_NAME("result")))) return;
    ++S.failures;
    long long max = PyLong_AsLongLong(py::int_(limit).ptr());
    if (max == -1 && PyErr_Occurred()) hn::throw_error();
    if (S.failures < max) return;
    S.abandoned = true;
    py::object state = runtime();
    py::object previous = state.attr(HN_NAME("uids"));
    hn::set_attr(state, HN_NAME("uids"), S.partial.get()(S.abandoned_filter_(), previous));
    S.logger()
        .attr(HN_NAME("warning"))(py::str("Reached the maximum of %s failures: abandoning the script"), limit);
}

void run(py::handle section) {
    py::object exclude = setting(HN_NAME("exclude_uids"));
    if (hn::truthy(exclude) && hn::truthy(exclude(section.attr(HN_NAME("uid"))))) {
        S.logger().attr(HN_NAME("info"))(py::str("Skipping %s: excluded from the run"), section);
        hn::set_attr(section, HN_NAME("result"),
                     S.Skipped()
                         .attr(HN_NAME("clone"))(py::arg("reason") = py::str("excluded from the run")));
        return;
    }

    py::object handler;
    py::object result;
    try {
        // A section with no processors at all runs without a handler: its
        // three phases would find nothing to run.
        py::object handler_cls = harnit::processor_handler(runtime());
        if (handler_cls.ptr() != S.default_handler.get().ptr() ||
            hn::truthy(hn::call(S.holds_processors.get(), {section}))) {
            handler = hn::call(handler_cls, {section});
            result = hn::call_method(handler, HN_NAME("start"));
        } else {
            result = py::none();
        }
    } catch (py::error_already_set &e) {
        py::object failure = handler_failure(e, section);
        if (!failure) throw;
        hn::set_attr(section, HN_NAME("result"), failure);
        return;
    }

    if (!result.is_none()) {
        hn::set_attr(section, HN_NAME("result"), result);
    } else {
        py::object exc;  // the exception that ended the section, if any
        Outcome outcome = harnit::classify(exc, Level::section);
        try {
            py::object returned = hn::call(section);
            hn::set_attr(section, HN_NAME("returned"), returned);
        } catch (py::error_already_set &e) {
            exc = e.value();
            outcome = harnit::classify(exc, Level::section);
            if (!outcome.swallow) throw;
        }
        result = ended_result(outcome, section, exc);
        if (result) {
            if (outcome.take == Take::signal) debug(exc);
        } else {
            py::object decision;
            try {
                hn::Handling handling(exc);
                py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
                decision = handler ? py::object(handler.attr(HN_NAME("exception"))(
                                         type, exc, exc.attr(HN_NAME("__traceback__"))))
                                   : py::object(py::bool_(false));
            } catch (py::error_already_set &e) {
                if (!handler_failure(e, section)) throw;  // logged; the section's own error stands
                decision = py::none();
            }
            if (PyBool_Check(decision.ptr()) || decision.is_none()) {
                if (decision.ptr() == Py_True) {
                    result = completed_result(section);
                } else {
                    result = kind_result(outcome, section, exc, "executing");
                    debug(exc);
                }
            } else {
                result = decision;
            }
        }
        hn::set_attr(section, HN_NAME("result"), result);
    }

    if (!handler) return;
    try {
        py::object stopped = hn::call_method(handler, HN_NAME("stop"));
        if (!stopped.is_none() && !PyBool_Check(stopped.ptr()))
            hn::set_attr(section, HN_NAME("result"), harnit::add_to(section.attr(HN_NAME("result")), stopped));
    } catch (py::error_already_set &e) {
        py::object failure = handler_failure(e, section);
        if (!failure) throw;
        hn::set_attr(section, HN_NAME("result"), harnit::add_to(section.attr(HN_NAME("result")), failure));
    }
}

void execute(py::handle, py::handle section) {
    py::object stack = S.stack();
    if (Py_TYPE(stack.ptr()) == S.stack_type) {
        if (PyList_Append(stack.ptr(), section.ptr()) < 0) hn::throw_error();
    } else {
        hn::call_method(stack, HN_NAME("append"), {section});
    }
    auto pop = [&]() {
        Py_ssize_t n = PyList_Check(stack.ptr()) ? PyList_GET_SIZE(stack.ptr()) : 0;
        if (n && PyList_GET_ITEM(stack.ptr(), n - 1) == section.ptr()) {
            if (PyList_SetSlice(stack.ptr(), n - 1, n, nullptr) < 0) hn::throw_error();
        }
    };
    try {
        run(section);
    } catch (...) {
        try {
            pop();
        } catch (py::error_already_set &) {
        }
        throw;
    }
    bool top = PyList_Check(stack.ptr()) && PyList_GET_SIZE(stack.ptr()) == 1;
    pop();
    if (top) count_failure(section);
}

}  // namespace

HN_MODULE(executer, m, S) {
    m.attr(harnit::kInfra) = true;
    py::object module_type = hn::import("types").attr("ModuleType");
    py::object cls = hn::new_class(m, "ExecuterModule", py::make_tuple(module_type), py::dict(),
                                   "The executer module: its run settings are the run state's.");
    hn::def_property<&setting_get<kUids>, &setting_set<kUids>>(cls, "uids",
                                                               "The run's uid filter (None or a callable).");
    hn::def_property<&setting_get<kGroups>, &setting_set<kGroups>>(cls, "groups",
                                                                   "The run's group filter (None or a callable).");
    hn::def_property<&setting_get<kExcludeUids>, &setting_set<kExcludeUids>>(
        cls, "exclude_uids", "The run's exclusion filter (None or a callable).");
    hn::def_property<&setting_get<kPdb>, &setting_set<kPdb>>(cls, "pdb",
                                                             "Start a debugger on failures (false or its name).");
    hn::def_property<&setting_get<kMaxFailures>, &setting_set<kMaxFailures>>(
        cls, "max_failures", "The failures after which the run is abandoned (None: no limit).");

    m.attr("logger") = hn::import("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    py::object results = hn::import("zelvo.results");
    for (const char *n : {"Passed", "Failed", "Errored", "Skipped"}) m.attr(n) = results.attr(n);
    py::object signals = hn::import("zelvo.harnit.signals");
    m.attr("ResultSignal") = signals.attr("ResultSignal");
    m.attr("TerminateStepSignal") = signals.attr("TerminateStepSignal");
    m.attr("DuplicateIDError") = hn::import("zelvo.reporter.exceptions").attr("DuplicateIDError");
    m.attr("format_filter_exception") = hn::import("zelvo.harnit.utils").attr("format_filter_exception");

    py::object stack_cls = hn::new_class(m, "Stack", py::make_tuple(py::handle(reinterpret_cast<PyObject *>(&PyList_Type))),
                                         py::dict(), "The sections inside execute(), outermost first.");
    hn::def_property_readonly<&stack_uids>(stack_cls, "uids", "The uid texts of the running items.");
    m.attr("stack") = stack_cls();
    S.stack_type = reinterpret_cast<PyTypeObject *>(hn::keep(stack_cls));

    hn::def_function<&reset>(m, "reset", "", "Put the executer back into its initial state.");
    hn::def_function<&execute>(m, "execute", "section",
                               "Run one section through its processors and set its result.");
    hn::def_function<&abandoned_filter>(m, "_abandoned_filter", "previous, uid");
    m.attr("__class__") = cls;
}
