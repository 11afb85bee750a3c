// The one module entry of the package: VARNOLT_MODULE(name, m) { ... }.
//
// PYBIND11_MODULE turns every Python exception raised while a module initialises into
// ImportError("initialization failed") (with the original as its cause). A module whose
// import runs real work (loading the configuration, for instance) must let that work's
// exception leave the import unchanged, so its importers see the same error object; and
// a module importing one that fails must fail with that same error.
//
//     VARNOLT_MODULE(host_config, m) {
//         interop::PackageImports uses({"varnolt_core.config.loader"});
//         ...
//     }
//
// Same multi-phase initialisation as PYBIND11_MODULE; only the failure path differs:
// a Python exception is restored as it is, a C++ exception becomes ImportError. The
// library's shared types are registered (interop::init()) before the body runs.
#pragma once

#include <interop/coroutine.hpp>

#include <pybind11/pybind11.h>

#define VARNOLT_MODULE(name, variable)                                                     \
    PYBIND11_MODULE_PYINIT(name)                                                           \
    static void PYBIND11_CONCAT(varnolt_init_, name)(::pybind11::module_&);                \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                             \
        try {                                                                              \
            ::pybind11::detail::ensure_internals();                                        \
            ::interop::init();                                                             \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);              \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) { \
                PYBIND11_CONCAT(varnolt_init_, name)(m);                                   \
                ::pybind11::detail::cache_completed_module(m);                             \
            }                                                                              \
            return 0;                                                                      \
        } catch (::pybind11::error_already_set & e) {                                      \
            e.restore();                                                                   \
        } catch (const std::exception& e) {                                                \
            ::pybind11::set_error(PyExc_ImportError, e.what());                            \
        }                                                                                  \
        return -1;                                                                         \
    }                                                                                      \
    void PYBIND11_CONCAT(varnolt_init_, name)(::pybind11::module_ & variable)
