// zelvo.harnit.discovery: the discoverers that find, validate and order the
// sections of a test script, a probant or a common section, and the
// expansion of every discovered object into its section instances (one per
// loop iteration, or a first run followed by its retries).
//
// Section instances are made lazily, one per request: the consumers run
// each instance before they ask for the next, so every retry decision sees
// the result of the run before it.
#include <hn/core.hpp>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

PyObject *g_module = nullptr;   // this module: names are read from it at call time
PyObject *g_default = nullptr;  // _DEFAULT, the "argument not given" marker

hn::Lazy g_sorted{"builtins", "sorted"};
hn::Lazy g_attrgetter{"operator", "attrgetter"};
hn::Lazy g_Mapping{"collections.abc", "Mapping"};
PyObject *g_by_source = nullptr;  // operator.attrgetter("source")

const char *kClosedPrematurely = "retry generator was closed prematurely.";

py::object global(py::handle name) { return hn::modattr(g_module, name); }

py::object attr_of(py::handle module_name, py::handle name) {
    return global(module_name).attr(name);
}

py::object by_source() {
    if (!g_by_source) g_by_source = py::handle(g_attrgetter.get())("source").release().ptr();
    return py::reinterpret_borrow<py::object>(g_by_source);
}

py::object new_list_sorted_by_source(py::handle items) {
    return hn::call_kw(g_sorted.get(), {items}, {{HN_NAME("key"), by_source()}});
}

py::object format2(const char *templ, py::handle a, py::handle b) {
    PyObject *s = PyUnicode_FromFormat(templ, a.ptr(), b.ptr());
    if (!s) hn::throw_error();
    return py::reinterpret_steal<py::object>(s);
}

bool is_default(py::handle value) { return value.ptr() == g_default; }

// ------------------------------------------------------ shared functions

// Hands out the values of the public members of a target, by member name.
struct PublicMembers final : hn::GenBody {
    py::object target;
    py::object pairs;  // iterator over inspect.getmembers(target)

    explicit PublicMembers(py::handle t) : target(py::reinterpret_borrow<py::object>(t)) {}

    Step resume(py::handle) override {
        if (!pairs) {
            py::object members = global(HN_NAME("inspect")).attr(HN_NAME("getmembers"))(target);
            PyObject *it = PyObject_GetIter(members.ptr());
            if (!it) hn::throw_error();
            pairs = py::reinterpret_steal<py::object>(it);
        }
        for (;;) {
            PyObject *next = PyIter_Next(pairs.ptr());
            if (!next) {
                if (PyErr_Occurred()) hn::throw_error();
                return finish();
            }
            py::object pair = py::reinterpret_steal<py::object>(next);
            PyObject *items = PySequence_Tuple(pair.ptr());
            if (!items) hn::throw_error();
            py::object tuple = py::reinterpret_steal<py::object>(items);
            if (PyTuple_GET_SIZE(items) != 2) {
                PyErr_Format(PyExc_ValueError, "expected 2 values to unpack (got %zd)",
                             PyTuple_GET_SIZE(items));
                hn::throw_error();
            }
            py::handle name = PyTuple_GET_ITEM(items, 0);
            bool hidden;
            if (PyUnicode_Check(name.ptr()))
                hidden = PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
            else
                hidden = hn::truthy(name.attr(HN_NAME("startswith"))("_"));
            if (hidden) continue;
            return yield(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(items, 1)));
        }
    }

    int traverse(visitproc visit, void *arg) override {
        HN_VISIT(target);
        HN_VISIT(pairs);
        return 0;
    }
};

py::object iter_public_members(py::handle, py::handle target) {
    return hn::make_generator(std::make_unique<PublicMembers>(target), "_iter_public_members",
                              "_iter_public_members");
}

bool is_harnit_item_class(py::handle, py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    return hn::issubclass(obj, attr_of(HN_NAME("base"), HN_NAME("TestItem")));
}

bool has_harnit_testcls(py::handle, py::handle obj) {
    py::object testcls = hn::getattr_opt(obj, HN_NAME("__testcls__"));
    if (!testcls) testcls = py::none();
    return hn::truthy(global(HN_NAME("_is_harnit_item_class"))(testcls));
}

py::object defined_in_target_source(py::handle, py::handle obj, py::handle target) {
    try {
        py::object file = global(HN_NAME("inspect")).attr(HN_NAME("getsourcefile"))(obj);
        py::object source = target.attr(HN_NAME("source"));
        // An object without a source file (a class made in native code, a
        // built-in) is never one of the script's own.
        if (file.is_none()) return py::bool_(false);
        PyObject *eq = PyObject_RichCompare(file.ptr(), source.ptr(), Py_EQ);
        if (!eq) hn::throw_error();
        return py::reinterpret_steal<py::object>(eq);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::bool_(false);
    }
}

py::object unique_section_message(py::handle, py::handle obj) {
    py::object cls;
    if (PyType_Check(obj.ptr())) {
        cls = py::reinterpret_borrow<py::object>(obj);
    } else {
        cls = hn::getattr_opt(obj, HN_NAME("__testcls__"));
        if (!cls) cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    }
    if (!PyType_Check(cls.ptr()))
        cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));

    if (hn::issubclass(cls, attr_of(HN_NAME("commons"), HN_NAME("CommonSetup"))))
        return py::str("CommonSetup section is unique to each testscript. Caught duplicate definitions: %s, %s");
    if (hn::issubclass(cls, attr_of(HN_NAME("commons"), HN_NAME("CommonCleanup"))))
        return py::str("CommonCleanup section is unique to each testscript. Caught duplicate definitions: %s, %s");
    if (hn::issubclass(cls, attr_of(HN_NAME("sections"), HN_NAME("SetupSection"))))
        return py::str("Setup section is unique per Probant. Caught duplicate definitions: %s, %s");
    if (hn::issubclass(cls, attr_of(HN_NAME("sections"), HN_NAME("CleanupSection"))))
        return py::str("Cleanup section is unique per Probant. Caught duplicate definitions: %s, %s");
    py::object name = py::str(cls.attr(HN_NAME("__name__"))).attr(HN_NAME("replace"))("Section", "");
    return py::str("%s section is unique per Probant. Caught duplicate definitions: %%s, %%s")
        .attr(HN_NAME("__mod__"))(name);
}

py::object unique_section(py::handle, py::handle current, py::handle obj) {
    if (current.is_none()) return py::reinterpret_borrow<py::object>(obj);
    py::object templ = global(HN_NAME("_unique_section_message"))(obj);
    py::object text = templ.attr(HN_NAME("__mod__"))(py::make_tuple(current, obj));
    hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("MultiSectionError")), text);
}

// Gives an inherited section method without a definition place one, so it
// can be sorted with the sections of the class itself.
void give_source(py::handle member) {
    if (!PyMethod_Check(member.ptr())) return;
    py::handle function = PyMethod_GET_FUNCTION(member.ptr());
    if (hn::getattr_opt(function, HN_NAME("source"))) return;
    py::handle objcls = reinterpret_cast<PyObject *>(Py_TYPE(member.ptr()));
    py::object source = attr_of(HN_NAME("base"), HN_NAME("Source"))(member, py::arg("objcls") = objcls);
    hn::set_attr(function, HN_NAME("source"), source);
}

// ------------------------------------------------ loop and retry expansion

bool is_retry_setting(py::handle key) {
    static const char *const kSettings[] = {"retries", "retry_wait", "sections", "section_results",
                                            "probants"};
    if (!PyUnicode_Check(key.ptr())) return false;
    for (const char *name : kSettings)
        if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
    return false;
}

// The retry settings of a retry data mapping, as keywords for `retry`.
py::dict retry_settings(py::handle retry_data) {
    py::dict settings;
    py::object items = retry_data.attr(HN_NAME("items"))();
    for (py::handle pair : items) {
        py::object key = pair[py::int_(0)];
        if (is_retry_setting(key)) settings[key] = pair[py::int_(1)];
    }
    return settings;
}

bool is_whole_number(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

bool is_real_number(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return PyFloat_Check(v.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
}

bool is_negative(py::handle v) {
    PyObject *zero = PyLong_FromLong(0);
    int lt = PyObject_RichCompareBool(v.ptr(), zero, Py_LT);
    Py_DECREF(zero);
    if (lt < 0) hn::throw_error();
    return lt == 1;
}

void check_retry_value(py::handle entry, py::handle name, py::handle probant) {
    int present = PySequence_Contains(entry.ptr(), name.ptr());
    if (present < 0) hn::throw_error();
    if (!present) return;
    py::object value = entry[name];
    bool count = name.ptr() == HN_NAME("retries").ptr();
    bool ok = count ? is_whole_number(value) : is_real_number(value);
    if (ok && !is_negative(value)) return;
    const char *what = count ? "a non-negative whole number" : "a non-negative number of seconds";
    PyObject *text =
        probant ? PyUnicode_FromFormat("Invalid retry data of the job runner: '%U' of '%S' must be %s, got %R",
                                       name.ptr(), probant.ptr(), what, value.ptr())
                : PyUnicode_FromFormat("Invalid retry data of the job runner: '%U' must be %s, got %R",
                                       name.ptr(), what, value.ptr());
    if (!text) hn::throw_error();
    hn::raise(PyExc_ValueError, py::reinterpret_steal<py::object>(text));
}

// The job runner's retry data is checked before anything is run or waited
// for with it: counts and waits must be non-negative numbers.
void check_job_retry_data(py::handle retry_data) {
    check_retry_value(retry_data, HN_NAME("retries"), py::handle());
    check_retry_value(retry_data, HN_NAME("retry_wait"), py::handle());
    py::handle key = HN_NAME("probants");
    int present = PySequence_Contains(retry_data.ptr(), key.ptr());
    if (present < 0) hn::throw_error();
    if (!present) return;
    py::handle mapping = g_Mapping.get();
    py::object probants = retry_data[key];
    if (!hn::isinstance(probants, mapping)) return;
    for (py::handle pair : probants.attr(HN_NAME("items"))()) {
        py::object uid = pair[py::int_(0)];
        py::object entry = pair[py::int_(1)];
        if (!hn::isinstance(entry, mapping)) continue;
        check_retry_value(entry, HN_NAME("retries"), uid);
        check_retry_value(entry, HN_NAME("retry_wait"), uid);
    }
}

// The first run's result text is kept with the object itself.
py::object record_initial_result(py::handle instance) {
    py::str text(instance.attr(HN_NAME("result")));
    py::object data = hn::getattr_opt(instance, HN_NAME("__retry_data__"));
    if (data && !data.is_none()) {
        data[HN_NAME("initial_result")] = text;
    } else {
        py::dict fresh;
        fresh[HN_NAME("initial_result")] = text;
        hn::set_attr(instance, HN_NAME("__retry_data__"), fresh);
    }
    return std::move(text);
}

// The run handed out last is the item's final run: it rolls up into its
// parent like any section that is not retried.
void roll_up_final(py::handle instance) {
    py::object rollup = hn::getattr_opt(instance, HN_NAME("result_rollup"));
    if (rollup && hn::truthy(rollup)) return;
    hn::set_attr(instance, HN_NAME("result_rollup"), py::bool_(true));
}

py::object run_section_with_retry_check(py::handle, py::handle target, py::handle last_run_yielded,
                                        py::handle section) {
    (void)target;
    py::object retry_count = py::int_(0);
    py::object retry_bool = py::none();
    py::object instance = py::reinterpret_borrow<py::object>(last_run_yielded);

    py::object retry_data = hn::getattr_opt(global(HN_NAME("lobrun_runtime")), HN_NAME("retry_data"));
    if (!retry_data || retry_data.is_none()) retry_data = py::dict();
    py::object retry_cli = py::none();
    if (hn::truthy(retry_data)) {
        check_job_retry_data(retry_data);
        retry_cli = py::bool_(true);
    } else {
        py::handle subject = hn::truthy(section) ? section : last_run_yielded;
        py::object looper = hn::getattr_opt(subject, HN_NAME("__retry__"));
        if (looper) retry_data = looper.attr(HN_NAME("get_retry_data"))();
    }
    global(HN_NAME("logger")).attr(HN_NAME("debug"))("RETRY: Retry data for %s: %s", section, retry_data);

    py::object answer = hn::call_kw(global(HN_NAME("should_retry")), {},
                                    {{HN_NAME("obj"), instance},
                                     {HN_NAME("retry_data"), retry_data},
                                     {HN_NAME("skip_results"), Py_True},
                                     {HN_NAME("retry_cli"), retry_cli}});
    // A common section runs once per script: the job runner's retry data
    // does not make it retryable either.
    if (hn::truthy(answer) && !hn::isinstance(instance, attr_of(HN_NAME("commons"), HN_NAME("Common")))) {
        py::dict settings = retry_settings(retry_data);
        PyObject *decorator = PyObject_Call(global(HN_NAME("retry")).ptr(), py::tuple().ptr(), settings.ptr());
        if (!decorator) hn::throw_error();
        instance = py::reinterpret_steal<py::object>(decorator)(instance);
        hn::set_attr(instance, HN_NAME("result_rollup"), py::bool_(false));
    } else if (hn::getattr_opt(section, HN_NAME("__testcls__"))) {
        // Only a real retry run of the container tells its sections so.
        py::object parent = instance.attr(HN_NAME("parent"));
        py::object parent_data = hn::getattr_opt(parent, HN_NAME("__retry_data__"));
        py::object iteration;
        if (parent_data && hn::truthy(parent_data))
            iteration = parent_data.attr(HN_NAME("get"))(HN_NAME("iteration"));
        if (iteration && !iteration.is_none()) {
            retry_bool = py::bool_(true);
            retry_count = iteration;
        } else {
            retry_bool = py::bool_(false);
        }
    }
    py::dict values;
    values[HN_NAME("retry")] = retry_bool;
    values[HN_NAME("retry_count")] = retry_count;
    instance.attr(HN_NAME("parameters")).attr(HN_NAME("update"))(values);
    py::dict record;
    record[HN_NAME("retry_cli_data")] = retry_data;
    hn::set_attr(instance, HN_NAME("__retry_data__"), record);
    return py::make_tuple(instance, retry_count, retry_bool, retry_data);
}

// The retry runs of one item, after its first run.
struct RetryRuns final : hn::GenBody {
    py::object section, target, last, retry_data;
    py::object iterations;  // list of the looper's retry iterations
    py::object retries, retry_wait, initial_result;
    Py_ssize_t next = 0;
    long count = 0;
    bool started = false;

    RetryRuns(py::handle s, py::handle t, py::handle l, py::handle d)
        : section(py::reinterpret_borrow<py::object>(s)), target(py::reinterpret_borrow<py::object>(t)),
          last(py::reinterpret_borrow<py::object>(l)), retry_data(py::reinterpret_borrow<py::object>(d)) {}

    void start() {
        started = true;
        if (retry_data.is_none()) retry_data = py::dict();
        initial_result = record_initial_result(last);
        py::object found = global(HN_NAME("get_retry_iterations"))(last);
        PyObject *list = PySequence_List(found.ptr());
        if (!list) hn::throw_error();
        iterations = py::reinterpret_steal<py::object>(list);

        py::object probants = retry_data.attr(HN_NAME("get"))("probants", py::dict());
        py::object retry_info = probants.attr(HN_NAME("get"))(last.attr(HN_NAME("uid")), py::dict());
        py::object looper = last.attr(HN_NAME("__retry__"));
        py::object default_retries = looper.attr(HN_NAME("retries"));
        py::object default_wait = looper.attr(HN_NAME("retry_wait"));
        retries = retry_info.attr(HN_NAME("get"))("retries", default_retries);
        retry_wait = retry_info.attr(HN_NAME("get"))("retry_wait", default_wait);
        global(HN_NAME("logger")).attr(HN_NAME("info"))(
            "RETRY: retrying %s for a maximum of %s times with a wait time of %s seconds between retries.",
            section, retries, retry_wait);
        count = 0;
    }

    Step end() {
        roll_up_final(last);
        return finish();
    }

    Step resume(py::handle) override {
        if (!started) start();
        if (next >= PyList_GET_SIZE(iterations.ptr())) return end();
        py::object iteration = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(iterations.ptr(), next));
        ++next;
        py::object retry_bool = hn::call_kw(global(HN_NAME("should_retry")), {},
                                            {{HN_NAME("obj"), last}, {HN_NAME("retry_data"), retry_data}});
        ++count;
        py::object parameters = iteration.attr(HN_NAME("parameters"));
        py::dict values;
        values[HN_NAME("retry")] = retry_bool;
        values[HN_NAME("retry_count")] = py::int_(count);
        parameters.attr(HN_NAME("update"))(values);
        if (!hn::truthy(retry_bool)) return end();

        global(HN_NAME("logger")).attr(HN_NAME("info"))("Waiting %s seconds to do the retry", retry_wait);
        global(HN_NAME("time")).attr(HN_NAME("sleep"))(retry_wait);

        py::object uid = iteration.attr(HN_NAME("uid"));
        py::object instance;
        py::object testcls = hn::getattr_opt(section, HN_NAME("__testcls__"));
        if (testcls) {
            instance = hn::call_kw(testcls, {section},
                                   {{HN_NAME("uid"), uid},
                                    {HN_NAME("parameters"), parameters},
                                    {HN_NAME("parent"), target}});
        } else {
            py::object kind = hn::getattr_opt(section, HN_NAME("probant_type"));
            if (!kind) kind = py::str("");
            int trigger = PyObject_RichCompareBool(kind.ptr(), py::str("trigger").ptr(), Py_EQ);
            if (trigger < 0) hn::throw_error();
            if (trigger) {
                // an id object with its path, also where a class-level uid
                // keeps the item's uid property from converting the text
                py::object TestableId = attr_of(HN_NAME("results"), HN_NAME("TestableId"));
                py::object id = uid;
                if (!hn::isinstance(uid, TestableId)) {
                    py::object above = hn::getattr_opt(target, HN_NAME("uid"));
                    id = hn::call_kw(TestableId, {uid}, {{HN_NAME("parent"), above ? above : py::none()}});
                }
                hn::set_attr(section, HN_NAME("uid"), id);
                section.attr(HN_NAME("parameters")).attr(HN_NAME("update"))(parameters);
                hn::set_attr(section, HN_NAME("parent"), target);
                hn::set_attr(section, HN_NAME("result"), attr_of(HN_NAME("results"), HN_NAME("Passed")));
                instance = section;
            } else {
                instance = hn::call_kw(section, {},
                                       {{HN_NAME("uid"), uid},
                                        {HN_NAME("parameters"), parameters},
                                        {HN_NAME("parent"), target}});
            }
        }
        hn::set_attr(instance, HN_NAME("result_rollup"), py::bool_(false));
        py::dict record;
        record[HN_NAME("iteration")] = py::int_(count);
        record[HN_NAME("retries")] = retries;
        record[HN_NAME("retry_wait")] = retry_wait;
        record[HN_NAME("retry_cli_data")] = retry_data;
        record[HN_NAME("initial_result")] = initial_result;
        hn::set_attr(instance, HN_NAME("__retry_data__"), record);
        last = instance;
        return yield(instance);
    }

    int traverse(visitproc visit, void *arg) override {
        HN_VISIT(section);
        HN_VISIT(target);
        HN_VISIT(last);
        HN_VISIT(retry_data);
        HN_VISIT(iterations);
        HN_VISIT(retries);
        HN_VISIT(retry_wait);
        HN_VISIT(initial_result);
        return 0;
    }
};

const char *kRetryGeneratorDoc =
    "Inner generator function to handle retry logic.\n\n"
    "Judges the instance handed out last (it has run by now) with the retry\n"
    "rules; while they ask for another run and retry iterations remain, waits\n"
    "the retry wait and hands out a new instance for the next retry, with the\n"
    "iteration's uid and parameters ('retry' and 'retry_count' among them) and\n"
    "its retry record in '__retry_data__'. The result of the first run is kept\n"
    "as 'initial_result' in the records, so that a retry that succeeds after a\n"
    "failed, errored or aborted first run can be told apart (and reported as\n"
    "passx) by whoever reads them. The last run handed out rolls up into its\n"
    "parent; the runs before it do not.";

py::object retry_generator(py::handle, py::handle section, py::handle target, py::handle last_run_yielded,
                           py::handle retry_data) {
    return hn::make_generator(std::make_unique<RetryRuns>(section, target, last_run_yielded, retry_data),
                              "retry_generator", "retry_generator");
}

// Every instance of one discovered object.
struct Expansion final : hn::GenBody {
    enum State { kStart, kLooping, kFirstRun, kRetrying, kDone } state = kStart;
    py::object discoverer, section, iterations, instance, retry_data;

    Expansion(py::handle d, py::handle s)
        : discoverer(py::reinterpret_borrow<py::object>(d)), section(py::reinterpret_borrow<py::object>(s)) {}

    Step next_iteration() {
        PyObject *item = PyIter_Next(iterations.ptr());
        if (!item) {
            if (PyErr_Occurred()) hn::throw_error();
            state = kDone;
            return finish();
        }
        py::object iteration = py::reinterpret_steal<py::object>(item);
        py::object uid = iteration.attr(HN_NAME("uid"));
        py::object parameters = iteration.attr(HN_NAME("parameters"));
        return yield(hn::call_method_kw(discoverer, HN_NAME("_new_section"), {section},
                                        {{HN_NAME("uid"), uid}, {HN_NAME("parameters"), parameters}}));
    }

    Step resume(py::handle) override {
        switch (state) {
        case kStart: {
            if (hn::truthy(global(HN_NAME("loopable"))(section))) {
                py::object found = global(HN_NAME("get_iterations"))(section);
                PyObject *it = PyObject_GetIter(found.ptr());
                if (!it) hn::throw_error();
                iterations = py::reinterpret_steal<py::object>(it);
                state = kLooping;
                return next_iteration();
            }
            py::object first = discoverer.attr(HN_NAME("_new_section"))(section);
            py::object target = discoverer.attr(HN_NAME("target"));
            py::object checked = hn::call_kw(global(HN_NAME("run_section_with_retry_check")), {},
                                             {{HN_NAME("section"), section},
                                              {HN_NAME("target"), target},
                                              {HN_NAME("last_run_yielded"), first}});
            instance = checked[py::int_(0)];
            retry_data = checked[py::int_(3)];
            state = kFirstRun;
            return yield(instance);
        }
        case kLooping:
            return next_iteration();
        case kFirstRun: {
            if (!hn::truthy(global(HN_NAME("retryable"))(instance))) {
                state = kDone;
                return finish();
            }
            state = kRetrying;
            record_initial_result(instance);
            py::object target = discoverer.attr(HN_NAME("target"));
            return delegate(hn::call_kw(global(HN_NAME("retry_generator")), {},
                                        {{HN_NAME("section"), section},
                                         {HN_NAME("target"), target},
                                         {HN_NAME("retry_data"), retry_data},
                                         {HN_NAME("last_run_yielded"), instance}}));
        }
        default:
            state = kDone;
            return finish();
        }
    }

    Step raised(py::handle exc, bool delegating) override {
        if (state == kRetrying && delegating && PyErr_GivenExceptionMatches(exc.ptr(), PyExc_GeneratorExit)) {
            state = kDone;
            py::object error = py::handle(PyExc_Exception)(kClosedPrematurely);
            hn::Handling handling(exc);  // the GeneratorExit becomes the context
            hn::raise(py::handle(), error);
        }
        state = kDone;
        hn::reraise(exc);
    }

    int traverse(visitproc visit, void *arg) override {
        HN_VISIT(discoverer);
        HN_VISIT(section);
        HN_VISIT(iterations);
        HN_VISIT(instance);
        HN_VISIT(retry_data);
        return 0;
    }
};

// The error of closing a retry expansion early, raised by Expansion.
bool is_closed_prematurely(py::handle exc) {
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject *>(PyExc_Exception)) return false;
    PyObject *context = PyException_GetContext(exc.ptr());  // new reference or null
    bool exiting = context && PyErr_GivenExceptionMatches(context, PyExc_GeneratorExit);
    Py_XDECREF(context);
    if (!exiting) return false;
    py::object args = exc.attr(HN_NAME("args"));
    return PyTuple_GET_SIZE(args.ptr()) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args.ptr(), 0), kClosedPrematurely) == 0;
}

py::object iter_with_retries(py::handle, py::handle discoverer, py::handle section) {
    return hn::make_generator(std::make_unique<Expansion>(discoverer, section), "_iter_with_retries",
                              "_iter_with_retries");
}

// ------------------------------------------------------------ discoverers

// The iteration of a discoverer: discover at the first request, then each
// object validated and expanded only when the one before it is used up.
struct Sections final : hn::GenBody {
    py::object discoverer, found;

    explicit Sections(py::handle d) : discoverer(py::reinterpret_borrow<py::object>(d)) {}

    Step resume(py::handle) override {
        if (!found) {
            py::object discovered = discoverer.attr(HN_NAME("discover"))();
            PyObject *it = PyObject_GetIter(discovered.ptr());
            if (!it) hn::throw_error();
            found = py::reinterpret_steal<py::object>(it);
        }
        PyObject *item = PyIter_Next(found.ptr());
        if (!item) {
            if (PyErr_Occurred()) hn::throw_error();
            return finish();
        }
        py::object section = py::reinterpret_steal<py::object>(item);
        discoverer.attr(HN_NAME("_validate_section"))(section);
        return delegate(global(HN_NAME("_iter_with_retries"))(discoverer, section));
    }

    // Closing the discovery stream early (an interrupt, a later error) ends
    // it quietly, also when a retry expansion was under way.
    Step raised(py::handle exc, bool delegating) override {
        if (delegating && is_closed_prematurely(exc)) {
            py::object context =
                py::reinterpret_steal<py::object>(PyException_GetContext(exc.ptr()));
            hn::reraise(context);
        }
        hn::reraise(exc);
    }

    int traverse(visitproc visit, void *arg) override {
        HN_VISIT(discoverer);
        HN_VISIT(found);
        return 0;
    }
};

[[noreturn]] void not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    hn::throw_error();
}

void base_init(py::handle self, py::handle target) { hn::set_attr(self, HN_NAME("target"), target); }

py::object base_iter(py::handle self) {
    return hn::make_generator(std::make_unique<Sections>(self), "__iter__", "BaseDiscovery.__iter__");
}

py::object base_discover(py::handle) { not_implemented(); }
py::object base_order(py::handle) { not_implemented(); }
void base_validate_section(py::handle, py::handle) {}
py::object base_new_section(py::handle, py::handle, py::handle, py::handle) { not_implemented(); }

// ScriptDiscovery
void script_validate_section(py::handle, py::handle section) {
    if (hn::issubclass(section, global(HN_NAME("TestContainer")))) return;
    PyObject *text = PyUnicode_FromFormat(
        "Expected sections inheriting from harnit.TestContainer class but got: %S", section.ptr());
    if (!text) hn::throw_error();
    hn::raise(PyExc_TypeError, py::reinterpret_steal<py::object>(text));
}

py::object script_new_section(py::handle self, py::handle section, py::handle uid, py::handle parameters) {
    py::object target = self.attr(HN_NAME("target"));
    if (is_default(uid)) return hn::call_kw(section, {}, {{HN_NAME("parent"), target}});
    return hn::call_kw(section, {},
                       {{HN_NAME("uid"), uid}, {HN_NAME("parameters"), parameters}, {HN_NAME("parent"), target}});
}

// A common section runs once per script: it can be neither looped nor retried.
void refuse_expanded_common(py::handle member, py::handle target, const char *kind) {
    if (!hn::truthy(global(HN_NAME("loopable"))(member)) && !hn::truthy(global(HN_NAME("retryable"))(member)))
        return;
    PyObject *text = PyUnicode_FromFormat("%s section cannot be looped or retried.\nCaught %S in Test Script %S",
                                          kind, member.ptr(), target.ptr());
    if (!text) hn::throw_error();
    hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
              py::reinterpret_steal<py::object>(text));
}

py::object script_discover(py::handle self) {
    py::object setup = py::none(), cleanup = py::none();
    py::list probants;
    py::object target = self.attr(HN_NAME("target"));
    py::object members = global(HN_NAME("_iter_public_members"))(target.attr(HN_NAME("module")));
    for (py::handle member : members) {
        if (hn::truthy(global(HN_NAME("_has_harnit_testcls"))(member)))
            hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                      format2("Test script can only contain Common sections and Probants. \nCaught %S in Test Script %S",
                              member, target));
        if (!PyType_Check(member.ptr())) continue;
        if (!hn::truthy(global(HN_NAME("_defined_in_target_source"))(member, target))) continue;
        if (hn::issubclass(member, attr_of(HN_NAME("commons"), HN_NAME("CommonSetup")))) {
            refuse_expanded_common(member, target, "CommonSetup");
            setup = global(HN_NAME("_unique_section"))(setup, member);
        }
        if (hn::issubclass(member, attr_of(HN_NAME("probant"), HN_NAME("Probant")))) probants.append(member);
        if (hn::issubclass(member, attr_of(HN_NAME("commons"), HN_NAME("CommonCleanup")))) {
            refuse_expanded_common(member, target, "CommonCleanup");
            cleanup = global(HN_NAME("_unique_section"))(cleanup, member);
        }
    }
    return self.attr(HN_NAME("order"))(setup, probants, cleanup);
}

py::object frame(py::handle setup, py::object middle, py::handle cleanup) {
    if (!setup.is_none() && PyList_Insert(middle.ptr(), 0, setup.ptr()) < 0) hn::throw_error();
    if (!cleanup.is_none() && PyList_Append(middle.ptr(), cleanup.ptr()) < 0) hn::throw_error();
    return middle;
}

py::object script_order(py::handle self, py::handle setup, py::handle probants, py::handle cleanup) {
    py::object target = self.attr(HN_NAME("target"));
    py::object ordered;
    if (hn::truthy(target.attr(HN_NAME("random")))) {
        PyObject *list = PySequence_List(probants.ptr());
        if (!list) hn::throw_error();
        py::object given = py::reinterpret_steal<py::object>(list);
        Py_ssize_t n = PyList_GET_SIZE(list);
        py::list keys;
        for (Py_ssize_t i = 0; i < n; ++i)
            keys.append(target.attr(HN_NAME("random")).attr(HN_NAME("random"))());
        py::handle range = reinterpret_cast<PyObject *>(&PyRange_Type);
        py::object positions = hn::call_kw(g_sorted.get(), {range(n)},
                                           {{HN_NAME("key"), keys.attr(HN_NAME("__getitem__"))}});
        py::list result;
        for (py::handle position : positions) result.append(given[position]);
        ordered = std::move(result);
    } else {
        ordered = new_list_sorted_by_source(probants);
    }
    return frame(setup, std::move(ordered), cleanup);
}

// BaseTestDiscovery
void test_validate_section(py::handle, py::handle section) {
    py::object testcls = hn::getattr_opt(section, HN_NAME("__testcls__"));
    if (!testcls)
        hn::raise(PyExc_TypeError, "Expected a test section object with '__testcls__' set by the section decorator");
    if (hn::issubclass(testcls, global(HN_NAME("TestFunction")))) return;
    PyObject *text = PyUnicode_FromFormat(
        "Expected a test section inherited from harnit.TestFunction class but got %S", section.ptr());
    if (!text) hn::throw_error();
    hn::raise(PyExc_TypeError, py::reinterpret_steal<py::object>(text));
}

py::object test_new_section(py::handle self, py::handle section, py::handle uid, py::handle parameters) {
    py::object testcls = section.attr(HN_NAME("__testcls__"));
    py::object target = self.attr(HN_NAME("target"));
    if (is_default(uid)) return hn::call_kw(testcls, {section}, {{HN_NAME("parent"), target}});
    return hn::call_kw(testcls, {section},
                       {{HN_NAME("uid"), uid}, {HN_NAME("parameters"), parameters}, {HN_NAME("parent"), target}});
}

// ProbantDiscovery
py::object probant_discover(py::handle self) {
    py::object setup = py::none(), cleanup = py::none();
    py::list tests;
    py::object target = self.attr(HN_NAME("target"));
    py::object members = global(HN_NAME("_iter_public_members"))(target);
    auto misplaced = [&](py::handle member) {
        hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                  format2("Only setup/test/cleanup sections can be defined within probant body.\nCaught %S in %S",
                          member, target));
    };
    for (py::handle member : members) {
        if (!hn::callable(member)) continue;
        if (hn::truthy(global(HN_NAME("_is_harnit_item_class"))(member))) misplaced(member);
        py::object testcls = hn::getattr_opt(member, HN_NAME("__testcls__"));
        if (!testcls) continue;
        if (hn::issubclass(testcls, attr_of(HN_NAME("sections"), HN_NAME("SetupSection")))) {
            setup = global(HN_NAME("_unique_section"))(setup, member);
        } else if (hn::issubclass(testcls, attr_of(HN_NAME("sections"), HN_NAME("TestSection")))) {
            give_source(member);
            tests.append(member);
        } else if (hn::issubclass(testcls, attr_of(HN_NAME("sections"), HN_NAME("CleanupSection")))) {
            cleanup = global(HN_NAME("_unique_section"))(cleanup, member);
        } else if (hn::truthy(global(HN_NAME("_has_harnit_testcls"))(member))) {
            misplaced(member);
        }
    }
    return self.attr(HN_NAME("order"))(setup, tests, cleanup);
}

py::object probant_order(py::handle, py::handle setup, py::handle tests, py::handle cleanup) {
    return frame(setup, new_list_sorted_by_source(tests), cleanup);
}

// CommonDiscovery
void common_validate_section(py::handle, py::handle section) {
    if (!hn::getattr_opt(section, HN_NAME("__testcls__")))
        hn::raise(PyExc_TypeError, "Expected a subsection object with '__testcls__' set by the section decorator");
}

py::object common_discover(py::handle self) {
    py::list subsections;
    py::object target = self.attr(HN_NAME("target"));
    py::object members = global(HN_NAME("_iter_public_members"))(target);
    auto misplaced = [&](py::handle member) {
        hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                  format2("Only subsections can be defined inside Common sections.\nCaught %S in %S", member,
                          target));
    };
    for (py::handle member : members) {
        if (!hn::callable(member)) continue;
        if (hn::truthy(global(HN_NAME("_is_harnit_item_class"))(member))) misplaced(member);
        py::object testcls = hn::getattr_opt(member, HN_NAME("__testcls__"));
        if (!testcls) continue;
        if (hn::issubclass(testcls, attr_of(HN_NAME("sections"), HN_NAME("Subsection")))) {
            give_source(member);
            subsections.append(member);
        } else if (hn::truthy(global(HN_NAME("_has_harnit_testcls"))(member))) {
            misplaced(member);
        }
    }
    PyObject *args = PyList_AsTuple(subsections.ptr());
    if (!args) hn::throw_error();
    PyObject *r = PyObject_Call(self.attr(HN_NAME("order")).ptr(), args, nullptr);
    Py_DECREF(args);
    if (!r) hn::throw_error();
    return py::reinterpret_steal<py::object>(r);
}

py::object common_order(py::handle, py::tuple subsections) { return new_list_sorted_by_source(subsections); }

// The job runner is optional: without it, its run-time object has no retry data.
py::object job_runner_runtime() {
    PyObject *module = PyImport_ImportModule("zelvo.lobrun");
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) hn::throw_error();
        py::object exc = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
        py::object missing = hn::getattr_opt(exc, HN_NAME("name"));
        bool ours = missing && PyUnicode_Check(missing.ptr()) &&
                    (PyUnicode_CompareWithASCIIString(missing.ptr(), "zelvo.lobrun") == 0);
        if (!ours) hn::reraise(exc);
        return hn::import("types").attr("SimpleNamespace")();
    }
    return py::reinterpret_steal<py::object>(module).attr("runtime");
}

}  // namespace

HN_MODULE(discovery, m) {
    g_module = m.ptr();

    // 1. imports
    m.attr("logging") = hn::import("logging");
    m.attr("time") = hn::import("time");
    // inspect and typing cost milliseconds to import: loaded on first use
    hn::def_lazy_attrs(m, {{"inspect", "inspect"},
                           {"Any", "typing", "Any"},
                           {"Dict", "typing", "Dict"},
                           {"Iterator", "typing", "Iterator"},
                           {"List", "typing", "List"},
                           {"Optional", "typing", "Optional"},
                           {"Tuple", "typing", "Tuple"}});
    for (const char *name : {"base", "exceptions", "commons", "probant", "sections", "runtime"})
        m.attr(name) = hn::import((std::string("zelvo.harnit.") + name).c_str());
    py::object loop = hn::import("zelvo.harnit.loop");
    m.attr("loopable") = loop.attr("loopable");
    m.attr("get_iterations") = loop.attr("get_iterations");
    py::object retry = hn::import("zelvo.harnit.retry");
    for (const char *name : {"retryable", "get_retry_iterations", "should_retry", "retry"})
        m.attr(name) = retry.attr(name);
    m.attr("TestContainer") = hn::import("zelvo.harnit.container").attr("TestContainer");
    m.attr("TestFunction") = hn::import("zelvo.harnit.function").attr("TestFunction");
    m.attr("lobrun_runtime") = job_runner_runtime();
    m.attr("results") = hn::import("zelvo.results");

    // 2. logger, 3. the "not given" marker
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    py::object marker = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(hn::object_type().ptr()));
    if (!marker) hn::throw_error();
    g_default = Py_NewRef(marker.ptr());
    m.attr("_DEFAULT") = marker;

    // 4. shared functions
    hn::def_function<&iter_public_members>(m, "_iter_public_members", "target",
                                           "Hand out the values of the target's public members, by name.");
    hn::def_function<&is_harnit_item_class>(m, "_is_harnit_item_class", "obj",
                                            "True for a class derived from the harness item base.");
    hn::def_function<&has_harnit_testcls>(m, "_has_harnit_testcls", "obj",
                                          "True when the object carries a section marker naming a harness item class.");
    hn::def_function<&defined_in_target_source>(m, "_defined_in_target_source", "obj, target",
                                                "Whether the object was defined in the target's own source file.");
    hn::def_function<&unique_section_message>(m, "_unique_section_message", "obj",
                                              "The message template for a duplicate unique section like obj.");
    hn::def_function<&unique_section>(m, "_unique_section", "current, obj",
                                      "Fill the slot of a unique section, refusing a second definition.");
    hn::def_function<&iter_with_retries>(m, "_iter_with_retries", "discoverer, section",
                                         "Yield discovered section instances, including loop and retry expansions.");
    hn::def_function<&run_section_with_retry_check>(
        m, "run_section_with_retry_check", "target, last_run_yielded, section=None",
        "Prepare the first instance of a section for its run and possible retries.\n\n"
        "Returns (instance, retry_count, retry, retry_data).");
    hn::def_function<&retry_generator>(m, "retry_generator", "section, target, last_run_yielded, retry_data",
                                       kRetryGeneratorDoc);

    // 5. the discoverers
    py::handle names = PyModule_GetDict(m.ptr());  // for the _DEFAULT defaults
    py::object base = hn::new_class(m, "BaseDiscovery", py::make_tuple(hn::object_type()), py::dict(),
                                    "Base Class for all discovery classes");
    hn::def_fast<&base_init>(base, "__init__", "target");
    hn::def_fast<&base_iter>(base, "__iter__", "", "Discover, validate, instantiate, and yield runnable sections.");
    hn::def_fast<&base_discover>(base, "discover", "");
    hn::def_fast<&base_order>(base, "order", "");
    hn::def_fast<&base_validate_section>(base, "_validate_section", "section",
                                         "Validate that a discovered object belongs in this discovery context.");
    hn::def_fast<&base_new_section>(base, "_new_section", "section, uid=_DEFAULT, parameters=_DEFAULT",
                                    "Create a runnable section instance from a discovered object.", names);

    py::object script = hn::new_class(m, "ScriptDiscovery", py::make_tuple(base), py::dict(),
                                      "Default discovery class for harnit test scripts, finds and orders the\n"
                                      "    Probants");
    hn::def_fast<&script_validate_section>(script, "_validate_section", "section");
    hn::def_fast<&script_new_section>(script, "_new_section", "section, uid=_DEFAULT, parameters=_DEFAULT",
                                      nullptr, names);
    hn::def_fast<&script_discover>(script, "discover", "");
    hn::def_fast<&script_order>(script, "order", "setup=None, probants=[], cleanup=None");

    py::object test = hn::new_class(m, "BaseTestDiscovery", py::make_tuple(base), py::dict(),
                                    "Base Class for test section discovery");
    hn::def_fast<&test_validate_section>(test, "_validate_section", "section");
    hn::def_fast<&test_new_section>(test, "_new_section", "section, uid=_DEFAULT, parameters=_DEFAULT",
                                    nullptr, names);

    py::object probant = hn::new_class(m, "ProbantDiscovery", py::make_tuple(test), py::dict(),
                                       "Default discovery class for harnit test cases, finds and orders the\n"
                                       "    tests");
    hn::def_fast<&probant_discover>(probant, "discover", "");
    hn::def_fast<&probant_order>(probant, "order", "setup=None, tests=[], cleanup=None");

    py::object common = hn::new_class(m, "CommonDiscovery", py::make_tuple(test), py::dict(),
                                      "Discovery Class for Common Sections, find subsections");
    hn::def_fast<&common_validate_section>(common, "_validate_section", "section");
    hn::def_fast<&common_discover>(common, "discover", "");
    hn::def_fast<&common_order>(common, "order", "*subsections");

    // 6. registration
    py::object registry = m.attr("runtime").attr("discoverer");
    hn::set_attr(registry, HN_NAME("script"), script);
    hn::set_attr(registry, HN_NAME("probant"), probant);
    hn::set_attr(registry, HN_NAME("common"), common);
}
