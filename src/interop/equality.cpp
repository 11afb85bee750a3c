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

// An exact int of at most 64 bits or an exact str of at most kKeptLength characters: what a
// caller sends can't make the kept entries large.
constexpr Py_ssize_t kKeptLength = 256;

bool small_plain(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return PyUnicode_GET_LENGTH(value.ptr()) <= kKeptLength;
    if (!PyLong_CheckExact(value.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    return overflow == 0;
}

}  // namespace

py::object equality(py::handle column, py::handle value) {
    if (!small_plain(value) ||
        Py_TYPE(column.ptr()) != reinterpret_cast<PyTypeObject*>(mapped_attribute().ptr()))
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
