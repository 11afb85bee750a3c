// varnolt_core.services.choice_service: turns the raw value of one field of a record (as it
// was received or stored) into the member of an enumeration class.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;
using interop::arg;

namespace {

PyObject* module_dict = nullptr;  // the module's namespace (strong reference, kept for the process)

py::object global(const char* name) {
    PyObject* value = PyDict_GetItemWithError(module_dict, interop::intern(name));
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

// resolve_field(cls, data, field_name, enum_cls): the argument checks are done by the binding.
py::object resolve_field(interop::Args& a) {
    py::object resolve = global("resolve_enum_field");
    PyObject* call_args[] = {a[1].ptr(), a[2].ptr(), a[3].ptr()};
    PyObject* result = PyObject_Vectorcall(resolve.ptr(), call_args, 3, nullptr);
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);  // the effect is the change of `data`
    return py::none();
}

}  // namespace

VARNOLT_MODULE(choice_service, m) {
    interop::init();
    module_dict = PyModule_GetDict(m.ptr());
    Py_INCREF(module_dict);

    py::object label_enum = py::module_::import("varnolt_core.enum.label_enum").attr("LabelEnum");
    m.attr("LabelEnum") = label_enum;
    m.attr("resolve_enum_field") =
        py::module_::import("varnolt_core.enum.resolve_enum").attr("resolve_enum_field");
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
