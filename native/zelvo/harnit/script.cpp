// zelvo.harnit.script: TestScript, the loaded test-script module of one run:
// its identity and report node, its root parameter scope, the global
// processors, the uid and group filters, the datafile, the random probant
// order, and the run of its top-level items.
#include <harnit/layer.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *TestScript = nullptr;
    // read at call time: module attributes a test or a user may patch
    hn::Global CommonCleanup{this, "CommonCleanup"};
    hn::Global CommonSetup{this, "CommonSetup"};
    hn::Global DatafileError{this, "DatafileError"};
    hn::Global DatafileLoader{this, "DatafileLoader"};
    hn::Global discover_global_processors{this, "discover_global_processors"};
    hn::Global discover_parameters{this, "discover_parameters"};
    hn::Global executer{this, "executer"};
    hn::Global FlexImporter{this, "FlexImporter"};
    hn::Global inspect{this, "inspect"};
    hn::Global INTERNAL_PARAMS{this, "INTERNAL_PARAMS"};
    hn::Global lobrun_runtime{this, "lobrun_runtime"};
    hn::Global logger{this, "logger"};
    hn::Global MODULE_PREFIX{this, "MODULE_PREFIX"};
    hn::Global random{this, "random"};
    hn::Global results{this, "results"};
    hn::Global runtime{this, "runtime"};
    hn::Global sys{this, "sys"};
    hn::Global weakref{this, "weakref"};
} S;

const char *kScriptDoc =
    "Wraps a test-script module for one run.\n\n"
    "Holds the module, its source file, the script's uid and report node, the\n"
    "root parameter scope (with the internal parameter `testscript`), the\n"
    "global processors, the uid and group filters and the random probant\n"
    "order. Calling it runs the script's top-level items (common setup,\n"
    "probants, common cleanup) and returns the rolled-up result.";

// ---------------------------------------------------------------- helpers
py::object pop(py::handle mapping, py::handle key) {
    // The default is a new empty dict, so a section absent from the datafile applies nothing:
    // update() receives {} and the probant loop runs zero times. Removing the key also keeps it
    // out of the last pass of script_apply_data, which turns leftovers into module attributes.
    return mapping.attr(HN_NAME("pop"))(key, py::dict());
}

// `format` with each %S filled in by the text (str) of an object, kept as a
// Python string: paths need not be valid UTF-8 (undecodable file names).
template <class... Objects> py::str format(const char *templ, Objects... objects) {
    // The template must hold one %S per object, in the same order, because a C varargs call cannot
    // check this. %S runs the object's own str(), which may raise; the null result then carries
    // that exception on.
    PyObject *text = PyUnicode_FromFormat(templ, objects.ptr()...);
    if (!text) hn::throw_error();
    return py::reinterpret_steal<py::str>(text);
}

// The job runner is optional: without it, its run-time object stands in
// empty (no testbed, no arguments), as discovery's does.
py::object job_runner_runtime() {
    py::object runtime = harnit::import_optional("zelvo.lobrun", "runtime");
    if (runtime) return runtime;
    py::object namespace_ = hn::import("types").attr("SimpleNamespace");
    // Both attributes must exist here: script_load_datafile reads `testbed` and script_apply_data
    // reads `args` without a fallback. The empty namespace in `args` makes the optional lookup of
    // `tazzo_override_uid` find nothing, so no uid is replaced.
    return hn::call_kw(namespace_, {}, {{HN_NAME("testbed"), py::none()}, {HN_NAME("args"), namespace_()}});
}

// Both paths raise LookupError. With hide_context the error is raised from None, so a traceback
// does not show an earlier exception as its context.
[[noreturn]] void raise_not_defined(py::handle what, py::handle source, bool hide_context) {
    py::str message = format("Section '%S' is not defined in testscript '%S'", what, source);
    py::object error = py::handle(PyExc_LookupError)(message);
    if (hide_context) hn::raise_from(error, py::none());
    hn::raise(py::none(), error);
}

// ---------------------------------------------------------------- TestScript
void script_init(py::handle self, py::handle module, py::handle uid, py::handle reporter) {
    hn::set_attr(self, HN_NAME("module"), module);
    py::object source = hn::source_file(self.attr(HN_NAME("module")));
    hn::set_attr(self, HN_NAME("source"), source);

    py::dict kwargs;
    kwargs[HN_NAME("uid")] = hn::truthy(uid) ? py::reinterpret_borrow<py::object>(uid)
                                             : py::object(module.attr(HN_NAME("__name__")));
    kwargs[HN_NAME("description")] = module.attr(HN_NAME("__doc__"));
    if (hn::truthy(reporter)) kwargs[HN_NAME("reporter")] = reporter.attr(HN_NAME("child"))(self);
    hn::super(S.TestScript, self).attr(HN_NAME("__init__"))(**kwargs);

    hn::set_attr(self, HN_NAME("uids"), py::none());
    hn::set_attr(self, HN_NAME("groups"), py::none());
    hn::set_attr(self, HN_NAME("parameters"), S.discover_parameters()(module));
    hn::set_attr(self, HN_NAME("processors"),
                 S.discover_global_processors()(module));
    py::object proxy = S.weakref().attr(HN_NAME("proxy"))(self);
    self.attr(HN_NAME("parameters"))
        .attr(HN_NAME("internal"))
        .attr(HN_NAME("update"))(py::arg("testscript") = proxy);
    hn::set_attr(self, HN_NAME("random"), py::none());
    hn::set_attr(self, HN_NAME("script_type"), py::str("harnit"));
}

py::object script_from_source(py::handle cls, py::handle testable, py::handle uid,
                              py::handle reporter) {
    py::object importer = S.FlexImporter()(S.MODULE_PREFIX());
    py::object module = importer.attr(HN_NAME("load"))(testable);
    return cls(module, py::arg("uid") = uid, py::arg("reporter") = reporter);
}

py::object script_iter(py::handle self) {
    // the registry entry is read on every iteration, also when the script
    // carries its own discoverer
    return harnit::discovered(self, S.runtime(), HN_NAME("script"));
}

// Whether the script's filters let the top-level `item` run.
bool admitted(py::handle self, py::handle item) {
    py::object uids = self.attr(HN_NAME("uids"));
    if (hn::truthy(uids) && !hn::truthy(uids(item.attr(HN_NAME("uid"))))) return false;

    py::tuple commons = py::make_tuple(S.CommonSetup(), S.CommonCleanup());
    if (hn::isinstance(item, commons)) return true;
    py::object groups = self.attr(HN_NAME("groups"));
    if (!hn::truthy(groups)) return true;
    py::object names = hn::getattr_opt(item, HN_NAME("groups"));
    if (!names) return false;
    PyObject *args = PySequence_Tuple(names.ptr());
    if (!args) hn::throw_error();
    PyObject *verdict = PyObject_Call(groups.ptr(), args, nullptr);
    Py_DECREF(args);
    if (!verdict) hn::throw_error();
    return hn::truthy(py::reinterpret_steal<py::object>(verdict));
}

void run_item(py::handle self, py::handle item) {
    try {
        harnit::within(item, [&] {
            S.executer().attr(HN_NAME("execute"))(item);
            py::object runtime = S.runtime();
            hn::set_attr(self, HN_NAME("uids"), runtime.attr(HN_NAME("uids")));
            hn::set_attr(self, HN_NAME("groups"), runtime.attr(HN_NAME("groups")));
        });
    } catch (py::error_already_set &e) {
        py::object exc = e.value();
        harnit::Outcome outcome = harnit::classify(exc, harnit::Level::top_item);
        if (!outcome.swallow) throw;
        py::object kind = S.results().attr(harnit::result_name(outcome.kind));
        hn::set_attr(item, HN_NAME("result"), harnit::outcome_result(outcome, kind, exc));
    }
}

py::object script_call(py::handle self, py::dict parameters) {
    try {
        py::dict internal;
        for (py::handle name : S.INTERNAL_PARAMS())
            if (parameters.contains(name)) internal[name] = parameters[name];
        py::object scope = self.attr(HN_NAME("parameters"));
        scope.attr(HN_NAME("internal")).attr(HN_NAME("update"))(internal);
        scope.attr(HN_NAME("update"))(parameters);

        // one item at a time: the discoverer makes the next item only after
        // the one before it has run
        PyObject *iterator = PyObject_GetIter(self.ptr());
        if (!iterator) hn::throw_error();
        py::object items = py::reinterpret_steal<py::object>(iterator);
        while (true) {
            PyObject *next = PyIter_Next(items.ptr());
            if (!next) {
                if (PyErr_Occurred()) hn::throw_error();
                break;
            }
            py::object item = py::reinterpret_steal<py::object>(next);
            if (admitted(self, item)) run_item(self, item);
        }
    } catch (py::error_already_set &e) {
        py::object exc = e.value();
        harnit::Outcome outcome = harnit::classify(exc, harnit::Level::script);
        if (!outcome.swallow) throw;
        py::object kind = S.results().attr(harnit::result_name(outcome.kind));
        hn::set_attr(self, HN_NAME("result"), harnit::outcome_result(outcome, kind, exc));
    }
    return self.attr(HN_NAME("result"));
}

void script_randomize(py::handle self, py::handle flag, py::handle seed) {
    if (!hn::truthy(flag)) return;
    py::object random = S.random();
    py::object value = py::reinterpret_borrow<py::object>(seed);
    if (value.is_none())
        value = random.attr(HN_NAME("randint"))(0, S.sys().attr(HN_NAME("maxsize")));
    hn::set_attr(self, HN_NAME("random"), random.attr(HN_NAME("Random"))(value));
    S.logger()
        .attr(HN_NAME("info"))(format("Probant randomization is enabled, seed: %S", value));
}

void script_load_datafile(py::handle self, py::handle datafile) {
    hn::set_attr(self, HN_NAME("datafile"), datafile);
    py::object loader = S.DatafileLoader()(
        py::arg("testbed") = S.lobrun_runtime().attr(HN_NAME("testbed")));
    try {
        py::object data = loader.attr(HN_NAME("load"))(self.attr(HN_NAME("datafile")));
        self.attr(HN_NAME("apply_data"))(data);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object error = S.DatafileError()(
            format("Failed to load & apply datafile '%S'", datafile));
        hn::raise_from(error, e.value());
    }
}

// The first class (by attribute name) of the script's own file that
// derives from `base`, or null.
py::object own_class(py::handle self, py::handle base) {
    py::object inspect = S.inspect();
    py::object isclass = inspect.attr(HN_NAME("isclass"));
    py::object getsourcefile = inspect.attr(HN_NAME("getsourcefile"));
    py::object source = self.attr(HN_NAME("source"));
    py::object members = inspect.attr(HN_NAME("getmembers"))(self.attr(HN_NAME("module")));
    for (py::handle member : members) {
        py::object value = py::reinterpret_borrow<py::object>(member)[py::int_(1)];
        if (!hn::truthy(isclass(value))) continue;
        py::object file;
        try {
            file = getsourcefile(value);
        } catch (py::error_already_set &e) {
            // built-in classes and classes without a file of their own
            if (!e.matches(PyExc_Exception)) throw;
            continue;
        }
        int differs = PyObject_RichCompareBool(file.ptr(), source.ptr(), Py_NE);
        if (differs < 0) hn::throw_error();
        if (differs) continue;
        if (hn::issubclass(value, base)) return value;
    }
    return py::object();
}

void script_apply_data(py::handle self, py::handle data) {
    py::object parameters = self.attr(HN_NAME("parameters"));
    parameters.attr(HN_NAME("update"))(pop(data, HN_NAME("parameters")));

    py::object processors = self.attr(HN_NAME("processors"));
    processors.attr(HN_NAME("update"))(pop(data, HN_NAME("processors")));

    struct Common {
        py::handle key;
        py::handle base_name;
    };
    const Common commons[] = {{HN_NAME("common_setup"), HN_NAME("CommonSetup")},
                              {HN_NAME("common_cleanup"), HN_NAME("CommonCleanup")}};
    for (const Common &common : commons) {
        if (!hn::contains(data, common.key)) continue;
        py::object target = own_class(self, S.global(common.base_name));
        if (!target) raise_not_defined(common.key, self.attr(HN_NAME("source")), false);
        py::object value = data.attr(HN_NAME("pop"))(common.key);
        target.attr(HN_NAME("apply_data"))(value);
    }

    py::object probants = pop(data, HN_NAME("probants"));
    py::object module = self.attr(HN_NAME("module"));
    for (py::handle entry : probants.attr(HN_NAME("items"))()) {
        py::object pair = py::reinterpret_borrow<py::object>(entry);
        py::object name = pair[py::int_(0)];
        py::object probant = hn::getattr_opt(module, name);
        if (!probant) raise_not_defined(name, self.attr(HN_NAME("source")), true);
        probant.attr(HN_NAME("apply_data"))(pair[py::int_(1)]);

        py::object tazzo_uid = hn::getattr_opt(probant, HN_NAME("tazzo_uid"));
        if (!tazzo_uid || !hn::truthy(tazzo_uid)) continue;
        py::object args = S.lobrun_runtime().attr(HN_NAME("args"));
        py::object override_uid = hn::getattr_opt(args, HN_NAME("tazzo_override_uid"));
        if (!override_uid || !hn::truthy(override_uid)) continue;
        hn::set_attr(probant, HN_NAME("uid"), tazzo_uid);
    }

    for (py::handle entry : data.attr(HN_NAME("items"))()) {
        py::object pair = py::reinterpret_borrow<py::object>(entry);
        hn::set_attr(module, pair[py::int_(0)], pair[py::int_(1)]);
    }
}

}  // namespace

HN_MODULE(script, m, S) {
    m.attr(harnit::kInfra) = true;
    for (const char *name : {"sys", "logging", "weakref"}) m.attr(name) = hn::import(name);
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    m.attr("MODULE_PREFIX") = py::str("zelvo.harnit.testscript.");
    py::list internal_params;
    internal_params.append(py::str("testbed"));
    m.attr("INTERNAL_PARAMS") = internal_params;

    m.attr("results") = hn::import("zelvo.results");
    m.attr("FlexImporter") = hn::import("zelvo.utils.import_utils").attr("FlexImporter");
    m.attr("DuplicateIDError") = hn::import("zelvo.reporter.exceptions").attr("DuplicateIDError");
    m.attr("lobrun_runtime") = job_runner_runtime();
    m.attr("executer") = hn::import("zelvo.harnit.executer");
    py::object TestItem = hn::import("zelvo.harnit.base").attr("TestItem");
    m.attr("TestItem") = TestItem;
    py::object commons = hn::import("zelvo.harnit.commons");
    m.attr("CommonSetup") = commons.attr("CommonSetup");
    m.attr("CommonCleanup") = commons.attr("CommonCleanup");
    m.attr("discover_parameters") = hn::import("zelvo.harnit.parameters").attr("discover_parameters");
    m.attr("discover_global_processors") =
        hn::import("zelvo.harnit.processors").attr("discover_global_processors");
    m.attr("DatafileError") = hn::import("zelvo.harnit.exceptions").attr("DatafileError");
    m.attr("runtime") = hn::import("zelvo.harnit.runtime");
    // inspect and random cost milliseconds to import, the datafile loader is
    // asked for only when a script is given its datafile: loaded on first use
    hn::def_lazy_attrs(m, {{"inspect", "inspect"},
                           {"random", "random"},
                           {"DatafileLoader", "zelvo.harnit.datafile", "DatafileLoader"}});

    py::object cls = hn::new_class(m, "TestScript", py::make_tuple(TestItem), py::dict(), kScriptDoc);
    S.TestScript = hn::keep(cls);
    hn::def_fast<&script_init>(cls, "__init__", "module, uid=None, reporter=None");
    hn::def_classmethod_fast<&script_from_source>(
        cls, "from_source", "testable, uid=None, reporter=None",
        "Import `testable` (a file path, a module, the name of a loaded module or\n"
        "an absolute module path) and return a TestScript for it.");
    hn::def_fast<&script_iter>(cls, "__iter__", "");
    hn::def_fast<&script_call>(cls, "__call__", "**parameters",
                               "Run the script's top-level items; every keyword becomes a script\n"
                               "parameter. Returns the script's result.");
    hn::def_fast<&script_randomize>(cls, "randomize", "flag, seed=None",
                                    "Put the probants in a random order seeded with `seed` (drawn\n"
                                    "when None) when `flag` is true.");
    hn::def_fast<&script_load_datafile>(cls, "load_datafile", "datafile",
                                        "Load `datafile` (None: no datafile) and apply it.");
    hn::def_fast<&script_apply_data>(
        cls, "apply_data", "data",
        "Apply a datafile mapping: parameters, processors, common_setup,\n"
        "common_cleanup, probants, then every other key as a module attribute.\n"
        "Removes the keys it handles from `data`.");
}
