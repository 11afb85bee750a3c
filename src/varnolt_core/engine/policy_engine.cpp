// varnolt_core.engine.policy_engine: the process-wide asynchronous Casbin enforcer.
//
// The enforcer is bound through the asynchronous SQLAlchemy adapter to the policy table
// (`AuthRule`) of the "Auth" data source. The policy itself is loaded or rebuilt by the
// permission service; this module only builds the enforcer and, when the configuration
// asks for a rebuilt policy, prepares the table at start-up.
#include <interop/interop.hpp>
#include <interop/redact.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// Module-wide lookup of the attributes set in the init function below (HostConfig, AuthRule,
// inspect and the others).
interop::ModuleGlobals globals;

// `_load` sets `_enforcer` to None before building the enforcer. Calling this before `_load`, or
// after a `_load` that failed part-way, therefore raises RuntimeError rather than returning None.
py::object get_async_enforcer(Args& a) {
    py::object enforcer = a[0].attr("_enforcer");
    if (enforcer.is_none()) {
        PyErr_SetString(PyExc_RuntimeError, "PermissionEngine 未正确初始化");
        throw py::error_already_set();
    }
    return enforcer;
}

// Opens an asynchronous connection on `self.engine` (set by `_load`) and runs SQLAlchemy's
// inspector through `run_sync`, since the inspector needs a synchronous connection. Any probe
// error is caught and handed to `leave_context`, so the connection is exited with that error
// before the coroutine finishes.
interop::Coro check_table_exists(Args a) {
    py::object self = a[0];
    py::object rule = globals("AuthRule");
    py::object table_name = interop::attr(rule, "__tablename__");
    py::object context = interop::attr(self, "engine").attr("connect")();
    py::object connection = co_await interop::enter_context(context);

    py::object answer;
    py::object error;
    try {
        // The schema check runs on each call because `_load` sets the schema to "" for SQLite. An
        // empty schema is falsy, so `has_table` is then called without a schema argument.
        py::cpp_function probe([rule, table_name](py::object sync_connection) -> py::object {
            py::object inspector = globals("inspect")(sync_connection);
            py::object schema = interop::attr(rule, "__table__").attr("schema");
            if (interop::truthy(schema)) return inspector.attr("has_table")(table_name, schema);
            return inspector.attr("has_table")(table_name);
        });
        answer = co_await py::object(connection.attr("run_sync")(probe));
    } catch (py::error_already_set& e) {
        error = interop::exception_of(e);
    }
    co_await interop::leave_context(context, error);
    co_return answer;
}

// Does nothing unless `HostConfig.auth.rebuild_auth_rule` is truthy. It needs `_load` to have run,
// because it uses `adapter` and `_enforcer`. A missing table is created; an existing one is kept
// as it is. In both cases the in-memory policy is cleared and saved through the adapter, leaving
// the table holding the empty policy.
interop::Coro check_table(Args a) {
    py::object self = a[0];
    if (!interop::truthy(globals("HostConfig").attr("auth").attr("rebuild_auth_rule"))) {
        co_return py::object(py::none());
    }
    py::object exists = co_await py::object(self.attr("_check_table_exists")());
    py::object logging = globals("logging");
    if (!interop::truthy(exists)) {
        logging.attr("debug")(py::str("正在创建数据表..."));
        co_await py::object(self.attr("adapter").attr("create_table")());
    } else {
        logging.attr("debug")(py::str("正在清除规则数据..."));
    }
    py::object enforcer = self.attr("_enforcer");
    enforcer.attr("clear_policy")();
    co_await py::object(enforcer.attr("save_policy")());
    co_return py::object(py::none());
}

py::object policy_engine_load(Args& a) {
    py::object self = a[0];
    // Reset first, so that `get_async_enforcer` keeps raising until the enforcer is fully built.
    self.attr("_enforcer") = py::none();

    py::object logging = globals("logging");
    logging.attr("debug_line")();
    logging.attr("debug")(py::str("加载: .yaml - auth "));
    logging.attr("debug_line")();
    logging.attr("debug")(py::str("验证模型: casbin 「访问控制框架」"));

    py::object engine = globals("SessionService").attr("get_auth_async_engine")();
    self.attr("engine") = engine;
    py::object rule = globals("AuthRule");
    // SQLite has no schemas. The schema is set on AuthRule's shared `__table__`, so this affects
    // every later use of that table in the process.
    if (py::object(engine.attr("dialect").attr("name")).equal(py::str("sqlite"))) {
        interop::attr(rule, "__table__").attr("schema") = py::str("");
    }
    logging.attr("debug")(interop::join_text(
        {py::str("数据存储: name: Auth - "), interop::masked_url(engine.attr("url"))}));

    py::object adapter =
        globals("SQLAlchemyAdapter")(py::arg("engine") = engine, py::arg("db_class") = rule);
    self.attr("adapter") = adapter;

    py::object config_path = globals("CoreUtil").attr("get_config_path")();
    // `/` on the configuration path, for example `<config>` / "casbin/model.conf" gives
    // `<config>/casbin/model.conf`. A NULL result means the division raised.
    PyObject* joined = PyNumber_TrueDivide(config_path.ptr(), py::str("casbin/model.conf").ptr());
    if (joined == nullptr) throw py::error_already_set();
    py::object model_path = py::reinterpret_steal<py::object>(joined);
    logging.attr("debug")(interop::join_text({py::str("模型文件: "), model_path}));

    // The enforcer receives the model path as a string.
    py::object enforcer = globals("AsyncEnforcer")(py::arg("model") = py::str(model_path),
                                                  py::arg("adapter") = adapter);
    self.attr("_enforcer") = enforcer;
    // With auto-save on, each policy change made through the enforcer is also written through the
    // adapter. With auto-build on, role links are rebuilt when grouping policies change.
    enforcer.attr("enable_auto_save")(true);
    enforcer.attr("enable_auto_build_role_links")(true);
    return py::none();
}

}  // namespace

VARNOLT_MODULE(policy_engine, m) {
    // Loads the package modules whose classes are bound as module attributes below.
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
        "varnolt_core.services.session_service",
        "varnolt_core.utils.core_utils",
        "varnolt_core.portal_auth.entity_table.auth_rule",
    });
    globals.bind(m);

    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");
    m.attr("logging") = uses("varnolt_core.logger.logging_").attr("logging");
    m.attr("SessionService") =
        uses("varnolt_core.services.session_service").attr("SessionService");
    m.attr("CoreUtil") = uses("varnolt_core.utils.core_utils").attr("CoreUtil");
    m.attr("AuthRule") =
        uses("varnolt_core.portal_auth.entity_table.auth_rule").attr("AuthRule");
    m.attr("AsyncEnforcer") = py::module_::import("casbin").attr("AsyncEnforcer");
    m.attr("SQLAlchemyAdapter") =
        py::module_::import("casbin_async_sqlalchemy_adapter").attr("Adapter");
    m.attr("inspect") = py::module_::import("sqlalchemy").attr("inspect");

    interop::ClassBuilder c(m, "PermissionEngine",
                            "Process-wide holder of the asynchronous Casbin policy enforcer.");
    interop::add_singleton_attrs(c);
    // The singleton `__new__` hands out one shared PermissionEngine, so all callers see the same
    // enforcer.
    c.staticmethod("__new__", {arg("cls")}, interop::singleton_new_method);
    c.method("get_async_enforcer", {arg("self")}, get_async_enforcer,
             "The shared asynchronous enforcer.");
    c.method("check_table", {arg("self")}, check_table,
             "Creates or empties the policy table when the policy is to be rebuilt.");
    c.method("_check_table_exists", {arg("self")}, check_table_exists,
             "Whether the policy table exists.");
    c.method("_load", {arg("self")}, policy_engine_load,
             "Builds the enforcer on the \"Auth\" data source's policy table.");
    c.build();
}
