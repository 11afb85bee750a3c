// varnolt_core.generate.source_emitter: the working object of the code generator.
//
// A SourceEmitter opens one configured data source for reflection, lists its schemas,
// tables and views, builds the blueprint of one table or view, renders the code templates
// with it and writes the generated modules, with the registry module and the package
// markers that make the output tree importable. The field-line formatters (the template
// filters) are class operations so that templates and subclasses reach them through the
// class; every call between operations goes through the object or the class.
#include "source_emitter.hpp"

#include <interop/interop.hpp>
#include <interop/redact.hpp>

#include <Python.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::kwonly;

namespace source_emitter {

interop::ModuleGlobals globals;

}  // namespace source_emitter

using namespace source_emitter;

namespace {

// =======================================================================================
// Emitter set-up and reflection
// =======================================================================================

const char* const kFilters[][2] = {
    {"format_column_base", "format_column_base"},
    {"format_column_update", "format_column_update"},
    {"format_column_response", "format_column_response"},
    {"format_column_database", "format_column_table"},
    {"format_column_parent", "format_column_parent"},
    {"format_column_child", "format_column_child"},
};

// __init__(self, *, config)
py::object emitter_init(Args& a) {
    py::handle self = a[0];
    py::handle config = a[1];
    py::object name = interop::get(config, INTEROP_NAME("sql_engine_name"));
    py::object registry = globals("SqlEngine")();
    interop::set_attr(self, "_sql_engine", registry);
    py::object engine = interop::call_method(registry, INTEROP_NAME("get_engine"), name);
    interop::set_attr(self, "_engine", engine);
    interop::set_attr(self, "_inspector", globals("inspect")(engine));
    interop::set_attr(self, "support_schema",
                      interop::call_method(registry, INTEROP_NAME("support_schema"), name));
    interop::set_attr(self, "_output_db_engine_name", name);
    interop::set_attr(self, "_foreign_keys", py::list());
    interop::set_attr(self, "_held", py::none());
    py::object output_path = interop::get(config, INTEROP_NAME("output_path"));
    if (!interop::truthy(output_path)) output_path = py::str("src/varnolt_generate");
    interop::set_attr(self, "output",
                      interop::call_method(globals("CoreUtil"), INTEROP_NAME("get_path"), output_path));

    py::object env = globals("Environment")(
        py::arg("loader") = globals("FileSystemLoader")("templates"), py::arg("trim_blocks") = true,
        py::arg("lstrip_blocks") = true, py::arg("keep_trailing_newline") = true);
    interop::set_attr(self, "_env", env);
    py::object filters = interop::get(env, INTEROP_NAME("filters"));
    for (const auto& entry : kFilters) {
        filters[py::str(entry[0])] = interop::attr(self, entry[1]);
    }
    return py::none();
}

// The inspector's dialect name ("mysql", "postgresql" ...), None when it tells none.
py::object inspector_dialect(py::handle inspector) {
    PyObject* dialect = nullptr;
    if (_PyObject_LookupAttr(inspector.ptr(), interop::intern("dialect"), &dialect) < 0) throw py::error_already_set();
    if (dialect == nullptr) return py::none();
    py::object owner = py::reinterpret_steal<py::object>(dialect);
    PyObject* name = nullptr;
    if (_PyObject_LookupAttr(dialect, interop::intern("name"), &name) < 0) throw py::error_already_set();
    if (name == nullptr) return py::none();
    py::object text = py::reinterpret_steal<py::object>(name);
    return PyUnicode_Check(text.ptr()) ? text : py::object(py::none());
}

// get_schema_names(self)
//
// A MySQL/MariaDB server lists its own databases among the schemas (mysql, sys,
// performance_schema): they are the server's, not the application's, and are left out as
// PostgreSQL's inspector leaves out pg_catalog and its kin.
py::object get_schema_names(Args& a) {
    py::object inspector = interop::get(a[0], INTEROP_NAME("_inspector"));
    py::object names = interop::call_method(inspector, INTEROP_NAME("get_schema_names"));
    for (const char* hidden : {"information_schema", "main"}) {
        py::str text(hidden);
        if (interop::contains(names, text)) interop::call_method(names, INTEROP_NAME("remove"), text);
    }
    py::object dialect = inspector_dialect(inspector);
    if (interop::is_text(dialect, "mysql") || interop::is_text(dialect, "mariadb")) {
        for (const char* hidden : {"mysql", "performance_schema", "sys"}) {
            py::str text(hidden);
            while (interop::contains(names, text)) interop::call_method(names, INTEROP_NAME("remove"), text);
        }
    }
    return names;
}

// The schema handed to the inspector's listings and to the blueprints: the empty text
// means the default schema, as no schema does (SQLite's inspector would look for a
// database named "", PostgreSQL's for a schema of that name).
py::object listing_schema(py::handle schema_name) {
    if (PyUnicode_Check(schema_name.ptr()) && PyUnicode_GetLength(schema_name.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(schema_name);
}

// The schema a blueprint is made for, and the package named after it: the one asked for;
// for none (None or the empty text) on a data source with schemas, that data source's
// default schema (PostgreSQL's search path, MySQL's database), the one a whole-database run
// lists and names; None on a data source without schemas (the package takes the configured
// default schema name then).
py::object schema_in_use(py::handle self, py::handle schema_name) {
    py::object asked = listing_schema(schema_name);
    if (!asked.is_none() || !interop::truthy(interop::get(self, INTEROP_NAME("support_schema")))) return asked;
    py::object inspector = interop::get(self, INTEROP_NAME("_inspector"));
    py::object name = interop::attr(inspector, "default_schema_name");
    if (PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0) return name;
    return py::none();
}

// get_table_names(self, *, schema_name) / get_view_names(self, *, schema_name)
py::object list_names(Args& a, PyObject* inspector_operation) {
    interop::set_attr(a[0], "_foreign_keys", py::list());
    return interop::call_method(interop::get(a[0], INTEROP_NAME("_inspector")), inspector_operation,
                                listing_schema(a[1]));
}

py::object get_table_names(Args& a) {
    return list_names(a, INTEROP_NAME("get_table_names"));
}

py::object get_view_names(Args& a) {
    return list_names(a, INTEROP_NAME("get_view_names"));
}

// _get_foreign_keys(self, schema_name): the schema's foreign-key entries, collected once
// per listing and numbered where one table refers twice to a column of the same name.
py::object get_foreign_keys(Args& a) {
    py::handle self = a[0];
    py::handle schema_name = a[1];
    py::object cached = interop::get(self, INTEROP_NAME("_foreign_keys"));
    if (interop::truthy(cached)) return cached;

    py::object tables = interop::call_method_kw(self, INTEROP_NAME("get_table_names"),
                                                INTEROP_KWNAMES("schema_name"), schema_name);
    py::object entries = interop::get(self, INTEROP_NAME("_foreign_keys"));
    py::object inspector = interop::get(self, INTEROP_NAME("_inspector"));
    py::object listed_schema = listing_schema(schema_name);
    py::str table_key("table_name");
    py::str alias_key("alias_index");
    py::str empty("");
    for (py::handle table : tables) {
        py::object records = interop::call_method(inspector, INTEROP_NAME("get_foreign_keys"), table, listed_schema);
        for (py::handle record : records) {
            py::object entry = interop::steal(PyDict_Check(record.ptr())
                                                  ? PyDict_Copy(record.ptr())
                                                  : PyObject_CallOneArg((PyObject*)&PyDict_Type, record.ptr()));
            entry[table_key] = table;
            entry[alias_key] = empty;
            if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
        }
    }

    // Groups by (table, first referred column), in the order of their first member; the
    // numbers and debug lines come out as a scan from each group's first member would
    // give them.
    py::dict groups;
    py::list order;
    py::str referred_key("referred_columns");
    for (py::handle entry : entries) {
        py::object table = entry[table_key];
        py::object column = py::object(entry[referred_key])[py::int_(0)];
        py::tuple key = py::make_tuple(table, column);
        PyObject* members = PyDict_GetItemWithError(groups.ptr(), key.ptr());
        if (!members) {
            if (PyErr_Occurred()) throw py::error_already_set();
            py::list fresh;
            groups[key] = fresh;
            order.append(key);
            members = fresh.ptr();
        }
        if (PyList_Append(members, entry.ptr()) < 0) throw py::error_already_set();
    }
    py::object logging = globals(INTEROP_NAME("logging"));
    for (py::handle key : order) {
        py::list members = groups[key];
        const size_t count = py::len(members);
        if (count < 2) continue;
        py::tuple pair = py::reinterpret_borrow<py::tuple>(key);
        py::object table = pair[0];
        py::object column = pair[1];
        for (size_t i = 1; i < count; ++i) {
            py::str number(std::to_string(i + 1));
            members[i][alias_key] = number;
            py::str line = interop::join_text({table, py::str(" . "), column, py::str(" . "), number});
            interop::call_method(logging, INTEROP_NAME("debug"), line);
        }
        members[0][alias_key] = py::str("1");
    }
    return entries;
}

// check_names(self, schema_name, default_schema_name, table_names, view_names): every table
// and view name checked as its blueprint will check it (TableBlueprint.check_name), so that
// a caller can refuse a schema before anything of it is written; the schema and the default
// schema name as the blueprints will receive them.
py::object check_names(Args& a) {
    py::object schema = schema_in_use(a[0], a[1]);
    const std::pair<const char*, py::handle> kinds[] = {{"TableBlueprint", a[3]}, {"ViewBlueprint", a[4]}};
    for (const auto& [blueprint, names] : kinds) {
        py::object cls = globals(blueprint);
        py::object it = interop::steal(PyObject_GetIter(names.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object name = py::reinterpret_steal<py::object>(raw);
            interop::call_method(cls, INTEROP_NAME("check_name"), name, schema, a[2]);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return py::none();
}

// get_table_meta(self, table_name, schema_name, default_schema_name)
py::object get_table_meta(Args& a) {
    py::handle self = a[0];
    interop::set_attr(globals(INTEROP_NAME("SourceEmitter")), "default_factory", Py_True);
    py::object inspector = interop::get(self, INTEROP_NAME("_inspector"));
    py::object support = interop::get(self, INTEROP_NAME("support_schema"));
    py::object keys = interop::call_method(self, INTEROP_NAME("_get_foreign_keys"), a[2]);
    return globals("TableBlueprint")(py::arg("inspector") = inspector,
                                     py::arg("schema_name") = schema_in_use(self, a[2]),
                                     py::arg("default_schema_name") = a[3],
                                     py::arg("table_or_view_name") = a[1],
                                     py::arg("support_schema") = support,
                                     py::arg("parent_foreign_keys") = keys);
}

// get_view_meta(self, view_name, schema_name, default_schema_name)
py::object get_view_meta(Args& a) {
    py::handle self = a[0];
    interop::set_attr(globals(INTEROP_NAME("SourceEmitter")), "default_factory", Py_False);
    py::object inspector = interop::get(self, INTEROP_NAME("_inspector"));
    py::object support = interop::get(self, INTEROP_NAME("support_schema"));
    return globals("ViewBlueprint")(py::arg("inspector") = inspector,
                                    py::arg("schema_name") = schema_in_use(self, a[2]),
                                    py::arg("default_schema_name") = a[3],
                                    py::arg("table_or_view_name") = a[1],
                                    py::arg("support_schema") = support,
                                    py::arg("parent_foreign_keys") = py::list());
}

// =======================================================================================
// Generated package files
// =======================================================================================

const char* const kSubPackages[] = {"controller_table", "controller_view", "entity_table", "entity_view"};

std::string header(long year) {
    return "#!/usr/bin/env python3\n"
           "# -*- coding:utf-8 -*-\n"
           "# Copyright (C) Varnolt " + std::to_string(year) + "\n";
}

py::str from_utf8(const std::string& text) {
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The registry module of a schema package (42 lines, the last one a single blank).
py::str registry_text(long year, const std::string& schema, const std::string& engine) {
    std::string t = header(year);
    t += "\n"
         "from sqlalchemy.orm import registry\n"
         "from sqlmodel import SQLModel\n"
         "\n"
         "from varnolt_core import SqlEngine, RuntimeConfig\n"
         "\n";
    t += schema + "_registry = registry()\n";
    t += "\n"
         "\n";
    t += "class RegistryModel(SQLModel, registry=" + schema + "_registry):\n";
    t += "    ...\n"
         "    \n"
         "    \n"
         "# 用于 Controller \n"
         "def get_engine_name():\n";
    t += "    return RuntimeConfig.get_engine_name(\"" + engine + "\", \"" + schema + "\")\n";
    t += "    \n"
         "\n"
         "# noinspection DuplicatedCode\n";
    t += "setattr(" + schema + "_registry, \"engine_name\", get_engine_name())\n";
    t += "\n"
         "\n"
         "# 用于 Controller \n"
         "def get_schema_name():\n";
    t += "    return RuntimeConfig.get_controller_schema(\"" + schema + "\")\n";
    t += "\n"
         "\n"
         "# SQLModel 类: __table_args__ = {\"schema\": \"用于这里\"}\n"
         "def get_table_schema():\n"
         "    if SqlEngine().support_schema(name=get_engine_name()):\n";
    t += "        return RuntimeConfig.get_sqlmodel_schema(\"" + schema + "\")\n";
    t += "    return None\n"
         "    \n"
         "    \n"
         "# SQLModel 类: foreign_key= 用于这里 -> schema_name.t_table_name.field_id\"\n"
         "def get_foreign_schema():\n"
         "    table_schema = get_table_schema()\n"
         "    return table_schema + \".\" if table_schema else \"\"          \n"
         " ";
    return from_utf8(t);
}

py::str marker_text(long year) {
    return py::str(header(year) +
                   "\n"
                   "# 不要删除这个空文件， yaml配置文件中 routers 节点 自动加载路由、模块 需要文件夹类型为包 \n");
}

// Texts inserted into the generated modules are taken as they are, surrogates included.
std::string utf8_of(py::handle value) {
    py::str text = py::str(value);
    py::object owner = interop::steal(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    PyObject* bytes = owner.ptr();
    return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

long current_year() {
    py::object now = globals("datetime").attr("now")();
    return py::cast<long>(interop::get(now, INTEROP_NAME("year")));
}

py::object join_path(py::handle base, py::handle segment) {
    return interop::steal(PyNumber_TrueDivide(base.ptr(), segment.ptr()));
}

// A schema name or child path becomes one directory under the output root: names that the
// database or a caller supplies must not lead out of it (a separator, "." or "..").
// The empty schema name adds no directory.
py::object join_segment(py::handle base, py::handle segment, const char* what) {
    if (PyUnicode_Check(segment.ptr())) {
        py::str text = py::reinterpret_borrow<py::str>(segment);
        bool bad = interop::contains(text, py::str("/")) ||
                   interop::contains(text, py::str(std::string(1, '\0'))) || interop::equals(text, ".") ||
                   interop::equals(text, "..");
        if (bad) {
            PyErr_Format(PyExc_ValueError, "%s must be a single directory name, not %R", what, segment.ptr());
            throw py::error_already_set();
        }
    }
    return join_path(base, segment);
}

py::object join_path(py::handle base, const char* segment) {
    return join_path(base, py::str(segment));
}

[[noreturn]] void raise_os_error(int error, const std::string& path) {
    py::object filename = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename) throw py::error_already_set();
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    throw py::error_already_set();
}

// True when `path` is a regular file holding exactly `data` (nothing to write then: the
// file stays as it is, with its time stamp, so a reloading server or a build sees no change).
bool holds_already(const std::string& path, const char* data, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info;
    bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) == size;
    if (same) {
        std::string buffer(size, '\0');
        size_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd, buffer.data() + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        same = done == size && (size == 0 || std::memcmp(buffer.data(), data, size) == 0);
    }
    ::close(fd);
    return same;
}

// A module written to a temporary file beside its target, not yet in place: publish() puts
// it there with a rename, discard() removes it. Empty when the target holds the content
// already (nothing to write).
struct Staged {
    std::string temporary, target;
};

// Writes `data` to a temporary file in `directory`, to become `name` there. A failure names
// the target and leaves nothing behind; so does a folder where the module goes.
Staged stage(const std::string& directory, const std::string& name, const char* data, size_t size) {
    Staged staged{std::string(), directory + "/" + name};
    {
        py::gil_scoped_release unlocked;
        if (holds_already(staged.target, data, size)) return staged;
    }
    // the rename would fail on a folder in the module's place: said now, before any module
    // of a group is put in place
    struct stat info;
    if (::lstat(staged.target.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) raise_os_error(EISDIR, staged.target);
    int fd = -1;
    for (unsigned attempt = 0; fd < 0; ++attempt) {
        staged.temporary = directory + "/." + name + "." + std::to_string(getpid()) + "." +
                           std::to_string(attempt) + ".tmp";
        fd = ::open(staged.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 1000)) {
            raise_os_error(errno, staged.target);
        }
    }
    size_t done = 0;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        while (done < size) {
            ssize_t n = ::write(fd, data + done, size - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += static_cast<size_t>(n);
        }
        if (::close(fd) != 0 && error == 0) error = errno;
        if (error != 0) ::unlink(staged.temporary.c_str());
    }
    if (error != 0) raise_os_error(error, staged.target);
    return staged;
}

void discard(const Staged& staged) {
    if (!staged.temporary.empty()) ::unlink(staged.temporary.c_str());
}

void publish(const Staged& staged) {
    if (staged.temporary.empty()) return;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        if (::rename(staged.temporary.c_str(), staged.target.c_str()) != 0) {
            error = errno;
            ::unlink(staged.temporary.c_str());
        }
    }
    if (error != 0) raise_os_error(error, staged.target);
}

// Writes `data` to `target` through a temporary file in the same directory and a rename,
// so that a reader (the import of the package) sees the old module or the new one, never a
// half-written one.
void write_atomically(const std::string& directory, const std::string& name, const char* data,
                      size_t size) {
    publish(stage(directory, name, data, size));
}

// The directory and file name of module `file_name` in `save_path`, as file-system bytes.
struct Target {
    std::string directory, name;
};

Target target_of(py::handle save_path, py::handle file_name) {
    py::object dir_text = interop::steal(PyOS_FSPath(save_path.ptr()));
    PyObject* dir_bytes = nullptr;
    if (!PyUnicode_FSConverter(dir_text.ptr(), &dir_bytes)) throw py::error_already_set();
    py::object dir_owner = py::reinterpret_steal<py::object>(dir_bytes);
    py::object module_name = py::str(file_name) + py::str(".py");
    PyObject* name_bytes = nullptr;
    if (!PyUnicode_FSConverter(module_name.ptr(), &name_bytes)) throw py::error_already_set();
    py::object name_owner = py::reinterpret_steal<py::object>(name_bytes);
    Target target{std::string(PyBytes_AS_STRING(dir_bytes), static_cast<size_t>(PyBytes_GET_SIZE(dir_bytes))),
                  std::string(PyBytes_AS_STRING(name_bytes), static_cast<size_t>(PyBytes_GET_SIZE(name_bytes)))};
    if (target.name.find('/') != std::string::npos || target.name.find('\0') != std::string::npos ||
        target.directory.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_ValueError, "file_name must name a file inside save_path");
        throw py::error_already_set();
    }
    return target;
}

// The UTF-8 bytes of a module's text.
std::pair<const char*, size_t> utf8_content(py::handle content) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(content.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// _save_to_file(content, save_path, file_name)
py::object save_to_file(Args& a) {
    py::handle content = a[0];
    py::handle save_path = a[1];
    py::handle file_name = a[2];
    globals("os").attr("makedirs")(save_path, py::arg("exist_ok") = true);
    auto [data, size] = utf8_content(content);
    Target target = target_of(save_path, file_name);
    write_atomically(target.directory, target.name, data, size);
    return py::none();
}

bool path_exists(py::handle path) {
    return interop::truthy(interop::call_method(path, INTEROP_NAME("exists")));
}

// save_init_file(self, meta_model)
py::object save_init_file(Args& a) {
    py::handle self = a[0];
    py::object schema = interop::get(a[1], INTEROP_NAME("schema_name"));
    py::object output = interop::get(self, INTEROP_NAME("output"));
    py::object engine = interop::get(self, INTEROP_NAME("_output_db_engine_name"));
    py::str registry = registry_text(current_year(), utf8_of(schema), utf8_of(engine));

    py::object schema_path = join_segment(output, schema, "schema_name");
    py::str init_name("__init__");
    if (!path_exists(join_path(schema_path, "__init__.py"))) {
        interop::call_method(self, INTEROP_NAME("_save_to_file"), registry, schema_path, init_name);
    }
    py::str marker = marker_text(current_year());
    py::object generate = join_path(schema_path, "generate");
    interop::call_method(self, INTEROP_NAME("_save_to_file"), marker, generate, init_name);
    for (const char* sub : kSubPackages) {
        py::object package = join_path(generate, sub);
        if (path_exists(package)) {
            interop::call_method(self, INTEROP_NAME("_save_to_file"), marker, package, init_name);
        }
    }
    return py::none();
}

// =======================================================================================
// Template rendering
// =======================================================================================

// render_template(self, *, meta_model, template_name, child_path)
py::object render_template(Args& a) {
    py::handle self = a[0];
    py::handle meta = a[1];
    py::object env = interop::get(self, INTEROP_NAME("_env"));
    py::object tmpl = interop::call_method(env, INTEROP_NAME("get_template"), a[2]);

    py::dict context;
    auto copy = [&](const char* key, const char* attribute) {
        context[py::str(key)] = interop::attr(meta, attribute);
    };
    copy("file_name", "file_name");
    copy("class_name", "class_name");
    copy("table_or_view_name", "table_or_view_name");
    copy("base_columns", "base_columns");
    copy("database_columns", "database_columns");
    copy("response_columns", "response_columns");
    copy("foreign_child_columns", "child_columns");
    copy("foreign_parent_columns", "parent_columns");
    py::object comment = interop::get(meta, INTEROP_NAME("comment"));
    bool has_comment = PyUnicode_Check(comment.ptr()) && PyUnicode_GetLength(comment.ptr()) > 0;
    context[py::str("comment")] = has_comment ? comment : py::str("");
    copy("table_args", "table_args");
    copy("schema_name", "schema_name");
    context[py::str("generated_date")] =
        globals("datetime").attr("now")().attr("strftime")("%Y/%m/%d %H:%M:%S");
    copy("entity_imports", "entity_imports");
    context[py::str("db_engine_name")] = interop::get(self, INTEROP_NAME("_output_db_engine_name"));
    copy("auth_role_name", "schema_name");
    context[py::str("schema_name2")] =
        interop::steal(PyNumber_Add(interop::get(meta, INTEROP_NAME("schema_name")).ptr(), py::str(".").ptr()));

    py::object content = interop::call_method(tmpl, INTEROP_NAME("render"), context);
    py::object schema_path = join_segment(interop::get(self, INTEROP_NAME("output")),
                                          interop::get(meta, INTEROP_NAME("schema_name")), "schema_name");
    py::object folder = join_segment(join_path(schema_path, "generate"), a[3], "child_path");
    py::object file_name = interop::get(meta, INTEROP_NAME("file_name"));
    py::object held = interop::has_attr(self, "_held") ? interop::attr(self, "_held") : py::object(py::none());
    if (PyList_Check(held.ptr())) {
        py::tuple module = py::make_tuple(content, folder, file_name, py::reinterpret_borrow<py::object>(meta));
        if (PyList_Append(held.ptr(), module.ptr()) < 0) throw py::error_already_set();
        return py::none();
    }
    interop::call_method(self, INTEROP_NAME("_save_to_file"), content, folder, file_name);
    interop::call_method(self, INTEROP_NAME("save_init_file"), meta);
    return py::none();
}

// hold_writes(self): from now on render_template keeps the modules it renders, unwritten,
// until release_writes writes them together or drop_writes forgets them.
py::object hold_writes(Args& a) {
    interop::set_attr(a[0], "_held", py::list());
    return py::none();
}

// drop_writes(self): the held modules are forgotten; nothing of them was written.
py::object drop_writes(Args& a) {
    interop::set_attr(a[0], "_held", py::none());
    return py::none();
}

// release_writes(self): the held modules written all or none. Every folder is made and every
// module written to a temporary file beside its target first; only when all of them are
// there do the renames put them in place (a module that can't be written leaves no other
// module of the group behind). Then the package files, as render_template writes them.
py::object release_writes(Args& a) {
    py::handle self = a[0];
    py::object held = interop::has_attr(self, "_held") ? interop::attr(self, "_held") : py::object(py::none());
    interop::set_attr(self, "_held", py::none());
    if (!PyList_Check(held.ptr())) return py::none();
    py::list modules = interop::steal(PySequence_List(held.ptr()));  // a copy no callback can change

    py::object makedirs = globals("os").attr("makedirs");
    for (py::handle module : modules) makedirs(module[py::int_(1)], py::arg("exist_ok") = true);
    std::vector<Staged> staged;
    try {
        for (py::handle module : modules) {
            py::object content = module[py::int_(0)];  // owns the UTF-8 bytes while they are written
            auto [data, size] = utf8_content(content);
            Target target = target_of(module[py::int_(1)], module[py::int_(2)]);
            staged.push_back(stage(target.directory, target.name, data, size));
        }
        for (size_t i = 0; i < staged.size(); ++i) {
            publish(staged[i]);
            staged[i].temporary.clear();
        }
    } catch (...) {
        for (const Staged& module : staged) discard(module);
        throw;
    }
    for (py::handle module : modules) {
        interop::call_method(self, INTEROP_NAME("save_init_file"), module[py::int_(3)]);
    }
    return py::none();
}

const char* kSourceEmitterDoc =
    "代码生成器的工作对象：从配置的数据源反射 schema、表和视图，构建表/视图元数据，\n"
    "用模板渲染实体类与控制器模块，并写出使输出目录可导入的包文件。";

}  // namespace

VARNOLT_MODULE(source_emitter, m) {
    interop::PackageImports uses({
        "varnolt_core.utils.core_utils",
        "varnolt_core.logger.logging_",
        "varnolt_core.engine.sql_engine",
        "varnolt_core.generate.column_blueprint",
        "varnolt_core.generate.table_blueprint",
        "varnolt_core.generate.view_blueprint",
    });
    globals.bind(m);

    m.attr("os") = py::module_::import("os");
    m.attr("datetime") = py::module_::import("datetime").attr("datetime");
    m.attr("inspect") = py::module_::import("sqlalchemy").attr("inspect");
    py::module_ jinja2 = py::module_::import("jinja2");
    m.attr("Environment") = jinja2.attr("Environment");
    m.attr("FileSystemLoader") = jinja2.attr("FileSystemLoader");
    m.attr("CoreUtil") = uses("varnolt_core.utils.core_utils", "CoreUtil");
    m.attr("logging") = uses("varnolt_core.logger.logging_", "logging");
    m.attr("SqlEngine") = uses("varnolt_core.engine.sql_engine", "SqlEngine");
    m.attr("ColumnBlueprint") = uses("varnolt_core.generate.column_blueprint", "ColumnBlueprint");
    m.attr("TableBlueprint") = uses("varnolt_core.generate.table_blueprint", "TableBlueprint");
    m.attr("ViewBlueprint") = uses("varnolt_core.generate.view_blueprint", "ViewBlueprint");

    interop::ClassBuilder c(m, "SourceEmitter", kSourceEmitterDoc);
    c.attr("default_factory", py::bool_(true));
    c.method("__init__", {arg("self"), kwonly("config")}, emitter_init);
    c.staticmethod("format_column_child", {arg("column")}, format_column_child,
                   "Relationship line of the table that holds the foreign key.");
    c.staticmethod("format_column_parent", {arg("column")}, format_column_parent,
                   "List relationship line of the referred table.");
    c.classmethod("format_column_base", {arg("cls"), arg("column")}, format_column_base,
                  "Field line of the create schema and of the update schema's base.");
    c.classmethod("format_column_update", {arg("cls"), arg("column")}, format_column_update,
                  "Field line of the update schema: optional, the row's value kept when left out.");
    c.classmethod("format_column_response", {arg("cls"), arg("column")}, format_column_response,
                  "Field line of the response model.");
    c.classmethod("format_column_table", {arg("cls"), arg("column")}, format_column_table,
                  "Field line of the table model (the filter format_column_database).");
    c.classmethod("format_column", {arg("cls"), arg("column")}, format_column,
                  "Field line of the table model.");
    c.classmethod("_format_line_output", {arg("cls"), arg("source_text"), arg("prefix_length")},
                  format_line_output, "Wraps a logical field line at its commas.");
    c.method("render_template",
             {arg("self"), kwonly("meta_model"), kwonly("template_name").str(), kwonly("child_path").str()},
             render_template, "Renders one template with a blueprint and writes the module.");
    c.method("hold_writes", {arg("self")}, hold_writes,
             "Keeps the modules render_template renders from now on, unwritten, for release_writes.");
    c.method("release_writes", {arg("self")}, release_writes,
             "Writes the held modules, all of them or none, then their package files.");
    c.method("drop_writes", {arg("self")}, drop_writes, "Forgets the held modules unwritten.");
    c.method("save_init_file", {arg("self"), arg("meta_model")}, save_init_file,
             "Writes the registry module when missing and the package markers.");
    c.staticmethod("_save_to_file", {arg("content").str(), arg("save_path"), arg("file_name").str()},
                   save_to_file, "Writes <save_path>/<file_name>.py (UTF-8, line feeds).");
    c.method("get_table_meta",
             {arg("self"), arg("table_name"), arg("schema_name"), arg("default_schema_name")},
             get_table_meta, "The TableBlueprint of one table.");
    c.method("get_view_meta", {arg("self"), arg("view_name"), arg("schema_name"), arg("default_schema_name")},
             get_view_meta, "The ViewBlueprint of one view.");
    c.method("check_names",
             {arg("self"), arg("schema_name"), arg("default_schema_name"), arg("table_names"), arg("view_names")},
             check_names, "Refuses, before anything is written, a table or view name no blueprint would take.");
    c.method("_get_foreign_keys", {arg("self"), arg("schema_name")}, get_foreign_keys,
             "The foreign-key entries of a schema, numbered and cached until the next listing.");
    c.method("get_table_names", {arg("self"), kwonly("schema_name")}, get_table_names,
             "Table names of a schema; empties the foreign-key cache.");
    c.method("get_view_names", {arg("self"), kwonly("schema_name")}, get_view_names,
             "View names of a schema; empties the foreign-key cache.");
    c.method("get_schema_names", {arg("self")}, get_schema_names,
             "Schema names to generate, without information_schema and main (and on MySQL/MariaDB "
             "without the server's mysql, performance_schema and sys).");
    c.build();
}
