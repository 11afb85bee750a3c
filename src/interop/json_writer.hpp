// JSON text of an answer, written without recursion.
//
// The same text as json.dumps(value, ensure_ascii=False, allow_nan=False,
// separators=(",", ":"), default=hook) encoded in UTF-8, with four differences that answers
// need:
//
// - a decimal (decimal.Decimal, subclasses included) is written as a JSON number with its own
//   digits (fixed-point: 0E-10 as 0.0000000000), never through a float; a NaN or infinite
//   decimal is written as null, as a NaN or infinite float is (JSON has no such number);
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
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

py::bytes json_answer(py::handle value, py::handle hook, py::handle raw_type);

}  // namespace interop
