// Exceptions (see errors.hpp).
#include <interop/errors.hpp>

#include <pybind11/detail/exception_translation.h>

namespace interop {

namespace detail {

// Fetches the current Python error as one normalized exception object (new reference),
// with its traceback attached.
PyObject* fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Sets `exc` (borrowed) as the current Python error.
void restore_exception(PyObject* exc) {
    PyObject* tb = PyException_GetTraceback(exc);  // new ref or NULL
    Py_INCREF(Py_TYPE(exc));
    Py_INCREF(exc);
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc, tb);
}

// Turns the C++ exception in flight into a Python error (inside a catch block).
void set_python_error_from_current() {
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

}  // namespace detail

using detail::restore_exception;

bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object exception_of(const py::error_already_set& e) { return e.value(); }

py::object exception_of(const std::exception_ptr& failure) {
    if (!failure) return py::object();
    try {
        std::rethrow_exception(failure);
    } catch (py::error_already_set& e) {
        return exception_of(e);
    } catch (...) {}
    return py::object();
}

void chain_to(py::error_already_set& e, const std::exception_ptr& failure) {
    if (!failure) return;
    py::object earlier = exception_of(failure);
    py::object later = exception_of(e);
    if (!earlier || !later || earlier.is(later)) return;
    PyObject* context = PyException_GetContext(later.ptr());
    if (context != nullptr) {
        Py_DECREF(context);
        return;
    }
    PyException_SetContext(later.ptr(), earlier.release().ptr());
}

void reraise(py::object exc) {
    restore_exception(exc.ptr());
    throw py::error_already_set();
}

void note(py::handle exc, const char* name, py::handle value) {
    if (PyObject_SetAttrString(exc.ptr(), name, value.ptr()) < 0) PyErr_Clear();
}

namespace {

// CPython's exception slots hold exception instances only; anything else there crashes the
// interpreter when a later exception is chained onto it. Refused as `raise ... from` does.
void require_exception(py::handle value, const char* what) {
    if (!PyExceptionInstance_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must derive from BaseException");
    }
}

}  // namespace

void raise_from(py::object exc, py::object cause) {
    require_exception(exc, "exceptions");
    require_exception(cause, "exception causes");
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());  // steals; also sets __suppress_context__
    PyException_SetContext(exc.ptr(), cause.inc_ref().ptr());
    reraise(std::move(exc));
}

void raise_with_context(py::object exc, py::object context) {
    require_exception(exc, "exceptions");
    require_exception(context, "exception contexts");
    PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
    reraise(std::move(exc));
}

}  // namespace interop
