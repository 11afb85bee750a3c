// Tenant rules: establishing the acting user and tenant of a request, and applying tenant
// isolation to data access (filters in SQL, checks on fetched rows, stamps on written rows).
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;
using interop::arg;
using interop::kwonly;
using interop::truthy;

namespace {

// Module globals are read when used, so tests and applications can replace them.
interop::ModuleGlobals globals;

constexpr const char* kOtherTenant = "无权操作其他租户数据";
constexpr const char* kOtherTenantDetail = "当前用户的租户与数据的租户信息不一致";

// These rules run for every request and every written row: attribute names are interned
// once per call site.
#define ATTR(obj, name) interop::attr((obj), INTEROP_NAME(name))
#define HAS(obj, name) interop::has_attr((obj), INTEROP_NAME(name))
#define SET(obj, name, value) interop::set_attr((obj), INTEROP_NAME(name), (value))
#define CALL_ON(cls, name) interop::call_method((cls), INTEROP_NAME(name))
#define FIND(obj, name) find_attr((obj), INTEROP_NAME(name))

// getattr(obj, name) when obj has it (hasattr), else an empty object: one lookup where a
// row's attribute is asked both whether it exists and what it holds.
py::object find_attr(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// `left != right` as the host evaluates it, then its truth.
bool differs(py::handle left, py::handle right) {
    py::object result =
        py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_NE));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

void store(const py::object& user_info) {
    interop::call(globals(INTEROP_NAME("set_current_user_info")), user_info);
}

[[noreturn]] void refuse_other_tenant() {
    globals(INTEROP_NAME("raise_permission_exception"))(py::arg("message") = kOtherTenant,
                                                        py::arg("errors") = kOtherTenantDetail);
    throw std::logic_error("raise_permission_exception returned");
}

// The tenant filter: the model's own column on the left, the context's tenant on the right.
py::object tenant_filter(py::handle db_model, py::handle user_info) {
    py::object column = ATTR(db_model, "tenant_id");
    py::object tenant_id = ATTR(user_info, "tenant_id");
    return interop::equality(column, tenant_id);
}

bool filter_applies(py::handle user_info) {
    return truthy(ATTR(user_info, "tenant_enabled")) && truthy(ATTR(user_info, "tenant_id"));
}

// ---- setting the request context ----------------------------------------------------

py::object disable(interop::Args&) {
    store(interop::call_kw(globals(INTEROP_NAME("UserInfo")), INTEROP_KWNAMES("tenant_enabled"), Py_False));
    return py::none();
}

py::object set(interop::Args& a) {
    store(interop::call_kw(globals(INTEROP_NAME("UserInfo")), INTEROP_KWNAMES("user_name", "tenant_id"), a[1],
                           a[2]));
    return py::none();
}

py::object set_from_token(interop::Args& a) {
    store(interop::call_kw(globals(INTEROP_NAME("UserInfo")),
                           INTEROP_KWNAMES("user_name", "tenant_id", "tenant_enabled"), a[1], a[2], a[3]));
    return py::none();
}

// ---- applying the rules -------------------------------------------------------------

py::object apply_tenant_condition(interop::Args& a) {
    py::handle cls = a[0], db_model = a[1];
    py::object conditions = a[2];
    if (!HAS(db_model, "tenant_id")) return conditions;
    py::object user_info = CALL_ON(cls, "_check_enable");
    if (!filter_applies(user_info)) return conditions;
    return interop::call(globals(INTEROP_NAME("and_")), tenant_filter(db_model, user_info), conditions);
}

py::object get_tenant_condition(interop::Args& a) {
    py::handle cls = a[0], db_model = a[1];
    if (!HAS(db_model, "tenant_id")) return py::none();
    py::object user_info = CALL_ON(cls, "_check_enable");
    if (!filter_applies(user_info)) return py::none();
    return tenant_filter(db_model, user_info);
}

py::object set_field_with_user_and_tenant(interop::Args& a) {
    py::handle cls = a[0], row = a[1];
    py::object user_info = CALL_ON(cls, "_check_enable");

    if (py::object row_tenant = FIND(row, "tenant_id")) {
        py::object tenant_id = ATTR(user_info, "tenant_id");
        if (!truthy(row_tenant)) {
            SET(row, "tenant_id", tenant_id);
        } else if (truthy(tenant_id) && differs(row_tenant, tenant_id)) {
            refuse_other_tenant();  // before any other stamp, so the row stays as it was
        }
    }
    if (py::object create_by = FIND(row, "create_by"); create_by && !truthy(create_by)) {
        SET(row, "create_by", ATTR(user_info, "user_name"));
    }
    if (HAS(row, "update_by")) {
        SET(row, "update_by", ATTR(user_info, "user_name"));
    }
    if (HAS(row, "update_at")) {
        // The value follows the Python type of the table's own update_at column.
        py::object columns = ATTR(ATTR(row, "__table__"), "columns");
        py::object column =
            py::reinterpret_steal<py::object>(PyObject_GetItem(columns.ptr(), INTEROP_NAME("update_at")));
        if (!column) throw py::error_already_set();
        py::object sql_type = ATTR(column, "type");
        // Types that cannot name their Python type (SQLModel's text type, for one) raise
        // NotImplementedError: they are "any other type" and stay unstamped.
        py::object python_type;
        try {
            python_type = ATTR(sql_type, "python_type");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_NotImplementedError)) throw;
            return py::none();
        }
        static interop::Cached datetime_cls{"datetime", "datetime"};
        static interop::Cached date_cls{"datetime", "date"};
        static interop::Cached time_cls{"datetime", "time"};
        py::object now_cls = globals(INTEROP_NAME("datetime"));  // the clock: replaceable as a module global
        if (interop::equal(python_type, datetime_cls())) {
            SET(row, "update_at", ATTR(now_cls, "now")());
        } else if (interop::equal(python_type, date_cls())) {
            SET(row, "update_at", ATTR(ATTR(now_cls, "now")(), "date")());
        } else if (interop::equal(python_type, time_cls())) {
            // a time-of-day column with a time zone (timetz) gets an aware value
            PyObject* zoned = nullptr;
            if (_PyObject_LookupAttr(sql_type.ptr(), INTEROP_NAME("timezone"), &zoned) < 0) throw py::error_already_set();
            const bool aware = zoned && interop::truthy(zoned);
            Py_XDECREF(zoned);
            if (aware) {
                SET(row, "update_at", ATTR(ATTR(ATTR(now_cls, "now")(), "astimezone")(), "timetz")());
            } else {
                SET(row, "update_at", ATTR(ATTR(now_cls, "now")(), "time")());
            }
        }
    }
    return py::none();
}

py::object check_permission(interop::Args& a) {
    py::handle cls = a[0], row = a[1];
    py::object user_info = CALL_ON(cls, "_check_enable");
    if (!HAS(row, "tenant_id")) return py::none();
    if (differs(ATTR(row, "tenant_id"), ATTR(user_info, "tenant_id"))) {
        refuse_other_tenant();
    }
    return py::none();
}

py::object check_enable(interop::Args&) {
    py::object user_info = interop::call(globals(INTEROP_NAME("get_current_user_info")));
    if (truthy(ATTR(user_info, "tenant_enabled")) && !truthy(ATTR(user_info, "tenant_id"))) {
        globals(INTEROP_NAME("raise_request_validation_error"))(
            py::arg("loc_type") = "tenant_enabled", py::arg("msg") = "多租户模式下，tenant_id = null");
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
    c.classmethod(
        "set_from_token",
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
