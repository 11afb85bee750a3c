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

// ---- decimal columns of a declared size -------------------------------------------------
//
// `sa_type=Numeric` names the column type by its class, which SQLAlchemy makes without a
// precision or scale, beside `max_digits` and `decimal_places`, which then size the model's
// values only. Such a field (the generated models declare decimals so) gets the column type
// of that size, `Numeric(max_digits, decimal_places)`, as SQLModel makes for a decimal
// field without `sa_type`: the column reads its values at its scale (SQLite keeps a decimal
// as a float, 1.98 as 1.9799999999999999822, and its reader writes the scale's places), the
// checks of the values a request brings know its size, and a table made from the model
// declares it.
interop::Cached sa_numeric{"sqlalchemy", "Numeric"};
interop::Cached sa_float{"sqlalchemy", "Float"};

void sized_decimal(py::handle kwargs) {
    PyObject* sa_type = PyDict_GetItemWithError(kwargs.ptr(), interop::intern("sa_type"));
    if (sa_type == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    // the class itself, or a subclass of it that is no float type (a dialect's DECIMAL)
    if (!PyType_Check(sa_type)) return;
    const int numeric = PyObject_IsSubclass(sa_type, sa_numeric().ptr());
    if (numeric < 0) throw py::error_already_set();
    const int floating = numeric ? PyObject_IsSubclass(sa_type, sa_float().ptr()) : 0;
    if (floating < 0) throw py::error_already_set();
    if (!numeric || floating) return;
    auto size = [&](const char* name) -> py::object {
        PyObject* value = PyDict_GetItemWithError(kwargs.ptr(), interop::intern(name));
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // a count: anything else (None, a bool, a text) is the model's to refuse
        if (value == nullptr || !PyLong_CheckExact(value) || _PyLong_Sign(value) < 0) return {};
        return py::reinterpret_borrow<py::object>(value);
    };
    py::object precision = size("max_digits");
    if (!precision) return;
    py::object scale = size("decimal_places");
    py::object sized;
    try {
        sized = scale ? py::reinterpret_borrow<py::object>(sa_type)(precision, scale)
                      : py::reinterpret_borrow<py::object>(sa_type)(precision);
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        return;  // a type of the caller's that is not made so: left as given
    }
    if (PyDict_SetItem(kwargs.ptr(), interop::intern("sa_type"), sized.ptr()) < 0) throw py::error_already_set();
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
    sized_decimal(kwargs);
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
