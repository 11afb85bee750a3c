#include <interop/value_check.hpp>

#include <interop/capi.hpp>
#include <interop/depth_guard.hpp>
#include <interop/module.hpp>

#include <algorithm>
#include <cfloat>
#include <iterator>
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

bool underflows(py::handle value, bool single) {
    PyObject* v = value.ptr();
    if (PyLong_Check(v)) return false;  // an integer is 0 only when it is 0
    static Cached decimal_type{"decimal", "Decimal"};
    const bool text = PyUnicode_Check(v);
    const bool decimal = !text && !PyFloat_Check(v) && is_instance(value, decimal_type());
    if (!text && !decimal && !PyFloat_Check(v)) return false;
    PyObject* as_float = text ? PyFloat_FromString(v) : PyNumber_Float(v);
    if (as_float == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_error();
        PyErr_Clear();  // no number: not this rule's to refuse
        return false;
    }
    const double number = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    if (number != 0.0) {
        const double magnitude = std::fabs(number);
        return single && std::isfinite(magnitude) && magnitude <= FLT_MAX &&
               static_cast<float>(magnitude) == 0.0f;
    }
    if (!text && !decimal) return false;  // the float 0 (or -0.0)
    // 0 as a float: the number as written tells whether it is 0
    py::object exact;
    if (decimal) {
        exact = py::reinterpret_borrow<py::object>(value);
    } else {
        PyObject* made = PyObject_CallOneArg(decimal_type().ptr(), v);
        if (made == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_ArithmeticError) && !PyErr_ExceptionMatches(PyExc_ValueError))
                throw_error();
            PyErr_Clear();
            return false;
        }
        exact = steal(made);
    }
    return !truthy(attr(exact, "is_zero")());
}

namespace {

// The characters MariaDB's latin1 (Windows-1252, with its five unassigned bytes kept as the
// C1 controls of the same number) holds beyond ISO 8859-1's U+0000..U+007F, U+00A0..U+00FF.
constexpr Py_UCS4 kLatin1Beyond[] = {0x81,   0x8D,   0x8F,   0x90,   0x9D,   0x0152, 0x0153, 0x0160,
                                     0x0161, 0x0178, 0x017D, 0x017E, 0x0192, 0x02C6, 0x02DC, 0x2013,
                                     0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E, 0x2020,
                                     0x2021, 0x2022, 0x2026, 0x2030, 0x2039, 0x203A, 0x20AC, 0x2122};

bool latin1_holds(Py_UCS4 c) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return true;
    return std::binary_search(std::begin(kLatin1Beyond), std::end(kLatin1Beyond), c);
}

}  // namespace

bool charset_holds(py::handle charset, py::handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t) || PyUnicode_IS_ASCII(t) || !PyUnicode_Check(charset.ptr())) return true;
    enum class Held { latin1, ascii, bmp };
    Held held;
    if (is_text(charset, "latin1")) {
        held = Held::latin1;
    } else if (is_text(charset, "ascii")) {
        held = Held::ascii;
    } else if (is_text(charset, "utf8mb3") || is_text(charset, "utf8") || is_text(charset, "ucs2")) {
        held = Held::bmp;
    } else {
        return true;
    }
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const bool ok = held == Held::latin1 ? latin1_holds(c) : held == Held::ascii ? c < 0x80 : c <= 0xFFFF;
        if (!ok) return false;
    }
    return true;
}

py::str shown_value(py::handle value) {
    py::str text = PyUnicode_Check(value.ptr()) ? py::reinterpret_borrow<py::str>(value) : format_of(value);
    if (PyUnicode_GET_LENGTH(text.ptr()) <= kShownChars) return text;
    py::object head = steal(PyUnicode_Substring(text.ptr(), 0, kShownChars));
    return concat({head, py::str("\u2026")});
}

}  // namespace interop
