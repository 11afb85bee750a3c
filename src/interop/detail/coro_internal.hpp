// Internals shared by the coroutine, async generator and function parts of the library.
// Not for modules.
#pragma once

#include <interop/coroutine.hpp>

namespace interop::detail {

enum class Outcome { to_loop, produced, returned, error };

// Delivers a value (or an exception, when `exc` is set) to the frame and runs it until it
// must wait for the event loop, produces a value (co_yield), returns or fails. `*out`
// receives a new reference for to_loop, produced and returned; error leaves a Python error
// set. `exc` is borrowed.
Outcome drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, bool is_gen);

// close(): GeneratorExit into the frame; a frame that keeps running is an error.
int frame_close(Frame& f, bool is_gen);

// The result protocol of send()/__next__: the value, StopIteration(value), or NULL.
PyObject* send_result_to_python(PySendResult r, PyObject* result);

// throw(typ[, val[, tb]]) arguments into one exception (new reference in *exc).
bool parse_throw_args(PyObject* const* args, Py_ssize_t n, const char* name, PyObject** exc);

void traverse_frame(const Frame& f, visitproc visit, void* arg, int& rc);

PyObject* get_none(PyObject*, void*);

// The shared Python types, each created on first use.
PyTypeObject* make_type(PyType_Spec* spec);
PyTypeObject* coroutine_type();
PyTypeObject* async_generator_type();
PyTypeObject* function_type();

}  // namespace interop::detail
