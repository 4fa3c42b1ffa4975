// zelvo.harnit.processors.bases: the base classes of processor items.
//
// Every processor that runs around a section is a run item of its own whose
// parent is that section.  `BaseProcessor` gives it its uid (kind, hyphen,
// index), a steps object of its own, the report flag, the internal
// parameters `section`, `processor` and `steps` (weak proxies), the
// processor-level result methods, which raise the processor signals, and
// the report context the handler opens and closes.  `BaseContextProcessor`
// is the base of class-based context processors: one object runs its enter
// hook before the section and, once switched with `post_context()`, its exit
// hook after it.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *BaseProcessor = nullptr;
    PyObject *BaseContextProcessor = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global cfg{this, "cfg"};
    hn::Global CFG_PROCESSORS_REPORT{this, "CFG_PROCESSORS_REPORT"};
    hn::Global DEFAULT_PROCESSORS_REPORT{this, "DEFAULT_PROCESSORS_REPORT"};
    hn::Global signals{this, "signals"};
    hn::Global Steps{this, "Steps"};
    hn::Global TestItem{this, "TestItem"};
} S;

const char *kContextDoc =
    "BaseContextProcessor\n\n"
    "Base class for context processors: users derive their context-based\n"
    "processor classes from it and override `__enter__` (run before the\n"
    "section) and `__exit__` (run after it, or when it raised).";

py::object weak_proxy(py::handle obj) { return hn::steal(PyWeakref_NewProxy(obj.ptr(), nullptr)); }

// kwargs for a call: the given pairs first, then every entry of `extra`; a
// name given twice is the interpreter's TypeError.
py::dict merged_kwargs(std::initializer_list<hn::KwArg> first, py::handle extra, const char *callee) {
    py::dict kwargs;
    for (const hn::KwArg &kv : first)
        if (PyDict_SetItem(kwargs.ptr(), kv.first.ptr(), kv.second.ptr()) < 0) hn::throw_error();
    if (!extra || extra.is_none()) return kwargs;
    for (auto item : py::reinterpret_borrow<py::dict>(extra)) {
        int rc = PyDict_Contains(kwargs.ptr(), item.first.ptr());
        if (rc < 0) hn::throw_error();
        if (rc) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%S'", callee,
                         item.first.ptr());
            hn::throw_error();
        }
        if (PyDict_SetItem(kwargs.ptr(), item.first.ptr(), item.second.ptr()) < 0) hn::throw_error();
    }
    return kwargs;
}

// The uid text of a processor: its kind, a hyphen and its index in decimal.
py::object uid_text(py::handle self, py::handle index) {
    py::object kind = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME(harnit::kContextType).ptr()));
    py::object number = PyLong_CheckExact(index.ptr()) ? py::reinterpret_borrow<py::object>(index)
                                                       : hn::steal(PyNumber_Long(index.ptr()));
    return hn::steal(PyUnicode_FromFormat("%S-%S", kind.ptr(), number.ptr()));
}

void base_init(py::handle self, py::handle index, py::handle section, py::dict kwargs) {
    py::object init = hn::super(S.BaseProcessor, self).attr(HN_NAME("__init__"));
    py::dict call_kwargs = merged_kwargs({{HN_NAME("uid"), py::none()}, {HN_NAME("parent"), section}},
                                         kwargs, "TestItem.__init__");
    hn::call_args(init, py::tuple(), call_kwargs);

    hn::set_attr(self, HN_NAME("index"), index);
    hn::set_attr(self, HN_NAME("uid"), uid_text(self, index));
    hn::set_attr(self, HN_NAME("returned"), py::none());
    py::object steps = hn::call_kw(S.Steps(), {}, {{HN_NAME("parent"), self}});
    hn::set_attr(self, HN_NAME("steps"), steps);

    // The report flag: the processor's `__report__`, else its `report`,
    // else the configuration.  Having the attribute decides, not its value.
    py::object report = hn::call_method(S.cfg(), HN_NAME("get"),
                                        {S.CFG_PROCESSORS_REPORT(),
                                         S.DEFAULT_PROCESSORS_REPORT()});
    if (py::object own = hn::getattr_opt(self, HN_NAME("report"))) report = own;
    if (py::object marked = hn::getattr_opt(self, HN_NAME(harnit::kReport))) report = marked;
    hn::set_attr(self, HN_NAME("report"), report);
    if (!hn::truthy(report)) hn::set_attr(steps, HN_NAME("report"), py::bool_(false));

    py::object parent = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("parent").ptr()));
    py::object values[3] = {weak_proxy(parent), weak_proxy(self), weak_proxy(steps)};
    py::handle names[3] = {HN_NAME("section"), HN_NAME("processor"), HN_NAME("steps")};
    py::object parameters = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("parameters").ptr()));
    py::object internal = hn::steal(PyObject_GetAttr(parameters.ptr(), HN_NAME("internal").ptr()));
    // the map's internal chain writes into the processor's own scope first
    py::object maps = hn::getattr_opt(internal, HN_NAME("maps"));
    if (maps && PyList_CheckExact(maps.ptr()) && PyList_GET_SIZE(maps.ptr()) > 0 &&
        PyDict_CheckExact(PyList_GET_ITEM(maps.ptr(), 0))) {
        PyObject *own = PyList_GET_ITEM(maps.ptr(), 0);
        for (int i = 0; i < 3; ++i)
            if (PyDict_SetItem(own, names[i].ptr(), values[i].ptr()) < 0) hn::throw_error();
    } else {
        hn::call_method_kw(internal, HN_NAME("update"), {},
                           {{names[0], values[0]}, {names[1], values[1]}, {names[2], values[2]}});
    }
}

constexpr const char *kSignalNames[] = {"ProcessorAbortedSignal", "ProcessorBlockedSignal",
                                        "ProcessorErroredSignal", "ProcessorFailedSignal",
                                        "ProcessorPassedSignal",  "ProcessorPassxSignal",
                                        "ProcessorSkippedSignal"};
constexpr const char *kResultMethods[] = {"aborted", "blocked", "errored", "failed",
                                          "passed",  "passx",   "skipped"};
constexpr const char *kResultDocs[] = {
    "End this processor's run with the result aborted.", "End this processor's run with the result blocked.",
    "End this processor's run with the result errored.", "End this processor's run with the result failed.",
    "End this processor's run with the result passed.",  "End this processor's run with the result passx.",
    "End this processor's run with the result skipped."};

template <int K>
void raise_signal(py::handle, py::handle reason, py::handle data, py::handle from_exception) {
    py::object cls = S.signals().attr(HN_NAME(kSignalNames[K]));
    py::object signal =
        hn::call_kw(cls, {reason}, {{HN_NAME("data"), data}, {HN_NAME("from_exception"), from_exception}});
    hn::raise(py::none(), signal);
}

template <int K> void def_result_method(py::handle cls) {
    hn::def_static_fast<&raise_signal<K>>(cls, kResultMethods[K], "reason=None, *, data=None, from_exception=None",
                                          kResultDocs[K]);
}

// The report context: the item base's own entry and exit, never the
// object's `__enter__`/`__exit__` (on a context processor, its hooks).
void start_report(py::handle self) {
    py::object enter = hn::steal(PyObject_GetAttr(S.TestItem().ptr(), HN_NAME("__enter__").ptr()));
    hn::call(enter, {self});
}

void stop_report(py::handle self, py::handle exc_type, py::handle exc_value, py::handle exc_traceback) {
    py::object exit = hn::steal(PyObject_GetAttr(S.TestItem().ptr(), HN_NAME("__exit__").ptr()));
    hn::call(exit, {self, exc_type, exc_value, exc_traceback});
}

// ------------------------------------------------------ context processors
void context_init(py::handle self, py::handle index, py::handle section, py::handle name, py::dict kwargs) {
    py::object shown = py::reinterpret_borrow<py::object>(name);
    if (name.is_none() || !hn::truthy(name))
        shown = hn::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self.ptr())),
                                           HN_NAME("__name__").ptr()));
    hn::set_attr(self, HN_NAME("name"), shown);
    base_init(self, index, section, kwargs);
    hn::set_attr(self, HN_NAME("section"), section);
    hn::set_attr(self, HN_NAME("_pre_call"), py::bool_(true));
}

py::object context_call(py::handle self, py::tuple args, py::dict kwargs) {
    if (PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        py::object parameters = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("parameters").ptr()));
        hn::call_method(parameters, HN_NAME("update"), {kwargs});
    }
    py::object pre = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("_pre_call").ptr()));
    if (hn::truthy(pre)) return hn::call_method(self, HN_NAME("__enter__"));
    py::object exit = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("__exit__").ptr()));
    return hn::call_args(exit, args);
}

void context_enter(py::handle) {}

void context_exit(py::handle, py::handle, py::handle, py::handle) {}

// Moves a processor to its exit phase: kind PostContextProcessor on the
// object, the uid rebuilt from it, no result yet, calls run the exit part.
void switch_to_exit(py::handle, py::handle processor) {
    py::dict d = hn::instance_dict(processor);
    if (PyDict_SetItem(d.ptr(), HN_NAME(harnit::kContextType).ptr(), HN_NAME("PostContextProcessor").ptr()) < 0)
        hn::throw_error();
    py::object index = hn::steal(PyObject_GetAttr(processor.ptr(), HN_NAME("index").ptr()));
    hn::set_attr(processor, HN_NAME("uid"), uid_text(processor, index));
    hn::set_attr(processor, HN_NAME("result"), py::none());
    hn::set_attr(processor, HN_NAME("_pre_call"), py::bool_(false));
}

py::object context_post(py::handle self) {
    switch_to_exit(py::handle(), self);
    return py::reinterpret_borrow<py::object>(self);
}

}  // namespace

HN_MODULE(bases, m, S) {
    m.attr(harnit::kInfra) = true;
    // The configuration mapping, imported when a processor first reads it:
    // the package loads (and so does every module importing it) also where
    // no configuration package is installed; building a processor there
    // fails with the ImportError.
    hn::def_lazy_attrs(m, {{"cfg", "zelvo.configuration", "configuration"}});
    m.attr("CFG_PROCESSORS_REPORT") = "harnit.processors.report";
    m.attr("DEFAULT_PROCESSORS_REPORT") = false;
    py::object base = hn::import("zelvo.harnit.base");
    m.attr("TestItem") = base.attr("TestItem");
    m.attr("TestableMeta") = base.attr("TestableMeta");
    m.attr("Steps") = hn::import("zelvo.harnit.steps").attr("Steps");
    m.attr("signals") = hn::import("zelvo.harnit.processors.signals");
    hn::def_function<&switch_to_exit>(m, "_switch_to_exit", "processor, /");

    py::dict ns;
    ns[harnit::kContextType] = "Processor";
    py::object processor =
        hn::new_class(m, "BaseProcessor", py::make_tuple(m.attr("TestItem")), ns, "BaseProcessor");
    S.BaseProcessor = hn::keep(processor);  // kept for the life of the process
    // processor items are recognised by this class (the run state's seam)
    hn::set_attr(hn::import("zelvo.harnit.runtime"), HN_NAME("processor_base"), processor);
    hn::def_fast<&base_init>(processor, "__init__", "*, index, section, **kwargs");
    def_result_method<0>(processor);
    def_result_method<1>(processor);
    def_result_method<2>(processor);
    def_result_method<3>(processor);
    def_result_method<4>(processor);
    def_result_method<5>(processor);
    def_result_method<6>(processor);
    hn::def_fast<&start_report>(processor, "start_report", "", "Open this processor's report context.");
    hn::def_fast<&stop_report>(processor, "stop_report", "exc_type=None, exc_value=None, exc_traceback=None",
                               "Close this processor's report context.");

    py::dict cns;
    cns[harnit::kContextType] = "PreContextProcessor";
    py::object context = hn::new_class(m, "BaseContextProcessor", py::make_tuple(processor), cns, kContextDoc,
                                       m.attr("TestableMeta"));
    S.BaseContextProcessor = hn::keep(context);  // kept for the life of the process
    hn::def_fast<&context_init>(context, "__init__", "index, section, name=None, **kwargs");
    hn::def_fast<&context_call>(context, "__call__", "*args, **kwargs",
                                "Run the part of the current phase: the enter hook, or after\n"
                                "post_context() the exit hook with the positional arguments.");
    hn::def_fast<&context_enter>(context, "__enter__", "", "The enter hook: runs before the section.");
    hn::def_fast<&context_exit>(context, "__exit__", "exc_type, exc_value, exc_traceback",
                                "The exit hook: runs after the section, or when it raised.");
    hn::def_fast<&context_post>(context, "post_context", "",
                                "Switch to the exit phase; returns the processor itself.");
}
