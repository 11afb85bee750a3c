/*
 * Finds the first NaN or infinite float, or str holding a surrogate, inside a Python value.
 * json_unfit passes the root to walk, which judges floats and strings through json_unfit_scalar
 * and descends dicts, lists, tuples and instances of the records class. The walk returns as soon
 * as any level reports something other than none.
 */
#include <interop/json_value.hpp>

#include <interop/depth_guard.hpp>

#include <cmath>

namespace interop {

namespace {

bool has_surrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;  // nothing above U+00FF
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 0xD800 && ch <= 0xDFFF) return true;
    }
    return false;
}

py::object checked(PyObject* made) {
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

JsonUnfit walk(py::handle value, PyObject* records) {
    PyObject* v = value.ptr();
    // Scalars return before the depth guard is entered, so only containers count toward nesting.
    if (PyUnicode_Check(v) || PyFloat_Check(v)) return json_unfit_scalar(value);
    const bool dict = PyDict_Check(v), sequence = PyList_Check(v) || PyTuple_Check(v);
    const bool record = !dict && !sequence && records != nullptr &&
                        PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(records));
    // Ints, None, bytes and every other type are never reported.
    if (!dict && !sequence && !record) return JsonUnfit::none;
    DepthGuard guard(" while checking a value for JSON");
    if (record) {
        static PyObject* dict_name = PyUnicode_InternFromString("__dict__");  // kept for the process
        // The instance's __dict__ is walked in its place, and the guard above counts the record as
        // one level.
        return walk(checked(PyObject_GetAttr(v, dict_name)), records);
    }
    // The items are walked from a copy of our own, so the walk reads no container that
    // something else could change meanwhile.
    if (dict) {
        py::object pairs = checked(PyDict_Items(v));
        for (py::handle pair : pairs) {
            for (Py_ssize_t i = 0; i < 2; ++i) {
                // Index 0 is the key and index 1 the value, so a key is checked before its value.
                const JsonUnfit found = walk(PyTuple_GET_ITEM(pair.ptr(), i), records);
                if (found != JsonUnfit::none) return found;
            }
        }
        return JsonUnfit::none;
    }
    // Lists and tuples alike are copied into a tuple before walking.
    py::object items = checked(PySequence_Tuple(v));
    for (py::handle item : items) {
        const JsonUnfit found = walk(item, records);
        if (found != JsonUnfit::none) return found;
    }
    return JsonUnfit::none;
}

}  // namespace

JsonUnfit json_unfit_scalar(py::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v))
        return std::isfinite(PyFloat_AS_DOUBLE(v)) ? JsonUnfit::none : JsonUnfit::non_finite;
    if (PyUnicode_Check(v)) return has_surrogate(v) ? JsonUnfit::surrogate : JsonUnfit::none;
    return JsonUnfit::none;
}

JsonUnfit json_unfit(py::handle value, py::handle records) { return walk(value, records.ptr()); }

}  // namespace interop
