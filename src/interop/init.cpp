// Registration of the shared Python types.
#include <interop/detail/coro_internal.hpp>

namespace interop {

// Creates the shared types once and registers the coroutine and async generator types with
// collections.abc. done is set only after every step succeeds, so a failure is retried next call.
void init() {
    static bool done = false;
    if (done) return;
    py::handle coro(reinterpret_cast<PyObject*>(detail::coroutine_type()));
    py::handle agen(reinterpret_cast<PyObject*>(detail::async_generator_type()));
    detail::function_type();
    py::module_ abc = py::module_::import("collections.abc");
    abc.attr("Coroutine").attr("register")(coro);
    abc.attr("AsyncGenerator").attr("register")(agen);
    done = true;
}

}  // namespace interop
