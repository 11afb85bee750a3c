// varnolt_core.sqlmodel_ext.field: SQLModel's field declaration whose description also
// becomes the database column comment, so tables created from a model carry the same
// text as the model's schema.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

namespace py = pybind11;

namespace {

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

// ---- decimals rounded to their scale ----------------------------------------------------
//
// A field declared with `decimal_places` takes a decimal with more places rounded to them,
// half away from zero, as the databases store such a value in a column of that scale;
// the declared `max_digits` then holds the rounded value (so 99.995 for 4 digits, 2 places
// is still refused). Without this the model would refuse the value that the column takes.

interop::Cached decimal_type{"decimal", "Decimal"};
interop::Cached decimal_context{"decimal", "Context"};
interop::Cached round_half_up{"decimal", "ROUND_HALF_UP"};

// Digits before the point beyond which a value is left to the model's own refusal: rounding
// it would only build a long number for nothing.
constexpr long kMostIntegerDigits = 1000;

// round_to_places(value, *, places): `value` (a decimal, a decimal's text or a float) with
// more than `places` places, rounded to them; anything else as it is.
py::object round_to_places(interop::Args& a) {
    py::handle value = a[0];
    const long places = PyLong_AsLong(a[1].ptr());
    if (places == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object same = py::reinterpret_borrow<py::object>(value);
    py::object number;
    try {
        if (interop::is_instance(value, decimal_type())) {
            number = same;
        } else if (PyUnicode_Check(value.ptr())) {
            number = decimal_type()(interop::attr(value, "strip")());
        } else if (PyFloat_Check(value.ptr())) {
            number = decimal_type()(py::str(value));
        } else {
            return same;
        }
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        return same;  // not a number: the model refuses it with its own words
    }
    if (!interop::truthy(interop::attr(number, "is_finite")())) return same;
    py::object exponent = interop::attr(interop::attr(number, "as_tuple")(), "exponent");
    const long long shown = PyLong_AsLongLong(exponent.ptr());
    if (shown == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (shown >= -places) return same;
    const long long adjusted = PyLong_AsLongLong(interop::attr(number, "adjusted")().ptr());
    if (adjusted == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (adjusted > kMostIntegerDigits) return same;
    const long long digits = (adjusted < 0 ? 0 : adjusted + 1) + places + 2;
    py::object context = decimal_context()(py::arg("prec") = digits, py::arg("rounding") = round_half_up());
    py::object step = interop::attr(decimal_type()(1), "scaleb")(-places);
    return interop::attr(number, "quantize")(step, py::arg("context") = context);
}

// The validator that rounds to `places`, run before the model's own checks.
py::object rounding_validator(py::handle places) {
    static interop::Cached partial{"functools", "partial"};
    static interop::Cached before{"pydantic.functional_validators", "BeforeValidator"};
    py::object bound = partial()(globals("round_to_places"), py::arg("places") = places);
    return before()(bound);
}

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
    py::object field = py::reinterpret_steal<py::object>(result);
    PyObject* places = PyDict_GetItemWithError(kwargs.ptr(), interop::intern("decimal_places"));
    if (places == nullptr && PyErr_Occurred()) throw py::error_already_set();
    if (places != nullptr && PyLong_CheckExact(places) && _PyLong_Sign(places) >= 0 && interop::has_attr(field, "metadata")) {
        py::object metadata = interop::attr(field, "metadata");
        if (PyList_Check(metadata.ptr()) && PyList_Append(metadata.ptr(), rounding_validator(places).ptr()) < 0)
            throw py::error_already_set();
    }
    return field;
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

    interop::FunctionSpec rounder;
    rounder.name = "round_to_places";
    rounder.module = "varnolt_core.sqlmodel_ext.field";
    rounder.doc =
        "A decimal (or a decimal's text, or a float) with more than `places` places, rounded to "
        "them half away from zero; anything else unchanged. Fields declared with decimal_places "
        "run it before their own checks.";
    rounder.params = {interop::arg("value"), interop::kwonly("places")};
    m.attr("round_to_places") = interop::make_function(std::move(rounder), &round_to_places);
}
