// The mapped attributes of SQLAlchemy model classes, as a request or a body may name them.
//
// A name reaches a model's columns only through a mapped class attribute (a
// QueryableAttribute) whose mapper property is of the kind asked for: methods, `metadata`,
// dunder names, plain class attributes and the other kind of property are not mapped
// attributes here, so what a caller names can't pull anything else into a statement.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace interop {
namespace py = pybind11;

// (the class attribute `name` of model_class, its column property) when `name` is text and
// names a mapped column attribute; two empty objects otherwise.
std::pair<py::object, py::object> mapped_column(py::handle model_class, py::handle name);

// (the class attribute `name` of model_class, its relationship property) when `name` is text
// and names a relationship; two empty objects otherwise.
std::pair<py::object, py::object> mapped_relationship(py::handle model_class, py::handle name);

}  // namespace interop
