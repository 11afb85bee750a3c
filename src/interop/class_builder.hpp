// The class builder (real Python classes with any Python bases, methods written in C++)
// and the process-wide singleton convention.
#pragma once

#include <interop/function.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace interop {
namespace py = pybind11;

// Builds a real Python class with types.new_class, so any Python base works (Exception,
// APIRouter, Enum, Generic, ABC). Methods are function-like native callables; their
// parameter list includes the receiver ("self" / "cls") explicitly; `returns`, when given,
// is the method's return annotation.
//
//     interop::ClassBuilder c(m, "RecordKeeper", "Generic record service.");
//     c.classmethod("read", {arg("cls"), arg("db"), arg("primary_id").int_()}, read_impl);
//     py::object RecordKeeper = c.build();   // also stored as m.RecordKeeper
class ClassBuilder {
public:
    ClassBuilder(py::module_& m, std::string name, std::string doc = "", py::tuple bases = py::tuple(),
                 py::dict kwds = py::dict());

    template <class Impl>
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl, const char* doc = "",
                         py::object returns = py::object()) {
        add(name, make_function(spec(name, std::move(params), doc, std::move(returns)), impl),
            Binding::instance);
        return *this;
    }
    template <class Impl>
    ClassBuilder& classmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc = "",
                              py::object returns = py::object()) {
        add(name, make_function(spec(name, std::move(params), doc, std::move(returns)), impl), Binding::cls);
        return *this;
    }
    template <class Impl>
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl, const char* doc = "",
                               py::object returns = py::object()) {
        add(name, make_function(spec(name, std::move(params), doc, std::move(returns)), impl), Binding::stat);
        return *this;
    }
    // A class attribute (or anything else placed in the class namespace, e.g. a property).
    ClassBuilder& attr(const char* name, py::object value);

    // Creates the class, stores it in the module and returns it.
    py::object build();

    const std::string& qualname() const { return name_; }

private:
    enum class Binding { instance, cls, stat };
    FunctionSpec spec(const char* name, std::vector<Param> params, const char* doc, py::object returns);
    void add(const char* name, py::object fn, Binding binding);

    py::module_& module_;
    std::string name_;
    std::string doc_;
    py::tuple bases_;
    py::dict kwds_;
    std::vector<std::pair<std::string, py::object>> namespace_;
};

// Puts `_instance = None` and `_lock = threading.Lock()` into the class namespace.
void add_singleton_attrs(ClassBuilder& c);

// The construction of a process-wide singleton: test `cls._instance is None` without the
// lock; under `cls._lock` (a Python lock, so waiting releases the GIL) test again, allocate
// a bare instance with object.__new__, store it in `cls._instance` and only then call its
// `_load()`. The lock is released on every way out; a failing `_load()` leaves the partly
// loaded instance in place. Returns `cls._instance`.
py::object singleton_new(py::handle cls);

// The whole `__new__(cls)` of a singleton class that takes no other argument:
//     c.staticmethod("__new__", {arg("cls")}, interop::singleton_new_method);
py::object singleton_new_method(Args& a);
}  // namespace interop
