// The outcome classifier (see <harnit/outcome.hpp>).
#include <harnit/outcome.hpp>

namespace harnit {

namespace {
hn::Lazy g_DuplicateIDError{"zelvo.reporter.exceptions", "DuplicateIDError"};
hn::Lazy g_ResultSignal{"zelvo.harnit.signals", "ResultSignal"};
hn::Lazy g_StepSignal{"zelvo.harnit.signals", "StepSignal"};
hn::Lazy g_TerminateStepSignal{"zelvo.harnit.signals", "TerminateStepSignal"};
hn::Lazy g_ProcessorResultSignal{"zelvo.harnit.processors.signals", "ProcessorResultSignal"};

constexpr const char *kAssertion = "Caught an assertion failure";
constexpr const char *kException = "Caught an exception";
constexpr const char *kNoStepResult = "Steps terminated without a step result";

bool processor_level(Level level) { return level == Level::processor_start || level == Level::processor_exit; }

Outcome passed_on(Ended ended) { return {ended, Take::keep, -1, nullptr, false, false, false}; }
Outcome swallowed(Ended ended, Take take) { return {ended, take, -1, nullptr, false, false, true}; }
Outcome given(Ended ended, int kind, const char *reason, bool swallow) {
    return {ended, Take::kind, kind, reason, false, false, swallow};
}
Outcome caught(Ended ended, int kind, bool swallow) {
    return {ended, Take::kind, kind, ended == Ended::assertion ? kAssertion : kException, true, false, swallow};
}
Outcome terminated(Ended ended) { return {ended, Take::steps, kErrored, kNoStepResult, false, false, true}; }
}  // namespace

bool is_interrupt(py::handle exc) {
    return PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyboardInterrupt) ||
           PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SystemExit);
}

Ended ended_by(py::handle exc, Level level) {
    if (!exc || exc.is_none()) return Ended::normal;
    // isinstance() follows `__class__`, as an `except` clause of the caller's would not: a
    // context exit may be handed anything
    if (hn::isinstance(exc, PyExc_KeyboardInterrupt) || hn::isinstance(exc, PyExc_SystemExit))
        return Ended::interrupt;
    switch (level) {
    case Level::section:
    case Level::handler:
    case Level::top_item:
    case Level::child:
        if (hn::isinstance(exc, g_DuplicateIDError.get())) return Ended::duplicate_id;
        break;
    case Level::script:
    case Level::load:
        break;
    default:
        if (processor_level(level) && hn::isinstance(exc, g_ProcessorResultSignal.get()))
            return Ended::processor_signal;
        break;
    }
    if (hn::isinstance(exc, g_ResultSignal.get()))
        return hn::isinstance(exc, g_StepSignal.get()) ? Ended::step_signal : Ended::result_signal;
    if (hn::isinstance(exc, g_TerminateStepSignal.get())) return Ended::terminate;
    if (hn::isinstance(exc, PyExc_AssertionError)) return Ended::assertion;
    if (hn::isinstance(exc, PyExc_Exception)) return Ended::error;
    return Ended::other;
}

Outcome classify(py::handle exc, Level level) {
    Ended ended = ended_by(exc, level);
    switch (level) {
    case Level::step:
        switch (ended) {
        case Ended::normal: return passed_on(ended);
        case Ended::interrupt: return given(ended, kAborted, nullptr, false);
        case Ended::step_signal: return swallowed(ended, Take::signal);  // ends this step only
        case Ended::result_signal: return {ended, Take::signal, -1, nullptr, false, false, false};
        case Ended::assertion: return caught(ended, kFailed, true);
        case Ended::error: return caught(ended, kErrored, false);
        default: return passed_on(ended);
        }
    case Level::section:
        switch (ended) {
        case Ended::normal: return {ended, Take::completed, -1, nullptr, false, false, false};
        case Ended::interrupt:
        case Ended::duplicate_id: return passed_on(ended);
        case Ended::step_signal:
        case Ended::result_signal: return swallowed(ended, Take::signal);
        case Ended::terminate: return terminated(ended);
        case Ended::assertion: return caught(ended, kFailed, true);
        default: return caught(ended, kErrored, true);
        }
    case Level::handler:
        switch (ended) {
        case Ended::normal: return passed_on(ended);
        case Ended::interrupt:
        case Ended::duplicate_id: return passed_on(ended);
        case Ended::assertion: return caught(ended, kFailed, true);
        default: return {ended, Take::kind, kErrored, kException, true, false, true};
        }
    case Level::processor_start:
    case Level::processor_exit:
        switch (ended) {
        case Ended::normal: return passed_on(ended);
        case Ended::processor_signal: return swallowed(ended, Take::own);
        case Ended::step_signal:
        case Ended::result_signal: return swallowed(ended, Take::signal);
        case Ended::terminate: return swallowed(ended, Take::steps);  // no steps' result: none
        case Ended::assertion: return caught(ended, level == Level::processor_start ? kBlocked : kFailed, true);
        case Ended::error: return caught(ended, kErrored, true);
        default: return passed_on(ended);
        }
    case Level::top_item:
    case Level::child:
        if (ended == Ended::normal) return passed_on(ended);
        if (ended == Ended::duplicate_id)
            return given(ended, kErrored, level == Level::top_item ? "Duplicate Task ID" : "Duplicate Section ID",
                         true);
        return passed_on(ended);
    case Level::script:
        if (ended == Ended::normal) return passed_on(ended);
        if (ended == Ended::interrupt) return given(ended, kAborted, nullptr, true);
        return passed_on(ended);
    case Level::load:
        if (ended == Ended::normal) return passed_on(ended);
        if (ended == Ended::assertion || ended == Ended::error)
            return {ended, Take::kind, kErrored, nullptr, false, true, true};
        return passed_on(ended);
    }
    return passed_on(ended);
}

py::object caught_reason(const Outcome &outcome, const char *doing, py::handle item) {
    return hn::steal(PyUnicode_FromFormat("%s while %s %S", outcome.reason, doing, item.ptr()));
}

py::object outcome_result(const Outcome &outcome, py::handle kind_object, py::handle exc, py::handle reason,
                          py::handle trace) {
    py::object text;
    if (outcome.exception_text)
        text = hn::steal(PyObject_Str(exc.ptr()));
    else if (outcome.caught)
        text = py::reinterpret_borrow<py::object>(reason);
    else if (outcome.reason)
        text = py::str(outcome.reason);
    else
        return py::reinterpret_borrow<py::object>(kind_object);
    if (!outcome.caught) return hn::call_method_kw(kind_object, HN_NAME("clone"), {}, {{HN_NAME("reason"), text}});
    py::dict data;
    data[HN_NAME("traceback")] = trace;
    return hn::call_method_kw(kind_object, HN_NAME("clone"), {}, {{HN_NAME("reason"), text}, {HN_NAME("data"), data}});
}

py::object traceback_text(py::handle format, py::handle exc) {
    py::handle type = reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr()));
    PyObject *raw = PyException_GetTraceback(exc.ptr());  // new reference or NULL (none)
    py::object tb = raw ? py::reinterpret_steal<py::object>(raw) : py::none();
    return hn::call(format, {type, exc, tb});
}

void log_caught(py::handle logger, py::handle exc, py::handle reason, py::handle trace) {
    hn::Handling handling(exc);
    logger.attr(HN_NAME("error"))(py::str("%s:\n%s"), reason, trace);
}

}  // namespace harnit
