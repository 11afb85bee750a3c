// The rows of a long loop over a list, a tuple or any iterable, one new reference at a time:
//
//     interop::RowSource rows(items);
//     while (PyObject* r = rows.next()) { rows.prefetch(n); py::object row = steal(r); ... }
//     if (PyErr_Occurred()) throw ...;
//
// A list or tuple is read by index the way its own iterator reads it (a list is measured
// again at every step, so rows added or removed on the way are met alike). That lets the
// loop ask for the memory of rows a few steps ahead while it works on this one: large
// results are bound by memory, and a row and its items are then in cache when their turn
// comes. Anything else is iterated, with no look ahead.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {

namespace py = pybind11;

class RowSource {
public:
    explicit RowSource(py::handle items) : items_(py::reinterpret_borrow<py::object>(items)) {
        list_ = PyList_CheckExact(items.ptr());
        if (!list_ && !PyTuple_CheckExact(items.ptr())) {
            PyObject* it = PyObject_GetIter(items.ptr());
            if (!it) throw py::error_already_set();
            it_ = py::reinterpret_steal<py::object>(it);
        }
    }

    // The next row (new reference); null at the end, or with the iteration's error set.
    PyObject* next() {
        if (it_) return PyIter_Next(it_.ptr());
        PyObject* row = at(next_);
        if (row) {
            ++next_;
            Py_INCREF(row);
        }
        return row;
    }

    // Asks for the row 8 steps after the last one given, and for the first `items` items of
    // the row 4 steps after it when that row is a tuple. Only pointers held right now are
    // read (no Python code runs in between); a prefetch never faults.
    void prefetch(Py_ssize_t items) const {
        if (it_) return;
        if (PyObject* far = at(next_ + 7)) __builtin_prefetch(far);
        if (items <= 0) return;
        PyObject* near = at(next_ + 3);
        if (!near || !PyTuple_CheckExact(near)) return;
        const Py_ssize_t n = items < PyTuple_GET_SIZE(near) ? items : PyTuple_GET_SIZE(near);
        for (Py_ssize_t i = 0; i < n; ++i) __builtin_prefetch(PyTuple_GET_ITEM(near, i));
    }

private:
    PyObject* at(Py_ssize_t i) const {
        PyObject* seq = items_.ptr();
        if (list_) return i < PyList_GET_SIZE(seq) ? PyList_GET_ITEM(seq, i) : nullptr;
        return i < PyTuple_GET_SIZE(seq) ? PyTuple_GET_ITEM(seq, i) : nullptr;
    }

    py::object items_, it_;
    bool list_ = false;
    Py_ssize_t next_ = 0;
};

}  // namespace interop
