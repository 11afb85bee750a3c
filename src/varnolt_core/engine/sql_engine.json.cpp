// varnolt_core.engine.sql_engine: the values of JSON columns, with every digit of their numbers.
//
// The engines write a JSON column's value as json.dumps writes it (its layout, its escapes,
// its errors), except that a decimal is written as the number it holds, with its own digits:
// a JSON number read from a request with more digits than a float carries arrives as a
// decimal (varnolt_core.controller.exact_numbers), and is stored as written instead of
// failing (json.dumps knows no decimal) or being quoted. A value is read back with its
// numbers with a fraction or an exponent as decimals, so that what the database keeps of
// them (PostgreSQL's jsonb keeps the digits, as does any JSON kept as text) is what is
// answered. A number written with an exponent (1e2, 1.0E-5, as JSON kept as text may hold
// it) is read as a JsonNumber: a decimal that keeps that text, which the answer writer
// writes back as it is. The engines' own JSON type reads and writes through these two
// functions.
#include <interop/interop.hpp>
#include <interop/class_builder.hpp>
#include <interop/json_writer.hpp>

#include <Python.h>

#include <string>

namespace sql_engine {

namespace py = pybind11;
using interop::arg;
using interop::Args;

// decimal.Decimal, looked up once for this file and sql_engine.stored.cpp
interop::Cached decimal_type{"decimal", "Decimal"};

namespace {

// store_json(value): the JSON text of a JSON column's value, as json.dumps writes it, its
// decimals as their digits (the answer writer in json.dumps' style).
py::object store_json(Args& a) {
    const std::string text = interop::json_text(a[0], py::none(), py::none(), interop::JsonStyle::dumps());
    return interop::steal(PyUnicode_DecodeASCII(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

py::object g_decode;       // json.JSONDecoder(parse_float=json_number).decode, made once
py::object g_json_number;  // the JsonNumber class
py::object g_parse_float;  // json_number, as a Python function

// json_number(text), the decoder's parse_float: the decimal of a JSON number's text, as a
// JsonNumber keeping the text when it has an exponent (a decimal's own form would be 1E+2,
// or fixed-point digits, for 1e2).
PyObject* json_number(PyObject*, PyObject* text) {
    if (PyUnicode_Check(text) && PyUnicode_IS_ASCII(text)) {
        const char* p = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (p[i] != 'e' && p[i] != 'E') continue;
            PyObject* number = PyObject_CallOneArg(g_json_number.ptr(), text);
            if (number != nullptr && PyObject_SetAttrString(number, "json_text", text) < 0) Py_CLEAR(number);
            return number;
        }
    }
    return PyObject_CallOneArg(decimal_type().ptr(), text);
}

PyMethodDef json_number_def = {
    "json_number", json_number, METH_O,
    "The decimal of a JSON number's text (a JsonNumber when written with an exponent)."};

// read_json(text): the value of a JSON column's text (str, or UTF-8 bytes as a driver may
// hand them), its numbers with a fraction or an exponent as decimals.
py::object read_json(Args& a) {
    PyObject* v = a[0].ptr();
    if (PyUnicode_Check(v)) return interop::steal(PyObject_CallOneArg(g_decode.ptr(), v));
    static interop::Cached loads{"json", "loads"};
    // bytes: decoded as json.loads decodes them
    return interop::steal(PyObject_Call(loads().ptr(), py::make_tuple(a[0]).ptr(),
                                        py::dict(py::arg("parse_float") = g_parse_float).ptr()));
}

}  // namespace

// The serializer and deserializer given to every engine (json_serializer, json_deserializer).
py::object json_serializer() {
    interop::FunctionSpec spec;
    spec.name = "store_json";
    spec.params = {arg("value")};
    return interop::make_function(std::move(spec), store_json);
}

// Makes the JsonNumber class (a decimal that keeps the JSON text it was read from), kept in
// the module `m` (so that its instances pickle as decimals of that class), and the decoder's
// parse_float.
void add_json_number(py::module_& m) {
    interop::ClassBuilder c(m, "JsonNumber",
                            "A number read from a JSON column's text with an exponent (1e2): a decimal "
                            "that keeps that text (json_text), which answers write as it is.",
                            py::make_tuple(decimal_type()));
    c.attr("__slots__", py::make_tuple("json_text"));
    g_json_number = c.build();
    g_parse_float = interop::steal(PyCFunction_NewEx(&json_number_def, nullptr, nullptr));
    interop::detail::release_at_exit([] {
        g_json_number = py::object();
        g_parse_float = py::object();
    });
}

py::object json_deserializer() {
    if (!g_decode) {
        static interop::Cached decoder{"json", "JSONDecoder"};
        g_decode = decoder()(py::arg("parse_float") = g_parse_float).attr("decode");
        interop::detail::release_at_exit([] { g_decode = py::object(); });
    }
    interop::FunctionSpec spec;
    spec.name = "read_json";
    spec.params = {arg("text")};
    return interop::make_function(std::move(spec), read_json);
}

}  // namespace sql_engine
