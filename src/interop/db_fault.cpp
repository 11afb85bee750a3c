#include <interop/db_fault.hpp>

#include <interop/capi.hpp>
#include <interop/module.hpp>

#include <frameobject.h>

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
    } else if (s == "54000") {
        // a value beyond a limit of its type or of an index (a tsvector's or tsquery's word
        // over 2047 bytes, an index row too large): the value sent is what the server refused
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
        size_t table_at = message.rfind(" for `");
        if (table_at != std::string::npos) fault.table = last_name(message.substr(table_at));
        // MariaDB names a column's own CHECK after the column (so information_schema lists
        // it), and its message writes it "<table>.<column>"; the validity check of a JSON
        // column is one of these
        size_t dot = fault.constraint.find('.');
        if (dot != std::string::npos && fault.constraint.substr(0, dot) == fault.table) {
            fault.column = fault.constraint.substr(dot + 1);
            fault.constraint = fault.column;
        }
    } else if (one_of(errno_, {1526, 1748, 1644})) {
        fault.kind = DbFaultKind::integrity;
    } else if (one_of(errno_,
                      {1264, 1265, 1292, 1366, 1367, 1406, 1411, 1441, 1690, 3140, 4078, 1918, 1300, 1416})) {
        fault.kind = DbFaultKind::bad_data;
        fault.column = mysql_column(message);
    } else if (one_of(errno_, {1267, 1270, 1271})) {
        // an illegal mix of collations: a text holding characters the column's character set
        // can't hold, compared with it (the composer leaves out those of the sets it knows)
        fault.kind = DbFaultKind::bad_data;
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
            // the data as a whole breaks a rule of the table, a column's own CHECK included
            refusal.status = 409;
            message = fault.constraint.empty() ? "数据不符合数据库的检查约束"
                                               : "数据不符合约束 " + fault.constraint;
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

namespace {

// ---- values in a driver's message --------------------------------------------------------
//
// Drivers and servers quote the value they refused in their messages (PostgreSQL's
// `invalid input syntax for type integer: "7x"`, MySQL's `Incorrect datetime value: '...' for
// column ...`, asyncpg's `invalid input for query argument $1: '7x' (...)`, Python's own
// `invalid literal for int() with base 10: '7x'`), and name the schema's objects in quotes
// too (`column "c"`, `for key 'k'`, `type 'str'`). One rule tells them apart: a quoted text
// is a name when the word before it says what it names (column, key, constraint, table ...),
// and a value otherwise, replaced by ***. A value runs to the last quote that ends a word
// before the next name, so a value holding quotes of its own is masked whole.

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;  // a letter of another script, in UTF-8
}

bool quote_char(char c) { return c == '\'' || c == '"'; }

// The word that names what a quoted text after it is: a name of the schema, never a value.
bool name_word(std::string_view word) {
    static constexpr std::string_view kNames[] = {
        "column",    "columns",   "key",       "constraint", "table",     "relation",  "type",
        "function",  "index",     "field",     "schema",     "database",  "sequence",  "trigger",
        "view",      "class",     "encoding",  "operator",   "domain",    "role",      "collation",
        "extension", "partition", "savepoint", "cursor",     "procedure", "attribute", "parameter",
        "module",    "setting",   "option",    "tablespace", "statement", "portal"};
    std::string lower(word);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string_view name : kNames)
        if (lower == name) return true;
    return false;
}

// Whether the quote at `at` opens a quoted text: it starts the text or follows no word
// character (the apostrophe of "doesn't" opens nothing).
bool opens(std::string_view s, size_t at) { return at == 0 || !word_char(s[at - 1]); }

// Whether the quote at `at` can close a quoted text: no word character follows it.
bool closes(std::string_view s, size_t at) { return at + 1 == s.size() || !word_char(s[at + 1]); }

// Whether the quoted text opening at `at` is a name: the word before it names what it is.
bool opens_name(std::string_view s, size_t at) {
    size_t end = at;
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    size_t start = end;
    while (start > 0 && word_char(s[start - 1])) --start;
    return end > start && name_word(s.substr(start, end - start));
}

// `s` with the quoted values masked, the quoted names kept.
std::string mask_quoted(std::string_view s) {
    std::vector<size_t> names;  // where quoted names open
    for (size_t i = 0; i < s.size(); ++i)
        if (quote_char(s[i]) && opens(s, i) && opens_name(s, i)) names.push_back(i);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (!quote_char(c) || !opens(s, i)) {
            out += c;
            ++i;
            continue;
        }
        auto next_name = std::upper_bound(names.begin(), names.end(), i);
        if (std::binary_search(names.begin(), names.end(), i)) {
            size_t close = i + 1;
            while (close < s.size() && !(s[close] == c && closes(s, close))) ++close;
            size_t end = std::min(close + 1, s.size());
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        size_t limit = next_name == names.end() ? s.size() : *next_name;
        size_t close = std::string_view::npos;
        for (size_t j = limit; j-- > i + 1;) {
            if (s[j] == c && closes(s, j)) {
                close = j;
                break;
            }
        }
        if (close == std::string_view::npos) {
            // not closed before the next name (a value cut short): masked up to it
            out += c;
            out += "***";
            i = limit;
            continue;
        }
        // Python's "'str' object ...": a type's name
        if (s.substr(close + 1).rfind(" object", 0) == 0) {
            out.append(s.substr(i, close + 1 - i));
        } else {
            out += c;
            out += "***";
            out += c;
        }
        i = close + 1;
    }
    return out;
}

// Where the Python representation of a value that starts at `from` ends: before the " ("
// that follows it outside quotes and brackets; the end of `s` when there is none.
size_t repr_end(std::string_view s, size_t from) {
    int depth = 0;
    char quote = 0;
    for (size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == '\\')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (c == ' ' && depth <= 0 && i + 1 < s.size() && s[i + 1] == '(') {
            return i;
        }
    }
    return s.size();
}

// A driver's message without the values it quotes. asyncpg writes the argument it could not
// encode unquoted, as Python shows it, before the reason in brackets: "... query argument $1:
// ['7x'] (reason)"; `reason`, when known, is that reason's text.
std::string mask_message(std::string_view s, const std::string& reason) {
    const std::string_view argument = "query argument $";
    size_t at = s.find(argument);
    if (at != std::string_view::npos) {
        size_t colon = s.find(": ", at + argument.size());
        if (colon != std::string_view::npos) {
            size_t from = colon + 2;
            size_t end = s.size();
            std::string tail = " (" + reason + ")";
            if (!reason.empty() && s.size() >= from + tail.size() && s.substr(s.size() - tail.size()) == tail)
                end = s.size() - tail.size();
            else
                end = repr_end(s, from);
            return mask_quoted(s.substr(0, from)) + "***" + mask_quoted(s.substr(end));
        }
    }
    return mask_quoted(s);
}

// PostgreSQL's CONTEXT without values: the line of a JSON or COPY input it quotes ("JSON
// data, line 1: {...", "COPY t, line 3, column c: ...") is masked after its colon.
std::string mask_context(std::string_view context) {
    std::string out;
    size_t at = 0;
    while (at <= context.size()) {
        size_t end = context.find('\n', at);
        if (end == std::string_view::npos) end = context.size();
        std::string_view line = context.substr(at, end - at);
        size_t mark = line.find(", line ");
        size_t colon = mark == std::string_view::npos ? mark : line.find(": ", mark);
        if (!out.empty() || at > 0) out += '\n';
        if (colon != std::string_view::npos && colon + 2 < line.size()) {
            out += mask_quoted(line.substr(0, colon + 2));
            out += "***";
        } else {
            out += mask_quoted(line);
        }
        at = end + 1;
    }
    return out;
}

bool starts_with_text(std::string_view text, std::string_view head) { return text.rfind(head, 0) == 0; }

// `text` without PostgreSQL's detail lines, which quote the row; `masked`: its other lines
// without the values they quote.
std::string lines_without_values(std::string_view text, bool masked) {
    std::string out;
    size_t at = 0;
    bool first = true;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        size_t lead = line.find_first_not_of(' ');
        std::string_view body = lead == std::string_view::npos ? std::string_view() : line.substr(lead);
        if (starts_with_text(body, "DETAIL:")) continue;
        if (!first) out += '\n';
        first = false;
        if (!masked)
            out.append(line);
        else
            out += starts_with_text(body, "CONTEXT:") ? mask_context(line) : mask_quoted(line);
    }
    return out;
}

// A message of lines of unknown origin without values: the detail lines left out, the
// values the others quote masked.
std::string mask_lines(std::string_view text) { return lines_without_values(text, true); }

std::string without_detail(std::string_view text) { return lines_without_values(text, false); }

std::string text_of(py::handle value) {
    if (!value || value.is_none()) return {};
    PyObject* text = PyObject_Str(value.ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return utf8_of(py::reinterpret_steal<py::object>(text));
}

std::string repr_of(const py::object& value) {
    PyObject* text = PyObject_Repr(value.ptr());
    if (text == nullptr) {
        PyErr_Clear();
        return {};
    }
    return utf8_of(py::reinterpret_steal<py::object>(text));
}

py::object first_arg(py::handle error) {
    py::object args = attr_or_none(error, "args");
    if (!PyTuple_Check(args.ptr()) || PyTuple_GET_SIZE(args.ptr()) == 0) return py::none();
    return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 0));
}

py::object cause_of(py::handle error) {
    if (!error || !PyExceptionInstance_Check(error.ptr())) return py::none();
    PyObject* cause = PyException_GetCause(error.ptr());
    return cause ? py::reinterpret_steal<py::object>(cause) : py::object(py::none());
}

// A server error of PostgreSQL without values: its primary message masked, its detail left
// out, its hint and context (where `shown`, the driver's text, has them) masked.
std::string postgresql_text(const std::string& shown, const std::string& primary, const std::string& reason,
                            py::handle hint, py::handle context) {
    std::string out = mask_message(primary, reason);
    std::string hint_text = text_of(hint), context_text = text_of(context);
    if (!hint_text.empty() && shown.find("\nHINT:  ") != std::string::npos)
        out += "\nHINT:  " + mask_quoted(hint_text);
    if (!context_text.empty() && shown.find("\nCONTEXT:  ") != std::string::npos)
        out += "\nCONTEXT:  " + mask_context(context_text);
    return out;
}

// The text the driver's error `orig` shows inside str(error), and the same without values.
std::pair<std::string, std::string> driver_text(py::handle orig) {
    py::object args = attr_or_none(orig, "args");
    // MySQL's drivers: (errno, message), shown as the tuple, its message by its repr
    if (PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) >= 2 &&
        PyLong_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0)) &&
        PyUnicode_Check(PyTuple_GET_ITEM(args.ptr(), 1))) {
        py::object message = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), 1));
        return {repr_of(message), repr_of(str_from(mask_quoted(utf8_of(message))))};
    }
    // asyncpg through SQLAlchemy's adapter: the adapter's error is raised from asyncpg's, whose
    // text it shows; a value asyncpg could not encode is raised from the encoder's error
    py::object cause = cause_of(orig);
    if (!cause.is_none() && PyUnicode_Check(first_arg(cause).ptr()) &&
        starts_with_text(utf8_of(attr_or_none(py::type::handle_of(cause), "__module__")), "asyncpg")) {
        std::string shown = text_of(cause);
        std::string reason = text_of(cause_of(cause));
        return {shown, postgresql_text(shown, utf8_of(first_arg(cause)), reason, attr_or_none(cause, "hint"),
                                       py::none())};
    }
    std::string shown = text_of(orig);
    // psycopg (and psycopg2): the server's fields
    py::object diag = attr_or_none(orig, "diag");
    std::string primary = utf8_of(attr_or_none(diag, "message_primary"));
    if (!primary.empty() && starts_with_text(shown, primary))
        return {shown, postgresql_text(shown, primary, std::string(), attr_or_none(diag, "message_hint"),
                                       attr_or_none(diag, "context"))};
    return {shown, mask_lines(shown)};
}

// Whether `error` was raised inside the database layer, SQLAlchemy or a driver (its innermost
// frame is theirs), as a date-time SQLAlchemy can't read from a row is: its text may quote
// the value.
bool raised_by_database_layer(py::handle error) {
    if (!PyExceptionInstance_Check(error.ptr())) return false;
    PyObject* tb = PyException_GetTraceback(error.ptr());
    if (tb == nullptr) return false;
    py::object held = py::reinterpret_steal<py::object>(tb);
    auto* last = reinterpret_cast<PyTracebackObject*>(tb);
    while (last->tb_next != nullptr) last = last->tb_next;
    PyObject* globals = last->tb_frame ? PyFrame_GetGlobals(last->tb_frame) : nullptr;
    if (globals == nullptr) return false;
    py::object frame_globals = py::reinterpret_steal<py::object>(globals);
    PyObject* name = PyDict_GetItemString(globals, "__name__");
    std::string module = name ? utf8_of(name) : std::string();
    std::string_view top = std::string_view(module).substr(0, module.find('.'));
    for (std::string_view layer : {"sqlalchemy", "asyncpg", "psycopg", "psycopg2", "pymysql", "aiomysql",
                                   "aiosqlite", "sqlite3", "sqlmodel"})
        if (top == layer) return true;
    return false;
}

}  // namespace

py::object db_error_valueless(py::handle error) {
    py::object full = steal(PyObject_Str(error.ptr()));
    static Cached statement_error{"sqlalchemy.exc", "StatementError"};
    if (!is_instance(error, statement_error())) {
        if (!raised_by_database_layer(error)) return full;
        std::string text = utf8_of(full);
        return text.empty() ? full : str_from(mask_lines(text));
    }
    std::string text = utf8_of(full);
    if (text.empty()) return full;
    // the driver's message, then "[SQL: ...]", "[parameters: ...]" and the background link
    size_t sql = text.find("\n[SQL: ");
    std::string message = text.substr(0, sql);
    std::string rest = sql == std::string::npos ? std::string() : text.substr(sql);
    py::object orig = attr_or_none(error, "orig");
    if (attr_or_none(error, "statement").is_none()) {
        // No statement ran (an error while connecting): the driver quotes no value of a
        // request or row, but a host or a name worth keeping; only detail lines go.
        message = without_detail(message);
    } else {
        auto [shown, masked] = orig.is_none() ? std::pair<std::string, std::string>() : driver_text(orig);
        size_t at = shown.empty() ? std::string::npos : message.find(shown);
        if (at != std::string::npos)
            message = message.substr(0, at) + masked + message.substr(at + shown.size());
        else
            message = mask_lines(message);
    }
    // the bound values, where an engine does not hide them itself
    std::string kept;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('\n', at + 1);
        if (end == std::string::npos) end = rest.size();
        std::string_view line = std::string_view(rest).substr(at, end - at);
        if (!starts_with_text(line, "\n[parameters: ")) kept.append(line);
        at = end;
    }
    return str_from(message + kept);
}

py::object db_error_text(py::handle error) {
    DbFault fault = classify_db_error(error);
    static Cached statement_error{"sqlalchemy.exc", "StatementError"};
    if (fault.kind == DbFaultKind::none && !is_instance(error, statement_error()))
        return db_error_valueless(error);
    std::string text = utf8_of(db_error_valueless(error));
    std::string note;
    if (!fault.sqlstate.empty()) note += "SQLSTATE " + fault.sqlstate;
    if (fault.code != 0)
        note += (note.empty() ? "" : ", ") + std::string("code ") + std::to_string(fault.code);
    if (!fault.constraint.empty())
        note += (note.empty() ? "" : ", ") + std::string("constraint ") + fault.constraint;
    if (!note.empty()) {
        size_t end = text.find('\n');
        text.insert(end == std::string::npos ? text.size() : end, " [" + note + "]");
    }
    return str_from(text);
}

}  // namespace interop
