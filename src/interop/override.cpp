// "Is this operation still our own?" (see override.hpp).
#include <interop/override.hpp>

#include <interop/module.hpp>

#include <stdexcept>
#include <string>

namespace interop {

PyObject* Original::name() const { return name_ ? name_ : intern(text_); }

void Original::remember(py::handle cls) {
    if (!PyType_Check(cls.ptr())) throw std::logic_error(std::string("not a class: ") + text_);
    name_ = intern(text_);
    PyObject* found = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, name_);
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::logic_error(std::string("the class defines no ") + text_);
    }
    Py_XSETREF(descriptor_, Py_NewRef(found));
    // classmethod and staticmethod objects wrap the function (__func__).
    PyObject* function = nullptr;
    if (_PyObject_LookupAttr(found, INTEROP_NAME("__func__"), &function) < 0) throw py::error_already_set();
    Py_XSETREF(function_, function ? function : Py_NewRef(found));
    detail::release_at_exit([this] {
        Py_CLEAR(descriptor_);
        Py_CLEAR(function_);
    });
}

bool Original::inherited_by(py::handle cls) const {
    if (!descriptor_ || !PyType_Check(cls.ptr())) return false;
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name_) == descriptor_;
}

bool Original::inherited_by_instance(py::handle obj) const {
    if (!descriptor_ || _PyType_Lookup(Py_TYPE(obj.ptr()), name_) != descriptor_) return false;
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return true;
    if (PyDict_GetItemWithError(*dict, name_)) return false;
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

bool Original::is(py::handle found) const {
    if (!function_) return false;
    PyObject* f = found.ptr();
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    return f == function_;
}

}  // namespace interop
