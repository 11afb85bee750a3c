// varnolt_core.exception.error_types: the exceptions raised by the package's services,
// and the two shared ways to reject a request.
//
// The classes are real Python exception classes (VarnoltException derives from
// Exception), so user code can subclass, raise and catch them like any other.
#include <interop/interop.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::kwonly;

namespace {

// The module namespace; read at call time so replaced globals are honoured.
PyObject* g_globals = nullptr;
// The classes as defined here: the constructors chain to the next class in the MRO of the
// instance, as a zero-argument super() inside their own class would.
PyObject* g_varnolt = nullptr;
PyObject* g_login = nullptr;
PyObject* g_auth = nullptr;
PyObject* g_permission = nullptr;
PyObject* g_service = nullptr;
PyObject* g_not_found = nullptr;

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemString(g_globals, name);  // borrowed
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object super_init(PyObject* defining_class, py::handle self) {
    py::object sup = py::reinterpret_steal<py::object>(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), defining_class,
                                     self.ptr(), nullptr));
    if (!sup) throw py::error_already_set();
    return interop::attr(sup, "__init__");
}

// VarnoltException(code, name, message, errors=None)
py::object varnolt_init(Args& a) {
    py::handle self = a[0];
    if (PyObject_SetAttr(self.ptr(), interop::intern("code"), a[1].ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), interop::intern("name"), a[2].ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), interop::intern("errors"), a[4].ptr()) < 0 ||
        PyObject_SetAttr(self.ptr(), interop::intern("message"), a[3].ptr()) < 0) {
        throw py::error_already_set();
    }
    // The exception's text and argument tuple are the message alone.
    super_init(g_varnolt, self)(interop::attr(self, "message"));
    return py::none();
}

// The four subclasses with a fixed code and name: (self, *, message, errors=None).
template <PyObject** Class, int Code, const char* Name>
py::object fixed_init(Args& a) {
    super_init(*Class, a[0])(py::int_(Code), py::str(Name), a[1], a[2]);
    return py::none();
}

constexpr char kLoginName[] = "LoginError";
constexpr char kAuthName[] = "AuthError";
constexpr char kPermissionName[] = "PermissionError";
constexpr char kServiceName[] = "ServiceError";

// DataNotFoundException(*, message="数据未找到", model_class=None, primary_id=None,
//                       primary_field=None)
py::object not_found_init(Args& a) {
    py::dict errors;
    errors["model_class"] = a[2];
    errors["primary_field"] = a[4];
    errors["primary_id"] = a[3];
    super_init(g_not_found, a[0])(py::int_(404), py::str("DataNotFoundError"), a[1], errors);
    return py::none();
}

// raise_request_validation_error(*, loc_type, msg)
py::object raise_request_validation_error(Args& a) {
    py::dict entry;
    entry["loc"] = py::make_tuple(py::str("query"), a[0]);
    entry["msg"] = a[1];
    entry["type"] = py::str("value_error");
    py::list errors;
    errors.append(entry);
    interop::reraise(global("RequestValidationError")(errors));
}

// raise_permission_exception(*, message, errors=None)
py::object raise_permission_exception(Args& a) {
    interop::reraise(global("PermissionException")(py::arg("message") = a[0], py::arg("errors") = a[1]));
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

}  // namespace

PYBIND11_MODULE(error_types, m) {
    interop::init();
    g_globals = m.attr("__dict__").ptr();
    Py_INCREF(g_globals);  // kept for the life of the process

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

    py::object exception_t = py::reinterpret_borrow<py::object>(PyExc_Exception);
    interop::ClassBuilder base(m, "VarnoltException", "", py::make_tuple(exception_t));
    base.method("__init__",
                {arg("self"), arg("code").int_().ann(int_t), arg("name").str().ann(str_t),
                 arg("message").str().ann(str_t), arg("errors").def(py::none()).ann(Optional[Any])},
                &varnolt_init);
    py::object varnolt = base.build();
    g_varnolt = varnolt.inc_ref().ptr();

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
}
