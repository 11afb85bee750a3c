// The recursion guard of native walks.
//
// Every C++ walk over data that a caller, a file or a database supplies (nested mappings,
// lists, condition trees) takes one DepthGuard per level. Depth is counted by Python's own
// recursion counter, so the walk stops with the RecursionError Python code would raise
// ("maximum recursion depth exceeded<where>") instead of exhausting the native stack; it
// also ends walks of data that contains itself and that keep no memo of their own.
//
//     py::object walk(py::handle value) {
//         interop::DepthGuard guard(" while walking the value");
//         ...  walk(child) ...
//     }
#pragma once

namespace interop {

class DepthGuard {
public:
    // Enters one level; `where` (static text) completes the error message. Throws
    // py::error_already_set holding the RecursionError when the limit is reached.
    explicit DepthGuard(const char* where);
    ~DepthGuard();
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace interop
