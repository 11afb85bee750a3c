// varnolt_core.portal_enum.controller_table.t_choice_schema: the guarded router over the enumeration
// table "t_choice_schema", built by the generic table controller under "/v1/enums/schema".
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;

VARNOLT_MODULE(t_choice_schema, m) {
    interop::init();

    py::module_ portal = py::module_::import("varnolt_core.portal_enum");
    m.attr("get_engine_name") = portal.attr("get_engine_name");
    m.attr("get_schema_name") = portal.attr("get_schema_name");
    py::module_ entities = py::module_::import("varnolt_core.portal_enum.entity_table.t_choice_schema");
    for (const char* name : {"TChoiceSchema", "TChoiceSchemaCreate", "TChoiceSchemaUpdate", "TChoiceSchemaResponse"})
        m.attr(name) = entities.attr(name);
    m.attr("AuthController") = py::module_::import("varnolt_core.controller.table_controller").attr("AuthController");

    py::object create = m.attr("AuthController").attr("create");
    py::dict kw;
    kw["prefix"] = py::str("/v1/enums/schema");
    kw["db_config_name"] = m.attr("get_engine_name")();
    kw["schema_name"] = m.attr("get_schema_name")();
    kw["table_name"] = py::str("t_choice_schema");
    kw["model_class"] = m.attr("TChoiceSchema");
    kw["create_schema"] = m.attr("TChoiceSchemaCreate");
    kw["update_schema"] = m.attr("TChoiceSchemaUpdate");
    kw["response_schema"] = m.attr("TChoiceSchemaResponse");
    PyObject* router = PyObject_Call(create.ptr(), py::tuple().ptr(), kw.ptr());
    if (router == nullptr) throw py::error_already_set();
    m.attr("TChoiceSchema_Router") = py::reinterpret_steal<py::object>(router);
}
