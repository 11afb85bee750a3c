#include <interop/db_fault.hpp>

#include <interop/capi.hpp>
#include <interop/module.hpp>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace interop {
namespace {

// getattr(obj, name, None), any error but a missing attribute raised.
py::object attr_or_none(py::handle obj, const char* name) {
    if (!obj || obj.is_none()) return py::none();
    PyObject* value = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), intern(name), &value) < 0) {
        // a property that fails tells nothing either
        PyErr_Clear();
        return py::none();
    }
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

// The UTF-8 of a str; empty for anything else (and for text the codec refuses).
std::string utf8_of(py::handle text) {
    if (!text || !PyUnicode_Check(text.ptr())) return {};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, size_t(size));
}

py::str str_from(const std::string& text) {
    return py::reinterpret_steal<py::str>(
        steal(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "surrogateescape")).release().ptr());
}

// The text between `open` and the next `close` after the first `open` at or after `from`.
std::string between(std::string_view text, std::string_view open, std::string_view close, size_t from = 0) {
    size_t start = text.find(open, from);
    if (start == std::string_view::npos) return {};
    start += open.size();
    size_t end = text.find(close, start);
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

// The last part of a dotted, quoted MySQL name: `db`.`t`.`c` or 'c' -> c.
std::string last_name(std::string_view text) {
    size_t end = text.find_last_of("`'");
    if (end == std::string_view::npos || end == 0) return {};
    size_t start = text.find_last_of("`'", end - 1);
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start + 1, end - start - 1));
}

// The column named after "for column " in a MySQL message: 'c' or `db`.`t`.`c`.
std::string mysql_column(std::string_view message) {
    size_t at = message.rfind("for column ");
    if (at == std::string_view::npos) return {};
    std::string_view rest = message.substr(at + 11);
    size_t end = rest.find(" at row");
    return last_name(end == std::string_view::npos ? rest : rest.substr(0, end));
}

bool starts_with_word(std::string_view text, std::string_view word) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '(')) ++i;
    if (text.size() - i < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
        char c = text[i + k];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != word[k]) return false;
    }
    return true;
}

bool one_of(long code, std::initializer_list<long> codes) {
    for (long c : codes)
        if (c == code) return true;
    return false;
}

void classify_postgresql(DbFault& fault, py::handle orig, bool deleting) {
    // asyncpg (through SQLAlchemy's adapter, which raises from the driver's error) and
    // psycopg name the constraint, table and column in fields of their own
    py::object cause =
        py::reinterpret_steal<py::object>(PyException_GetCause(orig.ptr()));  // a new reference
    py::object source = cause && !cause.is_none() ? cause : py::object(attr_or_none(orig, "diag"));
    auto field = [&](const char* asyncpg_name, const char* psycopg_name) {
        py::object value = attr_or_none(source, asyncpg_name);
        if (value.is_none()) value = attr_or_none(source, psycopg_name);
        return utf8_of(value);
    };
    fault.constraint = field("constraint_name", "constraint_name");
    fault.table = field("table_name", "table_name");
    fault.column = field("column_name", "column_name");
    const std::string& s = fault.sqlstate;
    if (s == "23505") {
        fault.kind = DbFaultKind::duplicate;
    } else if (s == "23503") {
        fault.kind = deleting ? DbFaultKind::referenced : DbFaultKind::missing_reference;
        if (!deleting && fault.column.empty()) {
            // the referencing columns, from "Key (a, b)=(...) is not present ...": names only
            std::string key = between(field("detail", "message_detail"), "Key (", ")=(");
            fault.column = key.substr(0, key.find(", "));
        }
    } else if (s == "23001") {
        fault.kind = DbFaultKind::referenced;
    } else if (s == "23502") {
        fault.kind = DbFaultKind::not_null;
    } else if (s == "23514") {
        fault.kind = DbFaultKind::check;
    } else if (s.rfind("23", 0) == 0) {
        fault.kind = DbFaultKind::integrity;
    } else if (s.rfind("22", 0) == 0) {
        fault.kind = DbFaultKind::bad_data;
    } else if (s == "42601" && field("position", "statement_position").empty()) {
        // A syntax error with no place in the statement's text was raised by the input
        // function of a bound value's type (tsvector, tsquery ...): the value's text is what
        // the server could not read. An error in the SQL itself always carries its position.
        fault.kind = DbFaultKind::bad_data;
    }
}

void classify_mysql(DbFault& fault, long errno_, const std::string& message) {
    fault.code = errno_;
    auto constraint = [&] { return between(message, "CONSTRAINT `", "`"); };
    if (one_of(errno_, {1062, 1586, 1022, 1557, 1761, 1762})) {
        fault.kind = DbFaultKind::duplicate;
        size_t at = message.rfind(" for key '");
        if (at != std::string::npos) fault.constraint = between(message, "'", "'", at);
    } else if (one_of(errno_, {1451, 1217})) {
        fault.kind = DbFaultKind::referenced;
        fault.constraint = constraint();
        // "... fails (`db`.`child`, CONSTRAINT `name` FOREIGN KEY ..."
        std::string table = between(message, "(`", "`, CONSTRAINT");
        size_t dot = table.rfind("`.`");
        fault.table = dot == std::string::npos ? table : table.substr(dot + 3);
    } else if (one_of(errno_, {1452, 1216})) {
        fault.kind = DbFaultKind::missing_reference;
        fault.constraint = constraint();
        fault.column = between(message, "FOREIGN KEY (`", "`");
    } else if (one_of(errno_, {1048, 1364})) {
        fault.kind = DbFaultKind::not_null;
        fault.column = between(message, "'", "'");
    } else if (one_of(errno_, {4025, 3819})) {
        fault.kind = DbFaultKind::check;
        fault.constraint = constraint();
        if (fault.constraint.empty()) fault.constraint = between(message, "Check constraint '", "'");
        // a column's own CHECK (MariaDB's JSON validity check) is named "<table>.<column>"
        size_t table_at = message.rfind(" for `");
        if (table_at != std::string::npos) fault.table = last_name(message.substr(table_at));
        size_t dot = fault.constraint.find('.');
        if (dot != std::string::npos && fault.constraint.substr(0, dot) == fault.table)
            fault.column = fault.constraint.substr(dot + 1);
    } else if (one_of(errno_, {1526, 1748, 1644})) {
        fault.kind = DbFaultKind::integrity;
    } else if (one_of(errno_,
                      {1264, 1265, 1292, 1366, 1367, 1406, 1411, 1441, 1690, 3140, 4078, 1918, 1300, 1416})) {
        fault.kind = DbFaultKind::bad_data;
        fault.column = mysql_column(message);
    } else if (fault.sqlstate.rfind("22", 0) == 0) {
        fault.kind = DbFaultKind::bad_data;
    } else if (fault.sqlstate.rfind("23", 0) == 0) {
        fault.kind = DbFaultKind::integrity;
    }
}

void classify_sqlite(DbFault& fault, long code, const std::string& message, bool deleting) {
    fault.code = code;
    // "NOT NULL constraint failed: t.c", "UNIQUE constraint failed: t.a, t.b",
    // "CHECK constraint failed: name"
    size_t colon = message.find(": ");
    std::string named = colon == std::string::npos ? std::string() : message.substr(colon + 2);
    auto column_of = [&] {
        std::string first = named.substr(0, named.find(", "));
        size_t dot = first.rfind('.');
        if (dot != std::string::npos) fault.table = first.substr(0, dot);
        return dot == std::string::npos ? first : first.substr(dot + 1);
    };
    switch (code) {
        case 2067:  // SQLITE_CONSTRAINT_UNIQUE
        case 1555:  // SQLITE_CONSTRAINT_PRIMARYKEY
            fault.kind = DbFaultKind::duplicate;
            fault.column = column_of();
            return;
        case 787:  // SQLITE_CONSTRAINT_FOREIGNKEY
            fault.kind = deleting ? DbFaultKind::referenced : DbFaultKind::missing_reference;
            return;
        case 1811:  // SQLITE_CONSTRAINT_TRIGGER: a RESTRICT rule, or a trigger's RAISE
            fault.kind = deleting ? DbFaultKind::referenced : DbFaultKind::integrity;
            return;
        case 1299:  // SQLITE_CONSTRAINT_NOTNULL
            fault.kind = DbFaultKind::not_null;
            fault.column = column_of();
            return;
        case 275:  // SQLITE_CONSTRAINT_CHECK
            fault.kind = DbFaultKind::check;
            fault.constraint = named;
            return;
        default: break;
    }
    if ((code & 0xff) == 19) fault.kind = DbFaultKind::integrity;      // SQLITE_CONSTRAINT
    if (code == 20 || code == 18) fault.kind = DbFaultKind::bad_data;  // SQLITE_MISMATCH, SQLITE_TOOBIG
}

// asyncpg refuses a value it can't encode for its parameter before the server sees it (its
// DataError, which SQLAlchemy passes on as an InterfaceError raised from it): bad data too.
bool driver_data_error(py::handle orig) {
    PyObject* cause = PyException_GetCause(orig.ptr());
    if (cause == nullptr) return false;
    py::object held = py::reinterpret_steal<py::object>(cause);
    PyObject* module = PyImport_GetModule(intern("asyncpg.exceptions"));  // only when loaded
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    py::object exceptions = py::reinterpret_steal<py::object>(module);
    py::object data_error = attr_or_none(exceptions, "DataError");
    return PyType_Check(data_error.ptr()) && is_instance(held, data_error);
}

}  // namespace

DbFault classify_db_error(py::handle error) {
    static Cached statement_error{"sqlalchemy.exc", "StatementError"};
    static Cached sa_data{"sqlalchemy.exc", "DataError"};
    static Cached sqlite_error{"sqlite3", "Error"};
    DbFault fault;
    if (!error || error.is_none()) return fault;
    // SQLAlchemy's statement errors only, which carry the driver's error as `orig`
    if (!is_instance(error, statement_error())) return fault;
    py::object orig = attr_or_none(error, "orig");
    // a refused delete is told from a refused insert by the statement that was run
    const bool deleting = starts_with_word(utf8_of(attr_or_none(error, "statement")), "DELETE");
    if (!orig.is_none()) {
        py::object state = attr_or_none(orig, "sqlstate");
        if (!PyUnicode_Check(state.ptr())) state = attr_or_none(orig, "pgcode");
        fault.sqlstate = utf8_of(state);
        py::object args = attr_or_none(orig, "args");
        if (is_instance(orig, sqlite_error())) {
            py::object code = attr_or_none(orig, "sqlite_errorcode");
            long value = PyLong_Check(code.ptr()) ? PyLong_AsLong(code.ptr()) : 0;
            if (value == -1 && PyErr_Occurred()) PyErr_Clear();
            std::string message = PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) > 0
                                      ? utf8_of(PyTuple_GET_ITEM(args.ptr(), 0))
                                      : std::string();
            classify_sqlite(fault, value, message, deleting);
        } else if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 2 &&
                   PyLong_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0))) {
            // MySQL's drivers: (errno, message)
            long number = PyLong_AsLong(PyTuple_GET_ITEM(args.ptr(), 0));
            if (number == -1 && PyErr_Occurred()) PyErr_Clear();
            classify_mysql(fault, number, utf8_of(PyTuple_GET_ITEM(args.ptr(), 1)));
        } else if (fault.sqlstate.size() == 5) {
            classify_postgresql(fault, orig, deleting);
        } else if (driver_data_error(orig)) {
            fault.kind = DbFaultKind::bad_data;
        }
    }
    // a driver without codes: its DB-API class DataError still says bad data (an integrity error
    // without a code may be a duplicate key, and stays what it was)
    if (fault.kind == DbFaultKind::none && is_instance(error, sa_data())) fault.kind = DbFaultKind::bad_data;
    return fault;
}

DbRefusal db_refusal(const DbFault& fault) {
    DbRefusal refusal;
    auto with_constraint = [&](std::string text) {
        if (!fault.constraint.empty()) text += "(约束 " + fault.constraint + ")";
        return text;
    };
    std::string message;
    switch (fault.kind) {
        case DbFaultKind::none:
        case DbFaultKind::duplicate: return refusal;
        case DbFaultKind::referenced:
            refusal.status = 409;
            message = fault.table.empty() ? "数据仍被其他数据引用" : "数据仍被表 " + fault.table + " 引用";
            message = with_constraint(message) + "，不能删除或修改";
            break;
        case DbFaultKind::missing_reference:
            refusal.status = 422;
            refusal.field = fault.column;
            message = with_constraint((fault.column.empty() ? std::string("外键") : fault.column) +
                                      " 引用的数据不存在");
            break;
        case DbFaultKind::not_null:
            refusal.status = 422;
            refusal.field = fault.column;
            message = (fault.column.empty() ? std::string("值") : fault.column) + " 不能为 null";
            break;
        case DbFaultKind::check:
            if (!fault.column.empty()) {
                refusal.status = 422;
                refusal.field = fault.column;
                message = with_constraint(fault.column + " 的值不符合约束");
            } else {
                refusal.status = 409;
                message = fault.constraint.empty() ? "数据不符合数据库的检查约束"
                                                   : "数据不符合约束 " + fault.constraint;
            }
            break;
        case DbFaultKind::integrity:
            refusal.status = 409;
            message = fault.constraint.empty() ? "数据不符合数据库的完整性约束"
                                               : "数据不符合约束 " + fault.constraint;
            break;
        case DbFaultKind::bad_data:
            refusal.status = 422;
            refusal.field = fault.column;
            message = (fault.column.empty() ? std::string("值") : fault.column) + " 超出列的类型或范围";
            if (!fault.sqlstate.empty()) message += "(SQLSTATE " + fault.sqlstate + ")";
            break;
    }
    refusal.message = str_from(message);
    if (refusal.status == 409) {
        if (!fault.constraint.empty()) refusal.names["constraint"] = str_from(fault.constraint);
        if (!fault.table.empty()) refusal.names["table"] = str_from(fault.table);
    }
    return refusal;
}

py::object db_error_line(py::handle line) {
    std::string text = utf8_of(line);
    const std::string_view entry = "Duplicate entry '";
    size_t start = text.find(entry);
    if (start == std::string::npos) return py::reinterpret_borrow<py::object>(line);
    start += entry.size();
    size_t end = text.rfind("' for key ");
    if (end == std::string::npos || end < start) return py::reinterpret_borrow<py::object>(line);
    return str_from(text.substr(0, start) + "***" + text.substr(end));
}

py::object db_error_text(py::handle error) {
    py::object full = steal(PyObject_Str(error.ptr()));
    DbFault fault = classify_db_error(error);
    static Cached statement_error{"sqlalchemy.exc", "StatementError"};
    if (fault.kind == DbFaultKind::none && !is_instance(error, statement_error())) return full;
    std::string text = utf8_of(full);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // PostgreSQL's detail lines hold the row's values ("Failing row contains (...)",
        // "Key (api_key)=(...) already exists.")
        std::string_view view(line);
        size_t first = view.find_first_not_of(' ');
        if (first != std::string_view::npos && view.substr(first).rfind("DETAIL:", 0) == 0) continue;
        // and the bound values, where an engine does not hide them itself
        if (view.rfind("[parameters: ", 0) == 0) continue;
        lines.push_back(utf8_of(db_error_line(str_from(line))));
    }
    if (lines.empty()) lines.emplace_back();
    std::string note;
    if (!fault.sqlstate.empty()) note += "SQLSTATE " + fault.sqlstate;
    if (fault.code != 0)
        note += (note.empty() ? "" : ", ") + std::string("code ") + std::to_string(fault.code);
    if (!fault.constraint.empty())
        note += (note.empty() ? "" : ", ") + std::string("constraint ") + fault.constraint;
    if (!note.empty()) lines[0] += " [" + note + "]";
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) joined += '\n';
        joined += lines[i];
    }
    return str_from(joined);
}

}  // namespace interop
