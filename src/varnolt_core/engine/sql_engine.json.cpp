// varnolt_core.engine.sql_engine: the values of JSON columns, with every digit of their numbers.
//
// The engines write a JSON column's value as json.dumps writes it (its layout, its escapes,
// its errors), except that a decimal is written as the number it holds, with its own digits:
// a JSON number read from a request with more digits than a float carries arrives as a
// decimal (varnolt_core.controller.exact_numbers), and is stored as written instead of
// failing (json.dumps knows no decimal) or being quoted. A value is read back with its
// numbers with a fraction or an exponent as decimals, so that what the database keeps of
// them (PostgreSQL's jsonb keeps the digits, as does any JSON kept as text) is what is
// answered. The engines' own JSON type reads and writes through these two functions.
#include <interop/interop.hpp>
#include <interop/json_writer.hpp>

#include <Python.h>

#include <string>

namespace sql_engine {

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

interop::Cached decimal_type{"decimal", "Decimal"};

// store_json(value): the JSON text of a JSON column's value, as json.dumps writes it, its
// decimals as their digits (the answer writer in json.dumps' style).
py::object store_json(Args& a) {
    const std::string text = interop::json_text(a[0], py::none(), py::none(), interop::JsonStyle::dumps());
    return interop::steal(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

py::object g_decode;  // json.JSONDecoder(parse_float=Decimal).decode, made once

// read_json(text): the value of a JSON column's text (str, or UTF-8 bytes as a driver may
// hand them), its numbers with a fraction or an exponent as decimals.
py::object read_json(Args& a) {
    PyObject* v = a[0].ptr();
    if (PyUnicode_Check(v)) return interop::steal(PyObject_CallOneArg(g_decode.ptr(), v));
    static interop::Cached loads{"json", "loads"};
    // bytes: decoded as json.loads decodes them
    return interop::steal(PyObject_Call(loads().ptr(), py::make_tuple(a[0]).ptr(),
                                        py::dict(py::arg("parse_float") = decimal_type()).ptr()));
}

}  // namespace

// The serializer and deserializer given to every engine (json_serializer, json_deserializer).
py::object json_serializer() {
    interop::FunctionSpec spec;
    spec.name = "store_json";
    spec.params = {arg("value")};
    return interop::make_function(std::move(spec), store_json);
}

py::object json_deserializer() {
    if (!g_decode) {
        static interop::Cached decoder{"json", "JSONDecoder"};
        g_decode = decoder()(py::arg("parse_float") = decimal_type()).attr("decode");
        interop::detail::release_at_exit([] { g_decode = py::object(); });
    }
    interop::FunctionSpec spec;
    spec.name = "read_json";
    spec.params = {arg("text")};
    return interop::make_function(std::move(spec), read_json);
}

}  // namespace sql_engine
