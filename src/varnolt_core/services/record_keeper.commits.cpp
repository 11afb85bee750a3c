// varnolt_core.services.record_keeper: the commit of a written row and the reload of what
// the database stored for it.
#include "record_keeper.hpp"

#include <interop/db_fault.hpp>

#include <utility>
#include <vector>

namespace record_keeper {

// _commit_row(cls, db, row)
//
// Commits a written row and reloads it: the values the database filled (defaults, triggers)
// are answered. The write takes back the key the database generates with itself (the flush:
// RETURNING or the driver's last row id).
//
// The reload reads the row inside the write's own transaction, right before its commit: what
// a read after the commit would find, without opening a second transaction for it (a
// connection taken from the pool again, its BEGIN, and its ROLLBACK when the session
// closes). A session that expires its rows on commit keeps this one loaded with what was
// read. The reload runs after the commit instead where the session reloads rows its own way
// (a replaced refresh), or where it would load related rows too (a relationship loaded
// eagerly), which the commit would leave expired.
//
// Before the commit, a reload that fails with a database error fails the write: nothing is
// stored (PostgreSQL ends a transaction at its first error; its commit would store nothing).
// A reload that fails otherwise (the row can't be read back), or fails after a commit that
// succeeded, doesn't fail the write: the row keeps the values written, and the failure is
// logged.
namespace {

interop::Cached set_committed_value{"sqlalchemy.orm.attributes", "set_committed_value"};

enum class Reload : long { none = 0, before_commit = 1, after_commit = 2 };

// A copy of the values the ORM holds loaded for the row of `state` now.
py::object loaded_copy(py::handle state) {
    py::object loaded = interop::attr(state, "dict");
    return interop::steal(PyDict_Check(loaded.ptr()) ? PyDict_Copy(loaded.ptr())
                                                     : PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), loaded.ptr()));
}

// {attribute: value} of the columns of `row` among the values `noted` (a loaded_copy).
py::dict column_values(py::handle row, py::handle noted) {
    py::object mapper = call(sa_inspect(), py::type::handle_of(row).ptr());
    py::dict values;
    for (py::handle column_attr : interop::attr(mapper, "column_attrs")) {
        py::object key = interop::attr(column_attr, "key");
        PyObject* value = PyDict_GetItemWithError(noted.ptr(), key.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        // a NULL set as SQL (explicit_nulls) is None once written
        if (value != nullptr) values[key] = is_sql_null(value) ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
    }
    return values;
}

// The row holds `noted` (a loaded_copy) as its stored column values, loaded: no reload of them follows.
void hold(py::handle row, py::handle noted) {
    for (auto [key, value] : column_values(row, noted)) call(set_committed_value(), row, key, value);
}

// commit_step(session, row, reload): the write, its commit and its reload (a Reload) in one
// step of the synchronous session (AsyncSession.run_sync: one hop into SQLAlchemy's
// greenlet, where flush, refresh and commit would take one each). Returns (the row's
// loaded values as the flush left them, the error of a reload that failed without failing
// the write, or None). A row whose reload failed, or that the commit expired, holds the
// values last loaded.
py::object commit_step(Args& a) {
    py::object session = a[0], row = a[1];
    const auto mode = static_cast<Reload>(PyLong_AsLong(a[2].ptr()));
    if (PyErr_Occurred()) throw py::error_already_set();
    call_method(session, "flush");
    py::object state = call(sa_inspect(), row.ptr());
    py::object written = loaded_copy(state);
    py::object kept = written;
    py::object failure = py::none();
    if (mode == Reload::before_commit) {
        try {
            call_method(session, "refresh", row.ptr());
            kept = loaded_copy(state);
        } catch (py::error_already_set& e) {
            if (!interop::is_ordinary(e) || interop::is_instance(interop::exception_of(e), dbapi_error())) throw;
            failure = interop::exception_of(e);
        }
    }
    call_method(session, "commit");
    if (mode == Reload::after_commit) {
        try {
            call_method(session, "refresh", row.ptr());
        } catch (py::error_already_set& e) {
            if (!interop::is_ordinary(e)) throw;
            failure = interop::exception_of(e);
        }
    }
    const bool expired = mode == Reload::before_commit && truthy(interop::attr(session, "expire_on_commit"));
    if (!failure.is_none() || expired) hold(row, kept);
    return py::make_tuple(written, failure);
}

// Whether the session reloads a row as SQLAlchemy's own AsyncSession does (its refresh not
// replaced), so the reload may run in the write's own step.
bool plain_refresh(py::handle db) {
    static interop::Cached own{"sqlalchemy.ext.asyncio", "AsyncSession"};
    py::object theirs = interop::attr(py::type::handle_of(db), "refresh");
    return theirs.is(interop::attr(own(), "refresh"));
}

// Whether reloading `row` also loads rows related to it: a relationship of its class loaded
// eagerly (joined, subquery, selectin, immediate). An unknown loader counts as eager.
bool reload_loads_relations(py::handle row) {
    py::object mapper = call(sa_inspect(), py::type::handle_of(row).ptr());
    for (py::handle relationship : interop::attr(interop::attr(mapper, "relationships"), "values")()) {
        py::object lazy = interop::attr(relationship, "lazy");
        if (lazy.is_none() || lazy.ptr() == Py_True) continue;
        bool loads_later = false;
        for (const char* strategy : {"select", "noload", "raise", "raise_on_sql", "dynamic", "write_only"})
            loads_later = loads_later || interop::is_text(lazy, strategy);
        if (!loads_later) return true;
    }
    return false;
}

// A column's own CHECK that MariaDB refused the row by (its error names the column): when it
// is the validity check MariaDB gives a JSON column (its JSON is a checked text), the value
// is no JSON document, the caller's mistake: 422 naming the field, raised from `failure`.
// Any other CHECK stays the database's refusal (409). The check's clause is read from
// information_schema after the rollback, on this rare path only.
Coro refuse_invalid_json(py::object db, py::object row, py::object failure) {
    static interop::Cached sa_text{"sqlalchemy", "text"};
    const std::string column = interop::classify_db_error(failure).column;
    py::object model_class = py::reinterpret_borrow<py::object>(py::type::handle_of(row));
    py::object table = interop::attr(model_class, "__table__");
    py::object clause;
    try {
        co_await call_method(db, "rollback");
        py::dict values;
        values["schema"] = interop::attr(table, "schema");
        values["table"] = interop::attr(table, "name");
        values["name"] = py::str(column);
        py::object lookup = call(sa_text(), py::str("SELECT CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
                                                    "WHERE CONSTRAINT_SCHEMA = COALESCE(:schema, DATABASE()) "
                                                    "AND TABLE_NAME = :table AND CONSTRAINT_NAME = :name")
                                                .ptr());
        py::object found = co_await call_method_kw(db, "exec", INTEROP_KWNAMES("params"), lookup, values);
        clause = call_method(found, "scalar");
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
    }
    if (clause && PyUnicode_Check(clause.ptr())) {
        // MariaDB writes it json_valid(`column`); names compare in any letter case
        std::string text = py::str(clause).cast<std::string>(), expected = "json_valid(`" + column + "`)";
        for (std::string* each : {&text, &expected})
            for (char& c : *each)
                if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (text == expected) {
            // the field that sets the column: its attribute, which may be named otherwise
            py::object name = py::str(column);
            py::object column_object = call_method(interop::attr(table, "c"), "get", name.ptr());
            if (!column_object.is_none()) {
                // a column the model does not map: its name
                py::object attribute = mapped_attribute(call(sa_inspect(), model_class.ptr()), column_object);
                if (attribute) name = attribute;
            }
            Refusals invalid;
            invalid.refuse("body", name, py::str(name) + py::str(" 不是有效的 JSON 文本"));
            interop::raise_from(invalid.refusal(), failure);
        }
    }
    interop::reraise(failure);
}

}  // namespace

Coro commit_row(Args a) {
    py::object db = a[1], row = a[2];
    static py::object step;
    if (!step) {
        interop::FunctionSpec spec;
        spec.name = "commit_step";
        spec.params = {interop::arg("session"), interop::arg("row"), interop::arg("reload")};
        step = interop::make_function(std::move(spec), commit_step);
        interop::detail::release_at_exit([] { step = py::object(); });
    }
    // the keys the database may refuse, as they are before the write (see _check_references)
    std::vector<Lookup> lookups = reference_lookups(row, py::type::handle_of(row));
    const Reload mode = !plain_refresh(db)              ? Reload::none
                        : reload_loads_relations(row) ? Reload::after_commit
                                                      : Reload::before_commit;
    py::object done, refused, checked;
    try {
        done = co_await call_method(db, "run_sync", step.ptr(), row.ptr(), py::int_(static_cast<long>(mode)).ptr());
    } catch (py::error_already_set& e) {
        py::object error = interop::exception_of(e);
        if (!interop::is_instance(error, dbapi_error())) throw;
        interop::DbFault fault = interop::classify_db_error(error);
        if (fault.kind == interop::DbFaultKind::check && !fault.column.empty())
            checked = error;
        else if (lookups.empty() || fault.kind != interop::DbFaultKind::missing_reference)
            throw;
        else
            refused = error;
    }
    if (checked) co_await refuse_invalid_json(db, row, checked);
    if (refused) co_await refuse_missing_references(db, std::move(lookups), refused);
    py::object failure = done[py::int_(1)];
    if (mode == Reload::none) {
        try {
            co_await call_method(db, "refresh", row.ptr());
        } catch (py::error_already_set& e) {
            if (!interop::is_ordinary(e)) throw;
            failure = interop::exception_of(e);
            hold(row, done[py::int_(0)]);
        }
    }
    if (failure.is_none()) co_return py::none();
    static interop::Cached get_logger{"logging", "getLogger"};
    py::object logger = get_logger()(py::str("Ambervale"));
    py::object type_name = interop::attr(py::type::handle_of(failure), "__name__");
    interop::attr(logger, "warning")(py::str("提交成功后重新读取数据失败，按写入的值应答: ") + py::str(type_name));
    co_return py::none();
}

namespace {

// cls._commit_row(db, row), replaced: its coroutine, awaited.
Coro replaced_commit_row(py::object cls, py::object db, py::object row) {
    py::object awaitable = call_method(cls, "_commit_row", db.ptr(), row.ptr());
    co_await awaitable;
    co_return py::none();
}

}  // namespace

// cls._commit_row(db, row), ours entered directly: the coroutine of either, awaited by the
// caller itself (ours adds no coroutine between the caller and the session).
Coro run_commit_row(py::object cls, py::object db, py::object row) {
    if (c_commit_row.inherited_by(cls)) return commit_row(pack(cls, db, row));
    return replaced_commit_row(std::move(cls), std::move(db), std::move(row));
}

}  // namespace record_keeper
