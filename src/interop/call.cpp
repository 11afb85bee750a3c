/*
 * Builds keyword-name tuples and runs the vectorcall helpers that call.hpp's templates use. Each
 * helper turns a NULL result into py::error_already_set, and wraps any other result into a
 * py::object that takes over the new reference. The interned tuples made here are what
 * INTEROP_KWNAMES keeps for the whole process.
 */
#include <interop/call.hpp>

#include <interop/interop.hpp>

namespace interop {

// PyTuple_SET_ITEM steals a reference, so one is added to each interned name first.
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

namespace detail {

static size_t keyword_count(PyObject* kwnames) {
    return kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
}

py::object vectorcall(PyObject* fn, PyObject** argv, size_t n, PyObject* kwnames) {
    // n counts every value, keywords included. For example, n 3 with kwnames ("flag",) gives 2
    // positional arguments. The offset flag lets the callee use the free slot at argv[-1].
    size_t nargs = n - keyword_count(kwnames);
    PyObject* r = PyObject_Vectorcall(fn, argv, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Here argv[0] is the receiver and counts as positional. There is no free slot before argv, so no
// offset flag is passed.
py::object vectorcall_method(PyObject* name, PyObject** argv, size_t n, PyObject* kwnames) {
    size_t nargs = n - keyword_count(kwnames);
    PyObject* r = PyObject_VectorcallMethod(name, argv, nargs, kwnames);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace detail

py::object get(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (r == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace interop
