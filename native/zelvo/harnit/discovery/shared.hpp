// What the sources of zelvo.harnit.discovery share: the module's state and
// the entry points of the loop and retry expansion (expansion.cpp) that the
// discoverers (discovery.cpp) use and the module publishes.
#pragma once

#include <harnit/layer.hpp>
#include <hn/asdefined.hpp>

namespace discovery {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *default_ = nullptr;  // _DEFAULT, the "argument not given" marker
    PyObject *stock_debug = nullptr;  // logging.Logger.debug, kept
    PyObject *item_base = nullptr;  // base.TestItem as first seen by a member scan
    unsigned int unlisted_version = 0;  // its version while a member scan can leave its names out
    hn::AsDefined source_as_defined;  // base.Source with its comparison
    // the module's own functions as it made them, run directly while its attributes name them
    PyObject *own_item_class_check = nullptr;  // _is_harnit_item_class
    PyObject *own_testcls_check = nullptr;     // _has_harnit_testcls
    PyObject *own_source_check = nullptr;      // _defined_in_target_source
    PyObject *own_expansion = nullptr;         // _iter_with_retries
    PyObject *own_retry_check = nullptr;       // run_section_with_retry_check
    // read at call time: module attributes a test or a user may patch
    hn::Global defined_in_target_source_{this, "_defined_in_target_source"};
    hn::Global get_iterations{this, "get_iterations"};
    hn::Global get_retry_iterations{this, "get_retry_iterations"};
    hn::Global has_harnit_testcls_{this, "_has_harnit_testcls"};
    hn::Global inspect{this, "inspect"};
    hn::Global is_harnit_item_class_{this, "_is_harnit_item_class"};
    hn::Global iter_with_retries_{this, "_iter_with_retries"};
    hn::Global lobrun_runtime{this, "lobrun_runtime"};
    hn::Global logger{this, "logger"};
    hn::Global loopable{this, "loopable"};
    hn::Global retry{this, "retry"};
    hn::Global retry_generator{this, "retry_generator"};
    hn::Global retryable{this, "retryable"};
    hn::Global run_section_with_retry_check{this, "run_section_with_retry_check"};
    hn::Global should_retry_attr{this, "should_retry"};
    hn::Global TestContainer{this, "TestContainer"};
    hn::Global TestFunction{this, "TestFunction"};
    hn::Global time{this, "time"};
    hn::Global unique_section_{this, "_unique_section"};
    hn::Global unique_section_message_{this, "_unique_section_message"};
    // loaded on first use
    hn::Lazy sorted{"builtins", "sorted"};
    hn::Lazy Mapping{"collections.abc", "Mapping"};
    hn::Lazy should_retry{"zelvo.harnit.retry", "should_retry"};  // the check the module starts with
    hn::Lazy logging{"logging", nullptr};
};
extern State S;

extern const char *const kClosedPrematurely;

// S.global(module_name).name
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
