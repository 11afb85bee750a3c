#include <interop/interop.hpp>
#include <interop/service_start.hpp>

namespace interop {

bool service_start_announced() {
    py::object environ = py::module_::import("os").attr("environ");
    return truthy(environ.attr("get")(py::str(kServiceStartVariable)));
}

py::object start_up_warning(py::handle logging) {
    return logging.attr(service_start_announced() ? "debug" : "warning");
}

}  // namespace interop
