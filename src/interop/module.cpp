// Module-level helpers (see module.hpp).
#include <interop/module.hpp>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace interop {

py::handle Cached::operator()() {
    if (!value_) {
        py::object v = py::module_::import(module_);
        if (attr_) v = v.attr(attr_);
        value_ = v.release().ptr();
    }
    return value_;
}

namespace {
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
}  // namespace

PyObject* intern(const char* text) {
    // Interned strings are immortal enough for us: keep one strong reference per text.
    // The table owns copies of its keys: callers may pass text that dies later (the
    // parameter names of a function object that is freed, for instance).
    static std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>> table;
    auto it = table.find(std::string_view(text));
    if (it != table.end()) return it->second;
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    table.emplace(std::string(text), s);
    return s;
}

py::object attr(py::handle obj, const char* name) { return attr(obj, intern(name)); }

py::object attr(py::handle obj, PyObject* name) {
    PyObject* r = PyObject_GetAttr(obj.ptr(), name);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool truthy(py::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool has_attr(py::handle obj, const char* name) { return has_attr(obj, intern(name)); }

bool has_attr(py::handle obj, PyObject* name) {
    PyObject* value = nullptr;
    int r = _PyObject_LookupAttr(obj.ptr(), name, &value);
    if (r < 0) throw py::error_already_set();
    Py_XDECREF(value);
    return r == 1;
}

void set_attr(py::handle obj, const char* name, py::handle value) { set_attr(obj, intern(name), value); }

void set_attr(py::handle obj, PyObject* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

bool contains(py::handle container, py::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equals(py::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object import_relative(py::handle m, const char* name) {
    std::string module = py::str(m.attr("__name__"));
    std::string package = module.substr(0, module.rfind('.'));
    return py::module_::import("importlib").attr("import_module")(name, package);
}

namespace {
std::vector<std::function<void()>>& exit_releases() {
    static std::vector<std::function<void()>> all;  // each belongs to a module global
    return all;
}

// Runs from atexit, before the modules are dropped.
void run_exit_releases() {
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    PyObject* cache = state ? PyDict_GetItemString(state, "__pybind11_module_cache") : nullptr;
    if (cache && PyDict_Check(cache)) PyDict_Clear(cache);
    for (auto& release : exit_releases()) release();
}
}  // namespace

namespace detail {
void release_at_exit(std::function<void()> release) {
    if (exit_releases().empty())
        py::module_::import("atexit").attr("register")(py::cpp_function(&run_exit_releases));
    exit_releases().push_back(std::move(release));
}
}  // namespace detail

void ModuleGlobals::bind(py::module_& m) {
    if (owned_) Py_DECREF(dict_);
    dict_ = Py_NewRef(PyModule_GetDict(m.ptr()));
    owned_ = true;
    detail::release_at_exit([this] {
        if (owned_) {
            owned_ = false;
            Py_DECREF(dict_);  // still alive: its module holds it
        }
    });
}

py::object ModuleGlobals::operator()(const char* name) const { return (*this)(intern(name)); }

py::object ModuleGlobals::operator()(PyObject* name) const {
    PyObject* value = PyDict_GetItemWithError(dict_, name);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(value);
}

PackageImports::PackageImports(std::initializer_list<const char*> modules) {
    for (const char* name : modules) {
        if (std::strncmp(name, "varnolt_core.", 13) != 0)
            throw std::logic_error(std::string("not an absolute name of the package: ") + name);
        modules_.emplace_back(name, py::module_::import(name));
    }
}

py::object PackageImports::operator()(const char* module) const {
    for (const auto& [name, value] : modules_)
        if (name == module) return value;
    throw std::logic_error(std::string("module not in this module's import list: ") + module);
}

py::object PackageImports::operator()(const char* module, const char* name) const {
    return attr((*this)(module), name);
}

}  // namespace interop
