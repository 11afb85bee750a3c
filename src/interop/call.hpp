// Direct calls for hot paths: vectorcall with interned names, no pybind11 dispatch.
//
//     interop::call(fn, a, b)                                    fn(a, b)
//     interop::call_kw(fn, INTEROP_KWNAMES("flag"), a, b)         fn(a, flag=b)
//     interop::call_method(obj, "get", key)                      obj.get(key), no bound method made
//     interop::call_method_kw(obj, "dump", kwnames, Py_True)     obj.dump(<kwnames[0]>=True)
//
// Arguments are passed one by one (py::handle, py::object or PyObject*), never as a braced
// list, so these also work inside coroutine bodies (see "Known traps" in coroutine.hpp).
#pragma once

#include <interop/module.hpp>
#include <interop/function.hpp>

#include <initializer_list>

namespace interop {
namespace py = pybind11;

// A tuple of keyword names (interned strs) for call_kw / call_method_kw.
PyObject* kwnames(std::initializer_list<const char*> names);

// The same tuple made once per call site and kept for the process:
//     interop::call_kw(fn, INTEROP_KWNAMES("page", "size"), page, size)
#define INTEROP_KWNAMES(...)                                                       \
    ([]() -> PyObject* {                                                           \
        static PyObject* const kwnames_tuple_ = ::interop::kwnames({__VA_ARGS__}); \
        return kwnames_tuple_;                                                     \
    }())

namespace detail {
// `argv` has one free slot before it (PY_VECTORCALL_ARGUMENTS_OFFSET).
py::object vectorcall(PyObject* fn, PyObject** argv, size_t n, PyObject* kwnames);
// argv[0] is the receiver.
py::object vectorcall_method(PyObject* name, PyObject** argv, size_t n, PyObject* kwnames);
inline PyObject* ptr_of(py::handle h) { return h.ptr(); }
}  // namespace detail

// fn(*args) where the last len(kwnames) values are passed by those keywords.
template <class... A>
py::object call_kw(py::handle fn, PyObject* kwnames, const A&... args) {
    PyObject* argv[] = {nullptr, detail::ptr_of(args)...};
    return detail::vectorcall(fn.ptr(), argv + 1, sizeof...(A), kwnames);
}

template <class... A>
py::object call(py::handle fn, const A&... args) {
    return call_kw(fn, nullptr, args...);
}

// obj.name(*args) through PyObject_VectorcallMethod (method descriptors are not bound);
// the last len(kwnames) values are passed by those keywords.
template <class... A>
py::object call_method_kw(py::handle obj, PyObject* name, PyObject* kwnames, const A&... args) {
    PyObject* argv[] = {obj.ptr(), detail::ptr_of(args)...};
    return detail::vectorcall_method(name, argv, sizeof...(A) + 1, kwnames);
}

template <class... A>
py::object call_method_kw(py::handle obj, const char* name, PyObject* kwnames, const A&... args) {
    return call_method_kw(obj, intern(name), kwnames, args...);
}

template <class... A>
py::object call_method(py::handle obj, PyObject* name, const A&... args) {
    return call_method_kw(obj, name, nullptr, args...);
}

template <class... A>
py::object call_method(py::handle obj, const char* name, const A&... args) {
    return call_method_kw(obj, intern(name), nullptr, args...);
}

// The bound arguments for entering a Function's C++ body directly: pack(cls, db, key).
template <class... A>
Args pack(const A&... values) {
    Args bound(sizeof...(A));
    size_t i = 0;
    ((bound[i++] = py::reinterpret_borrow<py::object>(detail::ptr_of(values))), ...);
    return bound;
}

// getattr with a name interned once per call site: interop::get(obj, INTEROP_NAME("x")).
py::object get(py::handle obj, PyObject* name);

}  // namespace interop
