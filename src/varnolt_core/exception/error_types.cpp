// varnolt_core.exception.error_types: the exceptions raised by the package's services,
// and the two shared ways to reject a request.
//
// The classes are real Python exception classes (VarnoltException derives from
// Exception), so user code can subclass, raise and catch them like any other.
#include <interop/interop.hpp>
#include <interop/value_check.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::kwonly;

namespace {

// The module namespace; read at call time so replaced globals are honoured.
interop::ModuleGlobals globals;
// The classes as defined here: the constructors chain to the next class in the MRO of the
// instance, as a zero-argument super() inside their own class would.
PyObject* g_varnolt = nullptr;
PyObject* g_login = nullptr;
PyObject* g_auth = nullptr;
PyObject* g_permission = nullptr;
PyObject* g_service = nullptr;
PyObject* g_not_found = nullptr;
PyObject* g_unavailable = nullptr;

py::object super_init(PyObject* defining_class, py::handle self) {
    py::object sup = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), defining_class,
                                     self.ptr(), nullptr));
    if (!sup) throw py::error_already_set();
    return interop::attr(sup, "__init__");
}

// The class that follows `defining` in the MRO of type(self) (borrowed), or null.
PyObject* next_in_mro(PyObject* defining, py::handle self) {
    PyObject* mro = Py_TYPE(self.ptr())->tp_mro;
    Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
        if (PyTuple_GET_ITEM(mro, i) == defining) return PyTuple_GET_ITEM(mro, i + 1);
    }
    return nullptr;
}

// VarnoltException.__init__ as defined here (to recognise it in the MRO).
PyObject* g_varnolt_init = nullptr;

void init_base(py::handle self, py::handle code, py::handle name, py::handle message,
               py::handle errors) {
    if (PyObject_SetAttr(self.ptr(), INTEROP_NAME("code"), code.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), INTEROP_NAME("name"), name.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), INTEROP_NAME("errors"), errors.ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), INTEROP_NAME("message"), message.ptr()) < 0) {
        throw py::error_already_set();
    }
    // The exception's text and argument tuple are the message alone.
    py::object text = interop::attr(self, "message");
    if (next_in_mro(g_varnolt, self) == PyExc_Exception) {
        // What Exception.__init__(self, text) does, without building a super object.
        py::tuple args = py::make_tuple(text);
        if (reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self.ptr(), args.ptr(), nullptr) < 0)
            throw py::error_already_set();
    } else {
        super_init(g_varnolt, self)(text);
    }
}

// VarnoltException(code, name, message, errors=None)
py::object varnolt_init(Args& a) {
    init_base(a[0], a[1], a[2], a[3], a[4]);
    return py::none();
}

// super(defining, self).__init__(code, name, message, errors) from a subclass whose
// arguments are already checked: when the next class is VarnoltException with its own
// constructor, run that constructor's body directly.
void chain_to_base(PyObject* defining, py::handle self, py::object code, py::object name,
                   py::handle message, py::handle errors) {
    if (next_in_mro(defining, self) == g_varnolt) {
        PyObject* init = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(g_varnolt)->tp_dict,
                                                 INTEROP_NAME("__init__"));
        if (init == g_varnolt_init) {
            init_base(self, code, name, message, errors);
            return;
        }
        if (init == nullptr && PyErr_Occurred()) throw py::error_already_set();
    }
    super_init(defining, self)(code, name, message, errors);
}

// The four subclasses with a fixed code and name: (self, *, message, errors=None).
template <PyObject** Class, int Code, const char* Name>
py::object fixed_init(Args& a) {
    chain_to_base(*Class, a[0], py::int_(Code),
                  py::reinterpret_borrow<py::object>(INTEROP_NAME(Name)), a[1], a[2]);
    return py::none();
}

constexpr char kLoginName[] = "LoginError";
constexpr char kAuthName[] = "AuthError";
constexpr char kPermissionName[] = "PermissionError";
constexpr char kServiceName[] = "ServiceError";
constexpr char kUnavailableName[] = "ServiceUnavailable";

// DataNotFoundException(*, message="数据未找到", model_class=None, primary_id=None,
//                       primary_field=None)
py::object not_found_init(Args& a) {
    py::dict errors;
    errors["model_class"] = a[2];
    errors["primary_field"] = a[4];
    errors["primary_id"] = a[3];
    chain_to_base(g_not_found, a[0], py::int_(404),
                  py::reinterpret_borrow<py::object>(INTEROP_NAME("DataNotFoundError")), a[1], errors);
    return py::none();
}

// Raises `exc` the way CPython's C functions do: the error indicator is set and the
// function returns null, so no C++ exception has to unwind (a rejected request is common).
py::object raise(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return py::object();
}

// raise_request_validation_error(*, loc_type, msg)
py::object raise_request_validation_error(Args& a) {
    // keys and constant texts interned once: this runs for every refused query parameter
    py::object entry = interop::steal(PyDict_New());
    py::object loc = interop::steal(PyTuple_Pack(2, INTEROP_NAME("query"), a[0].ptr()));
    if (PyDict_SetItem(entry.ptr(), INTEROP_NAME("loc"), loc.ptr()) < 0 ||
        PyDict_SetItem(entry.ptr(), INTEROP_NAME("msg"), a[1].ptr()) < 0 ||
        PyDict_SetItem(entry.ptr(), INTEROP_NAME("type"), INTEROP_NAME("value_error")) < 0)
        throw py::error_already_set();
    py::object errors = interop::steal(PyList_New(1));
    PyList_SET_ITEM(errors.ptr(), 0, entry.release().ptr());
    py::object exc = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(globals(INTEROP_NAME("RequestValidationError")).ptr(), errors.ptr()));
    if (!exc) throw py::error_already_set();
    return raise(exc);
}

// raise_permission_exception(*, message, errors=None)
py::object raise_permission_exception(Args& a) {
    static PyObject* kwnames = py::make_tuple(py::str("message"), py::str("errors")).release().ptr();
    PyObject* args[3] = {nullptr, a[0].ptr(), a[1].ptr()};
    py::object exc = py::reinterpret_steal<py::object>(PyObject_Vectorcall(
        globals(INTEROP_NAME("PermissionException")).ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!exc) throw py::error_already_set();
    return raise(exc);
}

py::object build_fixed(py::module_& m, const char* name, const char* doc, py::object base,
                       interop::SyncImpl impl, py::object str_t, py::object optional_str) {
    interop::ClassBuilder c(m, name, doc, py::make_tuple(base));
    c.method("__init__",
             {arg("self"), kwonly("message").str().ann(str_t),
              kwonly("errors").str().def(py::none()).ann(optional_str)},
             impl);
    return c.build();
}

// shown_value(value): the caller's value as a refusal quotes it (interop::shown_value).
py::object shown_value(Args& a) { return interop::shown_value(a[0]); }

}  // namespace

VARNOLT_MODULE(error_types, m) {
    globals.bind(m);

    py::module_ typing = py::module_::import("typing");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("Any") = typing.attr("Any");
    m.attr("Union") = typing.attr("Union");
    m.attr("List") = typing.attr("List");
    m.attr("RequestValidationError") =
        py::module_::import("fastapi.exceptions").attr("RequestValidationError");

    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object int_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object Optional = m.attr("Optional");
    py::object Any = m.attr("Any");
    py::object optional_str = Optional[str_t];
    py::object optional_int = Optional[int_t];
    py::object field_ann = Optional[m.attr("Union")[py::make_tuple(str_t, m.attr("List")[str_t])]];

    interop::def(m, "raise_request_validation_error",
                 {kwonly("loc_type").str().ann(str_t), kwonly("msg").str().ann(str_t)},
                 &raise_request_validation_error);
    interop::def(m, "raise_permission_exception",
                 {kwonly("message").str().ann(str_t),
                  kwonly("errors").str().def(py::none()).ann(optional_str)},
                 &raise_permission_exception);
    interop::def(m, "shown_value", {arg("value")}, &shown_value,
                 "The caller's value as a refusal quotes it: its text, cut to its first 100 characters "
                 "followed by \"\u2026\" when it is longer.");

    py::object exception_t = py::reinterpret_borrow<py::object>(PyExc_Exception);
    interop::ClassBuilder base(m, "VarnoltException", "", py::make_tuple(exception_t));
    base.method("__init__",
                {arg("self"), arg("code").int_().ann(int_t), arg("name").str().ann(str_t),
                 arg("message").str().ann(str_t), arg("errors").def(py::none()).ann(Optional[Any])},
                &varnolt_init);
    py::object varnolt = base.build();
    g_varnolt = varnolt.inc_ref().ptr();
    g_varnolt_init = varnolt.attr("__dict__")["__init__"].ptr();
    Py_INCREF(g_varnolt_init);

    g_login = build_fixed(m, "LoginException", " 自定义 登录异常 ", varnolt,
                          &fixed_init<&g_login, 401, kLoginName>, str_t, optional_str)
                  .release()
                  .ptr();
    g_auth = build_fixed(m, "AuthException", " 自定义 令牌异常 ", varnolt,
                         &fixed_init<&g_auth, 401, kAuthName>, str_t, optional_str)
                 .release()
                 .ptr();
    g_permission = build_fixed(m, "PermissionException", " 自定义 权限异常 ", varnolt,
                               &fixed_init<&g_permission, 403, kPermissionName>, str_t, optional_str)
                       .release()
                       .ptr();
    g_service = build_fixed(m, "ServiceErrorException", " 自定义 服务异常 ", varnolt,
                            &fixed_init<&g_service, 500, kServiceName>, str_t, optional_str)
                    .release()
                    .ptr();

    interop::ClassBuilder nf(m, "DataNotFoundException", "自定义项目未找到异常", py::make_tuple(varnolt));
    nf.method("__init__",
              {arg("self"), kwonly("message").str().def(py::str("数据未找到")).ann(str_t),
               kwonly("model_class").str().def(py::none()).ann(optional_str),
               kwonly("primary_id").int_().def(py::none()).ann(optional_int),
               kwonly("primary_field").def(py::none()).ann(field_ann)},
              &not_found_init);
    g_not_found = nf.build().release().ptr();

    // A store the service needs cannot be reached (a database down, a pool exhausted): a
    // server failure the client may retry, not a fault of its request or credentials.
    g_unavailable = build_fixed(m, "ServiceUnavailableException", " 自定义 服务不可用异常 ", varnolt,
                                &fixed_init<&g_unavailable, 503, kUnavailableName>, str_t, optional_str)
                        .release()
                        .ptr();
}
