// Iterators whose state is a C++ object: a simple form of the glue's
// generators (generator.cpp), whose body asks the state for each item.
#include <hn/core.hpp>

#include <cstring>

namespace hn {

namespace {

struct StateBody final : GenBody {
    std::unique_ptr<IterState> state;

    explicit StateBody(std::unique_ptr<IterState> s) : state(std::move(s)) {}

    Step resume(py::handle) override {
        py::object item = state->next();
        if (!item) return finish();
        return yield(std::move(item));
    }

    int traverse(visitproc visit, void *arg) override { return state->traverse(visit, arg); }
};

}  // namespace

py::object new_iterator_type(py::handle module, const char *name, const char *doc) {
    return new_generator_type(module, name, doc);
}

py::object make_iterator(py::handle type, std::unique_ptr<IterState> state) {
    auto *t = reinterpret_cast<PyTypeObject *>(type.ptr());
    const char *dot = strrchr(t->tp_name, '.');
    const char *name = dot ? dot + 1 : t->tp_name;
    return make_generator(std::make_unique<StateBody>(std::move(state)), name, name, type);
}

}  // namespace hn
