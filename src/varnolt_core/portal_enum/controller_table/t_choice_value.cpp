// varnolt_core.portal_enum.controller_table.t_choice_value: the guarded router over the enumeration
// table "t_choice_value", built by the generic table controller;
// its values are read-only here: no create, update or delete route.
#include <interop/interop.hpp>

namespace py = pybind11;

VARNOLT_MODULE(t_choice_value, m) {
    interop::PackageImports uses({
        "varnolt_core.portal_enum",
        "varnolt_core.portal_enum.entity_table.t_choice_value",
        "varnolt_core.controller.router_config",
        "varnolt_core.controller.table_controller",
    });

    py::object portal = uses("varnolt_core.portal_enum");
    m.attr("get_engine_name") = portal.attr("get_engine_name");
    m.attr("get_schema_name") = portal.attr("get_schema_name");
    py::object entities = uses("varnolt_core.portal_enum.entity_table.t_choice_value");
    for (const char* name : {"TChoiceValue", "TChoiceValueCreate", "TChoiceValueUpdate", "TChoiceValueResponse"})
        m.attr(name) = entities.attr(name);
    m.attr("RouterConfig") = uses("varnolt_core.controller.router_config", "RouterConfig");
    m.attr("AuthController") = uses("varnolt_core.controller.table_controller", "AuthController");

    py::object create = m.attr("AuthController").attr("create");
    py::dict kw;
    kw["db_config_name"] = m.attr("get_engine_name")();
    kw["schema_name"] = m.attr("get_schema_name")();
    kw["table_name"] = py::str("t_choice_value");
    kw["model_class"] = m.attr("TChoiceValue");
    kw["create_schema"] = m.attr("TChoiceValueCreate");
    kw["update_schema"] = m.attr("TChoiceValueUpdate");
    kw["response_schema"] = m.attr("TChoiceValueResponse");
    // three separate switches, each off: the write routes of the value table are left out
    py::object RouterConfig = m.attr("RouterConfig");
    for (const char* key : {"create_router", "update_router", "delete_router"}) {
        py::dict off;
        off["enabled"] = py::bool_(false);
        kw[key] = interop::steal(PyObject_Call(RouterConfig.ptr(), py::tuple().ptr(), off.ptr()));
    }
    m.attr("TChoiceValue_Router") = interop::steal(PyObject_Call(create.ptr(), py::tuple().ptr(), kw.ptr()));
}
