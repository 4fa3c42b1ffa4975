// What the sources of zelvo.harnit.base share: the module's state and the
// definitions each source adds to the module.
#pragma once

#include <harnit/layer.hpp>

namespace testitem {

extern PyObject *g_module;    // the module, kept: its names are read at call time
extern PyObject *g_TestItem;  // TestItem as made at load time
extern hn::Lazy g_inspect;    // inspect, imported on first use

// A name of the module, read when used (tests patch module attributes).
inline py::object global(py::handle name) { return hn::modattr(g_module, name); }
// The instance dictionary (created when missing).
py::dict inst_dict(py::handle self);

// binding.cpp: TestItem.apply_parameters and TestItem.apply_data.
void define_binding(py::handle item);
// source.cpp: the class Source, then the metaclass TestableMeta.
void define_source(py::handle module);
void define_meta(py::handle module);

}  // namespace testitem
