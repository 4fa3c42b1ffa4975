// zelvo.harnit.datafile.markup: testbed references in datafile values.
//
// DatafileMarkupProcessor serves the reference markups whose path is the
// testbed (%{testbed}, resolved on the testbed's raw configuration) or lies
// below it (%{testbed.devices.R1.os}, resolved on the testbed object): the
// markup is replaced in the text by the text of the value found.  Every
// other reference, and every reference while there is no testbed or the
// testbed has no raw configuration, goes to the base processor's handler.
// A testbed path with a part that begins with "_" is refused, and so is a
// substitution that makes the text longer than the base processor's bound
// (MAX_TEXT_LENGTH): both are a MarkupError.
#include <hn/core.hpp>
#include <hn/text.hpp>

namespace {

// The module's state, kept for the process: filled by HN_MODULE and the
// module's init.
struct State : hn::ModuleState {
    // kept for the process
    PyObject *Processor = nullptr;
    Py_ssize_t max_text_length = 0;  // the base module's MAX_TEXT_LENGTH
    // read at call time: module attributes a test or a user may patch
    hn::Global MarkupError{this, "MarkupError"};
    hn::Global utils{this, "utils"};
} S;


// Whether `path` names the testbed or something below it.
bool is_testbed_path(py::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    if (PyUnicode_CompareWithASCIIString(path.ptr(), "testbed") == 0) return true;
    py::object starts = hn::call_method(path, HN_NAME("startswith"), {HN_NAME("testbed.")});
    return hn::truthy(starts);
}

py::object group(py::handle match, int number) {
    return hn::call_method(match, HN_NAME("group"), {py::int_(number)});
}

// (start, end) of a match's group.
std::pair<Py_ssize_t, Py_ssize_t> span(py::handle match, int number) {
    py::object pair = hn::call_method(match, HN_NAME("span"), {py::int_(number)});
    Py_ssize_t start = PyLong_AsSsize_t(py::object(pair[py::int_(0)]).ptr());
    if (start == -1 && PyErr_Occurred()) hn::throw_error();
    Py_ssize_t end = PyLong_AsSsize_t(py::object(pair[py::int_(1)]).ptr());
    if (end == -1 && PyErr_Occurred()) hn::throw_error();
    return {start, end};
}

py::str slice(py::handle text, Py_ssize_t start, Py_ssize_t end) {
    return py::reinterpret_steal<py::str>(hn::steal(PyUnicode_Substring(text.ptr(), start, end)).release());
}

// The value text with "testbed." put in front of the path of every
// reference markup in it whose path is `path`; text outside the markups is
// left alone.
py::str prefix_nested(py::handle self, py::str value, py::handle path) {
    Py_ssize_t length = PyUnicode_GetLength(value.ptr());
    if (length < 0) hn::throw_error();
    py::list pieces;
    Py_ssize_t done = 0;  // end of the text already copied
    py::object match = hn::call_method(self, HN_NAME("match_reference_markup"), {value});
    while (hn::truthy(match)) {
        // the match is made on value[done:]
        auto whole = span(match, 0);
        if (hn::compare(group(match, 2), path, Py_EQ)) {
            auto inner = span(match, 2);
            pieces.append(slice(value, done, done + inner.first));
            pieces.append(HN_NAME("testbed."));
            pieces.append(slice(value, done + inner.first, done + whole.second));
        } else {
            pieces.append(slice(value, done, done + whole.second));
        }
        if (whole.second <= 0) break;  // an empty match would never advance
        done += whole.second;
        if (done >= length) break;
        match = hn::call_method(self, HN_NAME("match_reference_markup"), {slice(value, done, length)});
    }
    pieces.append(slice(value, done, length));
    return py::reinterpret_steal<py::str>(hn::steal(PyUnicode_Join(HN_NAME("").ptr(), pieces.ptr())).release());
}

// The first part of the dotted `path` that begins with "_", or null: the
// references are plain data, they do not reach private or special names.
py::object private_part(py::handle path) {
    py::object parts = hn::call_method(hn::str_of(path), HN_NAME("split"), {HN_NAME(".")});
    for (py::handle part : parts) {
        Py_ssize_t starts = PyUnicode_Tailmatch(part.ptr(), HN_NAME("_").ptr(), 0, 1, -1);
        if (starts < 0) hn::throw_error();
        if (starts) return py::reinterpret_borrow<py::object>(part);
    }
    return py::object();
}

// Whether replacing every `markup` in `data` by `text` makes a text longer
// than the bound of the base processor's resolution and longer than `data`.
bool grows_too_long(py::handle data, py::handle markup, py::handle text) {
    Py_ssize_t length = PyUnicode_GetLength(data.ptr());
    Py_ssize_t growth = PyUnicode_GetLength(text.ptr()) - PyUnicode_GetLength(markup.ptr());
    if (growth <= 0) return false;
    Py_ssize_t count = PyUnicode_Count(data.ptr(), markup.ptr(), 0, length);
    if (count < 0) hn::throw_error();
    if (count == 0) return false;
    Py_ssize_t room = S.max_text_length > length ? S.max_text_length - length : 0;
    return growth > room / count;  // count * growth > room, without overflow
}

[[noreturn]] void raise_markup(py::handle message) { hn::raise(S.MarkupError(), message); }

py::object joined(py::handle index) { return hn::call_method(HN_NAME("."), HN_NAME("join"), {index}); }

void processor_init(py::handle self, py::handle testbed, py::tuple args, py::dict argv) {
    hn::call_args(hn::super(S.Processor, self).attr(HN_NAME("__init__")), args, argv);
    hn::set_attr(self, HN_NAME("testbed"), testbed);
}

py::object processor_reference(py::handle self, py::handle match, py::handle data, py::handle index,
                               py::handle locations) {
    if (!hn::truthy(match)) return py::none();

    py::object path = group(match, 2);
    py::object testbed = self.attr(HN_NAME("testbed"));
    bool serve = is_testbed_path(path) && hn::truthy(testbed);
    if (serve) {
        py::object raw = hn::getattr_opt(testbed, HN_NAME("raw_config"));
        serve = raw && hn::truthy(raw);
    }
    if (!serve) {
        return hn::call_kw(hn::super(S.Processor, self).attr(HN_NAME("p_reference_markup")), {},
                           {{HN_NAME("match"), match},
                            {HN_NAME("data"), data},
                            {HN_NAME("index"), index},
                            {HN_NAME("locations"), locations}});
    }

    py::object cut = hn::call_method(group(match, 2), HN_NAME("replace"),
                                     {HN_NAME("testbed."), HN_NAME(""), py::int_(1)});
    if (py::object part = private_part(cut)) {
        raise_markup(py::reinterpret_steal<py::str>(
            hn::steal(PyUnicode_FromFormat("Testbed markup %S at index %S names '%S': a name that "
                                           "begins with '_' is not followed",
                                           group(match, 0).ptr(), joined(index).ptr(), part.ptr()))
                .release()));
    }
    py::object value;
    try {
        py::object chainattrget = S.utils().attr(HN_NAME("chainattrget"));
        if (PyUnicode_Check(cut.ptr()) && PyUnicode_CompareWithASCIIString(cut.ptr(), "testbed") == 0)
            value = hn::call(chainattrget, {testbed.attr(HN_NAME("raw_config")), py::none()});
        else
            value = hn::call(chainattrget, {testbed, cut});
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_KeyError)) throw;
        py::object where = joined(index);
        py::str message = py::reinterpret_steal<py::str>(
            hn::steal(PyUnicode_FromFormat("Caught error while processing testbed markups: \nIndex: %S"
                                           "\nMarkup: %S\n",
                                           where.ptr(), group(match, 0).ptr()))
                .release());
        hn::raise_from(hn::call(S.MarkupError(), {message}), e.value());
    }

    py::str text = hn::str_of(value);
    py::object nested = hn::call_method(self, HN_NAME("match_reference_markup"), {text});
    if (hn::truthy(nested)) text = prefix_nested(self, text, group(nested, 2));

    auto whole = span(match, 0);
    py::object markup = data[py::slice(py::int_(whole.first), py::int_(whole.second), py::none())];
    if (PyUnicode_Check(data.ptr()) && PyUnicode_Check(markup.ptr()) && grows_too_long(data, markup, text)) {
        raise_markup(py::reinterpret_steal<py::str>(
            hn::steal(PyUnicode_FromFormat("Markup %S at index %S makes a text of more than %zd characters",
                                           markup.ptr(), joined(index).ptr(), S.max_text_length))
                .release()));
    }
    return hn::call_method(data, HN_NAME("replace"), {markup, text});
}

}  // namespace

HN_MODULE(markup, m, S) {
    m.attr("utils") = hn::import("zelvo.utils.utils");
    py::object base_module = hn::import("zelvo.topology.loader.markup");
    py::object base = base_module.attr("TestbedMarkupProcessor");
    S.max_text_length = PyLong_AsSsize_t(py::object(base_module.attr("MAX_TEXT_LENGTH")).ptr());
    if (S.max_text_length == -1 && PyErr_Occurred()) hn::throw_error();
    m.attr("TestbedMarkupProcessor") = base;
    m.attr("MarkupError") = hn::import("zelvo.utils.yaml.exceptions").attr("MarkupError");

    py::object cls = hn::new_class(m, "DatafileMarkupProcessor", py::make_tuple(base), py::dict(),
                                   "Resolves testbed references (%{testbed...}) in datafile values.");
    S.Processor = cls.ptr();
    hn::def_fast<&processor_init>(cls, "__init__", "*args, testbed=None, **argv");
    hn::def_fast<&processor_reference>(cls, "p_reference_markup", "match, data, index, locations=None",
                                       "Support for %{testbed.a.b.c} and %{testbed.devices.<alias>.d.e.f}");
}
