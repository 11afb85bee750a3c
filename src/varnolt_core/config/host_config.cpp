// varnolt_core.config.host_config: the settings object of the process.
//
// The configuration is loaded and validated once, while this module is first imported,
// and published as HostConfig. This module logs through the standard logging module's
// root logger: the logger facade imports HostConfig from here.
//
// A failure is logged as one line that says where it is: the layer file (both files when
// two layers clash) and the key path, then the error's text; its traceback goes to the
// debug log. The loader notes the file and the keys on the exception (`config_file`,
// `config_key`, `config_line`); for a value refused here (by the settings schema, or a
// root section that is missing or not a mapping) the loader's layers (`_layers()`) tell
// which file gives it.
#include <interop/interop.hpp>
#include <interop/service_start.hpp>
#include <interop/module_init.hpp>
#include <interop/redact.hpp>

#include <pybind11/pybind11.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

// This module's namespace: logging, ConfigLoader and HostConfigSetting are read from it
// at call time so that they can be replaced.
interop::ModuleGlobals globals;

// Raises the current Python error with the key path `path` noted on it (as the loader
// notes its own failures).
[[noreturn]] void raise_at(py::tuple path) {
    py::error_already_set e;
    interop::note(e.value(), "config_key", path);
    throw e;
}

// settings_type(**section)
py::object build_settings(py::handle settings_type, py::handle section) {
    py::dict kwargs;
    if (!PyDict_Check(section.ptr()) && !PyObject_HasAttrString(section.ptr(), "keys")) {
        std::string callee = std::string(py::str(settings_type.attr("__module__"))) + "." +
                             std::string(py::str(settings_type.attr("__qualname__")));
        PyErr_Format(PyExc_TypeError, "%s() argument after ** must be a mapping, not %s", callee.c_str(),
                     Py_TYPE(section.ptr())->tp_name);
        raise_at(py::make_tuple("Ambervale"));
    }
    if (PyDict_Merge(kwargs.ptr(), section.ptr(), 1) < 0) throw py::error_already_set();
    for (auto item : kwargs) {
        if (!PyUnicode_Check(item.first.ptr())) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            raise_at(py::make_tuple("Ambervale", item.first));
        }
    }
    PyObject* r = PyObject_Call(settings_type.ptr(), py::tuple().ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// ---------------------------------------------------------------------------------------
// Where a failure is: layer files and key path
// ---------------------------------------------------------------------------------------

// One step of a key path: a mapping key, or an entry of a list (named by its `name` when
// it has one, as the layers merge list entries by name).
struct Step {
    explicit Step(py::object key_) : key(std::move(key_)) {}
    py::object key;   // the key, or the entry's index
    bool entry = false;
    py::object name;  // the entry's name; null when it has none
};
using Path = std::vector<Step>;

// "Ambervale.storage.database[name=Main].pool_size"
py::str path_text(const Path& path) {
    std::vector<py::object> pieces;
    for (const Step& step : path) {
        if (step.entry) {
            pieces.push_back(step.name ? interop::join_text({py::str("[name="), step.name, py::str("]")})
                                       : interop::join_text({py::str("["), step.key, py::str("]")}));
        } else {
            if (!pieces.empty()) pieces.push_back(py::str("."));
            pieces.push_back(py::str(step.key));
        }
    }
    return interop::join_text(pieces, "");
}

// The value at `step` inside `container`, or null when it has none.
py::object step_into(py::handle container, const Step& step) {
    if (step.entry) {
        if (!PyList_Check(container.ptr())) return {};
        py::list items = py::reinterpret_borrow<py::list>(container);
        if (step.name) {
            for (py::handle item : items) {
                if (!PyDict_Check(item.ptr())) continue;
                PyObject* name = PyDict_GetItemString(item.ptr(), "name");
                if (name && PyObject_RichCompareBool(name, step.name.ptr(), Py_EQ) == 1)
                    return py::reinterpret_borrow<py::object>(item);
                PyErr_Clear();
            }
            return {};
        }
        Py_ssize_t index = PyLong_AsSsize_t(step.key.ptr());
        if (index == -1 && PyErr_Occurred()) PyErr_Clear();
        if (index < 0 || index >= PyList_GET_SIZE(items.ptr())) return {};
        return items[index];
    }
    if (!PyDict_Check(container.ptr())) return {};
    PyObject* value = PyDict_GetItemWithError(container.ptr(), step.key.ptr());
    if (!value) {
        PyErr_Clear();  // absent, or a key that cannot be hashed
        return {};
    }
    return py::reinterpret_borrow<py::object>(value);
}

bool holds(py::handle layer, const Path& path) {
    py::object value = py::reinterpret_borrow<py::object>(layer);
    for (const Step& step : path) {
        value = step_into(value, step);
        if (!value) return false;
    }
    return true;
}

// A mapping key path as the loader notes it.
Path key_path(py::handle keys) {
    Path path;
    for (py::handle key : keys) path.emplace_back(py::reinterpret_borrow<py::object>(key));
    return path;
}

// A schema error's location below "Ambervale", its list positions resolved against the
// merged section so that an entry is named as the layers know it.
Path schema_path(py::handle loc, py::handle section) {
    Path path{Step(py::str("Ambervale"))};
    py::object value = section ? py::reinterpret_borrow<py::object>(section) : py::object();
    for (py::handle part : loc) {
        Step step{py::reinterpret_borrow<py::object>(part)};
        if (value && PyList_Check(value.ptr()) && PyLong_CheckExact(part.ptr())) {
            step.entry = true;
            py::object item = step_into(value, step);
            if (item && PyDict_Check(item.ptr())) {
                PyObject* name = PyDict_GetItemString(item.ptr(), "name");
                if (name && PyUnicode_Check(name)) step.name = py::reinterpret_borrow<py::object>(name);
            }
            value = item;
        } else {
            value = value ? step_into(value, step) : py::object();
        }
        path.push_back(std::move(step));
    }
    return path;
}

// The layer files as the loader merges them, in order, with their content.
struct Layer {
    py::object name;
    py::object content;
};

std::vector<Layer> read_layers() {
    std::vector<Layer> layers;
    for (py::handle item : globals("ConfigLoader").attr("_layers")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        layers.push_back({pair[0], pair[1]});
    }
    return layers;
}

// The file that gives the value at `path`: the last layer holding it, among those before
// the layer `before` (all of them when it is null). Null when none does.
py::object giver(const std::vector<Layer>& layers, const Path& path, py::handle before = {}) {
    py::object found;
    for (const Layer& layer : layers) {
        if (before && layer.name.equal(before)) break;
        if (holds(layer.content, path)) found = layer.name;
    }
    return found;
}

// "<files>: <path>: <text>", leaving out the parts that are not known.
py::str located(const std::vector<py::object>& files, const Path& path, py::handle text) {
    std::vector<py::object> pieces;
    if (!files.empty()) pieces.push_back(interop::join_text(files, ", "));
    if (!path.empty()) pieces.push_back(path_text(path));
    pieces.push_back(py::reinterpret_borrow<py::object>(text));
    return interop::join_text(pieces, ": ");
}

// A text on one line: its lines stripped and joined by a blank.
py::str one_line(py::handle text) {
    py::list lines;
    for (py::handle line : text.attr("splitlines")()) {
        py::object stripped = line.attr("strip")();
        if (interop::truthy(stripped)) lines.append(stripped);
    }
    return py::str(" ").attr("join")(lines);
}

// The error's own text on one line. A missing key says so; a YAML error gives its problem
// and position (the line it quotes may hold a secret); a layer that is not UTF-8, the line
// of its first bad byte.
py::str error_text(py::handle error) {
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError)) return py::str("missing");
    if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_UnicodeDecodeError) && interop::has_attr(error, "config_line")) {
        // "not valid UTF-8 (line 3): invalid start byte"
        return interop::join_text({py::str("not valid UTF-8 (line "), interop::attr(error, "config_line"), py::str("): "),
                     interop::attr(error, "reason")});
    }
    if (interop::has_attr(error, "problem_mark") && interop::has_attr(error, "problem")) {
        std::vector<py::object> pieces;
        for (const char* part : {"context", "problem"}) {
            py::object value = interop::attr(error, part);
            if (interop::truthy(value)) pieces.push_back(value);
        }
        py::object mark = interop::attr(error, "problem_mark");
        if (!mark.is_none() && !pieces.empty()) {
            py::object line = interop::attr(mark, "line") + py::int_(1);
            py::object column = interop::attr(mark, "column") + py::int_(1);
            pieces.push_back(interop::join_text({py::str("(line "), line, py::str(", column "), column, py::str(")")}));
        }
        if (!pieces.empty()) return one_line(interop::join_text(pieces, " "));
    }
    return one_line(py::str(error));
}

// The layers whose top level replaced the whole configuration merged before them: one that
// is not a mapping, or a mapping after one of those (two lists are joined instead). When the
// merged configuration has no root section, these took it away.
std::vector<py::object> replacing(const std::vector<Layer>& layers) {
    std::vector<py::object> files;
    py::object merged;
    for (const Layer& layer : layers) {
        bool joined = merged && ((PyDict_Check(merged.ptr()) && PyDict_Check(layer.content.ptr())) ||
                                 (PyList_Check(merged.ptr()) && PyList_Check(layer.content.ptr())));
        if (joined) continue;
        if (merged) files.push_back(layer.name);
        merged = layer.content;
    }
    return files;
}

// The text logged after "Failed to load config: " for `error`; `section` is the merged
// root section when the loader returned one (null otherwise); `root_missing`: the error says
// that the merged configuration has no root section.
py::str describe(py::handle error, py::handle section, bool root_missing) {
    static interop::Cached validation_error{"pydantic_core", "ValidationError"};
    if (root_missing) return located(replacing(read_layers()), Path(), one_line(py::str(error)));
    if (interop::is_instance(error, validation_error())) {
        std::vector<Layer> layers = read_layers();
        std::vector<py::object> lines;
        py::object errors = error.attr("errors")(py::arg("include_url") = false, py::arg("include_input") = false,
                                                 py::arg("include_context") = false);
        for (py::handle item : errors) {
            Path path = schema_path(item["loc"], section);
            std::vector<py::object> files;
            if (py::object file = giver(layers, path)) files.push_back(file);
            lines.push_back(located(files, path, one_line(item["msg"])));
        }
        if (!lines.empty()) return interop::join_text(lines, "; ");
    }
    bool has_key = interop::has_attr(error, "config_key");
    bool has_file = interop::has_attr(error, "config_file");
    if (!has_key && !has_file) return one_line(py::str(error));
    Path path = has_key ? key_path(interop::attr(error, "config_key")) : Path();
    std::vector<py::object> files;
    if (has_key) {
        // Two layers clash: the earlier one gave the value the later one could not merge.
        py::object file = has_file ? interop::attr(error, "config_file") : py::object();
        if (py::object earlier = giver(read_layers(), path, file)) files.push_back(earlier);
    }
    if (has_file) files.push_back(interop::attr(error, "config_file"));
    return located(files, path, error_text(error));
}

// ---------------------------------------------------------------------------------------
// Keys the settings schema does not know
// ---------------------------------------------------------------------------------------

// The schema ignores keys it does not know, so a misspelt key would leave its setting at
// the default without a word: each one below the root section is said in one warning
// line, with the file that writes it and the nearest known key ("webap" -> "webapp"). The
// schema finds them (`unknown_keys`, a walk bounded by its own nesting); this names the
// files. Said by the process that does the start-up work, once per start of the service.
// A failure here is no configuration error: the start goes on without these lines.
void warn_of_unknown_keys(py::handle settings_type, py::handle section) {
    py::object logging = globals("logging");
    try {
        if (!PyDict_Check(section.ptr()) || !interop::has_attr(settings_type, "unknown_keys")) return;
        py::list found(interop::attr(settings_type, "unknown_keys")(section));
        if (found.empty()) return;
        std::vector<Layer> layers = read_layers();
        py::object warn = interop::start_up_warning(logging);
        for (py::handle item : found) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::tuple loc = pair[0];
            // a root key that is not a text fails the build itself, which names it
            if (loc.size() == 1 && !PyUnicode_Check(py::object(loc[0]).ptr())) continue;
            Path path = schema_path(loc, section);
            std::vector<py::object> files;
            if (py::object file = giver(layers, path)) files.push_back(file);
            py::object text = pair[1].is_none()
                                  ? py::object(py::str("unknown setting, ignored"))
                                  : interop::join_text({py::str("unknown setting, ignored; did you mean "), pair[1],
                                                        py::str("?")});
            warn(located(files, path, text));
        }
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        logging.attr("debug")(interop::join_text({py::str("Unknown settings not checked: "), py::repr(e.value())}));
    }
}

// load_config(cls)
py::object load_config_impl(Args& a) {
    py::object cls = a[0];
    if (!cls.attr("_config_instance").is_none()) return cls.attr("_config_instance");
    py::object section;
    bool root_missing = false;
    try {
        py::object config = globals("ConfigLoader").attr("open")();
        if (!interop::contains(config, py::str("Ambervale"))) {
            root_missing = true;
            PyErr_SetString(PyExc_ValueError, "Config file missing 'Ambervale' section");
            throw py::error_already_set();
        }
        section = config[py::str("Ambervale")];
        // before the build: a key misspelt where a required one belongs explains its failure
        warn_of_unknown_keys(globals("HostConfigSetting"), section);
        cls.attr("_config_instance") = build_settings(globals("HostConfigSetting"), section);
        cls.attr("_validate_config")(cls.attr("_config_instance"));
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        py::object error = interop::exception_of(e);
        // The description never hides the failure itself: should it fail, the error's own
        // text is logged.
        py::object text;
        try {
            text = describe(error, section, root_missing);
        } catch (py::error_already_set& inner) {
            if (!interop::is_ordinary(inner)) throw;
            text = py::str(error);
        }
        // Joined as Python texts: an error text may hold characters that have no UTF-8
        // form (a path decoded with surrogate escapes), and the error must still be
        // logged and re-raised as it is.
        PyObject* line = PyUnicode_Concat(py::str("Failed to load config: ").ptr(), text.ptr());
        if (!line) throw py::error_already_set();
        py::object logging = globals("logging");
        logging.attr("error")(py::reinterpret_steal<py::object>(line));
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        logging.attr("debug")(py::str("Traceback of the configuration error:"),
                              py::arg("exc_info") = py::make_tuple(e.type(), error, trace));
        throw;
    }
    return cls.attr("_config_instance");
}

// ---------------------------------------------------------------------------------------
// Checks after loading
// ---------------------------------------------------------------------------------------

// Whether a server bound to `host` listens on every interface: the empty host, or an
// unspecified address in any of its spellings ("0.0.0.0", "0", "::", "0:0::0").
bool all_interfaces(py::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(host.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return false;
    }
    if (size == 0) return true;
    if (std::strlen(text) != size_t(size)) return false;  // an embedded NUL names no address
    in_addr v4{};
    if (inet_aton(text, &v4) == 1) return v4.s_addr == 0;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        for (unsigned char byte : v6.s6_addr)
            if (byte != 0) return false;
        return true;
    }
    return false;
}

// _validate_config(cls, config)
py::object validate_config_impl(Args& a) {
    py::object config = a[1];
    py::object logging = globals("logging");
    if (interop::equals(config.attr("environment").attr("model"), "prod") && !interop::service_start_announced()) {
        py::object host = config.attr("webapp").attr("host");
        if (all_interfaces(host)) {
            // says what is set, and where: a layer's value, or the default of an unset key
            py::object file = giver(read_layers(), key_path(py::make_tuple("Ambervale", "webapp", "host")));
            py::object where = file ? interop::join_text({py::str(" (set in "), file, py::str(")")})
                                    : py::object(py::str(" (not set: the default)"));
            logging.attr("warning")(interop::join_text({py::str("Production environment is listening on every "
                                                                "interface: webapp.host "),
                                                        py::repr(host), where}));
        }
    }
    return py::none();
}

// locate(cls, loc): "<file>: Ambervale.<path>" for a location below the root section given
// as the settings schema gives one (keys, and list positions resolved to the entries'
// names), the file being the last layer that gives it; the path alone when no layer does.
py::object locate_impl(Args& a) {
    py::object settings = a[0].attr("_config_instance");
    py::object section = settings.is_none() ? py::object() : settings.attr("model_dump")();
    Path path = schema_path(a[1], section);
    std::vector<Layer> layers;
    try {
        layers = read_layers();
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
    }
    std::vector<py::object> pieces;
    if (py::object file = giver(layers, path)) pieces.push_back(file);
    pieces.push_back(path_text(path));
    return interop::join_text(pieces, ": ");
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
                  "Warns when a production environment serves on every interface.");
    c.classmethod("locate", {arg("cls"), arg("loc")}, locate_impl,
                  "The layer file and key path of a location below the root section, as one text.");
    py::object loader_class = c.build();

    m.attr("HostConfig") = loader_class.attr("load_config")();
}
