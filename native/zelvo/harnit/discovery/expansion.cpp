// zelvo.harnit.discovery, loop and retry expansion: every discovered object
// becomes its section instances, one per loop iteration, or a first run
// followed by its retries, made one at a time as the consumer asks.
#include "shared.hpp"

#include <cmath>
#include <cstring>
#include <memory>

namespace discovery {

namespace {
}  // namespace

// ------------------------------------------------ loop and retry expansion

bool is_retry_setting(py::handle key) {
    static const char *const kSettings[] = {"retries", "retry_wait", "sections", "section_results",
                                            "probants"};
    // PyUnicode_CompareWithASCIIString needs a str, so other keys are turned away first. This also
    // keeps non-string keys out of the mapping that is later passed as call keywords.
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
        // Keys outside the known settings are dropped, because the result is expanded into
        // keywords for the decorator and an extra key in the job's data would become an extra
        // argument.
        if (is_retry_setting(key)) settings[key] = pair[py::int_(1)];
    }
    return settings;
}

// bool is a subclass of int in Python, so True would pass PyLong_Check and count as one retry; it
// is refused explicitly.
bool is_whole_number(py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); }

// Accepts int and float but not bool. NaN has to be refused here, because NaN < 0 is false and
// is_negative would let it through.
bool is_real_number(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    if (PyLong_Check(v.ptr())) return true;
    return PyFloat_Check(v.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
}

bool is_negative(py::handle v) {
    // The comparison is done on Python objects and not on a C integer, so an int of any size is
    // compared without overflow.
    PyObject *zero = PyLong_FromLong(0);
    int lt = PyObject_RichCompareBool(v.ptr(), zero, Py_LT);
    Py_DECREF(zero);
    if (lt < 0) hn::throw_error();
    return lt == 1;
}

// Checks one setting of one mapping and raises ValueError if it is unusable; an absent setting is
// fine. The name must be the HN_NAME object itself, since the choice between the count and wait
// rules is a pointer comparison. A null probant means the setting sits at the top level of the
// data, which only changes the message. For example, retries 0 and retry_wait 0.5 pass, while
// retries 2.0, retries True and retry_wait -1 are refused.
void check_retry_value(py::handle entry, py::handle name, py::handle probant) {
    int present = PySequence_Contains(entry.ptr(), name.ptr());
    if (present < 0) hn::throw_error();
    if (!present) return;
    py::object value = entry[name];
    bool count = name.ptr() == HN_NAME("retries").ptr();
    bool ok = count ? is_whole_number(value) : is_real_number(value);
    // The type test comes first, so is_negative is reached only with a number and cannot fail on a
    // str or None, which would hide the message below behind a TypeError.
    if (ok && !is_negative(value)) return;
    const char *what = count ? "a non-negative whole number" : "a non-negative number of seconds";
    PyObject *text =
        probant ? PyUnicode_FromFormat("Invalid retry data of the job runner: '%U' of '%S' must be %s, got %R",
                                       name.ptr(), probant.ptr(), what, value.ptr())
                : PyUnicode_FromFormat("Invalid retry data of the job runner: '%U' must be %s, got %R",
                                       name.ptr(), what, value.ptr());
    // Building the text calls str() and repr() on the caller's objects, and their error is passed
    // on if they raise.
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
    py::handle mapping = S.Mapping.get();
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
    py::object data = hn::getattr_opt(instance, HN_NAME(harnit::kRetryData));
    if (data && !data.is_none()) {
        data[HN_NAME("initial_result")] = text;
    } else {
        py::dict fresh;
        fresh[HN_NAME("initial_result")] = text;
        hn::set_attr(instance, HN_NAME(harnit::kRetryData), fresh);
    }
    return std::move(text);
}

// The run handed out last is the item's final run: it rolls up into its
// parent like any section that is not retried.
void roll_up_final(py::handle instance) {
    // Runs are handed out with result_rollup set to False, as it is not yet known whether another
    // one follows. This turns it on once that is settled; an already true value is left untouched.
    py::object rollup = hn::getattr_opt(instance, HN_NAME("result_rollup"));
    if (rollup && hn::truthy(rollup)) return;
    hn::set_attr(instance, HN_NAME("result_rollup"), py::bool_(true));
}

// A stock logger whose debug records are off: its `debug` would drop the
// record, so the call is spared.  Any other logger (a subclass with its own
// `debug`, one patched on the instance, a stand-in) is called.
bool debug_is_off(py::handle logger) {
    if (!S.stock_debug) {
        py::object cls = hn::getattr_opt(S.logging.get(), "Logger");
        py::object debug = cls ? hn::getattr_opt(cls, "debug") : py::object();
        S.stock_debug = debug ? hn::keep(debug) : hn::keep(py::none());
    }
    if (hn::cpython::type_lookup(Py_TYPE(logger.ptr()), HN_NAME("debug").ptr()) != S.stock_debug) return false;
    PyObject **own = hn::cpython::dict_ptr(logger.ptr());
    if (own && *own) {
        int patched = PyDict_Contains(*own, HN_NAME("debug").ptr());
        if (patched < 0) hn::throw_error();
        if (patched) return false;
    }
    return !hn::enabled_for(logger, 10);
}

py::object run_section_with_retry_check(py::handle, py::handle target, py::handle last_run_yielded,
                                        py::handle section) {
    (void)target;
    py::object retry_count = py::int_(0);
    py::object retry_bool = py::none();
    py::object instance = py::reinterpret_borrow<py::object>(last_run_yielded);

    py::object retry_data = hn::getattr_opt(S.lobrun_runtime(), HN_NAME("retry_data"));
    if (!retry_data || retry_data.is_none()) retry_data = py::dict();
    py::object retry_cli = py::none();
    if (hn::truthy(retry_data)) {
        check_job_retry_data(retry_data);
        retry_cli = py::bool_(true);
    } else {
        py::handle subject = hn::truthy(section) ? section : last_run_yielded;
        py::object looper = hn::getattr_opt(subject, HN_NAME(harnit::kRetry));
        if (looper) retry_data = looper.attr(HN_NAME("get_retry_data"))();
    }
    py::object logger = S.logger();
    if (!debug_is_off(logger))
        logger.attr(HN_NAME("debug"))("RETRY: Retry data for %s: %s", section, retry_data);

    // Nothing to retry: no retry data, no retry marker on the instance and
    // no retry record: the check answers no without being asked.
    py::object check = S.should_retry_attr();
    py::object answer;
    if (check.ptr() == S.should_retry.get().ptr() && retry_cli.is_none() && !hn::truthy(retry_data) &&
        !hn::getattr_opt(instance, HN_NAME(harnit::kRetry)) && !hn::getattr_opt(instance, HN_NAME(harnit::kRetryData)))
        answer = py::bool_(false);
    else
        answer = hn::call_kw(check, {},
                             {{HN_NAME("obj"), instance},
                              {HN_NAME("retry_data"), retry_data},
                              {HN_NAME("skip_results"), Py_True},
                              {HN_NAME("retry_cli"), retry_cli}});
    // A common section runs once per script: the job runner's retry data
    // does not make it retryable either.
    if (hn::truthy(answer) && !hn::isinstance(instance, attr_of(HN_NAME("commons"), HN_NAME("Common")))) {
        py::dict settings = retry_settings(retry_data);
        PyObject *decorator = PyObject_Call(S.retry().ptr(), py::tuple().ptr(), settings.ptr());
        if (!decorator) hn::throw_error();
        instance = py::reinterpret_steal<py::object>(decorator)(instance);
        hn::set_attr(instance, HN_NAME("result_rollup"), py::bool_(false));
    } else if (hn::getattr_opt(section, HN_NAME(harnit::kTestcls))) {
        // Only a real retry run of the container tells its sections so.
        py::object parent = instance.attr(HN_NAME("parent"));
        py::object parent_data = hn::getattr_opt(parent, HN_NAME(harnit::kRetryData));
        py::object iteration;
        if (parent_data && hn::truthy(parent_data)) {
            if (PyDict_CheckExact(parent_data.ptr())) {
                iteration = hn::dict_get(parent_data, HN_NAME("iteration"));
                if (!iteration) iteration = py::none();
            } else {
                iteration = hn::call_method(parent_data, HN_NAME("get"), {HN_NAME("iteration")});
            }
        }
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
    hn::call_method(instance.attr(HN_NAME("parameters")), HN_NAME("update"), {values});
    py::dict record;
    record[HN_NAME("retry_cli_data")] = retry_data;
    hn::set_attr(instance, HN_NAME(harnit::kRetryData), record);
    return py::make_tuple(instance, retry_count, retry_bool, retry_data);
}

// The retry runs of one item, after its first run.
struct RetryRuns final : hn::GenBody {
    py::object section, target, last, retry_data;
    py::object iterations;  // list of the looper's retry iterations
    py::object retries, retry_wait, initial_result;
    // Index of the next unused entry of iterations.
    Py_ssize_t next = 0;
    // Number of the retry being prepared. It is raised before use, so the first retry is 1 and 0
    // is left for the first run.
    long count = 0;
    // start() waits for the first resume, so making the generator reads and logs nothing.
    bool started = false;

    RetryRuns(py::handle s, py::handle t, py::handle l, py::handle d)
        : section(py::reinterpret_borrow<py::object>(s)), target(py::reinterpret_borrow<py::object>(t)),
          last(py::reinterpret_borrow<py::object>(l)), retry_data(py::reinterpret_borrow<py::object>(d)) {}

    void start() {
        started = true;
        if (retry_data.is_none()) retry_data = py::dict();
        initial_result = record_initial_result(last);
        py::object found = S.get_retry_iterations()(last);
        PyObject *list = PySequence_List(found.ptr());
        if (!list) hn::throw_error();
        iterations = py::reinterpret_steal<py::object>(list);

        py::object probants = retry_data.attr(HN_NAME("get"))("probants", py::dict());
        py::object retry_info = probants.attr(HN_NAME("get"))(last.attr(HN_NAME("uid")), py::dict());
        py::object looper = last.attr(HN_NAME(harnit::kRetry));
        py::object default_retries = looper.attr(HN_NAME("retries"));
        py::object default_wait = looper.attr(HN_NAME("retry_wait"));
        retries = retry_info.attr(HN_NAME("get"))("retries", default_retries);
        retry_wait = retry_info.attr(HN_NAME("get"))("retry_wait", default_wait);
        S.logger().attr(HN_NAME("info"))(
            "RETRY: retrying %s for a maximum of %s times with a wait time of %s seconds between retries.",
            section, retries, retry_wait);
        count = 0;
    }

    // Reached both when the iterations run out and when the check wants no further run. Either way
    // last is the final run, which is the first run itself if no retry was made.
    Step end() {
        roll_up_final(last);
        return finish();
    }

    Step resume(py::handle) override {
        if (!started) start();
        if (next >= PyList_GET_SIZE(iterations.ptr())) return end();
        py::object iteration = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(iterations.ptr(), next));
        ++next;
        py::object retry_bool = hn::call_kw(S.should_retry_attr(), {},
                                            {{HN_NAME("obj"), last}, {HN_NAME("retry_data"), retry_data}});
        ++count;
        py::object parameters = iteration.attr(HN_NAME("parameters"));
        py::dict values;
        values[HN_NAME("retry")] = retry_bool;
        values[HN_NAME("retry_count")] = py::int_(count);
        parameters.attr(HN_NAME("update"))(values);
        if (!hn::truthy(retry_bool)) return end();

        S.logger().attr(HN_NAME("info"))("Waiting %s seconds to do the retry", retry_wait);
        S.time().attr(HN_NAME("sleep"))(retry_wait);

        py::object uid = iteration.attr(HN_NAME("uid"));
        py::object instance;
        py::object testcls = hn::getattr_opt(section, HN_NAME(harnit::kTestcls));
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
        hn::set_attr(instance, HN_NAME(harnit::kRetryData), record);
        last = instance;
        return yield(instance);
    }

    // Shows the cycle collector the references this body holds. A new py::object field has to be
    // added here as well, or reference cycles through it cannot be collected.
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
    // A looped section goes from kStart to kLooping to kDone. One that is not looped goes from
    // kStart to kFirstRun, then either straight to kDone or through kRetrying.
    enum State { kStart, kLooping, kFirstRun, kRetrying, kDone } state = kStart;
    // iterations is filled only for a looped section; instance and retry_data only for one that is
    // not.
    py::object discoverer, section, iterations, instance, retry_data;

    Expansion(py::handle d, py::handle s)
        : discoverer(py::reinterpret_borrow<py::object>(d)), section(py::reinterpret_borrow<py::object>(s)) {}

    Step next_iteration() {
        // PyIter_Next returns null both at the end and on an error, so the error indicator decides
        // which it was.
        PyObject *item = PyIter_Next(iterations.ptr());
        if (!item) {
            if (PyErr_Occurred()) hn::throw_error();
            state = kDone;
            return finish();
        }
        py::object iteration = py::reinterpret_steal<py::object>(item);
        py::object uid = iteration.attr(HN_NAME("uid"));
        py::object parameters = iteration.attr(HN_NAME("parameters"));
        // One section is built per resume, so a later instance does not exist until the consumer
        // has come back for it.
        return yield(hn::call_method_kw(discoverer, HN_NAME("_new_section"), {section},
                                        {{HN_NAME("uid"), uid}, {HN_NAME("parameters"), parameters}}));
    }

    Step resume(py::handle) override {
        switch (state) {
        case kStart: {
            if (hn::truthy(hn::call(S.loopable(), {section}))) {
                py::object found = hn::call(S.get_iterations(), {section});
                PyObject *it = PyObject_GetIter(found.ptr());
                if (!it) hn::throw_error();
                iterations = py::reinterpret_steal<py::object>(it);
                state = kLooping;
                return next_iteration();
            }
            py::object first = hn::call_method(discoverer, HN_NAME("_new_section"), {section});
            py::object target = discoverer.attr(HN_NAME("target"));
            // the module's own check is run without the call through Python
            py::object check = S.run_section_with_retry_check();
            py::object checked = check.ptr() == S.own_retry_check
                                     ? run_section_with_retry_check(py::handle(), target, first, section)
                                     : hn::call_kw(check, {},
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
            if (!hn::truthy(hn::call(S.retryable(), {instance}))) {
                state = kDone;
                return finish();
            }
            state = kRetrying;
            record_initial_result(instance);
            py::object target = discoverer.attr(HN_NAME("target"));
            return delegate(hn::call_kw(S.retry_generator(), {},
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

    // Closing the generator while it delegates to the retries is turned into a plain Exception
    // with a fixed message, which is_closed_prematurely recognises. Any other exception, and a
    // close in any other state, is raised again unchanged. In both cases the state becomes kDone
    // first, so a later resume just finishes.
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

    // As in RetryRuns, each object field must be visited here.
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
    // The type must be exactly Exception, as raised above; a subclass with the same message does
    // not match.
    if (Py_TYPE(exc.ptr()) != reinterpret_cast<PyTypeObject *>(PyExc_Exception)) return false;
    PyObject *context = PyException_GetContext(exc.ptr());  // new reference or null
    // The message alone is not enough: a GeneratorExit as context shows that the error came from
    // closing a generator.
    bool exiting = context && PyErr_GivenExceptionMatches(context, PyExc_GeneratorExit);
    Py_XDECREF(context);
    if (!exiting) return false;
    py::object args = exc.attr(HN_NAME("args"));
    // The size and the str type are checked before the text is compared, since args may hold
    // anything.
    return PyTuple_GET_SIZE(args.ptr()) == 1 && PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 0)) &&
           PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(args.ptr(), 0), kClosedPrematurely) == 0;
}

py::object iter_with_retries(py::handle, py::handle discoverer, py::handle section) {
    // Only creates the generator. loopable is asked, and the first section built, on the first
    // resume.
    return hn::make_generator(std::make_unique<Expansion>(discoverer, section), "_iter_with_retries",
                              "_iter_with_retries");
}

}  // namespace discovery
