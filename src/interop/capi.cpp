// Small C-API conveniences (see capi.hpp).
#include <interop/capi.hpp>

#include <vector>

namespace interop {

bool is_instance(py::handle o, py::handle cls) {
    // A real subclass is an instance for every ordinary metaclass; only the other answers
    // need the full protocol (__instancecheck__, virtual subclasses).
    if (PyType_Check(cls.ptr()) &&
        PyType_IsSubtype(Py_TYPE(o.ptr()), reinterpret_cast<PyTypeObject*>(cls.ptr())))
        return true;
    // Falls back to the full isinstance protocol, and -1 becomes a thrown error.
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw_error();
    return r != 0;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw_error();
    return r != 0;
}

// An exact str is compared without creating any object. Subclasses and other objects go through
// ==, so their own __eq__ applies.
bool is_text(py::handle o, const char* ascii) {
    if (PyUnicode_CheckExact(o.ptr())) return PyUnicode_CompareWithASCIIString(o.ptr(), ascii) == 0;
    py::object constant = steal(PyUnicode_FromString(ascii));
    return equal(o, constant);
}

void raise_key_error(py::handle key) {
    // Wrapped in a tuple so that a tuple key is not unpacked into arguments.
    py::object args = steal(PyTuple_Pack(1, key.ptr()));
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw_error();
}

void raise_value_error(py::handle message) {
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw_error();
}

// Only an exact dict takes the fast path. PyDict_GetItemWithError returns a borrowed reference, or
// NULL with no error set when the key is absent, which becomes a KeyError. Subclasses go through
// PyObject_GetItem, so __missing__ still applies.
py::object get_item(py::handle o, py::handle key) {
    if (PyDict_CheckExact(o.ptr())) {
        PyObject* v = PyDict_GetItemWithError(o.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) raise_key_error(key);
        throw_error();
    }
    return steal(PyObject_GetItem(o.ptr(), key.ptr()));
}

// An exact dict is stored through PyDict_SetItem, and anything else through the full mapping
// protocol.
void set_item(py::handle o, py::handle key, py::handle value) {
    int r = PyDict_CheckExact(o.ptr()) ? PyDict_SetItem(o.ptr(), key.ptr(), value.ptr())
                                       : PyObject_SetItem(o.ptr(), key.ptr(), value.ptr());
    if (r < 0) throw_error();
}

void del_item(py::handle o, py::handle key) {
    if (PyObject_DelItem(o.ptr(), key.ptr()) < 0) throw_error();
}

py::str text(const char* utf8) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_FromString(utf8)).release());
}

py::str str_of(py::handle o) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Str(o.ptr())).release());
}

// A NULL spec formats the object the same way as format(o).
py::str format_of(py::handle o) {
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(o.ptr(), nullptr)).release());
}

py::str concat(std::initializer_list<py::handle> parts) {
    // One pass, as an f-string builds its text; parts must be strs, as for str.join.
    std::vector<PyObject*> items;
    items.reserve(parts.size());
    for (py::handle p : parts) {
        if (!PyUnicode_Check(p.ptr())) {
            PyErr_Format(PyExc_TypeError, "can only concatenate str (not \"%.200s\") to str",
                         Py_TYPE(p.ptr())->tp_name);
            throw_error();
        }
        items.push_back(p.ptr());
    }
    static PyObject* empty = PyUnicode_FromString("");  // kept for the life of the process
    // The parts are joined with the empty separator.
    if (!empty) throw_error();
    return py::reinterpret_steal<py::str>(
        steal(_PyUnicode_JoinArray(empty, items.data(), Py_ssize_t(items.size()))).release());
}

// PySequence_Fast yields a list or tuple whose items are borrowed, so each one is given its own
// reference before being returned. A wrong length raises CPython's own unpacking messages.
std::pair<py::object, py::object> unpack2(py::handle pair) {
    py::object seq = steal(PySequence_Fast(pair.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n != 2) {
        if (n > 2)
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2)");
        else
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
        throw_error();
    }
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
}

}  // namespace interop
