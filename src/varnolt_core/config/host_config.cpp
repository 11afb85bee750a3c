// varnolt_core.config.host_config: the settings object of the process.
//
// The configuration is loaded and validated once, while this module is first imported,
// and published as HostConfig. This module logs through the standard logging module's
// root logger: the logger facade imports HostConfig from here.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// This module's namespace: logging, ConfigLoader and HostConfigSetting are read from it
// at call time so that they can be replaced.
interop::ModuleGlobals globals;

// settings_type(**section)
py::object build_settings(py::handle settings_type, py::handle section) {
    py::dict kwargs;
    if (!PyDict_Check(section.ptr()) && !PyObject_HasAttrString(section.ptr(), "keys")) {
        std::string callee = std::string(py::str(settings_type.attr("__module__"))) + "." +
                             std::string(py::str(settings_type.attr("__qualname__")));
        PyErr_Format(PyExc_TypeError, "%s() argument after ** must be a mapping, not %s", callee.c_str(),
                     Py_TYPE(section.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (PyDict_Merge(kwargs.ptr(), section.ptr(), 1) < 0) throw py::error_already_set();
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            throw py::error_already_set();
        }
    }
    PyObject* r = PyObject_Call(settings_type.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// load_config(cls)
py::object load_config_impl(Args& a) {
    py::object cls = a[0];
    if (!cls.attr("_config_instance").is_none()) return cls.attr("_config_instance");
    try {
        py::object config = globals("ConfigLoader").attr("open")();
        if (!interop::contains(config, py::str("Ambervale"))) {
            PyErr_SetString(PyExc_ValueError, "Config file missing 'Ambervale' section");
            throw py::error_already_set();
        }
        py::object section = config[py::str("Ambervale")];
        cls.attr("_config_instance") = build_settings(globals("HostConfigSetting"), section);
        cls.attr("_validate_config")(cls.attr("_config_instance"));
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        // Joined as Python texts: an error text may hold characters that have no UTF-8
        // form (a path decoded with surrogate escapes), and the error must still be
        // logged and re-raised as it is.
        py::str text = py::str(interop::exception_of(e));
        PyObject* line = PyUnicode_Concat(py::str("Failed to load config: ").ptr(), text.ptr());
        if (!line) throw py::error_already_set();
        globals("logging").attr("error")(py::reinterpret_steal<py::object>(line));
        throw;
    }
    return cls.attr("_config_instance");
}

// _validate_config(cls, config)
py::object validate_config_impl(Args& a) {
    py::object config = a[1];
    if (interop::equals(config.attr("environment").attr("model"), "prod") &&
        interop::equals(config.attr("webapp").attr("host"), "0.0.0.0")) {
        globals("logging").attr("warning")("Production environment is using default host 0.0.0.0");
    }
    return py::none();
}

const char* kHostConfigLoaderDoc =
    "Lazily loaded singleton of the settings.\n"
    "\n"
    "The configuration is loaded once for the whole life of the application; after\n"
    "loading, the necessary security and environment checks run.\n";

}  // namespace

VARNOLT_MODULE(host_config, m) {
    interop::PackageImports uses({
        "varnolt_core.config.loader",
        "varnolt_core.config.schemas.host_config",
    });
    globals.bind(m);

    m.attr("logging") = py::module_::import("logging");
    m.attr("ConfigLoader") = uses("varnolt_core.config.loader", "ConfigLoader");
    m.attr("HostConfigSetting") = uses("varnolt_core.config.schemas.host_config", "HostConfigSetting");

    interop::ClassBuilder c(m, "HostConfigLoader", kHostConfigLoaderDoc);
    c.attr("_config_instance", py::none());
    c.classmethod("load_config", {arg("cls")}, load_config_impl,
                  "Returns the settings object, building it on the first call.");
    c.classmethod("_validate_config", {arg("cls"), arg("config")}, validate_config_impl,
                  "Warns when a production environment serves on the default host.");
    py::object loader_class = c.build();

    m.attr("HostConfig") = loader_class.attr("load_config")();
}
