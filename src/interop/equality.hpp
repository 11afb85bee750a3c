// `column == value` for the filters that recur on every request.
//
// A guarded request filters by its tenant and looks its account up by name: the same
// column compared with one of a few values, request after request. SQLAlchemy builds a new
// comparison (and a new bound parameter) each time, which costs more than the rest of the
// filter's work. Its expressions never change once built, so one built for a column and a
// value can serve every later request that asks for the same pair.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

// `column == value`, as the column's own comparison builds it. Kept (up to a bound, then
// started afresh) when `column` is a mapped class attribute and `value` an exact int of
// 64 bits or a short exact str: other values, None and subclasses (whose equality is their
// own) are compared anew on every call, and an int never lends its expression to an equal
// bool.
py::object equality(py::handle column, py::handle value);

}  // namespace interop
