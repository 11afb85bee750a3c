// Type variables in which the generic query composition and record service state their
// signatures: the table model, the create and update inputs, and the response model.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;

namespace {

// typing.TypeVar takes its __module__ from the calling Python frame; created from here
// there is none of ours, so it is set explicitly (pickling and repr depend on it).
py::object type_var(py::module_& m, const char* name, py::handle bound) {
    py::object TypeVar = py::module_::import("typing").attr("TypeVar");
    py::object tv = bound ? TypeVar(name, py::arg("bound") = bound) : TypeVar(name);
    tv.attr("__module__") = m.attr("__name__");
    m.attr(name) = tv;
    return tv;
}

}  // namespace

VARNOLT_MODULE(var, m) {
    py::object SQLModel = py::module_::import("sqlmodel").attr("SQLModel");
    type_var(m, "T", py::handle());
    type_var(m, "SQLModelDB", SQLModel);
    type_var(m, "SQLModelCreate", SQLModel);
    type_var(m, "SQLModelUpdate", SQLModel);
    type_var(m, "SQLModelResponse", SQLModel);
}
