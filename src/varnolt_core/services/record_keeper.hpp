// varnolt_core.services.record_keeper: what the module's sources share. The module is
// split by concern: record_keeper.cpp (the synchronous companions and the class),
// record_keeper.writes.cpp (create, read, update, delete and the row checks),
// record_keeper.commits.cpp (the commit of a written row and its reload),
// record_keeper.references.cpp (the foreign keys a write sets),
// record_keeper.fixed.cpp (the columns a write never sets, the keys an update can't move) and
// record_keeper.queries.cpp (lookups and query requests, with their kept statements).
#pragma once

#include <interop/call.hpp>
#include <interop/interop.hpp>
#include <interop/mapped.hpp>

#include <vector>

namespace record_keeper {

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

// ---------------------------------------------------------------------------------------
// Module namespace and calls
// ---------------------------------------------------------------------------------------

extern interop::ModuleGlobals globals;  // read when an operation runs, so tests and applications can replace them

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

extern Companion c_db_insert, c_db_get, c_db_update, c_db_delete, c_raise_not_found, c_get_primary_key_name,
    c_reset_schema, c_get_select, c_get_select_count, c_check_references, c_get_by_key, c_update_row,
    c_delete_row, c_commit_row;

// record_keeper.cpp
py::object dialect_name(py::handle db);

// Facts of a table that the database describes (read with SQLAlchemy's inspector), read once
// per table and data source: `reflect(session, table_name, schema)` finds them, run by
// AsyncSession.run_sync inside a greenlet.
class TableFacts {
public:
    TableFacts(const char* name, interop::SyncImpl reflect) : name_(name), reflect_(reflect) {}

    // Whether nothing was read yet, of any table.
    bool empty() const { return kept_ == nullptr; }
    // What was found for `table` on the data source of `db`; an empty object before learn.
    py::object known(py::handle db, py::handle table) const;
    // What is found for `table` on the data source of `db`, read unless known: `otherwise`
    // when reading fails (and from then on).
    Coro learn(py::object db, py::object table, py::object otherwise);

private:
    const char* name_;
    interop::SyncImpl reflect_;
    PyObject* kept_ = nullptr;  // {(url, engine id, table key): found}
};
py::object reset_schema(Args& a);
void run_reset_schema(py::handle cls, py::handle db, py::handle model_class);
py::object get_primary_key_name(Args& a);
py::object raise_data_not_found(Args& a);
void raise_not_found(py::handle cls, py::handle primary_id, py::handle model_class, const char* message);

// What is worked out once per model class (a plan of its columns), kept while the class lives:
// a WeakKeyDictionary {model_class: plan}, so a class made anew, even of the same name, is
// looked at anew. A class that can't be weakly referenced is planned anew each time.
class PerClass {
public:
    // The plan of model_class: make() on the first call for the class.
    template <class Make>
    py::object of(py::handle model_class, Make make) {
        if (py::object known = find(model_class)) return known;
        py::object plan = make();
        keep(model_class, plan);
        return plan;
    }

private:
    py::object find(py::handle model_class);
    void keep(py::handle model_class, py::handle plan);
    PyObject* kept_ = nullptr;
};

// The attribute that maps `column` of `mapper`, or an empty object for a column the model
// does not map.
py::object mapped_attribute(py::handle mapper, py::handle column);

// record_keeper.writes.cpp
// Request fields refused like an invalid request field (422, each at (loc, name)), raised
// together as one RequestValidationError.
class Refusals {
public:
    void refuse(const char* loc, py::handle name, py::handle message) {
        py::dict entry;
        entry["loc"] = py::make_tuple(py::str(loc), name);
        entry["msg"] = message;
        entry["type"] = py::str("value_error");
        errors_.append(entry);
    }

    // The refusal of the fields refused so far; an empty object when none was.
    py::object refusal() {
        if (errors_.empty()) return {};
        return interop::steal(PyObject_CallOneArg(globals("RequestValidationError").ptr(), errors_.ptr()));
    }

    // Raises the refusal of the fields refused so far, if any.
    void done() {
        py::object error = refusal();
        if (error) interop::reraise(error);
    }

private:
    py::list errors_;
};


extern interop::Cached sa_inspect;
extern interop::Cached dbapi_error;
bool is_sql_null(py::handle value);
py::object attribute_of(py::handle mapper, py::handle column);
// Whether model_class maps a view (its table carries the view mark).
bool is_view(py::handle model_class);
py::object db_insert(Args& a);
Coro db_get(Args a);
Coro read_op(Args a);
Coro create(Args a);
Coro db_update(Args a);
Coro update(Args a);
Coro db_delete(Args a);
Coro delete_(Args a);
Coro delete_row(Args a);
Coro check_references(Args a);
Coro get_by_key(Args a);
Coro update_row(Args a);

// record_keeper.references.cpp
// The foreign keys a change sets, each with the look-up that finds the row it names: every
// key of a new row, the changed keys of a stored one, whose columns all hold a value. Read
// from the row as it is before it is written (its values, without loading anything).
struct Lookup {
    py::object constraint;  // the ForeignKeyConstraint
    py::object name;        // the attribute of its first column, which a refusal names
    py::object target;      // the first referred column
    py::object where;       // the referred columns equal to the row's values
};

std::vector<Lookup> reference_lookups(py::handle row, py::handle model_class);
Coro refuse_missing_references(py::object db, std::vector<Lookup> lookups, py::object failure);

// Marks the write prepared while it lives as one whose commit the record service makes, or
// not (a write nested in another's preparation says for itself); _check_references reads it.
class CommitsItself {
public:
    explicit CommitsItself(bool on);
    ~CommitsItself();
    CommitsItself(const CommitsItself&) = delete;
    CommitsItself& operator=(const CommitsItself&) = delete;

private:
    PyObject* token_ = nullptr;
};

// record_keeper.fixed.cpp
// Whether the database describes the columns it writes itself (PostgreSQL, MySQL, MariaDB).
bool learns_generated(py::handle db);
// Reads, once per table and data source, which columns of model_class's table the database
// writes itself (generated, identity ALWAYS).
Coro learn_generated(py::object db, py::object model_class);
// {attribute: the value that leaves its column to the database in an INSERT (None, or SQL's
// DEFAULT)} of the columns of model_class a write never sets: those its model declares
// (Computed, Identity(always=True)) and those the database said it writes (learn_generated).
py::dict never_written(py::handle db, py::handle model_class);
// Refuses (422, at ("body", name)) every name of `names` in `never` (never_written); an update
// (`updating`) may name a key, which refuse_moved_keys judges.
void refuse_never_written(py::handle model_class, py::handle never, py::handle names, bool updating);
// Sets every column of `never` on a new row to the value that leaves it to the database.
void leave_to_database(py::handle never, py::handle row);
// Refuses (422, at ("body", name)) an update's value for a key column of a stored row other
// than the key the row has; `fitted` holds the values fitted to their columns, `given` the
// others (both {attribute: value}).
void refuse_moved_keys(py::handle model_class, py::handle row, py::handle given, py::handle fitted);

// record_keeper.commits.cpp
Coro commit_row(Args a);
// cls._commit_row(db, row), ours entered directly when inherited.
Coro run_commit_row(py::object cls, py::object db, py::object row);

// record_keeper.queries.cpp
Coro query_columns(Args a);
// Whether a key value of `values` (texts or anything else, one per column of `columns`, the
// table's key columns) holds a character its column's character set can't hold, so that no
// row has the key (MySQL/MariaDB; reads the character sets of the table once).
Coro key_unheld(py::object db, py::object table, py::object columns, py::object values);
Coro query(Args a);
py::object get_select(Args& a);
py::object get_select_count(Args& a);

}  // namespace record_keeper
