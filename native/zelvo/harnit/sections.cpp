// zelvo.harnit.sections: the section classes and the decorators that mark
// section methods (subsection, setup, test, cleanup, subsection.loop,
// test.loop).
//
// A decorator never wraps the method: it writes the section class into the
// method's `__testcls__` and returns the method itself.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *defaults[4] = {};  // each decorator's default class, bound at load
    // read at call time: module attributes a test or a user may patch
    hn::Global functools{this, "functools"};
    hn::Global loop{this, "loop"};
} S;

// ------------------------------------------------------ section classes
py::object subsection_str(py::handle self) {
    return py::str("subsection {}").format(py::str(self.attr(HN_NAME("uid"))));
}

py::object probant_section_str(py::handle self) {
    return py::str("section {}").format(py::str(self.attr(HN_NAME("uid"))));
}

// ------------------------------------------------------------ decorators
struct Kind {
    const char *name;       // the decorator's module-level name
    const char *base;       // the section class it checks against
    const char *message;    // its TypeError text, %s: the class given
    const char *loop_name;  // its loop form, or null
};
constexpr Kind kKinds[] = {
    {"subsection", "Subsection", "class_ argument must be a subclass of Subsection. Got'%s'", "subsection_loop"},
    {"setup", "SetupSection", "class_ argument must be a subclass of SetupSection. Got '%s'", nullptr},
    {"test", "TestSection", "class_ argument must be a subclass of TestSection. Got '%s'", "test_loop"},
    {"cleanup", "CleanupSection", "class_ argument must be a subclass of CleanupSection. Got '%s'", nullptr},
};

// Bind (function=None, class_=<default>) from a call; with `extra` null,
// other keywords are refused as Python refuses them.
void bind(const char *name, int kind, py::tuple args, py::dict kwargs, py::object &function,
          py::object &class_, py::dict *extra) {
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    if (n > 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes from 0 to 2 positional arguments but %zd were given", name, n);
        hn::throw_error();
    }
    if (n > 0) function = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
    if (n > 1) class_ = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 1));
    for (auto item : kwargs) {
        py::handle key = item.first;
        bool is_function = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "function") == 0;
        bool is_class = PyUnicode_Check(key.ptr()) && PyUnicode_CompareWithASCIIString(key.ptr(), "class_") == 0;
        if (is_function || is_class) {
            py::object &slot = is_function ? function : class_;
            if (slot) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", name, key.ptr());
                hn::throw_error();
            }
            slot = py::reinterpret_borrow<py::object>(item.second);
        } else if (extra) {
            (*extra)[key] = item.second;
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name, key.ptr());
            hn::throw_error();
        }
    }
    if (!function) function = py::none();
    if (!class_) class_ = py::reinterpret_borrow<py::object>(S.defaults[kind]);
}

py::object mark(int kind, py::handle function, py::handle class_) {
    const Kind &k = kKinds[kind];
    if (!hn::issubclass(class_, S.global(py::str(k.base))))
        hn::raise(PyExc_TypeError, hn::steal(PyUnicode_Format(py::str(k.message).ptr(),
                                                              py::make_tuple(py::str(class_)).ptr())));
    if (hn::truthy(function)) {
        hn::set_attr(function, HN_NAME(harnit::kTestcls), class_);
        return py::reinterpret_borrow<py::object>(function);
    }
    py::dict kw;
    kw[HN_NAME("class_")] = class_;
    return S.functools().attr(HN_NAME("partial"))(S.global(py::str(k.name)), **kw);
}

// A decorator object: callable, and able to carry its loop form.
py::object decorator_call(py::handle self, py::tuple args, py::dict kwargs) {
    // `_kind` is an ordinary, writable attribute: it must name one of the
    // four kinds before it indexes the table.
    py::object kind_obj = self.attr(HN_NAME("_kind"));
    // A value that is not an int becomes -1, and so does one too large for a long, once its
    // OverflowError is cleared. The range check then reports both as ValueError, along with
    // negatives and numbers from 4 up.
    long value = PyLong_Check(kind_obj.ptr()) ? PyLong_AsLong(kind_obj.ptr()) : -1;
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    if (value < 0 || value >= static_cast<long>(sizeof(kKinds) / sizeof(kKinds[0])))
        hn::raise(PyExc_ValueError, hn::steal(PyUnicode_FromFormat(
                                        "invalid section decorator kind %R", kind_obj.ptr())));
    int kind = static_cast<int>(value);
    py::object function, class_;
    // The null last argument makes bind refuse unknown keywords, since a plain decorator has no
    // loop to pass them to.
    bind(kKinds[kind].name, kind, args, kwargs, function, class_, nullptr);
    return mark(kind, function, class_);
}

py::object decorator_repr(py::handle self) {
    return py::str("<section decorator {}>").format(self.attr(HN_NAME("__name__")));
}

template <int K> py::object loop_form(py::handle, py::tuple args, py::dict kwargs) {
    const Kind &k = kKinds[K];
    py::object function, class_;
    py::dict loop_args;
    bind(k.loop_name, K, args, kwargs, function, class_, &loop_args);
    if (hn::truthy(function)) {
        py::object marked = S.global(py::str(k.name))(function, class_);
        py::object looper = S.loop()(**loop_args);
        return looper(marked);
    }
    py::dict kw;
    kw[HN_NAME("class_")] = class_;
    for (auto item : loop_args) kw[item.first] = item.second;
    return S.functools().attr(HN_NAME("partial"))(S.global(py::str(k.loop_name)), **kw);
}

// Indexed by kind number, so the order must match kKinds.
const char *kDecoratorDocs[] = {
    "Mark a method of a common setup or cleanup as a subsection.\n\n"
    "Bare (@subsection) or called (@subsection(class_=MySubsection)).",
    "Mark a method of a probant as its setup section.\n\n"
    "Bare (@setup) or called (@setup(class_=MySetupSection)).",
    "Mark a method of a probant as a test section.\n\n"
    "Bare (@test) or called (@test(class_=MyTestSection)).",
    "Mark a method of a probant as its cleanup section.\n\n"
    "Bare (@cleanup) or called (@cleanup(class_=MyCleanupSection)).",
};

}  // namespace

HN_MODULE(sections, m, S) {
    m.attr("logging") = hn::import("logging");
    m.attr("functools") = hn::import("functools");
    m.attr("TestFunction") = hn::import("zelvo.harnit.function").attr("TestFunction");
    hn::def_lazy_attrs(m, {{"loop", "zelvo.harnit.loop", "loop"}});
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr(harnit::kInfra) = true;

    py::dict ns;
    ns[harnit::kContextType] = "Subsection";
    py::object subsection = hn::new_class(m, "Subsection", py::make_tuple(m.attr("TestFunction")), ns,
                                          "A subsection of a common setup or common cleanup.");
    hn::def_fast<&subsection_str>(subsection, "__str__", "");
    py::object probant_section = hn::new_class(m, "ProbantSection", py::make_tuple(m.attr("TestFunction")),
                                               py::dict(), "Base of the sections of a probant.");
    hn::def_fast<&probant_section_str>(probant_section, "__str__", "");
    const char *kinds[][2] = {{"SetupSection", "The setup section of a probant."},
                              {"TestSection", "A test section of a probant."},
                              {"CleanupSection", "The cleanup section of a probant."}};
    for (auto &k : kinds) {
        py::dict kns;
        kns[harnit::kContextType] = k[0];
        hn::new_class(m, k[0], py::make_tuple(probant_section), kns, k[1]);
    }

    py::object decorator = hn::new_class(m, "SectionDecorator", py::make_tuple(hn::object_type()), py::dict(),
                                         "A section marking decorator.");
    hn::def_fast<&decorator_call>(decorator, "__call__", "*args, **kwargs");
    hn::def_fast<&decorator_repr>(decorator, "__repr__", "");
    for (int i = 0; i < 4; ++i) {
        S.defaults[i] = hn::keep(m.attr(kKinds[i].base));
        py::object d = decorator();
        hn::set_attr(d, HN_NAME("_kind"), py::int_(i));
        hn::set_attr(d, HN_NAME("__name__"), py::str(kKinds[i].name));
        hn::set_attr(d, HN_NAME("__qualname__"), py::str(kKinds[i].name));
        hn::set_attr(d, HN_NAME("__module__"), m.attr("__name__"));
        hn::set_attr(d, HN_NAME("__doc__"), py::str(kDecoratorDocs[i]));
        m.attr(kKinds[i].name) = d;
        if (i == 0) {
            hn::def_function<&loop_form<0>>(m, "subsection_loop", "*args, **kwargs",
                                            "Mark a method as a subsection and loop it: subsection_loop(\n"
                                            "function=None, class_=Subsection, **loop_arguments).");
            hn::set_attr(d, HN_NAME("loop"), m.attr("subsection_loop"));
        } else if (i == 2) {
            hn::def_function<&loop_form<2>>(m, "test_loop", "*args, **kwargs",
                                            "Mark a method as a test section and loop it: test_loop(\n"
                                            "function=None, class_=TestSection, **loop_arguments).");
            hn::set_attr(d, HN_NAME("loop"), m.attr("test_loop"));
        }
    }
}
