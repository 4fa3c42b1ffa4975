// What the sources of zelvo.harnit.base share: the module's state and the
// definitions each source adds to the module.
#pragma once

#include <harnit/layer.hpp>
#include <hn/asdefined.hpp>

namespace testitem {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *TestItem = nullptr;
    PyObject *uid_property = nullptr;  // TestItem's own uid property
    PyObject *parameters_property = nullptr;  // TestItem's own parameters property
    PyObject *str_new = nullptr;              // str.__new__, kept
    hn::AsDefined id_class;  // the stock id class, its ids made straight (see new_id)
    PyObject *Source = nullptr;
    long long sequence = 0;              // definition sequence of Source objects
    PyObject *file_sequences = nullptr;  // file name -> sequence of the Sources made later
    PyObject *type_init = nullptr;       // type.__init__, kept
    // read at call time: module attributes a test or a user may patch
    hn::Global Aborted{this, "Aborted"};
    hn::Global Parameter{this, "Parameter"};
    hn::Global ParameterDict{this, "ParameterDict"};
    hn::Global ParameterMap{this, "ParameterMap"};
    hn::Global Passed{this, "Passed"};
    hn::Global TestableId{this, "TestableId"};
    // loaded on first use
    hn::Lazy inspect{"inspect"};
    hn::Lazy partial{"functools", "partial"};
};
extern State S;

// The instance dictionary (created when missing).
py::dict inst_dict(py::handle self);

// binding.cpp: TestItem.apply_parameters and TestItem.apply_data.
void define_binding(py::handle item);
// source.cpp: the class Source, then the metaclass TestableMeta.
void define_source(py::handle module);
void define_meta(py::handle module);

}  // namespace testitem
