// Implementation of the interop library (see interop.hpp for what each piece gives).
#include "interop/interop.hpp"

#include <pybind11/detail/exception_translation.h>
#include <structmember.h>

#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace interop {

// =======================================================================================
// Module helpers
// =======================================================================================

py::handle Cached::operator()() {
    // Imports on first use and keeps that strong reference for good. With no attr_ the module
    // itself is the value.
    if (!value_) {
        py::object v = py::module_::import(module_);
        if (attr_) v = v.attr(attr_);
        value_ = v.release().ptr();
    }
    return value_;
}

namespace {
// Transparent hashing lets table.find take a string_view without building a std::string for each
// lookup.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
}  // namespace

// Turns a C string into an interned Python str, computed once per distinct text. Later calls with
// equal text return the same object, which lets bind compare keyword names by identity.
PyObject* intern(const char* text) {
    // Interned strings are immortal enough for us: keep one strong reference per text.
    // The table owns copies of its keys: callers may pass text that dies later (the
    // parameter names of a function object that is freed, for instance).
    static std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> table;
    auto it = table.find(std::string_view(text));
    if (it != table.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    // The key is copied, so the caller's buffer may be freed afterwards.
    table.emplace(std::string(text), s);
    return s;
}

// The name is interned through the table, so repeated lookups of the same literal reuse one str.
py::object attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), intern(name));
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// PyObject_IsTrue returns -1 when __bool__ or __len__ raises. That error is rethrown, never read
// as false.
bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// _PyObject_LookupAttr reports a missing attribute as 0 without leaving an AttributeError set.
// Only other errors raised by the lookup are rethrown.
bool has_attr(py::handle obj, const char* name) {
    PyObject* value = nullptr;
    int r = _PyObject_LookupAttr(obj.ptr(), intern(name), &value);
    if (r < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return r == 1;
}

void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), intern(name), value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Builds a str from text on each call and compares with == semantics, so value's own __eq__
// decides.
bool equals(py::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Resolves name against the package of m. For a module named "pkg.sub.mod" the package is
// "pkg.sub", so ".other" imports "pkg.sub.other". A name with no dot makes rfind return npos, and
// substr then keeps the whole name.
py::object import_relative(py::handle m, const char* name) {
    std::string module = py::str(m.attr("__name__"));
    std::string package = module.substr(0, module.rfind('.'));
    return py::module_::import("importlib").attr("import_module")(name, package);
}

namespace {
// Every ModuleGlobals that was ever bound, kept for release_module_globals.
std::vector<ModuleGlobals*>& bound_globals() {
    static std::vector<ModuleGlobals*> all;  // ModuleGlobals are globals of their modules
    return all;
}
}  // namespace

// Runs from atexit, before the modules are dropped.
void release_module_globals() {
    // Clears pybind11's module cache in the interpreter state dict first, then drops each bound
    // dict reference, while the modules still hold their dicts.
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject* cache = state ? PyDict_GetItemString(state, "__pybind11_module_cache") : nullptr;
    // PyDict_GetItemString returns a borrowed reference, or null when the key is absent.
    if (cache && PyDict_Check(cache)) PyDict_Clear(cache);
    for (ModuleGlobals* g : bound_globals()) {
        // owned_ ensures one release per binding, even when the same object was pushed more than
        // once by repeated bind calls.
        if (g->owned_) {
            g->owned_ = false;
            Py_DECREF(g->dict_);  // still alive: its module holds it
        }
    }
}

// The first bind registers release_module_globals with atexit. Rebinding releases the earlier dict
// before taking the new one, so each object owns at most one dict reference.
void ModuleGlobals::bind(py::module_& m) {
    if (bound_globals().empty())
        py::module_::import("atexit").attr("register")(py::cpp_function(&release_module_globals));
    if (owned_) Py_DECREF(dict_);
    dict_ = Py_NewRef(PyModule_GetDict(m.ptr()));
    owned_ = true;
    bound_globals().push_back(this);
}

py::object ModuleGlobals::operator()(const char* name) const { return (*this)(intern(name)); }

// Looks a name up directly in the bound module dict. An absent name raises NameError in Python's
// own wording; an error raised by the lookup itself (an unhashable key, say) is rethrown as is. A
// found value is borrowed and returned as a new reference.
py::object ModuleGlobals::operator()(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(dict_, name);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// =======================================================================================
// Exceptions
// =======================================================================================

namespace {

// Fetches the current Python error as one normalized exception object (new reference),
// with its traceback attached.
PyObject* fetch_exception() {
    // Combines the three-part error state into one instance. Normalization turns a type-plus-value
    // pair into a real exception object. The traceback is stored on the instance so
    // restore_exception can recover it later. The type and traceback references are dropped; the
    // value's reference goes to the caller.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    // After normalization value is normally non-null; the check guards the call only.
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Sets `exc` (borrowed) as the current Python error.
void restore_exception(PyObject* exc) {
    // PyErr_Restore steals all three references, so the type and the exception are increfed here
    // while the caller keeps its own. The traceback from PyException_GetTraceback is already a new
    // reference.
    PyObject* tb = PyException_GetTraceback(exc);  // new ref or NULL
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb);
}

// Turns the C++ exception in flight into a Python error (inside a catch block).
void set_python_error_from_current() {
    // Rethrowing the in-flight exception lets the catch clauses pick by type. error_already_set
    // puts back the Python error it captured. Any other exception goes to pybind11's registered
    // translators.
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

void set_python_error_from(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (...) {
        set_python_error_from_current();
    }
}

}  // namespace

// matches() accepts any subclass of Exception. BaseException-only classes such as
// KeyboardInterrupt and SystemExit fall outside it.
bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object exception_of(const py::error_already_set& e) { return e.value(); }

// The same exception object is raised again, keeping its traceback, cause and context.
void reraise(py::object exc) {
    restore_exception(exc.ptr());
    throw py::error_already_set();
}

void raise_from(py::object exc, py::object cause) {
    // PyException_SetCause and PyException_SetContext each steal a reference, so cause is increfed
    // once for each.
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals; also sets __suppress_context__
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    reraise(std::move(exc));
}

void raise_with_context(py::object exc, py::object context) {
    PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    reraise(std::move(exc));
}

// =======================================================================================
// Parameters and the exact-type rule
// =======================================================================================

Param& Param::def(py::object value) {
    // Each setter returns *this so a parameter can be declared in one chained expression.
    default_value = std::move(value);
    return *this;
}
Param& Param::ann(py::object a) {
    annotation = std::move(a);
    return *this;
}
// Each call adds an accepted type. Calling it for str and then list accepts either.
Param& Param::type(PyTypeObject* t) {
    exact.push_back(t);
    return *this;
}

namespace {

// For types {str, list} with allow_none, the text is "str or list or None".
std::string expected_text(const PyTypeObject* const* types, size_t n, bool allow_none) {
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i) text += " or ";
        text += types[i]->tp_name;
    }
    if (allow_none) text += " or None";
    return text;
}

// Compares the exact type object, so a bool fails an int check and a str subclass fails a str
// check. None passes only when allow_none is set.
bool exact_ok(PyObject* value, const PyTypeObject* const* types, size_t n, bool allow_none) {
    if (value == Py_None && allow_none) return true;
    for (size_t i = 0; i < n; ++i)
        if (Py_TYPE(value) == types[i]) return true;
    return false;
}

// For example: "f() argument 'name' must be str or None, not int". The error is set and then
// thrown as error_already_set.
[[noreturn]] void exact_error(const char* func, const char* name, PyObject* value,
                              const PyTypeObject* const* types, size_t n, bool allow_none) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %s", func, name,
                 expected_text(types, n, allow_none).c_str(), Py_TYPE(value)->tp_name);
    throw py::error_already_set();
}

}  // namespace

void check_exact(const char* func, const char* name, py::handle value,
                 std::initializer_list<PyTypeObject*> types, bool allow_none) {
    if (!exact_ok(value.ptr(), types.begin(), types.size(), allow_none))
        exact_error(func, name, value.ptr(), types.begin(), types.size(), allow_none);
}

// =======================================================================================
// Coroutine frames and their driver
// =======================================================================================

namespace detail {

// Releases anything still pending, then an unread return value.
Frame::~Frame() {
    clear_pending();
    Py_CLEAR(result);
}

// Drops the values in flight between the driver and the body. result is kept: it is the body's
// return value until drive hands it out.
void Frame::clear_pending() {
    Py_CLEAR(awaiting);
    Py_CLEAR(sent);
    Py_CLEAR(thrown);
    Py_CLEAR(produced);
}

// Obtains the iterator behind an awaitable, as `await` does.
static PyObject* awaitable_iter(PyObject* o) {
    // Follows the order `await` uses. A native coroutine is its own iterator. So is a generator
    // whose code carries the iterable-coroutine flag. Anything else must provide am_await, whose
    // result must be an iterator and not a coroutine. Returns a new reference, or null with a
    // TypeError or the __await__ error set.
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

// Runs when the C++ body co_awaits a Python object. It never resumes the body itself. It leaves
// the iterator in frame->awaiting for drive's loop to start at once, or records the acquisition
// error in frame->thrown so the same co_await raises it.
void AwaitPy::await_suspend(std::coroutine_handle<>) noexcept {
    PyObject* it = awaitable_iter(awaitable.ptr());
    if (it) {
        frame->awaiting = it;
    } else {
        // Not awaitable: the error is delivered at the co_await when the driver resumes.
        frame->thrown = fetch_exception();
    }
}

// When the body resumes, a recorded exception is raised inside it as error_already_set. Otherwise
// the co_await yields the value the awaited iterator returned, taken out of frame->sent, or None
// when nothing was returned.
py::object AwaitPy::await_resume() {
    if (frame->thrown) {
        PyObject* exc = std::exchange(frame->thrown, nullptr);
        // restore_exception borrows exc, and the frame's own reference is dropped on the next
        // line.
        restore_exception(exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
    PyObject* v = std::exchange(frame->sent, nullptr);
    if (!v) return py::none();
    return py::reinterpret_steal<py::object>(v);
}

// After a co_yield the body resumes either with an exception (from athrow or aclose) raised at the
// co_yield, or with nothing.
void YieldPy::await_resume() {
    if (frame->thrown) {
        PyObject* exc = std::exchange(frame->thrown, nullptr);
        restore_exception(exc);
        Py_DECREF(exc);
        throw py::error_already_set();
    }
    Py_CLEAR(frame->sent);  // asend(value): the value is not observable in C++
}

// A nested Coro is wrapped as a Python coroutine named "<inner>" and awaited like any Python
// awaitable, so drive runs it through PyIter_Send.
AwaitPy PromiseBase::await_transform(Coro&& inner) {
    return AwaitPy{&frame, std::move(inner).to_python("<inner>", "<inner>")};
}

// Throws `exc` into an iterator the frame is awaiting, as `yield from` does.
static PySendResult throw_into(PyObject* it, PyObject* exc, PyObject** out) {
    // GeneratorExit closes the inner iterator instead of throwing into it, then stays set to
    // travel outwards. For other exceptions, an iterator without throw() has the exception raised
    // in the frame as is. A value from throw() means the inner iterator suspended again (NEXT). A
    // StopIteration means it finished, and its value becomes the result (RETURN). Any other error
    // stays set (ERROR).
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
    // The StopIteration is fetched, which clears it, and its value attribute is returned as a new
    // reference.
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

// How one drive ends: to_loop hands a value from the awaited iterator to the event loop; produced
// is a co_yield; returned is the body's end; error leaves a Python error set.
enum class Outcome { to_loop, produced, returned, error };

// Delivers a value (or an exception, when `exc` is set) to the frame and runs it until it
// must wait for the event loop, produces a value (co_yield), returns or fails. `*out`
// receives a new reference for to_loop, produced and returned; error leaves a Python error
// set. `exc` is borrowed.
static Outcome drive(Frame& f, PyObject* value, PyObject* exc, PyObject** out, bool is_gen) {
    *out = nullptr;
    // Guards against re-entry, for example a body that sends into its own coroutine.
    if (f.running) {
        PyErr_SetString(PyExc_ValueError, is_gen ? "async generator already executing"
                                                 : "coroutine already executing");
        return Outcome::error;
    }
    // Throwing into a finished frame re-raises the thrown exception. Sending into one raises
    // RuntimeError.
    if (f.finished) {
        if (exc) {
            restore_exception(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return Outcome::error;
    }
    // A frame that never ran rejects a first send of anything but None, as CPython coroutines do.
    if (!f.started) {
        if (exc) {
            // Throwing into a coroutine that never ran: it ends at once with that error.
            f.finished = true;
            restore_exception(exc);
            return Outcome::error;
        }
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            is_gen ? "can't send non-None value to a just-started async generator"
                                   : "can't send non-None value to a just-started coroutine");
            return Outcome::error;
        }
        // The first None send carries nothing: the body starts without a value waiting in sent.
        value = nullptr;
    }
    f.running = true;
    // Each pass either advances the awaited iterator or stages a value or exception, then resumes
    // the body. Trace: the body does co_await x; the first resume runs await_suspend, which stores
    // x's iterator; the next pass sends None, gets NEXT with a future and returns to_loop; a later
    // send(v) gives PyIter_Send(it, v), which returns RETURN r, so sent = r and the resumed body's
    // co_await yields r.
    for (;;) {
        if (f.awaiting) {
            PyObject* res = nullptr;
            PySendResult r = exc ? throw_into(f.awaiting, exc, &res)
                                 : PyIter_Send(f.awaiting, value ? value : Py_None, &res);
            // The incoming value or exception is used once. A new awaitable started in a later
            // pass of the loop gets None.
            exc = nullptr;
            value = nullptr;
            if (r == PYGEN_NEXT) {
                f.running = false;
                *out = res;
                return Outcome::to_loop;
            }
            // The inner iterator has finished either way. Its return value or error is staged for
            // the body's await_resume.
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
        // Set before the first resume, so a later throw is delivered into the body instead of
        // ending a never-started frame.
        f.started = true;
        f.handle.resume();
        if (f.handle.done()) {
            f.finished = true;
            f.running = false;
            // Anything still staged is dropped once the body has finished; result is kept for the
            // code below.
            f.clear_pending();
            // The body ended with a C++ exception, taken from the frame and turned into a Python
            // error.
            if (f.error) {
                std::exception_ptr p = std::exchange(f.error, nullptr);
                set_python_error_from(p);
                // PEP 479: a StopIteration (or StopAsyncIteration in a generator) escaping
                // the body would be mistaken for a normal end.
                if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
                    (is_gen && PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                    // The escaping exception is fetched; a RuntimeError naming its type is raised
                    // and fetched in turn; it gets the exception as both cause and context
                    // (SetContext steals inner's reference); then it is set as the current error.
                    PyObject* inner = fetch_exception();
                    PyErr_Format(PyExc_RuntimeError, "%s raised %s",
                                 is_gen ? "async generator" : "coroutine",
                                 Py_TYPE(inner)->tp_name);
                    PyObject* outer = fetch_exception();
                    PyException_SetCause(outer, Py_NewRef(inner));
                    PyException_SetContext(outer, inner);
                    restore_exception(outer);
                    Py_DECREF(outer);
                }
                return Outcome::error;
            }
            *out = f.result ? std::exchange(f.result, nullptr) : Py_NewRef(Py_None);
            // The body's co_return value, or None when it set none, is handed out as a new
            // reference.
            return Outcome::returned;
        }
        // The body suspended at a co_yield: the produced value goes out to the asend/athrow
        // awaitable.
        if (f.produced) {
            f.running = false;
            *out = std::exchange(f.produced, nullptr);
            return Outcome::produced;
        }
        if (!f.awaiting && !f.thrown) {
            // Suspended without anything to wait for: should not happen.
            f.running = false;
            PyErr_SetString(PyExc_SystemError, "native coroutine suspended without an awaitable");
            return Outcome::error;
        }
        // A new awaitable: start it right away (or deliver its acquisition error).
    }
}

}  // namespace detail

using detail::Frame;
using detail::Outcome;

// Py_XSETREF releases any earlier value still held in result.
void Coro::promise_type::return_value(py::object value) {
    Py_XSETREF(frame.result, value.release().ptr());
}

// drive finds the value in frame.produced after resume() returns and reports Outcome::produced.
detail::YieldPy AsyncGen::promise_type::yield_value(py::object value) {
    Py_XSETREF(frame.produced, value.release().ptr());
    return detail::YieldPy{&frame};
}

// h_ is empty after to_python moved the handle into a Python object. Only a Coro that was never
// converted destroys its coroutine here.
Coro::~Coro() {
    if (h_) h_.destroy();
}
AsyncGen::~AsyncGen() {
    if (h_) h_.destroy();
}

// =======================================================================================
// Python types: coroutine, async generator, their awaitables, function
// =======================================================================================

namespace {

// The five heap types, created once by init. A null coro means init has not run.
struct Types {
    PyTypeObject* coro = nullptr;
    PyTypeObject* agen = nullptr;
    PyTypeObject* asend = nullptr;
    PyTypeObject* athrow = nullptr;
    PyTypeObject* function = nullptr;
};
Types types;

// Always returns null with StopIteration set. The value is wrapped in an instance first, so
// returning (1, 2) gives StopIteration((1, 2)) with value (1, 2), not StopIteration(1, 2) with
// value 1.
PyObject* stop_iteration_with(PyObject* value /* stolen */) {
    // Wrapped in an instance so that a tuple value is not unpacked into arguments.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// Builds the exception for throw(typ[, val[, tb]]) as generators do. New reference or NULL.
PyObject* make_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    // Accepts the forms generator.throw takes: an instance (with no separate value); a class with
    // an instance of it; a class alone or with None; a class with a tuple of constructor
    // arguments; a class with one argument. A given traceback must be a traceback object or None.
    if (tb == Py_None) tb = nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject* exc = nullptr;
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
                         "calling %R should have returned an instance of BaseException, not %s",
                         typ, Py_TYPE(exc)->tp_name);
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

// Takes 1 to 3 arguments, as throw(typ[, val[, tb]]). On success *exc is a new reference the
// caller must release.
bool parse_throw_args(PyObject* const* args, Py_ssize_t n, const char* name, PyObject** exc) {
    if (n < 1 || n > 3) {
        PyErr_Format(PyExc_TypeError, "%s expected between 1 and 3 arguments, got %zd", name, n);
        return false;
    }
    *exc = make_thrown(args[0], n > 1 ? args[1] : nullptr, n > 2 ? args[2] : nullptr);
    return *exc != nullptr;
}

// The first non-zero result of visit is stored in rc and ends the walk.
void traverse_frame(const Frame& f, visitproc visit, void* arg, int& rc) {
    for (PyObject* o : {f.awaiting, f.sent, f.thrown, f.produced, f.result}) {
        if (o && (rc = visit(o, arg))) return;
    }
}

// ---------------------------------------------------------------------------------------
// coroutine
// ---------------------------------------------------------------------------------------

struct CoroObject {
    // h owns the C++ coroutine, whose promise holds the Frame. name and qualname are strong
    // references released in dealloc.
    PyObject_HEAD
    std::coroutine_handle<Coro::promise_type> h;
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
};

// The Frame lives inside the coroutine's promise, so it exists only while h is valid.
Frame& frame_of(CoroObject* self) { return self->h.promise().frame; }

// Result protocol shared by am_send, send() and __next__.
PySendResult coro_send_impl(CoroObject* self, PyObject* value, PyObject* exc, PyObject** result) {
    // Only to_loop and returned map to their own results; every other outcome, including produced,
    // reports an error.
    Outcome o = detail::drive(frame_of(self), value, exc, result, false);
    switch (o) {
        case Outcome::to_loop: return PYGEN_NEXT;
        case Outcome::returned: return PYGEN_RETURN;
        default: return PYGEN_ERROR;
    }
}

// NEXT passes the value through. RETURN becomes StopIteration: a bare one for None, otherwise one
// carrying the value. ERROR returns null with the error already set.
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

// The am_send slot is what PyIter_Send, and so the event loop's awaits, use to drive this
// coroutine.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coro_send_impl(reinterpret_cast<CoroObject*>(self), arg, nullptr, result);
}

// __next__ sends None. The result reference goes to the caller for a suspension, and a return
// becomes StopIteration.
PyObject* coro_iternext(PyObject* self) {
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &result);
    if (r == PYGEN_RETURN) {
        // __next__ ends like a generator: StopIteration(value), or plain StopIteration.
        return send_result_to_python(r, result);
    }
    return r == PYGEN_NEXT ? result : nullptr;
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), value, nullptr, &result);
    return send_result_to_python(r, result);
}

// exc is owned here; drive only borrows it, so it is released once drive is done.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc;
    if (!parse_throw_args(args, n, "throw", &exc)) return nullptr;
    PyObject* result = nullptr;
    PySendResult r = coro_send_impl(reinterpret_cast<CoroObject*>(self), nullptr, exc, &result);
    Py_DECREF(exc);
    return send_result_to_python(r, result);
}

// close(): GeneratorExit into the frame; a frame that keeps running is an error.
int frame_close(Frame& f, bool is_gen) {
    // Closing a frame that never ran just marks it finished without running the body. A started
    // frame gets GeneratorExit thrown in. It counts as closed if the body returns or fails with
    // GeneratorExit (or StopAsyncIteration for an async generator). If it suspends again or
    // yields, it ignored GeneratorExit and RuntimeError is raised.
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
    // A value from a suspension or yield is dropped before the outcome is judged.
    Py_XDECREF(result);
    if (o == Outcome::returned) return 0;
    PyErr_SetString(PyExc_RuntimeError, is_gen ? "async generator ignored GeneratorExit"
                                               : "coroutine ignored GeneratorExit");
    return -1;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    if (frame_close(frame_of(reinterpret_cast<CoroObject*>(self)), false) < 0) return nullptr;
    Py_RETURN_NONE;
}

// The object is its own await iterator: `await c` drives it through am_send.
PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Runs as tp_finalize before deallocation and keeps whatever error was already set. A
// never-started coroutine gets the "never awaited" RuntimeWarning, as native coroutines do. A
// started, unfinished one is closed. Failures from either are reported as unraisable.
void coro_finalize(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    if (!c->h) return;
    Frame& f = frame_of(c);
    if (f.finished) return;
    PyObject *et, *ev, *etb;
    PyErr_Fetch(&et, &ev, &etb);
    if (!f.started) {
        f.finished = true;
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited",
                             c->qualname) < 0)
            PyErr_WriteUnraisable(self);
    } else if (frame_close(f, false) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

// Visits the type and the Python objects held in the frame, so cycles through an awaited object
// are found.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(Py_TYPE(self));
    int rc = 0;
    if (c->h) traverse_frame(frame_of(c), visit, arg, rc);
    return rc;
}

// PyObject_CallFinalizerFromDealloc runs coro_finalize. It returns below zero when the finalizer
// resurrected the object, and deallocation must then stop.
void coro_dealloc(PyObject* self) {
    auto* c = reinterpret_cast<CoroObject*>(self);
    PyObject_GC_UnTrack(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    // Destroying the handle destroys the coroutine frame and its promise, whose Frame releases any
    // Python objects still held.
    if (c->h) c->h.destroy();
    Py_XDECREF(c->name);
    Py_XDECREF(c->qualname);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// True only while drive is inside the body.
PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(frame_of(reinterpret_cast<CoroObject*>(self)).running);
}
// The iterator currently being awaited, or None.
PyObject* coro_get_await(PyObject* self, void*) {
    PyObject* a = frame_of(reinterpret_cast<CoroObject*>(self)).awaiting;
    return Py_NewRef(a ? a : Py_None);
}
// There is no Python frame object to expose, so cr_frame and ag_frame read as None.
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// throw takes fastcall arguments. The cast passes through a generic function pointer to fit
// PyCFunction.
PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// T_OBJECT fields read as None when null.
PyMemberDef coro_members[] = {
    {"__name__", T_OBJECT, offsetof(CoroObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(CoroObject, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef coro_getset[] = {
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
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
// Instances come only from Coro::to_python; Python code cannot construct one.
PyType_Spec coro_spec = {"varnolt_core.coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                         coro_slots};

// ---------------------------------------------------------------------------------------
// async generator
// ---------------------------------------------------------------------------------------

struct AgenObject {
    // Like CoroObject, plus the asyncgen finalizer hook and two flags. The busy flag is shared by
    // all step objects of one generator.
    PyObject_HEAD
    std::coroutine_handle<AsyncGen::promise_type> h;
    PyObject* name;
    PyObject* qualname;
    PyObject* finalizer;   // sys.get_asyncgen_hooks().finalizer at first iteration
    PyObject* weakrefs;
    // Set before the hooks are read, so they are consulted at most once, even when reading them
    // fails.
    bool hooks_done;
    // Set while an asend/athrow step object is mid-run and cleared when it ends, is closed or is
    // freed. A second step object started meanwhile fails.
    bool busy;             // an asend/athrow awaitable is in progress
};

Frame& frame_of(AgenObject* self) { return self->h.promise().frame; }

// Reads sys.get_asyncgen_hooks() once, when the first step object is made. A non-None firstiter is
// called with the generator right away. A non-None finalizer is stored, and agen_finalize later
// hands the generator to it instead of closing it directly.
int agen_init_hooks(AgenObject* g) {
    if (g->hooks_done) return 0;
    g->hooks_done = true;
    PyObject* hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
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
    if (finalizer != Py_None) g->finalizer = finalizer;
    else Py_DECREF(finalizer);
    if (firstiter != Py_None) {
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
    // One await of the generator. gen is a strong reference, and state moves 0 to 1 to 2, never
    // back.
    PyObject_HEAD
    AgenObject* gen;
    PyObject* value;  // asend: value to send first; athrow: the exception (NULL for aclose)
    int state;        // 0 = not started, 1 = running, 2 = done
    bool close_mode;
};

// The hooks are read before the first step exists. The step keeps the generator alive and holds
// its own reference to value.
PyObject* agen_step_new(PyTypeObject* tp, AgenObject* gen, PyObject* value, bool close_mode) {
    if (agen_init_hooks(gen) < 0) return nullptr;
    auto* s = PyObject_GC_New(AgenStepObject, tp);
    if (!s) return nullptr;
    s->gen = reinterpret_cast<AgenObject*>(Py_NewRef(reinterpret_cast<PyObject*>(gen)));
    s->value = Py_XNewRef(value);
    s->state = 0;
    s->close_mode = close_mode;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject*>(s);
}

// Translates one drive of the generator into the awaitable's send result.
PySendResult asend_outcome(AgenStepObject* s, Outcome o, PyObject** result) {
    // Turns one drive into the awaitable's result. produced ends this step with RETURN, so
    // awaiting __anext__ gives the yielded value. returned becomes StopAsyncIteration. Errors pass
    // through. Every outcome except to_loop ends the step and frees the generator.
    switch (o) {
        case Outcome::to_loop:
            return PYGEN_NEXT;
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

// In aclose mode, a yield means GeneratorExit was ignored (RuntimeError). A return, GeneratorExit
// or StopAsyncIteration means the generator closed, and aclose gives None. In athrow mode, a
// yield's value is athrow's result and a return becomes StopAsyncIteration.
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
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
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

// The shared step driver for am_send, __next__, send and throw. A done step cannot be reused. A
// step's first move checks that no other step of the generator is running. For asend it ends on a
// finished generator and sends the stored value in place of None. For athrow/aclose it delivers
// the exception. Later moves pass the sent value or thrown exception through drive.
PySendResult agen_step_send(AgenStepObject* s, PyObject* arg, PyObject* exc, PyObject** result) {
    *result = nullptr;
    Frame& f = frame_of(s->gen);
    bool is_throw = Py_TYPE(s) == types.athrow;
    if (s->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, is_throw
                            ? "cannot reuse already awaited aclose()/athrow()"
                            : "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (s->state == 0) {
        if (s->gen->busy) {
            s->state = 2;
            PyErr_SetString(PyExc_RuntimeError,
                            is_throw ? "athrow(): asynchronous generator is already running"
                                     : "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (!is_throw) {
            if (f.finished) {
                s->state = 2;
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return PYGEN_ERROR;
            }
            // Trace: after the body's first yield, asend(5) stores 5. The awaiting code sends None
            // first, so arg becomes 5 and drive resumes the body with it. YieldPy::await_resume
            // then discards it.
            if (!arg || arg == Py_None) arg = s->value ? s->value : Py_None;
        } else {
            if (arg && arg != Py_None && !exc) {
                PyErr_SetString(PyExc_RuntimeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            // aclose on a finished or never-started generator finishes it and gives None. athrow
            // on a finished one gives StopAsyncIteration. athrow on a never-started one goes on to
            // drive, which ends the frame with that exception.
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
            // exc is null on the first move, so the step's own exception is thrown: a fresh
            // GeneratorExit for aclose, or the stored one for athrow.
            if (!exc) {
                // first step of athrow/aclose delivers the exception
                PyObject* thrown = s->close_mode ? PyObject_CallNoArgs(PyExc_GeneratorExit)
                                                 : Py_NewRef(s->value);
                if (!thrown) return PYGEN_ERROR;
                s->state = 1;
                s->gen->busy = true;
                Outcome o = detail::drive(f, nullptr, thrown, result, true);
                Py_DECREF(thrown);
                return athrow_outcome(s, o, result);
            }
        }
        s->state = 1;
        s->gen->busy = true;
    }
    // An exception passed in through the step's throw() goes into the generator in place of a
    // value.
    Outcome o = detail::drive(f, exc ? nullptr : arg, exc, result, true);
    return is_throw ? athrow_outcome(s, o, result) : asend_outcome(s, o, result);
}

PySendResult agen_step_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return agen_step_send(reinterpret_cast<AgenStepObject*>(self), arg, nullptr, result);
}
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
// Marking the step running before the call makes agen_step_send skip its first-move handling and
// throw exc straight into the generator.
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
// Only ends this step and frees the generator for other steps. Nothing is thrown into the
// generator itself.
PyObject* agen_step_close(PyObject* self, PyObject*) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    if (s->state == 1) s->gen->busy = false;
    s->state = 2;
    Py_RETURN_NONE;
}
PyObject* agen_step_await(PyObject* self) { return Py_NewRef(self); }
int agen_step_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(s->gen));
    Py_VISIT(s->value);
    return 0;
}
// Only value is dropped. gen stays until dealloc, which also uses it to reset busy.
int agen_step_clear(PyObject* self) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    Py_CLEAR(s->value);
    return 0;
}
// A step abandoned while running frees the generator for the next step.
void agen_step_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<AgenStepObject*>(self);
    PyObject_GC_UnTrack(self);
    if (s->state == 1 && s->gen) s->gen->busy = false;
    Py_XDECREF(reinterpret_cast<PyObject*>(s->gen));
    Py_XDECREF(s->value);
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef agen_step_methods[] = {
    {"send", agen_step_send_method, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(agen_step_throw)), METH_FASTCALL, nullptr},
    {"close", agen_step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// Shared by the asend and athrow types. agen_step_send tells them apart by comparing the type with
// types.athrow.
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
PyType_Spec asend_spec = {"varnolt_core.async_generator_asend", sizeof(AgenStepObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          asend_slots};
PyType_Spec athrow_spec = {"varnolt_core.async_generator_athrow", sizeof(AgenStepObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           asend_slots};

// The generator is its own async iterator.
PyObject* agen_aiter(PyObject* self) { return Py_NewRef(self); }
// Each __anext__ makes a new asend step with no value to send.
PyObject* agen_anext(PyObject* self) {
    return agen_step_new(types.asend, reinterpret_cast<AgenObject*>(self), nullptr, false);
}
PyObject* agen_asend(PyObject* self, PyObject* value) {
    return agen_step_new(types.asend, reinterpret_cast<AgenObject*>(self), value, false);
}
// The exception is built now from the throw arguments. The step takes its own reference, so the
// local one is released.
PyObject* agen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t n) {
    PyObject* exc;
    if (!parse_throw_args(args, n, "athrow", &exc)) return nullptr;
    PyObject* step = agen_step_new(types.athrow, reinterpret_cast<AgenObject*>(self), exc, false);
    Py_DECREF(exc);
    return step;
}
// aclose is an athrow step in close mode, with no stored exception.
PyObject* agen_aclose(PyObject* self, PyObject*) {
    return agen_step_new(types.athrow, reinterpret_cast<AgenObject*>(self), nullptr, true);
}

// Only a started, unfinished generator needs cleanup. With an event-loop finalizer recorded, the
// generator is handed to it; the exchange makes that happen once. Otherwise it is closed
// synchronously. The pending error state is kept across both.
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
        if (!r) PyErr_WriteUnraisable(self);
        else Py_DECREF(r);
    } else if (frame_close(f, true) < 0) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(et, ev, etb);
}

int agen_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* g = reinterpret_cast<AgenObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->finalizer);
    int rc = 0;
    if (g->h) traverse_frame(frame_of(g), visit, arg, rc);
    return rc;
}

// agen_finalize may resurrect the generator, for example when the loop's finalizer keeps it for
// aclose(); deallocation then stops.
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

// Reports busy (a step object mid-run), not the frame's running flag.
PyObject* agen_get_running(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<AgenObject*>(self)->busy);
}
PyObject* agen_get_await(PyObject* self, void*) {
    PyObject* a = frame_of(reinterpret_cast<AgenObject*>(self)).awaiting;
    return Py_NewRef(a ? a : Py_None);
}

PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, nullptr},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(agen_athrow)), METH_FASTCALL, nullptr},
    {"aclose", agen_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyMemberDef agen_members[] = {
    {"__name__", T_OBJECT, offsetof(AgenObject, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(AgenObject, qualname), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(AgenObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef agen_getset[] = {
    {"ag_running", agen_get_running, nullptr, nullptr, nullptr},
    {"ag_await", agen_get_await, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// No am_send: iteration goes through the step objects returned by __anext__, asend, athrow and
// aclose.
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

}  // namespace

// Consumes the Coro. The handle moves into the Python object, so ~Coro no longer destroys it. The
// frame is given its own handle for drive to resume. The object is tracked only after every field
// is set.
py::object Coro::to_python(PyObject* name, PyObject* qualname) && {
    init();
    auto* c = PyObject_GC_New(CoroObject, types.coro);
    if (!c) throw py::error_already_set();
    c->h = std::exchange(h_, {});
    c->h.promise().frame.handle = c->h;
    c->name = Py_NewRef(name);
    c->qualname = Py_NewRef(qualname);
    c->weakrefs = nullptr;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

// Converts the names to str and forwards them; the new object takes its own references.
py::object Coro::to_python(const char* name, const char* qualname) && {
    py::str n(name), q(qualname);
    return std::move(*this).to_python(n.ptr(), q.ptr());
}

// As for Coro. The hooks are read later, when the first step object is created.
py::object AsyncGen::to_python(PyObject* name, PyObject* qualname) && {
    init();
    auto* g = PyObject_GC_New(AgenObject, types.agen);
    if (!g) throw py::error_already_set();
    g->h = std::exchange(h_, {});
    g->h.promise().frame.handle = g->h;
    g->name = Py_NewRef(name);
    g->qualname = Py_NewRef(qualname);
    g->finalizer = nullptr;
    g->weakrefs = nullptr;
    g->hooks_done = false;
    g->busy = false;
    PyObject_GC_Track(g);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(g));
}

py::object AsyncGen::to_python(const char* name, const char* qualname) && {
    py::str n(name), q(qualname);
    return std::move(*this).to_python(n.ptr(), q.ptr());
}

// =======================================================================================
// Function-like callables
// =======================================================================================

namespace {

enum class ImplKind { sync, coro, agen };

// Per-function data. The fields below are computed once from spec by new_function, so bind does no
// layout analysis per call.
struct FunctionData {
    FunctionSpec spec;
    ImplKind kind;
    SyncImpl sync = nullptr;
    CoroImpl coro = nullptr;
    AsyncGenImpl agen = nullptr;

    // Interned, so bind usually matches keyword names by pointer identity before falling back to
    // comparing text.
    std::vector<PyObject*> names;        // interned parameter names
    // Positional-or-keyword parameters are at indices 0 to n_positional-1 in params and in the
    // bound Args.
    Py_ssize_t n_positional = 0;         // positional-or-keyword parameters (they come first)
    // Index of the *args parameter, or -1 when none. var_keyword works the same for **kwargs.
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    // Index of the first positional-or-keyword parameter with a default, or n_positional when none
    // has one. For (a, b, c=1) it is 2.
    Py_ssize_t first_required_default = 0;
    // When true and a call passes exactly n_positional arguments with no keywords, bind copies
    // them straight across.
    bool simple = true;                  // only positional-or-keyword, no exact-type checks
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionData* data;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* code;
    PyObject* defaults;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* globals;
    PyObject* signature;  // built on first use
};

// ['a'] gives 'a'; ['a', 'b'] gives 'a' and 'b'; ['a', 'b', 'c'] gives 'a', 'b', and 'c', as
// CPython words it.
std::string join_missing(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// For example: "f() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] void raise_missing(const FunctionData& d, const std::vector<std::string>& missing,
                                const char* kind) {
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s",
                 d.spec.qualname.c_str(), missing.size(), kind, missing.size() == 1 ? "" : "s",
                 join_missing(missing).c_str());
    throw py::error_already_set();
}

// Binds vectorcall arguments to the declared parameters (CPython's own rules and texts).
Args bind(const FunctionData& d, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Works in order: positional arguments, surplus to *args, then keywords, then defaults and
    // missing checks, then exact-type checks. Every TypeError is raised before the implementation
    // is called. Each slot of the result holds a new reference.
    const auto& params = d.spec.params;
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Args bound(params.size());
    // Every parameter passed by position and nothing to check: the arguments are copied with no
    // further work.
    if (d.simple && !kwnames && n == d.n_positional) {
        // Every parameter given by position and none checked: the common fast path.
        for (Py_ssize_t i = 0; i < n; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
        return bound;
    }

    // Fills the positional slots from the front; surplus arguments are handled below.
    Py_ssize_t take = n < d.n_positional ? n : d.n_positional;
    for (Py_ssize_t i = 0; i < take; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (n > d.n_positional) {
        if (d.var_positional < 0) {
            // For (a, b=1) called with 3 arguments: first_required_default is 1 and n_positional
            // is 2, so the text is "f() takes from 1 to 2 positional arguments but 3 were given".
            // With no defaults it is "takes 2 positional arguments but 3 were given".
            Py_ssize_t with_default = d.n_positional - d.first_required_default;
            if (with_default > 0 && d.first_required_default != d.n_positional) {
                PyErr_Format(PyExc_TypeError,
                             "%s() takes from %zd to %zd positional arguments but %zd were given",
                             d.spec.qualname.c_str(), d.first_required_default, d.n_positional, n);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given",
                             d.spec.qualname.c_str(), d.n_positional,
                             d.n_positional == 1 ? "" : "s", n, n == 1 ? "was" : "were");
            }
            throw py::error_already_set();
        }
        // PyTuple_SET_ITEM steals the new reference made for each surplus argument.
        PyObject* rest = PyTuple_New(n - d.n_positional);
        if (!rest) throw py::error_already_set();
        for (Py_ssize_t i = d.n_positional; i < n; ++i)
            PyTuple_SET_ITEM(rest, i - d.n_positional, Py_NewRef(args[i]));
        bound[d.var_positional] = py::reinterpret_steal<py::object>(rest);
    }

    // Keyword values follow the n positional ones in args, in kwnames order.
    if (kwnames) {
        Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[n + k];
            Py_ssize_t found = -1;
            for (size_t i = 0; i < params.size(); ++i) {
                if (d.names[i] == key) { found = (Py_ssize_t)i; break; }
            }
            if (found < 0) {
                for (size_t i = 0; i < params.size(); ++i) {
                    if (PyUnicode_Compare(d.names[i], key) == 0) { found = (Py_ssize_t)i; break; }
                }
            }
            // The names of *args and **kwargs cannot be passed by keyword. Such a key is treated
            // as unknown and goes into **kwargs or raises.
            if (found >= 0 && (params[found].kind == Kind::var_positional ||
                               params[found].kind == Kind::var_keyword)) {
                found = -1;
            }
            if (found < 0) {
                if (d.var_keyword < 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 d.spec.qualname.c_str(), key);
                    throw py::error_already_set();
                }
                auto& kw = bound[d.var_keyword];
                // The **kwargs dict is created only when an unknown keyword arrives.
                if (!kw) kw = py::dict();
                if (PyDict_SetItem(kw.ptr(), key, value) < 0) throw py::error_already_set();
                continue;
            }
            // The slot is already filled, either by position or by an earlier keyword.
            if (bound[found]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%U'",
                             d.spec.qualname.c_str(), key);
                throw py::error_already_set();
            }
            bound[found] = py::reinterpret_borrow<py::object>(value);
        }
    }

    // Empty *args and **kwargs get an empty tuple and dict, and defaults fill other gaps. Missing
    // positional parameters are reported first; keyword-only ones are checked only when none is
    // missing.
    std::vector<std::string> missing;
    for (size_t i = 0; i < params.size(); ++i) {
        if (bound[i]) continue;
        const Param& p = params[i];
        if (p.kind == Kind::var_positional) {
            bound[i] = py::tuple();
        } else if (p.kind == Kind::var_keyword) {
            bound[i] = py::dict();
        } else if (p.default_value) {
            bound[i] = p.default_value;
        } else if (p.kind == Kind::positional_or_keyword) {
            missing.push_back(p.name);
        }
    }
    if (!missing.empty()) raise_missing(d, missing, "positional");
    // Only keyword-only parameters without a default can still be unbound here.
    for (size_t i = 0; i < params.size(); ++i)
        if (!bound[i]) missing.push_back(params[i].name);
    if (!missing.empty()) raise_missing(d, missing, "keyword-only");

    // Checks run after binding, so defaults are checked too. A parameter whose default is None
    // also accepts None.
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        if (p.exact.empty()) continue;
        bool none_ok = p.allow_none || (p.default_value && p.default_value.is_none());
        PyObject* v = bound[i].ptr();
        if (!exact_ok(v, p.exact.data(), p.exact.size(), none_ok))
            exact_error(d.spec.qualname.c_str(), p.name.c_str(), v, p.exact.data(), p.exact.size(),
                        none_ok);
    }
    return bound;
}

// Binds, then dispatches on the implementation kind; errors leave through a Python error and null.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    const FunctionData& d = *fo->data;
    try {
        Args bound = bind(d, args, nargsf, kwnames);
        switch (d.kind) {
            case ImplKind::sync:
                return d.sync(bound).release().ptr();
            case ImplKind::coro:
                return d.coro(std::move(bound)).to_python(fo->name, fo->qualname).release().ptr();
            case ImplKind::agen:
                return d.agen(std::move(bound)).to_python(fo->name, fo->qualname).release().ptr();
        }
    } catch (py::error_already_set& e) {
        e.restore();  // the common case, without a second throw
    } catch (...) {
        set_python_error_from_current();
    }
    return nullptr;
}

// Class access returns the function itself, instance access a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", fo->qualname, self);
}

// A cached inspect.Signature derived from the declared params, or null with the error set.
PyObject* build_signature(FunctionObject* fo) {
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object Parameter = inspect.attr("Parameter");
        py::object empty = Parameter.attr("empty");
        py::list params;
        for (const Param& p : fo->data->spec.params) {
            const char* kind = p.kind == Kind::keyword_only ? "KEYWORD_ONLY"
                             : p.kind == Kind::var_positional ? "VAR_POSITIONAL"
                             : p.kind == Kind::var_keyword ? "VAR_KEYWORD"
                             : "POSITIONAL_OR_KEYWORD";
            py::dict kw;
            kw["default"] = p.default_value ? p.default_value : empty;
            kw["annotation"] = p.annotation ? p.annotation : empty;
            params.append(Parameter(p.name, Parameter.attr(kind), **kw));
        }
        py::object ret = fo->data->spec.return_annotation ? fo->data->spec.return_annotation
                                                          : inspect.attr("Signature").attr("empty");
        return inspect.attr("Signature")(params, py::arg("return_annotation") = ret).release().ptr();
    } catch (...) {
        set_python_error_from_current();
        return nullptr;
    }
}

// Built lazily and cached; a failed build is retried on the next access.
PyObject* function_get_signature(PyObject* self, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    if (!fo->signature) {
        fo->signature = build_signature(fo);
        if (!fo->signature) return nullptr;
    }
    return Py_NewRef(fo->signature);
}
// Deleting stores null, so the signature is rebuilt from the declaration later.
int function_set_signature(PyObject* self, PyObject* value, void*) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_XSETREF(fo->signature, Py_XNewRef(value));
    return 0;
}

// Null reads as None. The setter stores the new value or null and releases the old one.
#define FO_FIELD_GETSET(field)                                                      \
    PyObject* function_get_##field(PyObject* self, void*) {                         \
        PyObject* v = reinterpret_cast<FunctionObject*>(self)->field;              \
        return Py_NewRef(v ? v : Py_None);                                          \
    }                                                                               \
    int function_set_##field(PyObject* self, PyObject* value, void*) {              \
        Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->field, Py_XNewRef(value)); \
        return 0;                                                                   \
    }
FO_FIELD_GETSET(name)
FO_FIELD_GETSET(qualname)
FO_FIELD_GETSET(module)
FO_FIELD_GETSET(doc)
FO_FIELD_GETSET(defaults)
FO_FIELD_GETSET(kwdefaults)
FO_FIELD_GETSET(annotations)
#undef FO_FIELD_GETSET

PyObject* function_get_code(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->code);
}
PyObject* function_get_globals(PyObject* self, void*) {
    return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->globals);
}

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, function_set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// PyType_FromSpec takes the vectorcall, dict and weakref offsets from these three member names.
PyMemberDef function_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Visits the type and fields that can hold containers, so cycles through the module dict and the
// class are collectable.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fo->dict);
    Py_VISIT(fo->defaults);
    Py_VISIT(fo->kwdefaults);
    Py_VISIT(fo->annotations);
    Py_VISIT(fo->signature);
    // The module namespace: class -> method -> __globals__ -> class is a cycle.
    Py_VISIT(fo->globals);
    return 0;
}
// Breaks cycles through the instance dict and the cached signature only.
int function_clear(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(fo->dict);
    Py_CLEAR(fo->signature);
    return 0;
}
// Untracks, clears weak references, releases fields and data, frees, then releases the heap type.
void function_dealloc(PyObject* self) {
    auto* fo = reinterpret_cast<FunctionObject*>(self);
    PyObject_GC_UnTrack(self);
    if (fo->weakrefs) PyObject_ClearWeakRefs(self);
    for (PyObject** p : {&fo->dict, &fo->name, &fo->qualname, &fo->module, &fo->doc, &fo->code,
                         &fo->defaults, &fo->kwdefaults, &fo->annotations, &fo->globals,
                         &fo->signature})
        Py_CLEAR(*p);
    delete fo->data;  // parameter defaults are py::objects: released with the GIL held
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// tp_call forwards to the vectorcall pointer.
PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {0, nullptr},
};
// Method-descriptor calls skip bound-method creation. Instances cannot be constructed from Python.
PyType_Spec function_spec = {
    "varnolt_core.function", sizeof(FunctionObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots};

// Checks the declared layout and derives the binding data, then builds the object. Fields are
// nulled before obj owns it, and tracking starts at the end.
py::object new_function(FunctionSpec spec, ImplKind kind) {
    init();
    auto data = std::make_unique<FunctionData>();
    if (spec.qualname.empty()) spec.qualname = spec.name;
    data->spec = std::move(spec);
    data->kind = kind;
    const auto& params = data->spec.params;

    // Layout checks: positional-or-keyword first, then *args, keyword-only, **kwargs.
    bool seen_default = false;
    // Each name is interned. The positional count, the index of the first default, and the *args
    // and **kwargs positions are recorded.
    for (size_t i = 0; i < params.size(); ++i) {
        const Param& p = params[i];
        data->names.push_back(intern(p.name.c_str()));
        switch (p.kind) {
            case Kind::positional_or_keyword:
                // A positional-or-keyword parameter is valid only while every earlier parameter
                // was also one, that is while i equals n_positional and no *args has been seen.
                // For [kwonly("b"), arg("a")], i is 1 and n_positional is 0, so construction fails
                // with logic_error.
                if (data->var_positional >= 0 || i != (size_t)data->n_positional)
                    throw std::logic_error("positional parameter after *args or keyword-only: " + p.name);
                // Once a default has appeared, every later positional parameter needs one, as in a
                // Python def.
                if (p.default_value) {
                    if (!seen_default) data->first_required_default = data->n_positional;
    for (const Param& p : params)
        if (p.kind != Kind::positional_or_keyword || !p.exact.empty()) data->simple = false;
                    seen_default = true;
                } else if (seen_default) {
                    throw std::logic_error("non-default parameter follows default parameter: " + p.name);
                }
                ++data->n_positional;
                break;
            case Kind::var_positional: data->var_positional = (Py_ssize_t)i; break;
            case Kind::var_keyword: data->var_keyword = (Py_ssize_t)i; break;
            case Kind::keyword_only: break;
        }
    }
    // No positional defaults: the first default index equals n_positional.
    if (!seen_default) data->first_required_default = data->n_positional;
    // Any non-positional parameter or exact-type check turns off bind's direct-copy path.
    for (const Param& p : params)
        if (p.kind != Kind::positional_or_keyword || !p.exact.empty()) data->simple = false;

    // Allocated untracked; tracked only after every field is set.
    auto* fo = PyObject_GC_New(FunctionObject, types.function);
    if (!fo) throw py::error_already_set();
    fo->vectorcall = function_vectorcall;
    fo->data = data.release();
    fo->dict = fo->weakrefs = fo->name = fo->qualname = fo->module = fo->doc = nullptr;
    fo->code = fo->defaults = fo->kwdefaults = fo->annotations = fo->globals = fo->signature = nullptr;
    auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(fo));
    const FunctionSpec& s = fo->data->spec;

    fo->name = py::str(s.name).release().ptr();
    fo->qualname = py::str(s.qualname).release().ptr();
    fo->module = s.module.empty() ? Py_NewRef(Py_None) : py::str(s.module).release().ptr();
    fo->doc = s.doc.empty() ? Py_NewRef(Py_None) : py::str(s.doc).release().ptr();

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const Param& p : params) {
        if (p.kind == Kind::positional_or_keyword && p.default_value) defaults.append(p.default_value);
        if (p.kind == Kind::keyword_only && p.default_value) kwdefaults[p.name.c_str()] = p.default_value;
        if (p.annotation) annotations[p.name.c_str()] = p.annotation;
    }
    if (s.return_annotation) annotations["return"] = s.return_annotation;
    // __defaults__ is a tuple in declaration order, or None when empty.
    fo->defaults = defaults.empty() ? Py_NewRef(Py_None) : PySequence_Tuple(defaults.ptr());
    fo->kwdefaults = kwdefaults.empty() ? Py_NewRef(Py_None) : kwdefaults.release().ptr();
    fo->annotations = annotations.release().ptr();

    // Globals: the defining module's namespace, so FastAPI can resolve string annotations.
    PyObject* globals = nullptr;
    // Uses the defining module's dict from sys.modules when present, otherwise an empty dict.
    if (!s.module.empty()) {
        PyObject* mod = PyImport_GetModule(py::str(s.module).ptr());  // new ref or NULL
        if (mod) {
            globals = Py_NewRef(PyModule_GetDict(mod));
            Py_DECREF(mod);
        } else {
            PyErr_Clear();
        }
    }
    fo->globals = globals ? globals : PyDict_New();

    // A real code object: inspect reads the coroutine / async generator flag from it.
    int flags = CO_OPTIMIZED | CO_NEWLOCALS;
    // inspect and asyncio read these flags to tell coroutine and async generator functions apart.
    if (kind == ImplKind::coro) flags |= CO_COROUTINE;
    if (kind == ImplKind::agen) flags |= CO_ASYNC_GENERATOR;
    PyCodeObject* empty = PyCode_NewEmpty(s.module.empty() ? "<native>" : s.module.c_str(),
                                          s.name.c_str(), 0);
    if (!empty) throw py::error_already_set();
    auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(empty));
    py::object replaced = code.attr("replace")(py::arg("co_flags") = flags,
                                                py::arg("co_qualname") = s.qualname);
    fo->code = replaced.release().ptr();

    // Tracking starts only once the object is complete.
    PyObject_GC_Track(fo);
    return obj;
}

}  // namespace

// The implementation is stored after the object is built and before anyone can call it.
py::object make_function(FunctionSpec spec, SyncImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::sync);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->sync = impl;
    return f;
}
py::object make_function(FunctionSpec spec, CoroImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::coro);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->coro = impl;
    return f;
}
py::object make_function(FunctionSpec spec, AsyncGenImpl impl) {
    py::object f = new_function(std::move(spec), ImplKind::agen);
    reinterpret_cast<FunctionObject*>(f.ptr())->data->agen = impl;
    return f;
}

// =======================================================================================
// Class builder
// =======================================================================================

ClassBuilder::ClassBuilder(py::module_& m, std::string name, std::string doc, py::tuple bases,
                           py::dict kwds)
    : module_(m), name_(std::move(name)), doc_(std::move(doc)), bases_(std::move(bases)),
      kwds_(std::move(kwds)) {
    // The shared types are registered before any method function is made from this builder.
    init();
}

// The qualname is prefixed with the class name, so "Class.method" appears in error texts and
// reprs.
FunctionSpec ClassBuilder::spec(const char* name, std::vector<Param> params, const char* doc) {
    FunctionSpec s;
    s.name = name;
    s.qualname = name_ + "." + name;
    s.module = py::str(module_.attr("__name__"));
    s.doc = doc;
    s.params = std::move(params);
    return s;
}

// cls wraps the function in classmethod and stat in staticmethod. Otherwise the function is stored
// as is and binds to instances through its __get__.
void ClassBuilder::add(const char* name, py::object fn, Binding binding) {
    py::object wrapped = fn;
    if (binding == Binding::cls) wrapped = py::module_::import("builtins").attr("classmethod")(fn);
    if (binding == Binding::stat) wrapped = py::module_::import("builtins").attr("staticmethod")(fn);
    namespace_.emplace_back(name, wrapped);
}

// Stores any class attribute; entries keep their insertion order.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_.emplace_back(name, std::move(value));
    return *this;
}

// __module__, __qualname__ and __doc__ go in first, then each entry in insertion order. A name
// given twice is assigned twice, so the later value is what a plain dict namespace keeps.
py::object ClassBuilder::build() {
    py::list items;
    items.append(py::make_tuple("__module__", module_.attr("__name__")));
    items.append(py::make_tuple("__qualname__", name_));
    items.append(py::make_tuple("__doc__", doc_.empty() ? py::object(py::none()) : py::object(py::str(doc_))));
    for (auto& [k, v] : namespace_) items.append(py::make_tuple(k, v));
    // exec_body fills the namespace the metaclass prepared (an _EnumDict for Enum bases).
    py::cpp_function exec_body([items](py::object ns) {
        for (py::handle item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            ns[kv[0]] = kv[1];
        }
    });
    // types.new_class resolves the metaclass, lets it prepare the namespace, runs exec_body on it,
    // then creates the class. The class is then bound as a module attribute under its name.
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, kwds_, exec_body);
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// =======================================================================================
// Singletons
// =======================================================================================

void add_singleton_attrs(ClassBuilder& c) {
    // Each class gets its own instance slot, starting as None, and its own lock.
    c.attr("_instance", py::none());
    c.attr("_lock", py::module_::import("threading").attr("Lock")());
}

// A double-checked creation: the first check skips the lock once an instance exists, and the
// second, under the lock, stops two threads both creating one. object's tp_new makes the instance
// without calling the class's __new__. The instance is published before _load runs, so a nested
// call from _load returns it without taking the lock. If _load fails, the instance stays
// published.
py::object singleton_new(py::handle cls) {
    if (attr(cls, "_instance").is_none()) {
        py::object lock = attr(cls, "_lock");
        attr(lock, "acquire")();  // a Python lock: waiting releases the GIL
        try {
            if (attr(cls, "_instance").is_none()) {
                PyObject* raw = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                         py::tuple().ptr(), nullptr);
                if (!raw) throw py::error_already_set();
                auto instance = py::reinterpret_steal<py::object>(raw);
                py::setattr(cls, "_instance", instance);
                attr(instance, "_load")();
            }
        } catch (...) {
            // The lock is released on any failure before the exception continues outwards.
            attr(lock, "release")();
            throw;
        }
        attr(lock, "release")();
    }
    return attr(cls, "_instance");
}

// =======================================================================================
// Registration
// =======================================================================================

void init() {
    // Builds the five types once; a set types.coro means this already ran. The coroutine and async
    // generator types are then registered with collections.abc so isinstance checks accept them.
    if (types.coro) return;
    auto make = [](PyType_Spec* spec) {
        PyObject* t = PyType_FromSpec(spec);
        if (!t) throw py::error_already_set();
        return reinterpret_cast<PyTypeObject*>(t);
    };
    types.coro = make(&coro_spec);
    types.agen = make(&agen_spec);
    types.asend = make(&asend_spec);
    types.athrow = make(&athrow_spec);
    types.function = make(&function_spec);
    py::module_ abc = py::module_::import("collections.abc");
    abc.attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(types.coro)));
    abc.attr("AsyncGenerator").attr("register")(py::handle(reinterpret_cast<PyObject*>(types.agen)));
}

}  // namespace interop
