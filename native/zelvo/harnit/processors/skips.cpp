// zelvo.harnit.processors.skips: the skip decorators skip, skipIf and
// skipUnless, and their affix forms.
//
// Each call makes one small pre-processor, without parameters, that
// returns the pair (run flag, reason) when the section starts, and attaches
// it through the processor decorator; the handler's start phase skips the
// section when the flag is False.  The condition is read when the section
// starts, by its truth value.  The decorators are always called: used bare
// on a section function or a container they refuse with a TypeError.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Check = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global ProcessorDecorator{this, "ProcessorDecorator"};
    hn::Global TestContainer{this, "TestContainer"};
} S;

// The values are used three ways: as the index into `names` in make_check, as the Python int
// stored in `_mode`, and as the cases of check_call. Renumbering one means changing all of them.
enum Mode { kSkip = 0, kSkipIf = 1, kSkipUnless = 2 };

// ------------------------------------------------------ the pre-processor
// The pre-processor: callable without arguments, named after the decorator
// that made it.
void check_init(py::handle self, py::handle name, py::handle qualname, py::handle mode, py::handle reason,
                py::handle condition) {
    // All checks share one class, so the name and qualified name that tell them apart have to be
    // set on each instance.
    hn::set_attr(self, HN_NAME("__name__"), name);
    hn::set_attr(self, HN_NAME("__qualname__"), qualname);
    // The None on the instance keeps the class docstring from showing through as the check's own.
    hn::set_attr(self, HN_NAME("__doc__"), py::none());
    hn::set_attr(self, HN_NAME("_mode"), mode);
    hn::set_attr(self, HN_NAME("reason"), reason);
    hn::set_attr(self, HN_NAME("condition"), condition);
}

py::object check_call(py::handle self) {
    long mode = PyLong_AsLong(py::object(self.attr(HN_NAME("_mode"))).ptr());
    // PyLong_AsLong returns -1 both for the number -1 and for a failure; only the pending error
    // tells them apart.
    if (mode == -1 && PyErr_Occurred()) hn::throw_error();
    py::object reason = self.attr(HN_NAME("reason"));
    bool run;
    switch (mode) {
        case kSkip:
            run = false;
            break;
        case kSkipIf:
            // Runs when the condition is false: an empty list gives run = true, a non-empty one
            // gives run = false and skips the section.
            run = !hn::truthy(self.attr(HN_NAME("condition")));
            break;
        case kSkipUnless:
            run = hn::truthy(self.attr(HN_NAME("condition")));
            break;
        default:
            // `run` has no value in this branch, so the raise has to leave the function before the
            // tuple is built.
            hn::raise(PyExc_ValueError, "unknown skip mode");
    }
    // The reason is returned as it was given, also when the flag is True and nothing is skipped.
    return py::make_tuple(py::bool_(run), reason);
}

py::object check_repr(py::handle self) {
    // The temporary py::object lives until the end of the full expression, which keeps the pointer
    // valid while %S formats it.
    return hn::steal(PyUnicode_FromFormat("<skip check %S>", py::object(self.attr(HN_NAME("__qualname__"))).ptr()));
}

py::object make_check(Mode mode, const char *qualname, py::handle reason, py::handle condition) {
    static const char *const names[] = {"skip", "skipIf", "skipUnless"};
    return hn::call(S.Check, {py::str(names[mode]), py::str(qualname), py::int_(static_cast<int>(mode)), reason,
                              condition});
}

// ------------------------------------------------------------ bare use
// A decorator used bare receives the section itself in place of its
// reason or condition.
bool is_section_target(py::handle obj) {
    if (PyType_Check(obj.ptr())) {
        py::object container = S.TestContainer();
        if (PyType_Check(container.ptr()) && hn::issubclass(obj, container)) return true;
    }
    py::object mark = hn::getattr_opt(obj, HN_NAME(harnit::kTestcls));
    return mark && !mark.is_none();
}

void refuse_bare(py::handle first, const char *message) {
    // Called before make_check, so a refused bare use creates no check and attaches nothing.
    if (is_section_target(first)) hn::raise(PyExc_TypeError, message);
}

py::object pre(py::handle check) {
    return hn::call_method(S.ProcessorDecorator(), HN_NAME("pre"), {check});
}

py::object affix(py::handle section, py::handle check) {
    py::list entries;
    entries.append(check);
    return hn::call_method_kw(S.ProcessorDecorator(), HN_NAME("affix"), {section},
                              {{HN_NAME("pre"), entries}});
}

// ---------------------------------------------------------- decorators
py::object skip(py::handle, py::handle reason) {
    // The unnamed first parameter is the decorator instance, because this function is bound as
    // `__call__`. In bare use the section arrives as `reason`.
    refuse_bare(reason, "skip must be called: use @skip() or @skip(reason) above the section");
    // No condition is needed: check_call does not read it for kSkip.
    return pre(make_check(kSkip, "skip.<locals>.skip", reason, py::none()));
}

py::object skip_if(py::handle, py::handle condition, py::handle reason) {
    // Only the first argument is tested, since bare use passes the section there.
    refuse_bare(condition, "skipIf must be called with its condition: use @skipIf(condition) above the section");
    return pre(make_check(kSkipIf, "skipIf.<locals>.skipIf", reason, condition));
}

py::object skip_unless(py::handle, py::handle condition, py::handle reason) {
    refuse_bare(condition,
                "skipUnless must be called with its condition: use @skipUnless(condition) above the section");
    return pre(make_check(kSkipUnless, "skipUnless.<locals>.skipUnless", reason, condition));
}

// There is no bare-use test in the affix forms because the section is an explicit argument. The
// extra positional and keyword arguments are accepted and ignored.
py::object skip_affix(py::handle, py::handle section, py::handle reason, py::tuple, py::dict) {
    return affix(section, make_check(kSkip, "skip_affix.<locals>.skip", reason, py::none()));
}

py::object skip_if_affix(py::handle, py::handle section, py::handle condition, py::handle reason, py::tuple,
                         py::dict) {
    return affix(section, make_check(kSkipIf, "skipIf_affix.<locals>.skipIf", reason, condition));
}

py::object skip_unless_affix(py::handle, py::handle section, py::handle condition, py::handle reason, py::tuple,
                             py::dict) {
    return affix(section, make_check(kSkipUnless, "skipUnless_affix.<locals>.skipUnless", reason, condition));
}

py::object decorator_repr(py::handle self) {
    // Reads the `__name__` that def_decorator sets on the instance.
    return hn::steal(PyUnicode_FromFormat("<skip decorator %S>", py::object(self.attr(HN_NAME("__name__"))).ptr()));
}

// The repr of the decorator of `Call` (one binding per decorator class).
template <auto Call> py::object decorator_repr_of(py::handle self) { return decorator_repr(self); }

// One decorator object: a callable with its affix form as attribute.
template <auto Call>
void def_decorator(py::handle m, const char *name, const char *params, const char *doc, const char *affix_name) {
    std::string cls_name = std::string("_") + name + "Decorator";
    py::object cls = hn::new_class(m, cls_name.c_str(), py::make_tuple(hn::object_type()), py::dict(), doc);
    // Python looks up `__call__` on the type, not on the instance, so each decorator needs a class
    // of its own to have its own call.
    hn::def_fast<Call>(cls, "__call__", params, doc);
    hn::def_fast<&decorator_repr_of<Call>>(cls, "__repr__", "");
    py::object d = cls();
    hn::set_attr(d, HN_NAME("__name__"), py::str(name));
    hn::set_attr(d, HN_NAME("__qualname__"), py::str(name));
    hn::set_attr(d, HN_NAME("__module__"), m.attr("__name__"));
    hn::set_attr(d, HN_NAME("__doc__"), py::str(doc));
    // Reads the affix function from the module, so def_function must have bound it before
    // def_decorator runs.
    hn::set_attr(d, HN_NAME("affix"), m.attr(affix_name));
    hn::set_attr(m, py::str(name), d);
}

}  // namespace

HN_MODULE(skips, m, S) {
    m.attr(harnit::kInfra) = true;
    m.attr("ProcessorDecorator") = hn::import("zelvo.harnit.processors.decorator").attr("ProcessorDecorator");
    hn::def_lazy_attrs(m, {{"TestContainer", "zelvo.harnit.container", "TestContainer"}});

    py::object check = hn::new_class(m, "SkipCheck", py::make_tuple(hn::object_type()), py::dict(),
                                     "The pre-processor a skip decorator attaches: returns (run flag, reason).");
    S.Check = hn::keep(check);
    hn::def_fast<&check_init>(check, "__init__", "name, qualname, mode, reason, condition=None");
    hn::def_fast<&check_call>(check, "__call__", "");
    hn::def_fast<&check_repr>(check, "__repr__", "");

    hn::def_function<&skip_affix>(m, "skip_affix", "section, reason='skip decorator', *args, **kwargs",
                                  "Skip `section` always: replaces its processors with the skip.");
    hn::def_function<&skip_if_affix>(m, "skipIf_affix",
                                     "section, condition, reason='skipIf condition == True', *args, **kwargs",
                                     "Skip `section` when `condition` is true: replaces its processors.");
    hn::def_function<&skip_unless_affix>(m, "skipUnless_affix",
                                         "section, condition, reason='skipUnless condition == False', *args, **kwargs",
                                         "Skip `section` unless `condition` is true: replaces its processors.");
    def_decorator<&skip>(m, "skip", "reason='skip decorator'",
                         "Skip the decorated section or test case: @skip() or @skip(reason).", "skip_affix");
    def_decorator<&skip_if>(m, "skipIf", "condition, reason='skipIf condition == True'",
                            "Skip the decorated section or test case when `condition` is true\n"
                            "when it starts: @skipIf(condition) or @skipIf(condition, reason).",
                            "skipIf_affix");
    def_decorator<&skip_unless>(m, "skipUnless", "condition, reason='skipUnless condition == False'",
                                "Skip the decorated section or test case unless `condition` is true\n"
                                "when it starts: @skipUnless(condition) or @skipUnless(condition, reason).",
                                "skipUnless_affix");
}
