// The class builder and the singleton convention (see class_builder.hpp).
#include <interop/class_builder.hpp>
#include <interop/module.hpp>

#include <utility>

namespace interop {

ClassBuilder::ClassBuilder(py::module_& m, std::string name, std::string doc, py::tuple bases, py::dict kwds)
    : module_(m),
      name_(std::move(name)),
      doc_(std::move(doc)),
      bases_(std::move(bases)),
      kwds_(std::move(kwds)) {
    // Creates the shared native types first, so that make_function can turn method specs into
    // callables.
    init();
}

FunctionSpec ClassBuilder::spec(const char* name, std::vector<Param> params, const char* doc,
                                py::object returns) {
    FunctionSpec s;
    s.name = name;
    // For a class "RecordKeeper" and a method "read" this gives "RecordKeeper.read". The module
    // name is read from the module each time a spec is made.
    s.qualname = name_ + "." + name;
    s.module = py::str(module_.attr("__name__"));
    s.doc = doc;
    s.params = std::move(params);
    s.return_annotation = std::move(returns);
    return s;
}

void ClassBuilder::add(const char* name, py::object fn, Binding binding) {
    py::object wrapped = fn;
    // Class and static bindings are wrapped here with the builtins descriptors. An instance
    // binding is stored as make_function returned it.
    if (binding == Binding::cls) wrapped = py::module_::import("builtins").attr("classmethod")(fn);
    if (binding == Binding::stat) wrapped = py::module_::import("builtins").attr("staticmethod")(fn);
    // Entries keep their insertion order, and build() assigns them in that order, so a later entry
    // with the same name replaces an earlier one.
    namespace_.emplace_back(name, wrapped);
}

ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    namespace_.emplace_back(name, std::move(value));
    return *this;
}

py::object ClassBuilder::build() {
    py::list items;
    // These three go in before the user entries, so an attr() with the same name overrides them.
    // An empty doc becomes None rather than "".
    items.append(py::make_tuple("__module__", module_.attr("__name__")));
    items.append(py::make_tuple("__qualname__", name_));
    items.append(
        py::make_tuple("__doc__", doc_.empty() ? py::object(py::none()) : py::object(py::str(doc_))));
    for (auto& [k, v] : namespace_) items.append(py::make_tuple(k, v));
    // exec_body fills the namespace the metaclass prepared (an _EnumDict for Enum bases).
    py::cpp_function exec_body([items](py::object ns) {
        for (py::handle item : items) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            ns[kv[0]] = kv[1];
        }
    });
    py::object cls = py::module_::import("types").attr("new_class")(name_, bases_, kwds_, exec_body);
    // The module attribute and the returned object are the same class object.
    module_.attr(name_.c_str()) = cls;
    return cls;
}

// =======================================================================================
// Singletons
// =======================================================================================

void add_singleton_attrs(ClassBuilder& c) {
    c.attr("_instance", py::none());
    c.attr("_lock", py::module_::import("threading").attr("Lock")());
}

py::object singleton_new(py::handle cls) {
    // Every call but the first: one look-up.
    py::object instance = attr(cls, INTEROP_NAME("_instance"));
    if (!instance.is_none()) return instance;
    py::object lock = attr(cls, "_lock");
    attr(lock, "acquire")();  // a Python lock: waiting releases the GIL
    try {
        // Second test under the lock: a thread that waited may find that another thread has
        // already created the instance.
        if (attr(cls, "_instance").is_none()) {
            // Calls object's tp_new directly with empty arguments, so no __init__ runs and the
            // class's own __new__ is not re-entered.
            PyObject* raw = PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(cls.ptr()),
                                                     py::tuple().ptr(), nullptr);
            if (!raw) throw py::error_already_set();
            auto fresh = py::reinterpret_steal<py::object>(raw);
            // Stored before _load() runs, so a _load that reaches the singleton again on the same
            // thread takes the fast path. Without this it would wait on the non-reentrant lock it
            // already holds.
            py::setattr(cls, "_instance", fresh);
            attr(fresh, "_load")();
        }
    } catch (...) {
        // Releases the lock on any exception, then rethrows it unchanged.
        attr(lock, "release")();
        throw;
    }
    attr(lock, "release")();
    // Re-read from the class, so the creator and every waiter return the same stored object.
    return attr(cls, "_instance");
}

py::object singleton_new_method(Args& a) { return singleton_new(a[0]); }

}  // namespace interop
