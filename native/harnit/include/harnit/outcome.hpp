// The outcome classifier: the one place that decides what ends an item
// becomes.  Given what ended an item (nothing, a result signal, a step
// termination, an assertion, another exception, an interrupt ...) and the
// level the item runs at, it answers which result the item gets, with
// which reason, and whether the exception is swallowed or passed on.
//
// The rules, level by level (a result "caught" carries the reason "<Caught
// an assertion failure | Caught an exception> while <doing> <item>" and the
// traceback text as data, and is logged at ERROR when it is swallowed):
//
//   what ended        step          section        processor       top item / child  script   load
//   nothing           kept          completed      kept            kept              -        -
//   interrupt         aborted, on   on             on              on                aborted  on
//   duplicate uid     (exception)   on             (exception)     errored "Duplicate Task ID" /
//                                                                  "Duplicate Section ID"
//   processor signal  -             -              own result      on                on       on
//   step signal       signal's      signal's       signal's        on                on       on
//   result signal     signal's, on  signal's       signal's        on                on       on
//   terminate steps   kept, on (*)  steps' (**)    steps' (***)    on                on       on
//   assertion         failed        failed         blocked before the section,      on       errored
//                                                  failed after it                           (text)
//   exception         errored, on   errored        errored         on                on       errored
//   other             kept, on      errored        on              on                on       on
//
// "on": passed on (not swallowed); everything else is swallowed.  (*) a step
// that continues swallows it.  (**) the roll-up of the item's steps; when
// none has a result, errored "Steps terminated without a step result".
// (***) the roll-up of the processor's steps; when none has a result, no
// result (the processor's own result stays as it is).
// "completed": the item's own result together with its steps' roll-up.
// The executer's calls of a section's processor handler (Level::handler)
// turn all but interrupts and duplicate-uid errors into a caught result
// (failed for an assertion, errored for anything else).
// "errored (text)": errored with the exception's text as reason.
#pragma once

#include <harnit/results.hpp>

namespace harnit {

// Where the item that ended runs.
enum class Level : unsigned char {
    step,             // a step's context exit
    section,          // the executer's run of one section
    handler,          // the executer's calls of a section's processor handler
    processor_start,  // a processor run before its section
    processor_exit,   // a processor run after its section (exit side)
    top_item,         // the script's run of one top-level item in its report context
    child,            // a container's run of one child in its report context
    script,           // the script's run of its top-level items
    load,             // the runner's loading of a script and its set-up
};

// What ended the item.
enum class Ended : unsigned char {
    normal,            // nothing was raised
    interrupt,         // KeyboardInterrupt or SystemExit
    duplicate_id,      // the reporter's duplicate-uid error
    processor_signal,  // a processor's own result signal
    step_signal,       // a step-level result signal
    result_signal,     // a section-level result signal
    terminate,         // TerminateStepSignal
    assertion,         // AssertionError
    error,             // any other Exception
    other,             // any other BaseException
};

// What becomes the item's result.
enum class Take : unsigned char {
    keep,       // nothing: the item's result stays as it is
    completed,  // the item's own result with its steps' roll-up
    signal,     // the signal's `result`
    own,        // the signal's `result`, as the processor's own (none for the section)
    steps,      // the roll-up of the item's steps (`kind` and `reason` when none)
    kind,       // the result `kind`, with `reason` (see below)
};

struct Outcome {
    Ended ended;
    Take take;
    int kind;            // the result kind (Kind) for Take::kind, and for Take::steps without
                         // step results (-1: no result then)
    const char *reason;  // the reason text (null: the plain kind); a stem when `caught`
    bool caught;         // reason "<reason> while <doing> <item>", the traceback as data
    bool exception_text; // the reason is the exception's text
    bool swallow;        // the exception ends here (false: it is passed on, or there is none)
};

// What ended the item: `exc` is the exception (null or None: nothing).
HN_API Ended ended_by(py::handle exc, Level level);
// The outcome of `exc` ending an item at `level`.
HN_API Outcome classify(py::handle exc, Level level);

// The reason of a caught outcome: "<stem> while <doing> <item>" (the
// item's text stays Python text: a uid that is no valid UTF-8, a lone
// surrogate, must not turn the error into a failure of its own).
HN_API py::object caught_reason(const Outcome &outcome, const char *doing, py::handle item);
// The result that Take::kind (or Take::steps without step results) gives:
// `kind_object` (the result object of the outcome's kind, as the caller
// looks it up) as it is, or cloned with the reason: for a caught exception
// `reason` (see caught_reason) with the traceback text `trace` as data, else
// the outcome's own reason or the exception's text.
HN_API py::object outcome_result(const Outcome &outcome, py::handle kind_object, py::handle exc,
                          py::handle reason = py::handle(), py::handle trace = py::handle());
// The traceback text of a caught exception: `format(type, exc, traceback)`
// (the module's format_filter_exception), the traceback None when it has none.
HN_API py::object traceback_text(py::handle format, py::handle exc);
// A caught exception that is swallowed, logged at ERROR on `logger` as
// "<reason>:\n<traceback>" while it is the handled exception.
HN_API void log_caught(py::handle logger, py::handle exc, py::handle reason, py::handle trace);

// An interrupt: KeyboardInterrupt or SystemExit (by type).
HN_API bool is_interrupt(py::handle exc);

}  // namespace harnit
