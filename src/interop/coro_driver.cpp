// The driver of native coroutine frames, shared by coroutines and async generators: how a
// frame awaits Python awaitables, receives values and exceptions, and finishes.
#include <interop/detail/coro_internal.hpp>
#include <interop/errors.hpp>
#include <interop/module.hpp>

#include <utility>

namespace interop {

namespace detail {

// Drops every strong reference the frame holds. The exception_ptr releases itself.
Frame::~Frame() {
    clear_pending();
    Py_CLEAR(result);
}

void Frame::clear_pending() {
    Py_CLEAR(awaiting);
    Py_CLEAR(sent);
    Py_CLEAR(thrown);
    Py_CLEAR(produced);
}

// Obtains the iterator behind an awaitable, as `await` does.
static PyObject* awaitable_iter(PyObject* o) {
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o)) return Py_NewRef(o);
    if (PyGen_CheckExact(o)) {
        // generator-based coroutine (types.coroutine)
        PyObject* code = PyObject_GetAttr(o, intern("gi_code"));
        if (!code) return nullptr;
        bool iterable_coro = reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE;
        Py_DECREF(code);
        if (iterable_coro) return Py_NewRef(o);
    }
    // The result of __await__ must be an iterator and not a coroutine, as the await expression
    // requires.
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
}

// Does not drive the iterator. It leaves it in frame->awaiting, or the lookup error in
// frame->thrown, for drive() to use after resume() returns. Being noexcept, it stores a failure
// instead of throwing it.
void AwaitPy::await_suspend(std::coroutine_handle<>) noexcept {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (it) {
        frame->awaiting = it;
    } else {
        // Not awaitable: the error is delivered at the co_await when the driver resumes.
        frame->thrown = fetch_exception();
    }
}

py::object AwaitPy::await_resume() {
    // A delivered exception takes precedence over a value. It becomes the Python error and is
    // rethrown at the co_await.
    if (frame->thrown) {
        PyObject* exc = std::exchange(frame->thrown, nullptr);
        restore_exception(exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
    PyObject* v = std::exchange(frame->sent, nullptr);
    // With no value delivered, the co_await evaluates to None.
    if (!v) return py::none();
    return py::reinterpret_steal<py::object>(v);
}

void YieldPy::await_resume() {
    if (frame->thrown) {
        PyObject* exc = std::exchange(frame->thrown, nullptr);
        restore_exception(exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
    Py_CLEAR(frame->sent);  // asend(value): the value is not observable in C++
}

AwaitPy PromiseBase::await_transform(Coro&& inner) {
    // An inner Coro becomes its own Python coroutine object and is awaited like any Python
    // awaitable. It is then advanced by this frame's driver through PyIter_Send.
    return AwaitPy{&frame, std::move(inner).to_python("<inner>", "<inner>")};
}

// Throws `exc` into an iterator the frame is awaiting, as `yield from` does.
static PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    // GeneratorExit is not thrown into the inner iterator; it closes the iterator instead. An
    // error from close() replaces the GeneratorExit.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // close() the inner awaitable first, then let GeneratorExit continue outwards.
        PyObject* close = nullptr;
        if (_PyObject_LookupAttr(it, intern("close"), &close) < 0) return PYGEN_ERROR;
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        }
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* thrower = nullptr;
    // An inner iterator with no throw() is bypassed: the exception is raised at the outer co_await
    // itself.
    if (_PyObject_LookupAttr(it, intern("throw"), &thrower) < 0) return PYGEN_ERROR;
    if (!thrower) {
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(thrower, exc);
    Py_DECREF(thrower);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // StopIteration from throw() means the inner iterator handled the exception and returned. Its
    // value resumes the co_await as a normal result.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* stop = fetch_exception();
        PyObject* value = PyObject_GetAttr(stop, intern("value"));
        Py_DECREF(stop);
        if (!value) return PYGEN_ERROR;
        *out = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

namespace {

// The checks before a frame may run; false leaves a Python error set. A first run takes
// no value (*value is cleared).
bool may_run(Frame& f, PyObject** value, PyObject* exc, bool is_gen) {
    // Refuses re-entry, such as the body sending into its own coroutine while it runs.
    if (f.running) {
        PyErr_SetString(PyExc_ValueError,
                        is_gen ? "async generator already executing" : "coroutine already executing");
        return false;
    }
    // On a finished frame, a throw re-raises the thrown exception, while a send gives the
    // RuntimeError.
    if (f.finished) {
        if (exc) {
            restore_exception(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return false;
    }
    if (!f.started) {
        if (exc) {
            // Throwing into a coroutine that never ran: it ends at once with that error.
            f.finished = true;
            restore_exception(exc);
            return false;
        }
        // Only None (or no value) may start a frame. It is then dropped, because no co_await is
        // pending yet to receive it.
        if (*value && *value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            is_gen ? "can't send non-None value to a just-started async generator"
                                   : "can't send non-None value to a just-started coroutine");
            return false;
        }
        *value = nullptr;
    }
    return true;
}

// The body has ended: its result, or its exception as the Python error.
Outcome finish(Frame& f, PyObject** out, bool is_gen) {
    // The frame is marked finished and emptied before the result is reported, so may_run refuses
    // every later run.
    f.finished = true;
    f.running = false;
    f.clear_pending();
    if (!f.error) {
        *out = f.result ? std::exchange(f.result, nullptr) : Py_NewRef(Py_None);
        return Outcome::returned;
    }
    std::exception_ptr p = std::exchange(f.error, nullptr);
    set_python_error_from(p);
    // PEP 479: a StopIteration (or StopAsyncIteration in a generator) escaping the body
    // would be mistaken for a normal end.
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        (is_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
        // The StopIteration becomes both the cause and the context of the RuntimeError. SetCause
        // and SetContext each steal a reference, so inner is increfed once. Example message:
        // "coroutine raised StopIteration".
        PyObject* inner = fetch_exception();
        PyErr_Format(PyExc_RuntimeError, "%s raised %s", is_gen ? "async generator" : "coroutine",
                     Py_TYPE(inner)->tp_name);
        PyObject* outer = fetch_exception();
        PyException_SetCause(outer, Py_NewRef(inner));
        PyException_SetContext(outer, inner);
        restore_exception(outer);
        Py_DECREF(outer);
    }
    return Outcome::error;
}

}  // namespace

// Advances the frame once. value and exc are borrowed. *out gets a new reference for to_loop,
// produced and returned. The loop repeats while the body immediately awaits something new, so one
// send can resume the body several times.
Outcome drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, bool is_gen) {
    *out = nullptr;
    if (!may_run(f, &value, exc, is_gen)) return Outcome::error;
    f.running = true;
    for (;;) {
        if (f.awaiting) {
            PyObject* res = nullptr;
            // A pending inner iterator receives the input first, and the body resumes only when
            // that iterator ends. For example, an awaited future is yielded (PYGEN_NEXT) to the
            // loop. The next send gets PYGEN_RETURN with its result, which is stored in f.sent and
            // resumes the co_await.
            PySendResult r = exc ? throw_into(f.awaiting, exc, &res)
                                 : PyIter_Send(f.awaiting, value ? value : Py_None, &res);
            // The input is consumed once. Later passes feed the body only what the inner iterators
            // gave.
            exc = nullptr;
            value = nullptr;
            if (r == PYGEN_NEXT) {
                f.running = false;
                *out = res;
                return Outcome::to_loop;
            }
            // The inner iterator is finished either way. Its return value or its error is what the
            // co_await receives.
            Py_CLEAR(f.awaiting);
            if (r == PYGEN_RETURN) {
                f.sent = res;
            } else {
                f.thrown = fetch_exception();
            }
        } else if (exc) {
            f.thrown = Py_NewRef(exc);
            exc = nullptr;
        } else if (value) {
            f.sent = Py_NewRef(value);
            value = nullptr;
        }
        f.started = true;
        f.handle.resume();
        // done() means the body reached final_suspend, either by returning or with its exception
        // stored by unhandled_exception.
        if (f.handle.done()) return finish(f, out, is_gen);
        // A co_yield suspends with produced set. The value leaves at once, without waiting on
        // anything.
        if (f.produced) {
            f.running = false;
            *out = std::exchange(f.produced, nullptr);
            return Outcome::produced;
        }
        // A resumed body that has neither set a new awaitable nor a thrown error has suspended
        // with nothing for the driver to do.
        if (!f.awaiting && !f.thrown) {
            // Suspended without anything to wait for: should not happen.
            f.running = false;
            PyErr_SetString(PyExc_SystemError, "native coroutine suspended without an awaitable");
            return Outcome::error;
        }
        // A new awaitable: start it right away (or deliver its acquisition error).
    }
}

// Closes like a generator's close(). A frame that never started just ends. Otherwise GeneratorExit
// is thrown in. Success is a normal return, or GeneratorExit (or StopAsyncIteration in a
// generator) coming back out. Returns 0, or -1 with a Python error set.
int frame_close(Frame& f, bool is_gen) {
    if (f.finished) return 0;
    if (!f.started) {
        f.finished = true;
        return 0;
    }
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit) return -1;
    PyObject* result = nullptr;
    Outcome o = detail::drive(f, nullptr, exit, &result, is_gen);
    Py_DECREF(exit);
    if (o == Outcome::error) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            (is_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    Py_XDECREF(result);
    // Any other outcome (a yielded value, or an await handed to the loop) means the body kept
    // going after GeneratorExit.
    if (o == Outcome::returned) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    is_gen ? "async generator ignored GeneratorExit" : "coroutine ignored GeneratorExit");
    return -1;
}

static PyObject* stop_iteration_with(PyObject* value /* stolen */) {
    // Wrapped in an instance so that a tuple value is not unpacked into arguments.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// Builds the exception for throw(typ[, val[, tb]]) as generators do. New reference or NULL.
static PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
    // An instance is thrown as it is. For a class, the exception is built from val: val itself
    // when it is already an instance of the class, no arguments for None, the items for a tuple,
    // or val as the single argument otherwise.
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        if (val && PyObject_TypeCheck(val, reinterpret_cast<PyTypeObject*>(typ))) {
            exc = Py_NewRef(val);
        } else if (!val || val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
        if (!PyExceptionInstance_Check(exc)) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %s", typ,
                         Py_TYPE(exc)->tp_name);
            Py_DECREF(exc);
            return nullptr;
        }
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(exc, tb);
    return exc;
}

// The argument count is checked before anything is built. On success, *exc is a new reference the
// caller must release.
bool parse_throw_args(PyObject* const* args, Py_ssize_t n, const char* name, PyObject** exc) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected between 1 and 3 arguments, got %zd", name, n);
        return false;
    }
    *exc = make_thrown(args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr);
    return *exc != nullptr;
}

// Reports each Python reference held by the frame to the GC. rc keeps the first nonzero visit
// result and stops the walk.
void traverse_frame(const Frame& f, visitproc visit, void* arg, int& rc) {
    for (PyObject* o : {f.awaiting, f.sent, f.thrown, f.produced, f.result}) {
        if (o && (rc = visit(o, arg))) return;
    }
}

// Turns a send outcome into the send()/__next__ convention. NEXT passes the value through, RETURN
// raises StopIteration (bare when the value is None), and ERROR leaves the error already set.
PyObject* send_result_to_python(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        if (result == Py_None) {
            Py_DECREF(result);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        return stop_iteration_with(result);
    }
    return nullptr;
}

// Getter for an attribute with no native counterpart (cr_frame); it always returns None.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// Builds a heap type from the spec. A failure becomes error_already_set.
PyTypeObject* make_type(PyType_Spec* spec) {
    PyObject* t = PyType_FromSpec(spec);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
}

}  // namespace detail

// Steals the value's reference into the frame. A second co_return would replace and release the
// first value.
void Coro::promise_type::return_value(py::object value) { Py_XSETREF(frame.result, value.release().ptr()); }

// The value waits in produced until drive() takes it after resume(). The returned awaiter suspends
// the body at the co_yield.
detail::YieldPy AsyncGen::promise_type::yield_value(py::object value) {
    Py_XSETREF(frame.produced, value.release().ptr());
    return detail::YieldPy{&frame};
}

// Destroys the frame only if this object still owns it. After to_python, h_ is empty and the
// Python object owns the frame.
Coro::~Coro() {
    if (h_) h_.destroy();
}
AsyncGen::~AsyncGen() {
    if (h_) h_.destroy();
}

}  // namespace interop
