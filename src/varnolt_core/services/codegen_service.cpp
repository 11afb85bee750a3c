// varnolt_core.services.codegen_service: the batch entry point of the code generator.
//
// GeneratorService decides the order of the work (schemas, then per schema its tables and
// then its views; per table or view the blueprint, the entity module, the controller
// module) and logs progress; listing, reflection, rendering and writing belong to its
// SourceEmitter. Before a schema (for generator_all: before the first schema) is written,
// every table and view name of it is checked, so a name that can't become the generated
// code's names stops the request with nothing written. Beyond that nothing is caught: the
// first error ends the request, and what was written stays (a table or view has both of
// its modules written or neither).
#include <interop/interop.hpp>
#include <interop/redact.hpp>

namespace py = pybind11;
using interop::arg;
using interop::Args;

namespace {

interop::ModuleGlobals globals;

py::object builder_of(py::handle self) {
    return interop::get(self, INTEROP_NAME("builder"));
}

py::object logger() {
    return globals(INTEROP_NAME("logging"));
}

// __init__(self, config)
py::object service_init(Args& a) {
    interop::set_attr(a[0], "config", a[1]);
    py::object config = interop::get(a[0], INTEROP_NAME("config"));
    interop::set_attr(a[0], "builder",
                      interop::call_kw(globals("SourceEmitter"), INTEROP_KWNAMES("config"), config));
    return py::none();
}

py::object list_names(py::handle self, PyObject* operation, py::handle schema_name) {
    return interop::call_method_kw(builder_of(self), operation, INTEROP_KWNAMES("schema_name"), schema_name);
}

// The service's own generator_schema: while an instance still finds it, generator_all runs
// it inline with the names it has listed and checked already.
interop::Original own_generator_schema{"generator_schema"};

// The table names of a schema, after the emitter has checked them and the schema's view
// names as the blueprints will (the view names are listed again after the tables are
// written, which empties the emitter's foreign-key list as before).
py::object checked_table_names(py::handle self, py::handle schema_name) {
    py::object tables = list_names(self, INTEROP_NAME("get_table_names"), schema_name);
    py::object views = list_names(self, INTEROP_NAME("get_view_names"), schema_name);
    py::object default_schema = interop::get(interop::get(self, INTEROP_NAME("config")),
                                             INTEROP_NAME("default_schema_name"));
    interop::call_method(builder_of(self), INTEROP_NAME("check_names"), schema_name, default_schema, tables, views);
    return tables;
}

// "<schema> -> <n> <what>: [...]", or "database -> ..." without a schema.
void log_count(py::handle schema_name, py::handle names, const char* what) {
    bool named = PyUnicode_Check(schema_name.ptr()) && PyUnicode_GetLength(schema_name.ptr()) > 0;
    py::object listed_text = interop::format_of(names);
    py::int_ count(PyObject_Length(names.ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    py::str line = named ? interop::join_text({schema_name, py::str(" -> "), count, py::str(what), listed_text})
                         : interop::join_text({py::str("database -> "), count, py::str(what), listed_text});
    interop::call_method(logger(), INTEROP_NAME("info"), line);
}

// A schema whose table names `tables` are listed and checked: its tables, then its views.
// The emitter's foreign-key list is empty here (every listing empties it, and the check
// ended with one), so the schema's first table fills it with the schema's own keys.
void generate_checked(py::handle self, py::handle schema_name, py::handle tables) {
    log_count(schema_name, tables, " tables: ");
    for (py::handle table : tables) interop::call_method(self, INTEROP_NAME("generator_table"), table, schema_name);

    py::object views = list_names(self, INTEROP_NAME("get_view_names"), schema_name);
    log_count(schema_name, views, " views: ");
    for (py::handle view : views) interop::call_method(self, INTEROP_NAME("generator_view"), view, schema_name);
}

// generator_all(self)
py::object generator_all(Args& a) {
    py::handle self = a[0];
    py::object names = interop::call_method(builder_of(self), INTEROP_NAME("get_schema_names"));
    if (!names.is_none() && interop::truthy(names)) {
        // every schema's names before the first schema is written
        names = interop::steal(PySequence_List(names.ptr()));
        py::list checked;
        for (py::handle name : names) checked.append(checked_table_names(self, name));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
            py::handle name = PyList_GET_ITEM(names.ptr(), i);
            if (own_generator_schema.inherited_by_instance(self)) {
                // the service's own generator_schema, without listing and checking again
                interop::call_method(logger(), INTEROP_NAME("info_line"));
                generate_checked(self, name, checked[i]);
            } else {
                interop::call_method(self, own_generator_schema.name(), name);
            }
        }
    } else {
        interop::call_method(self, own_generator_schema.name());
    }
    return py::none();
}

// generator_schema(self, schema_name=None)
py::object generator_schema(Args& a) {
    py::handle self = a[0];
    py::handle schema_name = a[1];
    interop::call_method(logger(), INTEROP_NAME("info_line"));
    generate_checked(self, schema_name, checked_table_names(self, schema_name));
    return py::none();
}

// One table or view: blueprint, entity module, controller module, then the log line. The
// two modules are written together or not at all (an entity module without its controller
// would be served by nothing, a controller without its entity would not import): the
// emitter holds both while they are rendered and writes them in one step.
void generate_one(py::handle self, py::handle name, py::handle schema_name, PyObject* meta_operation,
                  const char* entity_template, const char* entity_path, const char* controller_template,
                  const char* controller_path) {
    py::object default_schema = interop::get(interop::get(self, INTEROP_NAME("config")),
                                             INTEROP_NAME("default_schema_name"));
    py::object builder = builder_of(self);
    py::object meta = interop::call_method(builder, meta_operation, name, schema_name, default_schema);
    PyObject* kwnames = INTEROP_KWNAMES("meta_model", "template_name", "child_path");
    interop::call_method(builder, INTEROP_NAME("hold_writes"));
    try {
        interop::call_method_kw(builder, INTEROP_NAME("render_template"), kwnames, meta, py::str(entity_template),
                                py::str(entity_path));
        interop::call_method_kw(builder, INTEROP_NAME("render_template"), kwnames, meta,
                                py::str(controller_template), py::str(controller_path));
    } catch (...) {  // any failure: a held module left behind would swallow later writes
        interop::call_method(builder, INTEROP_NAME("drop_writes"));
        throw;
    }
    interop::call_method(builder, INTEROP_NAME("release_writes"));
    py::str line = interop::join_text({interop::get(meta, INTEROP_NAME("schema_name")), py::str(" - "),
                                       interop::get(meta, INTEROP_NAME("table_or_view_name"))});
    interop::call_method(logger(), INTEROP_NAME("info"), line);
}

// generator_table(self, table_name, schema_name)
py::object generator_table(Args& a) {
    generate_one(a[0], a[1], a[2], INTEROP_NAME("get_table_meta"), "table_entity.txt", "entity_table",
                 "table_controller.txt", "controller_table");
    return py::none();
}

// generator_view(self, view_name, schema_name)
py::object generator_view(Args& a) {
    generate_one(a[0], a[1], a[2], INTEROP_NAME("get_view_meta"), "view_entity.txt", "entity_view",
                 "view_controller.txt", "controller_view");
    return py::none();
}

const char* kServiceDoc =
    "代码生成服务类。\n"
    "\n"
    "根据数据库元数据（表、视图）结合模板配置，生成实体类（SQLModel）与控制器代码；\n"
    "支持按 schema 或整个数据库批量生成。";

const char* kInitDoc =
    "初始化代码生成服务。\n"
    "\n"
    ":param config: 代码生成配置（数据源名称、输出目录、默认 schema）";

const char* kAllDoc = "生成所有 schema 下的表和视图对应的代码。";

const char* kSchemaDoc =
    "生成指定 schema（或默认数据库）下所有表和视图的代码。\n"
    "\n"
    ":param schema_name: schema 名称，为 None 时使用数据源的默认 schema";

const char* kTableDoc =
    "为单个数据库表生成实体类与控制器代码。\n"
    "\n"
    ":param table_name: 表名\n"
    ":param schema_name: schema 名称，可以为 None，表示默认 schema";

const char* kViewDoc =
    "为单个数据库视图生成实体类与控制器代码。\n"
    "\n"
    ":param view_name: 视图名\n"
    ":param schema_name: schema 名称，可以为 None，表示默认 schema";

}  // namespace

VARNOLT_MODULE(codegen_service, m) {
    interop::PackageImports uses({
        "varnolt_core.generate.config",
        "varnolt_core.generate.source_emitter",
        "varnolt_core.logger.logging_",
    });
    globals.bind(m);

    m.attr("GeneratorConfig") = uses("varnolt_core.generate.config", "GeneratorConfig");
    m.attr("SourceEmitter") = uses("varnolt_core.generate.source_emitter", "SourceEmitter");
    m.attr("logging") = uses("varnolt_core.logger.logging_", "logging");

    py::object str_type = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    py::object optional_str = interop::steal(PyNumber_Or(str_type.ptr(), Py_None));

    interop::ClassBuilder c(m, "GeneratorService", kServiceDoc);
    py::object none = py::none();
    c.method("__init__", {arg("self"), arg("config").ann(m.attr("GeneratorConfig"))}, service_init, kInitDoc);
    c.method("generator_all", {arg("self")}, generator_all, kAllDoc, none);
    c.method("generator_schema", {arg("self"), arg("schema_name").str().or_none().def(py::none()).ann(optional_str)},
             generator_schema, kSchemaDoc, none);
    c.method("generator_table",
             {arg("self"), arg("table_name").str().ann(str_type), arg("schema_name").str().or_none().ann(optional_str)},
             generator_table, kTableDoc, none);
    c.method("generator_view",
             {arg("self"), arg("view_name").str().ann(str_type), arg("schema_name").str().or_none().ann(optional_str)},
             generator_view, kViewDoc, none);
    own_generator_schema.remember(c.build());
}
