// zelvo.harnit.processors.filters: bases for class-based context
// processors that serve only some sections.
//
// ProbantProcessor serves test cases only, MajorSectionsProcessor the
// containers (common setup, test cases, common cleanup).  Built for any
// other section, their constructor raises InapplicableSection, and the
// processor handler leaves the processor out for that section: no enter
// part, no exit part, no report, no index.
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Probant = nullptr;  // the two filter classes
    PyObject *Major = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global InapplicableSection{this, "InapplicableSection"};
} S;

template <PyObject *State::*Cls>
void filter_init(py::handle self, py::handle index, py::handle section, py::dict kwargs) {
    py::dict kw = hn::copy_dict(kwargs);
    kw[HN_NAME("index")] = index;
    kw[HN_NAME("section")] = section;
    py::object init = hn::super(py::handle(S.*Cls), self).attr(HN_NAME("__init__"));
    hn::call_args(init, py::tuple(), kw);
    py::handle serves = (S.*Cls == S.Probant) ? HN_NAME("Probant") : HN_NAME("TestContainer");
    if (hn::isinstance(section, S.global(serves))) return;
    PyErr_SetNone(S.InapplicableSection().ptr());  // the class itself, no message
    hn::throw_error();
}

}  // namespace

HN_MODULE(filters, m, S) {
    m.attr("BaseContextProcessor") = hn::import("zelvo.harnit.processors.bases").attr("BaseContextProcessor");
    m.attr("InapplicableSection") = hn::import("zelvo.harnit.processors.exceptions").attr("InapplicableSection");
    // The containers load this package while they load themselves: their
    // classes are looked up when a filter is first built.
    hn::def_lazy_attrs(m, {{"TestContainer", "zelvo.harnit.container", "TestContainer"},
                           {"Probant", "zelvo.harnit.probant", "Probant"}});

    py::tuple bases = py::make_tuple(m.attr("BaseContextProcessor"));
    py::object probant = hn::new_class(m, "ProbantProcessor", bases, py::dict(),
                                       "Base for context processors that serve test cases only.\n\n"
                                       "Derive a context processor from it to run its enter and exit\n"
                                       "parts around test cases (Probant objects) and nowhere else, for\n"
                                       "instance as a global processor.");
    S.Probant = hn::keep(probant);
    hn::def_fast<&filter_init<&State::Probant>>(probant, "__init__", "index, section, **kwargs");

    py::object major = hn::new_class(m, "MajorSectionsProcessor", bases, py::dict(),
                                     "Base for context processors that serve the containers only.\n\n"
                                     "Derive a context processor from it to run its enter and exit\n"
                                     "parts around the common setup, the test cases and the common\n"
                                     "cleanup, and around none of the sections inside them.");
    S.Major = hn::keep(major);
    hn::def_fast<&filter_init<&State::Major>>(major, "__init__", "index, section, **kwargs");
}
