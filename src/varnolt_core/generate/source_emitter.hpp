// varnolt_core.generate.source_emitter: what the module's sources share. The module is
// split by concern: source_emitter.cpp (the emitter: set-up, reflection, package files,
// rendering, and the class) and source_emitter.field_lines.cpp (the field-line
// formatters that the templates use as filters).
#pragma once

#include <interop/interop.hpp>

namespace source_emitter {

namespace py = pybind11;
using interop::Args;

extern interop::ModuleGlobals globals;

// source_emitter.field_lines.cpp: the class operations of the field lines
py::object format_line_output(Args& a);
py::object format_column(Args& a);
py::object format_column_table(Args& a);
py::object format_column_base(Args& a);
py::object format_column_update(Args& a);
py::object format_column_response(Args& a);
py::object format_column_child(Args& a);
py::object format_column_parent(Args& a);

}  // namespace source_emitter
