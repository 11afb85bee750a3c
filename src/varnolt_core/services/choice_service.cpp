// varnolt_core.services.choice_service: turns the raw value of one field of a record (as it
// was received or stored) into the member of an enumeration class.
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;
using interop::arg;

namespace {

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

// resolve_field(cls, data, field_name, enum_cls): the argument checks are done by the binding.
py::object resolve_field(interop::Args& a) {
    interop::call(globals("resolve_enum_field"), a[1], a[2], a[3]);  // the effect is the change of `data`
    return py::none();
}

}  // namespace

VARNOLT_MODULE(choice_service, m) {
    interop::PackageImports uses({
        "varnolt_core.enum.label_enum",
        "varnolt_core.enum.resolve_enum",
    });
    globals.bind(m);

    py::object label_enum = uses("varnolt_core.enum.label_enum").attr("LabelEnum");
    m.attr("LabelEnum") = label_enum;
    m.attr("resolve_enum_field") =
        uses("varnolt_core.enum.resolve_enum").attr("resolve_enum_field");
    py::object type_of_label_enum = py::module_::import("typing").attr("Type")[label_enum];

    interop::ClassBuilder c(m, "ChoiceService",
                            "Resolves the stored or received value of a record field to the "
                            "member of a LabelEnum enumeration.");
    c.classmethod("resolve_field",
                  {arg("cls"),
                   arg("data").dict().ann(py::reinterpret_borrow<py::object>((PyObject*)&PyDict_Type)),
                   arg("field_name").str().ann(py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type)),
                   arg("enum_cls").ann(type_of_label_enum)},
                  &resolve_field,
                  "Replace data[field_name] by the member of enum_cls that its raw value stands for.");
    c.build();
}
