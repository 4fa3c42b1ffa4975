// The run-state seams: where the parts of a run find one another.
//
// Run state (`zelvo.harnit.runtime`): the one place where the parts of a run
// find one another and where the run's settings are kept.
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
//   - The run's settings: `runtime.uids`, `runtime.groups`, the
//     filters in force (the executer abandoning a run rewrites `uids`);
//     `runtime.exclude_uids`, `runtime.pdb`, `runtime.max_failures`.  The
//     executer's attributes of the same names read and write these; the
//     script takes `uids` and `groups` back after every top-level item.
#pragma once

#include <hn/core.hpp>

namespace harnit {

// The iterator over what the discoverer of `kind` ("script", "probant" or
// "common") of the run state `runtime` gives for `self`; an attribute
// `discoverer` of `self` overrides the registered one (the registry entry
// is read either way).
HN_API py::object discovered(py::handle self, py::handle runtime, py::handle kind);

// `module.attr` imported, or a null object when (only) the module itself
// does not exist (an optional package such as the job runner); any other
// import error propagates.
HN_API py::object import_optional(const char *module, const char *attr);

// Whether `item` is a processor item (an instance of the processor base
// class registered on the run state; see above).
HN_API bool is_processor(py::handle item);
// The processor handler class registered on `runtime`, imported and
// registered on first use.
HN_API py::object processor_handler(py::handle runtime);

}  // namespace harnit
