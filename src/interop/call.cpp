#include "interop/call.hpp"

#include "interop/interop.hpp"

#include <vector>

namespace interop {

PyObject* kwnames(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (tuple == nullptr) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* name : names) {
        PyObject* s = intern(name);
        Py_INCREF(s);
        PyTuple_SET_ITEM(tuple, i++, s);
    }
    return tuple;
}

py::object call(py::handle fn, std::initializer_list<py::handle> args, PyObject* kwnames) {
    PyObject* stack[8];
    std::vector<PyObject*> heap;
    PyObject** argv = stack + 1;  // slot 0 free for PY_VECTORCALL_ARGUMENTS_OFFSET
    if (args.size() + 1 > 8) {
        heap.resize(args.size() + 1);
        argv = heap.data() + 1;
    }
    size_t i = 0;
    for (py::handle a : args) argv[i++] = a.ptr();
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t nargs = args.size() - static_cast<size_t>(nkw);
    PyObject* r = PyObject_Vectorcall(fn.ptr(), argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args) {
    return call_method(obj, intern(name), args);
}

py::object get(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args) {
    PyObject* stack[8];
    std::vector<PyObject*> heap;
    PyObject** argv = stack;
    if (args.size() + 1 > 8) {
        heap.resize(args.size() + 1);
        argv = heap.data();
    }
    argv[0] = obj.ptr();
    size_t i = 1;
    for (py::handle a : args) argv[i++] = a.ptr();
    PyObject* r = PyObject_VectorcallMethod(name, argv, i, nullptr);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace interop
