// Direct calls for hot paths: vectorcall with interned names, no pybind11 dispatch.
//
//     interop::call(fn, {a, b})                       fn(a, b)
//     interop::call(fn, {a, b}, kwnames("flag"))      fn(a, flag=b)
//     interop::call_method(obj, "get", {key})         obj.get(key), no bound method made
#pragma once

#include "interop/interop.hpp"

#include <initializer_list>

namespace interop {
namespace py = pybind11;


// A tuple of keyword names made once per call site and kept for the process:
//     static PyObject* kw = interop::kwnames({"async_engine"});
PyObject* kwnames(std::initializer_list<const char*> names);

// fn(*args) where the last len(kwnames) values are passed by those keywords.
py::object call(py::handle fn, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr);

// obj.name(*args) through PyObject_VectorcallMethod (method descriptors are not bound).
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args = {});
py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args = {});

// getattr with a name interned once per call site: interop::get(obj, NAME("x")).
py::object get(py::handle obj, PyObject* name);

}  // namespace interop


