#include <interop/mapped.hpp>

#include <interop/capi.hpp>
#include <interop/module.hpp>

namespace interop {
namespace {

Cached queryable_attribute{"sqlalchemy.orm", "QueryableAttribute"};
Cached column_property{"sqlalchemy.orm", "ColumnProperty"};
Cached relationship_property{"sqlalchemy.orm", "RelationshipProperty"};

std::pair<py::object, py::object> mapped_attribute(py::handle model_class, py::handle name, Cached& kind) {
    if (!PyUnicode_Check(name.ptr())) return {};
    PyObject* found = nullptr;
    if (_PyObject_LookupAttr(model_class.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    if (!found) return {};
    py::object attribute = py::reinterpret_steal<py::object>(found);
    if (!is_instance(attribute, queryable_attribute())) return {};
    py::object property = attr(attribute, INTEROP_NAME("property"));
    if (!is_instance(property, kind())) return {};
    return {attribute, property};
}

}  // namespace

std::pair<py::object, py::object> mapped_column(py::handle model_class, py::handle name) {
    return mapped_attribute(model_class, name, column_property);
}

std::pair<py::object, py::object> mapped_relationship(py::handle model_class, py::handle name) {
    return mapped_attribute(model_class, name, relationship_property);
}

}  // namespace interop
