// Small CPython C-API conveniences for module code on hot paths: each raises
// py::error_already_set when the C API reports an error.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace interop {
namespace py = pybind11;

// Throws the Python error that is set.
[[noreturn]] inline void throw_error() { throw py::error_already_set(); }

// A new reference from the C API as an object; NULL throws the error that is set.
inline py::object steal(PyObject* o) {
    if (!o) throw_error();
    return py::reinterpret_steal<py::object>(o);
}

// Whether class `t` has a version tag, given one now when it can have one; `*version` is
// the tag. CPython gives a class a new tag whenever it changes and never gives one tag to two
// classes, so a tag stands for one class in one state: what is learnt of a class can be
// kept under its tag, without holding the class, and trusted while the tag is the same.
inline bool type_version(PyTypeObject* t, unsigned int* version) {
    static PyObject* const dict_name = PyUnicode_InternFromString("__dict__");
    _PyType_Lookup(t, dict_name);  // a lookup through the type cache assigns the tag
    *version = t->tp_version_tag;
    return (t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0;
}

// isinstance(o, cls); a real subclass of a type is answered without the full protocol.
bool is_instance(py::handle o, py::handle cls);
// a == b
bool equal(py::handle a, py::handle b);
// None or an exact str, int, float or bool: the values that JSON and text conversions take
// as they are. Decided by exact type, with no subclass walk.
inline bool is_exact_scalar(PyObject* v) {
    PyTypeObject* t = Py_TYPE(v);
    return v == Py_None || t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type ||
           t == &PyBool_Type;
}
// o == "ascii text", without making a str for the constant when o is an exact str.
bool is_text(py::handle o, const char* ascii);

// o[key], o[key] = value, del o[key] (exact dicts directly).
py::object get_item(py::handle o, py::handle key);
void set_item(py::handle o, py::handle key, py::handle value);
void del_item(py::handle o, py::handle key);

[[noreturn]] void raise_key_error(py::handle key);     // KeyError(key), a tuple key kept whole
[[noreturn]] void raise_value_error(py::handle text);  // ValueError(text)

py::str text(const char* utf8);   // a Python str of UTF-8 text
py::str str_of(py::handle o);     // str(o)
py::str format_of(py::handle o);  // format(o), as an f-string renders it
// The texts of `parts` (each must be a str) joined into one str.
py::str concat(std::initializer_list<py::handle> parts);

// `a, b = pair` with Python's errors for the wrong length.
std::pair<py::object, py::object> unpack2(py::handle pair);

}  // namespace interop
