// varnolt_core.app.service_host: the application object.
//
// The start script constructs one Application, registers its start-up and shut-down
// handlers, calls run() and hands Application.fastapi to an ASGI server, which then drives
// the lifespan. run() builds the web application, calls the start-up handlers, opens the
// engine singletons, mounts the guarded routers of the core package and of the configured
// router packages, and installs the error mapping. The lifespan does the start-up work
// (prepare()): it brings the tables and the default administrators into place in
// development mode (production checks that they are there and safe), initialises the policy
// from the routers' grants and, on the way out (also after a failed start), runs the
// shut-down handlers and releases the Redis pools and the asynchronous SQL engines. The
// start-up work is done once per start of a service: a start script that runs several
// workers calls prepare() itself before it starts them and builds theirs with
// prepared=True, whose lifespan only loads the stored policy.
//
// Every step is looked up on the instance when it runs, so a subclass replaces a step by
// overriding it. Module globals are read at call time, so tests can replace them.
#include <interop/interop.hpp>
#include <interop/redact.hpp>

#include <algorithm>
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
PyObject* g_host_config = nullptr;  // varnolt_core.config.host_config: where a setting comes from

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

// ---------------------------------------------------------------------------------------
// A start that fails: one line
// ---------------------------------------------------------------------------------------
//
// A failure while the application is built or while the start-up work runs carries, as
// `startup_failure`, the one line that reports it: the configuration file and key it comes
// from, the value (credentials masked) and why it can't be used. The start script logs that
// line (the traceback goes to the debug log); `describe_failure` finds it.

// "<file>: Ambervale.<path>" of a location below the root section (keys and list positions).
py::object located(py::tuple loc) {
    return interop::attr(g_host_config, "HostConfigLoader").attr("locate")(loc);
}

// "<Type>: <the first line of its text>", credentials masked.
py::object error_summary(py::handle error) {
    py::object type_name = interop::attr(py::type::handle_of(error), "__name__");
    py::object text = interop::first_line(interop::masked_text(py::str(error)));
    if (!truthy(text)) return type_name;
    return interop::join_text({type_name, py::str(": "), text});
}

void note_failure(py::handle error, const std::vector<py::object>& pieces) {
    interop::note(error, "startup_failure", interop::join_text(pieces, ": "));
}

// Raises `type(text)` carrying the one line `pieces`.
[[noreturn]] void refuse_start(PyObject* type, py::handle text, const std::vector<py::object>& pieces) {
    py::object error = py::reinterpret_borrow<py::object>(type)(text);
    note_failure(error, pieces);
    interop::reraise(error);
}

py::tuple loc_of(std::initializer_list<py::object> parts) {
    py::tuple loc(parts.size());
    size_t i = 0;
    for (const py::object& part : parts) loc[i++] = part;
    return loc;
}

// describe_failure(error): the one line of a failed start.
py::object app_describe_failure(Args& a) {
    // the error itself, then what it was raised from or during, as far as it goes
    py::object seen = py::set();
    py::object error = a[0];
    while (!error.is_none() && !interop::contains(seen, py::int_(reinterpret_cast<uintptr_t>(error.ptr())))) {
        seen.attr("add")(py::int_(reinterpret_cast<uintptr_t>(error.ptr())));
        for (const char* name : {"startup_failure", "data_source_failure"}) {
            py::object line = py::getattr(error, name, py::none());
            if (PyUnicode_Check(line.ptr())) return line;
        }
        py::object cause = py::getattr(error, "__cause__", py::none());
        error = cause.is_none() ? py::getattr(error, "__context__", py::none()) : cause;
    }
    return error_summary(a[0]);
}

// Whether the start-up work of this start is done by another process (Application(prepared=True));
// an instance of a subclass whose __init__ skipped ours does it itself.
bool is_prepared(py::handle self) { return truthy(py::getattr(self, "prepared", py::bool_(false))); }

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
    interop::set_attr(self, "prepared", py::bool_(truthy(a[1])));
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
    // "secrets/dev.yaml: Ambervale.auth.token_jwt_secret_key is ...": the file and the key
    logger().attr("warning")(interop::join_text(
        {located(loc_of({py::str("auth"), py::str("token_jwt_secret_key")})), py::str(" "), problem,
         py::str(": production start-up refuses it")}));
}

py::object app_run(Args& a) {
    py::handle self = a[0];
    // said once per start of the service: by the process that does the start-up work
    if (!is_prepared(self)) warn_of_signing_key();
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

// The engines of the data sources could not be built: each URL is built into an engine of
// its own (nothing connects) until one fails, and that entry's key is noted on `error`.
void locate_engine_failure(py::handle error) {
    static interop::Cached create_engine{"sqlalchemy", "create_engine"};
    static interop::Cached create_async_engine{"sqlalchemy.ext.asyncio", "create_async_engine"};
    py::list entries(globals("HostConfig").attr("storage").attr("database"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object entry = entries[i];
        if (!truthy(entry.attr("enabled"))) continue;
        for (const char* key : {"url", "async_url"}) {
            bool is_async = key[0] == 'a';
            try {
                py::object url = entry.attr(is_async ? "get_async_url" : "get_url")();
                py::object connect_args = is_async ? entry.attr("get_async_connect_args")() : entry.attr("connect_args");
                py::dict pool_options = entry.attr("get_pool_options")();
                py::handle factory = is_async ? create_async_engine() : create_engine();
                factory(url, py::arg("connect_args") = connect_args, **pool_options);
            } catch (py::error_already_set& e) {
                if (!interop::is_ordinary(e)) throw;
                py::object value = interop::masked_text(entry.attr(key));
                py::tuple loc = loc_of({py::str("storage"), py::str("database"), py::int_(i), py::str(key)});
                note_failure(error, {located(loc), value, error_summary(interop::exception_of(e))});
                return;
            }
        }
    }
}

// A setting's value as its YAML reads: false, null, else its text.
py::object yaml_text(py::handle value) {
    if (value.ptr() == Py_False) return py::str("false");
    if (value.ptr() == Py_True) return py::str("true");
    if (value.is_none()) return py::str("null");
    return py::str(value);
}

// The accounts and the policy live in the data source "Auth": without an enabled entry of
// that name the policy engine can't be built and no login could work, so the start stops
// here, before any engine is built, naming the entry (or the list that lacks it).
void require_policy_source() {
    py::list entries(globals("HostConfig").attr("storage").attr("database"));
    Py_ssize_t disabled = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        py::object entry = entries[i];
        if (!interop::equals(entry.attr("name"), kPolicySource)) continue;
        if (truthy(entry.attr("enabled"))) return;
        disabled = i;
    }
    py::str why("the data source Auth holds the accounts and the policy table; the service can't start without it");
    py::object storage = py::str("storage");
    py::object database = py::str("database");
    std::vector<py::object> line;
    if (disabled >= 0) {
        py::object enabled = py::object(entries[disabled]).attr("enabled");
        line = {located(loc_of({storage, database, py::int_(disabled), py::str("enabled")})), yaml_text(enabled), why};
    } else {
        // the file that sets the list, and the entry it lacks
        line = {interop::join_text({located(loc_of({storage, database})), py::str("[name=Auth]")}),
                py::str("missing"), why};
    }
    // the error's own text is the line too: an application served without a start script
    // shows it in the traceback
    refuse_start(PyExc_LookupError, interop::join_text(line, ": "), line);
}

py::object app_init_engine(Args&) {
    require_policy_source();
    globals("CacheEngine")();
    try {
        globals("SqlEngine")();
    } catch (py::error_already_set& e) {
        if (interop::is_ordinary(e)) locate_engine_failure(e.value());
        throw;
    }
    globals("FileStore")();
    try {
        globals("PermissionEngine")();
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        py::object model = globals("CoreUtil").attr("get_config_path")().attr("joinpath")("casbin", "model.conf");
        if (!truthy(model.attr("is_file")())) {
            note_failure(e.value(), {py::str("casbin/model.conf"), py::str(model),
                                     py::str("the policy model file is missing from the configuration directory")});
        }
        throw;
    }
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

// The names of the enabled data sources.
py::set configured_sources() {
    py::set names;
    for (py::handle entry : globals("HostConfig").attr("storage").attr("database")) {
        if (truthy(entry.attr("enabled"))) names.add(entry.attr("name"));
    }
    return names;
}

py::object app_init_router(Args& a) {
    py::handle self = a[0];
    debug("加载: .yaml - routers ");

    // (entry, its position in the routers setting; None for the core package)
    py::list packages;
    packages.append(py::make_tuple(globals("RouterConfigSetting")(py::arg("name") = py::str("varnolt_core")), py::none()));
    py::list entries(globals("HostConfig").attr("routers"));
    // warnings of the start: said by the process that does the start-up work
    py::object warning = is_prepared(self) ? logger().attr("debug") : logger().attr("warning");
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(entries.ptr()); ++index) {
        py::object entry = entries[index];
        py::object name = entry.attr("name");
        if (interop::equals(name, "varnolt_core")) {
            warning(interop::join_text({py::str("name -> "), name, py::str(" - 默认加载项，无需配置 ")}));
            continue;
        }
        if (!truthy(entry.attr("enabled"))) {
            warning(interop::join_text(
                {py::str("router 禁用 name: "), name, py::str(" 如需启用，请设置 enabled: true ")}));
            continue;
        }
        packages.append(py::make_tuple(entry, py::int_(index)));
    }

    py::list mounts;
    py::object secure_router = globals("SecureRouter");
    py::set sources = configured_sources();
    for (py::handle package : packages) {
        py::object entry = package[py::int_(0)];
        py::object index = package[py::int_(1)];
        py::object name = entry.attr("name");
        py::object prefix = entry.attr("prefix");
        py::object tags = entry.attr("tags");
        // where a configured package is named: "base.yaml: Ambervale.routers[name=x].name"
        auto where = [&] {
            return located(loc_of({py::str("routers"), index, py::str("name")}));
        };
        debug(interop::join_text({py::str("name -> "), name, py::str(" - prefix: "), prefix,
                                  py::str(" - tags: "), tags}));
        py::object found;
        try {
            found = globals("ClassScanner").attr("find_classes_instances")(
                py::arg("package_name") = name, py::arg("base_class") = secure_router,
                py::arg("predicate") = py::none());
        } catch (py::error_already_set& e) {
            if (interop::is_ordinary(e) && !index.is_none())
                note_failure(e.value(), {where(), name, error_summary(e.value())});
            throw;
        }
        long count = 0;
        for (py::handle item : found.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object router = pair[1];
            // a data source the router reads that no enabled entry provides would fail
            // every request it serves
            py::object source = py::getattr(router, "db_config", py::none());
            if (truthy(source) && !interop::contains(sources, source)) {
                py::object why = interop::join_text({py::str("router "), pair[0], py::str(" uses the data source "),
                                                     py::repr(source), py::str(", which Ambervale.storage.database "
                                                                              "does not configure (or has disabled)")});
                py::object place = index.is_none() ? located(loc_of({py::str("storage"), py::str("database")})) : where();
                refuse_start(PyExc_LookupError, why, {place, name, why});
            }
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
        // A package of models only (or of nothing yet) is a valid entry: nothing of it is
        // mounted, and the database step still looks for its model registries.
        if (count == 0 && !index.is_none()) {
            warning(interop::join_text({where(), name,
                                        py::str("the package holds no SecureRouter; nothing of it is mounted")},
                                       ": "));
        }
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
        py::object level = is_prepared(self) ? logger().attr("debug") : logger().attr("warning");
        level(py::arg("message") = interop::join_text(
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

// The start-up work (tables, administrators, policy), run while every other server process
// of this service that does it waits: their table creation, administrator accounts and
// policy rebuild would otherwise interleave.
Coro app_prepare(Args a) {
    py::object self = a[0];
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

// A process of a service whose start-up work is done: the stored policy is loaded and
// nothing is written.
Coro start_prepared(py::object self) {
    debug_line();
    py::object service = globals("PermissionService")();
    co_await py::object(interop::attr(service, "load")());
    py::object persistence = call_method(self, "_service_persistence");
    if (truthy(persistence)) co_await persistence;
    co_return py::object(py::none());
}

interop::AsyncGen app_lifespan(Args a) {
    py::object self = a[0];
    py::object app = a[1];
    std::exception_ptr failure;
    try {
        if (is_prepared(self)) {
            co_await start_prepared(self);
        } else {
            co_await py::object(call_method(self, "prepare"));
        }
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

// Production creates no tables: those the models need and the data sources lack stop the
// start, named in one line, with how they are made.
Coro refuse_missing_tables(py::list registries) {
    std::vector<py::object> missing;
    for (py::handle registry : registries) {
        py::object engine_name = interop::attr(registry, "engine_name");
        py::object absent = co_await py::object(interop::call(
            globals("DatabaseChecker").attr("missing_tables"), interop::attr(registry, "metadata"), engine_name));
        for (py::handle table : absent) {
            py::object named = interop::join_text({table, py::str(" ("), engine_name, py::str(")")});
            if (std::find_if(missing.begin(), missing.end(), [&](const py::object& seen) { return seen.equal(named); }) ==
                missing.end())
                missing.push_back(named);
        }
    }
    if (missing.empty()) co_return py::object(py::none());
    py::object why = interop::join_text(
        {py::str("the database lacks the tables "), interop::join_text(missing, ", "),
         py::str("; production creates no tables: start the service once in development mode "
                 "(environment.model: dev) on these data sources, which creates them")});
    refuse_start(PyExc_RuntimeError, why, {why});
}

Coro app_check_database(Args) {
    bool dev = is_dev_mode();
    debug_line();
    debug("搜索 varnolt_core 的数据源....");
    py::list registries;
    registries.append(interop::attr(g_portal_auth, "auth_registry"));
    registries.append(interop::attr(g_portal_enum, "enum_registry"));
    if (dev) {
        for (py::handle registry : registries) co_await check_registry(py::reinterpret_borrow<py::object>(registry));
    }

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
            py::object registry = py::reinterpret_borrow<py::tuple>(item)[1];
            if (dev) {
                co_await check_registry(registry);
            } else {
                registries.append(registry);
            }
        }
    }
    if (!dev) co_await refuse_missing_tables(registries);
    co_return py::object(py::none());
}

// Whether the password hash `hashed` of a stored account accepts a password the example
// ships (anyone who read the example could log in with it).
Coro accepts_shipped_password(py::object hashed) {
    if (!truthy(hashed)) co_return py::object(py::bool_(false));
    for (py::handle password : interop::attr(g_settings, "EXAMPLE_ADMIN_PASSWORDS")) {
        py::object checking = interop::offload(globals("IdentityService").attr("verify_password"), password, hashed);
        py::object accepted = co_await checking;
        if (truthy(accepted)) co_return py::object(py::bool_(true));
    }
    co_return py::object(py::bool_(false));
}

// A default administrator that still accepts a shipped password: production refuses to
// start, development says so (once per start of the service, which is when this runs),
// naming the setting to change: the configured password the account was just created with
// (`configured`), or the account's entry.
void shipped_password_found(py::handle admin, bool dev, bool configured = false) {
    py::object why = interop::join_text({py::str("the account "), admin,
                                         py::str(" (auth.default_admin_users) accepts a password the example ships")});
    if (dev) {
        py::object where = located(loc_of({py::str("auth"), py::str(configured ? "default_admin_password"
                                                                              : "default_admin_users")}));
        logger().attr("warning")(
            interop::join_text({where, py::str(": "), why, py::str(": production start-up refuses it")}));
        return;
    }
    refuse_start(PyExc_RuntimeError, why,
                 {located(loc_of({py::str("auth"), py::str("default_admin_users")})), py::str(admin),
                  interop::join_text({why, py::str("; give it a password of its own before a production start")})});
}

// The configured initial password is one the example ships: production refuses it.
void check_configured_password() {
    py::object password = py::getattr(globals("HostConfig").attr("auth"), "default_admin_password", py::none());
    if (!truthy(password) || !interop::contains(interop::attr(g_settings, "EXAMPLE_ADMIN_PASSWORDS"), password)) return;
    py::str why("is a password the example ships; production needs a password of its own");
    refuse_start(PyExc_RuntimeError, why,
                 {located(loc_of({py::str("auth"), py::str("default_admin_password")})), why});
}

// Production creates no accounts: a configured administrator without one is said once
// per start (registration refuses the name, so nobody else takes it meanwhile).
void missing_admins_found(const py::list& missing) {
    if (missing.empty()) return;
    py::str why("no such account (production creates none; registration refuses the name): create it by "
                "starting once in development mode on this database");
    logger().attr("warning")(interop::join_text(
        {located(loc_of({py::str("auth"), py::str("default_admin_users")})), py::str(": "),
         py::str(", ").attr("join")(missing), py::str(": "), why}));
}

Coro create_admin_users(py::object db, bool dev) {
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
    py::list missing;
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
            py::object shipped = co_await accepts_shipped_password(py::getattr(found, "pass_word", py::none()));
            if (truthy(shipped)) shipped_password_found(admin, dev);
            continue;
        }
        if (!dev) {  // production creates no accounts
            missing.append(interop::format_of(admin));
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
        if (interop::contains(interop::attr(g_settings, "EXAMPLE_ADMIN_PASSWORDS"), password))
            shipped_password_found(admin, dev, true);
    }
    missing_admins_found(missing);
    co_await py::object(db.attr("commit")());
    co_return py::object(py::none());
}

Coro app_check_admin_user(Args) {
    bool dev = is_dev_mode();
    // development says it of the account it creates with that password
    if (!dev) check_configured_password();
    py::object sessions = globals("SessionService").attr("get_auth_async_session")();
    py::object db = co_await py::object(interop::attr(sessions, "__anext__")());
    std::exception_ptr failure;
    try {
        co_await create_admin_users(db, dev);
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
    g_host_config = uses("varnolt_core.config.host_config").release().ptr();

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
    c.method("__init__", {arg("self"), interop::kwonly("prepared").def(py::bool_(false))}, app_init,
        "初始化应用核心组件。\n\n"
        "prepared=True: the start-up work of this start of the service (tables, default administrators, "
        "policy rebuild or comparison) has been done by another process, as the start script's supervisor "
        "does it before it starts its workers; the lifespan then loads the stored policy and writes nothing, "
        "and run() says none of the start-up warnings again. The default (False) does the work in the "
        "lifespan, taking turns with the other processes of the service.");
    c.method("run", {arg("self")}, app_run, "");
    c.method("prepare", {arg("self")}, app_prepare,
        "The start-up work once: tables and default administrators (development mode; production checks "
        "that the tables exist and that no default administrator accepts a shipped password), then the "
        "policy rebuild, comparison or load. Holds the start-up lock of the data source \"Auth\" meanwhile. "
        "Needs run() first (engines and routers).", none);
    c.staticmethod("describe_failure", {arg("error")}, app_describe_failure,
        "The one line that reports a failed start: the configuration file, key and value noted on the "
        "error (or on what it was raised from), else its type and first line, credentials masked.");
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
