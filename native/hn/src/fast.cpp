// Fast method descriptors: parameter lists parsed once, CPython-style
// argument binding, and the PyMethodDef/descriptor objects themselves.
#include <hn/core.hpp>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hn {
namespace detail {

namespace {

// Scans once, tracking bracket depth and the open quote, so a comma splits only at the top level:
// "a, b=(1, 2), c=','" gives "a", "b=(1, 2)" and "c=','". A null `params` is not allowed; an empty
// string gives no tokens.
std::vector<std::string> split_params(const char *params) {
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    char quote = 0;
    for (const char *p = params; *p; ++p) {
        char c = *p;
        if (quote) {
            cur += c;
            // A backslash takes the next character along with it, so an escaped quote does not end
            // the string. The p[1] test keeps the scan from stepping over the terminating NUL.
            if (c == '\\' && p[1]) {
                cur += *++p;
            } else if (c == quote) {
                quote = 0;
            }
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last parameter has no comma after it and is pushed here. Blank pieces, such as the one
    // from an empty list or a trailing comma, are dropped by the trimming loop.
    out.push_back(cur);
    std::vector<std::string> trimmed;
    for (auto &t : out) {
        std::size_t b = t.find_first_not_of(" \t\n");
        if (b == std::string::npos) continue;
        std::size_t e = t.find_last_not_of(" \t\n");
        trimmed.push_back(t.substr(b, e - b + 1));
    }
    return trimmed;
}

// The value of a default (kept for the process lifetime).  A default that
// is not a plain literal but names something of `ns` clears `*literal`.
// The plain literals most defaults are (None, True, False, a whole number,
// a quoted text without escapes, an empty tuple, list or dict), made
// without compiling an expression; null (no error) for anything else.
PyObject *plain_literal(const std::string &raw) {
    std::size_t b = raw.find_first_not_of(" \t\n");
    if (b == std::string::npos) return nullptr;
    std::size_t e = raw.find_last_not_of(" \t\n");
    std::string t = raw.substr(b, e - b + 1);
    if (t == "None") return Py_NewRef(Py_None);
    if (t == "True") return Py_NewRef(Py_True);
    if (t == "False") return Py_NewRef(Py_False);
    if (t == "()") return PyTuple_New(0);
    if (t == "[]") return PyList_New(0);
    if (t == "{}") return PyDict_New();
    std::size_t digits = t[0] == '-' ? 1 : 0;
    if (t.size() > digits && t.size() < 18 && t.find_first_not_of("0123456789", digits) == std::string::npos &&
        (t.size() == digits + 1 || t[digits] != '0'))
        return PyLong_FromLongLong(std::stoll(t));
    if (t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0] &&
        t.find_first_of(std::string("\\") + t[0], 1) == t.size() - 1)
        return PyUnicode_FromStringAndSize(t.data() + 1, static_cast<Py_ssize_t>(t.size() - 2));
    return nullptr;
}

// A default that is a bare name the namespace holds: that value, as the
// evaluation below gives it (a new reference), without compiling anything;
// null when the default is anything else.
PyObject *named_default(const std::string &expr, py::handle ns) {
    static const char *const keywords[] = {
        "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del", "elif",
        "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
        "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    if (!ns || !PyDict_CheckExact(ns.ptr()) || expr.empty() || expr == "__builtins__") return nullptr;
    if (expr[0] != '_' && !std::isalpha(static_cast<unsigned char>(expr[0]))) return nullptr;
    for (char c : expr)
        if (c != '_' && !std::isalnum(static_cast<unsigned char>(c))) return nullptr;
    for (const char *keyword : keywords)
        if (expr == keyword) return nullptr;
    PyObject *value = PyDict_GetItemString(ns.ptr(), expr.c_str());  // borrowed; errors are not kept
    return value ? Py_NewRef(value) : nullptr;
}

PyObject *eval_default(const std::string &expr, py::handle ns, bool *literal) {
    if (PyObject *plain = plain_literal(expr)) return plain;
    if (PyErr_Occurred()) throw_error();
    if (PyObject *named = named_default(expr, ns)) {
        *literal = false;
        return named;
    }
    py::object eval = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())["eval"];
    py::dict globals;
    globals["__builtins__"] = py::dict();
    try {
        return eval(py::str(expr), globals).release().ptr();
    } catch (py::error_already_set &e) {
        if (!ns || !e.matches(PyExc_NameError)) throw;
    }
    *literal = false;
    if (PyDict_Merge(globals.ptr(), ns.ptr(), 1) < 0) throw_error();
    globals["__builtins__"] = py::dict();
    return eval(py::str(expr), globals).release().ptr();
}

// Joins as the interpreter does when it lists missing arguments: 'a' for one name, 'a' and 'b' for
// two, 'a', 'b', and 'c' for three, with the comma before "and" only from three on.
std::string join_names(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

std::string utf8(PyObject *s) {
    const char *c = PyUnicode_AsUTF8(s);
    return c ? std::string(c) : std::string("?");
}

}  // namespace

ParamSpec *parse_params(const std::string &qualname, const char *params, py::handle defaults_ns) {
    auto *spec = new ParamSpec();
    spec->qualname = qualname;
    bool kwonly = false;
    for (const std::string &tok : split_params(params)) {
        if (tok == "/") {
            spec->posonly = static_cast<Py_ssize_t>(spec->names.size());
            continue;
        }
        if (tok == "*") {
            kwonly = true;
            continue;
        }
        if (tok.rfind("**", 0) == 0) {
            spec->varkw = true;
            continue;
        }
        if (tok[0] == '*') {
            spec->varargs = true;
            kwonly = true;
            continue;
        }
        std::size_t eq = tok.find('=');
        std::string name = tok.substr(0, eq);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        spec->names.push_back(intern(name.c_str()));
        spec->defaults.push_back(eq == std::string::npos
                                     ? nullptr
                                     : eval_default(tok.substr(eq + 1), defaults_ns, &spec->literal_defaults));
        if (!kwonly) spec->npos = static_cast<Py_ssize_t>(spec->names.size());
    }
    spec->text = params;
    spec->nnamed = static_cast<std::int32_t>(spec->names.size());
    std::size_t n = spec->names.size();
    // a longer table is kept for the process, as the parameter list is
    PyObject **table = n <= 4 ? spec->inline_table : new PyObject *[2 * n];
    std::copy(spec->names.begin(), spec->names.end(), table);
    std::copy(spec->defaults.begin(), spec->defaults.end(), table + n);
    spec->table = table;
    return spec;
}

// A leading "$self" or "$type" stands for one argument that is not in the parameter list. The null
// test must come first, as strcmp cannot take null.
Py_ssize_t implicit_count(const char *self_name) {
    return self_name && (std::strcmp(self_name, "$self") == 0 || std::strcmp(self_name, "$type") == 0)
               ? 1
               : 0;
}

namespace {

// Identity settles the common case of interned names; the comparison covers equal strings that are
// distinct objects.
bool same_name(PyObject *a, PyObject *b) { return a == b || PyUnicode_Compare(a, b) == 0; }

// CPython's error for keywords naming positional-only parameters: every
// such name given, in parameter order.  False when there is none.
[[gnu::cold]] bool posonly_as_keyword(const ParamSpec &spec, PyObject *kwnames, const char *q) {
    std::string names;
    for (Py_ssize_t i = 0; i < spec.posonly; ++i)
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(kwnames); ++j)
            if (same_name(spec.names[i], PyTuple_GET_ITEM(kwnames, j))) {
                if (!names.empty()) names += ", ";
                names += utf8(spec.names[i]);
            }
    if (names.empty()) return false;
    PyErr_Format(PyExc_TypeError,
                 "%s() got some positional-only arguments passed as keyword arguments: '%s'", q,
                 names.c_str());
    return true;
}

// CPython's error for too many positional arguments; self or cls counts.
[[gnu::cold]] void too_many_positional(const ParamSpec &spec, Py_ssize_t nargs, PyObject **slots, const char *q) {
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = spec.npos; i < static_cast<Py_ssize_t>(spec.names.size()); ++i)
        if (slots[i]) ++kwonly_given;
    Py_ssize_t defcount = 0;
    for (Py_ssize_t i = 0; i < spec.npos; ++i)
        if (spec.defaults[i]) ++defcount;
    Py_ssize_t argcount = spec.npos + spec.implicit;
    Py_ssize_t given = nargs + spec.implicit;
    std::string sig = defcount ? "from " + std::to_string(argcount - defcount) + " to " +
                                     std::to_string(argcount)
                               : std::to_string(argcount);
    bool plural = defcount || argcount != 1;
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" +
                 (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", q,
                 sig.c_str(), plural ? "s" : "", given, kwonly.c_str(),
                 given == 1 && !kwonly_given ? "was" : "were");
}

}  // namespace

namespace {

// The general binding: every shape of call, every binding error.  The
// checks run in CPython's order: keywords first (unexpected, positional-
// only, repeated), then the count of positional arguments, then what is
// missing.
[[gnu::cold, gnu::noinline]] bool bind_general(const ParamSpec &spec, PyObject *const *args, Py_ssize_t nargs,
                                               PyObject *kwnames, PyObject **slots) {
    const Py_ssize_t nnamed = static_cast<Py_ssize_t>(spec.names.size());
    for (Py_ssize_t i = 0; i < nnamed; ++i) slots[i] = nullptr;
    PyObject *star = nullptr, *kw = nullptr;
    auto fail = [&]() {
        Py_XDECREF(star);
        Py_XDECREF(kw);
        return false;
    };
    const char *q = spec.qualname.c_str();

    Py_ssize_t npos = nargs < spec.npos ? nargs : spec.npos;
    for (Py_ssize_t i = 0; i < npos; ++i) slots[i] = args[i];
    const bool too_many = nargs > spec.npos && !spec.varargs;
    if (spec.varargs) {
        star = PyTuple_New(nargs > spec.npos ? nargs - spec.npos : 0);
        if (!star) return fail();
        for (Py_ssize_t i = spec.npos; i < nargs; ++i)
            PyTuple_SET_ITEM(star, i - spec.npos, Py_NewRef(args[i]));
    }
    if (spec.varkw) {
        kw = PyDict_New();
        if (!kw) return fail();
    }

    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, j);
            PyObject *value = args[nargs + j];
            Py_ssize_t found = -1;
            for (Py_ssize_t i = spec.posonly; i < nnamed; ++i)
                if (spec.names[i] == key) {
                    found = i;
                    break;
                }
            if (found < 0)
                for (Py_ssize_t i = spec.posonly; i < nnamed; ++i)
                    if (PyUnicode_Compare(spec.names[i], key) == 0) {
                        found = i;
                        break;
                    }
            if (found < 0) {
                if (kw) {
                    if (PyDict_SetItem(kw, key, value) < 0) return fail();
                    continue;
                }
                if (!posonly_as_keyword(spec, kwnames, q))
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", q, key);
                return fail();
            }
            if (slots[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'", q, key);
                return fail();
            }
            slots[found] = value;
        }
    }
    if (too_many) {
        too_many_positional(spec, nargs, slots, q);
        return fail();
    }

    std::vector<std::string> missing_pos, missing_kw;
    for (Py_ssize_t i = 0; i < nnamed; ++i) {
        if (slots[i]) continue;
        if (spec.defaults[i]) {
            slots[i] = spec.defaults[i];
        } else if (i < spec.npos) {
            missing_pos.push_back(utf8(spec.names[i]));
        } else {
            missing_kw.push_back(utf8(spec.names[i]));
        }
    }
    if (!missing_pos.empty() || !missing_kw.empty()) {
        bool pos = !missing_pos.empty();
        auto &m = pos ? missing_pos : missing_kw;
        PyErr_Format(PyExc_TypeError, "%s() missing %zd required %s argument%s: %s", q, m.size(),
                     pos ? "positional" : "keyword-only", m.size() == 1 ? "" : "s",
                     join_names(m).c_str());
        return fail();
    }
    Py_ssize_t k = nnamed;
    if (spec.varargs) slots[k++] = star;
    if (spec.varkw) slots[k] = kw;
    return true;
}

}  // namespace

// The calls that bind without an error, in one pass: the positional
// arguments the parameter list takes (extra ones into *args), keywords
// given by the very (interned) names of the parameters they fill, in any
// order, other interned names into **kwargs, defaults for the rest.  An
// interned name that is not the same object as a parameter's name is no
// parameter's name.  Anything else (a keyword given as another string equal
// to a name, an error of any kind) takes the general binding, which starts
// afresh and gives the same result or error as it always did.
bool bind_args(const ParamSpec &spec, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
               PyObject **slots) {
    const Py_ssize_t nnamed = spec.nnamed;
    PyObject *const *names = spec.table;
    if (!kwnames && !spec.varargs && !spec.varkw) {
        // positional arguments alone: the plainest calls, kept to a few
        // instructions
        if (nargs > spec.npos) return bind_general(spec, args, nargs, kwnames, slots);
        for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
        for (Py_ssize_t i = nargs; i < nnamed; ++i)
            if (!(slots[i] = names[nnamed + i])) return bind_general(spec, args, nargs, kwnames, slots);
        return true;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > spec.npos && !spec.varargs) return bind_general(spec, args, nargs, kwnames, slots);
    const Py_ssize_t filled = nargs < spec.npos ? nargs : spec.npos;
    for (Py_ssize_t i = 0; i < filled; ++i) slots[i] = args[i];
    for (Py_ssize_t i = filled; i < nnamed; ++i) slots[i] = nullptr;
    PyObject *kw = nullptr;
    if (spec.varkw && !(kw = PyDict_New())) return false;
    auto general = [&]() {
        Py_XDECREF(kw);
        return bind_general(spec, args, nargs, kwnames, slots);
    };
    if (nkw) {
        PyObject *const *keys = &PyTuple_GET_ITEM(kwnames, 0);
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject *key = keys[j];
            Py_ssize_t at = filled + j;  // where a call in parameter order puts it
            if (at < spec.posonly || at >= nnamed || names[at] != key) {
                at = -1;
                for (Py_ssize_t i = spec.posonly; i < nnamed; ++i)
                    if (names[i] == key) {
                        at = i;
                        break;
                    }
            }
            if (at >= 0) {
                if (slots[at]) return general();  // given twice
                slots[at] = args[nargs + j];
            } else if (kw && PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) {
                if (PyDict_SetItem(kw, key, args[nargs + j]) < 0) {
                    Py_DECREF(kw);
                    return false;
                }
            } else {
                return general();
            }
        }
    }
    PyObject *const *defaults = names + nnamed;
    for (Py_ssize_t i = filled; i < nnamed; ++i)
        if (!slots[i] && !(slots[i] = defaults[i])) return general();  // missing
    Py_ssize_t k = nnamed;
    if (spec.varargs) {
        Py_ssize_t extra = nargs > spec.npos ? nargs - spec.npos : 0;
        PyObject *star = PyTuple_New(extra);
        if (!star) {
            Py_XDECREF(kw);
            return false;
        }
        for (Py_ssize_t i = 0; i < extra; ++i) PyTuple_SET_ITEM(star, i, Py_NewRef(args[spec.npos + i]));
        slots[k++] = star;
    }
    if (kw) slots[k] = kw;
    return true;
}

namespace {

// The parameter lists of the methods whose defaults name objects of their
// module (`uid=_DEFAULT`): a text signature cannot carry those defaults.
PyObject *g_specs = nullptr;  // {id(PyMethodDef): capsule of its ParamSpec}

// The key is the address of the definition, which works as an identity because make_def's
// definitions are not freed. The capsule has no destructor, so it does not own the spec.
void remember_spec(PyMethodDef *def, const ParamSpec *spec) {
    if (!g_specs) g_specs = steal(PyDict_New()).release().ptr();
    py::object key = py::int_(reinterpret_cast<std::uintptr_t>(def));
    py::object capsule = steal(PyCapsule_New(const_cast<ParamSpec *>(spec), nullptr, nullptr));
    if (PyDict_SetItem(g_specs, key.ptr(), capsule.ptr()) < 0) throw_error();
}

// Null means that the defaults were all literals, or that the definition was never recorded;
// install_method then uses the plain descriptor. The capsule was made without a name, so the
// lookup has to pass null for the name as well.
const ParamSpec *spec_of(PyMethodDef *def) {
    if (!g_specs) return nullptr;
    py::object capsule = dict_get(g_specs, py::int_(reinterpret_cast<std::uintptr_t>(def)));
    if (!capsule) return nullptr;
    return static_cast<const ParamSpec *>(PyCapsule_GetPointer(capsule.ptr(), nullptr));
}

// An instance method whose parameter list has such defaults: it calls and
// binds like the method descriptor it holds (and like a function: the
// interpreter calls it without making a bound method), and answers
// `__signature__` with the defaults themselves, so inspect.signature works
// and the parameter list stays out of the doc text.
struct SigMethod {
    PyObject_HEAD
    PyObject *descr;      // the method descriptor
    PyObject *signature;  // made on first use
    // Not owned: neither clear nor dealloc touches it, so the spec must outlive the object.
    const ParamSpec *spec;
    vectorcallfunc vectorcall;
};

PyTypeObject *g_sig_method_type = nullptr;

// The arguments pass through unchanged, with the instance as args[0] and the offset flag still in
// `nargsf`, since the descriptor follows the same calling convention.
PyObject *sig_method_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<SigMethod *>(self)->descr, args, nargsf, kwnames);
}

// Access through the class has no instance and gives the object itself; access through an instance
// binds it, so the bound method's `__func__` is this object and keeps its `__signature__`.
PyObject *sig_method_get(PyObject *self, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *sig_method_repr(PyObject *self) { return PyObject_Repr(reinterpret_cast<SigMethod *>(self)->descr); }

// The getters below read from the held descriptor, so the name, doc and owning class are the same
// as on an unwrapped method.
PyObject *sig_method_attr(PyObject *self, const char *name) {
    return PyObject_GetAttrString(reinterpret_cast<SigMethod *>(self)->descr, name);
}

PyObject *sig_method_doc(PyObject *self, void *) { return sig_method_attr(self, "__doc__"); }
PyObject *sig_method_name(PyObject *self, void *) { return sig_method_attr(self, "__name__"); }
PyObject *sig_method_qualname(PyObject *self, void *) { return sig_method_attr(self, "__qualname__"); }
PyObject *sig_method_objclass(PyObject *self, void *) { return sig_method_attr(self, "__objclass__"); }

// `def _(self, <parameter list>)` evaluated in the namespace of the class's
// module gives the signature with the very default objects; `self` is
// positional-only, as for every method descriptor.
py::object build_signature(SigMethod *m) {
    // The module is found through the class that owns the descriptor. When it has no `__module__`,
    // or sys.modules has no such entry, `ns` stays empty and a default that names a module object
    // then fails in the exec.
    py::object objclass = steal(PyObject_GetAttrString(m->descr, "__objclass__"));
    py::object module_name = getattr_opt(objclass, HN_NAME("__module__"));
    py::dict ns;
    if (module_name) {
        py::object modules = import("sys").attr("modules");
        py::object module = steal(PyObject_CallMethod(modules.ptr(), "get", "O", module_name.ptr()));
        if (!module.is_none()) {
            py::object members = getattr_opt(module, HN_NAME("__dict__"));
            // Working on a copy of the module's dict matters: the exec below binds `_` in `ns`,
            // which would otherwise overwrite a `_` of the module.
            if (members && PyDict_Merge(ns.ptr(), members.ptr(), 1) < 0) throw_error();
        }
    }
    // For the text "a, uid=_DEFAULT" the source is "def _(self, a, uid=_DEFAULT): pass". An empty
    // list must not add the comma, though Python would accept it.
    std::string source = "def _(self";
    if (!m->spec->text.empty()) source += ", " + m->spec->text;
    source += "): pass\n";
    py::object builtins = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins());
    builtins["exec"](py::str(source), ns);
    py::object inspect = import("inspect");
    py::object sig = inspect.attr("signature")(ns["_"]);
    py::list parameters;
    bool first = true;
    for (py::handle p : py::object(sig.attr("parameters").attr("values")())) {
        if (first) {
            // Only the first parameter, self, changes its kind; the others go over as they are.
            // Parameter and Signature objects are immutable, so replace() makes new ones.
            parameters.append(call_kw(p.attr("replace"), {},
                                      {{HN_NAME("kind"), inspect.attr("Parameter").attr("POSITIONAL_ONLY")}}));
            first = false;
        } else {
            parameters.append(p);
        }
    }
    return call_kw(sig.attr("replace"), {}, {{HN_NAME("parameters"), parameters}});
}

PyObject *sig_method_signature(PyObject *self, void *) {
    auto *m = reinterpret_cast<SigMethod *>(self);
    // A failed build leaves `signature` null, so the next access tries again. C++ exceptions are
    // turned into Python errors here because the caller is the interpreter's C code.
    if (!m->signature) {
        try {
            m->signature = build_signature(m).release().ptr();
        } catch (py::error_already_set &e) {
            e.restore();
            return nullptr;
        } catch (...) {
            translate_current_exception();
            return nullptr;
        }
    }
    return Py_NewRef(m->signature);
}

int sig_method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<SigMethod *>(self);
    // Instances of a heap type own a reference to their type, so the collector has to see it.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->descr);
    Py_VISIT(m->signature);
    return 0;
}

int sig_method_clear(PyObject *self) {
    auto *m = reinterpret_cast<SigMethod *>(self);
    Py_CLEAR(m->descr);
    Py_CLEAR(m->signature);
    return 0;
}

void sig_method_dealloc(PyObject *self) {
    // The type is read before the object is freed and released after it, because tp_free is
    // reached through it. Untracking comes first so that the collector does not meet a
    // half-cleared object.
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    sig_method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef g_sig_method_getset[] = {
    {"__signature__", sig_method_signature, nullptr, nullptr, nullptr},
    {"__doc__", sig_method_doc, nullptr, nullptr, nullptr},
    {"__name__", sig_method_name, nullptr, nullptr, nullptr},
    {"__qualname__", sig_method_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", sig_method_objclass, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// This member is how a type made from a spec tells the interpreter where the vectorcall pointer
// lies.
PyMemberDef g_sig_method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(SigMethod, vectorcall)), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot g_sig_method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(&sig_method_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(&sig_method_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&sig_method_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(&sig_method_repr)},
    {Py_tp_call, reinterpret_cast<void *>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void *>(&sig_method_get)},
    {Py_tp_getset, g_sig_method_getset},
    {Py_tp_members, g_sig_method_members},
    {0, nullptr}};

PyObject *wrap_with_signature(PyObject *descr, const ParamSpec *spec) {
    // The type is made on the first method that needs it. The METHOD_DESCRIPTOR flag lets the
    // interpreter call obj.m(x) with the instance as the first argument and skip sig_method_get.
    if (!g_sig_method_type) {
        PyType_Spec type_spec = {"hn.method", static_cast<int>(sizeof(SigMethod)), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                     Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                                     Py_TPFLAGS_IMMUTABLETYPE,
                                 g_sig_method_slots};
        PyObject *type = PyType_FromSpec(&type_spec);
        if (!type) return nullptr;
        g_sig_method_type = reinterpret_cast<PyTypeObject *>(type);  // kept for the process lifetime
    }
    // The allocation leaves the fields uninitialised, so each one is set before the object is
    // tracked and the collector may traverse it.
    SigMethod *m = PyObject_GC_New(SigMethod, g_sig_method_type);
    if (!m) return nullptr;
    m->descr = Py_NewRef(descr);
    m->signature = nullptr;
    m->spec = spec;
    m->vectorcall = &sig_method_vectorcall;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(m));
    return reinterpret_cast<PyObject *>(m);
}

}  // namespace

PyMethodDef *make_def(const char *name, PyCFunction call, int flags, const char *self_name,
                      const ParamSpec *spec, const char *doc) {
    // Always a text signature: a default naming something of the module
    // (`uid=_DEFAULT`) resolves through the module's namespace when
    // inspect.signature reads it, so the parameter list never goes into the
    // doc text.
    std::string text = name;
    text += "(";
    bool any = false;
    if (self_name) {
        text += self_name;
        any = true;
    }
    if (!spec->text.empty()) {
        if (any) text += ", ";
        text += spec->text;
    }
    // This marker is what the interpreter looks for to split ml_doc: for "add" with "$self" and
    // "a, b=1" the part up to the closing bracket becomes `__text_signature__`, and what follows
    // the blank line becomes `__doc__`.
    text += ")\n--\n\n";
    if (doc) text += doc;
    auto *def = new PyMethodDef();
    // CPython keeps pointers to the definition and its strings instead of copying them, so both
    // are allocated here to outlive the functions made from them.
    def->ml_name = strdup(name);
    def->ml_meth = call;
    def->ml_flags = flags;
    def->ml_doc = strdup(text.c_str());
    if (!spec->literal_defaults) remember_spec(def, spec);
    return def;
}

// Gives "Outer.Inner.f" for a nested class, falls back to `__name__`, and gives the bare name when
// the owner has neither.
std::string qualname_of(py::handle owner, const char *name) {
    py::object q = getattr_opt(owner, HN_NAME("__qualname__"));
    if (!q) q = getattr_opt(owner, HN_NAME("__name__"));
    std::string out = q ? py::str(q).cast<std::string>() : std::string();
    if (!out.empty()) out += ".";
    return out + name;
}

void install_method(py::handle cls, const char *name, PyMethodDef *def, int kind) {
    PyObject *obj = nullptr;
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    if (kind == kInstance) {
        obj = PyDescr_NewMethod(type, def);
        // Only instance methods are wrapped for their signature; class and static methods go in as
        // the interpreter's own objects.
        const ParamSpec *spec = obj ? spec_of(def) : nullptr;
        if (spec) {
            PyObject *wrapped = wrap_with_signature(obj, spec);
            // The wrapper holds its own reference to the descriptor, so this one is dropped. If
            // wrapping failed, `obj` becomes null and the check at the end throws the pending
            // error.
            Py_DECREF(obj);
            obj = wrapped;
        }
    } else if (kind == kClass) {
        obj = PyDescr_NewClassMethod(type, def);
    } else {
        py::object module = getattr_opt(cls, HN_NAME("__module__"));
        // A static method is a builtin function without a self, put inside a staticmethod object
        // so that access through an instance does not bind it.
        PyObject *fn = PyCFunction_NewEx(def, nullptr, module ? module.ptr() : nullptr);
        if (!fn) throw_error();
        obj = PyStaticMethod_New(fn);
        Py_DECREF(fn);
    }
    if (!obj) throw_error();
    set_attr(cls, py::str(name), py::reinterpret_steal<py::object>(obj));
}

// `self` reaches the C function as its first argument, and the module's name becomes the
// function's `__module__`.
py::object make_builtin(PyMethodDef *def, py::handle self, py::handle module) {
    py::object module_name = module ? getattr_opt(module, HN_NAME("__name__")) : py::object();
    PyObject *fn = PyCFunction_NewEx(def, self.ptr(), module_name ? module_name.ptr() : nullptr);
    if (!fn) throw_error();
    return py::reinterpret_steal<py::object>(fn);
}

py::object make_property(PyCFunction getter, cpython::FastFunction setter, const char *name,
                         const char *doc) {
    // property calls fget(instance), so under METH_O the instance arrives as the getter's second C
    // argument and the first is null. The setter gets the instance and the value as args[0] and
    // args[1].
    auto *gdef = new PyMethodDef{strdup(name), getter, METH_O, nullptr};
    py::object fget = py::reinterpret_steal<py::object>(PyCFunction_NewEx(gdef, nullptr, nullptr));
    if (!fget) throw_error();
    py::object fset = py::none();
    if (setter) {
        auto *sdef = new PyMethodDef{strdup(name), reinterpret_cast<PyCFunction>(
                                                       reinterpret_cast<void (*)()>(setter)),
                                     METH_FASTCALL, nullptr};
        fset = py::reinterpret_steal<py::object>(PyCFunction_NewEx(sdef, nullptr, nullptr));
        if (!fset) throw_error();
    }
    py::handle property = reinterpret_cast<PyObject *>(&PyProperty_Type);
    // The None in the deleter's place makes `del` on the attribute fail; without a setter,
    // assignment fails in the same way.
    return property(fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}

}  // namespace detail
}  // namespace hn
