#include <interop/value_check.hpp>

#include <interop/capi.hpp>
#include <interop/depth_guard.hpp>
#include <interop/module.hpp>

#include <cmath>
#include <unordered_set>

namespace interop {
namespace {

bool has_lone_surrogate(PyObject* text) {
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return false;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

class Walk {
public:
    Unstorable operator()(py::handle value) {
        PyObject* v = value.ptr();
        if (PyFloat_Check(v))
            return std::isfinite(PyFloat_AS_DOUBLE(v)) ? Unstorable::none : Unstorable::non_finite;
        if (PyUnicode_Check(v)) return has_lone_surrogate(v) ? Unstorable::surrogate : Unstorable::none;
        if (PyLong_Check(v) || v == Py_None) return Unstorable::none;
        static Cached decimal_type{"decimal", "Decimal"};
        if (is_instance(value, decimal_type())) {
            return truthy(attr(value, "is_finite")()) ? Unstorable::none : Unstorable::non_finite;
        }
        const bool mapping = PyDict_Check(v), sequence = PyList_Check(v) || PyTuple_Check(v);
        if (!mapping && !sequence) return Unstorable::none;
        if (!seen_.insert(v).second) return Unstorable::none;  // already walked (or being walked)
        DepthGuard guard(" while checking a value");
        // the items are held in a list of our own: the walk may run no Python code, but the
        // container is not ours
        py::object items = mapping ? steal(PyDict_Items(v)) : steal(PySequence_List(v));
        for (py::handle item : items) {
            if (mapping) {
                Unstorable key = (*this)(PyTuple_GET_ITEM(item.ptr(), 0));
                if (key != Unstorable::none) return key;
                Unstorable found = (*this)(PyTuple_GET_ITEM(item.ptr(), 1));
                if (found != Unstorable::none) return found;
            } else {
                Unstorable found = (*this)(item);
                if (found != Unstorable::none) return found;
            }
        }
        return Unstorable::none;
    }

private:
    std::unordered_set<PyObject*> seen_;  // containers, each kept alive by the value walked
};

}  // namespace

Unstorable unstorable_value(py::handle value) { return Walk()(value); }

const char* unstorable_message(Unstorable kind) {
    switch (kind) {
        case Unstorable::non_finite: return " 不能是 NaN 或无穷大";
        case Unstorable::surrogate: return " 不能包含单独的代理字符(lone surrogate)";
        case Unstorable::none: break;
    }
    return "";
}

}  // namespace interop
