// Releasing resources from `__del__`.
#pragma once

#include <interop/interop.hpp>

namespace interop {
namespace py = pybind11;

// The body of a `__del__` that releases through the object's own close():
//   - calls self.close();
//   - an ordinary error from it is logged as a warning "<warning_prefix><error>" through
//     the module global `logging` (read only then) and goes no further;
//   - any other exception (cancellation, KeyboardInterrupt, ...) goes on;
//   - when `reset_attr` is given, self.<reset_attr> is set to None afterwards, also before
//     such an exception goes on.
void close_for_del(py::handle self, const char* warning_prefix, const ModuleGlobals& globals,
                   const char* reset_attr = nullptr);

}  // namespace interop
