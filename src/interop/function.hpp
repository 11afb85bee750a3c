// Function-like native callables: one declaration of a signature (Params) from which the
// argument binding, the exact-type checks and __signature__ are derived, and the callable
// type that inspect, FastAPI and Starlette take for a Python function.
#pragma once

#include <interop/coroutine.hpp>

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace interop {
namespace py = pybind11;

enum class Kind { positional_or_keyword, keyword_only, var_positional, var_keyword };

// One parameter. Required unless a default is given. Exact-type checks refuse subclasses
// (bool for int, str subclasses, enum members); None only when or_none() or when the
// default is None.
struct Param {
    std::string name;
    Kind kind = Kind::positional_or_keyword;
    py::object default_value;          // null handle = required
    py::object annotation;             // null handle = no annotation
    std::vector<PyTypeObject*> exact;  // empty = not checked
    bool allow_none = false;

    Param& def(py::object value);       // default value
    Param& ann(py::object annotation);  // annotation (a type, or a string)
    Param& type(PyTypeObject* t);       // exact type (may be called twice: str or list)
    Param& str() { return type(&PyUnicode_Type); }
    Param& int_() { return type(&PyLong_Type); }
    Param& dict() { return type(&PyDict_Type); }
    Param& list() { return type(&PyList_Type); }
    Param& or_none() {
        allow_none = true;
        return *this;
    }
};

inline Param param(std::string name, Kind kind) {
    Param p;
    p.name = std::move(name);
    p.kind = kind;
    return p;
}
inline Param arg(std::string name) { return param(std::move(name), Kind::positional_or_keyword); }
inline Param kwonly(std::string name) { return param(std::move(name), Kind::keyword_only); }
inline Param varargs(std::string name) { return param(std::move(name), Kind::var_positional); }
inline Param varkw(std::string name) { return param(std::move(name), Kind::var_keyword); }

// The bound arguments, in declaration order. A var-positional parameter binds a tuple and
// a var-keyword one a dict. Coroutines take Args by value (the frame keeps its own copy).
// Small argument lists live inline, so a call allocates nothing.
class Args {
public:
    Args() = default;
    explicit Args(size_t n) : n_(n) {
        if (n > inline_size) heap_ = std::make_unique<py::object[]>(n);
    }
    Args(Args&& o) noexcept = default;
    Args& operator=(Args&& o) noexcept = default;
    Args(const Args& o) : Args(o.n_) {
        for (size_t i = 0; i < n_; ++i) (*this)[i] = o[i];
    }
    py::object& operator[](size_t i) { return heap_ ? heap_[i] : inline_[i]; }
    const py::object& operator[](size_t i) const { return heap_ ? heap_[i] : inline_[i]; }
    size_t size() const { return n_; }
    py::object* begin() { return heap_ ? heap_.get() : inline_; }
    py::object* end() { return begin() + n_; }

private:
    static constexpr size_t inline_size = 6;
    size_t n_ = 0;
    py::object inline_[inline_size];
    std::unique_ptr<py::object[]> heap_;
};

// The exact-type check on its own, for values that are not arguments of a Function
// (e.g. items of a list). Throws TypeError "<func>() argument '<name>' must be <T>, not <U>".
void check_exact(const char* func, const char* name, py::handle value,
                 std::initializer_list<PyTypeObject*> types, bool allow_none);

// A synchronous implementation returns its result, or throws; it may also return a null
// object with a Python error set (CPython's own convention), which raises that error
// without a C++ throw.
using SyncImpl = py::object (*)(Args&);
using CoroImpl = Coro (*)(Args);
using AsyncGenImpl = AsyncGen (*)(Args);

struct FunctionSpec {
    std::string name;
    std::string qualname;  // defaults to name
    std::string module;    // __module__ (and __globals__ = that module's dict)
    std::string doc;       // empty = None
    std::vector<Param> params;
    py::object return_annotation;  // null = none
};

// Makes a Python callable object that:
//   - binds positional and keyword arguments against `spec.params` with CPython's own
//     TypeError texts (missing, surplus, unexpected keyword, multiple values) and the
//     exact-type checks, all before the body runs (and before any coroutine exists);
//   - looks like a function: __name__, __qualname__, __module__, __doc__, __code__ (with
//     CO_COROUTINE / CO_ASYNC_GENERATOR when async), __defaults__, __kwdefaults__,
//     __annotations__, __globals__, __signature__, __dict__;
//   - binds as a method through __get__.
py::object make_function(FunctionSpec spec, SyncImpl impl);
py::object make_function(FunctionSpec spec, CoroImpl impl);
py::object make_function(FunctionSpec spec, AsyncGenImpl impl);

// Convenience for module-level functions: defines and stores `module.<name>`.
template <class Impl>
py::object def(py::module_& m, const char* name, std::vector<Param> params, Impl impl, const char* doc = "") {
    FunctionSpec spec;
    spec.name = name;
    spec.module = py::str(m.attr("__name__"));
    spec.doc = doc;
    spec.params = std::move(params);
    py::object f = make_function(std::move(spec), impl);
    m.attr(name) = f;
    return f;
}

}  // namespace interop
