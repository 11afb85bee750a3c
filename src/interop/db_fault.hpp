// What a database refused, told apart by the database's own error codes (PostgreSQL's
// SQLSTATE through asyncpg, psycopg and psycopg2; MySQL/MariaDB's error number through
// pymysql and aiomysql; SQLite's extended result code), never by the message text; and the
// text of such an error without the row values the server writes into it.
//
// The message text is read only to take names out of it (a constraint, a table, a column)
// where the driver has no field for them, as MySQL's and SQLite's don't.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace interop {
namespace py = pybind11;

enum class DbFaultKind {
    none,               // not a refusal of the caller's data (a server fault, an outage ...)
    duplicate,          // a unique or primary key already taken
    missing_reference,  // a foreign key value naming no row
    referenced,         // a row other rows still reference (a refused delete, or key update)
    not_null,           // null (or nothing) for a column that can't be null
    check,              // a CHECK constraint
    integrity,          // any other integrity rule (an exclusion, a partition bound, a trigger)
    bad_data,           // a value the column's type can't hold (SQLSTATE class 22)
};

struct DbFault {
    DbFaultKind kind = DbFaultKind::none;
    std::string sqlstate;    // "23505" ...; empty when the driver gives none
    long code = 0;           // MySQL's error number or SQLite's extended result code; 0 otherwise
    std::string constraint;  // the constraint's name, when known
    std::string table;       // the referencing table (referenced); the refusing row's table otherwise
    std::string column;      // the column whose value was refused (or whose own CHECK), when known
};

// The fault of `error`, a SQLAlchemy statement error (its `orig` is the driver's error); kind
// none for anything else.
DbFault classify_db_error(py::handle error);

// How a refusal is answered: 409 when the data as a whole conflicts with the database's rules,
// 422 when a field's value is refused (`field` names it, empty when unknown); a message naming
// the constraint, table or field and never a value. Status 0 for a duplicate key and for kind
// none, which stay server errors.
struct DbRefusal {
    int status = 0;
    std::string field;
    py::object message;  // str
    py::dict names;      // a 409's {"constraint": ..., "table": ...}, each when known
};
DbRefusal db_refusal(const DbFault& fault);

// str(error) of a SQLAlchemy statement error without the values of a request or row: the
// driver's message with the values it quotes masked (PostgreSQL's `invalid input syntax for
// type integer: "***"`, MySQL's `Incorrect datetime value: '***' for column ...`, asyncpg's
// `invalid input for query argument $1: *** (...)`), the names it quotes kept (column, key,
// constraint, table ...), PostgreSQL's DETAIL left out and its HINT and CONTEXT masked alike;
// then the SQL text and SQLAlchemy's closing link as they are, without the bound parameters.
// An error raised inside SQLAlchemy or a driver otherwise (a date-time it can't read from a
// row) gives str(error) with its quoted values masked alike; other errors give str(error).
py::object db_error_valueless(py::handle error);

// The text of a database error for a log line: db_error_valueless, with the SQLSTATE or error
// number and the constraint added to its first line. Other errors give db_error_valueless.
py::object db_error_text(py::handle error);

}  // namespace interop
