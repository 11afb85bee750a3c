// "Is this operation still our own?"
//
// A module's operations reach their companions through the class (or instance) they were
// called on, so a subclass, an application or a test can replace any of them. A native
// loop that would call a companion once per value runs the companion's C++ body inline
// while the lookup still finds the module's own object, and calls the replacement
// otherwise. The original is held by a strong reference, so a later object can never take
// over its address, until an atexit hook lets it go (as ModuleGlobals does): from then on
// every check answers "replaced" and the call goes through Python, so nothing held here
// keeps a class, its singleton or its module alive through interpreter shutdown.
//
//     interop::Original merge{"_merge"};       // one per companion, a module global
//     ...
//     py::object cls = c.build();
//     merge.remember(cls);                       // right after the class is built
//     ...
//     if (merge.inherited_by(cls)) return merge_impl(...);
//     return interop::call_method(cls, merge.name(), ...);
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

class Original {
public:
    explicit Original(const char* name) : text_(name) {}

    // Remembers what `cls.__dict__[name]` holds now (the classmethod, staticmethod or
    // function object as placed in the class) and the function behind it.
    void remember(py::handle cls);

    // `cls` (a class) still finds the original through its MRO.
    bool inherited_by(py::handle cls) const;
    // The class of `obj` finds the original and obj's own __dict__ does not shadow it.
    bool inherited_by_instance(py::handle obj) const;
    // `found`, a value that getattr returned (a function, or a method bound to one), is
    // the original function.
    bool is(py::handle found) const;

    PyObject* name() const;  // interned
    const char* text() const { return text_; }

private:
    const char* text_;
    PyObject* name_ = nullptr;
    PyObject* descriptor_ = nullptr;  // strong reference until the atexit hook
    PyObject* function_ = nullptr;    // strong reference until the atexit hook
};

}  // namespace interop
