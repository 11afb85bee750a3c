#include <interop/equality.hpp>

#include <interop/capi.hpp>
#include <interop/module.hpp>

namespace interop {

namespace {

constexpr Py_ssize_t kKeptEqualities = 512;
// {(id(column), value): (column, expression)}: columns are told apart by identity (comparing
// two of them builds an expression), and the entry holds its column, so the address stays its own
PyObject* kept = nullptr;

Cached mapped_attribute{"sqlalchemy.orm.attributes", "InstrumentedAttribute"};

py::object compare(py::handle column, py::handle value) {
    return steal(PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ));
}

}  // namespace

py::object equality(py::handle column, py::handle value) {
    bool plain = PyLong_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr());
    if (!plain || Py_TYPE(column.ptr()) != reinterpret_cast<PyTypeObject*>(mapped_attribute().ptr()))
        return compare(column, value);
    if (kept == nullptr) {
        kept = PyDict_New();
        if (kept == nullptr) throw py::error_already_set();
        detail::release_at_exit([] { Py_CLEAR(kept); });
    }
    // exact int and str never compare equal to each other, so the value alone tells them apart
    py::object address = steal(PyLong_FromVoidPtr(column.ptr()));
    py::object key = steal(PyTuple_Pack(2, address.ptr(), value.ptr()));
    PyObject* found = PyDict_GetItemWithError(kept, key.ptr());
    if (found != nullptr) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(found, 1));
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object expression = compare(column, value);
    if (PyDict_GET_SIZE(kept) >= kKeptEqualities) PyDict_Clear(kept);
    py::object entry = steal(PyTuple_Pack(2, column.ptr(), expression.ptr()));
    if (PyDict_SetItem(kept, key.ptr(), entry.ptr()) < 0) throw py::error_already_set();
    return expression;
}

}  // namespace interop
