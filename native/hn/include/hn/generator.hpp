// Generator-like objects whose body is written in C++.
//
// A body is a small state machine: every call of `resume` runs it up to its
// next hand-out and says what happens there: a value is yielded, a
// sub-iterator is delegated to (as `yield from` does: its values are handed
// out unchanged, and values sent in, exceptions thrown in and closing all
// pass on to it), or the body returns.  The object made by
// `make_generator` offers the generator protocol (`__iter__`, `__next__`,
// `send`, `throw`, `close`) with the interpreter's own semantics:
//
// - nothing runs at creation; the first `__next__` (or `send(None)`) starts
//   the body;
// - an exception thrown in before the start, or after the end, is raised
//   at once and finishes the object;
// - `close()` throws GeneratorExit in at the point of suspension; a
//   delegate is closed first; a body that yields after it gets
//   RuntimeError "generator ignored GeneratorExit";
// - a StopIteration leaving the body becomes RuntimeError
//   "generator raised StopIteration";
// - an object dropped unfinished is freed quietly: it is not closed, so
//   nothing can be reported as an unraisable exception at that moment (a
//   delegate that is a Python generator still finalises itself).
//
// Included by <hn/core.hpp>.
#pragma once

#include <memory>

namespace hn {

class GenBody {
  public:
    enum class Kind { Yield, Delegate, Return };
    struct Step {
        Kind kind;
        py::object value;  // the yielded value, or the iterable delegated to
    };
    static Step yield(py::object value) { return {Kind::Yield, std::move(value)}; }
    static Step delegate(py::object iterable) { return {Kind::Delegate, std::move(iterable)}; }
    static Step finish() { return {Kind::Return, py::object()}; }

    virtual ~GenBody() = default;

    // Run from the last suspension point up to the next hand-out.  `sent`
    // is the value sent in at a plain yield (None for __next__); after a
    // delegation ended it is None.
    virtual Step resume(py::handle sent) = 0;

    // An exception arrived at the point of suspension: thrown in at a plain
    // yield (`delegating` false), or raised by, or thrown past, the
    // delegate (`delegating` true; the delegate has been let go).  Return a
    // step to go on, or throw to let an exception leave the generator.  By
    // default the exception passes on unchanged.
    virtual Step raised(py::handle exc, bool /*delegating*/) { reraise(exc); }

    // Visit every Python object the body holds (cyclic garbage collection).
    virtual int traverse(visitproc visit, void *arg) = 0;
};

// Visit a py::object member inside GenBody::traverse.
#define HN_VISIT(obj)                                                                              \
    do {                                                                                           \
        if ((obj).ptr()) Py_VISIT((obj).ptr());                                                    \
    } while (0)

// A new generator type `name` of `module` (its objects are made only from
// C++, by make_generator).
HN_API py::object new_generator_type(py::handle module, const char *name, const char *doc = nullptr);

// A new generator-like object running `body`, of `type` (one made by
// new_generator_type) or, by default, of the glue's own generator type.
// `name` and `qualname` become its __name__ and __qualname__ (and show in
// its repr).
HN_API py::object make_generator(std::unique_ptr<GenBody> body, const char *name, const char *qualname,
                          py::handle type = py::handle());

}  // namespace hn
