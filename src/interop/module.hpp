// Module-level helpers: interned names, cached imports, a module's own namespace read at
// call time, and the one form in which a module imports other modules of the package.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace interop {
namespace py = pybind11;

// Imports `name` once per process and keeps it (never destroyed, so nothing runs after
// interpreter shutdown). Use for modules and attributes that never change:
//     static Cached sa{"sqlalchemy"};   sa().attr("select")
// For things tests or subclasses may replace, look them up at call time instead.
class Cached {
public:
    explicit Cached(const char* module, const char* attr = nullptr) : module_(module), attr_(attr) {}
    py::handle operator()();

private:
    const char* module_;
    const char* attr_;
    PyObject* value_ = nullptr;  // strong reference, deliberately leaked
};

// Returns an interned Python str kept for the life of the process (fast attribute names).
PyObject* intern(const char* text);

// An interned Python str made on first use at this call site and kept for the process:
// cheaper than intern() in loops, which looks the text up each time.
#define INTEROP_NAME(text)                                               \
    ([]() -> PyObject* {                                                 \
        static PyObject* const interned_name_ = ::interop::intern(text); \
        return interned_name_;                                           \
    }())

// getattr through interned names: interop::attr(obj, "name").
py::object attr(py::handle obj, const char* name);
py::object attr(py::handle obj, PyObject* name);  // an interned name (INTEROP_NAME)

// Small C-API conveniences that raise error_already_set on failure.
bool truthy(py::handle value);                                      // PyObject_IsTrue
bool has_attr(py::handle obj, const char* name);                    // hasattr()
bool has_attr(py::handle obj, PyObject* name);                      // an interned name
void set_attr(py::handle obj, const char* name, py::handle value);  // interned name
void set_attr(py::handle obj, PyObject* name, py::handle value);    // an interned name
bool contains(py::handle container, py::handle item);               // `item in container`
bool equals(py::handle value, const char* text);                    // `value == "text"`

// Deprecated: import package modules through PackageImports (absolute names, listed once
// at the top of the module's init). Kept so that older code still builds.
// importlib.import_module(name, package) with the package of module `m`, so relative names
// (".loader", "..utils.core_utils") resolve beside `m`.
py::object import_relative(py::handle m, const char* name);

// The modules of the package a module needs, imported once, in the order listed, at the
// top of its init, so readers and tools see its dependencies in one place:
//
//     VARNOLT_MODULE(record_keeper, m) {
//         interop::PackageImports uses({
//             "varnolt_core.tools.tenant_guard",
//             "varnolt_core.tools.select_composer",
//         });
//         m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard", "TenantManager");
//
// Names are absolute ("varnolt_core.x.y"); asking for a module that is not in the list is
// a programming error (std::logic_error, an ImportError of the module being imported).
// An import that fails leaves with its own exception (a missing configuration, say).
class PackageImports {
public:
    PackageImports(std::initializer_list<const char*> modules);
    py::object operator()(const char* module) const;                    // the module
    py::object operator()(const char* module, const char* name) const;  // module.name

private:
    std::vector<std::pair<std::string, py::object>> modules_;
};

// A module's own namespace, read at call time so that tests and applications can replace
// its globals. Bind it once in the module's init: `globals.bind(m);` then `globals("name")`
// (or `globals(INTEROP_NAME("name"))` on hot paths).
//
// The namespace is held strongly while the program runs and let go in an atexit hook,
// which also empties pybind11's per-interpreter module cache: at exit CPython finalises
// what becomes unreachable while module namespaces are still intact, so singletons'
// destructors can still log through module globals. After the hook the pointer is
// borrowed; the namespace lives as long as any function of the module (each holds it as
// its __globals__), and the lookups only run inside those functions.
class ModuleGlobals {
public:
    void bind(py::module_& m);
    py::object operator()(const char* name) const;  // NameError when missing
    py::object operator()(PyObject* name) const;    // an interned name
    py::handle dict() const { return dict_; }

private:
    PyObject* dict_ = nullptr;
    bool owned_ = false;
};

namespace detail {
// Calls `release` from the library's one atexit hook, which runs before the modules are
// dropped (and also empties pybind11's module cache): what a module global holds strongly
// is let go there, so CPython can finalise classes, singletons and modules at exit.
void release_at_exit(std::function<void()> release);
}  // namespace detail

}  // namespace interop
