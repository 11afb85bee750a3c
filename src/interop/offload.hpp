// CPU-bound calls off the event loop, a bounded number at a time.
//
// Some work (password hashing above all) releases the GIL but keeps a core busy for a
// noticeable time. Run on the event loop it stalls every other request; run on the loop's
// default executor, a flood of such calls takes every core. `offload` runs the call on one
// pool of threads shared by every module of the process and sized from the cores; calls
// beyond its size wait in its queue, in order, and the event loop stays free meanwhile.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace interop {
namespace py = pybind11;

// The shared pool: a concurrent.futures.ThreadPoolExecutor with half the usable cores as
// workers (at least one), threads named "varnolt-cpu". One per process: a forked child
// gets a new one.
py::object offload_pool();

// An awaitable (an asyncio future of the running loop) of fn(*args), called on the shared
// pool in a copy of the caller's context variables. Needs a running event loop.
py::object offload_call(py::handle fn, py::tuple args);

template <class... A>
py::object offload(py::handle fn, A&&... args) {
    return offload_call(fn, py::make_tuple(std::forward<A>(args)...));
}

}  // namespace interop
