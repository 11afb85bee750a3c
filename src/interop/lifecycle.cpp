/*
 * Closes an object from its __del__, logging ordinary failures as warnings and passing other
 * exceptions on.
 */
#include <interop/lifecycle.hpp>

#include <interop/redact.hpp>

namespace interop {

void close_for_del(py::handle self, const char* warning_prefix, const ModuleGlobals& globals,
                   const char* reset_attr) {
    try {
        self.attr("close")();
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) {
            // Cleared before rethrowing, since the reset after the try block is not reached on
            // this path.
            if (reset_attr) self.attr(reset_attr) = py::none();
            throw;
        }
        py::object error = exception_of(e);
        globals("logging").attr("warning")(join_text({py::str(warning_prefix), error}));
    }
    if (reset_attr) self.attr(reset_attr) = py::none();
}

}  // namespace interop
