// varnolt_core.services.record_keeper: the foreign keys a create or update sets, looked up
// before the write, or left to the database that enforces them.
#include "record_keeper.hpp"

#include <interop/db_fault.hpp>

#include <vector>

namespace record_keeper {

// The foreign keys a change sets, each with the look-up that finds the row it names: every
// key of a new row, the changed keys of a stored one, whose columns all hold a value. Read
// from the row as it is before it is written (its values, without loading anything).

std::vector<Lookup> reference_lookups(py::handle row, py::handle model_class) {
    std::vector<Lookup> lookups;
    py::object table = interop::attr(model_class, "__table__");
    if (!truthy(interop::attr(table, "foreign_keys"))) return lookups;
    static interop::Cached unmapped{"sqlalchemy.orm.exc", "UnmappedColumnError"};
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
        py::list conditions;
        py::object first_target, first_name;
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
            if (found == nullptr || found == Py_None || is_sql_null(found)) {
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
            if (!first_target) {
                first_target = remote;
                first_name = name;
            }
            conditions.append(interop::steal(PyObject_RichCompare(remote.ptr(), value.ptr(), Py_EQ)));
        }
        if (!complete || !changed || !first_target) continue;
        py::object where = interop::steal(PyObject_Call(globals("and_").ptr(), py::tuple(conditions).ptr(), nullptr));
        lookups.push_back(Lookup{constraint, first_name, first_target, where});
    }
    return lookups;
}

// ---- foreign keys the database enforces ------------------------------------------------
//
// Where the database itself enforces a foreign key the model declares (PostgreSQL, MySQL/
// MariaDB's InnoDB, SQLite with the foreign_keys pragma on: the database describes the key),
// a write that the record service commits itself (create and update with auto_commit) skips
// the look-up before the write: the database refuses a key naming no row, nothing is
// written, and the refusal is answered as the look-up would have answered it (the look-ups
// of the change run then, after the rollback, to name every such key). A key the database
// does not describe, or one a tenant must be checked for, is still looked up first.

PyObject* deferring_var = nullptr;      // ContextVar: true while a write whose commit is ours is prepared

PyObject* deferring() {
    if (deferring_var == nullptr) {
        deferring_var = PyContextVar_New("record_keeper_commits_itself", nullptr);
        if (deferring_var == nullptr) throw py::error_already_set();
        interop::detail::release_at_exit([] { Py_CLEAR(deferring_var); });
    }
    return deferring_var;
}


CommitsItself::CommitsItself(bool on) {
    token_ = PyContextVar_Set(deferring(), on ? Py_True : Py_False);
    if (token_ == nullptr) throw py::error_already_set();
}

CommitsItself::~CommitsItself() {
    if (token_ == nullptr) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyContextVar_Reset(deferring_var, token_) < 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    Py_DECREF(token_);
}

bool commits_itself() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(deferring(), Py_False, &value) < 0) throw py::error_already_set();
    const bool on = value == Py_True;
    Py_XDECREF(value);
    return on;
}

// reflect_foreign_keys(session, table_name, schema): {(referred table, (columns...))} of the
// foreign keys the database enforces on the table. Run by AsyncSession.run_sync.
py::object reflect_foreign_keys(Args& a) {
    static interop::Cached inspect{"sqlalchemy", "inspect"};
    py::object connection = a[0].attr("connection")();
    py::set found;
    py::object name = interop::attr(interop::attr(connection, "dialect"), "name");
    if (interop::is_text(name, "sqlite")) {
        py::object on = call_method(call_method(connection, "exec_driver_sql", py::str("PRAGMA foreign_keys").ptr()), "scalar");
        if (!truthy(on)) return found;
    } else if (!interop::is_text(name, "postgresql") && !interop::is_text(name, "mysql") &&
               !interop::is_text(name, "mariadb")) {
        return found;
    }
    py::object keys = inspect()(connection).attr("get_foreign_keys")(a[1], py::arg("schema") = a[2]);
    for (py::handle key : keys) {
        found.add(py::make_tuple(key[py::str("referred_table")], py::tuple(key[py::str("constrained_columns")])));
    }
    return found;
}

// The foreign keys the database enforces on a table, read once per data source (unknown:
// every key is looked up).
TableFacts enforced_keys{"reflect_foreign_keys", reflect_foreign_keys};

bool enforced_by_database(py::handle enforced, py::handle constraint) {
    py::list columns;
    for (py::handle column : interop::attr(constraint, "columns")) columns.append(interop::attr(column, "name"));
    py::object described = py::make_tuple(interop::attr(interop::attr(constraint, "referred_table"), "name"), py::tuple(columns));
    return interop::contains(enforced, described);
}

// _check_references(cls, db, row, *, model_class)
//
// A foreign key this change sets (every key of a new row; the changed keys of a stored one)
// must name a row: its target is read, one query per key, and a key naming no row is refused
// like an invalid body field (422 naming the field, every such key at once), before anything
// is written; the database's own rule stays behind it. Where the database enforces the key
// and the record service commits the write itself, the look-up waits for the database's
// refusal instead (see above). A row may also not name a row of another tenant: the key would
// tie the two tenants' data together (the other tenant could no longer delete its row). So
// where the target table has the tenant column and a tenant filter applies, the same query
// reads the target's tenant, judged as a read of that row would be
// (TenantManager.check_permission: 403 for another tenant).
Coro check_references(Args a) {
    py::object db = a[1], row = a[2], model_class = a[3];
    if (!truthy(interop::attr(interop::attr(model_class, "__table__"), "foreign_keys"))) co_return py::none();
    py::object tenants = globals("TenantManager");
    py::object user_info = call_method(tenants, "_check_enable");
    const bool tenancy =
        truthy(interop::attr(user_info, "tenant_enabled")) && truthy(interop::attr(user_info, "tenant_id"));
    static interop::Cached namespace_type{"types", "SimpleNamespace"};
    std::vector<Lookup> lookups = reference_lookups(row, model_class);
    if (lookups.empty()) co_return py::none();
    py::object enforced = py::set();
    if (commits_itself()) enforced = co_await enforced_keys.learn(db, interop::attr(model_class, "__table__"), py::set());
    Refusals missing;  // keys naming no row
    for (const Lookup& lookup : lookups) {
        py::object target = interop::attr(lookup.constraint, "referred_table");
        py::object tenant_column =
            tenancy ? call_method(interop::attr(target, "c"), "get", py::str("tenant_id").ptr()) : py::none();
        if (tenant_column.is_none() && enforced_by_database(enforced, lookup.constraint)) continue;
        // with the tenant, two columns, so that a target without a tenant (NULL) is told from no target
        py::object statement = tenant_column.is_none()
                                   ? call(globals("select"), lookup.target.ptr())
                                   : call(globals("select"), lookup.target.ptr(), tenant_column.ptr());
        statement = call_method(call_method(statement, "where", lookup.where.ptr()), "limit", py::int_(1).ptr());
        py::object result = co_await call_method(db, "exec", statement.ptr());
        py::object found = call_method(result, "first");
        if (found.is_none()) {
            missing.refuse("body", lookup.name, py::str(lookup.name) + py::str(" 引用的数据不存在"));
            continue;
        }
        if (tenant_column.is_none()) continue;
        py::object stand_in = call_kw(namespace_type(), INTEROP_KWNAMES("tenant_id"), py::object(found[py::int_(1)]));
        call_method(tenants, "check_permission", stand_in.ptr());
    }
    missing.done();
    co_return py::none();
}

// After the database refused a write of the row because a foreign key names no row: the
// look-ups of the change (made before the write) name the keys, refused as _check_references
// refuses them; `failure` raised as it is when they find every row (another write raced).
Coro refuse_missing_references(py::object db, std::vector<Lookup> lookups, py::object failure) {
    co_await call_method(db, "rollback");
    Refusals missing;
    for (const Lookup& lookup : lookups) {
        py::object statement = call(globals("select"), lookup.target.ptr());
        statement = call_method(call_method(statement, "where", lookup.where.ptr()), "limit", py::int_(1).ptr());
        py::object result = co_await call_method(db, "exec", statement.ptr());
        if (call_method(result, "first").is_none())
            missing.refuse("body", lookup.name, py::str(lookup.name) + py::str(" 引用的数据不存在"));
    }
    py::object refusal = missing.refusal();
    if (refusal) interop::raise_from(refusal, failure);
    interop::reraise(failure);
}

}  // namespace record_keeper
