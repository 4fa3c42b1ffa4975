// The protocol between the harness's parts: the marker attributes one part
// sets and another reads, and the reporter protocol with the report context
// that drives it.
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

// ------------------------------------------------------------- markers
// Attributes read across the harness's parts.  Decorators set them on the
// user's function or class and return it unchanged; discovery and the run
// read them later.
constexpr const char kInfra[] = "__harnit_infra__";          // true on a harness module: its frames are filtered
constexpr const char kTestcls[] = "__testcls__";             // the section class of a marked function
constexpr const char kLoop[] = "__loop__";                   // iterable of the iterations of a looped item
constexpr const char kRetry[] = "__retry__";                 // iterable of the iterations of a retried item
constexpr const char kRetryData[] = "__retry_data__";        // a retry run's settings and iteration
constexpr const char kProcessors[] = "__processors__";       // the processors attached to an item
constexpr const char kProcessorName[] = "__processor_name__";  // a processor's own name
constexpr const char kReport[] = "__report__";               // whether a processor is reported
constexpr const char kParameter[] = "__parameter__";         // marks a parameter function
constexpr const char kUid[] = "__uid__";                     // the uid a decorator gives an item
constexpr const char kContextType[] = "__context_type__";    // the kind of item (retry rules, reporters)
constexpr const char kResultRollup[] = "result_rollup";      // false: the item stays out of its parent's roll-up
constexpr const char kProbantType[] = "probant_type";
constexpr const char kScriptType[] = "script_type";
constexpr const char kGroups[] = "groups";
constexpr const char kProcessorType[] = "processor_type";

// An item's report flag: its `report` attribute (a method counts as true),
// `missing` when it has none.  Steps are reported unless told otherwise,
// processors only when told.
HN_API bool report_flag(py::handle item, bool missing);

// ------------------------------------------------------- report context
// `item`'s report context around `body`, as a `with` statement runs it:
// __enter__ and __exit__ are looked up on the type; __exit__ sees the
// exception of the block (as the exception being handled, with its
// traceback or None) and may suppress it.  Returns false when __exit__
// suppressed an exception of the block.
template <class Body> bool within(py::handle item, Body &&body);
// The same with the executer's execute(item) as the body.
HN_API void run_within(py::handle item, py::handle executer);

namespace detail {
HN_API void enter(py::handle item, py::object &exit);
// Calls __exit__ with the exception; true when it asks to suppress it.
HN_API bool exit_with(py::handle item, py::handle exit, py::handle exc);
HN_API void exit_clean(py::handle item, py::handle exit);
}  // namespace detail

template <class Body> bool within(py::handle item, Body &&body) {
    py::object exit;
    detail::enter(item, exit);
    try {
        body();
    } catch (py::error_already_set &e) {
        if (detail::exit_with(item, exit, e.value())) return false;
        throw;
    }
    detail::exit_clean(item, exit);
    return true;
}

}  // namespace harnit
