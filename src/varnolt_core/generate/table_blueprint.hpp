// varnolt_core.generate.table_blueprint: what the module's sources share. The module is
// split by concern: table_blueprint.cpp (names, column reflection, relationships, column
// lists, construction and the class) and table_blueprint.imports.cpp (the import lines
// and the table arguments of the generated module).
#pragma once

#include <interop/interop.hpp>

namespace table_blueprint {

namespace py = pybind11;
using interop::Args;
using interop::call_method;
using interop::get;
using interop::pack;
using interop::truthy;

#define K(text) INTEROP_NAME(text)

// ---------------------------------------------------------------------------------------
// Small helpers (table_blueprint.cpp)
// ---------------------------------------------------------------------------------------

py::str u(const char* text);
py::object join(const char* sep, py::handle parts);
bool non_empty(py::handle value);  // neither None nor false

// A list walk that also accepts any iterable a subclass may return.
template <class F>
void each(py::handle iterable, F&& f) {
    py::object it = interop::steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) f(py::reinterpret_steal<py::object>(raw));
    if (PyErr_Occurred()) throw py::error_already_set();
}

py::object attr_or_none(py::handle obj, PyObject* name);  // getattr(obj, name, None)
bool has_foreign_key(py::handle column);
bool has_relationship(py::handle fk);  // a foreign key into this schema

// ---------------------------------------------------------------------------------------
// Operations reached through the object
// ---------------------------------------------------------------------------------------

// The import-line operations, which the entity imports call through the object (the
// others are table_blueprint.cpp's own).
extern interop::Original op_get_import_datetime, op_get_import_decimal, op_get_import_type,
    op_get_import_varnolt_core, op_get_import_foreign_key, op_get_foreign_key, op_get_import_sqlmodel,
    op_get_import_sqlalchemy;

// self.<name>(*args): the C++ body while the instance still finds the module's own one.
template <class... A>
py::object run(const interop::Original& op, py::handle self, interop::SyncImpl impl, const A&... args) {
    if (!op.inherited_by_instance(self)) return call_method(self, op.name(), args...);
    Args bound = pack(self, args...);
    return impl(bound);
}

// ---------------------------------------------------------------------------------------
// table_blueprint.imports.cpp: import lines and table arguments
// ---------------------------------------------------------------------------------------

py::object get_import_datetime(Args& a);
py::object get_import_decimal(Args& a);
py::object get_import_type(Args& a);
py::object get_import_sqlalchemy(Args& a);
py::object get_import_sqlmodel(Args& a);
py::object get_import_varnolt_core(Args& a);
py::object get_import_foreign_key(Args& a);
py::object get_foreign_key(Args& a);
py::object get_entity_imports(Args& a);
py::object get_table_args(Args& a);

}  // namespace table_blueprint
