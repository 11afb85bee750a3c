// varnolt_core.engine.sql_engine: the process-wide registry of SQL engines.
//
// For every enabled `storage.database` entry one asynchronous and one synchronous engine
// are kept under the entry's name (the data-source name). The registry is a singleton;
// its first construction loads it, and `SqlEngine(name, async_engine=...)` is the
// shortcut that hands out one engine of a data source.
//
// Both engines hide the bound parameters of a failed statement (its SQL text stays): the
// error of an insert would otherwise carry a password hash or a row's values into the
// log. A failure to connect carries the data source it concerns as `data_source_failure`,
// one line naming the source and its host (never credentials) with the driver's message,
// so that a start-up that cannot reach a database can say which one. SQLite connections
// enforce the foreign keys the schema declares, as the other databases do, and SQLite
// engines write date-times in the text form such databases usually hold. PostgreSQL's
// asynchronous connections store every date as given (sql_engine.dates.cpp); aiomysql
// engines write byte strings (mend_aiomysql_bytes). JSON columns keep every digit of their
// numbers, written and read (sql_engine.json.cpp). A value a column's type can't read (one
// another program stored) is read as stored rather than failing the statement
// (sql_engine.stored.cpp).
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/service_start.hpp>
#include <interop/lifecycle.hpp>
#include <interop/redact.hpp>

#include <Python.h>
#include <datetime.h>

#include <cstdio>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace sql_engine {
void store_exact_dates(py::handle sync_engine);  // sql_engine.dates.cpp
py::object json_serializer();                    // sql_engine.json.cpp
py::object json_deserializer();
void read_every_value(py::handle sync_engine);  // sql_engine.stored.cpp
void define_stored_readers(py::module_& m, py::handle stored_text_type);
void add_json_number(py::module_& m);
}

namespace {

interop::ModuleGlobals globals;

py::object lookup(py::object mapping, py::handle name);

// The class's own lookup methods: while `instance.<name>` still resolves to one of them
// (not replaced by a subclass or on the instance itself), the lookup is done here without
// another call.
interop::Original own_get_async_engine{"get_async_engine"};
interop::Original own_get_engine{"get_engine"};

py::object sql_engine_new(Args& a) {
    py::object cls = a[0];
    py::object name = a[1];
    py::object instance = interop::singleton_new(cls);
    if (name.is_none()) return instance;
    if (interop::truthy(a[2])) {
        if (own_get_async_engine.inherited_by_instance(instance)) {
            return lookup(interop::get(instance, INTEROP_NAME("_async_pools")), name);
        }
        return interop::call_method(instance, own_get_async_engine.name(), name);
    }
    if (own_get_engine.inherited_by_instance(instance)) {
        return lookup(interop::get(instance, INTEROP_NAME("_pools")), name);
    }
    return interop::call_method(instance, own_get_engine.name(), name);
}

// Where a data source is, for people: "host:port" of a server, the file of SQLite.
py::object address_of(py::handle url) {
    static interop::Cached make_url{"sqlalchemy.engine", "make_url"};
    py::object parsed = make_url()(url);
    if (interop::equals(parsed.attr("get_backend_name")(), "sqlite")) {
        py::object database = interop::attr(parsed, "database");
        return interop::truthy(database) ? database : py::object(py::str(":memory:"));
    }
    py::object host = interop::attr(parsed, "host");
    py::object port = interop::attr(parsed, "port");
    if (port.is_none()) return py::str(host);
    return interop::join_text({host, py::str(":"), port});
}

// A failed connection notes which data source it could not reach. The engine's dialect
// connects through `connect_noting_source` (functools.partial over the dialect's own
// `connect`, the data source's name and address): it runs after every do_connect listener,
// so an application's listener still adjusts the arguments (a rotated password or token
// in `cparams`) or connects by itself. The asynchronous drivers raise their own errors
// while connecting (asyncpg: OSError, TimeoutError, its server errors), which the engines'
// handle_error event never sees, so the note is made here, where every driver's error
// passes. An interop function, not a pybind11 one: the asynchronous engines run it inside
// a greenlet that switches away while the driver connects, and pybind11's per-thread
// argument bookkeeping does not survive that.
//
// connect_noting_source(connect, name, address, *cargs, **cparams)
py::object connect_noting_source(Args& a) {
    const py::object& name = a[1];
    const py::object& address = a[2];
    try {
        return a[0](*a[3], **a[4]);
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        py::object error = interop::exception_of(e);
        py::object type_name = interop::attr(py::type::handle_of(error), "__name__");
        py::object text = interop::first_line(interop::masked_text(py::str(error)));
        py::object cause = interop::truthy(text) ? interop::join_text({type_name, py::str(": "), text}) : type_name;
        py::object line =
            interop::join_text({py::str("数据源 "), name, py::str(" ("), address, py::str(") 无法连接: "), cause});
        interop::note(error, "data_source_failure", line);
        throw;
    }
}

// One per load, without a module: the engines hold it, and a function of the module would
// hold the module's namespace (whose clearing at exit runs the registry's destructor).
py::object make_connect_noting_source() {
    interop::FunctionSpec spec;
    spec.name = "connect_noting_source";
    spec.params = {arg("connect"), arg("name"), arg("address"), interop::varargs("cargs"),
                   interop::varkw("cparams")};
    return interop::make_function(std::move(spec), connect_noting_source);
}

void note_failed_connects(py::handle sync_engine, py::handle noting, py::handle name, py::handle url) {
    static interop::Cached partial{"functools", "partial"};
    py::object dialect = sync_engine.attr("dialect");
    dialect.attr("connect") = partial()(noting, dialect.attr("connect"), name, address_of(url));
}

// SQLite leaves the foreign keys a schema declares unenforced unless each connection asks
// for them: every new connection of a SQLite engine turns them on (a connect listener), so a
// delete that the schema restricts is refused and a key naming no row is not stored, as on
// the other databases. An interop function, like connect_noting_source: the asynchronous
// engine runs it inside a greenlet.
//
// enforce_foreign_keys(dbapi_connection, connection_record)
py::object enforce_foreign_keys(Args& a) {
    py::object cursor = a[0].attr("cursor")();
    try {
        cursor.attr("execute")(py::str("PRAGMA foreign_keys=ON"));
    } catch (py::error_already_set&) {
        cursor.attr("close")();
        throw;
    }
    cursor.attr("close")();
    return py::none();
}

py::object make_enforce_foreign_keys() {
    interop::FunctionSpec spec;
    spec.name = "enforce_foreign_keys";
    spec.params = {arg("dbapi_connection"), arg("connection_record")};
    return interop::make_function(std::move(spec), enforce_foreign_keys);
}

void enforce_sqlite_foreign_keys(py::handle sync_engine, py::handle listener) {
    static interop::Cached listen{"sqlalchemy.event", "listen"};
    if (!interop::is_text(sync_engine.attr("dialect").attr("name"), "sqlite")) return;
    listen()(sync_engine, py::str("connect"), listener);
}

// SQLite keeps a date-time as text. SQLAlchemy writes "YYYY-MM-DD HH:MM:SS.ffffff" (six
// zeros for a whole second); data loaded from elsewhere mostly holds "YYYY-MM-DD HH:MM:SS".
// The SQLite engines here write that form, with the fraction only when the time has one, so
// a column holds one form whoever wrote its rows. Such texts (the fraction of six digits
// when present) also order as their instants, and read back as the value written
// (datetime.fromisoformat). Conditions don't rely on the form: the query composer compares
// a normal form of the text on SQLite.
//
// store_sqlite_datetime(value): the text of a datetime (a date: its midnight); None stays None.
py::object store_sqlite_datetime(Args& a) {
    PyObject* v = a[0].ptr();
    if (v == Py_None) return py::none();
    if (!PyDate_Check(v)) {
        PyErr_SetString(PyExc_TypeError, "SQLite DateTime type only accepts Python datetime and date objects as input.");
        throw py::error_already_set();
    }
    int hour = 0, minute = 0, second = 0, micro = 0;
    if (PyDateTime_Check(v)) {
        hour = PyDateTime_DATE_GET_HOUR(v);
        minute = PyDateTime_DATE_GET_MINUTE(v);
        second = PyDateTime_DATE_GET_SECOND(v);
        micro = PyDateTime_DATE_GET_MICROSECOND(v);
    }
    char text[40];
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", PyDateTime_GET_YEAR(v),
                          PyDateTime_GET_MONTH(v), PyDateTime_GET_DAY(v), hour, minute, second);
    if (micro != 0) n += std::snprintf(text + n, sizeof text - n, ".%06d", micro);
    return interop::steal(PyUnicode_FromStringAndSize(text, n));
}

py::object make_store_sqlite_datetime() {
    interop::FunctionSpec spec;
    spec.name = "store_sqlite_datetime";
    spec.params = {arg("value")};
    return interop::make_function(std::move(spec), store_sqlite_datetime);
}

interop::Cached sqlite_datetime_type{"sqlalchemy.dialects.sqlite", "DATETIME"};
py::object g_store_sqlite_datetime;  // the bind processor, made once
py::object g_sqlite_datetime;        // the DATETIME type of the SQLite engines

// bind_processor(self, dialect): the form above, unless the type was given a storage format
// of its own, which stays the type's business.
py::object sqlite_datetime_bind_processor(Args& a) {
    py::handle base = sqlite_datetime_type();
    if (!interop::equal(interop::attr(a[0], "_storage_format"), interop::attr(base, "_storage_format")))
        return interop::call_method(base, "bind_processor", a[0].ptr(), a[1].ptr());
    return g_store_sqlite_datetime;
}

// A SQLite engine's dialect adapts SQLAlchemy's DateTime (and SQLite's own DATETIME) to the
// type that writes the form above: a setting of this engine's dialect alone, so engines made
// elsewhere keep SQLAlchemy's.
void store_sqlite_datetimes(py::handle sync_engine) {
    static interop::Cached date_time{"sqlalchemy", "DateTime"};
    py::object dialect = sync_engine.attr("dialect");
    if (!interop::is_text(dialect.attr("name"), "sqlite")) return;
    // a copy: the mapping read is the dialect class's, shared by every engine
    py::object colspecs = interop::steal(PyDict_Copy(py::object(dialect.attr("colspecs")).ptr()));
    if (PyDict_SetItem(colspecs.ptr(), date_time().ptr(), g_sqlite_datetime.ptr()) < 0) throw py::error_already_set();
    dialect.attr("colspecs") = colspecs;
}

// aiomysql writes a bytes parameter through PyMySQL's escape_bytes_prefixed, which PyMySQL
// 1.2 no longer has (a placeholder text stands in its place): every bytes value sent through
// an aiomysql engine would fail with "'str' object is not callable". PyMySQL 1.2's own
// escape_bytes writes the literal it wrote (_binary X'...'), so it takes that place.
void mend_aiomysql_bytes(py::handle sync_engine) {
    if (!interop::is_text(sync_engine.attr("dialect").attr("driver"), "aiomysql")) return;
    py::module_ connection = py::module_::import("aiomysql.connection");
    if (PyCallable_Check(py::object(connection.attr("escape_bytes_prefixed")).ptr())) return;
    connection.attr("escape_bytes_prefixed") = py::module_::import("pymysql.converters").attr("escape_bytes");
}

py::object sql_engine_load(Args& a) {
    py::object self = a[0];
    py::dict async_pools;
    py::dict pools;
    self.attr("_async_pools") = async_pools;
    self.attr("_pools") = pools;
    py::object noting = make_connect_noting_source();
    py::object foreign_keys = make_enforce_foreign_keys();
    // JSON columns keep every digit of their numbers, both ways (sql_engine.json.cpp)
    py::object store_json = sql_engine::json_serializer();
    py::object read_json = sql_engine::json_deserializer();

    py::object logging = globals("logging");
    logging.attr("debug_line")();
    logging.attr("debug")(py::str("加载: .yaml - storage - database"));

    py::object entries = globals("HostConfig").attr("storage").attr("database");
    for (py::handle entry : entries) {
        if (!interop::truthy(entry.attr("enabled"))) {
            interop::start_up_warning(logging)(interop::join_text(
                {py::str("database 禁用 name: "), entry.attr("name"),
                 py::str(" 如需启用，请设置 enabled: true ")}));
            continue;
        }
        py::object name = entry.attr("name");
        py::object echo = entry.attr("echo");
        py::object connect_args = entry.attr("connect_args");
        // the asynchronous engine's own driver arguments when its driver differs
        py::object async_connect_args = entry.attr("get_async_connect_args")();
        // pool sizing keys given in the settings, the same for both engines of the source
        py::dict pool_options = entry.attr("get_pool_options")();
        logging.attr("debug_line")();
        logging.attr("debug")(interop::join_text(
            {py::str("数据源 载入 name: "), name, py::str("  - 日志"),
             py::str(interop::truthy(echo) ? "启用" : "抑制")}));

        py::object async_url = entry.attr("get_async_url")();
        logging.attr("debug")(interop::join_text(
            {py::str("异步请求 url: "), interop::masked_url(async_url), py::str(" ")}));
        py::object async_engine = globals("create_async_engine")(
            async_url, py::arg("connect_args") = async_connect_args, py::arg("echo") = echo,
            py::arg("hide_parameters") = true, py::arg("json_serializer") = store_json,
            py::arg("json_deserializer") = read_json, **pool_options);
        note_failed_connects(async_engine.attr("sync_engine"), noting, name, async_url);
        enforce_sqlite_foreign_keys(async_engine.attr("sync_engine"), foreign_keys);
        store_sqlite_datetimes(async_engine.attr("sync_engine"));
        sql_engine::store_exact_dates(async_engine.attr("sync_engine"));
        sql_engine::read_every_value(async_engine.attr("sync_engine"));
        mend_aiomysql_bytes(async_engine.attr("sync_engine"));
        async_pools[name] = async_engine;

        py::object url = entry.attr("get_url")();
        logging.attr("debug")(interop::join_text(
            {py::str("同步请求 url: "), interop::masked_url(url), py::str(" ")}));
        logging.attr("debug")(interop::join_text(
            {py::str("请求参数 args: "), interop::masked_mapping(connect_args), py::str(" ")}));
        if (!async_connect_args.is(connect_args)) {
            logging.attr("debug")(interop::join_text(
                {py::str("异步请求参数 args: "), interop::masked_mapping(async_connect_args), py::str(" ")}));
        }
        py::object engine = globals("create_engine")(url, py::arg("connect_args") = connect_args,
                                                     py::arg("echo") = echo, py::arg("hide_parameters") = true,
                                                     py::arg("json_serializer") = store_json,
                                                     py::arg("json_deserializer") = read_json, **pool_options);
        note_failed_connects(engine, noting, name, url);
        enforce_sqlite_foreign_keys(engine, foreign_keys);
        store_sqlite_datetimes(engine);
        sql_engine::read_every_value(engine);
        pools[name] = engine;
    }
    return py::none();
}

py::object lookup(py::object mapping, py::handle name) { return interop::get_item(mapping, name); }

py::object sql_engine_get_async_engine(Args& a) {
    return lookup(interop::get(a[0], INTEROP_NAME("_async_pools")), a[1]);
}

py::object sql_engine_get_engine(Args& a) {
    return lookup(interop::get(a[0], INTEROP_NAME("_pools")), a[1]);
}

py::object sql_engine_support_schema(Args& a) {
    py::object engine = lookup(interop::attr(a[0], "_pools"), a[1]);
    py::object dialect = engine.attr("dialect").attr("name");
    return py::bool_(!dialect.equal(py::str("sqlite")));
}

py::object sql_engine_close(Args& a) {
    py::object pools = a[0].attr("_pools");
    py::list engines(pools.attr("values")());
    for (py::handle engine : engines) engine.attr("dispose")();
    pools.attr("clear")();
    return py::none();
}

interop::Coro sql_engine_async_close(Args a) {
    py::object self = a[0];
    py::list disposals;
    for (py::handle engine : self.attr("_async_pools").attr("values")()) {
        disposals.append(engine.attr("dispose")());
    }
    if (py::len(disposals) > 0) {
        py::object gather = globals("asyncio").attr("gather");
        co_await py::object(gather(*disposals));
    }
    self.attr("_async_pools").attr("clear")();
    co_return py::object(py::none());
}

py::object sql_engine_del(Args& a) {
    interop::close_for_del(a[0], "SqlEngine.__del__ 同步资源关闭异常: ", globals);
    return py::none();
}

}  // namespace

VARNOLT_MODULE(sql_engine, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
        "varnolt_core.utils.stored_answers",
    });
    globals.bind(m);

    m.attr("asyncio") = py::module_::import("asyncio");
    m.attr("create_async_engine") =
        py::module_::import("sqlalchemy.ext.asyncio").attr("create_async_engine");
    m.attr("create_engine") = py::module_::import("sqlmodel").attr("create_engine");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");
    m.attr("logging") = uses("varnolt_core.logger.logging_").attr("logging");

    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g_store_sqlite_datetime = make_store_sqlite_datetime();
    interop::detail::release_at_exit([] { g_store_sqlite_datetime = py::object(); });
    {
        interop::ClassBuilder t(m, "SqliteDateTime",
                                "SQLite's DATETIME as the SQLite engines write it: "
                                "\"YYYY-MM-DD HH:MM:SS\", with \".ffffff\" only when the time has a fraction.",
                                py::make_tuple(sqlite_datetime_type()));
        t.method("bind_processor", {arg("self"), arg("dialect")}, sqlite_datetime_bind_processor);
        g_sqlite_datetime = t.build();
        interop::detail::release_at_exit([] { g_sqlite_datetime = py::object(); });
    }

    sql_engine::define_stored_readers(m, uses("varnolt_core.utils.stored_answers", "StoredText"));
    sql_engine::add_json_number(m);

    interop::ClassBuilder c(m, "SqlEngine",
                            "Process-wide registry of the SQL engines of every enabled data source.");
    interop::add_singleton_attrs(c);
    c.staticmethod("__new__",
                   {arg("cls"), arg("name").str().or_none().def(py::none()),
                    arg("async_engine").def(py::bool_(true))},
                   sql_engine_new);
    c.method("_load", {arg("self")}, sql_engine_load,
             "Creates the engines of every enabled storage.database entry.");
    c.method("get_async_engine", {arg("self"), arg("name").str()}, sql_engine_get_async_engine,
             "The asynchronous engine of a data source.");
    c.method("get_engine", {arg("self"), arg("name").str()}, sql_engine_get_engine,
             "The synchronous engine of a data source.");
    c.method("support_schema", {arg("self"), arg("name").str()}, sql_engine_support_schema,
             "False when the data source is SQLite (no schemas), true otherwise.");
    c.method("close", {arg("self")}, sql_engine_close,
             "Disposes the synchronous engines and forgets them.");
    c.method("async_close", {arg("self")}, sql_engine_async_close,
             "Disposes the asynchronous engines concurrently and forgets them.");
    c.method("__del__", {arg("self")}, sql_engine_del);
    py::object cls = c.build();
    own_get_async_engine.remember(cls);
    own_get_engine.remember(cls);
}
