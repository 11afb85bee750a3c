// Module globals read at call time, without keeping the module alive through shutdown.
//
// At interpreter exit CPython drops every module from sys.modules and collects the
// garbage: objects that become unreachable then are finalised while the namespaces of
// their modules are still intact. Modules (and namespaces) that are still held after
// that get wiped (every global set to None) before a last collection. Two things would
// hold a native module that long: a strong reference from C++ to its namespace, and
// pybind11's per-interpreter cache of the modules it created. The engine singletons'
// destructors, which run at exit and log through module globals, would then either
// never run (a namespace held from C++ keeps its classes and their `_instance` alive)
// or find their globals gone.
//
// `ModuleRef` therefore holds its module's namespace strongly while the program runs
// and lets go of it in an `atexit` hook, which also empties pybind11's module cache.
// From then on the pointer is borrowed: the namespace stays alive as long as any
// function defined by the module (each holds it as its `__globals__`), and `ModuleRef`
// is only used from inside those functions.
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

class ModuleRef {
public:
    explicit ModuleRef(const char* name) : name_(name) {}
    // Binds the module's namespace; call from the module's init.
    void bind(py::module_& m);
    // A global of the module, read now (AttributeError when it does not exist).
    py::object global(const char* name);
    py::object global(PyObject* name);  // an interned name
private:
    friend void release_module_refs();
    const char* name_;
    PyObject* namespace_ = nullptr;  // strong until exit, borrowed afterwards
    bool owned_ = false;
};

}  // namespace interop
