// varnolt_core.engine.file_store: the process-wide registry of local storage directories.
//
// Every enabled `storage.disk` entry gets a directory below the project root (the last
// entry of a name wins). `get_path` hands out that directory, or a sub-directory created
// on demand that must stay inside it: absolute child paths and child paths that leave the
// directory (through "..", or through a symbolic link) are refused before anything is
// created.
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/service_start.hpp>
#include <interop/lifecycle.hpp>
#include <interop/redact.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

interop::ModuleGlobals globals;

py::object divide(py::handle left, py::handle right) {
    PyObject* joined = PyNumber_TrueDivide(left.ptr(), right.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

void make_directory(py::handle path) {
    interop::call_method_kw(path, INTEROP_NAME("mkdir"), INTEROP_KWNAMES("parents", "exist_ok"), py::handle(Py_True),
                            py::handle(Py_True));
}

// A storage directory that can't be made (a file in its place, no permission) stops the
// start; the failure carries the one line that reports it, as the application's start-up
// failures do (`startup_failure`): the file and key of the entry's path, the path as set,
// and why. Should the line itself fail, the error goes on without it.
void note_disk_failure(py::handle error, Py_ssize_t index, py::handle path) {
    try {
        py::object where = interop::attr(globals("HostConfigLoader"), "locate")(
            py::make_tuple(py::str("storage"), py::str("disk"), py::int_(index), py::str("path")));
        py::object why = interop::first_line(interop::masked_text(py::str(error)));
        py::object type_name = interop::attr(py::type::handle_of(error), "__name__");
        interop::note(error, "startup_failure",
                      interop::join_text({where, py::str(": "), path, py::str(": "), type_name, py::str(": "), why}));
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
    }
}

py::object file_store_load(Args& a) {
    py::object self = a[0];
    py::dict pools;
    self.attr("_pools") = pools;
    py::object root = globals("Path")(globals("CoreUtil").attr("get_root_path")());

    py::object logging = globals("logging");
    logging.attr("debug_line")();
    logging.attr("debug")(py::str("加载: .yaml - storage - disk"));
    logging.attr("debug_line")();

    py::list entries(globals("HostConfig").attr("storage").attr("disk"));
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(entries.ptr()); ++index) {
        py::object entry = entries[index];
        if (!interop::truthy(entry.attr("enabled"))) {
            interop::start_up_warning(logging)(interop::join_text(
                {py::str("disk 禁用 name: "), entry.attr("name"),
                 py::str(" 如需启用，请设置 enabled: true")}));
            continue;
        }
        py::object directory = divide(root, entry.attr("path"));
        try {
            make_directory(directory);
        } catch (py::error_already_set& e) {
            if (interop::is_ordinary(e)) note_disk_failure(e.value(), index, entry.attr("path"));
            throw;
        }
        py::object name = entry.attr("name");
        logging.attr("debug")(interop::join_text(
            {py::str("disk 载入 name: "), name, py::str(" -> "), directory}));
        pools[name] = directory;
    }
    return py::none();
}

[[noreturn]] void refuse_child(py::handle child_path) {
    py::object error = py::reinterpret_borrow<py::object>(PyExc_ValueError)(
        interop::join_text({py::str("子路径必须位于存储目录之内: "), py::repr(child_path)}));
    interop::reraise(error);
}

py::object file_store_get_path(Args& a) {
    py::object name = a[1];
    py::object child_path = a[2];
    PyObject* found = PyObject_GetItem(interop::get(a[0], INTEROP_NAME("_pools")).ptr(), name.ptr());
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        py::error_already_set missing;
        py::object message = interop::join_text(
            {py::str("磁盘存储配置 '"), name,
             py::str("' 未启用或不存在，请检查 host_config.yaml")});
        interop::raise_with_context(py::reinterpret_borrow<py::object>(PyExc_KeyError)(message),
                                    interop::exception_of(missing));
    }
    py::object directory = py::reinterpret_steal<py::object>(found);
    if (PyUnicode_GetLength(child_path.ptr()) == 0) return directory;

    // Only places inside the stored directory are handed out. Both sides are resolved
    // (symbolic links followed, "." and ".." removed) before they are compared.
    py::object Path = globals(INTEROP_NAME("Path"));
    if (interop::truthy(interop::call_method(interop::call(Path, child_path), INTEROP_NAME("is_absolute"))))
        refuse_child(child_path);
    py::object joined = divide(directory, child_path);
    py::object base = interop::call_method(interop::call(Path, directory), INTEROP_NAME("resolve"));
    py::object target = interop::call_method(joined, INTEROP_NAME("resolve"));
    if (!target.equal(base) && !interop::truthy(interop::call_method(target, INTEROP_NAME("is_relative_to"), base))) {
        refuse_child(child_path);
    }
    make_directory(joined);
    return joined;
}

py::object file_store_close(Args&) { return py::none(); }

py::object file_store_del(Args& a) {
    interop::close_for_del(a[0], "FileStore.__del__ 清理异常: ", globals, "_pools");
    return py::none();
}

}  // namespace

VARNOLT_MODULE(file_store, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
        "varnolt_core.utils.core_utils",
    });
    globals.bind(m);

    m.attr("threading") = py::module_::import("threading");
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config").attr("HostConfig");
    m.attr("HostConfigLoader") = uses("varnolt_core.config.host_config").attr("HostConfigLoader");
    m.attr("logging") = uses("varnolt_core.logger.logging_").attr("logging");
    m.attr("CoreUtil") = uses("varnolt_core.utils.core_utils").attr("CoreUtil");

    interop::ClassBuilder c(m, "FileStore", "Process-wide registry of local storage directories.");
    interop::add_singleton_attrs(c);
    c.staticmethod("__new__", {arg("cls")}, interop::singleton_new_method);
    c.method("_load", {arg("self")}, file_store_load,
             "Creates the directory of every enabled storage.disk entry (last of a name wins).");
    c.method("get_path", {arg("self"), arg("name").str(), arg("child_path").str().def(py::str(""))},
             file_store_get_path,
             "The directory of a storage name, or a sub-directory of it created on demand.");
    c.method("close", {arg("self")}, file_store_close, "Releases nothing; kept for symmetry.");
    c.method("__del__", {arg("self")}, file_store_del);
    c.build();
}
