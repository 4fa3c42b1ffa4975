// zelvo.harnit.discovery: the discoverers that find, validate and order the
// sections of a test script, a probant or a common section, and the
// expansion of every discovered object into its section instances (one per
// loop iteration, or a first run followed by its retries).
//
// Section instances are made lazily, one per request: the consumers run
// each instance before they ask for the next, so every retry decision sees
// the result of the run before it.
//
// The loop and retry expansion lives in discovery/expansion.cpp.
#include "discovery/shared.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace discovery {

State S;

const char *const kClosedPrematurely = "retry generator was closed prematurely.";

py::object attr_of(py::handle module_name, py::handle name) {
    return S.global(module_name).attr(name);
}

namespace {
// The order key of a stock Source: its sequence and line as whole numbers,
// read as its attributes (its own, the class defining neither); false when
// they are anything else (its comparison then decides).
bool plain_source_key(PyObject *source, long long key[2]) {
    if (!S.source_as_defined.holds(reinterpret_cast<PyObject *>(Py_TYPE(source)))) return false;
    py::object sequence_obj = hn::getattr_opt(source, HN_NAME("_sequence"));
    py::object line_obj = sequence_obj ? hn::getattr_opt(source, HN_NAME("location")) : py::object();
    if (!line_obj) return false;
    PyObject *sequence = sequence_obj.ptr(), *line = line_obj.ptr();
    int overflow = 0;
    if (!PyLong_CheckExact(sequence)) return false;
    key[0] = PyLong_AsLongLongAndOverflow(sequence, &overflow);
    if (overflow || (key[0] == -1 && PyErr_Occurred())) return false;
    if (PyLong_CheckExact(line)) {
        key[1] = PyLong_AsLongLongAndOverflow(line, &overflow);
        if (overflow || (key[1] == -1 && PyErr_Occurred())) return false;
    } else if (PyLong_Check(line)) {
        return false;  // an int subclass compares as it defines
    } else {
        key[1] = 0;  // a Source without a line orders as line 0
    }
    return true;
}
}  // namespace

// `items` in a new list, ordered by their `source` as sorted() with that key
// orders them.  Each item's source is read once; stock Sources are ordered
// by their whole-number keys without their comparison's calls.
py::object new_list_sorted_by_source(py::handle items) {
    py::object list = hn::steal(PySequence_List(items.ptr()));
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    py::object keys = hn::steal(PyList_New(n));
    std::vector<std::array<long long, 3>> plain;  // sequence, line, position
    plain.reserve(static_cast<size_t>(n));
    bool all_plain = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = PyObject_GetAttr(PyList_GET_ITEM(list.ptr(), i), HN_NAME("source").ptr());
        if (!key) hn::throw_error();
        PyList_SET_ITEM(keys.ptr(), i, key);
        long long order[2];
        if (all_plain && plain_source_key(key, order))
            plain.push_back({order[0], order[1], static_cast<long long>(i)});
        else
            all_plain = false;
    }
    if (n < 2) return list;
    py::object positions;
    if (all_plain) {
        std::stable_sort(plain.begin(), plain.end(), [](const auto &a, const auto &b) {
            return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
        });
        positions = py::none();
    } else {
        py::handle range = reinterpret_cast<PyObject *>(&PyRange_Type);
        positions = hn::call_kw(S.sorted.get(), {range(n)}, {{HN_NAME("key"), keys.attr(HN_NAME("__getitem__"))}});
    }
    py::object result = hn::steal(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t from;
        if (all_plain) {
            from = static_cast<Py_ssize_t>(plain[static_cast<size_t>(i)][2]);
        } else {
            from = PyLong_AsSsize_t(PyList_GET_ITEM(positions.ptr(), i));
            if (from == -1 && PyErr_Occurred()) hn::throw_error();
        }
        PyObject *item = PyList_GET_ITEM(list.ptr(), from);
        Py_INCREF(item);
        PyList_SET_ITEM(result.ptr(), i, item);
    }
    return result;
}

py::object format2(const char *templ, py::handle a, py::handle b) {
    PyObject *s = PyUnicode_FromFormat(templ, a.ptr(), b.ptr());
    if (!s) hn::throw_error();
    return py::reinterpret_steal<py::object>(s);
}

bool is_default(py::handle value) { return value.ptr() == S.default_; }

// ------------------------------------------------------ shared functions

// Hands out the values of the public members of a target, by member name.
struct PublicMembers final : hn::GenBody {
    py::object target;
    py::object pairs;  // iterator over inspect.getmembers(target)

    explicit PublicMembers(py::handle t) : target(py::reinterpret_borrow<py::object>(t)) {}

    Step resume(py::handle) override {
        if (!pairs) {
            py::object members = S.inspect().attr(HN_NAME("getmembers"))(target);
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

// The values of the public members of a script module or a container
// instance, by member name, as `_iter_public_members` hands them out, less
// (for an instance with plain attribute access) the plain functions of its
// class that carry no section marker and the methods of classes built in C
// (their bound built-in methods can carry none): those are never sections,
// and skipping them spares a bound method per member.  The names of a plain
// instance are read from its dictionary and its classes, as dir() would
// list them, without building the full listing.  Every other member is
// read through getattr as before (properties run, the instance's own
// attributes win over non-data descriptors).
namespace {
// Whether the class graph of `type` can be read straight from the type
// objects: every class reached through its bases answers `__dict__` and
// `__bases__` as type does (its metaclass overrides neither).
bool plain_class_graph(PyTypeObject *type, int depth = 0) {
    if (depth > 64) return false;
    PyTypeObject *meta = Py_TYPE(type);
    if (meta != &PyType_Type) {
        if (hn::cpython::getattr_slot(meta) != hn::cpython::getattr_slot(&PyType_Type)) return false;
        for (py::handle name : {HN_NAME("__dict__"), HN_NAME("__bases__")})
            if (hn::cpython::type_lookup(meta, name.ptr()) != hn::cpython::type_lookup(&PyType_Type, name.ptr())) return false;
    }
    PyObject *bases = hn::cpython::type_bases(type);  // borrowed
    if (!bases || !PyTuple_Check(bases)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base) || !plain_class_graph(reinterpret_cast<PyTypeObject *>(base), depth + 1))
            return false;
    }
    return true;
}

// Adds the public names of `dict` to `names`; false when a key is not an
// exact str (the general path then lists and sorts them as dir() does).
bool add_public_names(PyObject *dict, PyObject *names) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_') continue;
        if (PySet_Add(names, key) < 0) hn::throw_error();
    }
    return true;
}

// Whether every public entry of `dict` is one that can carry no section
// marker: None, a descriptor built in C (a method, a class method, a getset
// or member slot) or a property whose accessors are built in C (the
// harness's own): none of them has attributes of its own or hands out a
// Python function.
bool marker_free(PyObject *dict) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
        if (PyUnicode_GET_LENGTH(key) > 0 && PyUnicode_READ_CHAR(key, 0) == '_') continue;
        if (value == Py_None || Py_IS_TYPE(value, &PyMethodDescr_Type) ||
            Py_IS_TYPE(value, &PyClassMethodDescr_Type) || Py_IS_TYPE(value, &PyGetSetDescr_Type) ||
            Py_IS_TYPE(value, &PyMemberDescr_Type))
            continue;
        if (!Py_IS_TYPE(value, &PyProperty_Type)) return false;
        py::object held = py::reinterpret_borrow<py::object>(value);
        py::object getter = hn::getattr_opt(held, HN_NAME("fget"));
        if (!getter || !PyCFunction_CheckExact(getter.ptr())) return false;
    }
    return true;
}

// Whether the public names of `type`'s own dictionary can be left out of a
// member scan: it is the harness's item base, still holding only entries
// that can carry no marker.  A name listed only there resolves to one of
// those entries (an own attribute or a subclass's entry of that name is
// listed from its own dictionary); the answer is kept while the class's
// version stays.
bool harness_base_unlisted(PyTypeObject *type) {
    if (!S.item_base) S.item_base = hn::keep(attr_of(HN_NAME("base"), HN_NAME("TestItem")));
    if (reinterpret_cast<PyObject *>(type) != S.item_base) return false;
    unsigned int version = hn::cpython::type_version(type);
    if (!version) return false;
    if (S.unlisted_version != version) {
        S.unlisted_version = 0;
        py::object dict = hn::steal(PyType_GetDict(type));
        if (!PyDict_Check(dict.ptr()) || !marker_free(dict.ptr())) return false;
        S.unlisted_version = version;
    }
    return true;
}

bool add_class_names(PyTypeObject *type, PyObject *names, PyObject *seen) {
    PyObject *self = reinterpret_cast<PyObject *>(type);
    int known = PySet_Contains(seen, self);
    if (known < 0) hn::throw_error();
    if (known) return true;
    if (PySet_Add(seen, self) < 0) hn::throw_error();
    // (a static built-in type keeps its dictionary apart from the type)
    py::object dict = hn::steal(PyType_GetDict(type));
    if (!PyDict_Check(dict.ptr())) return false;
    if (!harness_base_unlisted(type) && !add_public_names(dict.ptr(), names)) return false;
    PyObject *bases = hn::cpython::type_bases(type);  // borrowed
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i)
        if (!add_class_names(reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(bases, i)), names, seen))
            return false;
    return true;
}

// The public names dir() would list for an instance with the stock
// `__dir__`, `__class__` and attribute access, sorted: the names of its own
// dictionary and of every class reached through its class's bases.  Null
// when the instance is not such a plain one (the caller asks dir()).
py::object plain_public_names(py::handle target, py::handle own) {
    PyTypeObject *type = Py_TYPE(target.ptr());
    if (!hn::cpython::generic_getattr(type)) return py::object();
    PyObject *stock_dir = hn::cpython::type_lookup(&PyBaseObject_Type, HN_NAME("__dir__").ptr());
    PyObject *stock_class = hn::cpython::type_lookup(&PyBaseObject_Type, HN_NAME("__class__").ptr());
    if (!stock_dir || !stock_class) return py::object();
    if (hn::cpython::type_lookup(type, HN_NAME("__dir__").ptr()) != stock_dir ||
        hn::cpython::type_lookup(type, HN_NAME("__class__").ptr()) != stock_class || !plain_class_graph(type))
        return py::object();
    py::object names = hn::steal(PySet_New(nullptr));
    py::object seen = hn::steal(PySet_New(nullptr));
    if (own && !add_public_names(own.ptr(), names.ptr())) return py::object();
    if (!add_class_names(type, names.ptr(), seen.ptr())) return py::object();
    py::object sorted = hn::steal(PySequence_List(names.ptr()));
    if (PyList_Sort(sorted.ptr()) < 0) hn::throw_error();
    return sorted;
}
}  // namespace

py::list section_members(py::handle target) {
    PyTypeObject *type = Py_TYPE(target.ptr());
    bool generic = hn::cpython::generic_getattr(type);
    py::object own;  // the instance's attribute dict, when it has one
    if (generic) {
        own = hn::getattr_opt(target, HN_NAME("__dict__"));
        if (own && !PyDict_Check(own.ptr())) generic = false;
    }
    py::object names = generic ? plain_public_names(target, own) : py::object();
    if (!names) {
        PyObject *dir = PyObject_Dir(target.ptr());
        if (!dir) hn::throw_error();
        names = py::reinterpret_steal<py::object>(PySequence_List(dir));
        Py_DECREF(dir);
        if (!names) hn::throw_error();
        if (PyList_Sort(names.ptr()) < 0) hn::throw_error();
    }
    py::list out;
    Py_ssize_t n = PyList_GET_SIZE(names.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::handle name = PyList_GET_ITEM(names.ptr(), i);
        if (i > 0) {  // a name listed twice is handed out once
            int same = PyObject_RichCompareBool(name.ptr(), PyList_GET_ITEM(names.ptr(), i - 1), Py_EQ);
            if (same < 0) hn::throw_error();
            if (same) continue;
        }
        bool hidden;
        if (PyUnicode_Check(name.ptr()))
            hidden = PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_';
        else
            hidden = hn::truthy(name.attr(HN_NAME("startswith"))("_"));
        if (hidden) continue;
        if (generic && PyUnicode_CheckExact(name.ptr())) {
            int mine = own ? PyDict_Contains(own.ptr(), name.ptr()) : 0;
            if (mine < 0) hn::throw_error();
            PyObject *raw = mine ? nullptr : hn::cpython::type_lookup(type, name.ptr());  // borrowed
            if (raw && PyFunction_Check(raw)) {
                py::object keep = py::reinterpret_borrow<py::object>(raw);
                if (!hn::getattr_opt(keep, HN_NAME(harnit::kTestcls))) continue;
            }
            // a method of a class built in C binds to a built-in method, which
            // can carry no marker
            if (raw && (Py_IS_TYPE(raw, &PyMethodDescr_Type) || Py_IS_TYPE(raw, &PyClassMethodDescr_Type)))
                continue;
        }
        PyObject *value = PyObject_GetAttr(target.ptr(), name.ptr());
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) hn::throw_error();
            PyErr_Clear();  // named by dir() but not there: left out, as getmembers does
            continue;
        }
        if (PyList_Append(out.ptr(), value) < 0) {
            Py_DECREF(value);
            hn::throw_error();
        }
        Py_DECREF(value);
    }
    return out;
}

bool is_harnit_item_class(py::handle, py::handle obj) {
    if (!PyType_Check(obj.ptr())) return false;
    return hn::issubclass(obj, attr_of(HN_NAME("base"), HN_NAME("TestItem")));
}

// The shared checks as the module publishes them, read at call time: the
// module's own run without the call through Python.
bool item_class_check(py::handle obj) {
    py::object check = S.is_harnit_item_class_();
    if (check.ptr() == S.own_item_class_check) return is_harnit_item_class(py::handle(), obj);
    return hn::truthy(hn::call(check, {obj}));
}

bool has_harnit_testcls(py::handle, py::handle obj) {
    py::object testcls = hn::getattr_opt(obj, HN_NAME(harnit::kTestcls));
    if (!testcls) testcls = py::none();
    return item_class_check(testcls);
}

bool testcls_check(py::handle obj) {
    py::object check = S.has_harnit_testcls_();
    if (check.ptr() == S.own_testcls_check) return has_harnit_testcls(py::handle(), obj);
    return hn::truthy(hn::call(check, {obj}));
}

namespace {
// The source file of the class asked about last in one discovery, with the
// module object and `__file__` it came from.
struct SourceMemo {
    py::object name, module, file;
};

// hn::source_file(obj); for a class naming the same module object, with the
// same existing `.py` file, as the class before it in the same discovery,
// that file without checking for it on disk once more.
py::object class_source_file(py::handle obj, SourceMemo *memo) {
    if (!memo || !PyType_Check(obj.ptr())) return hn::source_file(obj);
    py::object name = hn::getattr_opt(obj, HN_NAME("__module__"));
    PyObject *modules = PySys_GetObject("modules");  // borrowed
    py::object module, file;
    if (name && PyUnicode_CheckExact(name.ptr()) && modules && PyDict_Check(modules)) {
        module = hn::dict_get(modules, name);
        if (module) file = hn::getattr_opt(module, HN_NAME("__file__"));
    }
    if (file && memo->file && file.ptr() == memo->file.ptr() && module.ptr() == memo->module.ptr() &&
        PyUnicode_Compare(name.ptr(), memo->name.ptr()) == 0)
        return file;
    if (PyErr_Occurred()) hn::throw_error();
    py::object answer = hn::source_file(obj);
    if (file && answer.ptr() == file.ptr()) {
        memo->name = name;
        memo->module = module;
        memo->file = file;
    }
    return answer;
}

py::object in_target_source(py::handle obj, py::handle target, SourceMemo *memo) {
    try {
        py::object file = class_source_file(obj, memo);
        py::object source = target.attr(HN_NAME("source"));
        // An object without a source file (a class made in native code, a
        // built-in) is never one of the script's own.
        if (file.is_none()) return py::bool_(false);
        PyObject *eq = PyObject_RichCompare(file.ptr(), source.ptr(), Py_EQ);
        if (!eq) hn::throw_error();
        return py::reinterpret_steal<py::object>(eq);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A harness item left out this way would vanish from a run that then
        // reports passed: it is named.
        py::object error = e.value();
        if (PyType_Check(obj.ptr()) &&
            hn::issubclass(obj, attr_of(HN_NAME("base"), HN_NAME("TestItem"))))
            S.logger()
                .attr(HN_NAME("warning"))("%s is left out of the run: checking its source file raised %r", obj,
                                          error);
        return py::bool_(false);
    }
}
}  // namespace

py::object defined_in_target_source(py::handle, py::handle obj, py::handle target) {
    return in_target_source(obj, target, nullptr);
}

bool source_check(py::handle obj, py::handle target, SourceMemo &memo) {
    py::object check = S.defined_in_target_source_();
    if (check.ptr() == S.own_source_check) return hn::truthy(in_target_source(obj, target, &memo));
    return hn::truthy(hn::call(check, {obj, target}));
}

py::object unique_section_message(py::handle, py::handle obj) {
    py::object cls;
    if (PyType_Check(obj.ptr())) {
        cls = py::reinterpret_borrow<py::object>(obj);
    } else {
        cls = hn::getattr_opt(obj, HN_NAME(harnit::kTestcls));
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
    py::object templ = S.unique_section_message_()(obj);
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

// ------------------------------------------------------------ discoverers

// The iteration of a discoverer: discover at the first request, then each
// object validated and expanded only when the one before it is used up.
struct Sections final : hn::GenBody {
    py::object discoverer, found;

    explicit Sections(py::handle d) : discoverer(py::reinterpret_borrow<py::object>(d)) {}

    Step resume(py::handle) override {
        if (!found) {
            py::object discovered = hn::call_method(discoverer, HN_NAME("discover"));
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
        hn::call_method(discoverer, HN_NAME("_validate_section"), {section});
        py::object expand = S.iter_with_retries_();
        if (expand.ptr() == S.own_expansion) return delegate(iter_with_retries(py::handle(), discoverer, section));
        return delegate(hn::call(expand, {discoverer, section}));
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
    if (hn::issubclass(section, S.TestContainer())) return;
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

// A class of one of the harness's modules, read at its first use in one
// discovery and kept for the rest of it.
struct SectionKind {
    py::handle name;
    py::handle module;
    py::object cls;
    explicit SectionKind(py::handle name_, py::handle module_ = HN_NAME("sections")) : name(name_), module(module_) {}
    py::handle get() {
        if (!cls) cls = attr_of(module, name);
        return cls;
    }
};

// A common section runs once per script: it can be neither looped nor retried.
void refuse_expanded_common(py::handle member, py::handle target, const char *kind) {
    if (!hn::truthy(S.loopable()(member)) && !hn::truthy(S.retryable()(member)))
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
    py::list members = section_members(target.attr(HN_NAME("module")));
    SectionKind setup_kind{HN_NAME("CommonSetup"), HN_NAME("commons")},
        probant_kind{HN_NAME("Probant"), HN_NAME("probant")},
        cleanup_kind{HN_NAME("CommonCleanup"), HN_NAME("commons")};
    SourceMemo memo;
    for (py::handle member : members) {
        if (testcls_check(member))
            hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                      format2("Test script can only contain Common sections and Probants. \nCaught %S in Test Script %S",
                              member, target));
        if (!PyType_Check(member.ptr())) continue;
        if (!source_check(member, target, memo)) continue;
        if (hn::issubclass(member, setup_kind.get())) {
            refuse_expanded_common(member, target, "CommonSetup");
            setup = hn::call(S.unique_section_(), {setup, member});
        }
        if (hn::issubclass(member, probant_kind.get())) probants.append(member);
        if (hn::issubclass(member, cleanup_kind.get())) {
            refuse_expanded_common(member, target, "CommonCleanup");
            cleanup = hn::call(S.unique_section_(), {cleanup, member});
        }
    }
    return hn::call_method(self, HN_NAME("order"), {setup, probants, cleanup});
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
        py::object positions = hn::call_kw(S.sorted.get(), {range(n)},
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
    py::object testcls = hn::getattr_opt(section, HN_NAME(harnit::kTestcls));
    if (!testcls)
        hn::raise(PyExc_TypeError, "Expected a test section object with '__testcls__' set by the section decorator");
    if (hn::issubclass(testcls, S.TestFunction())) return;
    PyObject *text = PyUnicode_FromFormat(
        "Expected a test section inherited from harnit.TestFunction class but got %S", section.ptr());
    if (!text) hn::throw_error();
    hn::raise(PyExc_TypeError, py::reinterpret_steal<py::object>(text));
}

py::object test_new_section(py::handle self, py::handle section, py::handle uid, py::handle parameters) {
    py::object testcls = section.attr(HN_NAME(harnit::kTestcls));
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
    py::list members = section_members(target);
    auto misplaced = [&](py::handle member) {
        hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                  format2("Only setup/test/cleanup sections can be defined within probant body.\nCaught %S in %S",
                          member, target));
    };
    // the section kinds, each read from its module once per discovery, when first needed
    SectionKind setup_kind{HN_NAME("SetupSection")}, test_kind{HN_NAME("TestSection")},
        cleanup_kind{HN_NAME("CleanupSection")};
    for (py::handle member : members) {
        if (!hn::callable(member)) continue;
        if (item_class_check(member)) misplaced(member);
        py::object testcls = hn::getattr_opt(member, HN_NAME(harnit::kTestcls));
        if (!testcls) continue;
        if (hn::issubclass(testcls, setup_kind.get())) {
            setup = hn::call(S.unique_section_(), {setup, member});
        } else if (hn::issubclass(testcls, test_kind.get())) {
            give_source(member);
            tests.append(member);
        } else if (hn::issubclass(testcls, cleanup_kind.get())) {
            cleanup = hn::call(S.unique_section_(), {cleanup, member});
        } else if (testcls_check(member)) {
            misplaced(member);
        }
    }
    return hn::call_method(self, HN_NAME("order"), {setup, tests, cleanup});
}

py::object probant_order(py::handle, py::handle setup, py::handle tests, py::handle cleanup) {
    return frame(setup, new_list_sorted_by_source(tests), cleanup);
}

// CommonDiscovery
void common_validate_section(py::handle, py::handle section) {
    if (!hn::getattr_opt(section, HN_NAME(harnit::kTestcls)))
        hn::raise(PyExc_TypeError, "Expected a subsection object with '__testcls__' set by the section decorator");
}

py::object common_discover(py::handle self) {
    py::list subsections;
    py::object target = self.attr(HN_NAME("target"));
    py::list members = section_members(target);
    auto misplaced = [&](py::handle member) {
        hn::raise(attr_of(HN_NAME("exceptions"), HN_NAME("InvalidContextError")),
                  format2("Only subsections can be defined inside Common sections.\nCaught %S in %S", member,
                          target));
    };
    SectionKind subsection_kind{HN_NAME("Subsection")};
    for (py::handle member : members) {
        if (!hn::callable(member)) continue;
        if (item_class_check(member)) misplaced(member);
        py::object testcls = hn::getattr_opt(member, HN_NAME(harnit::kTestcls));
        if (!testcls) continue;
        if (hn::issubclass(testcls, subsection_kind.get())) {
            give_source(member);
            subsections.append(member);
        } else if (testcls_check(member)) {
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
    py::object runtime = harnit::import_optional("zelvo.lobrun", "runtime");
    if (runtime) return runtime;
    return hn::import("types").attr("SimpleNamespace")();
}

}  // namespace discovery

using namespace discovery;

HN_MODULE(discovery, m, S) {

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
    // a stock Source orders by its whole-number keys
    S.source_as_defined.keep(m.attr("base").attr("Source"),
                             {HN_NAME("__lt__"), HN_NAME("_sequence"), HN_NAME("location")});

    // 2. logger, 3. the "not given" marker
    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));
    py::object marker = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(hn::object_type().ptr()));
    if (!marker) hn::throw_error();
    S.default_ = hn::keep(marker);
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
    S.own_item_class_check = hn::keep(m.attr("_is_harnit_item_class"));
    S.own_testcls_check = hn::keep(m.attr("_has_harnit_testcls"));
    S.own_source_check = hn::keep(m.attr("_defined_in_target_source"));
    S.own_expansion = hn::keep(m.attr("_iter_with_retries"));
    S.own_retry_check = hn::keep(m.attr("run_section_with_retry_check"));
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
