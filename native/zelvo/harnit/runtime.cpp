// zelvo.harnit.runtime: run state shared across the package: the registry
// of default discoverers, the processor handler and processor base classes
// and the run's settings: the uid and group filters in force, the
// exclusion filter, the debugger and the maximum of failures (the seams
// they make are described in the harness layer's header,
// harnit/runstate.hpp).
//
// The settings live here alone; the executer's attributes of the same
// names read and write these very attributes.
#include <harnit/protocol.hpp>

namespace {
hn::ModuleState S;  // the module's state: the module alone

}  // namespace

HN_MODULE(runtime, m, S) {
    m.attr(harnit::kInfra) = true;
    py::object registry = hn::new_class(
        m, "DiscovererRegistry", py::make_tuple(hn::object_type()), py::dict(),
        "The default discoverers by kind: `script`, `probant` and `common`.\n\n"
        "Empty until the discovery module is loaded, which registers its\n"
        "discoverer classes here.");
    m.attr("discoverer") = registry();
    m.attr("processor_handler") = py::none();  // registered on first use
    m.attr("processor_base") = py::none();     // registered on first use
    // the run's settings, as the executer's reset() leaves them
    m.attr("uids") = py::none();
    m.attr("groups") = py::none();
    m.attr("exclude_uids") = py::none();
    m.attr("pdb") = false;
    m.attr("max_failures") = py::none();
}
