// varnolt_core.sqlmodel_ext.field: SQLModel's field declaration whose description also
// becomes the database column comment, so tables created from a model carry the same
// text as the model's schema.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;

namespace {

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

// Field(*args, **kwargs)
py::object field_impl(interop::Args& a) {
    py::tuple args = py::reinterpret_borrow<py::tuple>(a[0]);
    // our own mapping: the caller's keyword dict is never changed
    py::object kwargs = py::reinterpret_steal<py::object>(PyDict_Copy(a[1].ptr()));
    if (!kwargs) throw py::error_already_set();

    PyObject* description = PyDict_GetItemWithError(kwargs.ptr(), interop::intern("description"));
    if (description == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (description != nullptr) {
        PyObject* column_kwargs = PyDict_GetItemWithError(kwargs.ptr(), interop::intern("sa_column_kwargs"));
        if (column_kwargs == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (column_kwargs != nullptr) {
            // the caller's own mapping, changed in place
            if (PyObject_SetItem(column_kwargs, interop::intern("comment"), description) < 0)
                throw py::error_already_set();
        } else {
            // A field built from its own sa_column takes no column arguments (SQLModel
            // refuses sa_column_kwargs beside it); its column is the caller's to describe.
            int has_column = PyDict_Contains(kwargs.ptr(), interop::intern("sa_column"));
            if (has_column < 0) throw py::error_already_set();
            if (!has_column) {
                py::dict fresh;
                if (PyDict_SetItem(fresh.ptr(), interop::intern("comment"), description) < 0)
                    throw py::error_already_set();
                if (PyDict_SetItem(kwargs.ptr(), interop::intern("sa_column_kwargs"), fresh.ptr()) < 0)
                    throw py::error_already_set();
            }
        }
    }
    py::object declaration = globals("SQLModelField");
    PyObject* result = PyObject_Call(declaration.ptr(), args.ptr(), kwargs.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

VARNOLT_MODULE(field, m) {
    globals.bind(m);

    py::module_ sqlmodel = py::module_::import("sqlmodel");
    m.attr("SQLModelField") = sqlmodel.attr("Field");
    py::object field_info = py::module_::import("sqlmodel.main").attr("FieldInfo");

    interop::FunctionSpec spec;
    spec.name = "Field";
    spec.module = "varnolt_core.sqlmodel_ext.field";
    spec.doc =
        "SQLModel's Field whose description is also written to the database column as its "
        "comment.";
    spec.params = {interop::varargs("args"), interop::varkw("kwargs")};
    spec.return_annotation = field_info;
    m.attr("Field") = interop::make_function(std::move(spec), &field_impl);
}
