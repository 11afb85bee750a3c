// Values that JSON text, and the databases, can't carry.
//
// Python's json module reads NaN, Infinity and -Infinity, and a number beyond a float's range
// (1e400) as an infinity, and "\ud800" as text holding a lone surrogate. None of them can be
// written back as JSON (json.dumps(allow_nan=False) and the UTF-8 codec refuse them), and
// the databases store them as something else or not at all, so what a caller sends is
// checked for them before it reaches a statement or an answer.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

enum class JsonUnfit {
    none,
    non_finite,  // a float that is NaN or infinite
    surrogate,   // text holding a code point of U+D800..U+DFFF
};

// What makes the single value `value` unfit (a float or a str, subclasses included); anything
// else is `none`.
JsonUnfit json_unfit_scalar(py::handle value);

// The first unfit value found in `value`, walking lists, tuples and dicts (keys, then
// values) in order; instances of `records` (a class, or an empty handle for none) are walked
// through their attribute dict, as the fields of a pydantic model are. Each level enters the
// depth guard, so a value nested too deep, or one holding itself, raises RecursionError.
JsonUnfit json_unfit(py::handle value, py::handle records = py::handle());

}  // namespace interop
