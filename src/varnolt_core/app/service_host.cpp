// varnolt_core.app.service_host: the application object.
//
// The start script constructs one Application, registers its start-up and shut-down
// handlers, calls run() and hands Application.fastapi to an ASGI server, which then drives
// the lifespan. run() builds the web application, calls the start-up handlers, opens the
// engine singletons, mounts the guarded routers of the core package and of the configured
// router packages, and installs the error mapping. The lifespan brings the tables and the
// default administrators into place in development mode, initialises the policy from the
// routers' grants and, on the way out (also after a failed start), runs the shut-down
// handlers and releases the Redis pools and the asynchronous SQL engines.
//
// Every step is looked up on the instance when it runs, so a subclass replaces a step by
// overriding it. Module globals are read at call time, so tests can replace them.
#include <interop/interop.hpp>
#include <interop/redact.hpp>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;
using interop::call_method;
using interop::truthy;

namespace {

// ---------------------------------------------------------------------------------------
// Module state and small helpers
// ---------------------------------------------------------------------------------------

interop::ModuleGlobals globals;

// Package modules read when the lifespan runs (the portal packages hand out their model
// registries lazily); imported with the others at the top of init, kept for the process
// as Cached keeps its values.
PyObject* g_portal_auth = nullptr;  // varnolt_core.portal_auth
PyObject* g_portal_enum = nullptr;  // varnolt_core.portal_enum
PyObject* g_auth_user = nullptr;    // varnolt_core.portal_auth.entity_table.auth_user
PyObject* g_http_edge = nullptr;    // varnolt_core.app.http_edge, read by _init_exception
PyObject* g_settings = nullptr;     // varnolt_core.config.schemas.host_config, read by run()

constexpr const char* kModule = "varnolt_core.app.service_host";

// The banner's product line, centred between the frame's sides.
constexpr const char* kProductLine = "Varnolt · varnolt_core 业务服务框架核心";
constexpr int kBannerWidth = 80;

// Cross-process serialisation of the start-up (table creation, administrators, policy
// rebuild) is keyed to the data source that holds the policy.
constexpr const char* kPolicySource = "Auth";

py::object logger() { return globals("logging"); }
void debug(py::handle message) { logger().attr("debug")(message); }
void debug(const char* message) { debug(py::str(message)); }
void debug_line() { logger().attr("debug_line")(); }

bool is_dev_mode() {
    py::object model = globals("HostConfig").attr("environment").attr("model");
    return interop::equals(model, "dev");
}

// text.center(width): the fill is split with the extra space on the left only when both
// the fill and the width are odd; a text as long as the width stays as it is.
py::object centred(py::handle text, int width) { return interop::attr(text, "center")(width); }

// ---------------------------------------------------------------------------------------
// Construction, handlers, run()
// ---------------------------------------------------------------------------------------

py::object app_init(Args& a) {
    py::handle self = a[0];
    interop::set_attr(self, "_startup_handlers", py::list());
    interop::set_attr(self, "_shutdown_handlers", py::list());
    interop::set_attr(self, "fastapi", py::none());
    return py::none();
}

// Development mode signs tokens with whatever key it is given; a key that production
// refuses (short, or one the example ships) is said once, when the application is built.
// Production refuses it when the settings are built.
void warn_of_signing_key() {
    if (!is_dev_mode()) return;
    py::object key = globals("HostConfig").attr("auth").attr("token_jwt_secret_key");
    py::object problem = interop::attr(g_settings, "signing_key_problem")(key);
    if (problem.is_none()) return;
    logger().attr("warning")(interop::join_text(
        {py::str("auth.token_jwt_secret_key "), problem, py::str(": production start-up refuses it")}));
}

py::object app_run(Args& a) {
    py::handle self = a[0];
    warn_of_signing_key();
    interop::set_attr(self, "fastapi", call_method(self, "_init_fastapi"));
    call_method(self, "_event_startup");
    call_method(self, "_init_engine");
    call_method(self, "_init_router");
    call_method(self, "_init_exception");
    return py::none();
}

py::object app_startup(Args& a) {
    interop::attr(a[0], "_startup_handlers").attr("append")(a[1]);
    return a[1];
}

py::object app_shutdown(Args& a) {
    interop::attr(a[0], "_shutdown_handlers").attr("append")(a[1]);
    return a[1];
}

py::object app_event_startup(Args& a) {
    py::handle self = a[0];
    py::object handlers = interop::attr(self, "_startup_handlers");
    // Indexed walk, as a Python for loop does: handlers appended meanwhile are called too.
    for (Py_ssize_t i = 0;; ++i) {
        Py_ssize_t size = PyObject_Length(handlers.ptr());
        if (size < 0) throw py::error_already_set();
        if (i >= size) break;
        py::object handler = interop::steal(PySequence_GetItem(handlers.ptr(), i));
        interop::call(handler, interop::attr(self, "fastapi"));
    }
    return py::none();
}

py::object app_init_fastapi(Args& a) {
    debug_line();
    debug("FastAPI 初始化...");
    py::object webapp = globals("HostConfig").attr("webapp");
    py::object name = webapp.attr("name");
    py::object version = webapp.attr("version");
    return globals("FastAPI")(py::arg("title") = name,
                              py::arg("description") = interop::join_text({name, py::str("接口文档")}),
                              py::arg("version") = version,
                              py::arg("lifespan") = interop::attr(a[0], "_lifespan"),
                              py::arg("root_path") = py::str(""));
}

py::object app_init_engine(Args&) {
    globals("CacheEngine")();
    globals("SqlEngine")();
    globals("FileStore")();
    globals("PermissionEngine")();
    return py::none();
}

py::object app_init_exception(Args& a) {
    debug("加载: 全局异常处理 ");
    py::object fastapi = interop::attr(a[0], "fastapi");
    interop::call(globals("register_exception_handlers"), fastapi);
    // The outermost layer: the body size limit, and keep-alive connections kept usable
    // after a 500 (see varnolt_core.app.http_edge).
    interop::attr(g_http_edge, "install_http_edge")(fastapi,
                                                    globals("HostConfig").attr("webapp").attr("max_body_size"));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Router discovery and mounting
// ---------------------------------------------------------------------------------------

bool has_items(py::handle value) {
    if (!truthy(value)) return false;
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size > 0;
}

py::object app_init_router(Args& a) {
    py::handle self = a[0];
    debug("加载: .yaml - routers ");

    py::list packages;
    packages.append(globals("RouterConfigSetting")(py::arg("name") = py::str("varnolt_core")));
    for (py::handle entry : globals("HostConfig").attr("routers")) {
        py::object name = entry.attr("name");
        if (interop::equals(name, "varnolt_core")) {
            logger().attr("warning")(interop::join_text(
                {py::str("name -> "), name, py::str(" - 默认加载项，无需配置 ")}));
            continue;
        }
        if (!truthy(entry.attr("enabled"))) {
            logger().attr("warning")(interop::join_text(
                {py::str("router 禁用 name: "), name, py::str(" 如需启用，请设置 enabled: true ")}));
            continue;
        }
        packages.append(entry);
    }

    py::list mounts;
    py::object secure_router = globals("SecureRouter");
    for (py::handle entry : packages) {
        py::object name = entry.attr("name");
        py::object prefix = entry.attr("prefix");
        py::object tags = entry.attr("tags");
        debug(interop::join_text({py::str("name -> "), name, py::str(" - prefix: "), prefix,
                                  py::str(" - tags: "), tags}));
        py::object found = globals("ClassScanner").attr("find_classes_instances")(
            py::arg("package_name") = name, py::arg("base_class") = secure_router,
            py::arg("predicate") = py::none());
        long count = 0;
        for (py::handle item : found.attr("items")()) {
            py::object router = py::reinterpret_borrow<py::tuple>(item)[1];
            py::object effective = py::list();
            py::object own_tags = interop::attr(router, "tags");
            if (has_items(own_tags)) effective = own_tags;
            if (has_items(tags)) effective = tags;
            call_method(self, "_router_override_tags", router, effective);
            py::dict mount;
            mount["router"] = router;
            mount["prefix"] = truthy(prefix) ? prefix : py::str("");
            mounts.append(mount);
            ++count;
        }
        debug(interop::join_text({py::str("发现 "), py::int_(count), py::str(" 个 router ")}));
    }
    debug("注册 -> include_router ...");
    call_method(self, "_router_load", mounts);
    return py::none();
}

py::object app_router_load(Args& a) {
    py::handle self = a[0];
    py::object secure_router = globals("SecureRouter");
    py::object iterator = interop::steal(PyObject_GetIter(a[1].ptr()));
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        py::object router = item.attr("get")(py::str("router"));
        if (interop::is_instance(router, secure_router)) {
            interop::attr(self, "fastapi").attr("include_router")(
                py::arg("router") = item.attr("get")(py::str("router")),
                py::arg("prefix") = item.attr("get")(py::str("prefix")),
                py::arg("tags") = item.attr("get")(py::str("tags")));
            continue;
        }
        py::object tags = item.attr("get")(py::str("tags"));
        py::object prefix = item.attr("get")(py::str("prefix"));
        py::object joined = interop::steal(PyNumber_Add(prefix.ptr(), interop::attr(router, "prefix").ptr()));
        logger().attr("warning")(py::arg("message") = interop::join_text(
                                     {py::str("忽略 基于「APIRouter」路由 "), tags, py::str(" - "),
                                      joined, py::str(" - 请修改为「SecureRouter」路由。")}));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

py::object app_router_override_tags(Args& a) {
    py::handle new_tags = a[1];
    bool is_list = PyList_Check(new_tags.ptr());
    for (py::handle route : interop::attr(a[0], "routes")) {
        if (!interop::has_attr(route, "tags")) continue;
        py::object fresh;
        if (is_list) {
            fresh = interop::steal(PySequence_List(new_tags.ptr()));
        } else {
            py::list single;
            single.append(new_tags);
            fresh = std::move(single);
        }
        interop::set_attr(route, "tags", fresh);
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Banner and environment block
// ---------------------------------------------------------------------------------------

std::string repeat(const char* piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

py::object app_print_banner(Args&) {
    std::string rule = repeat("─", kBannerWidth);
    py::object middle = centred(py::str(kProductLine), kBannerWidth - 4);
    py::object banner = interop::join_text({py::str("┌" + rule + "┐\n│"), middle,
                                            py::str("│\n└" + rule + "┘ ")});
    py::module_::import("builtins").attr("print")(banner);
    return py::none();
}

py::object app_init_environment(Args&) {
    py::object config = globals("HostConfig");
    py::object webapp = config.attr("webapp");
    py::object environment = config.attr("environment");
    py::object log = logger();
    py::object info = log.attr("info");

    log.attr("info_line")();
    info(centred(interop::join_text({py::str("启动应用: "), webapp.attr("name"), py::str(" ")}), 45));
    log.attr("info_line")();
    info(interop::join_text({py::str("工作目录: "), globals("CoreUtil").attr("get_root_path")()}));
    info(interop::join_text({py::str("环境配置: "), environment.attr("model"), py::str("「"),
                             environment.attr("model_desc"), py::str("」")}));
    info(interop::join_text({py::str("日志级别: "), environment.attr("logging_level"), py::str("「"),
                             environment.attr("logging_level_desc"), py::str("」")}));
    info(interop::join_text({py::str("软件版本: "), webapp.attr("version")}));
    bool reload = truthy(webapp.attr("reload"));
    py::object workers = reload ? py::object(py::int_(1)) : py::object(webapp.attr("workers"));
    info(interop::join_text({py::str("工作进程: "), workers, py::str(" 个 "),
                             py::str(reload ? "- 自动重启" : "")}));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Lifespan
// ---------------------------------------------------------------------------------------

// The start-up steps, run while every other server process of this service waits: their
// table creation, administrator accounts and policy rebuild would otherwise interleave.
Coro start_serialised(py::object self) {
    py::object lock = globals("DatabaseChecker").attr("exclusive")(py::str(kPolicySource));
    co_await interop::enter_context(lock);
    py::object error;
    try {
        co_await py::object(call_method(self, "_lifespan_check_database"));
        co_await py::object(call_method(self, "_lifespan_check_admin_user"));
        co_await py::object(call_method(self, "_lifespan_services"));
    } catch (py::error_already_set& e) {
        error = interop::exception_of(e);
    }
    co_await interop::leave_context(lock, error);
    co_return py::object(py::none());
}

interop::AsyncGen app_lifespan(Args a) {
    py::object self = a[0];
    py::object app = a[1];
    std::exception_ptr failure;
    try {
        co_await start_serialised(self);
        py::object namespace_ = interop::steal(PyObject_GenericGetDict(app.ptr(), nullptr));
        py::object title = namespace_.attr("get")(py::str("title"));
        debug_line();
        debug(interop::join_text({py::str("启动结束: "), title}));
        debug_line();
        co_yield py::none();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        debug_line();
        debug("应用正在关闭...");
        debug_line();
        co_await py::object(call_method(self, "_event_shutdown"));
        co_await py::object(call_method(self, "_unload_engine"));
    } catch (py::error_already_set& e) {
        interop::chain_to(e, failure);
        throw;
    }
    if (failure) std::rethrow_exception(failure);
}

Coro app_lifespan_services(Args a) {
    py::object self = a[0];
    co_await py::object(call_method(self, "_service_permission"));
    py::list tasks;
    tasks.append(call_method(self, "_service_persistence"));
    py::list selected;
    for (py::handle task : tasks) {
        if (truthy(task)) selected.append(task);
    }
    py::tuple gathered(selected);
    py::object waiting = interop::steal(
        PyObject_Call(globals("asyncio").attr("gather").ptr(), gathered.ptr(), nullptr));
    co_await waiting;
    co_return py::object(py::none());
}

Coro app_service_permission(Args) {
    debug_line();
    py::object service = globals("PermissionService")();
    py::object rules = interop::attr(globals("SecureRouter"), "permission_rules");
    co_await py::object(interop::call(interop::attr(service, "initialize"), rules));
    co_return py::object(py::none());
}

Coro app_service_persistence(Args) { co_return py::object(py::none()); }

Coro app_event_shutdown(Args a) {
    py::object self = a[0];
    py::object handlers = py::module_::import("builtins").attr("reversed")(
        interop::attr(self, "_shutdown_handlers"));
    py::object iterator = interop::steal(PyObject_GetIter(handlers.ptr()));
    while (true) {
        PyObject* raw = PyIter_Next(iterator.ptr());
        if (raw == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object handler = py::reinterpret_steal<py::object>(raw);
        bool is_coroutine = truthy(globals("asyncio").attr("iscoroutinefunction")(handler));
        py::object result = interop::call(handler);
        if (is_coroutine) co_await result;
    }
    co_return py::object(py::none());
}

Coro app_unload_engine(Args) {
    globals("CacheEngine")().attr("close")();
    co_await py::object(globals("SqlEngine")().attr("async_close")());
    co_return py::object(py::none());
}

// ---------------------------------------------------------------------------------------
// Development mode: tables and default administrators
// ---------------------------------------------------------------------------------------

Coro check_registry(py::object registry) {
    py::object engine_name = interop::attr(registry, "engine_name");
    debug(interop::join_text({py::str("检查 RegistryModel - "), engine_name, py::str(" 的数据库...")}));
    py::object checked = co_await py::object(interop::call(
        globals("DatabaseChecker").attr("metadata_to_database"), interop::attr(registry, "metadata"),
        engine_name));
    interop::set_attr(registry, "metadata", checked);
    co_return py::object(py::none());
}

Coro app_check_database(Args) {
    if (!is_dev_mode()) co_return py::object(py::none());
    debug_line();
    debug("搜索 varnolt_core 的数据源....");
    py::object auth_registry = interop::attr(g_portal_auth, "auth_registry");
    py::object enum_registry = interop::attr(g_portal_enum, "enum_registry");
    co_await check_registry(auth_registry);
    co_await check_registry(enum_registry);

    py::list entries(globals("HostConfig").attr("routers"));
    for (py::handle entry : entries) {
        py::object name = entry.attr("name");
        if (interop::equals(name, "varnolt_core")) continue;
        if (!truthy(entry.attr("enabled"))) continue;
        debug_line();
        debug(interop::join_text({py::str("搜索 "), name, py::str(" 的数据源....")}));
        py::object found = globals("ClassScanner").attr("find_classes_instances")(
            py::arg("package_name") = name, py::arg("base_class") = globals("registry"),
            py::arg("predicate") = py::none());
        py::list items(found.attr("items")());
        for (py::handle item : items) {
            co_await check_registry(py::reinterpret_borrow<py::tuple>(item)[1]);
        }
    }
    co_return py::object(py::none());
}

Coro create_admin_users(py::object db) {
    debug_line();
    debug("检查默认管理员账户...");
    py::object config = globals("HostConfig");
    auto set_context = [&config] {
        globals("TenantManager").attr("set")(py::arg("user_name") = py::str("系统初始化"),
                                             py::arg("tenant_id") = config.attr("get_default_tenant_id")());
    };
    set_context();
    py::object AuthUser = interop::attr(g_auth_user, "AuthUser");
    py::object AuthRegister = interop::attr(g_auth_user, "AuthRegister");
    py::object keeper = globals("RecordKeeper");

    py::list admins(config.attr("auth").attr("default_admin_users"));
    for (py::handle admin : admins) {
        // An account name is unique over all tenants (the table's unique index): a name
        // held in any tenant exists, so switching tenancy on or changing the default tenant
        // over an existing database never tries to create it again.
        py::object condition = interop::steal(
            PyObject_RichCompare(interop::attr(AuthUser, "user_name").ptr(), admin.ptr(), Py_EQ));
        globals("TenantManager").attr("disable")();
        py::object found = co_await py::object(keeper.attr("query_columns")(
            db, py::arg("model_class") = AuthUser, py::arg("condition") = condition));
        set_context();
        if (truthy(found)) {
            debug(interop::join_text({admin, py::str(" 已存在")}));
            continue;
        }
        // Read so that a settings object without the key counts as "not configured".
        py::object password = py::getattr(config.attr("auth"), "default_admin_password", py::none());
        if (!truthy(password)) {
            logger().attr("warning")(interop::join_text(
                {py::str("默认管理员账户 "), admin,
                 py::str(" 未创建: 未配置初始密码 (auth.default_admin_password)")}));
            continue;
        }
        py::object hashing = interop::offload(globals("IdentityService").attr("hash_password"), password);
        py::object hashed = co_await hashing;
        py::object account = AuthRegister(py::arg("user_name") = admin, py::arg("pass_word") = hashed);
        co_await py::object(keeper.attr("create")(db, py::arg("model_class") = AuthUser,
                                                  py::arg("create_model") = account,
                                                  py::arg("response_class") = AuthUser,
                                                  py::arg("auto_commit") = false));
        debug(interop::join_text({py::str("创建 - "), admin}));
    }
    co_await py::object(db.attr("commit")());
    co_return py::object(py::none());
}

Coro app_check_admin_user(Args) {
    if (!is_dev_mode()) co_return py::object(py::none());
    py::object sessions = globals("SessionService").attr("get_auth_async_session")();
    py::object db = co_await py::object(interop::attr(sessions, "__anext__")());
    std::exception_ptr failure;
    try {
        co_await create_admin_users(db);
    } catch (py::error_already_set& e) {
        // A failed insert of an account carries the password hash among its parameters:
        // the start-up traceback shows the statement without them.
        if (interop::has_attr(e.value(), "hide_parameters")) interop::set_attr(e.value(), "hide_parameters", Py_True);
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        co_await py::object(interop::attr(sessions, "aclose")());
    } catch (py::error_already_set& e) {
        interop::chain_to(e, failure);
        throw;
    }
    if (failure) std::rethrow_exception(failure);
    co_return py::object(py::none());
}

}  // namespace

VARNOLT_MODULE(service_host, m) {
    interop::PackageImports uses({
        "varnolt_core.auth.secure_router",
        "varnolt_core.config.host_config",
        "varnolt_core.config.schemas.routers",
        "varnolt_core.engine.policy_engine",
        "varnolt_core.engine.sql_engine",
        "varnolt_core.engine.file_store",
        "varnolt_core.engine.cache_engine",
        "varnolt_core.exception.error_mapping",
        "varnolt_core.logger.logging_",
        "varnolt_core.services.identity_service",
        "varnolt_core.services.policy_service",
        "varnolt_core.services.record_keeper",
        "varnolt_core.services.session_service",
        "varnolt_core.tools.class_scaner",
        "varnolt_core.tools.database_checker",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.utils.core_utils",
        "varnolt_core.portal_auth",
        "varnolt_core.portal_enum",
        "varnolt_core.portal_auth.entity_table.auth_user",
        "varnolt_core.app.http_edge",
        "varnolt_core.config.schemas.host_config",
    });
    globals.bind(m);
    g_portal_auth = uses("varnolt_core.portal_auth").release().ptr();
    g_portal_enum = uses("varnolt_core.portal_enum").release().ptr();
    g_auth_user = uses("varnolt_core.portal_auth.entity_table.auth_user").release().ptr();
    g_http_edge = uses("varnolt_core.app.http_edge").release().ptr();
    g_settings = uses("varnolt_core.config.schemas.host_config").release().ptr();

    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("ABC") = py::module_::import("abc").attr("ABC");
    m.attr("asynccontextmanager") = py::module_::import("contextlib").attr("asynccontextmanager");
    m.attr("Callable") = py::module_::import("typing").attr("Callable");
    m.attr("FastAPI") = py::module_::import("fastapi").attr("FastAPI");
    m.attr("registry") = py::module_::import("sqlalchemy.orm").attr("registry");
    m.attr("SecureRouter") = uses("varnolt_core.auth.secure_router", "SecureRouter");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config", "HostConfig");
    m.attr("RouterConfigSetting") = uses("varnolt_core.config.schemas.routers", "RouterConfigSetting");
    m.attr("PermissionEngine") = uses("varnolt_core.engine.policy_engine", "PermissionEngine");
    m.attr("SqlEngine") = uses("varnolt_core.engine.sql_engine", "SqlEngine");
    m.attr("FileStore") = uses("varnolt_core.engine.file_store", "FileStore");
    m.attr("CacheEngine") = uses("varnolt_core.engine.cache_engine", "CacheEngine");
    m.attr("register_exception_handlers") = uses("varnolt_core.exception.error_mapping", "register_exception_handlers");
    m.attr("logging") = uses("varnolt_core.logger.logging_", "logging");
    m.attr("IdentityService") = uses("varnolt_core.services.identity_service", "IdentityService");
    m.attr("PermissionService") = uses("varnolt_core.services.policy_service", "PermissionService");
    m.attr("RecordKeeper") = uses("varnolt_core.services.record_keeper", "RecordKeeper");
    m.attr("SessionService") = uses("varnolt_core.services.session_service", "SessionService");
    m.attr("ClassScanner") = uses("varnolt_core.tools.class_scaner", "ClassScanner");
    m.attr("DatabaseChecker") = uses("varnolt_core.tools.database_checker", "DatabaseChecker");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard", "TenantManager");
    m.attr("CoreUtil") = uses("varnolt_core.utils.core_utils", "CoreUtil");

    py::object none = py::none();
    py::object callable = m.attr("Callable");
    py::object fastapi = m.attr("FastAPI");

    interop::ClassBuilder c(m, "Application",
                            "应用核心：构建 FastAPI 应用，加载引擎、路由与全局异常处理，并管理应用生命周期。",
                            py::make_tuple(m.attr("ABC")));
    c.method("__init__", {arg("self")}, app_init, "初始化应用核心组件。");
    c.method("run", {arg("self")}, app_run, "");
    c.method("startup", {arg("self"), arg("func").ann(callable)}, app_startup,
        "装饰器或直接注册启动回调，返回回调本身。");
    c.method("shutdown", {arg("self"), arg("func").ann(callable)}, app_shutdown,
        "装饰器或直接注册关闭回调，返回回调本身。");
    c.method("_event_startup", {arg("self")}, app_event_startup, "");
    c.method("_event_shutdown", {arg("self")}, app_event_shutdown,
        "按注册的逆序执行关闭回调（协程函数会被等待）。");
    c.method("_init_fastapi", {arg("self")}, app_init_fastapi,
        "创建并配置FastAPI应用实例。");

    {
        interop::FunctionSpec spec;
        spec.name = "_lifespan";
        spec.qualname = "Application._lifespan";
        spec.module = kModule;
        spec.doc = "应用生命周期：启动时检查数据库、管理员账户并初始化权限，关闭时执行关闭回调并释放引擎。";
        spec.params = {arg("self"), arg("app").ann(fastapi)};
        spec.return_annotation = py::module_::import("typing").attr("AsyncGenerator")[py::make_tuple(none, none)];
        py::object generator = interop::make_function(std::move(spec), app_lifespan);
        c.attr("_lifespan", m.attr("asynccontextmanager")(generator));
    }

    c.staticmethod("_lifespan_check_admin_user", {}, app_check_admin_user,
        "开发模式下创建缺失的默认管理员账户。");
    c.staticmethod("_lifespan_check_database", {}, app_check_database,
        "开发模式下将各模型注册表的数据表同步到其数据库（只创建缺失的表）。");
    c.staticmethod("_init_engine", {}, app_init_engine, "初始化底层引擎组件。");
    c.staticmethod("_unload_engine", {}, app_unload_engine, "关闭 Redis 连接池与异步数据库引擎。",
        none);
    c.method("_router_load", {arg("self"), arg("controllers")}, app_router_load,
        "将 SecureRouter 路由挂载到 FastAPI 应用，其他类型的路由只给出警告。");
    c.method("_init_exception", {arg("self")}, app_init_exception, "注册全局异常处理器。");
    c.method("_init_router", {arg("self")}, app_init_router,
        "发现 varnolt_core 与已启用的 routers 配置中的 SecureRouter 并挂载。");
    c.staticmethod("_router_override_tags", {arg("router"), arg("new_tags")}, app_router_override_tags,
        "用给定的标签替换路由器中每个路由的标签。");
    c.classmethod("_init_print_banner", {arg("cls")}, app_print_banner, "打印应用启动横幅。");
    c.classmethod("_init_environment", {arg("cls")}, app_init_environment,
        "打印当前运行环境的关键信息。");
    c.method("_lifespan_services", {arg("self")}, app_lifespan_services,
        "启动服务：先初始化权限，再并发执行持久化等服务。", none);
    c.classmethod("_service_persistence", {arg("cls")}, app_service_persistence,
        "持久化相关的启动服务，预留给子类实现。", none);
    c.classmethod("_service_permission", {arg("cls")}, app_service_permission,
        "根据路由收集的授权初始化权限策略。", none);
    c.build();
}
