// The Python type of native coroutines (see coroutine.hpp).
#include <interop/detail/coro_internal.hpp>
#include <interop/errors.hpp>
#include <interop/module.hpp>

#include <structmember.h>

#include <utility>

namespace interop {

using detail::Frame;
using detail::Outcome;

namespace {

// h owns the C++ frame, destroyed in dealloc. name and qualname are strong references. weakrefs is
// the head of the weak reference list.
struct CoroObject {
    PyObject_HEAD
    std::coroutine_handle<Coro::promise_type> h;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
};

Frame& frame_of(CoroObject* self) { return self->h.promise().frame; }

// Result protocol shared by am_send, send() and __next__.
PySendResult coro_send_impl(CoroObject* self, PyObject* value, PyObject* exc, PyObject** result) {
    // A Coro promise has no yield_value, so produced cannot occur here. It falls into the error
    // case together with error.
    Outcome o = detail::drive(frame_of(self), value, exc, result, false);
    switch (o) {
        case Outcome::to_loop: return PYGEN_NEXT;
        case Outcome::returned: return PYGEN_RETURN;
        default: return PYGEN_ERROR;
    }
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coro_send_impl(reinterpret_cast<CoroObject*>(self), arg, nullptr, result);
}

// Each next() sends None, so iterating the coroutine advances it the same way await does.
PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &result);
    if (r == PYGEN_RETURN) {
        // __next__ ends like a generator: StopIteration(value), or plain StopIteration.
        return detail::send_result_to_python(r, result);
    }
    return r == PYGEN_NEXT ? result : nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), value, nullptr, &result);
    // On a coroutine that has not started, only None is accepted; may_run rejects any other value
    // with a TypeError.
    return detail::send_result_to_python(r, result);
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc;
    if (!detail::parse_throw_args(args, n, "throw", &exc)) return nullptr;
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), nullptr, exc, &result);
    // The driver only borrows exc, so it is released here whatever the outcome.
    Py_DECREF(exc);
    return detail::send_result_to_python(r, result);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (detail::frame_close(frame_of(reinterpret_cast<CoroObject*>(self)), false) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The coroutine is its own await iterator. An await in Python code then advances it through
// am_send or __next__.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Runs before deallocation. A coroutine that never started only warns. A suspended one is closed,
// so its body unwinds from the pending co_await. The pending Python error is saved and restored
// around this work.
void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (!c->h) return;
    Frame& f = frame_of(c);
    if (f.finished) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (!f.started) {
        f.finished = true;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (detail::frame_close(f, false) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    // Instances of a heap type report their type to the GC.
    Py_VISIT(Py_TYPE(self));
    int rc = 0;
    if (c->h) detail::traverse_frame(frame_of(c), visit, arg, rc);
    return rc;
}

void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject_GC_UnTrack(self);
    // A finalizer may resurrect the object; in that case deallocation stops here.
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // Destroying the handle destroys the promise and its Frame, whose destructor releases the
    // frame's references.
    if (c->h) c->h.destroy();
    Py_XDECREF(c->name);
    Py_XDECREF(c->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // Instances of a heap type hold a reference to it, which is dropped only after the memory is
    // freed.
    Py_DECREF(tp);
}

PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(frame_of(reinterpret_cast<CoroObject*>(self)).running);
}
PyObject* coro_get_await(PyObject* self, void*) {
    PyObject* a = frame_of(reinterpret_cast<CoroObject*>(self)).awaiting;
    return Py_NewRef(a ? a : Py_None);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL,
     nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMemberDef coro_members[] = {
    {"__name__", T_OBJECT, offsetof(CoroObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(CoroObject, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", detail::get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_methods, coro_methods},
    {Py_tp_members, coro_members},
    {Py_tp_getset, coro_getset},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {0, nullptr},
};
// Instantiation from Python is disallowed, so these objects come from to_python.
PyType_Spec coro_spec = {"varnolt_core.coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         coro_slots};

}  // namespace

namespace detail {
PyTypeObject* coroutine_type() {
    // The type is created on the first call; every later call returns the same type.
    static PyTypeObject* type = make_type(&coro_spec);
    return type;
}
}  // namespace detail

// The handle moves into the Python object, leaving this Coro empty so its destructor destroys
// nothing. frame.handle is set so drive() can resume it.
py::object Coro::to_python(PyObject* name, PyObject* qualname) && {
    init();
    auto* c = PyObject_GC_New(CoroObject, detail::coroutine_type());
    if (!c) throw py::error_already_set();
    c->h = std::exchange(h_, {});
    c->h.promise().frame.handle = c->h;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->weakrefs = nullptr;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

py::object Coro::to_python(const char* name, const char* qualname) && {
    py::str n(name), q(qualname);
    return std::move(*this).to_python(n.ptr(), q.ptr());
}

Coro enter_context(py::object context) {
    // __aenter__ is called right away and its result is awaited.
    py::object entered = co_await py::object(attr(context, "__aenter__")());
    co_return entered;
}

Coro leave_context(py::object context, py::object error) {
    py::object exit = attr(context, "__aexit__");
    py::object result = co_await exit_context(exit, error);
    co_return result;
}

Coro exit_context(py::object exit, py::object error) {
    // With no error, __aexit__(None, None, None) is awaited and its result ignored.
    if (!error) {
        co_await py::object(exit(py::none(), py::none(), py::none()));
        co_return py::object(py::none());
    }
    py::object handled = co_await py::object(exit(py::type::of(error), error, attr(error, "__traceback__")));
    // A falsy __aexit__ result re-raises the original error. A truthy one suppresses it and
    // returns None.
    if (!truthy(handled)) reraise(error);
    co_return py::object(py::none());
}

AsyncGen lend_context(std::function<py::object()> make_context) {
    // Runs at the first advance, since every frame starts suspended at initial_suspend.
    py::object context = make_context();
    py::object exit = attr(context, "__aexit__");
    py::object value = co_await enter_context(context);

    // Stays empty on a normal resume, so exit_context passes None three times.
    py::object error;
    try {
        co_yield value;
    } catch (py::error_already_set& e) {
        // The handler only records the error; the await happens after leaving it.
        error = exception_of(e);
    }
    // Reached whether the consumer resumed normally or threw in through athrow or aclose. An error
    // that __aexit__ does not handle is raised again from here.
    co_await exit_context(exit, error);
}

}  // namespace interop
