// Values that can be neither stored faithfully nor written back as JSON.
//
// Python's json module reads NaN, Infinity and -Infinity, and a number beyond a float's range
// (1e400) as an infinity, and "\ud800" as text holding a lone surrogate (half of a UTF-16
// pair, which no UTF-8 text can carry). None of them can be written back as JSON
// (json.dumps(allow_nan=False) and the UTF-8 codec refuse them), and the databases store them
// as something else or not at all, so every value a request brings, in a body or in a query
// condition, is checked for them before it reaches a statement or an answer.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

enum class Unstorable {
    none,
    non_finite,  // a float or a Decimal that is NaN or infinite
    surrogate,   // text (a value or a mapping key) holding a code point of U+D800..U+DFFF
};

// What a container that holds itself is to the walk.
enum class Cycles {
    passed,    // walked once; what can't be written for holding itself is the encoder's to refuse
    too_deep,  // endless: the walk goes on until the depth guard raises RecursionError
};

// What makes the single value `value` unstorable: a float or a Decimal that is not finite, or
// text with a lone surrogate (subclasses included); anything else is `none`.
Unstorable unstorable_scalar(py::handle value);

// The first unstorable value found in `value`, walking dicts (keys, then values), lists and
// tuples in order; instances of `records` (a class, or an empty handle for none) are walked
// through their attribute dict, as the fields of a pydantic model are. Each level enters the
// depth guard, so a value nested too deep raises RecursionError; a container met again (held
// twice, or holding itself) is walked once, unless `cycles` is too_deep.
Unstorable unstorable_value(py::handle value, py::handle records = py::handle(),
                            Cycles cycles = Cycles::passed);

// What a float or a decimal.Decimal is to an integer column: the integer it stands for, or
// why it stands for none. A number is never cut to an integer: 1.0 is 1, 1.5 is refused.
enum class Whole {
    other,      // neither a float nor a Decimal
    integer,    // the integer it stands for is `out`
    fraction,   // it has a fraction, or is NaN or an infinity
    too_large,  // more than 400 digits before the point: beyond any integer column, refused
                // before it is made into an int of thousands of digits
};
Whole whole_number(py::handle value, py::object& out);

// Whether `value`, a number given for a float column (an int, a float, a Decimal or the text
// of one), is one such a column would keep as 0 though it is not 0: a nonzero number whose
// nearest double (`single`: 4-byte float) is 0, such as 1e-400 (1e-50). Anything else, 0 in
// any form (0, -0.0, 0e5) included, is false.
bool underflows(py::handle value, bool single);

// Whether a MySQL/MariaDB column of the character set `charset` (its name, as
// information_schema gives it: "latin1", "utf8mb3" ...) can hold every character of `text`.
// MariaDB refuses to compare such a column with a text holding one it can't (an illegal mix
// of collations); a value of such a column never holds that text. Exact for latin1 (which is
// Windows-1252 there), ascii, utf8mb3 (utf8) and ucs2 (the Basic Multilingual Plane) and the
// character sets of all of Unicode; any other is taken to hold everything, which leaves the
// comparison to the database.
bool charset_holds(py::handle charset, py::handle text);

// The most characters of a caller's value a refusal quotes (shown_value).
constexpr Py_ssize_t kShownChars = 100;

// The caller's value as a refusal quotes it: its text (format(value), a text as it is), cut
// to its first kShownChars characters followed by "…" when it is longer, so that an answer
// never grows with what the caller sent.
py::str shown_value(py::handle value);

}  // namespace interop
