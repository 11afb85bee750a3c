// Internals shared by the function type and the argument binding. Not for modules.
#pragma once

#include <interop/function.hpp>

#include <vector>

namespace interop::detail {

enum class ImplKind { sync, coro, agen };

// What a native function object knows about its signature and body.
struct FunctionData {
    FunctionSpec spec;
    ImplKind kind;
    SyncImpl sync = nullptr;
    CoroImpl coro = nullptr;
    AsyncGenImpl agen = nullptr;

    std::vector<PyObject*> names;  // interned parameter names
    Py_ssize_t n_positional = 0;   // positional-or-keyword parameters (they come first)
    Py_ssize_t var_positional = -1;
    Py_ssize_t var_keyword = -1;
    Py_ssize_t first_required_default = 0;
    bool simple = true;  // only positional-or-keyword, no exact-type checks
};

// Checks the parameter layout of data.spec and fills in the fields derived from it
// (std::logic_error for a layout Python would refuse).
void analyse_params(FunctionData& data);

// Binds vectorcall arguments to the declared parameters (CPython's own rules and texts).
Args bind(const FunctionData& d, PyObject* const* args, size_t nargsf, PyObject* kwnames);

}  // namespace interop::detail
