#include "interop/module_ref.hpp"

#include "interop/interop.hpp"

namespace interop {

py::object ModuleRef::global(const char* name) { return global(intern(name)); }

py::object ModuleRef::global(PyObject* name) {
    if (namespace_ == nullptr) {
        py::object module = py::module_::import(name_);
        namespace_ = PyModule_GetDict(module.ptr());  // borrowed, see the header
    }
    PyObject* value = PyDict_GetItemWithError(namespace_, name);  // borrowed
    if (value == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_AttributeError, "module '%s' has no attribute '%U'", name_, name);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

void clear_module_cache() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (state == nullptr) return;
    PyObject* cache = PyDict_GetItemString(state, "__pybind11_module_cache");  // borrowed
    if (cache != nullptr && PyDict_Check(cache)) PyDict_Clear(cache);
}

}  // namespace

void release_modules_at_exit() {
    static bool registered = false;
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&clear_module_cache));
    registered = true;
}

}  // namespace interop
