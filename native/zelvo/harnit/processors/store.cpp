// zelvo.harnit.processors.store: the processors attached to one target.
//
// `ProcessorStore` holds four ordered lists, `context`, `pre`, `post` and
// `exception`, as plain attributes.  The constructor always makes lists of
// its own; `update` is the one operation that installs a caller's object
// unchanged; `prepend` rebinds a kind to a new list, `extend` and `clear`
// change the list in place, so every holder of that list sees the change.
// The store checks nothing about what the lists hold.
#include <harnit/protocol.hpp>
#include <hn/core.hpp>

namespace {
hn::ModuleState S;  // the module's state: the module alone

// Keeps four lists as ordinary attributes of a Python object and offers operations that differ
// mainly in whether they rebind an attribute or change the list behind it. The constructor and
// copy go through fresh_list and so end with separate lists, while update and items pass on the
// very objects they are given or find. The walking operations take their order from kind_name.
// Because an attribute can be rebound to something other than a list, clear and extend have a path
// through the object's own methods.
const char *kStoreDoc =
    "The four processor lists of one target: `context`, `pre`, `post` and\n"
    "`exception`.  Not a mapping: the kinds are attributes.";

// A new list of the items of `value`, or an empty one for a false value.
py::object fresh_list(py::handle value) {
    // None is tested first to save the truth test; an empty tuple or other false value also ends
    // as a new empty list.
    if (value.is_none() || !hn::truthy(value)) return hn::steal(PyList_New(0));
    // Accepts any iterable and copies it: later changes to a caller's list do not reach the store,
    // and a generator is used up.
    return hn::steal(PySequence_List(value.ptr()));
}

void store_init(py::handle self, py::handle context, py::handle pre, py::handle post,
                py::handle exception) {
    // Each kind is converted separately, so one list passed for two kinds still gives two
    // independent lists.
    hn::set_attr(self, HN_NAME("context"), fresh_list(context));
    hn::set_attr(self, HN_NAME("pre"), fresh_list(pre));
    hn::set_attr(self, HN_NAME("post"), fresh_list(post));
    hn::set_attr(self, HN_NAME("exception"), fresh_list(exception));
}

void store_prepend(py::handle self, py::dict processors) {
    for (auto item : processors) {
        // A name the store does not have fails here. Kinds handled earlier in the loop keep their
        // new lists.
        py::object current = hn::steal(PyObject_GetAttr(self.ptr(), item.first.ptr()));
        // The given processors are the left operand and so come first: [a, b] before a current [c]
        // gives [a, b, c]. With a list on one side, the other must be one too.
        py::object joined = hn::steal(PyNumber_Add(item.second.ptr(), current.ptr()));
        // The old list is left as it was, so another holder of it does not see the addition.
        hn::set_attr(self, item.first, joined);
    }
}

void store_extend(py::handle self, py::dict processors) {
    for (auto item : processors) {
        py::object current = hn::steal(PyObject_GetAttr(self.ptr(), item.first.ptr()));
        // Nothing is rebound: the same list object grows.
        hn::call_method(current, HN_NAME("extend"), {item.second});
    }
}

py::object store_get(py::handle self, py::handle name, py::handle default_) {
    py::object value = hn::getattr_opt(self, name);
    // Tests whether the attribute was found, not its truth: an empty list is returned as it is,
    // not replaced by the default.
    if (value) return value;
    return py::reinterpret_borrow<py::object>(default_);
}

void store_update(py::handle self, py::handle data) {
    py::object items = hn::call_method(data, HN_NAME("items"));
    py::object it = hn::steal(PyObject_GetIter(items.ptr()));
    // PyIter_Next returns null both at the end and on an error; the check after the loop separates
    // the two.
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        // Any iterable may stand for a pair, as in Python unpacking; an exact tuple is used
        // without a copy.
        py::object seq = PyTuple_CheckExact(pair.ptr()) ? pair : hn::steal(PySequence_Tuple(pair.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        // Three items give "too many values", one item gives "expected 2, got 1".
        if (n != 2) {
            if (n > 2)
                PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
            else
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
            hn::throw_error();
        }
        // Stores the value itself, so a later extend or clear on the store also changes the
        // caller's list.
        hn::set_attr(self, PyTuple_GET_ITEM(seq.ptr(), 0), PyTuple_GET_ITEM(seq.ptr(), 1));
    }
    if (PyErr_Occurred()) hn::throw_error();
}

// The kinds in the order items(), clear() and equality walk them.
py::handle kind_name(int i) {
    // Every index other than 0, 1 and 2 gives `context`, so loops must stay within 0 to 3.
    switch (i) {
    case 0: return HN_NAME("pre");
    case 1: return HN_NAME("post");
    case 2: return HN_NAME("exception");
    default: return HN_NAME("context");
    }
}

py::object store_items(py::handle self) {
    // The dict is new for each call and keeps insertion order, so the view returned lists the
    // kinds in kind_name order. Rebinding a kind later does not show in it, but changes inside a
    // list do.
    py::dict mapping;
    for (int i = 0; i < 4; ++i) {
        py::object value = hn::steal(PyObject_GetAttr(self.ptr(), kind_name(i).ptr()));
        if (PyDict_SetItem(mapping.ptr(), kind_name(i).ptr(), value.ptr()) < 0) hn::throw_error();
    }
    return hn::call_method(mapping, HN_NAME("items"));
}

py::object store_copy(py::handle self) {
    // Uses the object's own type, so a subclass is kept; its constructor must accept the four
    // kinds as keywords.
    py::handle cls = reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()));
    py::object pre = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("pre").ptr()));
    py::object post = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("post").ptr()));
    py::object exception = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("exception").ptr()));
    py::object context = hn::steal(PyObject_GetAttr(self.ptr(), HN_NAME("context").ptr()));
    // The constructor makes the new lists; the processors in them are shared with the original.
    return hn::call_kw(cls, {},
                       {{HN_NAME("pre"), pre},
                        {HN_NAME("post"), post},
                        {HN_NAME("exception"), exception},
                        {HN_NAME("context"), context}});
}

void store_clear(py::handle self) {
    for (int i = 0; i < 4; ++i) {
        py::object value = hn::steal(PyObject_GetAttr(self.ptr(), kind_name(i).ptr()));
        if (PyList_CheckExact(value.ptr())) {
            // A null replacement deletes the slice, and the upper bound is clipped to the list's
            // length.
            if (PyList_SetSlice(value.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) hn::throw_error();
        } else {
            // For a list subclass or another object that update installed, its own clear()
            // decides.
            hn::call_method(value, HN_NAME("clear"));
        }
    }
}

bool store_eq(py::handle self, py::handle other) {
    // Exact types are compared, so a store and an instance of a subclass are unequal even with the
    // same lists.
    if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return false;
    for (int i = 0; i < 4; ++i) {
        py::object a = hn::steal(PyObject_GetAttr(self.ptr(), kind_name(i).ptr()));
        py::object b = hn::steal(PyObject_GetAttr(other.ptr(), kind_name(i).ptr()));
        // Identical objects count as equal without calling their `__eq__`; a negative result is an
        // error, not "unequal".
        int rc = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (rc < 0) hn::throw_error();
        if (!rc) return false;
    }
    return true;
}

}  // namespace

HN_MODULE(store, m, S) {
    m.attr(harnit::kInfra) = true;

    py::dict ns;
    ns["__hash__"] = py::none();  // equality without a hash: not a set member, not a key
    py::object cls = hn::new_class(m, "ProcessorStore", py::make_tuple(hn::object_type()), ns, kStoreDoc);
    hn::def_fast<&store_init>(cls, "__init__", "context=None, pre=None, post=None, exception=None");
    hn::def_fast<&store_prepend>(cls, "prepend", "**processors",
                                 "Put the given processors in front of each named kind, in a new list.");
    hn::def_fast<&store_extend>(cls, "extend", "**processors",
                                "Append the given processors to each named kind's list, in place.");
    hn::def_fast<&store_get>(cls, "get", "name, default=None",
                             "The attribute `name` (a kind's own list), or `default`.");
    hn::def_fast<&store_update>(cls, "update", "data",
                                "Set the attribute named by each key of `data` to its value, uncopied.");
    hn::def_fast<&store_items>(cls, "items", "",
                               "The pairs (kind, list) for pre, post, exception and context.");
    hn::def_fast<&store_copy>(cls, "copy", "",
                              "A new store of the same class with a new list per kind.");
    hn::def_fast<&store_clear>(cls, "clear", "", "Empty the four lists in place.");
    hn::def_fast<&store_eq>(cls, "__eq__", "other, /");
}
