// varnolt_core.services.record_keeper: create, read, update and delete, with the checks a
// written row passes (values fitted to their columns, tenant stamping, references).
#include "record_keeper.hpp"

#include <interop/db_fault.hpp>
#include <interop/value_check.hpp>

#include <string>
#include <utility>
#include <vector>

namespace record_keeper {

// The input of a create or update: a dict as it is, a model with only the fields its
// caller set.
py::object input_data(py::handle model) {
    if (PyDict_Check(model.ptr())) return py::reinterpret_borrow<py::object>(model);
    return call_method_kw(model, "model_dump", INTEROP_KWNAMES("exclude_unset"), Py_True);
}

namespace {

// The refusal's text after the field's name, for what unstorable_value found.
const char* unstorable_message(interop::Unstorable kind) {
    return kind == interop::Unstorable::non_finite ? " 不能是 NaN 或无穷大"
                                                   : " 不能包含单独的代理字符(lone surrogate)";
}

}  // namespace

// Values a request brings to columns, fitted to what the columns hold on the session's
// database (column_probe.fit_column_value): a value a column can't hold is refused like any
// invalid request field (422, at (loc, name)) before the driver sees it, every refused value
// of the request at once; a value the rule adjusts (a timestamp with an offset for a column
// without one, a decimal rounded to its scale) is bound as adjusted.
class Fitting {
public:
    // `loc` "body": values to store, also held to their column's length
    Fitting(py::handle db, const char* loc)
        : dialect_(dialect_name(db)), fit_(globals("fit_column_value")), loc_(loc), stored_(std::string(loc) == "body") {}

    // The value to bind for `value`, in the column of `column_type`; an empty object when
    // the column can't hold it (refused by done()). `name` is the field the refusal names.
    py::object operator()(py::handle name, py::handle column_type, py::handle value) {
        // NaN, an infinity, a lone surrogate (at any depth of a JSON value): a value no
        // database keeps as given and no answer could carry
        interop::Unstorable unstorable = interop::unstorable_value(value);
        if (unstorable != interop::Unstorable::none) {
            refuse(name, py::str(name) + py::str(unstorable_message(unstorable)));
            return {};
        }
        try {
            if (stored_) return call_kw(fit_, INTEROP_KWNAMES("dialect", "stored"), name, column_type, value, dialect_, py::bool_(true));
            return call_kw(fit_, INTEROP_KWNAMES("dialect"), name, column_type, value, dialect_);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            refuse(name, py::str(e.value()));
            return {};
        }
    }

    // Raises the refusal of the values refused so far, if any.
    void done() { refusals_.done(); }

private:
    void refuse(py::handle name, py::handle message) { refusals_.refuse(loc_, name, message); }

    py::object dialect_, fit_;
    const char* loc_;
    bool stored_;
    Refusals refusals_;
};

// The values a create or update body sets, each fitted to its column (Fitting, under "body"):
// for every name of `names` that maps a column of model_class, value_of(name) as its column
// takes it, all refused at once. Returns {name: fitted value} of the values the rule
// changed; the others are bound as given.
// ---- decimals whose model declares no precision (MySQL, MariaDB) ------------------------
//
// A model may map a DECIMAL(6, 2) column as a decimal of no stated precision (generated models
// of MySQL/MariaDB tables do): the column check then takes the precision and scale from the
// database's own description of the column, read once per table and data source.

interop::Cached sa_numeric{"sqlalchemy", "Numeric"};
interop::Cached sa_float{"sqlalchemy", "Float"};

bool bare_decimal(py::handle type) {
    return interop::is_instance(type, sa_numeric()) && !interop::is_instance(type, sa_float()) &&
           !PyLong_CheckExact(interop::attr(type, "precision").ptr());
}

// reflect_decimals(session, table_name, schema): {column name: type} of the table's decimals
// with a precision, as the database describes them. Run by AsyncSession.run_sync inside a
// greenlet, so an interop function.
py::object reflect_decimals(Args& a) {
    static interop::Cached inspect{"sqlalchemy", "inspect"};
    py::object inspector = inspect()(a[0].attr("connection")());
    py::object columns = inspector.attr("get_columns")(a[1], py::arg("schema") = a[2]);
    py::dict found;
    for (py::handle column : columns) {
        py::object type = column[py::str("type")];
        if (interop::is_instance(type, sa_numeric()) && !interop::is_instance(type, sa_float()) &&
            PyLong_CheckExact(interop::attr(type, "precision").ptr()))
            found[column[py::str("name")]] = type;
    }
    return found;
}

TableFacts decimal_facts{"reflect_decimals", reflect_decimals};

// Reads, once, what the database says of the decimals of model_class's table that its model
// states no precision for (MySQL, MariaDB only; anything that fails leaves them as declared).
Coro learn_decimals(py::object db, py::object model_class) {
    py::object dialect = dialect_name(db);
    if (!interop::is_text(dialect, "mysql") && !interop::is_text(dialect, "mariadb")) co_return py::none();
    py::object table = interop::attr(model_class, "__table__");
    bool bare = false;
    for (py::handle column : interop::attr(table, "columns")) bare = bare || bare_decimal(interop::attr(column, "type"));
    if (!bare) co_return py::none();
    co_await decimal_facts.learn(db, table, py::dict());
    co_return py::none();
}

// The type the column check holds a value to: the column's own, or for a decimal of no
// stated precision the one the database describes (learn_decimals). `column_name` names
// the column in its table.
py::object checked_type(py::handle db, py::handle table, py::handle column_name, py::object type) {
    if (decimal_facts.empty() || !bare_decimal(type)) return type;
    py::object types = decimal_facts.known(db, table);
    if (!types) return type;
    PyObject* found = PyDict_GetItemWithError(types.ptr(), column_name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found ? py::reinterpret_borrow<py::object>(found) : type;
}

// The column a body's field `name` sets on model_class, as (its name in the table, its
// type), or an empty object when the name maps no column. Found once per model class and
// field: {name: (column name, type)} per class (nothing kept refers back to the class, which
// the ORM's annotated column expressions would). A name that maps nothing is not kept, so
// what requests send can't grow it.
PerClass body_columns;

py::object body_column(py::handle model_class, py::handle name) {
    const bool keepable = PyUnicode_CheckExact(name.ptr());
    py::object known;
    if (keepable) {
        known = body_columns.of(model_class, [] { return py::object(py::dict()); });
        PyObject* column = PyDict_GetItemWithError(known.ptr(), name.ptr());
        if (column != nullptr) return py::reinterpret_borrow<py::object>(column);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object attribute = interop::mapped_column(model_class, name).first;
    if (!attribute) return {};
    py::object expression = interop::attr(attribute, "expression");
    PyObject* column_name = nullptr;  // a mapped SQL expression may have none
    if (_PyObject_LookupAttr(expression.ptr(), INTEROP_NAME("name"), &column_name) < 0) throw py::error_already_set();
    py::object column = py::make_tuple(column_name ? interop::steal(column_name) : py::object(py::none()),
                                       interop::attr(expression, "type"));
    if (keepable && PyDict_SetItem(known.ptr(), name.ptr(), column.ptr()) < 0) throw py::error_already_set();
    return column;
}

template <class ValueOf>
py::dict fit_body(py::handle db, py::handle model_class, py::handle names, ValueOf value_of) {
    Fitting fit(db, "body");
    py::dict fitted;
    py::object table = interop::attr(model_class, "__table__");
    for (py::handle name : names) {
        py::object column = body_column(model_class, name);
        if (!column) continue;
        py::object column_type = checked_type(db, table, PyTuple_GET_ITEM(column.ptr(), 0),
                                              py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(column.ptr(), 1)));
        py::object given = value_of(name);
        py::object value = fit(name, column_type, given);
        if (value && !value.is(given)) fitted[name] = value;
    }
    fit.done();
    return fitted;
}

py::object attribute_of(py::handle mapper, py::handle column);

// MySQL and MariaDB take 0 for an auto-increment key as no value and store the row under a
// new key, which the row would not know: 0 there is taken as no value on every create, and
// the row is answered with the key stored.
void no_value_for_zero_key(py::handle db, py::handle model_class, py::handle row) {
    py::object dialect = dialect_name(db);
    if (!interop::is_text(dialect, "mysql") && !interop::is_text(dialect, "mariadb")) return;
    py::object column = interop::attr(interop::attr(model_class, "__table__"), "autoincrement_column");
    if (column.is_none()) return;
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::object name = attribute_of(mapper, column);
    py::object value = interop::attr(row, name.ptr());
    if (PyLong_CheckExact(value.ptr()) && _PyLong_Sign(value.ptr()) == 0) interop::set_attr(row, name.ptr(), py::none());
}

// What an insert of model_class looks at beyond the values given, worked out once per model
// class: (the time-of-day columns with a time zone as ((attribute, type), ...), the
// attributes of the nullable columns whose type evaluates None (JSON)).
PerClass insert_plans;

bool evaluates_none(py::handle column) {
    py::object type = interop::attr(column, "type");
    return interop::has_attr(type, "should_evaluate_none") && truthy(interop::attr(type, "should_evaluate_none"));
}

py::object insert_plan(py::handle model_class) {
    return insert_plans.of(model_class, [&] {
        static interop::Cached sa_time{"sqlalchemy", "Time"};
        py::object mapper = call(sa_inspect(), model_class.ptr());
        py::list times, nulls;
        for (py::handle column : interop::attr(interop::attr(model_class, "__table__"), "columns")) {
            py::object type = interop::attr(column, "type");
            const bool timetz = interop::is_instance(type, sa_time()) && truthy(interop::attr(type, "timezone"));
            const bool json_null = truthy(interop::attr(column, "nullable")) && evaluates_none(column);
            if (!timetz && !json_null) continue;
            py::object name = mapped_attribute(mapper, column);
            if (!name) continue;
            if (timetz) times.append(py::make_tuple(name, type));
            if (json_null) nulls.append(name);
        }
        return py::object(py::make_tuple(py::tuple(times), py::tuple(nulls)));
    });
}

// A time-of-day column with a time zone (PostgreSQL's timetz) gets an aware value: a value
// without an offset, whether given or made by the model's default, takes the server's local
// offset now (column_probe.fit_column_value does the same for a value a request gives).
void aware_times(py::handle db, py::handle plan, py::handle row) {
    py::object dialect;
    for (py::handle entry : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(plan.ptr(), 0))) {
        if (!dialect) dialect = dialect_name(db);
        py::handle name = PyTuple_GET_ITEM(entry.ptr(), 0), type = PyTuple_GET_ITEM(entry.ptr(), 1);
        py::object value = interop::attr(row, name.ptr());
        py::object fitted = call_kw(globals("fit_column_value"), INTEROP_KWNAMES("dialect"), name, type, value, dialect);
        if (!fitted.is(value)) interop::set_attr(row, name.ptr(), fitted);
    }
}

// ---- null sent for a column --------------------------------------------------------------
//
// A null the caller sends for a nullable column is stored as NULL; a field left out is what
// takes the column's default. The ORM can't tell the two apart by itself: it leaves a None
// out of an INSERT when the column has a default (the model's date and time factories, a
// server default), so the default would be stored, and it binds None for a JSON column as
// the JSON value null. Such a None is set as SQL NULL (sqlalchemy.null()), which the ORM
// writes as it is.

interop::Cached sa_null{"sqlalchemy", "null"};
interop::Cached sa_null_type{"sqlalchemy.sql.elements", "Null"};

bool is_sql_null(py::handle value) { return interop::is_instance(value, sa_null_type()); }

// For every name `data` sets to None whose nullable column would not store None as NULL
// (on an insert: a column with a default; always: a type that evaluates None, JSON), and
// that the row still holds as None (the stamps have not filled it): the row holds NULL. On
// an insert (`plan` its insert_plan) a JSON column left out with no value (its model's
// default None) is NULL too.
void explicit_nulls(py::handle model_class, py::handle row, py::handle data, py::handle plan) {
    const bool inserting = !plan.is_none();
    if (inserting) {
        for (py::handle name : py::reinterpret_borrow<py::tuple>(PyTuple_GET_ITEM(plan.ptr(), 1))) {
            if (interop::attr(row, name.ptr()).is_none()) interop::set_attr(row, name.ptr(), sa_null()());
        }
    }
    py::object items = interop::steal(PyMapping_Items(data.ptr()));
    for (py::handle item : items) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) continue;
        if (PyTuple_GET_ITEM(item.ptr(), 1) != Py_None) continue;
        py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        py::object attribute = interop::mapped_column(model_class, name).first;
        if (!attribute) continue;
        py::object column = interop::attr(attribute, "expression");
        if (!interop::has_attr(column, "nullable") || !truthy(interop::attr(column, "nullable"))) continue;
        const bool evaluates = evaluates_none(column);
        const bool defaulted = inserting && (!interop::attr(column, "default").is_none() ||
                                             !interop::attr(column, "server_default").is_none());
        if (!evaluates && !defaulted) continue;
        if (!interop::attr(row, name.ptr()).is_none()) continue;
        interop::set_attr(row, name.ptr(), sa_null()());
    }
}

// db_insert(cls, db, *, db_model_class, create_model)
py::object db_insert(Args& a) {
    py::handle cls = a[0], db = a[1], model_class = a[2];
    run_reset_schema(cls, db, model_class);
    py::object data = input_data(a[3]);
    py::object keys = interop::steal(PyMapping_Keys(data.ptr()));
    py::dict never = never_written(db, model_class);
    refuse_never_written(model_class, never, keys, false);
    py::object row = call_method(model_class, "model_validate", data.ptr());
    // the values as the row holds them, validated by its model: a mapped column's value is
    // what the instance's own dict holds (what its class attribute would answer, without
    // the Python call), else whatever the attribute answers
    PyObject** own = _PyObject_GetDictPtr(row.ptr());
    py::object values = own != nullptr && *own != nullptr && PyDict_CheckExact(*own)
                            ? py::reinterpret_borrow<py::object>(*own)
                            : py::object();
    py::dict fitted = fit_body(db, model_class, keys, [&](py::handle name) {
        if (values) {
            PyObject* held = PyDict_GetItemWithError(values.ptr(), name.ptr());
            if (held != nullptr) return py::reinterpret_borrow<py::object>(held);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        return interop::steal(PyObject_GetAttr(row.ptr(), name.ptr()));
    });
    for (auto [name, value] : fitted) {
        if (PyObject_SetAttr(row.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    no_value_for_zero_key(db, model_class, row);
    py::object plan = insert_plan(model_class);
    aware_times(db, plan, row);
    call_method(globals("TenantManager"), "set_field_with_user_and_tenant", row.ptr());
    explicit_nulls(model_class, row, data, plan);
    if (PyDict_GET_SIZE(never.ptr()) != 0) leave_to_database(never, row);
    call_method(db, "add", row.ptr());
    return row;
}

// ---------------------------------------------------------------------------------------
// Asynchronous operations
// ---------------------------------------------------------------------------------------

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

// Whether there is anything to check: a table without foreign keys is left at once by our
// own check, without entering a coroutine.
bool checks_references(py::handle cls, py::handle model_class) {
    return !c_check_references.inherited_by(cls) ||
           truthy(interop::attr(interop::attr(model_class, "__table__"), "foreign_keys"));
}

// Whether learn_decimals has anything to learn on this database (MySQL and MariaDB only).
bool learns_decimals(py::handle db) {
    py::object dialect = dialect_name(db);
    return interop::is_text(dialect, "mysql") || interop::is_text(dialect, "mariadb");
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

py::object mapped_attribute(py::handle mapper, py::handle column) {
    static interop::Cached unmapped{"sqlalchemy.orm.exc", "UnmappedColumnError"};
    try {
        return attribute_of(mapper, column);
    } catch (py::error_already_set& e) {
        if (!e.matches(unmapped().ptr())) throw;
        return {};
    }
}

py::object PerClass::find(py::handle model_class) {
    static interop::Cached weak_key_dict{"weakref", "WeakKeyDictionary"};
    if (kept_ == nullptr) {
        kept_ = weak_key_dict()().release().ptr();
        interop::detail::release_at_exit([this] { Py_CLEAR(kept_); });
    }
    PyObject* known = PyObject_GetItem(kept_, model_class.ptr());
    if (known != nullptr) return interop::steal(known);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

void PerClass::keep(py::handle model_class, py::handle plan) {
    if (PyObject_SetItem(kept_, model_class.ptr(), plan.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();  // not weakly referable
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
    py::object row = py::none();
    // a text key its column's character set can't hold (MariaDB's latin1 and '中'): no row has
    // it, and the database would refuse to compare it
    const bool unheld =
        whole && truthy(co_await key_unheld(db, interop::attr(model_class, "__table__"), columns, values));
    if (!unheld && whole && is_view(model_class)) {
        py::list conditions;
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::object column = interop::attr(model_class, attribute_of(mapper, columns[i]).ptr());
            conditions.append(interop::steal(PyObject_RichCompare(column.ptr(), py::handle(values[i]).ptr(), Py_EQ)));
        }
        // one column compares as itself, which keeps the lookup's statement
        py::object condition = n == 1 ? py::object(conditions[0]) : py::object(conditions);
        row = co_await query_columns(pack(cls, db, model_class, condition));
    } else if (!unheld) {
        py::object identity = n == 1 ? py::object(values[0]) : py::object(py::tuple(values));
        py::object pending = call_method(db, "get", model_class.ptr(), identity.ptr());
        row = co_await pending;
    }
    // also for None: the row test passes, the request context is still required
    call_method(globals("TenantManager"), "check_permission", row.ptr());
    co_return row;
}

interop::Cached dbapi_error{"sqlalchemy.exc", "DBAPIError"};

// The answer of a read or written row: response_class.model_validate(row), or the row with
// each value the model refuses (one another program stored: a zero date, a NaN, text in a
// SQLite column of another type) answered as stored (varnolt_core.utils.stored_answers): a
// read answers every value as every answer writes it, and a committed write is never
// answered as refused.
static py::object answer_of(py::handle response_class, py::handle row) {
    return call(globals(INTEROP_NAME("answer_of")), response_class, row);
}

// create(cls, db, *, model_class, create_model, response_class=None, auto_commit=True)
Coro create(Args a) {
    py::object cls = a[0], db = a[1], model_class = a[2], create_model = a[3];
    py::object response_class = a[4], auto_commit = a[5];
    if (learns_decimals(db)) co_await learn_decimals(db, model_class);
    if (learns_generated(db)) co_await learn_generated(db, model_class);
    const bool commits = truthy(auto_commit);
    py::object row;
    {
        CommitsItself ours(commits && c_commit_row.inherited_by(cls));
        row = c_db_insert.run(cls, db_insert, INTEROP_KWNAMES("db_model_class", "create_model"), db, model_class,
                              create_model);
        if (checks_references(cls, model_class)) co_await run_check_references(cls, db, row, model_class);
    }
    if (commits) co_await run_commit_row(cls, db, row);
    if (truthy(response_class)) {
        int differs = PyObject_RichCompareBool(response_class.ptr(), model_class.ptr(), Py_NE);
        if (differs < 0) throw py::error_already_set();
        if (differs) co_return answer_of(response_class, row);
    }
    co_return row;
}

// read(cls, db, primary_id, *, model_class, response_class=None)
Coro read_op(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], response_class = a[4];
    py::object row = co_await run_db_get(cls, db, primary_id, model_class);
    if (!truthy(row)) raise_not_found(cls, primary_id, model_class, "要读取的数据不存在");
    if (truthy(response_class)) co_return answer_of(response_class, row);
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
// the session: a column the database writes itself is refused, the values are fitted to
// their columns (all refused at once, the row left untouched), and a key column may only be
// given the key the row has; then every key is set, tenant columns included; the stamping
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
    if (learns_decimals(db)) co_await learn_decimals(db, model_class);
    if (learns_generated(db)) co_await learn_generated(db, model_class);
    refuse_never_written(model_class, never_written(db, model_class), given, true);
    py::dict fitted = fit_body(db, model_class, given, [&](py::handle name) { return py::object(given[name]); });
    refuse_moved_keys(model_class, row, given, fitted);
    for (py::handle item : items) {
        py::handle name = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* value = PyDict_GetItemWithError(fitted.ptr(), name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value == nullptr) value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyObject_SetAttr(row.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
    }
    call_method(globals("TenantManager"), "set_field_with_user_and_tenant", row.ptr());
    explicit_nulls(model_class, row, given, py::none());
    if (checks_references(cls, model_class)) co_await run_check_references(cls, db, row, model_class);
    call_method(db, "add", row.ptr());
    co_return row;
}

// update(cls, db, primary_id, *, model_class, update_model, response_class=None, auto_commit=True)
Coro update(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3], update_model = a[4];
    py::object response_class = a[5], auto_commit = a[6];
    py::object row;
    {
        CommitsItself ours(truthy(auto_commit) && c_commit_row.inherited_by(cls));
        if (c_db_update.inherited_by(cls)) {
            row = co_await db_update(pack(cls, db, primary_id, model_class, update_model));
        } else {
            py::object awaitable = call_method_kw(cls, "db_update", INTEROP_KWNAMES("primary_id", "model_class", "update_model"),
                                                  db.ptr(), primary_id.ptr(), model_class.ptr(), update_model.ptr());
            row = co_await awaitable;
        }
    }
    if (!truthy(row)) raise_not_found(cls, primary_id, model_class, "要更新的数据不存在");
    if (truthy(auto_commit)) co_await run_commit_row(cls, db, row);
    if (truthy(response_class)) co_return answer_of(response_class, row);
    co_return row;
}

// ---------------------------------------------------------------------------------------
// Deletes
// ---------------------------------------------------------------------------------------
//
// A row is deleted with one DELETE statement by its key, never through the ORM's unit of
// work: that would load the rows referencing it through the model's relationships and set
// their foreign keys to null before the database could apply its own rule. So a delete
// changes no other row beyond what the schema declares (CASCADE, SET NULL), and a delete the
// schema restricts (RESTRICT, NO ACTION) is refused by the database: answered 409, naming the
// referencing table or the constraint, and nothing changes.

interop::Cached sa_delete{"sqlalchemy", "delete"};
interop::Cached sa_text{"sqlalchemy", "text"};

// The value of the column `name` of `table` in `row`; an empty object when it maps none.
py::object column_value(py::handle mapper, py::handle table, py::handle row, py::handle name) {
    py::object column = call_method(interop::attr(table, "c"), "get", name.ptr());
    if (column.is_none()) return {};
    return interop::attr(row, attribute_of(mapper, column).ptr());
}

// "name" quoted as an SQL identifier
py::object quoted(py::handle name) {
    py::object doubled = call_method(py::str(name), "replace", py::str("\"").ptr(), py::str("\"\"").ptr());
    return py::str("\"") + py::str(doubled) + py::str("\"");
}

// SQLite does not say which table refused a delete: the first table whose foreign key to
// this one restricts deletes and that still holds a row referencing `row` (the first such
// table when none is seen); None when no table restricts it.
Coro sqlite_referencing_table(py::object db, py::object row, py::object model_class) {
    py::object table = interop::attr(model_class, "__table__");
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::object rules = call(sa_text(), py::str(
        "SELECT m.name, f.\"from\", f.\"to\" FROM sqlite_master AS m, pragma_foreign_key_list(m.name) AS f "
        "WHERE m.type = 'table' AND f.\"table\" = :parent COLLATE NOCASE "
        "AND upper(f.on_delete) IN ('RESTRICT', 'NO ACTION') AND f.seq = 0").ptr());
    py::dict params;
    params["parent"] = interop::attr(table, "name");
    py::object found = co_await call_method_kw(db, "exec", INTEROP_KWNAMES("params"), rules, params);
    py::object candidates = call_method(found, "all");
    py::object first = py::none();
    for (py::handle candidate : candidates) {
        py::object name = candidate[py::int_(0)], from = candidate[py::int_(1)], to = candidate[py::int_(2)];
        if (first.is_none()) first = name;
        py::object value;
        if (row.is_none()) {
            // refused at commit: the row is gone from the session
        } else if (to.is_none()) {
            py::tuple keys(interop::attr(mapper, "primary_key"));
            if (keys.size() == 1) value = interop::attr(row, attribute_of(mapper, keys[0]).ptr());
        } else {
            value = column_value(mapper, table, row, to);
        }
        if (!value || value.is_none()) continue;
        py::object probe = call(sa_text(), (py::str("SELECT 1 FROM ") + py::str(quoted(name)) + py::str(" WHERE ") +
                                            py::str(quoted(from)) + py::str(" = :value LIMIT 1")).ptr());
        py::dict values;
        values["value"] = value;
        py::object hit = co_await call_method_kw(db, "exec", INTEROP_KWNAMES("params"), probe, values);
        if (!call_method(hit, "first").is_none()) co_return name;
    }
    co_return first;
}

// When `failure` is the database refusing the delete of `row` because other rows reference
// it: the refusal, VarnoltException(409, "IntegrityError", message naming the referencing table
// or constraint, {"constraint": ..., "table": ...}); an empty object otherwise.
Coro refused_delete(py::object db, py::object row, py::object model_class, py::object failure) {
    interop::DbFault fault = interop::classify_db_error(failure);
    // a foreign key refusing a delete (at the commit, for a deferred one, where the statement
    // no longer says it was a delete): rows still reference the deleted one
    if (fault.kind == interop::DbFaultKind::missing_reference) fault.kind = interop::DbFaultKind::referenced;
    if (fault.kind != interop::DbFaultKind::referenced) co_return py::object();
    if (fault.table.empty() && interop::is_text(dialect_name(db), "sqlite")) {
        py::object table = co_await sqlite_referencing_table(db, row, model_class);
        if (PyUnicode_Check(table.ptr())) fault.table = py::str(table).cast<std::string>();
    }
    interop::DbRefusal refusal = interop::db_refusal(fault);
    co_return call(globals("VarnoltException"), py::int_(refusal.status), py::str("IntegrityError"), refusal.message,
                   refusal.names);
}

// Runs `awaitable` (a statement or commit of a delete of `row`); a refusal of the database
// because other rows reference the row is raised as its 409 (refused_delete), from the
// database's error.
Coro deleting(py::object db, py::object row, py::object model_class, py::object awaitable) {
    py::object failure;
    try {
        co_await awaitable;
    } catch (py::error_already_set& e) {
        py::object error = interop::exception_of(e);
        if (!interop::is_instance(error, dbapi_error())) throw;
        failure = error;
    }
    if (!failure) co_return py::none();
    py::object refusal = co_await refused_delete(db, row, model_class, failure);
    if (refusal) interop::raise_from(refusal, failure);
    interop::reraise(failure);
}

// _delete_row(cls, db, row, *, model_class)
Coro delete_row(Args a) {
    py::object db = a[1], row = a[2], model_class = a[3];
    py::object mapper = call(sa_inspect(), model_class.ptr());
    py::object identity = interop::attr(call(sa_inspect(), row.ptr()), "identity");
    py::tuple columns(interop::attr(mapper, "primary_key"));
    if (identity.is_none() || PyObject_Length(identity.ptr()) != static_cast<Py_ssize_t>(columns.size()))
        throw py::value_error("_delete_row takes a row fetched from the database");
    py::list conditions;
    for (size_t i = 0; i < columns.size(); ++i) {
        py::object column = interop::attr(model_class, attribute_of(mapper, columns[i]).ptr());
        py::object value = identity[py::int_(i)];
        conditions.append(interop::steal(PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ)));
    }
    py::object where = interop::steal(PyObject_Call(globals("and_").ptr(), py::tuple(conditions).ptr(), nullptr));
    py::object statement = call_method(call(sa_delete(), model_class.ptr()), "where", where.ptr());
    co_await deleting(db, row, model_class, call_method(db, "exec", statement.ptr()));
    co_return py::none();
}

// cls._delete_row(db, row, model_class=...), ours entered directly.
Coro run_delete_row(py::object cls, py::object db, py::object row, py::object model_class) {
    if (c_delete_row.inherited_by(cls)) {
        co_await delete_row(pack(cls, db, row, model_class));
        co_return py::none();
    }
    py::object awaitable =
        call_method_kw(cls, "_delete_row", INTEROP_KWNAMES("model_class"), db.ptr(), row.ptr(), model_class.ptr());
    co_await awaitable;
    co_return py::none();
}

// db_delete(cls, db, primary_id, *, db_model_class)
Coro db_delete(Args a) {
    py::object cls = a[0], db = a[1], primary_id = a[2], model_class = a[3];
    py::object row = co_await run_db_get(cls, db, primary_id, model_class);
    if (!truthy(row)) co_return py::object(py::bool_(false));
    co_await run_delete_row(cls, db, row, model_class);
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
    // a constraint checked at commit (DEFERRABLE) refuses the delete there
    if (truthy(auto_commit)) co_await deleting(db, py::none(), model_class, call_method(db, "commit"));
    co_return py::object(py::bool_(true));
}

}  // namespace record_keeper
