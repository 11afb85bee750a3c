// varnolt_core.generate.column_blueprint: the record of one reflected column.
//
// Table and view reflection build one ColumnBlueprint per column; the blueprints sort the
// records into their column lists and derive the entity module's import lines from them,
// and the field-line formatters turn each into one field declaration. The record is a
// plain mutable one: eleven fields, construction by name or position, field-wise
// equality, a printable form, and no hash (like a dataclass with eq=True).
//
// Reflection also leaves a few decisions on a record as plain attributes beside the
// eleven fields (class-level defaults keep a record built from the fields alone as it
// was): `db_name`, the database name of a column generated under another attribute name;
// `id_factory`, whether a key may take the generated id factory; `default_wins`, a given
// default replaces the id and date factories; `filled_by_database`, a column the database
// fills itself (a key, an identity); `server_default`, the database's default of a column
// other than a key, as the text the database gives; `generated`, a column the database
// always writes itself (a generated column, an identity GENERATED ALWAYS), which no create
// or update sets; `computed`, a generated column's (expression, stored); `sa_import`, the
// import lines that a written SQL type needs.
#include <interop/interop.hpp>

namespace py = pybind11;
using interop::arg;

namespace {

constexpr const char* kFields[] = {"name",      "type",       "sa_type",    "nullable",
                                   "default",   "is_primary", "comment",    "max_length",
                                   "precision", "scale",      "foreign_key"};
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);

PyObject* field_name(size_t i) {
    static PyObject* names[kFieldCount] = {};
    if (names[i] == nullptr) names[i] = interop::intern(kFields[i]);
    return names[i];
}

// __init__(self, name, type, sa_type, nullable, default, is_primary, comment="",
//          max_length=None, precision=None, scale=None, foreign_key=None)
// Stores the values unchanged: no conversion and no check.
py::object column_init(interop::Args& a) {
    for (size_t i = 0; i < kFieldCount; ++i)
        if (PyObject_GenericSetAttr(a[0].ptr(), field_name(i), a[i + 1].ptr()) < 0)
            throw py::error_already_set();
    return py::none();
}

// The eleven values in field order.
py::object field_tuple(py::handle self) {
    py::object values = interop::steal(PyTuple_New(kFieldCount));
    for (size_t i = 0; i < kFieldCount; ++i)
        PyTuple_SET_ITEM(values.ptr(), i,
                         interop::steal(PyObject_GetAttr(self.ptr(), field_name(i))).release().ptr());
    return values;
}

// __eq__(self, other): field-wise, only between records of the same class.
py::object column_eq(interop::Args& a) {
    if (Py_TYPE(a[1].ptr()) != Py_TYPE(a[0].ptr()))
        return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    if (a[0].is(a[1])) return py::reinterpret_borrow<py::object>(Py_True);
    // tuple comparison guards its own recursion (a record holding itself)
    return interop::steal(PyObject_RichCompare(field_tuple(a[0]).ptr(), field_tuple(a[1]).ptr(), Py_EQ));
}

// __repr__(self): "ColumnBlueprint(name='id', type='int', ...)"; a record reached again
// while it is being printed shows as "...".
py::object column_repr(interop::Args& a) {
    PyObject* self = a[0].ptr();
    int entered = Py_ReprEnter(self);
    if (entered < 0) throw py::error_already_set();
    if (entered > 0) return py::str("...");
    struct Leave {
        PyObject* o;
        ~Leave() { Py_ReprLeave(o); }
    } leave{self};
    py::object qualname =
        interop::attr(py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self))), "__qualname__");
    py::list parts;
    for (size_t i = 0; i < kFieldCount; ++i) {
        py::object value = interop::steal(PyObject_GetAttr(self, field_name(i)));
        py::object text = interop::steal(PyObject_Repr(value.ptr()));
        parts.append(py::str(kFields[i]) + py::str("=") + text);
    }
    return qualname + py::str("(") + py::str(", ").attr("join")(parts) + py::str(")");
}

}  // namespace

VARNOLT_MODULE(column_blueprint, m) {
    py::object none = py::none();
    interop::ClassBuilder c(m, "ColumnBlueprint", " 列 元数据");
    c.method("__init__",
             {arg("self"), arg("name"), arg("type"), arg("sa_type"), arg("nullable"), arg("default"),
              arg("is_primary"), arg("comment").def(py::str("")), arg("max_length").def(none),
              arg("precision").def(none), arg("scale").def(none), arg("foreign_key").def(none)},
             &column_init, "Store the eleven fields unchanged.");
    c.method("__eq__", {arg("self"), arg("other")}, &column_eq);
    c.method("__repr__", {arg("self")}, &column_repr);
    c.attr("__hash__", none);
    c.attr("db_name", none);
    c.attr("id_factory", py::bool_(true));
    c.attr("default_wins", py::bool_(false));
    c.attr("filled_by_database", py::bool_(false));
    c.attr("server_default", none);
    c.attr("generated", py::bool_(false));
    c.attr("computed", none);
    c.attr("sa_import", none);
    c.build();
}
