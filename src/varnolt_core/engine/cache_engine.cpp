// varnolt_core.engine.cache_engine: the process-wide registry of Redis connection pools.
//
// One redis-py ConnectionPool per enabled `storage.redis` entry (the first entry of a name
// wins); `get_connection` hands out a fresh synchronous client on the named pool.
// Pool options may hold a password, so they are never logged.
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/service_start.hpp>
#include <interop/lifecycle.hpp>
#include <interop/redact.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// Module-wide lookup bound to this module in the init function below; `globals("x")` reads the
// attribute `x` set there (logging, HostConfig, redis).
interop::ModuleGlobals globals;

// Replaces `_pools` with a new empty dict before reading the configuration, so each `_load`
// rebuilds the registry from `storage.redis` alone.
py::object cache_engine_load(Args& a) {
    py::object self = a[0];
    py::dict pools;
    self.attr("_pools") = pools;

    py::object logging = globals("logging");
    logging.attr("debug_line")();
    logging.attr("debug")(py::str("加载: .yaml - storage - redis"));
    logging.attr("debug_line")();

    py::object entries = globals("HostConfig").attr("storage").attr("redis");
    for (py::handle entry : entries) {
        // A disabled entry only logs a start-up warning and gets no pool, so `get_connection`
        // later raises KeyError for its name.
        if (!interop::truthy(entry.attr("enabled"))) {
            interop::start_up_warning(logging)(interop::join_text(
                {py::str("redis 禁用 name: "), entry.attr("name"),
                 py::str(" 如需启用，请设置 enabled: true")}));
            continue;
        }
        // Works on a copy so the configured `kwargs` mapping is left unchanged; the entry's own
        // host, port and db then override any same-named keys. Example: kwargs {"host": "a",
        // "decode_responses": True} with host "b" gives options {"host": "b", "decode_responses":
        // True, "port": …, "db": …}.
        py::object options = entry.attr("kwargs").attr("copy")();
        py::object host = entry.attr("host");
        py::object port = entry.attr("port");
        py::object db = entry.attr("db");
        options[py::str("host")] = host;
        options[py::str("port")] = port;
        options[py::str("db")] = db;

        py::object name = entry.attr("name");
        // On a dict this tests the keys, so a later entry with a name already registered is
        // skipped; -1 means the test itself raised.
        int known = PySequence_Contains(pools.ptr(), name.ptr());
        if (known < 0) throw py::error_already_set();
        if (known) continue;

        // Only host, port and db are logged, never `options`.
        logging.attr("debug")(interop::join_text(
            {py::str("redis 载入 name: "), name, py::str(" -> host="), host, py::str(", port="),
             port, py::str(", db="), db}));
        pools[name] = globals("redis").attr("ConnectionPool")(**options);
    }
    return py::none();
}

// Looks the name up in `_pools`; any lookup error other than KeyError propagates as it is.
py::object cache_engine_get_connection(Args& a) {
    py::object name = a[1];
    PyObject* pool = PyObject_GetItem(interop::get(a[0], INTEROP_NAME("_pools")).ptr(), name.ptr());
    if (pool == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        // Captures the pending KeyError so the friendlier KeyError raised next carries it as its
        // context.
        py::error_already_set missing;
        py::object message = interop::join_text(
            {py::str("Redis 配置 '"), name,
             py::str("' 未启用或不存在，请检查 host_config.yaml 中 storage.redis 配置")});
        interop::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_KeyError)(message),
                                    interop::exception_of(missing));
    }
    // PyObject_GetItem returned a new reference, which `owned` now takes over.
    py::object owned = py::reinterpret_steal<py::object>(pool);
    // Each call builds a new `redis.Redis` client; clients made for the same name share that one
    // pool.
    return interop::call_kw(interop::get(globals(INTEROP_NAME("redis")), INTEROP_NAME("Redis")),
                            INTEROP_KWNAMES("connection_pool"), owned);
}

py::object cache_engine_close(Args& a) {
    // Copies the values into a list before disconnecting; the pools stay in `_pools`.
    py::list pools(a[0].attr("_pools").attr("values")());
    for (py::handle pool : pools) {
        try {
            pool.attr("disconnect")();
        } catch (py::error_already_set& e) {
            // Ordinary failures are logged so the remaining pools are still disconnected; any
            // other exception is re-raised and ends the loop.
            if (!interop::is_ordinary(e)) throw;
            globals("logging").attr("warning")(interop::join_text(
                {py::str("关闭 Redis 连接池时发生异常: "), interop::exception_of(e)}));
        }
    }
    return py::none();
}

py::object cache_engine_del(Args& a) {
    // Delegates to `interop::close_for_del`, passing the message prefix and the `_pools` attribute
    // name.
    interop::close_for_del(a[0], "CacheEngine.__del__ 清理异常: ", globals, "_pools");
    return py::none();
}

}  // namespace

VARNOLT_MODULE(cache_engine, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
    });
    // Bound before the attributes below are set, because the methods read them through `globals`.
    globals.bind(m);

    m.attr("threading") = py::module_::import("threading");
    m.attr("redis") = py::module_::import("redis");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");
    m.attr("logging") = uses("varnolt_core.logger.logging_").attr("logging");

    interop::ClassBuilder c(m, "CacheEngine",
                            "Process-wide registry of the Redis connection pools.");
    // Singleton attributes plus `singleton_new_method` as `__new__` make `CacheEngine()` hand out
    // one shared instance.
    interop::add_singleton_attrs(c);
    c.staticmethod("__new__", {arg("cls")}, interop::singleton_new_method);
    c.method("_load", {arg("self")}, cache_engine_load,
             "Creates one pool for every enabled storage.redis entry (first of a name wins).");
    c.method("get_connection", {arg("self"), arg("pool_name").str()},
             cache_engine_get_connection, "A new Redis client on the named pool.");
    c.method("close", {arg("self")}, cache_engine_close,
             "Disconnects every pool; the pools stay registered.");
    c.method("__del__", {arg("self")}, cache_engine_del);
    c.build();
}
