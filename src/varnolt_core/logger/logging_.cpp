// varnolt_core.logger.logging_: the logger facade `logging`.
//
// One logger, "Ambervale", not propagated, writing to standard error. It is set up on its
// first use from HostConfig (level and development-mode emoji marks) and stays as set up
// for the life of the process. Warnings and errors are decorated before the standard
// logger merges the format arguments.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>
#include <interop/redact.hpp>

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::varargs;
using interop::varkw;

namespace {

// This module's namespace: _logging, HostConfig and LoggingLevel are read from it at
// call time so that they can be replaced.
interop::ModuleGlobals globals;

// Interned texts kept for the life of the process.
struct Names {
    PyObject* initialized;
    PyObject* use_emoji;
    PyObject* logger;
    PyObject* setup_logging;
    PyObject* format_message;
    PyObject* debug;
    PyObject* info;
    PyObject* warning;
    PyObject* error;
    PyObject* critical;
    PyObject* line_length;
    PyObject* dash;          // "-"
    PyObject* line;          // "-" * 60
    PyObject* error_open;    // "❌ "
    PyObject* error_close;   // " ❌"
    PyObject* warn_open;     // "❗"
    PyObject* warn_close;    // " ❗"
    PyObject* error_prefix;  // "[ERROR] "
    PyObject* warn_prefix;   // "[WARN] "
};
Names names;

void init_names() {
    names.initialized = interop::intern("_initialized");
    names.use_emoji = interop::intern("_use_emoji");
    names.logger = interop::intern("logger");
    names.setup_logging = interop::intern("_setup_logging");
    names.format_message = interop::intern("_format_message");
    names.debug = interop::intern("debug");
    names.info = interop::intern("info");
    names.warning = interop::intern("warning");
    names.error = interop::intern("error");
    names.critical = interop::intern("critical");
    names.line_length = interop::intern("line_length");
    names.dash = interop::intern("-");
    names.line = interop::intern(std::string(60, '-').c_str());
    names.error_open = interop::intern("\u274C ");
    names.error_close = interop::intern(" \u274C");
    names.warn_open = interop::intern("\u2757");
    names.warn_close = interop::intern(" \u2757");
    names.error_prefix = interop::intern("[ERROR] ");
    names.warn_prefix = interop::intern("[WARN] ");
}

using interop::get;

// Runs the one-time setup unless it has completed.
void ensure_setup(py::handle self) {
    if (interop::truthy(get(self, names.initialized))) return;
    PyObject* r = PyObject_CallMethodNoArgs(self.ptr(), names.setup_logging);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// logger.<method>(message, *args, **kwargs) through vectorcall.
void log_call(py::handle self, PyObject* method, py::handle message, py::handle args, py::handle kwargs) {
    py::object logger = get(self, names.logger);
    Py_ssize_t nargs = PyTuple_GET_SIZE(args.ptr());
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs.ptr()) : 0;
    // Most calls pass a handful of arguments: keep them on the stack.
    PyObject* small[8];
    std::vector<PyObject*> large;
    size_t total = static_cast<size_t>(2 + nargs + nkw);
    PyObject** stack = small;
    if (total > 8) {
        large.resize(total);
        stack = large.data();
    }
    size_t n = 0;
    stack[n++] = logger.ptr();
    stack[n++] = message.ptr();
    for (Py_ssize_t i = 0; i < nargs; ++i) stack[n++] = PyTuple_GET_ITEM(args.ptr(), i);
    py::object kwnames;
    if (nkw) {
        kwnames = py::reinterpret_steal<py::object>(PyTuple_New(nkw));
        if (!kwnames) throw py::error_already_set();
        Py_ssize_t pos = 0, i = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.ptr(), i++, key);
            stack[n++] = value;
        }
    }
    PyObject* r = PyObject_VectorcallMethod(method, stack,
                                            static_cast<size_t>(2 + nargs),
                                            nkw ? kwnames.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// The decorated message (see _format_message).
py::object format_message(py::handle self, py::handle message, py::handle is_error) {
    py::object body;
    if (PyUnicode_Check(message.ptr())) {
        body = py::reinterpret_borrow<py::object>(message);
    } else {
        PyObject* s = PyObject_Str(message.ptr());
        if (!s) throw py::error_already_set();
        body = py::reinterpret_steal<py::object>(s);
    }
    bool emoji = interop::truthy(get(self, names.use_emoji));
    if (interop::truthy(is_error)) {
        return emoji ? interop::concat({names.error_open, body, names.error_close})
                     : interop::concat({names.error_prefix, body});
    }
    if (is_error.is_none()) {
        return emoji ? interop::concat({names.warn_open, body, names.warn_close})
                     : interop::concat({names.warn_prefix, body});
    }
    return body;
}

// ---------------------------------------------------------------------------------------
// _Logger
// ---------------------------------------------------------------------------------------

// __init__(self)
py::object init_impl(Args& a) {
    py::object self = a[0];
    py::object logger = globals("_logging").attr("getLogger")("Ambervale");
    self.attr("logger") = logger;
    logger.attr("propagate") = false;
    self.attr("_initialized") = false;
    self.attr("_use_emoji") = false;
    return py::none();
}

// The class's own _format_message, to tell whether a subclass or an instance has replaced it.
interop::Original own_format_message{"_format_message"};

// self._format_message(message, is_error): the native body while it is our own, otherwise
// whatever replaced it.
py::object decorate(py::handle self, py::handle message, py::handle is_error) {
    if (own_format_message.inherited_by_instance(self)) return format_message(self, message, is_error);
    PyObject* stack[3] = {self.ptr(), message.ptr(), is_error.ptr()};
    PyObject* r = PyObject_VectorcallMethod(names.format_message, stack, 3, nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// debug / info (message undecorated) and warning / error / critical (decorated).
template <PyObject* Names::*Method, int Decoration>
py::object log_impl(Args& a) {
    py::object self = a[0];
    ensure_setup(self);
    if constexpr (Decoration == 0) {
        log_call(self, names.*Method, a[1], a[2], a[3]);
    } else {
        py::handle is_error = Decoration == 1 ? py::handle(Py_None) : py::handle(Py_True);
        py::object decorated = decorate(self, a[1], is_error);
        log_call(self, names.*Method, decorated, a[2], a[3]);
    }
    return py::none();
}

template <PyObject* Names::*Method>
py::object line_impl(Args& a) {
    py::object self = a[0];
    ensure_setup(self);
    py::object logger = get(self, names.logger);
    // The width is read at call time: line_length may be changed on the class or an
    // instance. The usual 60 reuses the prepared line.
    py::object width = get(self, names.line_length);
    py::object line = py::reinterpret_borrow<py::object>(names.line);
    int overflow = 0;
    if (!PyLong_CheckExact(width.ptr()) || PyLong_AsLongAndOverflow(width.ptr(), &overflow) != 60) {
        line = py::reinterpret_steal<py::object>(PyNumber_Multiply(names.dash, width.ptr()));
        if (!line) throw py::error_already_set();
    }
    PyObject* stack[2] = {logger.ptr(), line.ptr()};
    PyObject* r = PyObject_VectorcallMethod(names.*Method, stack, 2, nullptr);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
    return py::none();
}

// _setup_logging(self)
py::object setup_logging_impl(Args& a) {
    py::object self = a[0];
    if (interop::truthy(get(self, names.initialized))) return py::none();
    py::object logger = get(self, names.logger);
    py::object std_logging = globals("_logging");
    py::object level;
    try {
        py::object environment = globals("HostConfig").attr("environment");
        self.attr("_use_emoji") = py::bool_(interop::equals(environment.attr("model"), "dev"));
        py::object level_name = environment.attr("logging_level").attr("upper")();
        level = globals("LoggingLevel")[level_name].attr("value");
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        // Joined as Python texts: the error text may quote a configured name that has
        // no UTF-8 form, and the fallback must still happen.
        py::str reason = py::str(interop::exception_of(e));
        logger.attr("warning")(interop::concat({py::str("Logger config error, fallback to INFO: "), reason}));
        level = std_logging.attr("INFO");
        self.attr("_use_emoji") = false;
    }
    py::object handler = std_logging.attr("StreamHandler")();
    handler.attr("setLevel")(std_logging.attr("DEBUG"));
    handler.attr("setFormatter")(std_logging.attr("Formatter")("%(name)s:%(levelname)-7s: %(message)s"));
    // A copy: removeHandler edits the logger's own list while we walk it.
    py::list current = py::reinterpret_steal<py::list>(PySequence_List(logger.attr("handlers").ptr()));
    if (!current) throw py::error_already_set();
    for (py::handle old : current) logger.attr("removeHandler")(old);
    logger.attr("addHandler")(handler);
    logger.attr("setLevel")(level);
    self.attr("_suppress_third_party_logs")(level);
    self.attr("_initialized") = true;
    return py::none();
}

// _format_message(self, message, is_error=False)
py::object format_message_impl(Args& a) { return format_message(a[0], a[1], a[2]); }

// _suppress_third_party_logs(level_value)
py::object suppress_impl(Args& a) {
    py::object get_logger = globals("_logging").attr("getLogger");
    get_logger("casbin").attr("setLevel")(a[0]);
    get_logger("chromadb").attr("setLevel")(a[0]);
    return py::none();
}

// _masked_text(text): the text with its credentials masked, for lines written from Python.
py::object masked_text_impl(Args& a) {
    if (!PyUnicode_Check(a[0].ptr())) throw py::type_error("text must be a str");
    return interop::masked_text(a[0]);
}

}  // namespace

VARNOLT_MODULE(logging_, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
    });
    init_names();
    globals.bind(m);

    m.attr("_logging") = py::module_::import("logging");
    py::object enum_type = py::module_::import("enum").attr("Enum");
    m.attr("Enum") = enum_type;
    m.attr("Optional") = py::module_::import("typing").attr("Optional");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");

    interop::ClassBuilder level(m, "LoggingLevel", "Log level enumeration.", py::make_tuple(enum_type));
    level.attr("DEBUG", py::int_(10));
    level.attr("INFO", py::int_(20));
    level.attr("WARNING", py::int_(30));
    level.attr("ERROR", py::int_(40));
    level.build();

    std::vector<interop::Param> log_params = {arg("self"), arg("message"), varargs("args"), varkw("kwargs")};
    interop::ClassBuilder c(m, "_Logger",
                            "Custom log system: one logger of its own, without affecting the other "
                            "logs of the standard logging module.");
    c.attr("line_length", py::int_(60));
    c.method("__init__", {arg("self")}, init_impl);
    c.method("debug", log_params, log_impl<&Names::debug, 0>, "Logs message at DEBUG.");
    c.method("info", log_params, log_impl<&Names::info, 0>, "Logs message at INFO.");
    c.method("warning", log_params, log_impl<&Names::warning, 1>, "Logs message at WARNING, decorated.");
    c.method("error", log_params, log_impl<&Names::error, 2>, "Logs message at ERROR, decorated.");
    c.method("critical", log_params, log_impl<&Names::critical, 2>, "Logs message at CRITICAL, decorated.");
    c.method("debug_line", {arg("self")}, line_impl<&Names::debug>, "Logs a separator line at DEBUG.");
    c.method("info_line", {arg("self")}, line_impl<&Names::info>, "Logs a separator line at INFO.");
    c.method("_setup_logging", {arg("self")}, setup_logging_impl,
             "Sets the logger up from the settings, once.");
    c.method("_format_message", {arg("self"), arg("message"), arg("is_error").def(py::bool_(false))},
             format_message_impl, "Returns the message decorated for a warning (None) or an error (true).");
    c.staticmethod("_suppress_third_party_logs", {arg("level_value").int_()}, suppress_impl,
                   "Gives the casbin and chromadb loggers the same level.");
    py::object logger_class = c.build();
    own_format_message.remember(logger_class);

    m.attr("logging") = logger_class();
    interop::def(m, "_masked_text", {arg("text")}, &masked_text_impl);
}
