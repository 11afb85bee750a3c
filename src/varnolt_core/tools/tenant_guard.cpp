// Tenant rules: establishing the acting user and tenant of a request, and applying tenant
// isolation to data access (filters in SQL, checks on fetched rows, stamps on written rows).
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;
using interop::arg;
using interop::has_attr;
using interop::kwonly;
using interop::set_attr;
using interop::truthy;

namespace {

// Module globals are read when used, so tests and applications can replace them.
interop::ModuleGlobals globals;

constexpr const char* kOtherTenant = "无权操作其他租户数据";
constexpr const char* kOtherTenantDetail = "当前用户的租户与数据的租户信息不一致";

// cls.<name>() through the class the rule was invoked on.
py::object call_on(py::handle cls, const char* name) { return interop::call_method(cls, name); }

// `left != right` as the host evaluates it, then its truth.
bool differs(py::handle left, py::handle right) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_NE));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

bool equals(py::handle left, py::handle right) {
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

void store(py::object user_info) { globals("set_current_user_info")(user_info); }

[[noreturn]] void refuse_other_tenant() {
    globals("raise_permission_exception")(py::arg("message") = kOtherTenant,
                                          py::arg("errors") = kOtherTenantDetail);
    throw std::logic_error("raise_permission_exception returned");
}

// The tenant filter: the model's own column on the left, the context's tenant on the right.
py::object tenant_filter(py::handle db_model, py::handle user_info) {
    py::object column = interop::attr(db_model, "tenant_id");
    py::object tenant_id = interop::attr(user_info, "tenant_id");
    py::object expr = py::reinterpret_steal<py::object>(PyObject_RichCompare(column.ptr(), tenant_id.ptr(), Py_EQ));
    if (!expr) throw py::error_already_set();
    return expr;
}

bool filter_applies(py::handle user_info) {
    return truthy(interop::attr(user_info, "tenant_enabled")) && truthy(interop::attr(user_info, "tenant_id"));
}

// ---- setting the request context ----------------------------------------------------

py::object disable(interop::Args&) {
    store(globals("UserInfo")(py::arg("tenant_enabled") = false));
    return py::none();
}

py::object set(interop::Args& a) {
    store(globals("UserInfo")(py::arg("user_name") = a[1], py::arg("tenant_id") = a[2]));
    return py::none();
}

py::object set_from_token(interop::Args& a) {
    store(globals("UserInfo")(py::arg("user_name") = a[1], py::arg("tenant_id") = a[2],
                              py::arg("tenant_enabled") = a[3]));
    return py::none();
}

// ---- applying the rules -------------------------------------------------------------

py::object apply_tenant_condition(interop::Args& a) {
    py::handle cls = a[0], db_model = a[1];
    py::object conditions = a[2];
    if (!has_attr(db_model, "tenant_id")) return conditions;
    py::object user_info = call_on(cls, "_check_enable");
    if (!filter_applies(user_info)) return conditions;
    return globals("and_")(tenant_filter(db_model, user_info), conditions);
}

py::object get_tenant_condition(interop::Args& a) {
    py::handle cls = a[0], db_model = a[1];
    if (!has_attr(db_model, "tenant_id")) return py::none();
    py::object user_info = call_on(cls, "_check_enable");
    if (!filter_applies(user_info)) return py::none();
    return tenant_filter(db_model, user_info);
}

py::object set_field_with_user_and_tenant(interop::Args& a) {
    py::handle cls = a[0], row = a[1];
    py::object user_info = call_on(cls, "_check_enable");

    if (has_attr(row, "tenant_id")) {
        py::object row_tenant = interop::attr(row, "tenant_id");
        py::object tenant_id = interop::attr(user_info, "tenant_id");
        if (!truthy(row_tenant)) {
            set_attr(row, "tenant_id", tenant_id);
        } else if (truthy(tenant_id) && differs(row_tenant, tenant_id)) {
            refuse_other_tenant();  // before any other stamp, so the row stays as it was
        }
    }
    if (has_attr(row, "create_by") && !truthy(interop::attr(row, "create_by"))) {
        set_attr(row, "create_by", interop::attr(user_info, "user_name"));
    }
    if (has_attr(row, "update_by")) {
        set_attr(row, "update_by", interop::attr(user_info, "user_name"));
    }
    if (has_attr(row, "update_at")) {
        // The value follows the Python type of the table's own update_at column.
        py::object columns = interop::attr(interop::attr(row, "__table__"), "columns");
        py::object column = py::reinterpret_steal<py::object>(
            PyObject_GetItem(columns.ptr(), interop::intern("update_at")));
        if (!column) throw py::error_already_set();
        py::object sql_type = interop::attr(column, "type");
        // Types that cannot name their Python type (SQLModel's text type, for one) raise
        // NotImplementedError: they are "any other type" and stay unstamped.
        py::object python_type;
        try {
            python_type = interop::attr(sql_type, "python_type");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            return py::none();
        }
        static interop::Cached datetime_cls{"datetime", "datetime"};
        static interop::Cached date_cls{"datetime", "date"};
        static interop::Cached time_cls{"datetime", "time"};
        py::object now_cls = globals("datetime");  // the clock: replaceable as a module global
        if (equals(python_type, datetime_cls())) {
            set_attr(row, "update_at", interop::attr(now_cls, "now")());
        } else if (equals(python_type, date_cls())) {
            set_attr(row, "update_at", interop::attr(interop::attr(now_cls, "now")(), "date")());
        } else if (equals(python_type, time_cls())) {
            set_attr(row, "update_at", interop::attr(interop::attr(now_cls, "now")(), "time")());
        }
    }
    return py::none();
}

py::object check_permission(interop::Args& a) {
    py::handle cls = a[0], row = a[1];
    py::object user_info = call_on(cls, "_check_enable");
    if (!has_attr(row, "tenant_id")) return py::none();
    if (differs(interop::attr(row, "tenant_id"), interop::attr(user_info, "tenant_id"))) {
        refuse_other_tenant();
    }
    return py::none();
}

py::object check_enable(interop::Args&) {
    py::object user_info = globals("get_current_user_info")();
    if (truthy(interop::attr(user_info, "tenant_enabled")) && !truthy(interop::attr(user_info, "tenant_id"))) {
        globals("raise_request_validation_error")(py::arg("loc_type") = "tenant_enabled",
                                                  py::arg("msg") = "多租户模式下，tenant_id = null");
        throw std::logic_error("raise_request_validation_error returned");
    }
    return user_info;
}

}  // namespace

VARNOLT_MODULE(tenant_guard, m) {
    interop::PackageImports uses({
        "varnolt_core.app.request_context",
        "varnolt_core.exception.error_types",
    });
    globals.bind(m);

    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("and_") = py::module_::import("sqlmodel").attr("and_");
    py::module_ context = uses("varnolt_core.app.request_context");
    m.attr("UserInfo") = context.attr("UserInfo");
    m.attr("set_current_user_info") = context.attr("set_current_user_info");
    m.attr("get_current_user_info") = context.attr("get_current_user_info");
    py::module_ errors = uses("varnolt_core.exception.error_types");
    m.attr("raise_permission_exception") = errors.attr("raise_permission_exception");
    m.attr("raise_request_validation_error") = errors.attr("raise_request_validation_error");

    interop::ClassBuilder c(m, "TenantManager");
    c.classmethod("disable", {arg("cls")}, disable);
    c.classmethod("set", {arg("cls"), kwonly("user_name"), kwonly("tenant_id")}, set);
    c.classmethod("set_from_token",
                  {arg("cls"), kwonly("user_name"), kwonly("tenant_id"), kwonly("tenant_enabled").def(py::none())},
                  set_from_token);
    c.classmethod("apply_tenant_condition", {arg("cls"), kwonly("db_model"), kwonly("conditions")},
                  apply_tenant_condition);
    c.classmethod("get_tenant_condition", {arg("cls"), kwonly("db_model")}, get_tenant_condition);
    c.classmethod("set_field_with_user_and_tenant", {arg("cls"), arg("db_model")},
                  set_field_with_user_and_tenant);
    c.classmethod("check_permission", {arg("cls"), arg("db_model")}, check_permission);
    c.classmethod("_check_enable", {arg("cls")}, check_enable);
    c.build();
}
