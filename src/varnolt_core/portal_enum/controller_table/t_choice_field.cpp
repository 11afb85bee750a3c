// varnolt_core.portal_enum.controller_table.t_choice_field: the guarded router over the enumeration
// table "t_choice_field", built by the generic table controller.
#include <interop/interop.hpp>

namespace py = pybind11;

// Imports the enumeration entity models and the portal's engine and schema names, then has
// AuthController.create build the router for table "t_choice_field" and stores it as
// TChoiceField_Router.
VARNOLT_MODULE(t_choice_field, m) {
    interop::PackageImports uses({
        "varnolt_core.portal_enum",
        "varnolt_core.portal_enum.entity_table.t_choice_field",
        "varnolt_core.controller.table_controller",
    });

    py::object portal = uses("varnolt_core.portal_enum");
    // These are re-exported from the portal package and called once below, at import.
    m.attr("get_engine_name") = portal.attr("get_engine_name");
    m.attr("get_schema_name") = portal.attr("get_schema_name");
    py::object entities = uses("varnolt_core.portal_enum.entity_table.t_choice_field");
    for (const char* name : {"TChoiceField", "TChoiceFieldCreate", "TChoiceFieldUpdate", "TChoiceFieldResponse"})
        m.attr(name) = entities.attr(name);
    m.attr("AuthController") = uses("varnolt_core.controller.table_controller", "AuthController");

    py::object create = m.attr("AuthController").attr("create");
    py::dict kw;
    // The engine and schema names are evaluated when the module is imported, not per request.
    kw["db_config_name"] = m.attr("get_engine_name")();
    kw["schema_name"] = m.attr("get_schema_name")();
    kw["table_name"] = py::str("t_choice_field");
    kw["model_class"] = m.attr("TChoiceField");
    kw["create_schema"] = m.attr("TChoiceFieldCreate");
    kw["update_schema"] = m.attr("TChoiceFieldUpdate");
    kw["response_schema"] = m.attr("TChoiceFieldResponse");
    // No prefix is passed, so the route paths are whatever AuthController.create chooses by
    // default.
    m.attr("TChoiceField_Router") = interop::steal(PyObject_Call(create.ptr(), py::tuple().ptr(), kw.ptr()));
}
