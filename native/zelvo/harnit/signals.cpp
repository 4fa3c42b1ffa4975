// zelvo.harnit.signals: the signals that carry a result out of a section or
// a step, and the post-mortem debugger entry on failed and errored ones.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // read at call time: module attributes a test or a user may patch
    hn::Global Errored{this, "Errored"};
    hn::Global Failed{this, "Failed"};
    hn::Global format_filter_exception{this, "format_filter_exception"};
    hn::Global pdb{this, "pdb"};
    hn::Global sys{this, "sys"};
} S;

const char *kInternalDoc =
    "Internal class for signalling, not for errors.\n\n"
    "Raising ends the running code at once, so that immediate results can be\n"
    "collected. Derived from BaseException so that an except clause for\n"
    "Exception in a test script does not catch it.";
const char *kResultDoc = "Serves only to signal immediate results to the executer.";
const char *kTerminateDoc =
    "Signals step termination to the executer; serves no other purpose.";
const char *kPostMortemDoc =
    "Post-mortem debugging of the place where the signal was raised.\n\n"
    "Does nothing unless the result is Errored or Failed; steps past the\n"
    "signal's own frame back into the user script's frame.";

py::object result_property(py::handle) {
    PyErr_SetNone(PyExc_NotImplementedError);
    hn::throw_error();
}

void signal_init(py::handle self, py::handle reason, py::handle goto_, py::handle from_exception,
                 py::handle data) {
    // The base initialiser is not called: args stay the positional arguments.
    py::object result = self.attr(HN_NAME("result"));
    py::object clone = hn::call_method_kw(result, HN_NAME("clone"), {},
                                   {{HN_NAME("reason"), reason}, {HN_NAME("data"), data}});
    hn::set_attr(self, HN_NAME("result"), clone);
    hn::set_attr(self, HN_NAME("goto"), goto_);
    py::str text = py::str(from_exception);
    hn::set_attr(self, HN_NAME("from_exception"), text);
    if (!hn::truthy(from_exception)) return;

    py::object exc_stack;
    try {
        py::object formatter = S.format_filter_exception();
        py::object tb = from_exception.attr(HN_NAME("__traceback__"));
        py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(from_exception.ptr()));
        exc_stack = hn::call_kw(formatter, {},
                                {{HN_NAME("exc_type"), type}, {HN_NAME("exc_value"), from_exception},
                                 {HN_NAME("tb"), tb}});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        py::object stored = self.attr(HN_NAME("from_exception"));
        exc_stack = hn::truthy(stored) ? stored : py::str("");
    }
    py::object composed =
        hn::truthy(reason)
            ? hn::call_kw(py::str("{reason}\n\nException:\n{exc_stack}").attr(HN_NAME("format")), {},
                          {{HN_NAME("exc_stack"), exc_stack}, {HN_NAME("reason"), reason}})
            : hn::call_kw(py::str("\nException:\n{exc_stack}").attr(HN_NAME("format")), {},
                          {{HN_NAME("exc_stack"), exc_stack}});
    hn::set_attr(clone, HN_NAME("reason"), composed);
}

bool not_equal(py::handle a, py::handle b) { return hn::compare(a, b, Py_NE); }

// True when the traceback's innermost frame runs harness infrastructure code.
bool innermost_is_infra(py::handle tb) {
    py::handle cur = tb;
    if (!cur || cur.is_none()) return false;
    while (true) {
        py::object next = cur.attr(HN_NAME("tb_next"));
        if (next.is_none()) break;
        cur = next.release();  // keep alive: tracebacks hold their chain anyway
        Py_DECREF(cur.ptr());
    }
    py::object globals = cur.attr(HN_NAME("tb_frame")).attr(HN_NAME("f_globals"));
    py::object flag = hn::dict_get(globals, HN_NAME(harnit::kInfra));
    return flag && hn::truthy(flag);
}

void post_mortem(py::handle self) {
    py::object result = self.attr(HN_NAME("result"));
    if (not_equal(result, S.Errored()) && not_equal(result, S.Failed()))
        return;
    py::object debugger = S.pdb().attr(HN_NAME("Pdb"))();
    debugger.attr(HN_NAME("reset"))();
    py::object tb = S.sys().attr(HN_NAME("exc_info"))()[py::int_(2)];
    if (hn::truthy(debugger.attr(HN_NAME("setup"))(py::none(), tb))) {
        debugger.attr(HN_NAME("forget"))();
        return;
    }
    py::object stack = debugger.attr(HN_NAME("stack"));
    debugger.attr(HN_NAME("print_stack_entry"))(stack[debugger.attr(HN_NAME("curindex"))]);
    // A result method written in Python leaves its own frame innermost: step
    // out of it into the user's.  One written in C++ has none, so the
    // innermost frame already is the user's line.
    if (innermost_is_infra(tb)) debugger.attr(HN_NAME("onecmd"))("up");
    debugger.attr(HN_NAME("_cmdloop"))();
    debugger.attr(HN_NAME("forget"))();
}

// The signal classes are defined in this order of the result kinds.
constexpr int kDefinitionOrder[] = {0, 2, 1, 4, 5, 6, 3};

// One concrete signal per result kind, at section and at step level.
void make_signal(py::handle m, const char *name, py::handle base, const char *result) {
    py::dict ns;
    ns["result"] = m.attr(result);
    hn::new_class(m, name, py::make_tuple(base), ns);
}

}  // namespace

HN_MODULE(signals, m, S) {
    m.attr(harnit::kInfra) = true;
    m.attr("sys") = hn::import("sys");
    m.attr("format_filter_exception") =
        hn::import("zelvo.harnit.utils").attr("format_filter_exception");
    py::object results = hn::import("zelvo.results");
    for (const harnit::ResultKind &kind : harnit::kResultKinds) m.attr(kind.result) = results.attr(kind.result);
    hn::def_lazy_attrs(m, {{"pdb", "pdb"}});  // tens of milliseconds to import

    py::object internal = hn::new_class(
        m, "HarnitInternalSignals",
        py::make_tuple(py::handle(PyExc_BaseException)), py::dict(), kInternalDoc);
    py::object result_signal =
        hn::new_class(m, "ResultSignal", py::make_tuple(internal), py::dict(), kResultDoc);
    hn::def_property_readonly<&result_property>(result_signal, "result");
    hn::def_fast<&signal_init>(result_signal, "__init__",
                               "reason=None, goto=None, from_exception=None, data=None");
    hn::def_fast<&post_mortem>(result_signal, "post_mortem", "", kPostMortemDoc);

    for (int k : kDefinitionOrder)
        make_signal(m, harnit::kResultKinds[k].signal, result_signal, harnit::kResultKinds[k].result);
    py::object step_signal = hn::new_class(m, "StepSignal", py::make_tuple(result_signal));
    for (int k : kDefinitionOrder)
        make_signal(m, harnit::kResultKinds[k].step_signal, step_signal, harnit::kResultKinds[k].result);
    hn::new_class(m, "TerminateStepSignal", py::make_tuple(internal), py::dict(), kTerminateDoc);
}
