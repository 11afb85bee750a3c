// Values that can be neither stored faithfully nor written back as JSON: a float (or a
// Decimal) that is NaN or infinite, and text holding a lone surrogate (half of a UTF-16
// pair, which no UTF-8 text can carry). One check for every value a request brings, in a
// body or in a query condition, walking dicts, lists and tuples at any depth (a JSON value),
// under the depth guard and safe against containers that hold themselves.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

enum class Unstorable {
    none,
    non_finite,  // NaN, Infinity, -Infinity (a JSON number beyond a float's range reads as infinity)
    surrogate,   // a lone surrogate in a text or a mapping key
};

// What makes `value` unstorable, the first thing found; none when nothing does.
Unstorable unstorable_value(py::handle value);

// The refusal's text after the field's name: " 不能是 NaN 或无穷大" ...; empty for none.
const char* unstorable_message(Unstorable kind);

}  // namespace interop
