// varnolt_core.portal_enum.controller_table.t_choice_schema: the guarded router over the enumeration
// table "t_choice_schema", built by the generic table controller under "/v1/enums/schema".
#include <interop/interop.hpp>

namespace py = pybind11;

// Imports the schema-table models and the portal's engine and schema names, then has
// AuthController.create build the router for "t_choice_schema" under the explicit prefix
// "/v1/enums/schema" and stores it as TChoiceSchema_Router.
VARNOLT_MODULE(t_choice_schema, m) {
    interop::PackageImports uses({
        "varnolt_core.portal_enum",
        "varnolt_core.portal_enum.entity_table.t_choice_schema",
        "varnolt_core.controller.table_controller",
    });

    py::object portal = uses("varnolt_core.portal_enum");
    m.attr("get_engine_name") = portal.attr("get_engine_name");
    m.attr("get_schema_name") = portal.attr("get_schema_name");
    py::object entities = uses("varnolt_core.portal_enum.entity_table.t_choice_schema");
    for (const char* name : {"TChoiceSchema", "TChoiceSchemaCreate", "TChoiceSchemaUpdate", "TChoiceSchemaResponse"})
        m.attr(name) = entities.attr(name);
    m.attr("AuthController") = uses("varnolt_core.controller.table_controller", "AuthController");

    py::object create = m.attr("AuthController").attr("create");
    py::dict kw;
    // Unlike t_choice_field, this router passes its prefix explicitly and does not rely on the
    // default.
    kw["prefix"] = py::str("/v1/enums/schema");
    // The engine and schema names are evaluated once, when the module is imported.
    kw["db_config_name"] = m.attr("get_engine_name")();
    kw["schema_name"] = m.attr("get_schema_name")();
    kw["table_name"] = py::str("t_choice_schema");
    kw["model_class"] = m.attr("TChoiceSchema");
    kw["create_schema"] = m.attr("TChoiceSchemaCreate");
    kw["update_schema"] = m.attr("TChoiceSchemaUpdate");
    kw["response_schema"] = m.attr("TChoiceSchemaResponse");
    // All four entity models are passed; the router is stored only as a module attribute.
    m.attr("TChoiceSchema_Router") = interop::steal(PyObject_Call(create.ptr(), py::tuple().ptr(), kw.ptr()));
}
