// zelvo.harnit.processors.wrappers: function processors.
//
// For every run of a section the processor handler wraps each attached
// function in one object of this module, so that the function runs as an
// item of its own (uid, display name, description, parent section, steps,
// result, report flag) and receives its arguments by name from that item's
// parameter chain.  `PreProcessor`, `PostProcessor` and `ExceptionProcessor`
// wrap plain functions; `GeneratorContextProcessor` drives a generator
// function as a context manager in two phases, one before and one after
// the section.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *BaseFuncProcessor = nullptr;
    PyObject *GeneratorContextProcessor = nullptr;
    PyObject *switch_to_exit = nullptr;  // bases._switch_to_exit
    // read at call time: module attributes a test or a user may patch
    hn::Global contextmanager{this, "contextmanager"};
    hn::Global Source{this, "Source"};
    hn::Global utils{this, "utils"};
} S;

py::object attr(py::handle obj, py::handle name) { return hn::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// Sets `name` in `kwargs`; a name already there is the interpreter's TypeError.
void put_unique(py::dict kwargs, py::handle name, py::handle value, const char *callee) {
    int rc = PyDict_Contains(kwargs.ptr(), name.ptr());
    if (rc < 0) hn::throw_error();
    if (rc) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%S'", callee, name.ptr());
        hn::throw_error();
    }
    if (PyDict_SetItem(kwargs.ptr(), name.ptr(), value.ptr()) < 0) hn::throw_error();
}

bool truthy_opt(const py::object &value) { return value && !value.is_none() && hn::truthy(value); }

void func_init(py::handle self, py::handle func, py::handle index, py::handle section, py::handle name,
               py::tuple args, py::dict kwargs) {
    // Display name: the argument, a class-level name, the decorator's
    // name option, else a name made from the function.
    py::object shown = py::reinterpret_borrow<py::object>(name);
    if (!truthy_opt(shown)) {
        shown = hn::getattr_opt(self, HN_NAME("name"));
        if (!truthy_opt(shown)) {
            shown = hn::getattr_opt(func, HN_NAME(harnit::kProcessorName));
            if (!truthy_opt(shown)) shown = hn::call(S.utils().attr(HN_NAME("getname")), {func});
        }
    }
    // The function's report mark is in place before the base reads the flag.
    if (py::object marked = hn::getattr_opt(func, HN_NAME(harnit::kReport)))
        hn::set_attr(self, HN_NAME("report"), marked);

    py::object description = hn::getattr_opt(func, HN_NAME("description"));
    if (!description) {
        description = hn::getattr_opt(func, HN_NAME("__doc__"));
        if (!description) description = py::none();
    }
    py::dict base_kwargs;
    if (PyDict_SetItem(base_kwargs.ptr(), HN_NAME("index").ptr(), index.ptr()) < 0 ||
        PyDict_SetItem(base_kwargs.ptr(), HN_NAME("name").ptr(), shown.ptr()) < 0 ||
        PyDict_SetItem(base_kwargs.ptr(), HN_NAME("description").ptr(), description.ptr()) < 0 ||
        PyDict_SetItem(base_kwargs.ptr(), HN_NAME("section").ptr(), section.ptr()) < 0)
        hn::throw_error();
    for (auto item : kwargs) put_unique(base_kwargs, item.first, item.second, "BaseProcessor.__init__");
    py::object init = hn::super(S.BaseFuncProcessor, self).attr(HN_NAME("__init__"));
    hn::call_args(init, py::tuple(), base_kwargs);

    hn::set_attr(self, HN_NAME("processor"), func);
    hn::set_attr(self, HN_NAME("source"), hn::call(S.Source(), {func, hn::object_type()}));
    hn::set_attr(self, HN_NAME("pargs"), args);
}

void update_parameters(py::handle self, py::handle values) {
    if (PyDict_Check(values.ptr()) && PyDict_GET_SIZE(values.ptr()) == 0) return;  // changes nothing
    hn::call_method(attr(self, HN_NAME("parameters")), HN_NAME("update"), {values});
}

// Binds `function` by name from the processor's chain, the positional
// arguments of the constructor and of the call first.
py::object bind(py::handle self, py::handle function, py::handle args) {
    py::object pargs = attr(self, HN_NAME("pargs"));
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0)
        pargs = hn::steal(PyNumber_Add(pargs.ptr(), args.ptr()));
    return hn::call_method_kw(self, HN_NAME("apply_parameters"), {function, attr(self, HN_NAME("parameters"))},
                              {{HN_NAME("pargs"), pargs}});
}

py::object func_call(py::handle self, py::tuple args, py::dict parameters) {
    update_parameters(self, parameters);
    py::object bound = bind(self, attr(self, HN_NAME("processor")), args);
    py::object returned = hn::call(bound);
    hn::set_attr(self, HN_NAME("returned"), returned);
    return returned;
}

// An exception processor taking four positional values (or *args) and no
// keyword-only or **kwargs parameter is called with the section first;
// every other one takes the exception by name.
py::object exception_call(py::handle self, py::handle exc_type, py::handle exc_value, py::handle exc_traceback) {
    py::object func = attr(self, HN_NAME("processor"));
    py::object spec = hn::call(S.utils().attr(HN_NAME("getfullargspec")), {func});
    Py_ssize_t nargs = PyObject_Size(attr(spec, HN_NAME("args")).ptr());
    if (nargs < 0) hn::throw_error();
    bool varargs = !attr(spec, HN_NAME("varargs")).is_none();
    Py_ssize_t nkwonly = PyObject_Size(attr(spec, HN_NAME("kwonlyargs")).ptr());
    if (nkwonly < 0) hn::throw_error();
    bool varkw = !attr(spec, HN_NAME("varkw")).is_none();
    py::object returned;
    if ((nargs == 4 || varargs) && nkwonly == 0 && !varkw) {
        returned = hn::call(func, {attr(self, HN_NAME("parent")), exc_type, exc_value, exc_traceback});
    } else {
        py::dict named;
        named[HN_NAME("exc_type")] = exc_type;
        named[HN_NAME("exc_value")] = exc_value;
        named[HN_NAME("exc_traceback")] = exc_traceback;
        returned = func_call(self, py::tuple(), named);
    }
    hn::set_attr(self, HN_NAME("returned"), returned);
    return returned;
}

// ------------------------------------------------- generator processors
void generator_init(py::handle self, py::handle func, py::handle index, py::handle section, py::handle name,
                    py::handle report, py::handle parameters, py::tuple args, py::dict kwargs) {
    py::object own = parameters.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(parameters);
    py::dict base_kwargs;
    base_kwargs[HN_NAME("func")] = func;
    base_kwargs[HN_NAME("index")] = index;
    base_kwargs[HN_NAME("section")] = section;
    base_kwargs[HN_NAME("name")] = name;
    // report None is "not given": the function's mark or the configuration decides
    if (!report.is_none()) base_kwargs[HN_NAME("report")] = report;
    base_kwargs[HN_NAME("parameters")] = own;
    py::object init = hn::super(S.GeneratorContextProcessor, self).attr(HN_NAME("__init__"));
    hn::call_args(init, args, base_kwargs);
    hn::set_attr(self, HN_NAME("_pre_call"), py::bool_(true));
    update_parameters(self, kwargs);
}

py::object generator_call(py::handle self, py::tuple args, py::dict kwargs) {
    if (hn::truthy(attr(self, HN_NAME("_pre_call")))) {
        update_parameters(self, kwargs);
        py::object bound = bind(self, attr(self, HN_NAME("processor")), args);
        py::object manager = hn::call(hn::call(S.contextmanager(), {bound}));
        hn::set_attr(self, HN_NAME("gen"), manager);
        return hn::call_method(manager, HN_NAME("__enter__"));
    }
    py::object exit = attr(attr(self, HN_NAME("gen")), HN_NAME("__exit__"));
    return hn::call_args(exit, args);
}

py::object generator_post(py::handle self) {
    if (!hn::getattr_opt(self, HN_NAME("gen")))
        hn::raise(PyExc_RuntimeError, "Must run PreContextProcessor before PostContextProcessor");
    hn::call(S.switch_to_exit, {self});
    return py::reinterpret_borrow<py::object>(self);
}

py::object make_kind(py::handle m, const char *name, py::handle base, const char *kind, const char *doc) {
    py::dict ns;
    if (kind) ns[harnit::kContextType] = kind;
    return hn::new_class(m, name, py::make_tuple(base), ns, doc);
}

}  // namespace

HN_MODULE(wrappers, m, S) {
    m.attr(harnit::kInfra) = true;
    m.attr("contextmanager") = hn::import("contextlib").attr("contextmanager");
    m.attr("utils") = hn::import("zelvo.harnit.utils");
    m.attr("Source") = hn::import("zelvo.harnit.base").attr("Source");
    py::object bases = hn::import("zelvo.harnit.processors.bases");
    m.attr("BaseProcessor") = bases.attr("BaseProcessor");
    S.switch_to_exit = hn::keep(bases.attr("_switch_to_exit"));

    py::dict ns;
    ns["processor_type"] = "Processor";
    py::object base = hn::new_class(m, "BaseFuncProcessor", py::make_tuple(m.attr("BaseProcessor")), ns,
                                    "BaseFuncProcessor\n\nBase class used to wrap function based processors");
    S.BaseFuncProcessor = hn::keep(base);  // kept for the life of the process
    hn::def_fast<&func_init>(base, "__init__", "*args, func, index, section, name=None, **kwargs");
    hn::def_fast<&func_call>(base, "__call__", "*args, **parameters",
                             "Run the function with its parameters bound by name; returns what it returned.");

    make_kind(m, "PreProcessor", base, "PreProcessor", "PreProcessor\n\nClass that wraps function-based pre-processors");
    make_kind(m, "PostProcessor", base, "PostProcessor",
              "PostProcessor\n\nClass that wraps function-based post-processors");
    py::object exc = make_kind(m, "ExceptionProcessor", base, "ExceptionProcessor",
                               "ExceptionProcessor\n\nClass that wraps function-based exception-processors");
    hn::def_fast<&exception_call>(exc, "__call__", "exc_type, exc_value, exc_traceback",
                                  "Run the function with the section's exception; returns what it returned.");

    py::object gen = make_kind(m, "GeneratorContextProcessor", base, "PreContextProcessor",
                               "GeneratorContextProcessor\n\n"
                               "class that wraps function-based context processors using the contextmanger");
    S.GeneratorContextProcessor = hn::keep(gen);  // kept for the life of the process
    hn::def_fast<&generator_init>(gen, "__init__",
                                  "*args, func, index, section, name=None, report=None, parameters=None, **kwargs");
    hn::def_fast<&generator_call>(gen, "__call__", "*args, **kwargs",
                                  "Enter phase: run the generator up to its yield and return the\n"
                                  "yielded value.  Exit phase: leave the context manager with the\n"
                                  "positional arguments and return what leaving returned.");
    hn::def_fast<&generator_post>(gen, "post_context", "",
                                  "Switch to the exit phase; returns the processor itself.");
}
