// varnolt_core.generate.view_blueprint: the description of one view for code generation.
//
// A view has no primary key and no foreign keys of its own: its first column is taken as
// its key, and it takes part in no relationship. ViewBlueprint is TableBlueprint with three
// operations replaced (column reflection and the two import lines that differ); the
// inherited constructor reaches them through the object.
#include <interop/interop.hpp>


namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::call_kw;
using interop::call_method;

namespace {

interop::ModuleGlobals globals;  // read when an operation runs, so tests and applications can replace them

#define K(text) INTEROP_NAME(text)

using interop::get;

// obj.name, or None when it has no such attribute.
py::object attr_or_none(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &value) < 0) throw py::error_already_set();
    return value ? interop::steal(value) : py::object(py::none());
}

// get_columns(self): reflect the view into a fresh MetaData; the first column is the key
py::object get_columns(Args& a) {
    py::handle self = a[0];
    py::object table_name = get(self, K("table_or_view_name"));
    py::object metadata = interop::call(globals(K("MetaData")));
    py::object engine = get(get(self, K("inspector")), K("engine"));
    py::object table = call_kw(globals(K("Table")), INTEROP_KWNAMES("autoload_with", "schema"), table_name,
                               metadata, engine, get(self, K("schema_name")));
    py::object columns = interop::steal(PySequence_List(get(table, K("columns")).ptr()));
    py::object ColumnBlueprint = globals(K("ColumnBlueprint"));

    py::object dialect = attr_or_none(attr_or_none(engine, K("dialect")), K("name"));
    if (!PyUnicode_Check(dialect.ptr())) dialect = py::none();
    py::object schema = get(self, K("schema_name"));
    py::object describe = globals(K("describe_column_type"));
    // the catalog names a column held as the database's own text, as for a table's
    py::object catalog = interop::call(globals(K("column_catalog")), get(self, K("inspector")));

    py::list result;
    bool key = true;
    for (py::handle column : columns) {
        py::object name = get(column, K("name"));
        py::object type = get(column, K("type"));
        py::object reflected = call_method(self, K("_reflect_type"), type, name, py::bool_(key));
        // a decimal's precision and scale, as a table's column records them: of the type the
        // description settles on (a domain's base type, SQLite's NUMERIC for any decimal name)
        py::object base = interop::steal(PySequence_GetItem(
            interop::call(describe, type, dialect,
                          py::make_tuple(interop::truthy(schema) ? schema : py::object(py::none()), table_name, name),
                          catalog)
                .ptr(),
            0));
        py::object precision = attr_or_none(base, K("precision"));
        py::object scale = attr_or_none(base, K("scale"));
        py::object type_name = reflected[py::int_(0)];
        py::object sa_type = reflected[py::int_(1)];
        py::object sa_import = reflected[py::int_(2)];
        py::object nullable = get(column, K("nullable"));
        py::object comment;
        if (key) {
            comment = py::str("无主键-第一个为主键");
        } else {
            comment = get(column, K("comment"));
            if (!comment.is_none()) comment = call_method(comment, K("replace"), py::str(","), py::str("-"));
        }
        py::object record = call_kw(ColumnBlueprint,
                                    INTEROP_KWNAMES("name", "sa_type", "type", "nullable", "is_primary",
                                                    "comment", "max_length", "precision", "scale", "default"),
                                    name, sa_type, type_name, nullable, py::bool_(key), comment, py::none(),
                                    precision, scale, py::none());
        if (!sa_import.is_none()) interop::set_attr(record, K("sa_import"), sa_import);
        result.append(record);
        key = false;
    }
    return result;
}

// the package's own Field, as a table's fields: a decimal of stated precision and scale gets
// a column of that size, which reads its values at their scale (SQLite keeps them as floats)
py::object get_import_sqlmodel(Args&) { return py::str("from varnolt_core import Field"); }
py::object get_import_varnolt_core(Args&) { return py::str("from varnolt_core import BaseResponse"); }

}  // namespace

VARNOLT_MODULE(view_blueprint, m) {
    interop::PackageImports uses({
        "varnolt_core.generate.column_blueprint",
        "varnolt_core.generate.column_types",
        "varnolt_core.generate.table_blueprint",
    });
    globals.bind(m);

    py::module_ sqlalchemy = py::module_::import("sqlalchemy");
    m.attr("MetaData") = sqlalchemy.attr("MetaData");
    m.attr("Table") = sqlalchemy.attr("Table");
    m.attr("ColumnBlueprint") = uses("varnolt_core.generate.column_blueprint", "ColumnBlueprint");
    m.attr("describe_column_type") = uses("varnolt_core.generate.column_types", "describe");
    m.attr("column_catalog") = uses("varnolt_core.generate.column_types", "catalog_of");
    py::object TableBlueprint = uses("varnolt_core.generate.table_blueprint", "TableBlueprint");
    m.attr("TableBlueprint") = TableBlueprint;

    interop::ClassBuilder c(m, "ViewBlueprint",
                            "The description of one view, in the shape of a table blueprint.",
                            py::make_tuple(TableBlueprint));
    c.attr("_object_kind", py::str("view"));
    c.method("get_columns", {arg("self")}, &get_columns,
             "Reflect the view's columns; the first one is the key.");
    c.method("get_import_varnolt_core", {arg("self")}, &get_import_varnolt_core,
             "The import line of the package's own names.");
    c.method("get_import_sqlmodel", {arg("self")}, &get_import_sqlmodel,
             "The import line of the model base.");
    c.build();
}
