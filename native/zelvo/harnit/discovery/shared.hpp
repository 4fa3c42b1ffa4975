// What the sources of zelvo.harnit.discovery share: the module's state and
// the entry points of the loop and retry expansion (expansion.cpp) that the
// discoverers (discovery.cpp) use and the module publishes.
#pragma once

#include <harnit/layer.hpp>

namespace discovery {

extern PyObject *g_module;  // the module, kept: its names are read at call time
extern hn::Lazy g_Mapping;  // collections.abc.Mapping
extern const char *const kClosedPrematurely;

// A name of the module, read when used (tests patch module attributes).
inline py::object global(py::handle name) { return hn::modattr(g_module, name); }
// global(module_name).name
py::object attr_of(py::handle module_name, py::handle name);

// ------------------------------------------------------------ expansion
extern const char *kRetryGeneratorDoc;
py::object run_section_with_retry_check(py::handle, py::handle target, py::handle last_run_yielded,
                                        py::handle section);
py::object retry_generator(py::handle, py::handle section, py::handle target, py::handle last_run_yielded,
                           py::handle retry_data);
py::object iter_with_retries(py::handle, py::handle discoverer, py::handle section);
// The error of closing a retry expansion early.
bool is_closed_prematurely(py::handle exc);

}  // namespace discovery
