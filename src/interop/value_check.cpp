#include <interop/value_check.hpp>

#include <interop/capi.hpp>
#include <interop/depth_guard.hpp>
#include <interop/module.hpp>

#include <cmath>
#include <unordered_map>
#include <vector>

namespace interop {
namespace {

bool has_lone_surrogate(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return false;  // nothing above U+00FF
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

class Walk {
public:
    Walk(PyObject* records, Cycles cycles) : records_(records), cycles_(cycles) {}

    Unstorable operator()(py::handle value) {
        PyObject* v = value.ptr();
        if (PyLong_Check(v) || v == Py_None) return Unstorable::none;
        const bool mapping = PyDict_Check(v), sequence = PyList_Check(v) || PyTuple_Check(v);
        const bool record = !mapping && !sequence && records_ != nullptr &&
                            PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(records_));
        if (!mapping && !sequence && !record) return unstorable_scalar(value);
        // a container already walked holds nothing unstorable (the walk would have ended
        // there); one still being walked holds itself
        auto [state, first] = seen_.try_emplace(v, State::open);
        if (!first && (state->second == State::done || cycles_ == Cycles::passed)) return Unstorable::none;
        if (first) held_.push_back(py::reinterpret_borrow<py::object>(value));  // the address stays its own
        DepthGuard guard(" while checking a value");
        Unstorable found = Unstorable::none;
        if (record) {
            static PyObject* dict_name = PyUnicode_InternFromString("__dict__");  // kept for the process
            found = (*this)(steal(PyObject_GetAttr(v, dict_name)));
        } else if (mapping) {
            // the items are walked from a copy of our own: a container that is not ours may
            // change while the walk runs Python code (a Decimal subclass's is_finite)
            py::object pairs = steal(PyDict_Items(v));
            for (py::handle pair : pairs) {
                for (Py_ssize_t i = 0; i < 2 && found == Unstorable::none; ++i)
                    found = (*this)(PyTuple_GET_ITEM(pair.ptr(), i));
                if (found != Unstorable::none) break;
            }
        } else {
            py::object items = steal(PySequence_Tuple(v));
            for (py::handle item : items) {
                found = (*this)(item);
                if (found != Unstorable::none) break;
            }
        }
        if (first) seen_[v] = State::done;
        return found;
    }

private:
    enum class State { open, done };
    PyObject* records_;
    Cycles cycles_;
    std::unordered_map<PyObject*, State> seen_;
    std::vector<py::object> held_;  // the containers in seen_, kept alive while it names them
};

}  // namespace

Unstorable unstorable_scalar(py::handle value) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v))
        return std::isfinite(PyFloat_AS_DOUBLE(v)) ? Unstorable::none : Unstorable::non_finite;
    if (PyUnicode_Check(v)) return has_lone_surrogate(v) ? Unstorable::surrogate : Unstorable::none;
    if (PyLong_Check(v) || v == Py_None) return Unstorable::none;
    static Cached decimal_type{"decimal", "Decimal"};
    if (is_instance(value, decimal_type()))
        return truthy(attr(value, "is_finite")()) ? Unstorable::none : Unstorable::non_finite;
    return Unstorable::none;
}

Unstorable unstorable_value(py::handle value, py::handle records, Cycles cycles) {
    return Walk(records.ptr(), cycles)(value);
}

Whole whole_number(py::handle value, py::object& out) {
    PyObject* v = value.ptr();
    if (PyFloat_Check(v)) {
        const double number = PyFloat_AS_DOUBLE(v);
        if (!std::isfinite(number) || std::trunc(number) != number) return Whole::fraction;
        out = steal(PyLong_FromDouble(number));  // at most 309 digits
        return Whole::integer;
    }
    static Cached decimal_type{"decimal", "Decimal"};
    if (!is_instance(value, decimal_type())) return Whole::other;
    if (!truthy(attr(value, "is_finite")())) return Whole::fraction;
    py::object whole = attr(value, "to_integral_value")();
    if (!value.equal(whole)) return Whole::fraction;
    const long long digits = PyLong_AsLongLong(attr(value, "adjusted")().ptr());
    if (digits == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (digits > 400) return Whole::too_large;
    out = steal(PyNumber_Long(whole.ptr()));
    return Whole::integer;
}

}  // namespace interop
