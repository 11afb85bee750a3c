// varnolt_core.models.single_float: the values of a single-precision (4-byte) float column,
// MySQL/MariaDB's FLOAT or PostgreSQL's real, as column_types.SingleFloat reads and binds them.
//
// A driver hands such a value over as a double: PostgreSQL's drivers as the float's exact
// value (0.10000000149011612 for the float nearest 0.1), MySQL/MariaDB's as the double of the
// text the server writes, six significant digits (3.14159 for the float nearest pi: another
// float), unless the column is read as a DOUBLE, as SingleFloat reads it there.
//
// shortest(value): the number answered for a stored 4-byte float, the double of the shortest
// decimal that names it, PostgreSQL's own text of a real: 0.1, 3.1415927, -3.4028235e+38,
// 1e-45. Sent back (read as a double, as JSON numbers are, and bound by `bound`), it is the
// stored float again. An integer or a decimal is read as its float first. None, NaN,
// infinities, a double beyond a 4-byte float's range and any other value are returned as
// they are.
//
// bound(value): a number bound to such a column, as the column's own type holds it: the
// 4-byte float nearest to it, as a double, which the database stores and compares as it is
// (MariaDB would compare the column with the double 0.1, which no FLOAT equals). A number
// the column can't hold stays as it is: beyond its range (a condition compares with it as
// SQL compares the same literal; a value to store is refused, by column_probe or by the
// database) or nonzero and kept as 0 (1e-46, refused likewise). NaN, infinities, booleans
// and values that are no numbers are returned as they are, for the rules that refuse them.
//
// Both run once per value of a result or a statement: plain C functions, no allocation where
// the value is already in its form.
#include <interop/interop.hpp>

#include <Python.h>

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

namespace py = pybind11;

// The double a decimal text reads as (correctly rounded, as json and Python read it).
double read_back(const char* begin, const char* end) {
    double value = 0.0;
    std::from_chars(begin, end, value);
    return value;
}

// The double of the shortest decimal (at most 9 significant digits) naming the finite float
// `f` through a double: the text is read as a double and that is rounded to 4 bytes, as a
// value sent back is. The shortest text naming f when read as a 4-byte float at once
// (PostgreSQL's text of a real: of the fewest digits, the one nearest to f) does so for every
// float but +-7.0385307e-26, whose text 7.038531e-26 lies within half a double's step of the
// midway to the next float: read as a double it is that midway, which rounds to the next
// float (the even one). Then the fewest digits, up to 9, whose nearest text names f. Nine
// always do: that text is nearer to f than to any midway by far more than a double's
// rounding moves it.
double shortest_double(float f) {
    char text[48];
    // in scientific form: the fewest digits (1.2345679e+08); the plain form is the one of the
    // fewest characters, which writes every digit of a large integer (123456792)
    const auto shortest = std::to_chars(text, text + sizeof text, f, std::chars_format::scientific);
    double back = read_back(text, shortest.ptr);
    if (static_cast<float>(back) == f) return back;
    for (int digits = 1; digits <= 9; ++digits) {
        const auto made = std::to_chars(text, text + sizeof text, static_cast<double>(f),
                                        std::chars_format::scientific, digits - 1);
        back = read_back(text, made.ptr);
        if (static_cast<float>(back) == f) return back;
    }
    return static_cast<double>(f);  // not reached: nine digits always name f
}

PyObject* same(PyObject* value) {
    Py_INCREF(value);
    return value;
}

PyObject* shortest(PyObject*, PyObject* value) {
    if (!PyFloat_Check(value)) {
        // a driver's integer or decimal (MySQL/MariaDB's may hand one over) is read as the
        // float it stands for, as SQLAlchemy's float columns read it
        static interop::Cached decimal_type{"decimal", "Decimal"};
        const bool number =
            (PyLong_Check(value) && !PyBool_Check(value)) || interop::is_instance(value, decimal_type());
        if (!number) return same(value);
        py::object as_float = py::reinterpret_steal<py::object>(PyNumber_Float(value));
        if (!as_float) return nullptr;
        return shortest(nullptr, as_float.ptr());
    }
    const double number = PyFloat_AS_DOUBLE(value);
    if (!std::isfinite(number)) return same(value);  // NaN, infinities: answered null
    const float stored = static_cast<float>(number);
    if (std::isinf(stored)) return same(value);  // no 4-byte float: as read
    const double answered = shortest_double(stored);
    // -0.0 == 0.0: the sign stays the float's own
    if (answered == number && std::signbit(answered) == std::signbit(number) && PyFloat_CheckExact(value))
        return same(value);
    return PyFloat_FromDouble(answered);
}

PyObject* bound(PyObject*, PyObject* value) {
    double number;
    if (PyFloat_Check(value)) {
        number = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_Check(value) && !PyBool_Check(value)) {
        number = PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
            PyErr_Clear();
            return same(value);  // beyond a double: beyond the column too
        }
    } else {
        return same(value);
    }
    if (!std::isfinite(number)) return same(value);
    const float held = static_cast<float>(number);
    if (std::isinf(held) || (held == 0.0f && number != 0.0)) return same(value);
    const double exact = static_cast<double>(held);
    if (exact == number && PyFloat_CheckExact(value)) return same(value);
    return PyFloat_FromDouble(exact);
}

PyMethodDef shortest_def = {
    "shortest", shortest, METH_O,
    "shortest(value): a stored 4-byte float (read as a double) as the double of the shortest decimal "
    "naming it (3.1415927 for the float nearest pi); None, NaN, infinities and other values as they are."};

PyMethodDef bound_def = {
    "bound", bound, METH_O,
    "bound(value): a number bound to a 4-byte float column as that column holds it, the nearest 4-byte float "
    "(as a double); a number the column can't hold, and any other value, as it is."};

}  // namespace

VARNOLT_MODULE(single_float, m) {
    for (PyMethodDef* def : {&shortest_def, &bound_def}) {
        py::object function =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(def, m.ptr(), m.attr("__name__").ptr()));
        if (!function) throw py::error_already_set();
        m.attr(def->ml_name) = function;
    }
}
