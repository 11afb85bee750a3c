// varnolt_core.portal_enum.controller_table.t_choice_field: the guarded router over the enumeration
// table "t_choice_field", built by the generic table controller.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;

VARNOLT_MODULE(t_choice_field, m) {
    interop::init();

    py::module_ portal = py::module_::import("varnolt_core.portal_enum");
    m.attr("get_engine_name") = portal.attr("get_engine_name");
    m.attr("get_schema_name") = portal.attr("get_schema_name");
    py::module_ entities = py::module_::import("varnolt_core.portal_enum.entity_table.t_choice_field");
    for (const char* name : {"TChoiceField", "TChoiceFieldCreate", "TChoiceFieldUpdate", "TChoiceFieldResponse"})
        m.attr(name) = entities.attr(name);
    m.attr("AuthController") = py::module_::import("varnolt_core.controller.table_controller").attr("AuthController");

    py::object create = m.attr("AuthController").attr("create");
    py::dict kw;
    kw["db_config_name"] = m.attr("get_engine_name")();
    kw["schema_name"] = m.attr("get_schema_name")();
    kw["table_name"] = py::str("t_choice_field");
    kw["model_class"] = m.attr("TChoiceField");
    kw["create_schema"] = m.attr("TChoiceFieldCreate");
    kw["update_schema"] = m.attr("TChoiceFieldUpdate");
    kw["response_schema"] = m.attr("TChoiceFieldResponse");
    PyObject* router = PyObject_Call(create.ptr(), py::tuple().ptr(), kw.ptr());
    if (router == nullptr) throw py::error_already_set();
    m.attr("TChoiceField_Router") = py::reinterpret_steal<py::object>(router);
}
