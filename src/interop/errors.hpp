// Exceptions: "ordinary error" catching, raising with a context or a cause, re-raising the
// same object.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace interop {
namespace py = pybind11;

// True when the Python exception held by `e` belongs to the `Exception` family (an
// "ordinary error"): cancellation, KeyboardInterrupt, SystemExit and GeneratorExit do not.
bool is_ordinary(const py::error_already_set& e);

// raise exc from cause (sets __cause__ and __context__); always throws.
[[noreturn]] void raise_from(py::object exc, py::object cause);
// raise exc with __context__ = context (as an implicit chain inside an except block).
[[noreturn]] void raise_with_context(py::object exc, py::object context);
// The exception object held by an error_already_set.
py::object exception_of(const py::error_already_set& e);
// The Python exception held by an exception_ptr; a null object for a C++ one (or none).
py::object exception_of(const std::exception_ptr& failure);
// An exception raised while cleaning up after `failure` carries it as its context, as a
// raise inside a `finally` block would (a context it already has is kept).
void chain_to(py::error_already_set& e, const std::exception_ptr& failure);
// Throws error_already_set for `exc` (re-raises the same object).
[[noreturn]] void reraise(py::object exc);
// Notes `value` on the exception `exc` as its attribute `name`, to say more about the
// failure (where it happened, what it concerned); an exception that takes no attributes is
// left as it is.
void note(py::handle exc, const char* name, py::handle value);

namespace detail {
// The current Python error as one normalized exception object (new reference, traceback
// attached), or NULL when none is set. Clears the error.
PyObject* fetch_exception();
// Sets `exc` (borrowed) as the current Python error.
void restore_exception(PyObject* exc);
// Turns the C++ exception in flight into a Python error (call inside a catch block).
void set_python_error_from_current();
void set_python_error_from(std::exception_ptr p);
}  // namespace detail

}  // namespace interop
