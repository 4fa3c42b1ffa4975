// zelvo.harnit.processors.handler: ProcessorHandler, which runs the
// processors of one section around one run of it.
//
// The executer makes one handler per section run.  The constructor builds
// fresh processor objects for the section (global ones first, then the
// section's own), `start()` runs the enter parts of the context processors
// and then the pre-processors, `exception(type_, value, traceback)` the
// exit parts of the context processors and then the exception processors,
// and `stop()` the post-processors and, when `exception()` did not run,
// the exit parts (those of health-check processors after the
// post-processors).  Each phase folds its processors' results into one: the
// first result of the most severe kind met wins and carries the processor's
// label in front of its reason.
//
// A reported processor opens its report context before its call and closes
// it on every way out, and logs "Starting ...", "... returned ..." and
// "The result of ... is => ..." (at DEBUG when its parameters hold a true
// `suppress_logs`).
#include <harnit/layer.hpp>
#include <hn/text.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // read at call time: module attributes a test or a user may patch
    hn::Global banner{this, "banner"};
    hn::Global build_context_processor{this, "build_context_processor"};
    hn::Global cfg{this, "cfg"};
    hn::Global CFG_LOG_BANNERS{this, "CFG_LOG_BANNERS"};
    hn::Global CONTEXT_PROCESSOR_ORDER_KEYWORDS{this, "CONTEXT_PROCESSOR_ORDER_KEYWORDS"};
    hn::Global DEFAULT_LOG_BANNERS{this, "DEFAULT_LOG_BANNERS"};
    hn::Global InapplicableSection{this, "InapplicableSection"};
    hn::Global logger{this, "logger"};
    hn::Global ProcessorDecorator{this, "ProcessorDecorator"};
    hn::Global results{this, "results"};
    hn::Global utils{this, "utils"};
    hn::Global wrappers{this, "wrappers"};
} S;

// Module-level names are read when they are used, so tests can patch them.

py::object result_kind(py::handle name) { return S.results().attr(name); }

py::object steal(PyObject *obj) { return hn::steal(obj); }

// "PreProcessor-1 'check_links'": uid and name, read in this order.
py::object label_of(py::handle processor) {
    py::object uid = processor.attr(HN_NAME("uid"));
    py::object name = processor.attr(HN_NAME("name"));
    return steal(PyUnicode_FromFormat("%S '%S'", uid.ptr(), name.ptr()));
}


py::object logger() { return S.logger(); }

void log_at(py::handle level, py::handle msg) { hn::call_method(logger(), level, {msg}); }

py::object clone(py::handle result, py::handle reason, py::handle data = py::handle()) {
    if (data)
        return hn::call_method_kw(result, HN_NAME("clone"), {}, {{HN_NAME("reason"), reason}, {HN_NAME("data"), data}});
    return hn::call_method_kw(result, HN_NAME("clone"), {}, {{HN_NAME("reason"), reason}});
}

// The traceback text of a caught exception, harness frames left out.
py::object traceback_text(py::handle exc) {
    return harnit::traceback_text(S.utils().attr(HN_NAME("format_filter_exception")), exc);
}

// A caught result for an exception a processor raised (see
// harnit::classify): the reason "<what> while executing <label>" and the
// traceback text as data; the reason and the traceback are logged at ERROR.
py::object caught(const harnit::Outcome &outcome, py::handle exc, py::handle label) {
    py::object reason = harnit::caught_reason(outcome, "executing", label);
    py::object tb = traceback_text(exc);
    harnit::log_caught(logger(), exc, reason, tb);
    return harnit::outcome_result(outcome, result_kind(harnit::result_name(outcome.kind)), exc, reason, tb);
}

// ---------------------------------------------------------------- folding
// Keep `result` when nothing is kept yet, or when it is of a more severe
// kind than the kept one.  The kept result is a clone carrying the label in
// front of its reason (the result object itself may be held elsewhere: a
// signal's, a step's); the processor's own result becomes that clone too.
void fold(py::handle self, py::handle processor, py::handle label, py::handle result) {
    py::object kept = self.attr(HN_NAME("final_result"));
    bool take = kept.is_none();
    if (!take && hn::compare(kept, result, Py_NE)) {
        py::object sum = harnit::add(kept, result);
        take = hn::compare(sum, result, Py_EQ);
    }
    if (!take) return;
    py::object reason = hn::getattr_opt(result, HN_NAME("reason"));
    py::object text = (reason && hn::truthy(reason)) ? hn::concat({label, HN_NAME(" - "), hn::str_of(reason)})
                                                     : py::reinterpret_borrow<py::object>(label);
    py::object data = hn::getattr_opt(result, HN_NAME("data"));
    py::object folded = clone(result, text, data ? py::handle(data) : py::handle(Py_None));
    if (processor && !processor.is_none()) {
        py::object own = hn::getattr_opt(processor, HN_NAME("result"));
        if (own && own.ptr() == result.ptr()) hn::set_attr(processor, HN_NAME("result"), folded);
    }
    hn::set_attr(self, HN_NAME("final_result"), folded);
}

// ------------------------------------------------------------- reporting
void log_starting(py::handle self, py::handle processor, py::handle label) {
    py::object msg = steal(PyUnicode_FromFormat("Starting %U", label.ptr()));
    py::object switch_ = hn::call_method(S.cfg(), HN_NAME("get"),
                                         {S.CFG_LOG_BANNERS(), S.DEFAULT_LOG_BANNERS()});
    if (hn::truthy(switch_)) msg = S.banner()(msg);
    hn::call_method(self, HN_NAME("log_message"), {processor, msg});
}

void log_returned(py::handle label, py::handle returned) {
    log_at(HN_NAME("info"), steal(PyUnicode_FromFormat("%U returned %S", label.ptr(), returned.ptr())));
}

// The result line; a processor left without a result (a context processor
// whose exit part ended normally) counts as passed.
void log_result(py::handle self, py::handle processor, py::handle label) {
    py::object result = processor.attr(HN_NAME("result"));
    if (result.is_none()) {
        result = result_kind(HN_NAME("Passed"));
        hn::set_attr(processor, HN_NAME("result"), result);
    }
    py::object value = hn::str_of(result.attr(HN_NAME("value")));
    py::object upper = hn::call_method(value, HN_NAME("upper"));
    py::object msg = steal(PyUnicode_FromFormat("The result of %U is => %S", label.ptr(), upper.ptr()));
    hn::call_method(self, HN_NAME("log_message"), {processor, msg});
}

// Whatever leaves a processor's turn uncaught (an interrupt, an error in
// logging) still closes its report context; an interrupted processor is
// reported aborted.
struct ReportGuard {
    py::handle processor;
    bool open = false;

    void close_on_error(py::error_already_set &e) {
        if (!open) return;
        open = false;
        py::object exc = e.value();
        try {
            hn::Handling handling(exc);
            if (!hn::isinstance(exc, PyExc_Exception)) {
                py::object reason = steal(PyUnicode_FromFormat("interrupted by %s", hn::type_name(exc.ptr())));
                hn::set_attr(processor, HN_NAME("result"), clone(result_kind(HN_NAME("Aborted")), reason));
            }
            py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
            py::object tb = hn::getattr_opt(exc, HN_NAME("__traceback__"));
            hn::call_method(processor, HN_NAME("stop_report"), {type, exc, tb ? py::handle(tb) : py::handle(Py_None)});
        } catch (py::error_already_set &) {
            // the error that ended the turn is the one to report
        }
    }
};

// --------------------------------------------------------------- set-up
void build(py::handle self, py::handle section) {
    py::object decorator = S.ProcessorDecorator();
    py::object wrappers = S.wrappers();
    py::object inapplicable = S.InapplicableSection();
    py::object builder = S.build_context_processor();
    struct Kind {
        py::handle constant, list_name, wrapper;
    };
    const Kind kinds[] = {
        {HN_NAME("CONTEXT_PROCESSORS"), HN_NAME("ctx_processors"), py::handle()},
        {HN_NAME("PRE"), HN_NAME("pre_processors"), HN_NAME("PreProcessor")},
        {HN_NAME("POST"), HN_NAME("post_processors"), HN_NAME("PostProcessor")},
        {HN_NAME("EXCEPTION"), HN_NAME("exc_processors"), HN_NAME("ExceptionProcessor")},
    };
    py::list refused;
    for (const Kind &kind : kinds) {
        py::object target = self.attr(kind.list_name);
        py::object entries =
            hn::call_method_kw(decorator, HN_NAME("get"), {section, S.global(kind.constant)},
                               {{HN_NAME("incl_globals"), py::handle(Py_True)}});
        long index = 1;
        py::object wrapper = kind.wrapper ? py::object(wrappers.attr(kind.wrapper)) : py::object();
        for (py::handle entry : entries) {
            py::int_ counter(index);
            py::object processor;
            try {
                if (!wrapper) {
                    // calls the entry with the keywords and refuses what builds
                    // no context processor
                    py::object report = hn::getattr_opt(entry, HN_NAME(harnit::kReport));
                    if (report)
                        processor = hn::call_kw(builder, {entry},
                                                {{HN_NAME("index"), counter},
                                                 {HN_NAME("section"), section},
                                                 {HN_NAME("report"), report}});
                    else
                        processor =
                            hn::call_kw(builder, {entry}, {{HN_NAME("index"), counter}, {HN_NAME("section"), section}});
                } else {
                    processor = hn::call_kw(
                        wrapper, {}, {{HN_NAME("func"), entry}, {HN_NAME("index"), counter}, {HN_NAME("section"), section}});
                }
            } catch (py::error_already_set &e) {
                if (e.matches(inapplicable)) continue;  // a filter declined the section
                // A context entry that cannot be built errors this section
                // run; the section's other processors still run.
                if (wrapper || !e.matches(PyExc_Exception)) throw;
                py::object exc = e.value();
                py::object name = S.utils().attr(HN_NAME("getname"))(entry);
                py::object label = steal(PyUnicode_FromFormat("PreContextProcessor '%S'", name.ptr()));
                py::object tb = traceback_text(exc);
                py::object reason = steal(PyUnicode_FromFormat("Caught an exception while building %U", label.ptr()));
                harnit::log_caught(logger(), exc, reason, tb);
                py::dict data;
                data[HN_NAME("traceback")] = tb;
                refused.append(py::make_tuple(label, clone(result_kind(HN_NAME("Errored")), reason, data)));
                continue;
            }
            target.attr(HN_NAME("append"))(processor);
            ++index;
        }
    }
    hn::set_attr(self, HN_NAME("_refused"), refused);
}

void handler_init(py::handle self, py::handle section) {
    hn::set_attr(self, HN_NAME("section"), section);
    hn::set_attr(self, HN_NAME("ctx_processors"), py::list());
    hn::set_attr(self, HN_NAME("pre_processors"), py::list());
    hn::set_attr(self, HN_NAME("post_processors"), py::list());
    hn::set_attr(self, HN_NAME("exc_processors"), py::list());
    hn::set_attr(self, HN_NAME("exception_handled"), py::bool_(false));
    hn::set_attr(self, HN_NAME("_refused"), py::list());
    build(self, section);
}

void log_message(py::handle, py::handle processor, py::handle msg) {
    py::object parameters = processor.attr(HN_NAME("parameters"));
    py::object quiet = hn::call_method(parameters, HN_NAME("get"), {HN_NAME("suppress_logs")});
    log_at(hn::truthy(quiet) ? HN_NAME("debug") : HN_NAME("info"), msg);
}

// What an exception leaving a processor call makes of it (see
// harnit::classify): a processor signal sets the processor's own result
// (null is returned: nothing for the section); anything the classifier
// does not swallow is re-raised.
py::object outcome(py::error_already_set &e, py::handle processor, py::handle label, harnit::Level level) {
    py::object exc = e.value();
    harnit::Outcome outcome = harnit::classify(exc, level);
    if (!outcome.swallow) throw;
    switch (outcome.take) {
    case harnit::Take::own:
        hn::set_attr(processor, HN_NAME("result"), py::object(exc.attr(HN_NAME("result"))));
        return py::object();
    case harnit::Take::signal: return exc.attr(HN_NAME("result"));
    case harnit::Take::steps: {
        py::object steps = harnit::steps_rollup(processor);
        if (steps || outcome.kind < 0) return steps;
        return harnit::outcome_result(outcome, result_kind(harnit::result_name(outcome.kind)), exc);
    }
    default: return caught(outcome, exc, label);
    }
}

// ---------------------------------------------------------- start phase
// One processor call, reported when the processor's flag says so: its
// report entry opens before the call and closes on every way out.  `call`
// makes the call and gives what it returned; `judge` reads a result for the
// section from that (null: none); an exception leaving the call is taken
// by outcome() at `level` (before the section or after it).  The result is
// set on the processor and folded into the section's; returns what the
// call returned (None when it raised) and the result through `result`.
template <class Call, class Judge>
py::object run_one(py::handle self, py::handle processor, harnit::Level level, py::object &result,
                   Call &&call, Judge &&judge) {
    py::object returned = py::none();
    py::object label = label_of(processor);
    bool report = harnit::report_flag(processor, false);
    ReportGuard guard{processor};
    try {
        if (report) {
            processor.attr(HN_NAME("start_report"))();
            guard.open = true;
            log_starting(self, processor, label);
        }
        try {
            py::object value = call();
            result = judge(value);
            if (!value.is_none() && report) log_returned(label, value);
            hn::set_attr(processor, HN_NAME("returned"), value);
            returned = value;
        } catch (py::error_already_set &e) {
            result = outcome(e, processor, label, level);
        }
        if (result && !result.is_none()) hn::set_attr(processor, HN_NAME("result"), result);
        if (report) {
            log_result(self, processor, label);
            guard.open = false;
            processor.attr(HN_NAME("stop_report"))();
        }
    } catch (py::error_already_set &e) {
        guard.close_on_error(e);
        throw;
    }
    if (result && !result.is_none()) fold(self, processor, label, result);
    return returned;
}

// Runs one processor of the start phase; returns its result for the
// section (null when none).  Returning False, or (False, reason), skips
// the section.
py::object run_enter(py::handle self, py::handle processor) {
    py::object result;
    run_one(self, processor, harnit::Level::processor_start, result, [&] { return processor(); },
            [](py::handle returned) -> py::object {
                if (returned.ptr() == Py_False)
                    return clone(result_kind(HN_NAME("Skipped")), HN_NAME("returned False"));
                if (PyTuple_Check(returned.ptr()) && PyTuple_GET_SIZE(returned.ptr()) == 2 &&
                    PyTuple_GET_ITEM(returned.ptr(), 0) == Py_False)
                    return clone(result_kind(HN_NAME("Skipped")), PyTuple_GET_ITEM(returned.ptr(), 1));
                return py::object();
            });
    return result;
}

py::object start(py::handle self) {
    hn::set_attr(self, HN_NAME("final_result"), py::none());
    py::object refused = hn::getattr_opt(self, HN_NAME("_refused"));
    if (refused && PyList_Check(refused.ptr())) {
        for (py::handle pair : py::list(steal(PySequence_List(refused.ptr())))) {
            if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2) continue;
            fold(self, py::handle(), PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
        }
    }
    py::object sequence = steal(PySequence_List(py::object(self.attr(HN_NAME("ctx_processors"))).ptr()));
    py::object pre = self.attr(HN_NAME("pre_processors"));
    sequence = steal(PySequence_InPlaceConcat(sequence.ptr(), pre.ptr()));
    for (py::handle processor : sequence) run_enter(self, processor);
    return self.attr(HN_NAME("final_result"));
}

// ------------------------------------------------------------ exit side
py::object handle_exit(py::handle self, py::handle processor, py::handle args) {
    py::object call = PyTuple_Check(args.ptr()) ? py::reinterpret_borrow<py::object>(args)
                                                : steal(PySequence_Tuple(args.ptr()));
    py::object result;
    return run_one(self, processor, harnit::Level::processor_exit, result, [&] { return hn::call_args(processor, call); },
                   [](py::handle) { return py::object(); });
}

// Switches a context processor to its exit part.  One that cannot switch
// (its enter part never ran) gets an errored result with the error's
// message, folded into the phase; null is returned for it.
py::object switch_to_exit(py::handle self, py::handle processor) {
    try {
        return processor.attr(HN_NAME("post_context"))();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        py::object label = label_of(processor);
        py::object message = hn::str_of(exc);
        py::object tb = traceback_text(exc);
        harnit::log_caught(logger(), exc, steal(PyUnicode_FromFormat("Cannot run the exit part of %U", label.ptr())),
                           tb);
        py::dict data;
        data[HN_NAME("traceback")] = tb;
        py::object result = clone(result_kind(HN_NAME("Errored")), message, data);
        hn::set_attr(processor, HN_NAME("result"), result);
        fold(self, processor, label, result);
        return py::object();
    }
}

py::object exception(py::handle self, py::handle type_, py::handle value, py::handle traceback) {
    py::object tb = py::none();
    if (hn::truthy(traceback)) tb = S.utils().attr(HN_NAME("filter_exception"))(traceback);
    hn::set_attr(self, HN_NAME("final_result"), py::none());
    py::list run;
    for (py::handle ctx : py::list(steal(PySequence_List(py::object(self.attr(HN_NAME("ctx_processors"))).ptr())))) {
        py::object switched = switch_to_exit(self, ctx);
        if (switched) run.append(switched);
    }
    for (py::handle exc : py::object(self.attr(HN_NAME("exc_processors")))) run.append(exc);
    hn::set_attr(self, HN_NAME("exception_handled"), py::bool_(true));
    py::tuple args = py::make_tuple(type_, value, tb);
    bool suppress = false;
    for (py::handle processor : run) {
        py::object returned = hn::call_method(self, HN_NAME("_handle_exit"), {processor, args});
        if (PyBool_Check(returned.ptr()) && returned.ptr() == Py_True) suppress = true;
    }
    py::object kept = self.attr(HN_NAME("final_result"));
    if (!kept.is_none() || suppress) {
        py::object text = S.utils().attr(HN_NAME("format_filter_exception"))(type_, value, tb);
        py::object msg = steal(PyUnicode_FromFormat("Caught an exception while executing %S:\n%S\n",
                                                    py::object(self.attr(HN_NAME("section"))).ptr(), text.ptr()));
        if (kept.is_none()) msg = hn::concat({HN_NAME("Suppressed exception:\n"), msg});
        log_at(HN_NAME("error"), msg);
    }
    if (!kept.is_none()) return kept;
    return py::bool_(suppress);
}

// The name text a context processor is grouped by ("" unless a text).
bool holds_keyword(py::handle processor, py::handle keyword) {
    py::object name = hn::getattr_opt(processor, HN_NAME("name"));
    if (!name || !PyUnicode_Check(name.ptr()) || !PyUnicode_Check(keyword.ptr())) return false;
    int found = PyUnicode_Contains(name.ptr(), keyword.ptr());
    if (found < 0) hn::throw_error();
    return found == 1;
}

bool holds_any(py::handle processor, py::handle keywords) {
    for (py::handle keyword : keywords)
        if (holds_keyword(processor, keyword)) return true;
    return false;
}

py::object stop(py::handle self) {
    hn::set_attr(self, HN_NAME("post_num"), py::int_(1));
    hn::set_attr(self, HN_NAME("post_context_num"), py::int_(1));
    hn::set_attr(self, HN_NAME("final_result"), py::none());
    py::object ctx = self.attr(HN_NAME("ctx_processors"));
    py::list contexts(steal(PySequence_List(ctx.ptr())));
    py::list keywords(steal(PySequence_List(S.CONTEXT_PROCESSOR_ORDER_KEYWORDS().ptr())));
    py::object handled = self.attr(HN_NAME("exception_handled"));
    bool exits = handled.ptr() == Py_False && PyList_GET_SIZE(contexts.ptr()) > 0;
    py::list run;
    // The exit parts of the ordinary context processors, the post-processors,
    // then the exit parts of those whose name holds an ordering keyword.
    if (exits) {
        for (py::handle processor : contexts) {
            if (holds_any(processor, keywords)) continue;
            py::object switched = switch_to_exit(self, processor);
            if (switched) run.append(switched);
        }
    }
    for (py::handle post : py::object(self.attr(HN_NAME("post_processors")))) run.append(post);
    if (exits) {
        for (py::handle processor : contexts) {
            if (!holds_any(processor, keywords)) continue;
            py::object switched = switch_to_exit(self, processor);
            if (switched) run.append(switched);
        }
    }
    py::tuple exit_args = py::make_tuple(py::none(), py::none(), py::none());
    py::tuple no_args;
    for (py::handle processor : run) {
        bool is_context = hn::contains(ctx, processor);
        hn::call_method(self, HN_NAME("_handle_exit"), {processor, is_context ? exit_args : no_args});
    }
    return self.attr(HN_NAME("final_result"));
}

}  // namespace

HN_MODULE(handler, m, S) {
    m.attr("logging") = hn::import("logging");
    m.attr("results") = hn::import("zelvo.results");
    py::object banners = hn::import("zelvo.harnit.banners");
    m.attr("CFG_LOG_BANNERS") = banners.attr("CFG_LOG_BANNERS");
    m.attr("DEFAULT_LOG_BANNERS") = banners.attr("DEFAULT_LOG_BANNERS");
    m.attr("banner") = hn::import("zelvo.log.utils").attr("banner");
    m.attr("utils") = hn::import("zelvo.harnit.utils");
    py::object signals = hn::import("zelvo.harnit.signals");
    m.attr("ResultSignal") = signals.attr("ResultSignal");
    m.attr("TerminateStepSignal") = signals.attr("TerminateStepSignal");
    // The processor modules load when a section first needs them: they
    // import the steps and the items, which import the executer, which
    // imports this module.
    hn::def_lazy_attrs(m, {{"cfg", "zelvo.configuration", "configuration"},
                           {"CONTEXT_PROCESSORS", "zelvo.harnit.processors.decorator", "CONTEXT_PROCESSORS"},
                           {"EXCEPTION", "zelvo.harnit.processors.decorator", "EXCEPTION"},
                           {"POST", "zelvo.harnit.processors.decorator", "POST"},
                           {"PRE", "zelvo.harnit.processors.decorator", "PRE"},
                           {"ProcessorDecorator", "zelvo.harnit.processors.decorator", "ProcessorDecorator"},
                           {"build_context_processor", "zelvo.harnit.processors.decorator",
                            "build_context_processor"},
                           {"InapplicableSection", "zelvo.harnit.processors.exceptions", "InapplicableSection"},
                           {"ProcessorResultSignal", "zelvo.harnit.processors.signals", "ProcessorResultSignal"},
                           {"wrappers", "zelvo.harnit.processors.wrappers"}});
    m.attr(harnit::kInfra) = true;
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    py::list keywords;
    keywords.append(py::str("Zelvo Health Check"));
    m.attr("CONTEXT_PROCESSOR_ORDER_KEYWORDS") = keywords;

    py::object cls = hn::new_class(m, "ProcessorHandler", py::make_tuple(hn::object_type()), py::dict(),
                                   "Runs the processors of one section around one run of it.\n\n"
                                   "`start()` before the section (a result it returns is the section's\n"
                                   "and the section does not run), `exception(type_, value, traceback)`\n"
                                   "when the section raised (a result, or True to suppress), `stop()`\n"
                                   "after the section's result is set.");
    hn::def_fast<&handler_init>(cls, "__init__", "section");
    hn::def_fast<&log_message>(cls, "log_message", "processor, msg",
                               "Log `msg` at INFO, or at DEBUG when the processor's parameters hold\n"
                               "a true `suppress_logs`.");
    hn::def_fast<&start>(cls, "start", "",
                         "Run the enter parts of the context processors, then the\n"
                         "pre-processors; return the kept result or None.");
    hn::def_fast<&exception>(cls, "exception", "type_, value, traceback",
                             "Run the exit parts of the context processors, then the exception\n"
                             "processors; return the kept result, else whether to suppress.");
    hn::def_fast<&stop>(cls, "stop", "",
                        "Run the post-processors and, unless exception() ran, the exit parts\n"
                        "of the context processors; return the kept result or None.");
    hn::def_fast<&handle_exit>(cls, "_handle_exit", "processor, args",
                               "Run one exit-side processor; return what its call returned.");
}
