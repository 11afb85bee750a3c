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
#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/mapped.hpp>
#include <interop/module_init.hpp>

#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;
using interop::call;
using interop::call_kw;
using interop::call_method;
using interop::call_method_kw;
using interop::equals;
using interop::kwonly;
using interop::pack;
using interop::truthy;

namespace {

// ---------------------------------------------------------------------------------------
// Module namespace and calls
// ---------------------------------------------------------------------------------------

interop::ModuleGlobals globals;  // read when an operation runs, so tests and applications can replace them

// ---------------------------------------------------------------------------------------
// Companions reached through the class
// ---------------------------------------------------------------------------------------

// One companion operation: its name and the classmethod/staticmethod object we put into
// RecordKeeper's namespace. When a class's lookup finds that very object, nobody replaced
// it and the C++ body may be entered directly.
struct Companion {
    interop::Original original;

    bool inherited_by(py::handle cls) const { return original.inherited_by(cls); }

    // cls.<name>(*args), the last len(kwnames) values by keyword; a synchronous companion
    // still inherited is entered directly as impl(cls, *args).
    template <class... A>
    py::object run(py::handle cls, interop::SyncImpl impl, PyObject* kwnames, const A&... args) const {
        if (inherited_by(cls)) {
            Args bound = pack(cls, args...);
            return impl(bound);
        }
        return call_method_kw(cls, original.name(), kwnames, args...);
    }
};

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

// ---------------------------------------------------------------------------------------
// Synchronous operations
// ---------------------------------------------------------------------------------------

// The name of the database the session talks to ("sqlite", "postgresql", "mysql", ...).
py::object dialect_name(py::handle db) {
    return interop::attr(interop::attr(interop::attr(db, "bind"), "dialect"), "name");
}

// _reset_schema(db, db_model_class): on SQLite tables have no schema qualifier. The change
// of the shared table metadata is meant to last for the rest of the process.
py::object reset_schema(Args& a) {
    if (interop::is_text(dialect_name(a[0]), "sqlite")) {
        py::object table = interop::attr(a[1], "__table__");
        if (PyObject_SetAttr(table.ptr(), interop::intern("schema"), Py_None) < 0)
            throw py::error_already_set();
    }
    return py::none();
}

void run_reset_schema(py::handle cls, py::handle db, py::handle model_class) {
    if (c_reset_schema.inherited_by(cls)) {
        Args a = pack(py::reinterpret_borrow<py::object>(db), py::reinterpret_borrow<py::object>(model_class));
        reset_schema(a);
        return;
    }
    call_method(cls, "_reset_schema", db.ptr(), model_class.ptr());
}

// get_primary_key_name(cls, model_class)
py::object get_primary_key_name(Args& a) {
    py::object columns = interop::attr(
        interop::attr(interop::attr(a[1], "__table__"), "primary_key"), "columns");
    py::list names;
    py::object it = interop::steal(PyObject_GetIter(columns.ptr()));
    while (PyObject* column = PyIter_Next(it.ptr())) {
        py::object col = py::reinterpret_steal<py::object>(column);
        names.append(interop::attr(col, "name"));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (names.empty()) return py::none();
    if (names.size() == 1) return names[0];
    return names;
}

// _raise_data_not_found_exception(cls, primary_id, model_class, message)
py::object raise_data_not_found(Args& a) {
    py::handle cls = a[0], primary_id = a[1], model_class = a[2], message = a[3];
    py::object key_names = c_get_primary_key_name.run(cls, get_primary_key_name, nullptr, model_class);
    py::object class_name = interop::attr(model_class, "__name__");
    py::str prefix = truthy(message) ? py::str(message) : py::str("数据不存在");
    py::object text = prefix + py::str("「") + py::str(class_name) + py::str("」,请确认 primary_id 真实存在");
    py::object error = call_kw(globals("DataNotFoundException"), INTEROP_KWNAMES("message", "model_class", "primary_field", "primary_id"),
                               text.ptr(), class_name.ptr(), key_names.ptr(), primary_id.ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

// cls._raise_data_not_found_exception(primary_id, model_class, message); ours never returns.
void raise_not_found(py::handle cls, py::handle primary_id, py::handle model_class, const char* message) {
    py::object text = py::str(message);
    if (c_raise_not_found.inherited_by(cls)) {
        Args a = pack(cls, primary_id, model_class, text);
        raise_data_not_found(a);
    }
    call_method(cls, "_raise_data_not_found_exception", primary_id.ptr(), model_class.ptr(), text.ptr());
}

// The input of a create or update: a dict as it is, a model with only the fields its
// caller set.
py::object input_data(py::handle model) {
    if (PyDict_Check(model.ptr())) return py::reinterpret_borrow<py::object>(model);
    return call_method_kw(model, "model_dump", INTEROP_KWNAMES("exclude_unset"), Py_True);
}

// Values a request brings to columns, fitted to what the columns hold on the session's
// database (column_probe.fit_column_value): a value a column can't hold is refused like any
// invalid request field (422, at (loc, name)) before the driver sees it, every refused value
// of the request at once; a value the rule adjusts (a timestamp with an offset for a column
// without one, a decimal rounded to its scale) is bound as adjusted.
class Fitting {
public:
    Fitting(py::handle db, const char* loc) : dialect_(dialect_name(db)), fit_(globals("fit_column_value")), loc_(loc) {}

    // The value to bind for `value`, in the column of `column_type`; an empty object when
    // the column can't hold it (refused by done()). `name` is the field the refusal names.
    py::object operator()(py::handle name, py::handle column_type, py::handle value) {
        try {
            return call_kw(fit_, INTEROP_KWNAMES("dialect"), name, column_type, value, dialect_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            py::dict entry;
            entry["loc"] = py::make_tuple(py::str(loc_), name);
            entry["msg"] = py::str(e.value());
            entry["type"] = py::str("value_error");
            errors_.append(entry);
            return {};
        }
    }

    // Raises the refusal of the values refused so far, if any.
    void done() {
        if (errors_.empty()) return;
        py::object refusal =
            interop::steal(PyObject_CallOneArg(globals("RequestValidationError").ptr(), errors_.ptr()));
        interop::reraise(refusal);
    }

private:
    py::object dialect_, fit_;
    const char* loc_;
    py::list errors_;
};

// The values a create or update body sets, each fitted to its column (Fitting, under "body"):
// for every name of `names` that maps a column of model_class, value_of(name) as its column
// takes it, all refused at once. Returns {name: fitted value} of the values the rule
// changed; the others are bound as given.
template <class ValueOf>
py::dict fit_body(py::handle db, py::handle model_class, py::handle names, ValueOf value_of) {
    Fitting fit(db, "body");
    py::dict fitted;
    for (py::handle name : names) {
        py::object column = interop::mapped_column(model_class, name).first;
        if (!column) continue;
        py::object column_type = interop::attr(interop::attr(column, "expression"), "type");
        py::object given = value_of(name);
        py::object value = fit(name, column_type, given);
        if (value && !value.is(given)) fitted[name] = value;
    }
    fit.done();
    return fitted;
}

// db_insert(cls, db, *, db_model_class, create_model)
py::object db_insert(Args& a) {
    py::handle cls = a[0], db = a[1], model_class = a[2];
    run_reset_schema(cls, db, model_class);
    py::object data = input_data(a[3]);
    py::object row = call_method(model_class, "model_validate", data.ptr());
    py::object keys = interop::steal(PyMapping_Keys(data.ptr()));
    // the values as the row holds them, validated by its model
    py::dict fitted = fit_body(db, model_class, keys, [&](py::handle name) {
        return interop::steal(PyObject_GetAttr(row.ptr(), name.ptr()));
    });
    for (auto [name, value] : fitted) {
        if (PyObject_SetAttr(row.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    call_method(globals("TenantManager"), "set_field_with_user_and_tenant", row.ptr());
    call_method(db, "add", row.ptr());
    return row;
}

// ---------------------------------------------------------------------------------------
// Asynchronous operations
// ---------------------------------------------------------------------------------------

Coro db_get(Args a);
Coro db_update(Args a);
Coro db_delete(Args a);
Coro check_references(Args a);
Coro query_columns(Args a);
Coro get_by_key(Args a);
Coro update_row(Args a);

interop::Cached sa_inspect{"sqlalchemy", "inspect"};

// Whether model_class maps a view (its table carries the view mark): the key of a view is
// its first column, which need not be unique, so another tenant's row may share it.
bool is_view(py::handle model_class) {
    py::object info = interop::attr(interop::attr(model_class, "__table__"), "info");
    if (!PyDict_Check(info.ptr())) return false;
    PyObject* mark = PyDict_GetItemWithError(info.ptr(), globals("VIEW_MARK").ptr());
    if (mark == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return mark != nullptr && truthy(mark);
}

// cls._check_references(db, row, model_class=...), ours entered directly.
Coro run_check_references(py::object cls, py::object db, py::object row, py::object model_class) {
    if (c_check_references.inherited_by(cls)) {
        co_await check_references(pack(cls, db, row, model_class));
        co_return py::none();
    }
    py::object awaitable = call_method_kw(cls, "_check_references", INTEROP_KWNAMES("model_class"), db.ptr(),
                                          row.ptr(), model_class.ptr());
    co_await awaitable;
    co_return py::none();
}

// cls.db_get(db, primary_id=..., db_model_class=...)
Coro run_db_get(py::object cls, py::object db, py::object primary_id, py::object model_class) {
    if (c_db_get.inherited_by(cls)) {
        co_return co_await db_get(pack(cls, db, primary_id, model_class));
    }
    py::object awaitable = call_method_kw(cls, "db_get", INTEROP_KWNAMES("primary_id", "db_model_class"), db.ptr(), primary_id.ptr(), model_class.ptr());
    co_return co_await awaitable;
}

// cls._get_by_key(db, key, model_class=..., key_names=...), ours entered directly.
Coro run_get_by_key(py::object cls, py::object db, py::object key, py::object model_class, py::object key_names) {
    if (c_get_by_key.inherited_by(cls)) {
        co_return co_await get_by_key(pack(cls, db, key, model_class, key_names));
    }
    py::object awaitable = call_method_kw(cls, "_get_by_key", INTEROP_KWNAMES("model_class", "key_names"), db.ptr(),
                                          key.ptr(), model_class.ptr(), key_names.ptr());
    co_return co_await awaitable;
}

// db_get(cls, db, primary_id, *, db_model_class): the row of a one-column key
Coro db_get(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3];
    co_return co_await run_get_by_key(cls, db, py::make_tuple(primary_id), model_class,
                                      py::make_tuple(py::str("primary_id")));
}

// _get_by_key(cls, db, key, *, model_class, key_names=None)
//
// The attribute that maps `column` of `mapper`.
py::object attribute_of(py::handle mapper, py::handle column) {
    return interop::attr(call_method(mapper, "get_property_by_column", column.ptr()), "key");
}

// The row of `key` (one value per key column of model_class, in key order), checked against
// the caller's tenant, or None; every keyed read, update and delete finds its row here. Each
// value is first fitted to its key column (Fitting, under "path", named by `key_names` or by
// the columns' attributes, which name the keyed routes' path parameters). A key of another
// length is left to the session, which refuses it.
//
// A table's key is unique across tenants: the row is fetched by it, and another tenant's
// row is refused by the tenant check. A view's key need not be unique: its row is looked up
// within the caller's tenant (the lookup of query_columns), so another tenant's row with the
// same key neither hides the caller's own nor shows that it exists.
Coro get_by_key(Args a) {
    py::object cls = a[0], db = a[1], key = a[2], model_class = a[3], key_names = a[4];
    run_reset_schema(cls, db, model_class);
    const Py_ssize_t n = PyTuple_GET_SIZE(key.ptr());
    if (!key_names.is_none() && PyTuple_GET_SIZE(key_names.ptr()) != n)
        throw py::value_error("key_names must name every value of key");
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::tuple columns(interop::attr(mapper, "primary_key"));
    const bool whole = static_cast<Py_ssize_t>(columns.size()) == n;
    py::list values;  // the key as its columns take it
    {
        Fitting fit(db, "path");
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::handle value = PyTuple_GET_ITEM(key.ptr(), i);
            if (!whole) {
                values.append(value);
                continue;
            }
            py::object column = columns[i];
            py::object name = key_names.is_none()
                                  ? attribute_of(mapper, column)
                                  : py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(key_names.ptr(), i));
            py::object fitted = fit(name, interop::attr(column, "type"), value);
            values.append(fitted ? fitted : py::reinterpret_borrow<py::object>(value));
        }
        fit.done();
    }
    py::object row;
    if (whole && is_view(model_class)) {
        py::list conditions;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object column = interop::attr(model_class, attribute_of(mapper, columns[i]).ptr());
            conditions.append(interop::steal(PyObject_RichCompare(column.ptr(), py::handle(values[i]).ptr(), Py_EQ)));
        }
        // one column compares as itself, which keeps the lookup's statement
        py::object condition = n == 1 ? py::object(conditions[0]) : py::object(conditions);
        row = co_await query_columns(pack(cls, db, model_class, condition));
    } else {
        py::object identity = n == 1 ? py::object(values[0]) : py::object(py::tuple(values));
        py::object pending = call_method(db, "get", model_class.ptr(), identity.ptr());
        row = co_await pending;
    }
    // also for None: the row test passes, the request context is still required
    call_method(globals("TenantManager"), "check_permission", row.ptr());
    co_return row;
}

// _check_references(cls, db, row, *, model_class)
//
// A row may not name, through a foreign key, a row of another tenant: the key would tie the
// two tenants' data together (the other tenant could no longer delete its row). For each
// foreign key of the row's table whose target table has the tenant column, and whose value
// this change sets (every key of a new row; the changed keys of a stored one), the target
// row's tenant is read, one query per key, and judged as a read of that row would be
// (TenantManager.check_permission: 403 for another tenant). A target that does not exist is
// left to the database. Nothing is checked while no tenant filter applies.
Coro check_references(Args a) {
    py::object db = a[1], row = a[2], model_class = a[3];
    py::object table = interop::attr(model_class, "__table__");
    if (!truthy(interop::attr(table, "foreign_keys"))) co_return py::none();
    py::object tenants = globals("TenantManager");
    py::object user_info = call_method(tenants, "_check_enable");
    if (!truthy(interop::attr(user_info, "tenant_enabled")) || !truthy(interop::attr(user_info, "tenant_id")))
        co_return py::none();
    static interop::Cached unmapped{"sqlalchemy.orm.exc", "UnmappedColumnError"};
    static interop::Cached namespace_type{"types", "SimpleNamespace"};
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::object state = call(sa_inspect(), row.ptr());
    py::object values = interop::attr(state, "dict");  // read without loading anything
    py::object attrs = interop::attr(state, "attrs");
    const bool is_new = !truthy(interop::attr(state, "persistent"));

    // The foreign keys in column order (the table keeps them in a set), each once.
    std::vector<py::object> constraints;
    for (py::handle column : interop::attr(table, "columns")) {
        for (py::handle key : interop::attr(column, "foreign_keys")) {
            py::object constraint = interop::attr(key, "constraint");
            bool seen = false;
            for (const py::object& known : constraints) seen = seen || known.is(constraint);
            if (!seen) constraints.push_back(constraint);
        }
    }
    for (const py::object& constraint : constraints) {
        py::object target = interop::attr(constraint, "referred_table");
        py::object tenant_column = call_method(interop::attr(target, "c"), "get", py::str("tenant_id").ptr());
        if (tenant_column.is_none()) continue;
        py::list conditions;
        py::object first_target;
        bool complete = true, changed = is_new;
        for (py::handle element : interop::attr(constraint, "elements")) {
            py::object local = interop::attr(element, "parent");
            py::object prop;
            try {
                prop = call_method(mapper, "get_property_by_column", local.ptr());
            } catch (py::error_already_set& e) {
                if (!e.matches(unmapped().ptr())) throw;
                complete = false;
                break;
            }
            py::object name = interop::attr(prop, "key");
            PyObject* found = PyDict_GetItemWithError(values.ptr(), name.ptr());
            if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (found == nullptr || found == Py_None) {
                complete = false;
                break;
            }
            // held: the history and comparison below run Python code that may change the row
            py::object value = py::reinterpret_borrow<py::object>(found);
            if (!changed) {
                py::object history = interop::attr(interop::get_item(attrs, name), "history");
                changed = truthy(call_method(history, "has_changes"));
            }
            py::object remote = interop::attr(element, "column");
            if (!first_target) first_target = remote;
            conditions.append(interop::steal(PyObject_RichCompare(remote.ptr(), value.ptr(), Py_EQ)));
        }
        if (!complete || !changed || !first_target) continue;
        // two columns, so that a target without a tenant (NULL) is told from no target
        py::object where = interop::steal(PyObject_Call(globals("and_").ptr(), py::tuple(conditions).ptr(), nullptr));
        py::object statement = call(globals("select"), first_target.ptr(), tenant_column.ptr());
        statement = call_method(call_method(statement, "where", where.ptr()), "limit", py::int_(1).ptr());
        py::object result = co_await call_method(db, "exec", statement.ptr());
        py::object found = call_method(result, "first");
        if (found.is_none()) continue;
        py::object stand_in = call_kw(namespace_type(), INTEROP_KWNAMES("tenant_id"), py::object(found[py::int_(1)]));
        call_method(tenants, "check_permission", stand_in.ptr());
    }
    co_return py::none();
}

// create(cls, db, *, model_class, create_model, response_class=None, auto_commit=True)
Coro create(Args a) {
    py::object cls = a[0], db = a[1], model_class = a[2], create_model = a[3];
    py::object response_class = a[4], auto_commit = a[5];
    py::object row = c_db_insert.run(cls, db_insert, INTEROP_KWNAMES("db_model_class", "create_model"), db,
                                     model_class, create_model);
    co_await run_check_references(cls, db, row, model_class);
    if (truthy(auto_commit)) {
        co_await call_method(db, "commit");
        co_await call_method(db, "refresh", row.ptr());
    }
    if (truthy(response_class)) {
        int differs = PyObject_RichCompareBool(response_class.ptr(), model_class.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) co_return call_method(response_class, "model_validate", row.ptr());
    }
    co_return row;
}

// read(cls, db, primary_id, *, model_class, response_class=None)
Coro read_op(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], response_class = a[4];
    py::object row = co_await run_db_get(cls, db, primary_id, model_class);
    if (!truthy(row)) raise_not_found(cls, primary_id, model_class, "要读取的数据不存在");
    if (truthy(response_class)) co_return call_method(response_class, "model_validate", row.ptr());
    co_return row;
}

// cls._update_row(db, row, model_class=..., update_model=...), ours entered directly.
Coro run_update_row(py::object cls, py::object db, py::object row, py::object model_class, py::object update_model) {
    if (c_update_row.inherited_by(cls)) {
        co_return co_await update_row(pack(cls, db, row, model_class, update_model));
    }
    py::object awaitable = call_method_kw(cls, "_update_row", INTEROP_KWNAMES("model_class", "update_model"),
                                          db.ptr(), row.ptr(), model_class.ptr(), update_model.ptr());
    co_return co_await awaitable;
}

// db_update(cls, db, primary_id, *, model_class, update_model)
Coro db_update(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], update_model = a[4];
    py::object row = co_await run_db_get(cls, db, primary_id, model_class);
    if (!truthy(row)) co_return py::object(py::none());
    co_return co_await run_update_row(cls, db, row, model_class, update_model);
}

// _update_row(cls, db, row, *, model_class, update_model)
//
// Sets the values of an update on a row fetched for it (db_get, _get_by_key) and adds it to
// the session: the values are fitted to their columns first (all refused at once, the row
// left untouched), then every key is set, key and tenant columns included; the stamping
// judges the result, and the foreign keys it sets are checked (_check_references).
Coro update_row(Args a) {
    py::object cls = a[0], db = a[1], row = a[2], model_class = a[3], update_model = a[4];
    py::object data = input_data(update_model);
    py::object items = interop::steal(PyMapping_Items(data.ptr()));
    py::dict given;
    for (py::handle item : items) {
        PyObject* pair = item.ptr();
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError, "update data items must be (name, value) pairs");
            throw py::error_already_set();
        }
        if (PyDict_SetItem(given.ptr(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0)
            throw py::error_already_set();
    }
    py::dict fitted = fit_body(db, model_class, given, [&](py::handle name) { return py::object(given[name]); });
    for (py::handle item : items) {
        py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* value = PyDict_GetItemWithError(fitted.ptr(), name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value == nullptr) value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyObject_SetAttr(row.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
    }
    call_method(globals("TenantManager"), "set_field_with_user_and_tenant", row.ptr());
    co_await run_check_references(cls, db, row, model_class);
    call_method(db, "add", row.ptr());
    co_return row;
}

// update(cls, db, primary_id, *, model_class, update_model, response_class=None, auto_commit=True)
Coro update(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], update_model = a[4];
    py::object response_class = a[5], auto_commit = a[6];
    py::object row;
    if (c_db_update.inherited_by(cls)) {
        row = co_await db_update(pack(cls, db, primary_id, model_class, update_model));
    } else {
        py::object awaitable = call_method_kw(
            cls, "db_update", INTEROP_KWNAMES("primary_id", "model_class", "update_model"), db.ptr(), primary_id.ptr(), model_class.ptr(), update_model.ptr());
        row = co_await awaitable;
    }
    if (!truthy(row)) raise_not_found(cls, primary_id, model_class, "要更新的数据不存在");
    if (truthy(auto_commit)) {
        co_await call_method(db, "commit");
        co_await call_method(db, "refresh", row.ptr());
    }
    if (truthy(response_class)) co_return call_method(response_class, "model_validate", row.ptr());
    co_return row;
}

// db_delete(cls, db, primary_id, *, db_model_class)
Coro db_delete(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3];
    py::object row = co_await run_db_get(cls, db, primary_id, model_class);
    if (!truthy(row)) co_return py::object(py::bool_(false));
    co_await call_method(db, "delete", row.ptr());
    co_return py::object(py::bool_(true));
}

// delete(cls, db, primary_id, *, model_class, auto_commit=True)
Coro delete_(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], auto_commit = a[4];
    py::object deleted;
    if (c_db_delete.inherited_by(cls)) {
        deleted = co_await db_delete(pack(cls, db, primary_id, model_class));
    } else {
        py::object awaitable = call_method_kw(cls, "db_delete", INTEROP_KWNAMES("db_model_class"), db.ptr(), primary_id.ptr(), model_class.ptr());
        deleted = co_await awaitable;
    }
    if (!truthy(deleted)) raise_not_found(cls, primary_id, model_class, "要删除的数据不存在");
    if (truthy(auto_commit)) co_await call_method(db, "commit");
    co_return py::object(py::bool_(true));
}

// ---------------------------------------------------------------------------------------
// Statements built once
// ---------------------------------------------------------------------------------------
//
// The statements of the common shapes (a lookup by one column, the rows and the count of a
// request without conditions, fields or order, each with or without the tenant filter) are
// built on the first request of their shape and kept, with the names their compiled form
// gives to the values that differ from one request to the next. Later requests of that
// shape execute the kept statement with their own values as parameters: SQLAlchemy finds
// its compiled form without working out the statement's cache key again, and the SQL and
// its parameters are the ones a new statement would give. The conditions are still asked
// of their builders on every request, in the same order, and a condition of any other form
// (a replaced builder, say) takes the general path, as does everything while `select`,
// `func` or the class's statement companions are not our own.

interop::Cached own_select{"sqlmodel", "select"};
interop::Cached own_func{"sqlalchemy", "func"};
interop::Cached binary_expression{"sqlalchemy.sql.elements", "BinaryExpression"};
interop::Cached clause_list{"sqlalchemy.sql.elements", "BooleanClauseList"};
interop::Cached bind_parameter{"sqlalchemy.sql.elements", "BindParameter"};
interop::Cached equal_operator{"operator", "eq"};
interop::Cached and_operator{"operator", "and_"};

constexpr Py_ssize_t kKeptStatements = 256;  // shapes × data sources; emptied when full
PyObject* kept = nullptr;                    // {shape: (statement, parameter names)}

bool exact_type(py::handle value, interop::Cached& type) {
    return reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == type().ptr();
}

interop::Cached async_session{"sqlmodel.ext.asyncio.session", "AsyncSession"};

// Kept statements run on real sessions only (they take the values as `params`).
bool keeps_statements(py::handle db) {
    int real = PyObject_IsInstance(db.ptr(), async_session().ptr());
    if (real < 0) throw py::error_already_set();
    return real && globals("select").is(own_select()) && globals("func").is(own_func());
}

// `column == value` as SQLAlchemy builds it for a plain value: its bound parameter (null
// for any other form).
py::object plain_equality(py::handle expression) {
    if (!exact_type(expression, binary_expression)) return {};
    if (!interop::attr(expression, "operator").is(equal_operator())) return {};
    py::object bind = interop::attr(expression, "right");
    if (!exact_type(bind, bind_parameter) || truthy(interop::attr(bind, "expanding")) ||
        !interop::attr(bind, "callable").is_none())
        return {};
    return bind;
}

// The shape part of a plain equality: its column, by identity (the kept statement holds it).
py::object column_of(py::handle expression) {
    return interop::steal(PyLong_FromVoidPtr(interop::attr(expression, "left").ptr()));
}

// A statement to execute, and the parameters carrying this request's values (null: the
// statement holds them itself).
struct Bound {
    py::object statement;
    py::object params;
};

// The kept statement of `shape` on the data source of `db`, with `values` as its parameters;
// on the first request of the shape, `build()` makes it (from this request's conditions) and
// `binds(statement)` names the bound parameters that carry `values`, in their order.
template <class Build, class Binds>
Bound reuse(py::handle db, py::tuple shape, const std::vector<py::object>& values, Build build, Binds binds) {
    py::object dialect = interop::attr(interop::attr(db, "bind"), "dialect");
    py::object key = interop::steal(PyTuple_Pack(2, shape.ptr(), dialect.ptr()));
    if (kept == nullptr) {
        kept = PyDict_New();
        if (kept == nullptr) throw py::error_already_set();
        interop::detail::release_at_exit([] { Py_CLEAR(kept); });
    }
    PyObject* entry = PyDict_GetItemWithError(kept, key.ptr());
    if (entry == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::object statement = build();
        py::object compiled = call_method_kw(statement, "compile", INTEROP_KWNAMES("dialect"), dialect);
        py::object names_of = interop::attr(compiled, "bind_names");
        std::vector<py::object> carriers = binds(statement);
        py::tuple names(carriers.size());
        for (size_t i = 0; i < carriers.size(); ++i) {
            PyObject* name = PyDict_GetItemWithError(names_of.ptr(), carriers[i].ptr());
            if (name == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return {statement, py::object()};  // a value the compiled form does not name: not kept
            }
            names[i] = py::reinterpret_borrow<py::object>(name);
        }
        if (PyDict_GET_SIZE(kept) >= kKeptStatements) PyDict_Clear(kept);
        py::tuple pair = py::make_tuple(statement, names);
        if (PyDict_SetItem(kept, key.ptr(), pair.ptr()) < 0) throw py::error_already_set();
        return {statement, py::object()};
    }
    py::dict params;
    PyObject* names = PyTuple_GET_ITEM(entry, 1);
    for (size_t i = 0; i < values.size(); ++i) params[PyTuple_GET_ITEM(names, i)] = values[i];
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 0)), params};
}

// db.exec(statement), with the request's values when the statement is a kept one
py::object execute(py::handle db, const Bound& bound) {
    if (!bound.params) return call_method(db, "exec", bound.statement.ptr());
    return call_method_kw(db, "exec", INTEROP_KWNAMES("params"), bound.statement, bound.params);
}

// The tenant filter `tenant` (None or a plain equality) as a shape part and a value; false
// for a filter of another form.
bool tenant_shape(py::handle tenant, py::object& shape, std::vector<py::object>& values,
                  std::vector<py::object>& binds) {
    if (tenant.is_none()) {
        shape = py::none();
        return true;
    }
    py::object bind = plain_equality(tenant);
    if (!bind) return false;
    shape = column_of(tenant);
    values.push_back(interop::attr(bind, "value"));
    binds.push_back(bind);
    return true;
}

// The lookup `condition` (a plain equality), with the tenant filter joined in front as
// `where` or not at all, on its kept statement; an empty Bound for any other form.
template <class Build>
Bound lookup_statement(py::handle db, py::handle model_class, py::handle condition, py::handle where, Build build) {
    py::object bind = plain_equality(condition);
    if (!bind) return {};
    py::object tenant = py::none();
    if (!where.is(condition)) {
        if (!exact_type(where, clause_list) || !interop::attr(where, "operator").is(and_operator())) return {};
        py::object clauses = interop::attr(where, "clauses");
        if (PyObject_Length(clauses.ptr()) != 2 || !py::object(clauses[py::int_(1)]).is(condition)) return {};
        tenant = clauses[py::int_(0)];
    }
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {};
    values.push_back(interop::attr(bind, "value"));
    binds.push_back(bind);
    py::tuple shape = py::make_tuple(py::str("first"), model_class, column_of(condition), tenant_part);
    return reuse(db, shape, values, build, [&](py::handle) { return binds; });
}

// query_columns(cls, db, *, model_class, condition)
Coro query_columns(Args a) {
    py::object cls = a[0], db = a[1], model_class = a[2], condition = a[3];
    run_reset_schema(cls, db, model_class);
    py::object where;
    int is_expression = PyObject_IsInstance(condition.ptr(), globals("ColumnElement").ptr());
    if (is_expression < 0) throw py::error_already_set();
    if (is_expression) {
        where = condition;
    } else {
        py::object items = interop::steal(PySequence_Tuple(condition.ptr()));
        where = interop::steal(PyObject_Call(globals("and_").ptr(), items.ptr(), nullptr));
    }
    where = call_method_kw(globals("TenantManager"), "apply_tenant_condition", INTEROP_KWNAMES("db_model", "conditions"), model_class.ptr(), where.ptr());
    auto build = [&] { return call_method(call(globals("select"), model_class.ptr()), "where", where.ptr()); };
    Bound bound = is_expression && keeps_statements(db) ? lookup_statement(db, model_class, condition, where, build)
                                                   : Bound{};
    if (!bound.statement) bound.statement = build();
    py::object result = co_await execute(db, bound);
    co_return call_method(result, "first");
}

// ---------------------------------------------------------------------------------------
// Query requests
// ---------------------------------------------------------------------------------------
//
// The composer refuses what it can't build from a request (a field the model lacks, an
// unknown operator or group type, a value that doesn't convert or that the column can't
// hold, a field entry it can't parse, tree settings naming nothing) with ValueError. That
// is the caller's mistake: it is answered as an invalid request (422), under the part of
// the request it came from, with the composer's own message.

// raise_request_validation_error(loc_type=..., msg=...), looked up at call time.
void reject(const char* loc_type, py::handle msg) {
    call_kw(globals("raise_request_validation_error"), INTEROP_KWNAMES("loc_type", "msg"), py::str(loc_type), msg);
}

// build(); a ValueError it raises becomes the request validation error of `loc_type`
// (raise_request_validation_error), with the ValueError as its cause.
template <class Build>
py::object refusing(const char* loc_type, Build build) {
    try {
        return build();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        py::object cause = interop::exception_of(e);
        py::str message(cause);
        try {
            reject(loc_type, message);
        } catch (py::error_already_set& refused) {
            interop::raise_from(interop::exception_of(refused), cause);
        }
        throw;  // a replaced raise function that returned: the composer's error as it was
    }
}

// While it lives, the statements built in this context are for the session's database
// (column_probe.statement_dialect), so the composer checks condition values for it.
class DialectScope {
public:
    explicit DialectScope(py::handle db) : var_(globals("statement_dialect")) {
        py::object name = dialect_name(db);
        token_ = interop::steal(PyContextVar_Set(var_.ptr(), name.ptr()));
    }
    DialectScope(const DialectScope&) = delete;
    DialectScope& operator=(const DialectScope&) = delete;
    ~DialectScope() {
        // also while an error unwinds: the error in flight stays the one raised
        PyObject* pending = interop::detail::fetch_exception();
        if (PyContextVar_Reset(var_.ptr(), token_.ptr()) < 0) PyErr_WriteUnraisable(var_.ptr());
        if (pending) {
            interop::detail::restore_exception(pending);
            Py_DECREF(pending);
        }
    }

private:
    py::object var_;
    py::object token_;
};

// check_query_request, then the format: a request is shaped as a page, a list or a tree,
// and a format naming none of them is refused rather than taken for a tree.
void check_request(py::handle request) {
    call_method(globals("SelectComposer"), "check_query_request", request.ptr());
    py::object format = interop::attr(request, "format");
    if (equals(format, "page") || equals(format, "list") || equals(format, "tree")) return;
    reject("format", py::str("format 只能是 list、page 或 tree"));
}

// The request's own condition group (already joined with the tenant filter), or the tenant
// filter alone; the same rule for the row statement and the count.
py::object with_filter(py::object statement, py::handle query, py::handle model_class) {
    py::object type = interop::attr(query, "type");
    py::object conditions = interop::attr(query, "conditions");
    if (!type.is_none() && !conditions.is_none()) {
        py::object where = refusing("conditions", [&] {
            return call_method(globals("SelectComposer"), "get_where", query.ptr(), model_class.ptr());
        });
        return call_method(statement, "where", where.ptr());
    }
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    if (!tenant.is_none()) return call_method(statement, "where", tenant.ptr());
    return statement;
}

// (page - 1) * size, the rows before the page
py::object page_offset(py::handle page, py::handle size) {
    py::object before = interop::steal(PyNumber_Subtract(page.ptr(), py::int_(1).ptr()));
    return interop::steal(PyNumber_Multiply(before.ptr(), size.ptr()));
}

interop::Cached sa_literal{"sqlalchemy", "literal"};
interop::Cached sa_big_integer{"sqlalchemy", "BigInteger"};

// OFFSET and LIMIT are bound as 64-bit integers. SQLAlchemy types a small number as a 32-bit
// integer, and PostgreSQL's driver then takes no larger value for that parameter, so a kept
// statement first made for page 2 would fail on page 200000000; typed as 64 bits, one
// statement serves every page. Every database takes 0 .. 2**63 - 1 there: a value beyond is
// the caller's mistake, refused (422) under `loc_type` with `refusal`.
constexpr char kOffsetRefusal[] = "(page - 1) * size 必须在 0 到 9223372036854775807 之间";
constexpr char kLimitRefusal[] = "size 必须在 0 到 9223372036854775807 之间";

// The integer `value` when it is one within that range; nothing for what is not an integer
// (or when a replaced refusal returned). Checked on every request, kept statement or not.
std::optional<long long> row_number(py::handle value, const char* loc_type, const char* refusal) {
    if (!PyLong_Check(value.ptr())) return std::nullopt;
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0 && number >= 0) return number;
    reject(loc_type, py::str(refusal));
    return std::nullopt;
}

// The OFFSET or LIMIT clause of `value` (its row_number): the bound 64-bit integer, or what is
// not an integer left to SQLAlchemy as it is.
py::object row_clause(py::handle value, std::optional<long long> number) {
    if (!number) return py::reinterpret_borrow<py::object>(value);
    return call(sa_literal(), py::int_(*number).ptr(), sa_big_integer().ptr());
}

py::object offset_bound(py::handle offset) { return row_clause(offset, row_number(offset, "page", kOffsetRefusal)); }

py::object limit_bound(py::handle size) { return row_clause(size, row_number(size, "size", kLimitRefusal)); }

// _get_select(cls, query, *, model_class) -> (selected_fields, statement)
py::object select_of(py::handle query, py::handle model_class);

py::object get_select(Args& a) {
    check_request(a[1]);
    return select_of(a[1], a[2]);
}

// _get_select after the request's check
py::object select_of(py::handle query, py::handle model_class) {
    py::object composer = globals("SelectComposer");
    py::object select = globals("select");

    py::object format = interop::attr(query, "format");
    bool is_tree = equals(format, "tree");
    py::object selected_fields = py::list();
    py::object statement;
    if (!is_tree && truthy(interop::attr(query, "fields"))) {
        selected_fields =
            refusing("fields", [&] { return call_method(composer, "get_fields", query.ptr(), model_class.ptr()); });
        if (truthy(selected_fields)) {
            py::object columns = interop::steal(PySequence_Tuple(selected_fields.ptr()));
            statement = interop::steal(PyObject_Call(select.ptr(), columns.ptr(), nullptr));
        }
    }
    if (!statement) statement = call(select, model_class.ptr());

    statement = with_filter(std::move(statement), query, model_class);

    if (truthy(interop::attr(query, "orderby"))) {
        py::object order =
            refusing("orderby", [&] { return call_method(composer, "get_order_by", query.ptr(), model_class.ptr()); });
        for (py::handle expression : order) statement = call_method(statement, "order_by", expression.ptr());
    }
    py::object page = interop::attr(query, "page");
    py::object size = interop::attr(query, "size");
    if (!is_tree && truthy(page) && truthy(size))
        statement = call_method(statement, "offset", offset_bound(page_offset(page, size)).ptr());
    if (truthy(size)) statement = call_method(statement, "limit", limit_bound(size).ptr());

    py::object tree = interop::attr(query, "tree");
    if (truthy(tree) && is_tree) {
        py::object field_children = interop::attr(tree, "field_children");
        if (truthy(field_children)) {
            // getattr(model_class, field_children, None), loaded only when it is a relationship:
            // whatever else the name finds (or a missing attribute) adds nothing here, and the
            // tree shaping refuses it
            py::object relation = interop::mapped_relationship(model_class, field_children).first;
            if (relation) {
                py::object load = call(globals("selectinload"), relation.ptr());
                statement = call_method(statement, "options", load.ptr());
                py::object child = interop::attr(interop::attr(relation, "mapper"), "class_");
                py::object child_filter = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), child.ptr());
                if (!child_filter.is_none()) {
                    py::object criteria = call(globals("with_loader_criteria"), child.ptr(), child_filter.ptr());
                    statement = call_method(statement, "options", criteria.ptr());
                }
            }
        }
    }
    return py::make_tuple(selected_fields, statement);
}

// _get_select_count(cls, query, model_class)
py::object get_select_count(Args& a) {
    py::handle query = a[1], model_class = a[2];
    py::object count = call_method(globals("func"), "count");
    py::object statement = call(globals("select"), count.ptr());
    statement = call_method(statement, "select_from", model_class.ptr());
    return with_filter(std::move(statement), query, model_class);
}

// A projection of one column is executed as a scalar select and yields bare values; the
// list shaping reads rows by position, so each value becomes a one-element row.
py::object as_rows(py::object rows) {
    Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    py::list wrapped(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = PyTuple_Pack(1, PyList_GET_ITEM(rows.ptr(), i));
        if (row == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(wrapped.ptr(), i, row);
    }
    return wrapped;
}

// A page or list request without conditions, fields or order: its statements are the
// plain ones below, kept by shape.
bool plain_request(py::handle request) {
    py::object format = interop::attr(request, "format");
    if (!equals(format, "page") && !equals(format, "list")) return false;
    if (truthy(interop::attr(request, "fields")) || truthy(interop::attr(request, "orderby"))) return false;
    return interop::attr(request, "type").is_none() || interop::attr(request, "conditions").is_none();
}

// The row statement of a plain request (what _get_select builds for it), kept by shape.
Bound plain_rows(py::handle db, py::handle request, py::handle model_class) {
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    py::object page = interop::attr(request, "page");
    py::object size = interop::attr(request, "size");
    bool paged = truthy(page) && truthy(size), sized = truthy(size);
    py::object offset = paged ? page_offset(page, size) : py::object();
    // checked on every request; the clauses are made only when a statement is built
    std::optional<long long> offset_number, limit_number;
    if (paged) offset_number = row_number(offset, "page", kOffsetRefusal);
    if (sized) limit_number = row_number(size, "size", kLimitRefusal);
    auto build = [&] {
        py::object statement = call(globals("select"), model_class.ptr());
        if (!tenant.is_none()) statement = call_method(statement, "where", tenant.ptr());
        if (paged) statement = call_method(statement, "offset", row_clause(offset, offset_number).ptr());
        if (sized) statement = call_method(statement, "limit", row_clause(size, limit_number).ptr());
        return statement;
    };
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {build(), py::object()};
    if (paged) values.push_back(offset);
    if (sized) values.push_back(size);
    py::tuple shape = py::make_tuple(py::str("rows"), model_class, tenant_part, py::bool_(paged), py::bool_(sized));
    return reuse(db, shape, values, build, [&](py::handle statement) {
        // SQLAlchemy keeps OFFSET and LIMIT as bound parameters of the statement
        if (paged) binds.push_back(interop::attr(statement, "_offset_clause"));
        if (sized) binds.push_back(interop::attr(statement, "_limit_clause"));
        return binds;
    });
}

// The count statement of a plain request (what _get_select_count builds for it), kept by shape.
Bound plain_count(py::handle db, py::handle model_class) {
    py::object tenant = call_method_kw(globals("TenantManager"), "get_tenant_condition", INTEROP_KWNAMES("db_model"), model_class.ptr());
    auto build = [&] {
        py::object count = call_method(globals("func"), "count");
        py::object statement = call_method(call(globals("select"), count.ptr()), "select_from", model_class.ptr());
        return tenant.is_none() ? statement : call_method(statement, "where", tenant.ptr());
    };
    py::object tenant_part;
    std::vector<py::object> values, binds;
    if (!tenant_shape(tenant, tenant_part, values, binds)) return {build(), py::object()};
    py::tuple shape = py::make_tuple(py::str("count"), model_class, tenant_part);
    return reuse(db, shape, values, build, [&](py::handle) { return binds; });
}

// query(cls, db, query, *, model_class, response_class)
Coro query(Args a) {
    py::object cls = a[0], db = a[1], request = a[2], model_class = a[3], response_class = a[4];
    run_reset_schema(cls, db, model_class);

    bool plain = false;
    py::object selected_fields;
    Bound rows_statement;
    {
        DialectScope for_this_database(db);
        if (c_get_select.inherited_by(cls) && keeps_statements(db)) {
            check_request(request);
            plain = plain_request(request);
            if (plain) {
                selected_fields = py::list();
                rows_statement = plain_rows(db, request, model_class);
            } else {
                py::object pair = select_of(request, model_class);
                selected_fields = pair[py::int_(0)];
                rows_statement.statement = pair[py::int_(1)];
            }
        } else {
            py::object pair = c_get_select.run(cls, get_select, INTEROP_KWNAMES("model_class"), request, model_class);
            selected_fields = pair[py::int_(0)];
            rows_statement.statement = pair[py::int_(1)];
        }
    }
    py::object statement = rows_statement.statement;
    py::object composer = globals("SelectComposer");
    py::object format = interop::attr(request, "format");
    const bool listed = equals(format, "page") || equals(format, "list");
    // What the request names for the shaping of its rows is checked before they are fetched:
    // a request they can't be shaped by is the caller's mistake; an error while shaping the
    // stored rows below is not, and stays the server's fault.
    refusing(listed ? "fields" : "tree", [&] {
        return call_method(composer, "_check_shaping", request.ptr(), model_class.ptr(), response_class.ptr());
    });

    py::object result = co_await execute(db, rows_statement);
    py::object rows = call_method(result, "all");
    if (PyList_Check(rows.ptr()) && PyObject_Length(selected_fields.ptr()) == 1) {
        int scalar = PyObject_IsInstance(statement.ptr(), globals("SelectOfScalar").ptr());
        if (scalar < 0) throw py::error_already_set();
        if (scalar) rows = as_rows(std::move(rows));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    if (equals(format, "page")) {
        py::object fields = interop::attr(request, "fields");
        py::object shaped =
            call_method(composer, "build_list", fields.ptr(), rows.ptr(), model_class.ptr(), response_class.ptr());
        Bound count_statement;
        if (plain && c_get_select_count.inherited_by(cls)) {
            count_statement = plain_count(db, model_class);
        } else {
            DialectScope for_this_database(db);
            count_statement.statement =
                c_get_select_count.run(cls, get_select_count, INTEROP_KWNAMES("model_class"), request, model_class);
        }
        py::object page = interop::attr(request, "page");
        py::object size = interop::attr(request, "size");
        py::object paging = call_kw(globals("Paging"), INTEROP_KWNAMES("page", "size", "rows"), page.ptr(), size.ptr(), shaped.ptr());
        py::object counted = co_await execute(db, count_statement);
        py::object total = call_method(counted, "one");
        call_method(paging, "set_total", total.ptr());
        co_return paging;
    }
    if (equals(format, "list")) {
        py::object fields = interop::attr(request, "fields");
        co_return call_method(composer, "build_list", fields.ptr(), rows.ptr(), model_class.ptr(), response_class.ptr());
    }
    co_return call_method_kw(composer, "build_tree", INTEROP_KWNAMES("query", "model_class", "response_class"),
                             rows.ptr(), request.ptr(), model_class.ptr(), response_class.ptr());
}

// ---------------------------------------------------------------------------------------
// Class assembly
// ---------------------------------------------------------------------------------------

struct Annotations {
    py::object session, integer, text, boolean, model, create, update, response, condition, request;
    py::object model_result, model_or_response, optional_model, key_names, none, key, optional_key_names;
};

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
    });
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
    m.attr("Paging") = uses("varnolt_core.schemas.element").attr("Paging");
    m.attr("VIEW_MARK") = uses("varnolt_core.tools.database_checker").attr("VIEW_MARK");
    for (const char* name : {"SQLModelDB", "SQLModelCreate", "SQLModelUpdate", "SQLModelResponse"})
        m.attr(name) = var.attr(name);

    py::object builtins = py::module_::import("builtins");
    Annotations t;
    t.session = m.attr("AsyncSession");
    t.integer = builtins.attr("int");
    t.text = builtins.attr("str");
    t.boolean = builtins.attr("bool");
    t.none = py::none();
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
    t.key = builtins.attr("tuple")[py::make_tuple(Any, py::ellipsis())];
    t.optional_key_names =
        Union[py::make_tuple(builtins.attr("tuple")[py::make_tuple(t.text, py::ellipsis())], t.none)];

    auto db = [&] { return arg("db").ann(t.session); };
    auto primary_id = [&] { return arg("primary_id").int_().ann(t.integer); };
    auto response_class = [&] { return kwonly("response_class").ann(t.response).def(py::none()); };
    auto auto_commit = [&] { return kwonly("auto_commit").ann(t.boolean).def(py::bool_(true)); };

    py::object classmethod = builtins.attr("classmethod");
    py::object staticmethod = builtins.attr("staticmethod");

    interop::ClassBuilder c(
        m, "RecordKeeper",
        "Generic record service: create, read, update, delete and advanced query over SQLModel "
        "table models.\n\n"
        "Rows are isolated by tenant, the creator and tenant fields are filled automatically, "
        "queries return pages, lists or trees, and an optional response model masks or converts "
        "the results.");

    std::vector<std::pair<const char*, py::object>> ops;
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
    ops.emplace_back("_raise_data_not_found_exception", classmethod(operation(
        "_raise_data_not_found_exception",
        {arg("cls"), arg("primary_id").int_().ann(t.integer), arg("model_class").ann(t.model),
         arg("message").str().ann(t.text)},
        &raise_data_not_found, "Raise DataNotFoundException for this primary id of the model.", py::object())));
    ops.emplace_back("db_delete", classmethod(operation(
        "db_delete", {arg("cls"), db(), primary_id(), kwonly("db_model_class").ann(t.model)},
        &db_delete, "Delete the row of this primary id in the session without committing; False when missing.",
        t.boolean)));
    ops.emplace_back("delete", classmethod(operation(
        "delete", {arg("cls"), db(), primary_id(), kwonly("model_class").ann(t.model), auto_commit()},
        &delete_, "Delete the row of this primary id; commit when auto_commit is true.", t.boolean)));
    ops.emplace_back("query_columns", classmethod(operation(
        "query_columns", {arg("cls"), db(), kwonly("model_class").ann(t.model), kwonly("condition").ann(t.condition)},
        &query_columns, "The first row matching the column conditions within the caller's tenant, or None.",
        t.model_result)));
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
    ops.emplace_back("_reset_schema", staticmethod(operation(
        "_reset_schema", {db(), arg("db_model_class").ann(t.model)},
        &reset_schema, "On SQLite, clear the table schema of the model (SQLite has no schemas).", t.none)));

    for (auto& [name, op] : ops) c.attr(name, op);
    py::object cls = c.build();

    // what an unchanged subclass finds in its MRO
    for (Companion* comp : {&c_db_insert, &c_db_get, &c_db_update, &c_db_delete, &c_raise_not_found,
                            &c_get_primary_key_name, &c_reset_schema, &c_get_select, &c_get_select_count,
                            &c_check_references, &c_get_by_key, &c_update_row})
        comp->original.remember(cls);
}
