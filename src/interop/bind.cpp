// Parameters, the exact-type rule and the binding of call arguments to a declared
// signature, with CPython's own TypeError texts.
#include <interop/detail/function_data.hpp>
#include <interop/module.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace interop {

// The setters return *this, so calls can be chained. Each type() call adds one more accepted exact
// type.
Param& Param::def(py::object value) {
    default_value = std::move(value);
    return *this;
}
Param& Param::ann(py::object a) {
    annotation = std::move(a);
    return *this;
}
Param& Param::type(PyTypeObject* t) {
    exact.push_back(t);
    return *this;
}

namespace {

// Builds the expected-type text, for example "int or str or None", from the tp_name values.
std::string expected_text(const PyTypeObject* const* types, size_t n, bool allow_none) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i) text += " or ";
        text += types[i]->tp_name;
    }
    if (allow_none) text += " or None";
    return text;
}

// Compares the exact type, so subclasses fail. For example, True is rejected where only int is
// listed, because its type is bool.
bool exact_ok(PyObject* value, const PyTypeObject* const* types, size_t n, bool allow_none) {
    if (value == Py_None && allow_none) return true;
    for (size_t i = 0; i < n; ++i)
        if (Py_TYPE(value) == types[i]) return true;
    return false;
}

// Sets a TypeError such as "f() argument 'x' must be int or None, not str" and throws.
[[noreturn]] void exact_error(const char* func, const char* name, PyObject* value,
                              const PyTypeObject* const* types, size_t n, bool allow_none) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", func, name,
                 expected_text(types, n, allow_none).c_str(), Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

}  // namespace

void check_exact(const char* func, const char* name, py::handle value,
                 std::initializer_list<PyTypeObject*> types, bool allow_none) {
    if (!exact_ok(value.ptr(), types.begin(), types.size(), allow_none))
        exact_error(func, name, value.ptr(), types.begin(), types.size(), allow_none);
}

namespace detail {

// Fills names, n_positional, first_required_default, var_positional, var_keyword and simple from
// the declared params. For example, (a, b=1, *args, c) gives n_positional 2,
// first_required_default 1 and var_positional 2. A bad layout throws std::logic_error.
void analyse_params(FunctionData& data) {
    const auto& params = data.spec.params;
    // Layout checks: positional-or-keyword first, then *args, keyword-only, **kwargs.
    bool seen_default = false;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        data.names.push_back(intern(p.name.c_str()));
        switch (p.kind) {
            case Kind::positional_or_keyword:
                // Positional parameters must start at index 0 and be contiguous. A keyword-only
                // parameter or **kwargs before this one makes i differ from n_positional.
                if (data.var_positional >= 0 || i != (size_t)data.n_positional)
                    throw std::logic_error("positional parameter after *args or keyword-only: " + p.name);
                if (p.default_value) {
                    if (!seen_default) data.first_required_default = data.n_positional;
                    seen_default = true;
                } else if (seen_default) {
                    throw std::logic_error("non-default parameter follows default parameter: " + p.name);
                }
                ++data.n_positional;
                break;
            case Kind::var_positional: data.var_positional = (Py_ssize_t)i; break;
            case Kind::var_keyword: data.var_keyword = (Py_ssize_t)i; break;
            case Kind::keyword_only: break;
        }
    }
    // With no defaults this equals n_positional, so raise_too_many sees zero optional positionals.
    if (!seen_default) data.first_required_default = data.n_positional;
    // simple means every parameter is positional-or-keyword with no exact types, which lets bind's
    // fast path skip check_types.
    for (const Param& p : params)
        if (p.kind != Kind::positional_or_keyword || !p.exact.empty()) data.simple = false;
}

namespace {

// Follows CPython's wording: 'a', then 'a' and 'b', then 'a', 'b', and 'c'.
std::string join_missing(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void raise_missing(const FunctionData& d, const std::vector<std::string>& missing,
                                const char* kind) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", d.spec.qualname.c_str(),
                 missing.size(), kind, missing.size() == 1 ? "" : "s", join_missing(missing).c_str());
    throw py::error_already_set();
}

// With defaults the message reads, for example, "f() takes from 1 to 3 positional arguments but 4
// were given". Without defaults it reads "f() takes 2 positional arguments but 3 were given".
[[noreturn]] void raise_too_many(const FunctionData& d, Py_ssize_t n) {
    Py_ssize_t with_default = d.n_positional - d.first_required_default;
    if (with_default > 0 && d.first_required_default != d.n_positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments but %zd were given",
                     d.spec.qualname.c_str(), d.first_required_default, d.n_positional, n);
    } else {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                     d.spec.qualname.c_str(), d.n_positional, d.n_positional == 1 ? "" : "s", n,
                     n == 1 ? "was" : "were");
    }
    throw py::error_already_set();
}

// Positional arguments: the declared ones, the rest into *args.
void bind_positional(const FunctionData& d, Args& bound, PyObject* const* args, Py_ssize_t n) {
    Py_ssize_t take = n < d.n_positional ? n : d.n_positional;
    for (Py_ssize_t i = 0; i < take; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (n <= d.n_positional) return;
    if (d.var_positional < 0) raise_too_many(d, n);
    PyObject* rest = PyTuple_New(n - d.n_positional);
    if (!rest) throw py::error_already_set();
    for (Py_ssize_t i = d.n_positional; i < n; ++i)
        PyTuple_SET_ITEM(rest, i - d.n_positional, Py_NewRef(args[i]));
    bound[d.var_positional] = py::reinterpret_steal<py::object>(rest);
}

// The index of the named (not var-) parameter called `key`, or -1.
Py_ssize_t find_keyword(const FunctionData& d, PyObject* key) {
    const auto& params = d.spec.params;
    Py_ssize_t found = -1;
    // The first pass compares pointers, which matches interned keys cheaply. The second pass
    // compares contents, for keys that are not interned.
    for (size_t i = 0; i < params.size() && found < 0; ++i)
        if (d.names[i] == key) found = (Py_ssize_t)i;
    for (size_t i = 0; i < params.size() && found < 0; ++i)
        if (PyUnicode_Compare(d.names[i], key) == 0) found = (Py_ssize_t)i;
    // A keyword named like *args or **kwargs matches no parameter, so it goes into **kwargs or
    // raises as unexpected.
    if (found >= 0 && (params[found].kind == Kind::var_positional || params[found].kind == Kind::var_keyword))
        found = -1;
    return found;
}

// Keyword arguments: the named parameters, the rest into **kwargs.
void bind_keywords(const FunctionData& d, Args& bound, PyObject* const* values, PyObject* kwnames) {
    Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nk; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = values[k];
        Py_ssize_t found = find_keyword(d, key);
        if (found < 0) {
            if (d.var_keyword < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             d.spec.qualname.c_str(), key);
                throw py::error_already_set();
            }
            auto& kw = bound[d.var_keyword];
            if (!kw) kw = py::dict();
            if (PyDict_SetItem(kw.ptr(), key, value) < 0) throw py::error_already_set();
            continue;
        }
        if (bound[found]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                         d.spec.qualname.c_str(), key);
            throw py::error_already_set();
        }
        bound[found] = py::reinterpret_borrow<py::object>(value);
    }
}

// Defaults and empty *args / **kwargs for what was not given; the missing ones raise.
void fill_defaults(const FunctionData& d, Args& bound) {
    const auto& params = d.spec.params;
    std::vector<std::string> missing;
    for (size_t i = 0; i < params.size(); ++i) {
        if (bound[i]) continue;
        const Param& p = params[i];
        if (p.kind == Kind::var_positional) {
            bound[i] = py::tuple();
        } else if (p.kind == Kind::var_keyword) {
            bound[i] = py::dict();
        } else if (p.default_value) {
            bound[i] = p.default_value;
        } else if (p.kind == Kind::positional_or_keyword) {
            missing.push_back(p.name);
        }
    }
    if (!missing.empty()) raise_missing(d, missing, "positional");
    for (size_t i = 0; i < params.size(); ++i)
        if (!bound[i]) missing.push_back(params[i].name);
    if (!missing.empty()) raise_missing(d, missing, "keyword-only");
}

// Runs on the final values, so defaults are checked too. A None default also allows None, for
// example def f(x: int = None).
void check_types(const FunctionData& d, Args& bound) {
    const auto& params = d.spec.params;
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.exact.empty()) continue;
        bool none_ok = p.allow_none || (p.default_value && p.default_value.is_none());
        PyObject* v = bound[i].ptr();
        if (!exact_ok(v, p.exact.data(), p.exact.size(), none_ok))
            exact_error(d.spec.qualname.c_str(), p.name.c_str(), v, p.exact.data(), p.exact.size(), none_ok);
    }
}

}  // namespace

// Returns one slot per declared parameter, in declared order. The steps run in this order because
// keywords need the positional slots already filled to find duplicates, defaults fill only empty
// slots, and types are checked on the final values.
Args bind(const FunctionData& d, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Args bound(d.spec.params.size());
    // This path applies when there are no keywords and the parameters are exactly n positional
    // ones.
    if (!kwnames && n == d.n_positional && d.spec.params.size() == size_t(n)) {
        // Every parameter given by position, and no other kind declared: the common fast
        // path, with nothing to fill in.
        for (Py_ssize_t i = 0; i < n; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
        if (!d.simple) check_types(d, bound);
        return bound;
    }
    bind_positional(d, bound, args, n);
    if (kwnames) bind_keywords(d, bound, args + n, kwnames);
    fill_defaults(d, bound);
    check_types(d, bound);
    return bound;
}

}  // namespace detail

}  // namespace interop
