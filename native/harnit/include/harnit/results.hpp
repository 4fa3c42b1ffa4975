// Results and their roll-up: the seven result kinds and the one rule by
// which results combine (`a + b`, the more severe one).
#pragma once

#include <hn/core.hpp>

namespace harnit {

// The seven result kinds, in the order of the result methods.
struct ResultKind {
    const char *method;         // "passed": the result method of items and steps
    const char *result;         // "Passed": the result object of zelvo.results
    const char *signal;         // "HarnitPassedSignal": ends a section
    const char *step_signal;    // "HarnitStepPassedSignal": ends a step
};
constexpr int kResultKindCount = 7;
extern HN_API const ResultKind kResultKinds[kResultKindCount];
enum Kind : int { kPassed, kFailed, kErrored, kSkipped, kBlocked, kAborted, kPassx };

// The name of the result object of `kind` ("Failed"), interned.
HN_API py::handle result_name(int kind);

// The roll-up of two results: the more severe one (`a + b`).
HN_API py::object add(py::handle a, py::handle b);
// `a + b`, or `b` when `a` is null or None.
HN_API py::object add_to(py::handle a, py::handle b);
// The roll-up of the results an iterable gives (None entries are skipped),
// or a null object when it gives none.
HN_API py::object rollup(py::handle results);
// The roll-up of the results of `item.steps.steps` (a step still open has
// no result yet and is skipped), or a null object when it has no steps or
// none has a result.
HN_API py::object steps_rollup(py::handle item);

// ------------------------------------------------- the result context
// The result context of the results package (`TestResultContext`): the
// base of the steps and their containers.  While a context's class uses the
// package's own `result`, `__enter__` and `__exit__` (as the package defines
// them; a subclass that overrides one, a patched method or another results
// package gets the attribute or method as found), what they do is done
// here, with the same attribute reads and writes, in the same order.

// `context.result`: its own result rolled up with its children's.
HN_API py::object context_result(py::handle context);
// `context.result = value`.
HN_API void set_context_result(py::handle context, py::handle value);
// The result context's __enter__ on `context` when `found` (what the
// context's class gives for it) is the package's own; false, with nothing
// done, when it is not.
HN_API bool context_enter(py::handle context, PyObject *found);
// The same for __exit__ (which never suppresses).
HN_API bool context_exit(py::handle context, PyObject *found, py::handle exc_type, py::handle exc_value,
                  py::handle traceback);

}  // namespace harnit
