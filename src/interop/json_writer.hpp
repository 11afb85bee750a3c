// JSON text of an answer (or of a value to store), written without recursion.
//
// The same text as json.dumps(value, ensure_ascii=False, allow_nan=False,
// separators=(",", ":"), default=hook) encoded in UTF-8, with four differences that answers
// need:
//
// - a decimal (decimal.Decimal, subclasses included) is written as a JSON number with its own
//   digits (fixed-point: 0E-10 as 0.0000000000), never through a float; a NaN or infinite
//   float is written as null (JSON has no such number), a NaN or infinite decimal as its
//   text ("NaN", "Infinity", "-Infinity"), the text a database gives for such a decimal. An
//   instance of a subclass whose `json_text` attribute holds the text of a JSON number (what
//   the engines read from JSON text with an exponent: 1e2, 1.0E-5) is written as that text;
// - nesting costs no native stack: a tree of any depth is written, containers are held on a
//   heap stack, and a container met again inside itself (or an object the hook met again
//   while encoding what it made of it) fails with ValueError("Circular reference detected"),
//   and one whose containers share their parts at every level (text doubling with each) is
//   refused with ValueError once a million written containers have been met again;
// - instances of exactly `raw_type` (a bytes subclass, or null for none) hold JSON text
//   already written and are copied as they are;
// - any other byte string (bytes, bytearray, memoryview) is written as its standard base64
//   text (RFC 4648 section 4: '+' and '/', '=' padding, no line breaks), where json.dumps
//   would hand it to the hook.
//
// Values the writer does not know go to `hook`, whose result is written in their place; a
// chain of hook results nested deeper than the interpreter's recursion limit ends in
// RecursionError, as json.dumps would. Mapping keys follow json.dumps: str, int, float, bool
// or None, anything else a TypeError.
//
// The same writer gives the text json.dumps(value) writes by default (JsonStyle::dumps()), for
// a value the databases store: ", " and ": ", every character outside printable ASCII
// escaped, NaN and the infinities written as json.dumps writes them, byte strings and other
// unknown values refused (TypeError) when there is no hook, and nesting deeper than the
// interpreter's recursion limit a RecursionError, as json.dumps raises; decimals still as
// their digits.
//
// A decimal is written in fixed-point form within an exponent of 1000 either way, and in
// its own exponent form (1E+5000) beyond, where fixed-point would run to thousands of digits.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace interop {
namespace py = pybind11;

struct JsonStyle {
    bool ascii = false;         // escape every character outside printable ASCII, as ensure_ascii
    bool spaced = false;        // ", " and ": " between items, else "," and ":"
    bool nan_literals = false;  // NaN, Infinity, -Infinity as json.dumps writes them, else null
                                // (a decimal's: its text)
    bool base64_bytes = true;   // byte strings as base64 text, else to the hook
    bool depth_limit = false;   // nesting beyond the recursion limit: RecursionError

    // json.dumps' own layout and rules, for a value to store.
    static JsonStyle dumps() { return {true, true, true, false, true}; }
};

// The JSON text of `value`; `hook` (None for none) makes plain what the writer does not know,
// `raw_type` (None for none) is a bytes subclass whose instances are JSON already.
std::string json_text(py::handle value, py::handle hook, py::handle raw_type, const JsonStyle& style);

// json_text in the answer's style, as UTF-8 bytes.
py::bytes json_answer(py::handle value, py::handle hook, py::handle raw_type);

}  // namespace interop
