// Whether this process is a worker of a service start whose start-up work, and the
// warnings that go with it, were done by another process.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

// The environment variable a start script sets for the workers it starts after doing the
// start-up work itself (tables, administrators, policy, the warnings of the configuration).
inline constexpr const char* kServiceStartVariable = "VARNOLT_SERVICE_START";

// True when kServiceStartVariable is set to a non-empty value in os.environ (read at
// each call, so a test or a start script may set it late).
bool service_start_announced();

// logging.warning, or logging.debug in a worker whose start-up warnings were said by the
// process that did the start-up work: a warning about the configuration is said once per
// start of the service, not once per worker.
py::object start_up_warning(py::handle logging);

}  // namespace interop
