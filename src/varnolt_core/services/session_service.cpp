// varnolt_core.services.session_service: engines and database sessions by data-source name.
//
// Sessions are handed out by asynchronous generators: one session per generator, opened at
// the first advance, closed when the generator ends, and never committed, rolled back or
// flushed here. What the consumer leaves uncommitted is discarded by the close.
#include <interop/call.hpp>
#include <interop/interop.hpp>

#include <exception>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

interop::ModuleGlobals globals;

// SqlEngine(name, async_engine=<kind>)
py::object engine_of(py::handle name, bool asynchronous) {
    return interop::call_kw(globals(INTEROP_NAME("SqlEngine")), INTEROP_KWNAMES("async_engine"), name,
                            asynchronous ? Py_True : Py_False);
}

py::object get_async_engine(Args& a) { return engine_of(a[1], true); }

py::object get_engine(Args& a) { return engine_of(a[1], false); }

py::object get_auth_async_engine(Args& a) {
    return interop::call_method(a[0], INTEROP_NAME("get_async_engine"), INTEROP_NAME("Auth"));
}

py::object get_auth_engine(Args& a) {
    return interop::call_method(a[0], INTEROP_NAME("get_engine"), INTEROP_NAME("Auth"));
}

// One session on the named data source (the "Auth" shortcut when `name` is null), lent
// to the consumer for exactly one advance.
interop::AsyncGen session_generator(py::object cls, py::object name) {
    return interop::lend_context([cls, name]() {
        py::object engine = name ? interop::call_method(cls, INTEROP_NAME("get_async_engine"), name)
                                 : interop::call_method(cls, INTEROP_NAME("get_auth_async_engine"));
        return interop::call(globals(INTEROP_NAME("AsyncSession")), engine);
    });
}

interop::AsyncGen get_async_session(Args a) { return session_generator(a[0], a[1]); }

interop::AsyncGen get_auth_async_session(Args a) { return session_generator(a[0], py::object()); }

}  // namespace

VARNOLT_MODULE(session_service, m) {
    interop::PackageImports uses({
        "varnolt_core.engine.sql_engine",
    });
    globals.bind(m);

    m.attr("AsyncSession") =
        py::module_::import("sqlmodel.ext.asyncio.session").attr("AsyncSession");
    m.attr("SqlEngine") = uses("varnolt_core.engine.sql_engine").attr("SqlEngine");

    interop::ClassBuilder c(m, "SessionService",
                            "Engines and asynchronous database sessions by data-source name.");
    c.classmethod("get_async_engine", {arg("cls"), arg("database_config_name").str()},
                  get_async_engine, "The asynchronous engine of a data source.");
    c.classmethod("get_engine", {arg("cls"), arg("database_config_name").str()}, get_engine,
                  "The synchronous engine of a data source.");
    c.classmethod("get_async_session", {arg("cls"), arg("database_config_name").str()},
                  get_async_session,
                  "Yields one AsyncSession on the data source's engine; closes it at the end.");
    c.classmethod("get_auth_async_engine", {arg("cls")}, get_auth_async_engine,
                  "The asynchronous engine of the \"Auth\" data source.");
    c.classmethod("get_auth_engine", {arg("cls")}, get_auth_engine,
                  "The synchronous engine of the \"Auth\" data source.");
    c.classmethod("get_auth_async_session", {arg("cls")}, get_auth_async_session,
                  "Yields one AsyncSession on the \"Auth\" engine; closes it at the end.");
    c.build();
}
