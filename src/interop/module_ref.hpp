// Module globals read at call time, without keeping the module alive through shutdown.
//
// At interpreter exit CPython drops every module from sys.modules and collects the
// garbage: objects that become unreachable then are finalised while the namespaces of
// their (already dropped) modules are still intact. Modules that are still alive after
// that get their namespace wiped (every global set to None) before a last collection.
// Two things would keep a native module alive that long: a strong reference from C++ to
// the module object, and pybind11's per-interpreter cache of the modules it created.
// The engine singletons' destructors, which run at exit and log through module
// globals, would then find those globals gone.
//
// `ModuleRef` therefore keeps a borrowed pointer to the module's namespace: the
// namespace stays alive as long as any function defined by the module (each holds it as
// its `__globals__`), and `ModuleRef` is only used from inside those functions.
// `release_modules_at_exit()` empties pybind11's module cache from an `atexit` hook,
// which runs before the modules are dropped.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

class ModuleRef {
public:
    explicit ModuleRef(const char* name) : name_(name) {}
    // A global of the module, read now (AttributeError when it does not exist).
    py::object global(const char* name);
    py::object global(PyObject* name);  // an interned name
private:
    const char* name_;
    PyObject* namespace_ = nullptr;  // borrowed: kept alive by the module's functions
};

// Registers (once per process) the atexit hook that empties pybind11's module cache.
void release_modules_at_exit();

}  // namespace interop
