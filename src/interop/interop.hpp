// Interop between C++20 and CPython for varnolt_core's extension modules.
//
// Every module of the package is C++, yet its callers (asyncio, FastAPI, Starlette,
// SQLAlchemy, pydantic, application code) expect ordinary Python objects. This library
// makes C++ look like that, once. This header includes every part:
//
//   module.hpp         interned names, cached imports, ModuleGlobals, PackageImports
//   errors.hpp         raise_from, raise_with_context, "ordinary error" catching, notes
//   coroutine.hpp      Coro / AsyncGen: real Python coroutines and async generators
//   function.hpp       Params and Function: one signature declaration, function-like callables
//   class_builder.hpp  ClassBuilder (any Python bases) and the singleton convention
//   override.hpp       Original: "is this operation still our own?"
//   capi.hpp           small C-API conveniences that raise on failure
//   call.hpp           vectorcall helpers for hot paths
//   module_init.hpp    VARNOLT_MODULE, the one module entry
//   depth_guard.hpp    DepthGuard: RecursionError instead of a native stack overflow
//   dict_layout.hpp    DictLayout: many mappings with one key list, built fast
//   offload.hpp        offload: CPU-bound calls on one bounded pool, off the event loop
//   equality.hpp       equality: `column == value` built once for the filters that recur
//
// Everything here runs with the GIL held.
#pragma once

#include <interop/capi.hpp>
#include <interop/class_builder.hpp>
#include <interop/coroutine.hpp>
#include <interop/errors.hpp>
#include <interop/function.hpp>
#include <interop/module.hpp>
#include <interop/override.hpp>
#include <interop/call.hpp>
#include <interop/module_init.hpp>
#include <interop/depth_guard.hpp>
#include <interop/dict_layout.hpp>
#include <interop/offload.hpp>
#include <interop/equality.hpp>
