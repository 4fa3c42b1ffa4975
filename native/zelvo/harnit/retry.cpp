// zelvo.harnit.retry: retrying a test case, a section function or a section
// object.
//
// An item is retryable when its `__retry__` holds an iterable of Iteration
// records, one per retry.  `retry(...)` sets that marker to a RetryLooper
// (a DefaultLooper over the retry uids carrying the retry settings), and
// should_retry decides from results, kinds, names and retry data whether an
// object runs (again).
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *RetryLooper = nullptr;  // the class as made at load time, for super()
    // read at call time: module attributes a test or a user may patch
    hn::Global Iterable{this, "Iterable"};
    hn::Global logger{this, "logger"};
    hn::Global RETRY_SUFFIX{this, "RETRY_SUFFIX"};
    hn::Global retryable{this, "retryable"};
    hn::Global RetryLooper_attr{this, "RetryLooper"};
} S;

// The C call answers 1, 0 or -1, and -1 means a Python exception is pending, so it is thrown here
// rather than read as true. Values that cannot be ordered, such as a str and an int under Py_LT,
// end up there.
bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) hn::throw_error();
    return r == 1;
}

// Wrapping obj in a one-element tuple makes it a single argument of the format. Passed bare, an
// obj that is itself a tuple would be spread over the placeholders, and ("a", "b") would not fit
// one '%s'.
py::object percent(const char *format, py::handle obj) {
    return hn::steal(PyUnicode_Format(py::str(format).ptr(), py::make_tuple(obj).ptr()));
}

// A retry count as the decision rules use it: a looper made without one
// counts as no retries.
py::object count_of(py::object value) {
    // Only None becomes 0; any other value passes through unconverted and must be comparable with
    // an int later.
    if (value.is_none()) return py::int_(0);
    return value;
}

// Level 10 is logging.DEBUG. Asking first spares building the message, which runs str() on the
// target and the settings.
bool debug_enabled(py::handle logger) {
    return hn::truthy(logger.attr(HN_NAME("isEnabledFor"))(10));
}

// -------------------------------------------------------------- RetryLooper
void looper_init(py::handle self, py::handle uids, py::handle loopee, py::handle args,
                 py::handle argvs, py::handle filler, py::handle retries, py::handle retry_wait,
                 py::handle sections, py::handle section_results, py::handle probants,
                 py::dict kwargs) {
    py::dict keywords;
    keywords[HN_NAME("loopee")] = loopee;
    keywords[HN_NAME("args")] = args;
    keywords[HN_NAME("argvs")] = argvs;
    keywords[HN_NAME("filler")] = filler;
    if (PyDict_Update(keywords.ptr(), kwargs.ptr()) < 0) hn::throw_error();
    hn::call_args(hn::super(S.RetryLooper, self).attr(HN_NAME("__init__")), py::make_tuple(uids), keywords);

    hn::set_attr(self, HN_NAME("retries"), retries);
    hn::set_attr(self, HN_NAME("retry_wait"), retry_wait);
    if (hn::truthy(sections)) {
        hn::set_attr(self, HN_NAME("sections"), sections);
    } else {
        py::list fallback;
        fallback.append(HN_NAME("probant"));
        hn::set_attr(self, HN_NAME("sections"), fallback);
    }
    if (hn::truthy(section_results)) {
        hn::set_attr(self, HN_NAME("section_results"), section_results);
    } else {
        py::list fallback;
        fallback.append(HN_NAME("failed"));
        hn::set_attr(self, HN_NAME("section_results"), fallback);
    }
    hn::set_attr(self, HN_NAME("probants"), hn::truthy(probants) ? probants : py::handle(py::dict()));
}

// The keys are those should_retry reads from its retry_data. Attributes are read at call time, so
// later changes to the looper show up in the next dict.
py::object get_retry_data(py::handle self) {
    py::dict data;
    for (py::handle name : {HN_NAME("retries"), HN_NAME("retry_wait"), HN_NAME("sections"),
                            HN_NAME("section_results")})
        data[name] = self.attr(name);
    py::object probants = self.attr(HN_NAME("probants"));
    // Leaving out an empty table loses nothing, since should_retry takes a missing one as {}.
    if (hn::truthy(probants)) data[HN_NAME("probants")] = probants;
    return std::move(data);
}

// ------------------------------------------------------------ RetryDecorator
// "name" of a function or class for messages, kept as Python text (a name
// may hold surrogates).
py::object display_name(py::handle obj) {
    py::object q = hn::getattr_opt(obj, HN_NAME("__qualname__"));
    if (!q) q = hn::getattr_opt(obj, HN_NAME("__name__"));
    return py::str(q ? q : py::reinterpret_borrow<py::object>(obj));
}

// Takes over the reference to text, as PyUnicode_FromFormat returns it, so callers must not
// release it.
[[noreturn]] void raise_text(py::handle type, PyObject *text) {
    hn::raise(type, hn::steal(text));
}

void decorator_init(py::handle self, py::handle retries, py::handle retry_wait, py::handle sections,
                    py::handle section_results, py::dict kwargs) {
    // `@retry` without a call would take the class or function for its
    // count and bind its name to the decorator: the test would never run.
    if (PyType_Check(retries.ptr()) || PyFunction_Check(retries.ptr()))
        raise_text(PyExc_TypeError, PyUnicode_FromFormat("retry used bare on '%S': call it, @retry()",
                                                         display_name(retries).ptr()));
    hn::set_attr(self, HN_NAME("retries"), retries);
    hn::set_attr(self, HN_NAME("retry_wait"), retry_wait);
    hn::set_attr(self, HN_NAME("sections"), sections);
    hn::set_attr(self, HN_NAME("section_results"), section_results);
    hn::set_attr(self, HN_NAME("generator"), S.RetryLooper_attr());
    hn::set_attr(self, HN_NAME("kwargs"), kwargs);
    py::object logger = S.logger();
    if (debug_enabled(logger))
        logger.attr(HN_NAME("debug"))(hn::steal(PyUnicode_FromFormat(
            "RETRY: RetryDecorator initialized with retries=%S, retry_wait=%S, sections=%S, "
            "section_results=%S, kwargs=%S",
            retries.ptr(), retry_wait.ptr(), sections.ptr(), section_results.ptr(), kwargs.ptr())));
}

py::object decorator_call(py::handle self, py::handle func) {
    // 1. the prefix of the retry uids
    py::object prefix = hn::getattr_opt(func, HN_NAME("__name__"));
    if (!prefix || !hn::truthy(prefix)) {
        prefix = hn::getattr_opt(func, HN_NAME("uid"));
        if (!prefix) prefix = py::str("");
    }
    hn::set_attr(self, HN_NAME("prefix"), prefix);

    // 2. the per-target table
    py::object kwargs = self.attr(HN_NAME("kwargs"));
    py::object table = kwargs.attr(HN_NAME("get"))(HN_NAME("probants"));
    if (!hn::truthy(table)) table = py::dict();

    // 3. the target's key in it
    py::object key = hn::getattr_opt(func, HN_NAME("uid"));
    if (!key || !PyUnicode_Check(key.ptr())) {
        key = hn::getattr_opt(func, HN_NAME("__name__"));
        if (!key) key = py::none();
    }

    // 4. the count: the target's own unless it has none (0 is a count)
    py::object entry = table.attr(HN_NAME("get"))(key, py::dict());
    py::object count = entry.attr(HN_NAME("get"))(HN_NAME("retries"));
    if (count.is_none()) count = self.attr(HN_NAME("retries"));

    py::object logger = S.logger();
    py::object retry_wait = self.attr(HN_NAME("retry_wait"));
    if (debug_enabled(logger))
        logger.attr(HN_NAME("debug"))(hn::steal(PyUnicode_FromFormat(
            "RETRY: %S will be retried %S times with wait time of %S seconds", func.ptr(),
            count.ptr(), retry_wait.ptr())));

    py::object uids = self.attr(HN_NAME("retry_uids"))(self.attr(HN_NAME("prefix")), count);

    py::dict keywords;
    keywords[HN_NAME("uids")] = uids;
    keywords[HN_NAME("loopee")] = func;
    keywords[HN_NAME("retries")] = count;
    keywords[HN_NAME("retry_wait")] = retry_wait;
    keywords[HN_NAME("sections")] = self.attr(HN_NAME("sections"));
    keywords[HN_NAME("section_results")] = self.attr(HN_NAME("section_results"));
    keywords[HN_NAME("probants")] = table;
    py::object generator = self.attr(HN_NAME("generator"));
    // Every other keyword reaches the looper in its order; names the
    // looper does not declare become its keyword sources.
    for (py::handle entry_item : kwargs.attr(HN_NAME("items"))()) {
        py::object item = hn::steal(PySequence_Tuple(entry_item.ptr()));
        if (PyTuple_GET_SIZE(item.ptr()) != 2)
            hn::raise(PyExc_ValueError, "retry settings items must be (name, value) pairs");
        py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(name.ptr()))
            raise_text(PyExc_TypeError, PyUnicode_FromFormat("keywords must be strings, not %R", name.ptr()));
        if (PyUnicode_CompareWithASCIIString(name.ptr(), "probants") == 0) continue;
        int taken = PyDict_Contains(keywords.ptr(), name.ptr());
        if (taken < 0) hn::throw_error();
        if (taken)
            raise_text(PyExc_TypeError,
                       PyUnicode_FromFormat("%S() got multiple values for keyword argument '%S'",
                                            display_name(generator).ptr(), name.ptr()));
        keywords[name] = value;
    }
    py::object looper = hn::call_args(generator, py::tuple(), keywords);
    hn::set_attr(func, HN_NAME(harnit::kRetry), looper);
    return py::reinterpret_borrow<py::object>(func);
}

py::object retry_uids(py::handle, py::handle prefix, py::handle retries) {
    Py_ssize_t count = PyNumber_AsSsize_t(hn::steal(PyNumber_Index(retries.ptr())).ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) hn::throw_error();
    py::list uids;
    py::str text = py::str(prefix);
    for (Py_ssize_t n = 1; n <= count; ++n) {
        py::object suffix = S.RETRY_SUFFIX().attr(HN_NAME("format"))(n);
        uids.append(hn::steal(PyUnicode_FromFormat("%U %S", text.ptr(), suffix.ptr())));
    }
    return std::move(uids);
}

// ----------------------------------------------------------- module level
bool retryable(py::handle, py::handle obj) {
    py::object marker = hn::getattr_opt(obj, HN_NAME(harnit::kRetry));
    if (!marker) return false;
    return hn::isinstance(marker, S.Iterable());
}

py::object get_retry_iterations(py::handle, py::handle obj) {
    if (!hn::truthy(S.retryable()(obj)))
        hn::raise(PyExc_TypeError, percent("object '%s' is not retryable", obj));
    return hn::steal(PyObject_GetIter(obj.attr(HN_NAME(harnit::kRetry)).ptr()));
}

// Only a missing attribute becomes ""; one that is present is returned as it is, even when None.
py::object optional(py::handle obj, py::handle name) {
    py::object value = hn::getattr_opt(obj, name);
    return value ? value : py::object(py::str(""));
}

bool should_retry(py::handle, py::handle obj, py::handle retry_data, py::handle skip_results,
                  py::dict kwargs) {
    py::object data = retry_data.is_none() ? py::object(py::dict())
                                           : py::reinterpret_borrow<py::object>(retry_data);
    py::object result = hn::getattr_opt(obj, HN_NAME("result"));
    py::object section_result = result ? py::object(py::str(result)) : py::object(py::str(""));
    py::object section_name = optional(obj, HN_NAME("__name__"));
    py::object section_uid = optional(obj, HN_NAME("uid"));
    py::object section_type = optional(obj, HN_NAME(harnit::kContextType)).attr(HN_NAME("lower"))();
    py::object get = data.attr(HN_NAME("get"));
    py::object section_info = get(HN_NAME("probants"), py::dict());
    py::list section_type_list;
    for (py::handle kind : get(HN_NAME("sections"), py::list()))
        section_type_list.append(kind.attr(HN_NAME("lower"))());
    py::list default_results;
    default_results.append(HN_NAME("failed"));
    py::object section_results_list = get(HN_NAME("section_results"), default_results);
    py::object retry_cli = hn::dict_get(kwargs, HN_NAME("retry_cli"));
    if (!retry_cli) retry_cli = py::none();

    bool skip = hn::truthy(skip_results);
    // the result gate
    if (!skip && !hn::contains(section_results_list, section_result)) return false;
    // eligibility before a run
    if (hn::truthy(data) && skip) {
        if (!hn::truthy(retry_cli)) return true;
        if (hn::truthy(section_info))
            return hn::contains(section_info, section_name) || hn::contains(section_info, section_uid);
        if (PyList_GET_SIZE(section_type_list.ptr())) return hn::contains(section_type_list, section_type);
        if (hn::contains(section_results_list, section_result)) return true;
        if (compare(section_type, HN_NAME("probant"), Py_EQ)) return true;
    }
    // the counts
    py::object looper = hn::getattr_opt(obj, HN_NAME(harnit::kRetry));
    py::object default_count = looper ? count_of(looper.attr(HN_NAME("retries"))) : py::int_(0);
    py::object record = hn::getattr_opt(obj, HN_NAME(harnit::kRetryData));
    if (record) {
        py::object record_get = record.attr(HN_NAME("get"));
        py::object allowed = count_of(record_get(HN_NAME("retries"), default_count));
        py::object current = record_get(HN_NAME("iteration"), 0);
        return hn::contains(section_results_list, section_result) && compare(current, allowed, Py_LT);
    }
    return compare(default_count, py::int_(0), Py_GT) && hn::contains(section_results_list, section_result);
}

const char *kDecoratorDoc =
    "Marks a test case class, a section function or a section object for retrying.\n\n"
    "Called with the settings (`retry()` for all defaults), then applied to the\n"
    "target: sets the target's `__retry__` to a new RetryLooper whose\n"
    "iterations carry the retry uids, and returns the target itself.";

}  // namespace

HN_MODULE(retry, m, S) {
    py::object logging = hn::import("logging");
    m.attr("logging") = logging;
    m.attr("Iterable") = hn::import("collections.abc").attr("Iterable");
    py::object DefaultLooper = hn::import("zelvo.harnit.loop").attr("DefaultLooper");
    m.attr("DefaultLooper") = DefaultLooper;
    m.attr(harnit::kInfra) = true;
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    m.attr("RETRY_SUFFIX") = "[Retry {}]";
    m.attr("RETRY_PATTERN") = "\\s*\\[Retry \\d+\\]";

    py::object looper = hn::new_class(m, "RetryLooper", py::make_tuple(DefaultLooper));
    S.RetryLooper = hn::keep(looper);
    hn::def_fast<&looper_init>(looper, "__init__",
                               "uids=None, *, loopee=None, args=None, argvs=None, filler=None, "
                               "retries=None, retry_wait=None, sections=None, section_results=None, "
                               "probants=None, **kwargs");
    hn::def_fast<&get_retry_data>(looper, "get_retry_data", "",
                                  "The retry settings as a new dict (probants only when non-empty).");

    py::object decorator = hn::new_class(m, "RetryDecorator", py::make_tuple(hn::object_type()),
                                         py::dict(), kDecoratorDoc);
    hn::def_fast<&decorator_init>(decorator, "__init__",
                                  "retries=3, retry_wait=10, sections=None, section_results=None, **kwargs");
    hn::def_fast<&decorator_call>(decorator, "__call__", "func");
    hn::def_static_fast<&retry_uids>(decorator, "retry_uids", "prefix, retries",
                                     "The uids of `retries` retries: '<prefix> [Retry n]', n from 1.");

    hn::def_function<&retryable>(m, "retryable", "obj", "Whether `obj.__retry__` is iterable.");
    hn::def_function<&get_retry_iterations>(m, "get_retry_iterations", "obj",
                                            "A new iterator over the retry iterations of `obj`.");
    hn::def_function<&should_retry>(m, "should_retry", "obj, retry_data=None, skip_results=None, **kwargs",
                                    "Whether the section object `obj` is to run (again).");
    m.attr("retry") = decorator;
}
