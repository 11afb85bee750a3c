// varnolt_core.services.record_keeper: the columns a write never sets and the keys an update
// can't move.
//
// A column the database always computes (a generated column: PostgreSQL's GENERATED ALWAYS
// AS (...) STORED, MySQL/MariaDB's AS (...) STORED, VIRTUAL or PERSISTENT) or always numbers
// (an identity GENERATED ALWAYS, of any integer width) refuses any value but its own: a
// create or update that names one is the caller's mistake (422 naming the field, nothing
// stored), and a create leaves it to the database, whatever the model's default or id factory
// would give it; the row written is read back, so the answer shows the database's value.
//
// Such a column is known from the model (SQLAlchemy's Computed, or an Identity with
// always=True) and, on PostgreSQL and MySQL/MariaDB, from the database's own description of
// the table, read once per table and data source (TableFacts): a model written before it
// declared them (or by hand) may name such a column as an ordinary one.
//
// An update may name a key column only with the key the row has (the path's): another value
// would move the row to another key, which an update of the row's values doesn't do.
#include "record_keeper.hpp"

#include <utility>

namespace record_keeper {

namespace {

interop::Cached literal_column{"sqlalchemy", "literal_column"};

const char* const kGeneratedMessage = " 由数据库生成，不能写入";
const char* const kMovedKeyMessage = " 是主键，不能改为其他值";

// Whether the database describes its generated columns here (and the SQL DEFAULT keyword
// leaves one to it in an INSERT): PostgreSQL, MySQL, MariaDB.
bool describes_generated(py::handle dialect) {
    return interop::is_text(dialect, "postgresql") || interop::is_text(dialect, "mysql") ||
           interop::is_text(dialect, "mariadb");
}

// reflect_generated(session, table_name, schema): the names of the table's columns that the
// database always writes itself (generated, identity ALWAYS), as it describes them. Run by
// AsyncSession.run_sync inside a greenlet, so an interop function.
py::object reflect_generated(Args& a) {
    static interop::Cached inspect{"sqlalchemy", "inspect"};
    py::object inspector = inspect()(a[0].attr("connection")());
    py::object columns = inspector.attr("get_columns")(a[1], py::arg("schema") = a[2]);
    py::list found;
    for (py::handle column : columns) {
        if (!PyDict_Check(column.ptr())) continue;
        PyObject* computed = PyDict_GetItemWithError(column.ptr(), INTEROP_NAME("computed"));
        if (computed == nullptr && PyErr_Occurred()) throw py::error_already_set();
        PyObject* identity = PyDict_GetItemWithError(column.ptr(), INTEROP_NAME("identity"));
        if (identity == nullptr && PyErr_Occurred()) throw py::error_already_set();
        bool always = false;
        if (identity != nullptr && PyDict_Check(identity)) {
            PyObject* flag = PyDict_GetItemWithError(identity, INTEROP_NAME("always"));
            if (flag == nullptr && PyErr_Occurred()) throw py::error_already_set();
            always = flag != nullptr && truthy(flag);
        }
        if ((computed != nullptr && computed != Py_None) || always) found.append(column[py::str("name")]);
    }
    return py::tuple(found);
}

TableFacts generated_facts{"reflect_generated", reflect_generated};

// The SQL DEFAULT keyword as a value the ORM writes into an INSERT as it is.
py::object sql_default() {
    static PyObject* keyword = nullptr;
    if (keyword == nullptr) {
        keyword = call(literal_column(), py::str("DEFAULT")).release().ptr();
        interop::detail::release_at_exit([] { Py_CLEAR(keyword); });
    }
    return py::reinterpret_borrow<py::object>(keyword);
}

// What the rules here look at of model_class, worked out once per class: (the columns its
// model declares the database writes itself, as ((attribute, whether None leaves the column
// out of an INSERT), ...), the key attributes in key order).
PerClass fixed_plans;

bool declared_generated(py::handle column) {
    if (!interop::has_attr(column, "computed")) return false;
    if (!interop::attr(column, "computed").is_none()) return true;
    py::object identity = interop::attr(column, "identity");
    return !identity.is_none() && interop::has_attr(identity, "always") && truthy(interop::attr(identity, "always"));
}

py::object fixed_plan(py::handle model_class) {
    return fixed_plans.of(model_class, [&] {
        py::object mapper = call(sa_inspect(), model_class.ptr());
        py::list declared, keys;
        for (py::handle column : interop::attr(interop::attr(model_class, "__table__"), "columns")) {
            if (!declared_generated(column)) continue;
            py::object name = mapped_attribute(mapper, column);
            if (!name) continue;
            // the ORM leaves a None out where the column has the database's default and no
            // default of the model (which it would send instead)
            const bool omitted = !interop::attr(column, "server_default").is_none() &&
                                 interop::attr(column, "default").is_none();
            declared.append(py::make_tuple(name, py::bool_(omitted)));
        }
        for (py::handle column : interop::attr(mapper, "primary_key")) {
            if (py::object name = mapped_attribute(mapper, column)) keys.append(name);
        }
        return py::object(py::make_tuple(py::tuple(declared), py::tuple(keys)));
    });
}

void refuse(Refusals& refusals, py::handle name, const char* message) {
    refusals.refuse("body", name, py::str(name) + py::str(message));
}

bool contains(py::handle mapping, py::handle name) {
    int found = PyDict_Check(mapping.ptr()) ? PyDict_Contains(mapping.ptr(), name.ptr())
                                            : PySequence_Contains(mapping.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

}  // namespace

bool learns_generated(py::handle db) { return describes_generated(dialect_name(db)); }

Coro learn_generated(py::object db, py::object model_class) {
    py::object table = interop::attr(model_class, "__table__");
    co_await generated_facts.learn(db, table, py::tuple());
    co_return py::none();
}

py::dict never_written(py::handle db, py::handle model_class) {
    py::dict never;
    py::object plan = fixed_plan(model_class);
    py::tuple declared = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(plan.ptr(), 0));
    py::object dialect;
    if (!declared.empty()) {
        dialect = dialect_name(db);
        // SQLite has no DEFAULT keyword in VALUES: there a None is what the ORM can leave out
        const bool keyword = describes_generated(dialect);
        for (py::handle entry : declared) {
            const bool omitted = PyTuple_GET_ITEM(entry.ptr(), 1) == Py_True;
            never[PyTuple_GET_ITEM(entry.ptr(), 0)] = omitted || !keyword ? py::object(py::none()) : sql_default();
        }
    }
    if (generated_facts.empty()) return never;
    if (!dialect) dialect = dialect_name(db);
    if (!describes_generated(dialect)) return never;
    py::object table = interop::attr(model_class, "__table__");
    py::object names = generated_facts.known(db, table);
    if (!names || !truthy(names)) return never;
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::object columns = interop::attr(table, "c");
    for (py::handle name : names) {
        py::object column = call_method(columns, "get", name.ptr());
        if (column.is_none()) continue;
        py::object attribute = mapped_attribute(mapper, column);
        // the model doesn't know: a None would be sent as NULL, its default as a value
        if (attribute && !contains(never, attribute)) never[attribute] = sql_default();
    }
    return never;
}

void refuse_never_written(py::handle model_class, py::handle never, py::handle names, bool updating) {
    if (never.ptr() == nullptr || PyDict_GET_SIZE(never.ptr()) == 0) return;
    // an update may name a key with the row's own value (refuse_moved_keys)
    py::tuple keys = updating ? py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(fixed_plan(model_class).ptr(), 1))
                              : py::tuple();
    Refusals refusals;
    for (py::handle name : names) {
        if (!contains(never, name)) continue;
        if (updating && contains(keys, name)) continue;
        refuse(refusals, name, kGeneratedMessage);
    }
    refusals.done();
}

void leave_to_database(py::handle never, py::handle row) {
    for (auto [name, value] : py::reinterpret_borrow<py::dict>(never)) {
        if (value.is_none() && interop::attr(row, name.ptr()).is_none()) continue;
        interop::set_attr(row, name.ptr(), value);
    }
}

void refuse_moved_keys(py::handle model_class, py::handle row, py::handle given, py::handle fitted) {
    py::tuple keys = py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(fixed_plan(model_class).ptr(), 1));
    py::object identity;
    Refusals refusals;
    Py_ssize_t i = 0;
    for (py::handle name : keys) {
        const Py_ssize_t at = i++;
        PyObject* value = PyDict_GetItemWithError(fitted.ptr(), name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value == nullptr) value = PyDict_GetItemWithError(given.ptr(), name.ptr());
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        py::object held = py::reinterpret_borrow<py::object>(value);
        if (!identity) {
            identity = interop::attr(call(sa_inspect(), row.ptr()), "identity");
            // a row that was never stored has no key to keep
            if (identity.is_none()) return;
        }
        if (at >= PyObject_Length(identity.ptr())) break;
        py::object stored = interop::steal(PySequence_GetItem(identity.ptr(), at));
        int same = PyObject_RichCompareBool(held.ptr(), stored.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) refuse(refusals, name, kMovedKeyMessage);
    }
    refusals.done();
}

}  // namespace record_keeper
