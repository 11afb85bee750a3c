// varnolt_core.config.runtime_config: names used by generated packages at run time.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

#include <pybind11/pybind11.h>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// The schema name itself when it is true, otherwise None.
py::object schema_or_none(Args& a) {
    // a[0] is the class, so a[1] is schema_name; a false value such as None or an empty text gives
    // None, and a true one is returned as given.
    return interop::truthy(a[1]) ? a[1] : py::none();
}

// a[1] is engine_name, returned unchanged; schema_name (a[2]) is accepted but never consulted.
py::object get_engine_name_impl(Args& a) { return a[1]; }

const char* kRuntimeConfigDoc =
    "Run-time resolver of the names written into generated code: the database schema used\n"
    "by the table models, the logical schema used by the controller layer, and the final\n"
    "form of the engine name.\n"
    "\n"
    "The current behaviour is placeholder logic; it can later be extended to\n"
    "multi-tenancy, environment isolation or dynamic routing.\n";

}  // namespace

VARNOLT_MODULE(runtime_config, m) {
    interop::ClassBuilder c(m, "RuntimeConfig", kRuntimeConfigDoc);
    // Both schema resolvers share schema_or_none, so they give the same result for the same
    // schema_name.
    c.classmethod("get_sqlmodel_schema", {arg("cls"), arg("schema_name")}, schema_or_none,
                  "Database schema of the table models: schema_name when it is set, otherwise None.");
    c.classmethod("get_controller_schema", {arg("cls"), arg("schema_name")}, schema_or_none,
                  "Logical schema of the controller layer: schema_name when it is set, otherwise None.");
    // get_engine_name_impl reads position 1, so engine_name must stay the first argument after
    // cls.
    c.classmethod("get_engine_name", {arg("cls"), arg("engine_name"), arg("schema_name")},
                  get_engine_name_impl, "Engine name to use: engine_name unchanged.");
    // The built class is not kept: unlike ConfigLoader, no method here needs to look itself up
    // through it.
    c.build();
}
