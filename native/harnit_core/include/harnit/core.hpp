// The harness's shared layer: what several harness modules need alike, on
// top of the glue (<hn/core.hpp>).  Linked into every harness module
// (static library harnit_core).
//
// Seams between the harness's parts
// ---------------------------------
// Run state (`zelvo.harnit.runtime`): the one place where the parts of a run
// find one another.
//   - `runtime.discoverer.script`, `.probant`, `.common`: the discoverer
//     classes, registered by `zelvo.harnit.discovery` when it loads.  A
//     script or container iterates the discoverer of its kind, called with
//     itself (an attribute `discoverer` on the object overrides it); see
//     harnit::discovered.
//   - `runtime.processor_handler`: the processor handler class.  The
//     processors package may register it; when none is registered the
//     executer imports `zelvo.harnit.processors.handler` the first time it
//     runs a section and registers its `ProcessorHandler`.  The executer
//     drives it per section run as `handler = ProcessorHandler(section)`,
//     then `handler.start()` before the section (a result it returns becomes
//     the section's result and the section does not run),
//     `handler.exception(type, value, traceback)` when the section raised,
//     before its result is set (a result, or True to suppress the
//     exception), and `handler.stop()` after the result is set (a result is
//     added to the section's).
//   - `runtime.processor_base`: the class of processor items (every
//     processor is an instance of it).  The processors package may register
//     it; when none is registered, `zelvo.harnit.processors.bases` is
//     imported on first use and its `BaseProcessor` registered.  Processor
//     items are recognised by this class (harnit::is_processor), never by
//     their names.
//   - `runtime.uids`, `runtime.groups`: the run's filters in force.
//
// Reporter protocol: one reporter object serves each run node.
//   - The script's reporter is `child(script)` of the root reporter, taken
//     when the TestScript is made.
//   - Entering any other item's report context (TestItem.__enter__) takes
//     the node's reporter from the parent's reporter: `processor(item)` for
//     a processor item when the parent's reporter offers `processor`, else
//     `child(item)` (which may give None: the item is then not reported).
//     It then calls `start()`, or `start(num, processor_type)` on a
//     processor reporter (the processor's `index` and `processor_type`).
//   - Leaving the context calls `stop(exc_type, exc_value, traceback)` with
//     what ended the block, after the item's result is set; a processor
//     reporter gets `stop()`.
//   - An attribute missing on a node reporter resolves on its parents up to
//     the root.
#pragma once

#include <hn/core.hpp>

namespace harnit {

// ------------------------------------------------------------ results
// The seven result kinds, in the order of the result methods.
struct ResultKind {
    const char *method;         // "passed": the result method of items and steps
    const char *result;         // "Passed": the result object of zelvo.results
    const char *signal;         // "HarnitPassedSignal": ends a section
    const char *step_signal;    // "HarnitStepPassedSignal": ends a step
};
constexpr int kResultKindCount = 7;
extern const ResultKind kResultKinds[kResultKindCount];

// The roll-up of two results: the more severe one (`a + b`).
py::object add(py::handle a, py::handle b);
// The roll-up of the results an iterable gives (None entries are skipped),
// or a null object when it gives none.
py::object rollup(py::handle results);

// ------------------------------------------------------- pass-through
// An interrupt: KeyboardInterrupt or SystemExit.  These end the run.
bool is_interrupt(py::handle exc);
// Exceptions that no section turns into its result: interrupts and the
// reporter's duplicate-uid error (the script and containers make the item
// errored with their own reason).
bool passes_through(py::error_already_set &e);
bool is_duplicate_id(py::error_already_set &e);

// ------------------------------------------------------------- items
// `item`'s report context around `body`, as a `with` statement runs it:
// __enter__ and __exit__ are looked up on the type; __exit__ sees the
// exception of the block (as the exception being handled, with its
// traceback or None) and may suppress it.
template <class Body> void within(py::handle item, Body &&body);
// The same with the executer's execute(item) as the body.
void run_within(py::handle item, py::handle executer);

// The iterator over what the discoverer of `kind` ("script", "probant" or
// "common") of the run state `runtime` gives for `self`; an attribute
// `discoverer` of `self` overrides the registered one (the registry entry
// is read either way).
py::object discovered(py::handle self, py::handle runtime, py::handle kind);

// `module.attr` imported, or a null object when (only) the module itself
// does not exist (an optional package such as the job runner); any other
// import error propagates.
py::object import_optional(const char *module, const char *attr);

// Whether `item` is a processor item (an instance of the processor base
// class registered on the run state; see the seams above).
bool is_processor(py::handle item);
// The processor handler class registered on `runtime`, imported and
// registered on first use.
py::object processor_handler(py::handle runtime);

// logger.isEnabledFor(level): for a stock logging.Logger answered from its
// own level cache without a Python call; anything else (a subclass
// overriding the check, a stand-in, a level not cached yet) is asked.  A
// logger without isEnabledFor is taken as enabled.
bool enabled_for(py::handle logger, int level);

// inspect.getsourcefile(obj), without importing inspect for the common
// cases: a module, or a class of a module in sys.modules, whose file is an
// existing ".py" file.  Anything else is asked of inspect.
py::object source_file(py::handle obj);

// super(cls, obj).name(*args, **kwargs) with a ready tuple and (optional)
// dict, without the super object or a bound method when a function or
// method descriptor is found along type(obj).__mro__ after `cls`; anything
// else takes the super object's own path.
py::object super_call_args(py::handle cls, py::handle obj, py::handle name, py::handle args,
                           py::handle kwargs = py::handle());

// ------------------------------------------------------------- details
namespace detail {
void enter(py::handle item, py::object &exit);
// Calls __exit__ with the exception; true when it asks to suppress it.
bool exit_with(py::handle item, py::handle exit, py::handle exc);
void exit_clean(py::handle item, py::handle exit);
}  // namespace detail

template <class Body> void within(py::handle item, Body &&body) {
    py::object exit;
    detail::enter(item, exit);
    try {
        body();
    } catch (py::error_already_set &e) {
        if (detail::exit_with(item, exit, e.value())) return;
        throw;
    }
    detail::exit_clean(item, exit);
}

}  // namespace harnit
