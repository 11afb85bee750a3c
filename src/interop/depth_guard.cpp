/*
 * Bounds native walks by Python's recursion counter, raising RecursionError instead of overflowing
 * the stack.
 */
#include <interop/depth_guard.hpp>

#include <pybind11/pybind11.h>

namespace interop {

DepthGuard::DepthGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw pybind11::error_already_set();
}

// Runs only for a guard whose constructor succeeded, so each entered level is left once.
DepthGuard::~DepthGuard() { Py_LeaveRecursiveCall(); }

}  // namespace interop
