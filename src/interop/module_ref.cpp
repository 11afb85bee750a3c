#include "interop/module_ref.hpp"

#include "interop/interop.hpp"

#include <vector>

namespace interop {

namespace {

std::vector<ModuleRef*>& bound_refs() {
    static std::vector<ModuleRef*> refs;  // ModuleRefs are globals of their modules
    return refs;
}

}  // namespace

// Runs from atexit, before the modules are dropped.
void release_module_refs() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject* cache = state ? PyDict_GetItemString(state, "__pybind11_module_cache") : nullptr;
    if (cache != nullptr && PyDict_Check(cache)) PyDict_Clear(cache);
    for (ModuleRef* ref : bound_refs()) {
        if (ref->owned_) {
            ref->owned_ = false;
            Py_DECREF(ref->namespace_);  // still alive: the module holds it
        }
    }
}

void ModuleRef::bind(py::module_& m) {
    if (bound_refs().empty()) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&release_module_refs));
    }
    if (owned_) Py_DECREF(namespace_);
    namespace_ = Py_NewRef(PyModule_GetDict(m.ptr()));
    owned_ = true;
    bound_refs().push_back(this);
}

py::object ModuleRef::global(const char* name) { return global(intern(name)); }

py::object ModuleRef::global(PyObject* name) {
    if (namespace_ == nullptr) {
        PyErr_Format(PyExc_RuntimeError, "module '%s' is not bound", name_);
        throw py::error_already_set();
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

}  // namespace interop
