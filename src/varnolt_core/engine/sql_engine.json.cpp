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
#include <interop/depth_guard.hpp>
#include <interop/interop.hpp>

#include <Python.h>

#include <cmath>
#include <string>
#include <unordered_set>

namespace sql_engine {

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

interop::Cached decimal_type{"decimal", "Decimal"};

// JSON text in json.dumps' default layout (ensure_ascii, ", " and ": ", NaN and the
// infinities as NaN and Infinity), decimals as their digits. Recursive, each container
// entering the depth guard (RecursionError, as json.dumps raises); a container met again
// on the way from the root is the ValueError json.dumps raises.
class Writer {
public:
    std::string out;

    void value(py::handle v) {
        PyObject* o = v.ptr();
        if (o == Py_None) {
            out += "null";
        } else if (o == Py_True) {
            out += "true";
        } else if (o == Py_False) {
            out += "false";
        } else if (PyUnicode_Check(o)) {
            text(o);
        } else if (PyLong_Check(o)) {
            append(PyLong_Type.tp_repr(o));
        } else if (PyFloat_Check(o)) {
            floating(o);
        } else if (PyList_Check(o) || PyTuple_Check(o)) {
            sequence(v);
        } else if (PyDict_Check(o)) {
            mapping(v);
        } else if (interop::is_instance(v, decimal_type())) {
            decimal(v);
        } else {
            PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable", Py_TYPE(o)->tp_name);
            throw py::error_already_set();
        }
    }

private:
    std::unordered_set<PyObject*> open_;  // the containers on the way from the root

    void append(PyObject* made) {
        py::object text = interop::steal(made);
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (p == nullptr) throw py::error_already_set();
        out.append(p, static_cast<size_t>(n));
    }

    void floating(PyObject* o) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) {
            out += "NaN";
        } else if (std::isinf(d)) {
            out += d > 0 ? "Infinity" : "-Infinity";
        } else {
            append(PyFloat_Type.tp_repr(o));
        }
    }

    // The decimal's digits in fixed-point form, as numbers are mostly written and as answers
    // write them (1E-18 as 0.000000000000000001, 0E-10 as 0.0000000000); in exponent form,
    // which JSON takes too, only where that would run to thousands of digits. NaN and the
    // infinities as a float's are written.
    void decimal(py::handle v) {
        if (interop::truthy(interop::attr(v, "is_nan")())) {
            out += "NaN";
        } else if (interop::truthy(interop::attr(v, "is_infinite")())) {
            out += interop::truthy(interop::attr(v, "is_signed")()) ? "-Infinity" : "Infinity";
        } else {
            py::object text = interop::steal(PyObject_Str(v.ptr()));
            py::object digits = interop::attr(v, "as_tuple")();
            const long long exponent = PyLong_AsLongLong(interop::attr(digits, "exponent").ptr());
            if (exponent == -1 && PyErr_Occurred()) throw py::error_already_set();
            const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
            const bool shown = PyUnicode_FindChar(text.ptr(), 'E', 0, length, 1) >= 0;
            if (shown && exponent >= -1000 && exponent <= 1000) {
                append(PyObject_Format(v.ptr(), interop::text("f").ptr()));
            } else {
                append(text.release().ptr());
            }
        }
    }

    // A JSON string with every character outside printable ASCII escaped, as json.dumps writes it.
    void text(PyObject* s) {
        static const char hex[] = "0123456789abcdef";
        auto escape = [&](Py_UCS4 c) {
            const char u[6] = {'\\', 'u', hex[(c >> 12) & 0xF], hex[(c >> 8) & 0xF],
                               hex[(c >> 4) & 0xF], hex[c & 0xF]};
            out.append(u, 6);
        };
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
                out += static_cast<char>(c);
                continue;
            }
            switch (c) {
                case '\\': out += "\\\\"; break;
                case '"': out += "\\\""; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (c >= 0x10000) {
                        const Py_UCS4 v = c - 0x10000;
                        escape(0xD800 | ((v >> 10) & 0x3FF));
                        escape(0xDC00 | (v & 0x3FF));
                    } else {
                        escape(c);
                    }
            }
        }
        out += '"';
    }

    // Enters a container: the depth guard, and the check that it does not hold itself.
    struct Entered {
        Entered(Writer& w, py::handle v)
            : writer(w), container(v.ptr()), guard(" while encoding a JSON object") {
            if (!writer.open_.insert(container).second) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                throw py::error_already_set();
            }
        }
        ~Entered() { writer.open_.erase(container); }
        Writer& writer;
        PyObject* container;
        interop::DepthGuard guard;
    };

    void sequence(py::handle v) {
        // our own tuple of the items: writing runs Python code that may change a list
        py::object items = interop::steal(PySequence_Tuple(v.ptr()));
        if (PyTuple_GET_SIZE(items.ptr()) == 0) {
            out += "[]";
            return;
        }
        Entered entered(*this, v);
        out += '[';
        bool first = true;
        for (py::handle item : items) {
            if (!first) out += ", ";
            first = false;
            value(item);
        }
        out += ']';
    }

    void mapping(py::handle v) {
        if (PyDict_GET_SIZE(v.ptr()) == 0) {
            out += "{}";
            return;
        }
        Entered entered(*this, v);
        py::object items = interop::steal(PyMapping_Items(v.ptr()));
        out += '{';
        bool first = true;
        for (py::handle item : items) {
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                throw py::error_already_set();
            }
            if (!first) out += ", ";
            first = false;
            key(PyTuple_GET_ITEM(item.ptr(), 0));
            out += ": ";
            value(PyTuple_GET_ITEM(item.ptr(), 1));
        }
        out += '}';
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) return text(k);
        out += '"';
        if (PyFloat_Check(k)) {
            floating(k);
        } else if (k == Py_True) {
            out += "true";
        } else if (k == Py_False) {
            out += "false";
        } else if (k == Py_None) {
            out += "null";
        } else if (PyLong_Check(k)) {
            append(PyLong_Type.tp_repr(k));
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(k)->tp_name);
            throw py::error_already_set();
        }
        out += '"';
    }
};

// store_json(value): the JSON text of a JSON column's value.
py::object store_json(Args& a) {
    Writer writer;
    writer.value(a[0]);
    const auto size = static_cast<Py_ssize_t>(writer.out.size());
    return interop::steal(PyUnicode_DecodeASCII(writer.out.data(), size, nullptr));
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
