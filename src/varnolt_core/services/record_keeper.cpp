// varnolt_core.services.record_keeper: the generic record service.
//
// RecordKeeper creates, reads, updates, deletes, looks up and queries rows of any SQLModel
// table model over an asynchronous session that the caller owns. The caller opens and
// closes the session; the service only adds, deletes, executes and (in create, update and
// delete with auto_commit) commits. Every row passes through the tenant rules: stamped
// before it is added, checked after it is fetched by key, filtered in SQL when looked up.
//
// Composite operations reach their companions through the class they were invoked on, so
// a subclass that replaces one changes them all. When the class still inherits our own
// companion unchanged, the C++ body is entered directly (same behaviour, no Python call).
#include "record_keeper.hpp"

#include <interop/module_init.hpp>

#include <string>
#include <vector>

namespace record_keeper {

// ---------------------------------------------------------------------------------------
// Module namespace and calls
// ---------------------------------------------------------------------------------------

interop::ModuleGlobals globals;  // read when an operation runs, so tests and applications can replace them

// ---------------------------------------------------------------------------------------
// Companions reached through the class
// ---------------------------------------------------------------------------------------

Companion c_db_insert{interop::Original{"db_insert"}};
Companion c_db_get{interop::Original{"db_get"}};
Companion c_db_update{interop::Original{"db_update"}};
Companion c_db_delete{interop::Original{"db_delete"}};
Companion c_raise_not_found{interop::Original{"_raise_data_not_found_exception"}};
Companion c_get_primary_key_name{interop::Original{"get_primary_key_name"}};
Companion c_reset_schema{interop::Original{"_reset_schema"}};
Companion c_get_select{interop::Original{"_get_select"}};
Companion c_get_select_count{interop::Original{"_get_select_count"}};
Companion c_check_references{interop::Original{"_check_references"}};
Companion c_get_by_key{interop::Original{"_get_by_key"}};
Companion c_update_row{interop::Original{"_update_row"}};
Companion c_delete_row{interop::Original{"_delete_row"}};
Companion c_commit_row{interop::Original{"_commit_row"}};

// ---------------------------------------------------------------------------------------
// Synchronous operations
// ---------------------------------------------------------------------------------------

// The name of the database the session talks to ("sqlite", "postgresql", "mysql", ...).
// An asynchronous engine or connection answers `dialect` through a Python property that
// reads its synchronous engine's; that engine is asked directly, as every write asks this
// several times.
py::object dialect_name(py::handle db) {
    // Asks the session's bind rather than the session, so the answer is the dialect of the engine
    // or connection the session is bound to.
    py::object bind = interop::attr(db, INTEROP_NAME("bind"));
    PyObject* sync_engine = nullptr;
    // _PyObject_LookupAttr returns -1 on error, 0 with sync_engine left null when the attribute is
    // absent, and 1 with a new reference; only the error case throws.
    if (_PyObject_LookupAttr(bind.ptr(), INTEROP_NAME("sync_engine"), &sync_engine) < 0) throw py::error_already_set();
    // The reference from the lookup is owned, so it is stolen; a synchronous bind has no
    // sync_engine and is used as it is.
    if (sync_engine != nullptr) bind = interop::steal(sync_engine);
    // The result is the dialect's name attribute, which callers compare as text (for example
    // against "sqlite" in reset_schema).
    return interop::attr(interop::attr(bind, INTEROP_NAME("dialect")), INTEROP_NAME("name"));
}

namespace {

// The key of `table` on the data source of `db`: its URL, its engine (two engines may share
// a URL) and the table's key in its metadata.
py::object table_key(py::handle db, py::handle table) {
    // Built the same way as dialect_name: a synchronous engine is found through sync_engine when
    // the bind has one.
    py::object bind = interop::attr(db, INTEROP_NAME("bind"));
    // The URL is turned into its str() text, so the key compares by text rather than by URL
    // object.
    py::object url = interop::steal(PyObject_Str(interop::attr(bind, INTEROP_NAME("url")).ptr()));
    PyObject* sync_engine = nullptr;
    if (_PyObject_LookupAttr(bind.ptr(), INTEROP_NAME("sync_engine"), &sync_engine) < 0) throw py::error_already_set();
    // A bind with no sync_engine, such as a synchronous engine, stands for itself.
    py::object engine = sync_engine != nullptr ? interop::steal(sync_engine) : bind;
    // The engine's address becomes an integer, so two engines with equal URLs give different keys.
    // Example: (url text, address of the engine, table.key), where table.key is "schema.name" for
    // a schema-qualified table.
    return py::make_tuple(url, interop::steal(PyLong_FromVoidPtr(engine.ptr())), interop::attr(table, "key"));
}

}  // namespace

// Returns an empty object, not None, when nothing was learned for this table, including before any
// learn has created the dict; callers test it with !names.
py::object TableFacts::known(py::handle db, py::handle table) const {
    if (kept_ == nullptr) return {};
    // PyDict_GetItemWithError returns null both for a missing key and for an error; PyErr_Occurred
    // tells the two apart. The item is borrowed, so it is reinterpreted as borrowed.
    PyObject* found = PyDict_GetItemWithError(kept_, table_key(db, table).ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

// A coroutine that answers from the cache when it can, and otherwise runs the reflection once for
// this table and data source and caches the result.
Coro TableFacts::learn(py::object db, py::object table, py::object otherwise) {
    // The dict is created on the first learn and cleared when the process exits.
    if (kept_ == nullptr) {
        kept_ = PyDict_New();
        if (kept_ == nullptr) throw py::error_already_set();
        interop::detail::release_at_exit([this] { Py_CLEAR(kept_); });
    }
    py::object key = table_key(db, table);
    PyObject* known = PyDict_GetItemWithError(kept_, key.ptr());
    // On a cache hit the database is not asked again, whatever the earlier answer was.
    if (known != nullptr) co_return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The reflection is wrapped as a Python function named name_, taking (session, table_name,
    // schema), because run_sync calls it with the synchronous session first and then these
    // arguments.
    interop::FunctionSpec spec;
    spec.name = name_;
    spec.params = {interop::arg("session"), interop::arg("table_name"), interop::arg("schema")};
    py::object reflect = interop::make_function(std::move(spec), reflect_);
    // When the reflection fails with an error that is_ordinary accepts, otherwise becomes the
    // answer. Any other error propagates and nothing is cached.
    py::object found = otherwise;
    try {
        // The table's name and schema are passed separately, so the reflection sees the schema the
        // table has now, including one cleared by reset_schema.
        py::object awaitable = call_method(db, "run_sync", reflect.ptr(), interop::attr(table, "name").ptr(),
                                           interop::attr(table, "schema").ptr());
        found = co_await awaitable;
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
    }
    // The answer is stored even when it is the fallback, so a failed reflection is not retried for
    // this table on this data source.
    if (PyDict_SetItem(kept_, key.ptr(), found.ptr()) < 0) throw py::error_already_set();
    co_return found;
}

// _reset_schema(db, db_model_class): on SQLite tables have no schema qualifier. The change
// of the shared table metadata is meant to last for the rest of the process.
py::object reset_schema(Args& a) {
    // a[0] is the session and a[1] the model class, since _reset_schema is a staticmethod with no
    // cls. On other dialects nothing changes.
    if (interop::is_text(dialect_name(a[0]), "sqlite")) {
        // __table__ is the Table that every user of the model shares, so the cleared schema
        // applies to all later statements built from it.
        py::object table = interop::attr(a[1], "__table__");
        if (PyObject_SetAttr(table.ptr(), interop::intern("schema"), Py_None) < 0)
            throw py::error_already_set();
    }
    return py::none();
}

// Reaches _reset_schema through cls, so a subclass override is honoured. While the method is still
// the inherited one, the C++ body runs with the same arguments packed as Args.
void run_reset_schema(py::handle cls, py::handle db, py::handle model_class) {
    if (c_reset_schema.inherited_by(cls)) {
        Args a = pack(py::reinterpret_borrow<py::object>(db), py::reinterpret_borrow<py::object>(model_class));
        reset_schema(a);
        return;
    }
    // Only db and model_class are passed: as a staticmethod, _reset_schema has no cls parameter.
    call_method(cls, "_reset_schema", db.ptr(), model_class.ptr());
}

// get_primary_key_name(cls, model_class)
py::object get_primary_key_name(Args& a) {
    // Reads __table__.primary_key.columns, so the names are the table's column names in key order,
    // not the model's attribute names.
    py::object columns = interop::attr(
        interop::attr(interop::attr(a[1], "__table__"), "primary_key"), "columns");
    py::list names;
    py::object it = interop::steal(PyObject_GetIter(columns.ptr()));
    // PyIter_Next returns null both at the end and on an error; the check after the loop raises
    // the error if there was one.
    while (PyObject* column = PyIter_Next(it.ptr())) {
        py::object col = py::reinterpret_steal<py::object>(column);
        names.append(interop::attr(col, "name"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    // The answer's shape depends on the key. No key column gives None, one column gives its name
    // (for example "id"), and a composite key gives the list (for example ["tenant_id", "id"]).
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

// _raise_data_not_found_exception(cls, primary_id, model_class, message)
py::object raise_data_not_found(Args& a) {
    // a[0] is cls because the operation is registered as a classmethod, and the key name is asked
    // of cls so that an override of get_primary_key_name is used.
    py::handle cls = a[0], primary_id = a[1], model_class = a[2], message = a[3];
    py::object key_names = c_get_primary_key_name.run(cls, get_primary_key_name, nullptr, model_class);
    py::object class_name = interop::attr(model_class, "__name__");
    // An empty or falsy message falls back to the fixed default prefix. The model's class name is
    // placed between corner brackets inside the text.
    py::str prefix = truthy(message) ? py::str(message) : py::str("数据不存在");
    py::object text = prefix + py::str("「") + py::str(class_name) + py::str("」,请确认 primary_id 真实存在");
    // DataNotFoundException is read from the module globals at call time, so replacing the module
    // attribute changes the class raised. Arguments are passed by keyword.
    py::object error = call_kw(globals("DataNotFoundException"), INTEROP_KWNAMES("message", "model_class", "primary_field", "primary_id"),
                               text.ptr(), class_name.ptr(), key_names.ptr(), primary_id.ptr());
    // The exception object is set as the pending Python error with its own type, and
    // error_already_set carries it to the caller, so this body never returns normally.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// cls._raise_data_not_found_exception(primary_id, model_class, message); ours never returns.
void raise_not_found(py::handle cls, py::handle primary_id, py::handle model_class, const char* message) {
    // The C message is converted to a Python str before either path is taken, so both get the same
    // argument type.
    py::object text = py::str(message);
    if (c_raise_not_found.inherited_by(cls)) {
        Args a = pack(cls, primary_id, model_class, text);
        // raise_data_not_found always throws, so the call below is reached only when cls replaces
        // the method.
        raise_data_not_found(a);
    }
    // If an override returns instead of raising, this function returns to its caller normally.
    call_method(cls, "_raise_data_not_found_exception", primary_id.ptr(), model_class.ptr(), text.ptr());
}

// The input of a create or update: a dict as it is, a model with only the fields its
}  // namespace record_keeper

using namespace record_keeper;

namespace {

// ---------------------------------------------------------------------------------------
// Class assembly
// ---------------------------------------------------------------------------------------

struct Annotations {
    // Typing objects built once in module init and shared by the signatures of all the operations.
    py::object session, integer, text, boolean, model, create, update, response, condition, request;
    py::object model_result, model_or_response, optional_model, key_names, none, key, optional_key_names;
};

// Wraps a C++ body as a Python function whose qualname, module, doc, parameters and return
// annotation are set explicitly. An empty result object is passed where an operation declares no
// return annotation.
template <class Impl>
py::object operation(const char* name, std::vector<interop::Param> params, Impl impl, const char* doc,
                     py::object result) {
    interop::FunctionSpec spec;
    spec.name = name;
    spec.qualname = std::string("RecordKeeper.") + name;
    spec.module = "varnolt_core.services.record_keeper";
    spec.doc = doc;
    spec.params = std::move(params);
    spec.return_annotation = std::move(result);
    return interop::make_function(std::move(spec), impl);
}

}  // namespace

// Module init: imports the dependencies, publishes them as module attributes, builds the
// RecordKeeper class from its operations, and records the class's own companions.
VARNOLT_MODULE(record_keeper, m) {
    interop::PackageImports uses({
        "varnolt_core.type.var",
        "varnolt_core.exception.error_types",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.tools.column_probe",
        "varnolt_core.tools.select_composer",
        "varnolt_core.schemas.query_request",
        "varnolt_core.schemas.element",
        "varnolt_core.tools.database_checker",
        "varnolt_core.utils.stored_answers",
    });
    // The globals are bound to this module, so a globals("...") lookup reads the module attributes
    // assigned below when an operation runs, not when the module loads.
    globals.bind(m);


    py::module_ typing = py::module_::import("typing");
    py::module_ sqlmodel = py::module_::import("sqlmodel");
    py::module_ sqlalchemy = py::module_::import("sqlalchemy");
    py::module_ orm = py::module_::import("sqlalchemy.orm");
    py::module_ var = uses("varnolt_core.type.var");

    py::object Any = typing.attr("Any");
    py::object Type = typing.attr("Type");
    py::object Union = typing.attr("Union");
    py::object List = typing.attr("List");

    m.attr("Any") = Any;
    m.attr("Type") = Type;
    m.attr("Union") = Union;
    m.attr("List") = List;
    m.attr("AsyncSession") = py::module_::import("sqlmodel.ext.asyncio.session").attr("AsyncSession");
    m.attr("select") = sqlmodel.attr("select");
    m.attr("and_") = sqlmodel.attr("and_");
    m.attr("func") = sqlalchemy.attr("func");
    m.attr("ColumnElement") = sqlalchemy.attr("ColumnElement");
    m.attr("SelectOfScalar") = py::module_::import("sqlmodel.sql.expression").attr("SelectOfScalar");
    m.attr("selectinload") = orm.attr("selectinload");
    m.attr("with_loader_criteria") = orm.attr("with_loader_criteria");
    m.attr("VarnoltException") = uses("varnolt_core.exception.error_types").attr("VarnoltException");
    m.attr("DataNotFoundException") =
        uses("varnolt_core.exception.error_types").attr("DataNotFoundException");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard").attr("TenantManager");
    m.attr("SelectComposer") = uses("varnolt_core.tools.select_composer").attr("SelectComposer");
    m.attr("QueryRequest") = uses("varnolt_core.schemas.query_request").attr("QueryRequest");
    m.attr("raise_request_validation_error") =
        uses("varnolt_core.exception.error_types").attr("raise_request_validation_error");
    m.attr("RequestValidationError") = py::module_::import("fastapi.exceptions").attr("RequestValidationError");
    py::module_ probe = uses("varnolt_core.tools.column_probe");
    m.attr("fit_column_value") = probe.attr("fit_column_value");
    m.attr("statement_dialect") = probe.attr("statement_dialect");
    m.attr("statement_charsets") = probe.attr("statement_charsets");
    m.attr("Paging") = uses("varnolt_core.schemas.element").attr("Paging");
    m.attr("VIEW_MARK") = uses("varnolt_core.tools.database_checker").attr("VIEW_MARK");
    m.attr("answer_of") = uses("varnolt_core.utils.stored_answers").attr("answer_of");
    // The SQLModel base aliases are re-exported from varnolt_core.type.var under the same names.
    for (const char* name : {"SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"})
        m.attr(name) = var.attr(name);

    py::object builtins = py::module_::import("builtins");
    Annotations t;
    t.session = m.attr("AsyncSession");
    t.integer = builtins.attr("int");
    t.text = builtins.attr("str");
    t.boolean = builtins.attr("bool");
    t.none = py::none();
    // dict[str, Any] is the dict alternative of the create and update inputs.
    py::object dict_str_any = builtins.attr("dict")[py::make_tuple(t.text, Any)];
    t.model = Type[py::object(m.attr("SQLModelDB"))];
    t.create = Union[py::make_tuple(m.attr("SQLModelCreate"), dict_str_any)];
    t.update = Union[py::make_tuple(m.attr("SQLModelUpdate"), dict_str_any)];
    t.response = Type[py::object(m.attr("SQLModelResponse"))];
    t.condition = Union[py::make_tuple(List[py::object(m.attr("ColumnElement"))], m.attr("ColumnElement"), Any)];
    t.request = m.attr("QueryRequest");
    t.model_result = m.attr("SQLModelDB");
    t.model_or_response = Union[py::make_tuple(m.attr("SQLModelDB"), m.attr("SQLModelResponse"))];
    t.optional_model = Union[py::make_tuple(m.attr("SQLModelDB"), t.none)];
    t.key_names = Union[py::make_tuple(t.text, builtins.attr("list")[t.text], t.none)];
    // tuple[Any, ...] annotates a key given as one value per key column.
    t.key = builtins.attr("tuple")[py::make_tuple(Any, py::ellipsis())];
    t.optional_key_names =
        Union[py::make_tuple(builtins.attr("tuple")[py::make_tuple(t.text, py::ellipsis())], t.none)];

    // Each helper builds a fresh Param, so every operation gets its own parameter object.
    // response_class defaults to None and auto_commit to True, both keyword-only.
    auto db = [&] { return arg("db").ann(t.session); };
    auto primary_id = [&] { return arg("primary_id").int_().ann(t.integer); };
    auto response_class = [&] { return kwonly("response_class").ann(t.response).def(py::none()); };
    auto auto_commit = [&] { return kwonly("auto_commit").ann(t.boolean).def(py::bool_(true)); };

    py::object classmethod = builtins.attr("classmethod");
    py::object staticmethod = builtins.attr("staticmethod");

    // The docstring becomes RecordKeeper.__doc__.
    interop::ClassBuilder c(
        m, "RecordKeeper",
        "Generic record service: create, read, update, delete and advanced query over SQLModel "
        "table models.\n\n"
        "Rows are isolated by tenant, the creator and tenant fields are filled automatically, "
        "queries return pages, lists or trees, and an optional response model masks or converts "
        "the results.");

    // The operations are collected first and set on the builder in this order before the class is
    // built.
    std::vector<std::pair<const char*, py::object>> ops;
    // classmethod wrapping makes cls the first argument, which the bodies use to reach companions
    // through the class they were invoked on.
    ops.emplace_back("db_insert", classmethod(operation(
        "db_insert", {arg("cls"), db(), kwonly("db_model_class").ann(t.model), kwonly("create_model").ann(t.create)},
        &db_insert, "Add a new row, stamped by the tenant rules, to the session without committing.",
        t.model_result)));
    ops.emplace_back("create", classmethod(operation(
        "create", {arg("cls"), db(), kwonly("model_class").ann(t.model), kwonly("create_model").ann(t.create),
                   response_class(), auto_commit()},
        &create, "Create a row; commit and refresh it when auto_commit is true.", t.model_or_response)));
    ops.emplace_back("db_get", classmethod(operation(
        "db_get", {arg("cls"), db(), primary_id(), kwonly("db_model_class").ann(t.model)},
        &db_get, "The row of this primary id, checked against the caller's tenant, or None.",
        t.optional_model)));
    ops.emplace_back("read", classmethod(operation(
        "read", {arg("cls"), db(), primary_id(), kwonly("model_class").ann(t.model), response_class()},
        &read_op, "Read the row of this primary id; a missing row raises DataNotFoundException.",
        t.model_or_response)));
    ops.emplace_back("db_update", classmethod(operation(
        "db_update", {arg("cls"), db(), primary_id(), kwonly("model_class").ann(t.model),
                      kwonly("update_model").ann(t.update)},
        &db_update, "Change the row of this primary id in the session without committing; None when missing.",
        t.optional_model)));
    ops.emplace_back("update", classmethod(operation(
        "update", {arg("cls"), db(), primary_id(), kwonly("model_class").ann(t.model),
                   kwonly("update_model").ann(t.update), response_class(), auto_commit()},
        &update, "Update the row of this primary id; commit and refresh it when auto_commit is true.",
        t.model_or_response)));
    // key must be a tuple. key_names must be a tuple or None and defaults to None.
    ops.emplace_back("_get_by_key", classmethod(operation(
        "_get_by_key", {arg("cls"), db(), arg("key").type(&PyTuple_Type).ann(t.key),
                        kwonly("model_class").ann(t.model), kwonly("key_names").type(&PyTuple_Type).or_none()
                                                                .def(py::none()).ann(t.optional_key_names)},
        &get_by_key,
        "The row of this key (one value per key column, in key order), each value fitted to its column "
        "(422 under the path, named by key_names or the key attributes), checked against the caller's "
        "tenant; None when missing. A view's row is looked up within the caller's tenant.",
        t.optional_model)));
    ops.emplace_back("_update_row", classmethod(operation(
        "_update_row", {arg("cls"), db(), arg("row").ann(t.model_result), kwonly("model_class").ann(t.model),
                        kwonly("update_model").ann(t.update)},
        &update_row,
        "Set an update's values, fitted to their columns, on a row fetched for it, stamp it, check the "
        "foreign keys it sets and add it to the session without committing.",
        t.model_result)));
    ops.emplace_back("_check_references", classmethod(operation(
        "_check_references", {arg("cls"), db(), arg("row").ann(t.model_result), kwonly("model_class").ann(t.model)},
        &check_references,
        "Refuse (403) a row whose foreign key, set by this change, names a row of another tenant.", t.none)));
    // No return annotation is given, as the operation never returns a value.
    ops.emplace_back("_raise_data_not_found_exception", classmethod(operation(
        "_raise_data_not_found_exception",
        {arg("cls"), arg("primary_id").int_().ann(t.integer), arg("model_class").ann(t.model),
         arg("message").str().ann(t.text)},
        &raise_data_not_found, "Raise DataNotFoundException for this primary id of the model.", py::object())));
    ops.emplace_back("db_delete", classmethod(operation(
        "db_delete", {arg("cls"), db(), primary_id(), kwonly("db_model_class").ann(t.model)},
        &db_delete, "Delete the row of this primary id in the session without committing; False when missing.",
        t.boolean)));
    ops.emplace_back("_commit_row", classmethod(operation(
        "_commit_row", {arg("cls"), db(), arg("row").ann(t.model_result)}, &commit_row,
        "Commit a written row and reload it, reading it inside its transaction before the commit where the "
        "session allows; a database error before the commit fails the write, while a reload that fails "
        "otherwise, or after the commit, leaves the row with the values written (the key the database "
        "generated included).",
        t.none)));
    ops.emplace_back("_delete_row", classmethod(operation(
        "_delete_row", {arg("cls"), db(), arg("row").ann(t.model_result), kwonly("model_class").ann(t.model)},
        &delete_row,
        "Delete a row fetched for it with one DELETE statement by its key, without committing: the rows "
        "referencing it change only as the schema's foreign keys declare, and a delete they restrict is "
        "refused (409, naming the referencing table or constraint).",
        t.none)));
    ops.emplace_back("delete", classmethod(operation(
        "delete", {arg("cls"), db(), primary_id(), kwonly("model_class").ann(t.model), auto_commit()},
        &delete_, "Delete the row of this primary id; commit when auto_commit is true.", t.boolean)));
    ops.emplace_back("query_columns", classmethod(operation(
        "query_columns", {arg("cls"), db(), kwonly("model_class").ann(t.model), kwonly("condition").ann(t.condition)},
        &query_columns, "The first row matching the column conditions within the caller's tenant, or None.",
        t.model_result)));
    // query has no declared return type, since it answers with a page, a list or a tree.
    ops.emplace_back("query", classmethod(operation(
        "query", {arg("cls"), db(), arg("query").ann(t.request), kwonly("model_class").ann(t.model),
                  kwonly("response_class").ann(t.response)},
        &query, "Run a query request and return a page, a list or a tree.", py::object())));
    ops.emplace_back("_get_select_count", classmethod(operation(
        "_get_select_count", {arg("cls"), arg("query").ann(t.request), arg("model_class").ann(t.model)},
        &get_select_count, "The COUNT statement of a page, with the row statement's filter.", py::object())));
    ops.emplace_back("_get_select", classmethod(operation(
        "_get_select", {arg("cls"), arg("query").ann(t.request), kwonly("model_class").ann(t.model)},
        &get_select, "The pair (selected fields, row statement) of a query request.", py::object())));
    ops.emplace_back("get_primary_key_name", classmethod(operation(
        "get_primary_key_name", {arg("cls"), arg("model_class").ann(t.model)},
        &get_primary_key_name, "The primary key column name, the list of names of a composite key, or None.",
        t.key_names)));
    // Registered as a staticmethod, so run_reset_schema calls it through cls without a cls
    // argument.
    ops.emplace_back("_reset_schema", staticmethod(operation(
        "_reset_schema", {db(), arg("db_model_class").ann(t.model)},
        &reset_schema, "On SQLite, clear the table schema of the model (SQLite has no schemas).", t.none)));

    // Every operation is set on the class before build, so the built class already holds each
    // companion that the composites look up.
    for (auto& [name, op] : ops) c.attr(name, op);
    // Only the fourteen companions listed below are remembered. Public operations such as create,
    // read or query are not entered directly by other operations.
    py::object cls = c.build();

    // what an unchanged subclass finds in its MRO
    for (Companion* comp : {&c_db_insert, &c_db_get, &c_db_update, &c_db_delete, &c_raise_not_found,
                            &c_get_primary_key_name, &c_reset_schema, &c_get_select, &c_get_select_count,
                            &c_check_references, &c_get_by_key, &c_update_row, &c_delete_row, &c_commit_row})
        comp->original.remember(cls);
}
