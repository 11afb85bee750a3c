#include <interop/offload.hpp>

#include <interop/capi.hpp>
#include <interop/module.hpp>

#include <algorithm>

#include <unistd.h>

namespace interop {

namespace {

// The pool lives in the interpreter's own dict, so every module (each links its own copy
// of this library) finds the same one.
constexpr const char* kPoolKey = "varnolt_core.offload_pool";

py::object usable_cores() {
    static Cached os{"os"};
    if (has_attr(os(), "sched_getaffinity")) {
        Py_ssize_t n = PyObject_Length(os().attr("sched_getaffinity")(0).ptr());
        if (n < 0) throw py::error_already_set();
        return py::int_(n);
    }
    py::object cores = os().attr("cpu_count")();
    return cores.is_none() ? py::object(py::int_(1)) : cores;
}

py::object new_pool() {
    static Cached executor{"concurrent.futures", "ThreadPoolExecutor"};
    long workers = std::max(1L, usable_cores().cast<long>() / 2);
    return executor()(py::arg("max_workers") = workers, py::arg("thread_name_prefix") = "varnolt-cpu");
}

}  // namespace

py::object offload_pool() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) throw py::error_already_set();
    py::object pid = py::int_(static_cast<long>(getpid()));
    PyObject* held = PyDict_GetItemString(state, kPoolKey);  // borrowed: (pid, pool)
    if (held != nullptr && equal(PyTuple_GET_ITEM(held, 0), pid)) {
        return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(held, 1));
    }
    if (held != nullptr && PyDict_DelItemString(state, kPoolKey) < 0) throw py::error_already_set();
    // Making the pool runs Python code, which may let another thread in: the first pool
    // stored wins (a pool starts no thread before its first call).
    py::object entry = py::make_tuple(pid, new_pool());
    PyObject* kept = PyDict_SetDefault(state, py::str(kPoolKey).ptr(), entry.ptr());  // borrowed
    if (kept == nullptr) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(kept, 1));
}

py::object offload_call(py::handle fn, py::tuple args) {
    static Cached running_loop{"asyncio", "get_running_loop"};
    static Cached copy_context{"contextvars", "copy_context"};
    py::object loop = running_loop()();
    py::object context = copy_context()();
    py::tuple call_args(args.size() + 3);
    call_args[0] = offload_pool();
    call_args[1] = context.attr("run");
    call_args[2] = fn;
    for (size_t i = 0; i < args.size(); ++i) call_args[i + 3] = args[i];
    return steal(PyObject_Call(attr(loop, "run_in_executor").ptr(), call_args.ptr(), nullptr));
}

}  // namespace interop
