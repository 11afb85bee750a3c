// The Python types of native async generators and of their asend/athrow awaitables (see
// coroutine.hpp).
#include <interop/detail/coro_internal.hpp>

#include <structmember.h>

#include <utility>

namespace interop {

using detail::Frame;
using detail::Outcome;
using detail::parse_throw_args;
using detail::send_result_to_python;

namespace {

// Declared ahead because the step code needs both types before they are defined. Each type is
// built on its first call and then kept in a function-local static.
PyTypeObject* asend_type();
PyTypeObject* athrow_type();

// The Python-side async generator. It owns the coroutine handle, which dealloc destroys, and name
// and qualname are shown read-only. busy stops two asend/athrow awaitables from driving the same
// frame at once.
struct AgenObject {
    PyObject_HEAD
    std::coroutine_handle<AsyncGen::promise_type> h;
    PyObject* name;
    PyObject* qualname;
    PyObject* finalizer;  // sys.get_asyncgen_hooks().finalizer at first iteration
    PyObject* weakrefs;
    // Set before the hooks are looked up, so sys's hooks are read at most once, even when that
    // lookup or firstiter fails.
    bool hooks_done;
    bool busy;  // an asend/athrow awaitable is in progress
};

// The frame lives inside the coroutine promise, so this needs a non-null handle.
Frame& frame_of(AgenObject* self) { return self->h.promise().frame; }

// Runs on the first awaitable created for a generator. It reads sys.get_asyncgen_hooks(), keeps
// the finalizer and calls firstiter(g) once. It returns -1 with a Python error set; because
// hooks_done is already true, a failure is not retried.
int agen_init_hooks(AgenObject* g) {
    if (g->hooks_done) return 0;
    g->hooks_done = true;
    PyObject* hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    // PySys_GetObject returns NULL without raising when sys has no such attribute, and that counts
    // as having no hooks.
    if (!hooks) return 0;
    PyObject* pair = PyObject_CallNoArgs(hooks);
    if (!pair) return -1;
    PyObject* firstiter = PySequence_GetItem(pair, 0);
    PyObject* finalizer = PySequence_GetItem(pair, 1);
    Py_DECREF(pair);
    if (!firstiter || !finalizer) {
        Py_XDECREF(firstiter);
        Py_XDECREF(finalizer);
        return -1;
    }
    // The new reference from PySequence_GetItem passes to g, and dealloc or finalize releases it.
    // A None finalizer is dropped, so finalize will close the frame directly.
    if (finalizer != Py_None)
        g->finalizer = finalizer;
    else
        Py_DECREF(finalizer);
    if (firstiter != Py_None) {
        // firstiter receives the generator itself.
        PyObject* r = PyObject_CallOneArg(firstiter, reinterpret_cast<PyObject*>(g));
        Py_DECREF(firstiter);
        if (!r) return -1;
        Py_DECREF(r);
    } else {
        Py_DECREF(firstiter);
    }
    return 0;
}

// The awaitable returned by __anext__/asend (mode send) and athrow/aclose.
struct AgenStepObject {
    PyObject_HEAD
    AgenObject* gen;
    PyObject* value;  // asend: value to send first; athrow: the exception (NULL for aclose)
    // state goes from 0 to 1 on the first drive and to 2 on any final outcome. Once it is 2, the
    // awaitable refuses any further send.
    int state;        // 0 = not started, 1 = running, 2 = done
    // aclose and athrow share the athrow type, and this flag is what tells them apart.
    bool close_mode;
};

// Hooks run before allocation, so the first __anext__, asend, athrow or aclose triggers firstiter.
// The step holds strong references to gen and to value, and value may be NULL.
PyObject* agen_step_new(PyTypeObject* tp, AgenObject* gen, PyObject* value, bool close_mode) {
    if (agen_init_hooks(gen) < 0) return nullptr;
    auto* s = PyObject_GC_New(AgenStepObject, tp);
    if (!s) return nullptr;
    s->gen = reinterpret_cast<AgenObject*>(Py_NewRef(reinterpret_cast<PyObject*>(gen)));
    s->value = Py_XNewRef(value);
    s->state = 0;
    s->close_mode = close_mode;
    // Tracked only after every field is set, so a GC traversal never sees uninitialised pointers.
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

// Translates one drive of the generator into the awaitable's send result.
PySendResult asend_outcome(AgenStepObject* s, Outcome o, PyObject** result) {
    // to_loop means the body awaited something: the value in *result goes up to the event loop and
    // the step stays running. produced means the generator yielded, and that yielded value is what
    // the awaitable returns. returned becomes StopAsyncIteration, and other outcomes pass on as
    // errors. Every final outcome clears busy, so another awaitable can start.
    switch (o) {
        case Outcome::to_loop: return PYGEN_NEXT;
        case Outcome::produced:
            s->state = 2;
            s->gen->busy = false;
            return PYGEN_RETURN;  // __anext__ returns the produced value
        case Outcome::returned:
            s->state = 2;
            s->gen->busy = false;
            Py_CLEAR(*result);
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        default:
            s->state = 2;
            s->gen->busy = false;
            return PYGEN_ERROR;
    }
}

// In close mode a yield is an error, while a return, or a GeneratorExit or StopAsyncIteration
// escaping the body, ends aclose() with None. In plain athrow, a yield is the result and a return
// becomes StopAsyncIteration.
PySendResult athrow_outcome(AgenStepObject* s, Outcome o, PyObject** result) {
    if (o == Outcome::to_loop) return PYGEN_NEXT;
    s->state = 2;
    s->gen->busy = false;
    if (s->close_mode) {
        if (o == Outcome::produced) {
            Py_CLEAR(*result);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return PYGEN_ERROR;
        }
        if (o == Outcome::returned) {
            Py_CLEAR(*result);
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        // Here o is an error outcome, so the current exception decides whether the close counts as
        // clean.
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        return PYGEN_ERROR;
    }
    if (o == Outcome::produced) return PYGEN_RETURN;
    if (o == Outcome::returned) {
        Py_CLEAR(*result);
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    return PYGEN_ERROR;
}

// The shared driver behind am_send, __next__, send and throw. arg is the value to send and exc an
// exception to throw; when exc is given, drive gets no value. The first-step checks run only in
// state 0.
PySendResult agen_step_send(AgenStepObject* s, PyObject* arg, PyObject* exc, PyObject** result) {
    *result = nullptr;
    Frame& f = frame_of(s->gen);
    // The step's type alone chooses between asend rules and athrow rules.
    bool is_throw = Py_TYPE(s) == athrow_type();
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, is_throw ? "cannot reuse already awaited aclose()/athrow()"
                                                     : "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (s->state == 0) {
        // Another awaitable on this generator is mid-step. This one is marked done, so awaiting it
        // again gives the reuse error.
        if (s->gen->busy) {
            s->state = 2;
            PyErr_SetString(PyExc_RuntimeError, is_throw
                                                    ? "athrow(): asynchronous generator is already running"
                                                    : "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (!is_throw) {
            // A finished generator stops at once, without the frame being driven.
            if (f.finished) {
                s->state = 2;
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            // The first step sends the asend value in place of a None from the caller. For
            // example, awaiting agen.asend(5) calls __next__ with None, and 5 is sent. __anext__
            // has no value, so it sends None.
            if (!arg || arg == Py_None) arg = s->value ? s->value : Py_None;
        } else {
            // A non-None value cannot be sent as the first step of athrow/aclose unless an
            // exception is being thrown.
            if (arg && arg != Py_None && !exc) {
                PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            // A finished generator, or aclose on one that never started, is settled without
            // running. aclose returns None and athrow raises StopAsyncIteration. Setting finished
            // makes later __anext__ calls stop at once.
            if (f.finished || (!f.started && s->close_mode)) {
                f.finished = true;
                s->state = 2;
                if (s->close_mode) {
                    *result = Py_NewRef(Py_None);
                    return PYGEN_RETURN;
                }
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            if (!exc) {
                // first step of athrow/aclose delivers the exception
                PyObject* thrown =
                    s->close_mode ? PyObject_CallNoArgs(PyExc_GeneratorExit) : Py_NewRef(s->value);
                if (!thrown) return PYGEN_ERROR;
                s->state = 1;
                s->gen->busy = true;
                Outcome o = detail::drive(f, nullptr, thrown, result, true);
                // drive has finished with the thrown object, so this reference is released before
                // the outcome is mapped.
                Py_DECREF(thrown);
                return athrow_outcome(s, o, result);
            }
        }
        // Reached on the first step of asend, and on the first step of athrow when throw()
        // supplied the exception.
        s->state = 1;
        s->gen->busy = true;
    }
    // Later steps pass the event loop's value, or a thrown exception, into the frame.
    Outcome o = detail::drive(f, exc ? nullptr : arg, exc, result, true);
    return is_throw ? athrow_outcome(s, o, result) : asend_outcome(s, o, result);
}

PySendResult agen_step_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return agen_step_send(reinterpret_cast<AgenStepObject*>(self), arg, nullptr, result);
}
// __next__ sends None, which the first step of an asend replaces with its stored value.
PyObject* agen_step_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = agen_step_send(reinterpret_cast<AgenStepObject*>(self), Py_None, nullptr, &result);
    return send_result_to_python(r, result);
}
PyObject* agen_step_send_method(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult r = agen_step_send(reinterpret_cast<AgenStepObject*>(self), value, nullptr, &result);
    return send_result_to_python(r, result);
}
// parse_throw_args hands back a new reference, which is released after the drive. If the step has
// not started, it is marked running here, so agen_step_send skips its first-step block and the
// thrown exception goes in instead of the step's own value or exception.
PyObject* agen_step_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    PyObject* exc;
    if (!parse_throw_args(args, n, "throw", &exc)) return nullptr;
    if (s->state == 0) {
        // Not started yet: the exception goes into the generator in its place.
        s->state = 1;
        s->gen->busy = true;
    }
    PyObject* result = nullptr;
    PySendResult r = agen_step_send(s, nullptr, exc, &result);
    Py_DECREF(exc);
    return send_result_to_python(r, result);
}
// Only marks the awaitable done. busy is released only if this step was running, and the
// generator's frame is left as it is.
PyObject* agen_step_close(PyObject* self, PyObject*) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    if (s->state == 1) s->gen->busy = false;
    s->state = 2;
    Py_RETURN_NONE;
}
// The awaitable is its own iterator, and stepping goes through iternext, send and am_send.
PyObject* agen_step_await(PyObject* self) { return Py_NewRef(self); }
int agen_step_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(s->gen));
    Py_VISIT(s->value);
    return 0;
}
// Only value is cleared. The reference to gen stays until dealloc, which reads it to release busy.
int agen_step_clear(PyObject* self) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    Py_CLEAR(s->value);
    return 0;
}
void agen_step_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    PyObject_GC_UnTrack(self);
    // An awaitable dropped mid-step frees the generator for the next __anext__.
    if (s->state == 1 && s->gen) s->gen->busy = false;
    Py_XDECREF(reinterpret_cast<PyObject*>(s->gen));
    Py_XDECREF(s->value);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    // Instances of a heap type hold a reference to it, so that reference is released after the
    // memory is freed.
    Py_DECREF(tp);
}

PyMethodDef agen_step_methods[] = {
    {"send", agen_step_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(agen_step_throw)), METH_FASTCALL,
     nullptr},
    {"close", agen_step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Both specs use these slots and differ only in name. agen_step_send tells them apart by comparing
// the type.
PyType_Slot asend_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(agen_step_await)},
    {Py_am_send, reinterpret_cast<void*>(agen_step_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(agen_step_iternext)},
    {Py_tp_methods, agen_step_methods},
    {Py_tp_traverse, reinterpret_cast<void*>(agen_step_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(agen_step_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(agen_step_dealloc)},
    {0, nullptr},
};
// Python code cannot instantiate these, so every instance comes from agen_step_new.
PyType_Spec asend_spec = {"varnolt_core.async_generator_asend", sizeof(AgenStepObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          asend_slots};
PyType_Spec athrow_spec = {"varnolt_core.async_generator_athrow", sizeof(AgenStepObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           asend_slots};

PyObject* agen_aiter(PyObject* self) { return Py_NewRef(self); }
// Each __anext__ builds a new asend awaitable with no value, so None is sent.
PyObject* agen_anext(PyObject* self) {
    return agen_step_new(asend_type(), reinterpret_cast<AgenObject*>(self), nullptr, false);
}
PyObject* agen_asend(PyObject* self, PyObject* value) {
    return agen_step_new(asend_type(), reinterpret_cast<AgenObject*>(self), value, false);
}
// The step keeps its own reference to exc, so the local one is released.
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc;
    if (!parse_throw_args(args, n, "athrow", &exc)) return nullptr;
    PyObject* step = agen_step_new(athrow_type(), reinterpret_cast<AgenObject*>(self), exc, false);
    Py_DECREF(exc);
    return step;
}
// aclose creates no exception here; the GeneratorExit is made on the first step.
PyObject* agen_aclose(PyObject* self, PyObject*) {
    return agen_step_new(athrow_type(), reinterpret_cast<AgenObject*>(self), nullptr, true);
}

// Acts only on a generator that has started and not finished, and it saves and restores any
// pending exception. A hook finalizer is taken out with std::exchange, so it is called at most
// once. Without one, the frame is closed right away. Failures are reported as unraisable.
void agen_finalize(PyObject* self) {
    auto* g = reinterpret_cast<AgenObject*>(self);
    if (!g->h) return;
    Frame& f = frame_of(g);
    if (f.finished || !f.started) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (g->finalizer) {
        // The event loop's finalizer schedules aclose() on the loop.
        PyObject* fin = std::exchange(g->finalizer, nullptr);
        PyObject* r = PyObject_CallOneArg(fin, self);
        Py_DECREF(fin);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
    } else if (detail::frame_close(f, true) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

int agen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<AgenObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->finalizer);
    int rc = 0;
    // Objects held by the coroutine frame are visited only while a handle exists.
    if (g->h) detail::traverse_frame(frame_of(g), visit, arg, rc);
    return rc;
}

// The order matters. The finalizer runs first and may resurrect the object, then weak references
// are cleared, then the coroutine is destroyed, and only after that are the owned references
// dropped.
void agen_dealloc(PyObject* self) {
    auto* g = reinterpret_cast<AgenObject*>(self);
    PyObject_GC_UnTrack(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected by the finalizer
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    if (g->h) g->h.destroy();
    Py_XDECREF(g->name);
    Py_XDECREF(g->qualname);
    Py_XDECREF(g->finalizer);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// Reports busy, meaning an asend/athrow awaitable is in progress, not whether the body is
// executing at this moment.
PyObject* agen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<AgenObject*>(self)->busy);
}
// The object the frame is currently awaiting, or None.
PyObject* agen_get_await(PyObject* self, void*) {
    PyObject* a = frame_of(reinterpret_cast<AgenObject*>(self)).awaiting;
    return Py_NewRef(a ? a : Py_None);
}

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(agen_athrow)), METH_FASTCALL,
     nullptr},
    {"aclose", agen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// __weaklistoffset__ tells a spec-built heap type where its weak-reference list is stored.
PyMemberDef agen_members[] = {
    {"__name__", T_OBJECT, offsetof(AgenObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(AgenObject, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AgenObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef agen_getset[] = {
    {"ag_running", agen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", agen_get_await, nullptr, nullptr, nullptr},
    {"ag_frame", detail::get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot agen_slots[] = {
    {Py_am_aiter, reinterpret_cast<void*>(agen_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(agen_anext)},
    {Py_tp_methods, agen_methods},
    {Py_tp_members, agen_members},
    {Py_tp_getset, agen_getset},
    {Py_tp_finalize, reinterpret_cast<void*>(agen_finalize)},
    {Py_tp_traverse, reinterpret_cast<void*>(agen_traverse)},
    {Py_tp_dealloc, reinterpret_cast<void*>(agen_dealloc)},
    {0, nullptr},
};
PyType_Spec agen_spec = {"varnolt_core.async_generator", sizeof(AgenObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         agen_slots};

// Built on first use and kept in the static for the rest of the process.
PyTypeObject* asend_type() {
    static PyTypeObject* type = detail::make_type(&asend_spec);
    return type;
}

PyTypeObject* athrow_type() {
    static PyTypeObject* type = detail::make_type(&athrow_spec);
    return type;
}

}  // namespace

namespace detail {
PyTypeObject* async_generator_type() {
    static PyTypeObject* type = make_type(&agen_spec);
    return type;
}
}  // namespace detail

// Consumes the AsyncGen. The handle is moved out only after allocation succeeds, so on failure
// *this still owns it. The frame records its own handle.
py::object AsyncGen::to_python(PyObject* name, PyObject* qualname) && {
    init();
    auto* g = PyObject_GC_New(AgenObject, detail::async_generator_type());
    if (!g) throw py::error_already_set();
    g->h = std::exchange(h_, {});
    g->h.promise().frame.handle = g->h;
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->finalizer = nullptr;
    g->weakrefs = nullptr;
    g->hooks_done = false;
    g->busy = false;
    // Tracked after every field is initialised, then returned as a new reference owned by the
    // py::object.
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

// n and q keep the strs alive during the call, and the other overload takes its own references to
// them.
py::object AsyncGen::to_python(const char* name, const char* qualname) && {
    py::str n(name), q(qualname);
    return std::move(*this).to_python(n.ptr(), q.ptr());
}

}  // namespace interop
