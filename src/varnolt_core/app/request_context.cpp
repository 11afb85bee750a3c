// Who is acting in the current request: user name, tenant and whether tenant isolation
// applies. One UserInfo per execution context, held in the context variable "user_info",
// so concurrent requests (tasks, threads) never see each other's user.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;
using interop::arg;

namespace {

// Module globals are read when used, so tests and applications can replace them.
interop::ModuleGlobals globals;

constexpr const char* kNoUserDetail =
    "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)";

// UserInfo(user_name=None, tenant_id=None, tenant_enabled=None)
// self.<name> = value, the name interned once (this runs for every request).
void store(py::handle self, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(self.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

py::object user_info_init(interop::Args& a) {
    py::handle self = a[0];
    store(self, INTEROP_NAME("user_name"), a[1]);
    store(self, INTEROP_NAME("tenant_id"), a[2]);
    py::object tenant_enabled = a[3];
    if (tenant_enabled.is_none()) {
        // Read on every construction: the switch of the configuration as it is now.
        tenant_enabled = interop::attr(interop::attr(interop::attr(globals("HostConfig"), "auth"), "tenant"), "enabled");
    }
    store(self, INTEROP_NAME("tenant_enabled"), tenant_enabled);
    if (!interop::truthy(tenant_enabled)) store(self, INTEROP_NAME("tenant_id"), Py_None);
    return py::none();
}

py::object get_current_user_info(interop::Args&) {
    py::object var = globals("_user_info");
    PyObject* value = nullptr;
    if (PyContextVar_CheckExact(var.ptr())) {
        if (PyContextVar_Get(var.ptr(), nullptr, &value) < 0) throw py::error_already_set();
    } else {
        // A replacement object: use its own get() and treat LookupError as "nothing stored".
        value = PyObject_CallMethodNoArgs(var.ptr(), interop::intern("get"));
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    if (!value) {
        py::object exc = globals("HTTPException")(py::arg("status_code") = 401,
                                                  py::arg("detail") = kNoUserDetail);
        interop::reraise(exc);
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object set_current_user_info(interop::Args& a) {
    py::object var = globals("_user_info");
    if (PyContextVar_CheckExact(var.ptr())) {
        PyObject* token = PyContextVar_Set(var.ptr(), a[0].ptr());
        if (!token) throw py::error_already_set();
        Py_DECREF(token);  // the reset token is not kept: nothing resets the stored value
    } else {
        var.attr("set")(a[0]);
    }
    return py::none();
}

}  // namespace

VARNOLT_MODULE(request_context, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
    });
    globals.bind(m);

    py::object ContextVar = py::module_::import("contextvars").attr("ContextVar");
    m.attr("ContextVar") = ContextVar;
    m.attr("HTTPException") = py::module_::import("fastapi").attr("HTTPException");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");

    interop::ClassBuilder user_info(m, "UserInfo");
    user_info.method("__init__",
                     {arg("self"), arg("user_name").str().def(py::none()),
                      arg("tenant_id").int_().def(py::none()), arg("tenant_enabled").def(py::none())},
                     user_info_init);
    user_info.build();

    m.attr("_user_info") = ContextVar("user_info");

    interop::def(m, "get_current_user_info", {}, get_current_user_info);
    interop::def(m, "set_current_user_info", {arg("user_info")}, set_current_user_info);
}
