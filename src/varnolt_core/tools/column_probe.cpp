// Column probes used when fetched rows are shaped into plain mappings: which fields a
// model class has (and which of them carry a given SQL column type), and the rewrite of
// an ISO 8601 date-time text into "YYYY-MM-DD HH:MM:SS". Also the one rule for values that
// come from a request and are bound to a column: what the column can hold.
#include <interop/interop.hpp>
#include <interop/module_init.hpp>
#include <interop/value_check.hpp>

#include <Python.h>
#include <datetime.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>

namespace py = pybind11;
using interop::arg;

namespace {

interop::ModuleGlobals globals;  // read when used: `re` may be replaced

// Appends `item` to `list` unless an equal item is already there.
void append_unique(py::handle list, py::handle item) {
    if (!interop::contains(list, item) && PyList_Append(list.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

py::object get_class_fields_with_sa_type(interop::Args& a) {
    py::handle model_class = a[0];
    py::handle sa_type = a[1];
    py::list fields;
    py::list sa_type_fields;

    PyObject* n_sa_type = interop::intern("sa_type");

    py::object mro = interop::attr(model_class, "__mro__");
    for (py::handle klass : mro) {
        py::object name = interop::attr(klass, "__name__");
        if (PyUnicode_Check(name.ptr()) &&
            (PyUnicode_CompareWithASCIIString(name.ptr(), "SQLModel") == 0 ||
             PyUnicode_CompareWithASCIIString(name.ptr(), "BaseModel") == 0)) {
            break;
        }
        if (!interop::has_attr(klass, "metadata")) continue;

        py::object model_fields = interop::attr(klass, "model_fields");
        auto visit = [&](PyObject* field_name, PyObject* declaration) {
            append_unique(fields, field_name);
            PyObject* declared = nullptr;
            if (_PyObject_LookupAttr(declaration, n_sa_type, &declared) < 0) throw py::error_already_set();
            if (!declared) declared = Py_NewRef(Py_None);
            py::object declared_obj = py::reinterpret_steal<py::object>(declared);
            py::object equal = py::reinterpret_steal<py::object>(
                PyObject_RichCompare(declared, sa_type.ptr(), Py_EQ));
            if (!equal) throw py::error_already_set();
            if (interop::truthy(equal)) append_unique(sa_type_fields, field_name);
        };
        if (PyDict_CheckExact(model_fields.ptr())) {
            PyObject* dict = model_fields.ptr();
            Py_ssize_t size = PyDict_GET_SIZE(dict);
            Py_ssize_t pos = 0;
            PyObject *key, *value;
            while (PyDict_Next(dict, &pos, &key, &value)) {
                py::object k = py::reinterpret_borrow<py::object>(key);  // kept alive across
                py::object v = py::reinterpret_borrow<py::object>(value);  // Python callbacks
                visit(key, value);
                if (PyDict_GET_SIZE(dict) != size) {
                    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                    throw py::error_already_set();
                }
            }
        } else {
            py::object items = interop::attr(model_fields, "items")();
            for (py::handle entry : items) {
                py::tuple pair = py::reinterpret_steal<py::tuple>(PySequence_Tuple(entry.ptr()));
                if (!pair) throw py::error_already_set();
                Py_ssize_t n = PyTuple_GET_SIZE(pair.ptr());
                if (n < 2) {
                    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", n);
                    throw py::error_already_set();
                }
                if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
                visit(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
            }
        }
    }
    return py::make_tuple(fields, sa_type_fields);
}

// The pattern ^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}) with the host's `\d`,
// i.e. any Unicode decimal digit (what the regular-expression module accepts).
constexpr int kPrefixLength = 19;
constexpr char kShape[] = "dddd-dd-ddTdd:dd:dd";

py::object convert_datetime_iso_to_standard(interop::Args& a) {
    PyObject* text = a[0].ptr();
    if (!PyUnicode_Check(text)) {
        // Let the regular-expression module refuse it with its own error.
        globals("re").attr("match")(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))", a[0]);
        throw py::type_error("expected string");  // not reached: re.match refuses non-text
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    bool matched = length >= kPrefixLength;
    if (matched) {
        int kind = PyUnicode_KIND(text);
        const void* data = PyUnicode_DATA(text);
        for (int i = 0; i < kPrefixLength && matched; ++i) {
            Py_UCS4 ch = PyUnicode_READ(kind, data, i);
            char want = kShape[i];
            matched = want == 'd' ? Py_UNICODE_ISDECIMAL(ch) : ch == static_cast<Py_UCS4>(want);
        }
    }
    if (!matched) {
        py::object shown = py::reinterpret_steal<py::object>(PyObject_Format(text, nullptr));
        if (!shown) throw py::error_already_set();
        py::str message = py::str("无法解析时间格式: ") + py::str(shown);
        PyErr_SetObject(PyExc_ValueError, message.ptr());
        throw py::error_already_set();
    }
    if (PyUnicode_IS_ASCII(text)) {
        const char* s = reinterpret_cast<const char*>(PyUnicode_DATA(text));
        char out[kPrefixLength];
        std::memcpy(out, s, kPrefixLength);
        out[10] = ' ';
        return py::reinterpret_steal<py::object>(PyUnicode_FromStringAndSize(out, kPrefixLength));
    }
    // Other scripts' digits are copied as written.
    py::object head = py::reinterpret_steal<py::object>(PyUnicode_Substring(text, 0, 10));
    py::object tail = py::reinterpret_steal<py::object>(PyUnicode_Substring(text, 11, kPrefixLength));
    if (!head || !tail) throw py::error_already_set();
    return py::str(head) + py::str(" ") + py::str(tail);
}

// ---------------------------------------------------------------------------------------
// What a column can hold
// ---------------------------------------------------------------------------------------
//
// Values that a request brings to a column (a created or updated field, a key in a path, a
// condition's value) are checked here, once for every caller, before a driver sees them:
// a value the column can't hold is the caller's mistake (a 422 naming the field), not a
// database error. The rule, by the column's SQL type:
//
// - integers: within the column's range on the database at hand. SQLite keeps every
//   integer in 64 bits; elsewhere SmallInteger is 16 bits, BigInteger 64 and any other
//   Integer 32, and MySQL/MariaDB also have TINYINT (8 bits) and MEDIUMINT (24), each
//   signed or UNSIGNED (0 to 2^bits - 1). With the database unknown, the signed 64 bits
//   every database shares. A float or a decimal is taken when it is an integer (1.0 is 1)
//   and refused with a fraction (1.5), never cut; true and false are no integers. The
//   elements of an array of integers (PostgreSQL's integer[]) likewise.
// - Numeric(precision, scale) (not Float), a value to store: rounded half away from zero to
//   the scale, as the databases store it, and then no more than precision - scale digits
//   before the point; not a NaN or an infinity. A value to compare is left as it is: a
//   condition compares the number as written, as SQL compares the same literal.
// - a float: no nonzero number the column would keep as 0 (1e-400; for a single-precision
//   column 1.5e-300 too), which the databases store as 0 or refuse, in a value to store as
//   in one to compare. A single-precision float (MySQL/MariaDB's FLOAT, PostgreSQL's real),
//   a value to store: also none beyond a 4-byte float's range (1e300), which the databases
//   refuse; of the column type column_types.SingleFloat, which binds the 4-byte float nearest
//   to a value, none whose nearest 4-byte float is infinite (3.4028235e38 is the largest
//   float, 3.5e38 is refused). Any finite value fits a double, SQLite's REAL included.
// - MySQL/MariaDB's YEAR: an integer (by the rule of integers) from 0 to 2155, sent as a
//   number so that 0 is the year 0000 (the text '0' would be 2000); within that range the
//   database reads the rest as it reads them in SQL (1 to 99 as two-digit years).
// - a column of no declared type (SQLite's, SQLAlchemy's NullType): a text, a number or a
//   boolean, no list or mapping; on SQLite a number as SQLite reads the same literal (a
//   decimal as a float, an integer beyond 64 bits as a float).
// - text: no NUL character on PostgreSQL, which can't store one; a value to store (not one to
//   compare), on PostgreSQL, MySQL and MariaDB, no more characters than a declared length, and on MySQL/MariaDB no more UTF-8
//   bytes than a TEXT (65,535), TINYTEXT or MEDIUMTEXT holds. SQLite keeps any text.
// - DateTime without time zone: a value with a UTC offset is converted to the server's
//   local time, which is how such a column is stamped here (datetime.now), and stored
//   without the offset; on every database, so a time means the same instant everywhere.
// - Time with time zone: a value without an offset takes the server's local offset. Time
//   without time zone: a value's offset is dropped, as PostgreSQL and MariaDB read a time of
//   day with one ('10:11:12+02:00' is 10:11:12 there).
// - MySQL/MariaDB's BIT(n): a number from 0 to 2^n - 1, the value the column holds as read.
// - MySQL/MariaDB's SET, a value to store: its members joined by commas, in any order and
//   letter case, each any number of times ('' is the empty set), as the database takes them.
// - a column held as the database's own text (column_types.DbText): no NUL character on
//   PostgreSQL; what else the text may be, the column's type judges when it reads it.
//
// Anything else passes unchanged: the value's type is already the column's (the input
// schemas and the condition conversion see to that) or the column type is one the rule
// doesn't know.

interop::Cached sa_integer{"sqlalchemy", "Integer"};
interop::Cached sa_small_integer{"sqlalchemy", "SmallInteger"};
interop::Cached sa_big_integer{"sqlalchemy", "BigInteger"};
interop::Cached sa_numeric{"sqlalchemy", "Numeric"};
interop::Cached sa_float{"sqlalchemy", "Float"};
interop::Cached sa_string{"sqlalchemy", "String"};
interop::Cached sa_text{"sqlalchemy", "Text"};
interop::Cached sa_datetime{"sqlalchemy", "DateTime"};
interop::Cached sa_time{"sqlalchemy", "Time"};
interop::Cached auto_string{"sqlmodel", "AutoString"};
interop::Cached decimal_type{"decimal", "Decimal"};
interop::Cached decimal_context{"decimal", "Context"};
interop::Cached round_half_up{"decimal", "ROUND_HALF_UP"};

[[noreturn]] void refuse(std::initializer_list<py::handle> parts) {
    interop::raise_value_error(interop::concat(parts));
}

// The integers an integer column holds on `dialect` (None: unknown): `bits` wide, signed or
// from 0. A value is compared as a C integer; the bounds become Python integers only for the
// refusal's text.
struct IntegerRange {
    int bits = 64;
    bool is_unsigned = false;
    unsigned long long most = 0;  // when not 0, the largest value (an unsigned range's)

    bool holds(PyObject* value) const {
        if (is_unsigned) {
            if (_PyLong_Sign(value) < 0) return false;
            const unsigned long long number = PyLong_AsUnsignedLongLong(value);
            if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
                PyErr_Clear();
                return false;
            }
            if (most != 0) return number <= most;
            return bits == 64 || number <= (1ULL << bits) - 1;
        }
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return false;
        if (bits == 64) return true;
        const long long high = (1LL << (bits - 1)) - 1;
        return number >= -high - 1 && number <= high;
    }
    py::object low() const {
        if (is_unsigned) return py::int_(0);
        return py::int_(bits == 64 ? LLONG_MIN : -(1LL << (bits - 1)));
    }
    py::object high() const {
        if (is_unsigned && most != 0) return interop::steal(PyLong_FromUnsignedLongLong(most));
        if (is_unsigned) return interop::steal(PyLong_FromUnsignedLongLong(bits == 64 ? ULLONG_MAX : (1ULL << bits) - 1));
        return py::int_(bits == 64 ? LLONG_MAX : (1LL << (bits - 1)) - 1);
    }
};

IntegerRange integer_range(py::handle column_type, py::handle dialect) {
    static interop::Cached mysql_tinyint{"sqlalchemy.dialects.mysql", "TINYINT"};
    static interop::Cached mysql_mediumint{"sqlalchemy.dialects.mysql", "MEDIUMINT"};
    IntegerRange range;
    if (dialect.is_none() || interop::is_text(dialect, "sqlite")) return range;
    range.bits = 32;
    if (interop::is_instance(column_type, sa_big_integer())) range.bits = 64;
    if (interop::is_instance(column_type, sa_small_integer())) range.bits = 16;
    if (interop::is_text(dialect, "mysql") || interop::is_text(dialect, "mariadb")) {
        if (interop::is_instance(column_type, mysql_tinyint())) range.bits = 8;
        if (interop::is_instance(column_type, mysql_mediumint())) range.bits = 24;
        PyObject* flag = nullptr;  // the MySQL types' `unsigned`
        if (_PyObject_LookupAttr(column_type.ptr(), interop::intern("unsigned"), &flag) < 0) {
            throw py::error_already_set();
        }
        range.is_unsigned = flag && interop::truthy(py::reinterpret_steal<py::object>(flag));
    }
    return range;
}

// `value` (an int, not a bool) when `range` holds it; refused otherwise.
py::object fit_integer(py::handle field, const IntegerRange& range, py::handle value) {
    if (range.holds(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    refuse({interop::format_of(field), interop::text(" 必须在 "), py::str(range.low()), interop::text(" 到 "),
            py::str(range.high()), interop::text(" 之间")});
}

py::object fit_decimal(py::handle field, py::handle column_type, py::handle value) {
    if (!interop::is_instance(value, decimal_type())) return py::reinterpret_borrow<py::object>(value);
    py::object precision = interop::attr(column_type, "precision");
    if (!PyLong_CheckExact(precision.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object scale_obj = interop::attr(column_type, "scale");
    const long p = PyLong_AsLong(precision.ptr());
    const long s = PyLong_CheckExact(scale_obj.ptr()) ? PyLong_AsLong(scale_obj.ptr()) : 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    auto too_wide = [&] {
        refuse({interop::format_of(field), interop::text(" 最多 "), py::str(py::int_(p)), interop::text(" 位数字，其中小数 "),
                py::str(py::int_(s)), interop::text(" 位")});
    };
    if (p <= 0 || s < 0 || s > p) return py::reinterpret_borrow<py::object>(value);
    if (!interop::truthy(interop::attr(value, "is_finite")())) too_wide();
    // digits before the point: adjusted() + 1 for a value of 1 or more
    auto integer_digits = [](py::handle d) -> long {
        if (!interop::truthy(d)) return 0;
        long adjusted = PyLong_AsLong(interop::attr(d, "adjusted")().ptr());
        if (adjusted == -1 && PyErr_Occurred()) throw py::error_already_set();
        return adjusted < 0 ? 0 : adjusted + 1;
    };
    if (integer_digits(value) > p - s) too_wide();  // before rounding, so the rounding stays small
    py::object context = interop::steal(PyObject_Call(decimal_context().ptr(), py::tuple().ptr(),
                                                      py::dict(py::arg("prec") = p + 2,
                                                               py::arg("rounding") = round_half_up())
                                                          .ptr()));
    py::object exponent = interop::attr(decimal_type()(1), "scaleb")(-s);
    py::object rounded = interop::attr(value, "quantize")(exponent, py::arg("context") = context);
    if (integer_digits(rounded) > p - s) too_wide();
    return rounded;
}

// Digits before or after the point of the farthest decimal a condition compares with: a
// database reads the number in its plain form (MySQL's driver writes it so), which an
// exponent alone (1e-999999999) could make as long as it says.
constexpr long kMostComparedPlaces = 1000;

// `number` (an int or a decimal) as the float SQLite reads the same literal as; one beyond a
// double's range (an int raises, a decimal becomes an infinity) is refused, as infinities are,
// naming the field.
py::object sqlite_float(py::handle field, py::handle number) {
    PyObject* real = PyNumber_Float(number.ptr());
    if (real == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
    } else if (std::isfinite(PyFloat_AS_DOUBLE(real))) {
        return interop::steal(real);
    } else {
        Py_DECREF(real);
    }
    refuse({interop::format_of(field), interop::text(" 超出双精度浮点数的范围")});
}

// A decimal to compare with a decimal column, as the database at hand reads the same literal:
// the number itself, but on SQLite, which keeps such a column's values as integers and
// floats and has no decimals, an integer written without a point or an exponent (5) is the
// integer it is when 64 bits hold it, and any other number a float (4.995, 5.0, 5e1).
py::object compared_decimal(py::handle field, py::handle value, py::handle dialect) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    const bool integer = PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
    if (!integer && !interop::is_instance(value, decimal_type())) return same;
    if (!integer && interop::truthy(interop::attr(value, "is_finite")())) {
        // the last digit's place, and the first's
        const long long exponent =
            PyLong_AsLongLong(interop::attr(interop::attr(value, "as_tuple")(), "exponent").ptr());
        if (exponent == -1 && PyErr_Occurred()) throw py::error_already_set();
        const long long adjusted = PyLong_AsLongLong(interop::attr(value, "adjusted")().ptr());
        if (adjusted == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (adjusted >= kMostComparedPlaces || exponent < -kMostComparedPlaces)
            refuse({interop::format_of(field), interop::text(" 的值超出可比较的范围（小数点前后最多 1000 位）")});
    }
    if (dialect.is_none() || !interop::is_text(dialect, "sqlite")) return same;
    py::object whole = same;
    if (!integer) {
        py::object exponent = interop::attr(interop::attr(value, "as_tuple")(), "exponent");
        if (!PyLong_CheckExact(exponent.ptr()) || _PyLong_Sign(exponent.ptr()) != 0)
            return sqlite_float(field, value);
        whole = interop::steal(PyNumber_Long(value.ptr()));
    }
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 ? whole : sqlite_float(field, whole);
}

// The most bytes a MySQL/MariaDB text type without a declared length holds (TINYTEXT,
// TEXT, MEDIUMTEXT), 0 for any other type (LONGTEXT's 4 GiB is left to the server).
Py_ssize_t mysql_text_bytes(py::handle column_type) {
    static interop::Cached tinytext{"sqlalchemy.dialects.mysql", "TINYTEXT"};
    static interop::Cached mediumtext{"sqlalchemy.dialects.mysql", "MEDIUMTEXT"};
    static interop::Cached longtext{"sqlalchemy.dialects.mysql", "LONGTEXT"};
    if (interop::is_instance(column_type, tinytext())) return 255;
    if (interop::is_instance(column_type, mediumtext())) return 16777215;
    if (interop::is_instance(column_type, longtext())) return 0;
    if (interop::is_instance(column_type, sa_text())) return 65535;
    return 0;
}

void fit_text(py::handle field, py::handle column_type, py::handle value, py::handle dialect, bool stored) {
    if (!PyUnicode_Check(value.ptr()) || dialect.is_none()) return;
    const bool postgresql = interop::is_text(dialect, "postgresql");
    const bool mysql = interop::is_text(dialect, "mysql") || interop::is_text(dialect, "mariadb");
    if (!postgresql && !mysql) return;  // SQLite keeps any text in any column
    if (postgresql) {
        const Py_ssize_t at = PyUnicode_FindChar(value.ptr(), 0, 0, PyUnicode_GET_LENGTH(value.ptr()), 1);
        if (at == -2) throw py::error_already_set();
        if (at >= 0) refuse({interop::format_of(field), interop::text(" 不能包含 NUL 字符")});
    }
    // lengths bound what is stored; a condition may compare with a longer text (or pattern)
    if (!stored) return;
    // a declared length counts characters, on both databases
    py::object length = interop::attr(column_type, "length");
    if (PyLong_CheckExact(length.ptr())) {
        const long long most = PyLong_AsLongLong(length.ptr());
        if (most == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (most >= 0 && PyUnicode_GET_LENGTH(value.ptr()) > most)
            refuse({interop::format_of(field), interop::text(" 最多 "), py::str(length), interop::text(" 个字符")});
        return;
    }
    // MySQL's TEXT types count bytes of UTF-8
    const Py_ssize_t bytes = mysql ? mysql_text_bytes(column_type) : 0;
    if (bytes == 0 || PyUnicode_GET_LENGTH(value.ptr()) * 4 <= bytes) return;
    Py_ssize_t size = 0;
    if (PyUnicode_AsUTF8AndSize(value.ptr(), &size) == nullptr) {
        PyErr_Clear();  // a lone surrogate: refused before the column is looked at
        return;
    }
    if (size > bytes)
        refuse({interop::format_of(field), interop::text(" 最多 "), py::str(py::int_(bytes)), interop::text(" 字节")});
}

py::object fit_datetime(py::handle field, py::handle column_type, py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (!PyDateTime_Check(value.ptr())) return same;
    if (interop::truthy(interop::attr(column_type, "timezone"))) return same;
    if (interop::attr(value, "utcoffset")().is_none()) return same;
    try {
        py::object local = interop::attr(value, "astimezone")();
        return interop::attr(local, "replace")(py::arg("tzinfo") = py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        refuse({interop::format_of(field), interop::text(" 超出可表示的时间范围")});
    }
}

// A time of day for a column with a time zone (timetz): a value without an offset takes the
// server's local offset of now, as a stamp of the service would (the drivers can't bind a
// time without one there). For a column without one, a value's offset is dropped.
py::object fit_time(py::handle column_type, py::handle value) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (!PyTime_Check(value.ptr())) return same;
    const bool has_offset = !interop::attr(value, "utcoffset")().is_none();
    if (!interop::truthy(interop::attr(column_type, "timezone"))) {
        // a time of day without time zone: the offset says nothing the column keeps
        return has_offset ? interop::attr(value, "replace")(py::arg("tzinfo") = py::none()) : same;
    }
    if (has_offset) return same;
    static interop::Cached datetime_type{"datetime", "datetime"};
    py::object local = interop::attr(interop::attr(datetime_type(), "now")(), "astimezone")();
    return interop::attr(value, "replace")(py::arg("tzinfo") = interop::attr(local, "tzinfo"));
}

// Whether a float column of `column_type` holds 4-byte floats on `dialect`: MySQL/MariaDB's
// FLOAT (up to 24 bits of precision; FLOAT(M, D) too), PostgreSQL's REAL, and on both a
// generic Float declared with up to 24 bits and column_types.SingleFloat. A Float without
// precision is left alone: a model names it for a DOUBLE column as well.
bool single_precision(py::handle column_type, py::handle dialect) {
    static interop::Cached sa_double{"sqlalchemy", "Double"};
    static interop::Cached sa_real{"sqlalchemy", "REAL"};
    static interop::Cached mysql_float{"sqlalchemy.dialects.mysql", "FLOAT"};
    if (dialect.is_none() || interop::is_instance(column_type, sa_double())) return false;
    const bool mysql = interop::is_text(dialect, "mysql") || interop::is_text(dialect, "mariadb");
    const bool postgresql = interop::is_text(dialect, "postgresql");
    if (!mysql && !postgresql) return false;
    if (interop::is_instance(column_type, globals("SingleFloat"))) return true;
    py::object precision = interop::attr(column_type, "precision");
    const bool declared = PyLong_CheckExact(precision.ptr());
    const long bits = declared ? PyLong_AsLong(precision.ptr()) : 0;
    if (bits == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (mysql && interop::is_instance(column_type, mysql_float())) return !declared || bits <= 24;
    if (postgresql && interop::is_instance(column_type, sa_real())) return true;
    if (interop::is_instance(column_type, sa_real())) return false;  // MySQL's REAL is a DOUBLE
    return declared && bits <= 24;
}

// Refuses `value` (a number) when a float column (`single`: of 4-byte floats) would keep it as
// 0 though it is not 0, and, for a value to store, when a 4-byte float can't hold it: beyond
// the largest one, or (`nearest`: the column binds the 4-byte float nearest to the value)
// when the nearest is infinite.
void fit_float(py::handle field, py::handle value, bool single, bool nearest, bool stored) {
    auto refused = [&] {
        refuse({interop::format_of(field),
                interop::text(single ? " 超出单精度浮点数的范围" : " 超出双精度浮点数的范围")});
    };
    if (interop::underflows(value, single)) refused();
    if (!single || !stored) return;
    double number;
    if (PyFloat_Check(value.ptr())) {
        number = PyFloat_AS_DOUBLE(value.ptr());
    } else if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        number = PyLong_AsDouble(value.ptr());
        if (number == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
            PyErr_Clear();
            number = HUGE_VAL;
        }
    } else {
        return;
    }
    if (!std::isfinite(number)) return;  // NaN and the infinities are refused before this rule
    if (nearest ? std::isinf(static_cast<float>(number)) : std::fabs(number) > FLT_MAX) refused();
}

// An integer for an integer column: `value` itself when it is an int, the integer a float or
// a decimal without a fraction stands for; refused for true and false and for a number with
// a fraction. `what` (text, "qty " or "qtys 的元素") names the field, or its array's
// elements, at the head of the refusal. Other
// values (a text, say) are returned as they are, for the driver to judge.
py::object integer_value(py::handle value, py::handle what) {
    auto refused = [&](const char* why) { refuse({what, interop::text(why)}); };
    if (PyBool_Check(value.ptr())) refused("必须是整数，不能是 true 或 false");
    if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object whole;
    switch (interop::whole_number(value, whole)) {
        case interop::Whole::integer: return whole;
        case interop::Whole::fraction: refused("必须是整数，不能有小数部分"); break;
        case interop::Whole::too_large: refused("超出整数的范围"); break;
        case interop::Whole::other: break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

// Whether `column_type` is an array whose items are integers (PostgreSQL's integer[]).
bool integer_array(py::handle column_type) {
    static interop::Cached sa_array{"sqlalchemy", "ARRAY"};
    if (!interop::is_instance(column_type, sa_array())) return false;
    return interop::is_instance(interop::attr(column_type, "item_type"), sa_integer());
}

// The integers a MySQL/MariaDB BIT(n) column holds: 0 to 2^n - 1 (BIT alone is BIT(1)).
IntegerRange bit_range(py::handle column_type) {
    py::object length = interop::attr(column_type, "length");
    long bits = PyLong_CheckExact(length.ptr()) ? PyLong_AsLong(length.ptr()) : 1;
    if (bits == -1 && PyErr_Occurred()) throw py::error_already_set();
    IntegerRange range;
    range.bits = bits < 1 ? 1 : bits > 64 ? 64 : static_cast<int>(bits);
    range.is_unsigned = true;
    return range;
}

// A SET member as the database matches a value's parts to the column's members: trailing
// blanks dropped, letter case folded.
py::object folded(py::handle text) {
    py::object trimmed = interop::attr(text, "rstrip")(py::str(" "));
    return interop::attr(trimmed, "casefold")();
}

// The members of a SET column (its type's `values`), folded.
py::object set_members(py::handle column_type) {
    py::set members;
    for (py::handle member : interop::attr(column_type, "values")) {
        if (PyUnicode_Check(member.ptr()) && PySet_Add(members.ptr(), folded(member).ptr()) < 0)
            throw py::error_already_set();
    }
    return members;
}

// Refuses `value`, naming the column's members, unless every comma-separated part of it is
// one of `members` (set_members). Texts only: the model's field type sees to that.
void fit_set(py::handle field, py::handle column_type, py::handle members, py::handle value) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) return;  // '': no member
    py::object parts = interop::attr(value, "split")(py::str(","));
    for (py::handle part : parts) {
        const int found = PySet_Contains(members.ptr(), folded(part).ptr());
        if (found < 0) throw py::error_already_set();
        if (found) continue;
        py::object names = interop::attr(py::str(", "), "join")(interop::attr(column_type, "values"));
        refuse({interop::format_of(field), interop::text(" 只能是这些成员的组合（以逗号分隔）: "), names});
    }
}

// The numbers a MySQL/MariaDB YEAR column is sent: 0 (0000) up to 2155, its last year.
IntegerRange year_range() {
    IntegerRange range;
    range.is_unsigned = true;
    range.most = 2155;
    return range;
}

// A value for a column of no declared type: a text, a number or a boolean, never a list or a
// mapping (no driver binds those as one value); on SQLite a number as SQLite reads the same
// literal: a decimal (1.5, 2.0, 1e3) is a float, an integer beyond 64 bits too.
py::object untyped_value(py::handle field, py::handle value, py::handle dialect) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (PyList_Check(value.ptr()) || PyDict_Check(value.ptr()) || PyTuple_Check(value.ptr()))
        refuse({interop::format_of(field), interop::text(" 只能是文本、数字或布尔值")});
    if (dialect.is_none() || !interop::is_text(dialect, "sqlite")) return same;
    if (PyLong_Check(value.ptr())) {
        if (PyBool_Check(value.ptr())) return same;
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        return overflow == 0 ? same : sqlite_float(field, value);
    }
    if (interop::is_instance(value, decimal_type())) return sqlite_float(field, value);
    return same;
}

// Which part of the rule a column type falls under.
enum class ColumnKind {
    other,
    integer,
    integer_array,
    decimal,
    floating,
    text,
    datetime,
    time,
    bits,
    members,
    year,
    untyped,
    db_text
};

ColumnKind column_kind(py::handle column_type) {
    static interop::Cached mysql_bit{"sqlalchemy.dialects.mysql", "BIT"};
    static interop::Cached mysql_set{"sqlalchemy.dialects.mysql", "SET"};
    static interop::Cached mysql_year{"sqlalchemy.dialects.mysql", "YEAR"};
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    if (interop::is_instance(column_type, sa_integer())) return ColumnKind::integer;
    if (integer_array(column_type)) return ColumnKind::integer_array;
    if (interop::is_instance(column_type, sa_numeric()))
        return interop::is_instance(column_type, sa_float()) ? ColumnKind::floating : ColumnKind::decimal;
    if (interop::is_instance(column_type, sa_string()) || interop::is_instance(column_type, auto_string()))
        return interop::is_instance(column_type, mysql_set()) ? ColumnKind::members : ColumnKind::text;
    if (interop::is_instance(column_type, sa_datetime())) return ColumnKind::datetime;
    if (interop::is_instance(column_type, sa_time())) return ColumnKind::time;
    if (interop::is_instance(column_type, mysql_bit())) return ColumnKind::bits;
    if (interop::is_instance(column_type, mysql_year())) return ColumnKind::year;
    if (interop::is_instance(column_type, globals("DbText"))) return ColumnKind::db_text;
    if (interop::is_instance(column_type, globals("SingleFloat"))) return ColumnKind::floating;
    if (interop::is_instance(column_type, null_type())) return ColumnKind::untyped;
    return ColumnKind::other;
}

// The rule for the values bound to one column: what it needs of the column type is worked
// out once for all of them (the values of an IN list, say).
class ColumnFit {
public:
    ColumnFit(py::handle field, py::handle column_type, py::handle dialect, bool stored = false)
        : field_(field), column_type_(column_type), dialect_(dialect), kind_(column_kind(column_type)),
          stored_(stored) {}

    py::object operator()(py::handle value) {
        py::object same = py::reinterpret_borrow<py::object>(value);
        if (value.is_none()) return same;
        switch (kind_) {
            case ColumnKind::integer: {
                py::object number = integer_value(value, py::str(interop::format_of(field_)) + py::str(" "));
                if (!PyLong_Check(number.ptr())) return number;
                if (!range_) range_ = integer_range(column_type_, dialect_);
                return fit_integer(field_, *range_, number);
            }
            case ColumnKind::year: {
                py::object number = integer_value(value, py::str(interop::format_of(field_)) + py::str(" "));
                if (!PyLong_Check(number.ptr())) return number;
                if (!range_) range_ = year_range();
                return fit_integer(field_, *range_, number);
            }
            case ColumnKind::integer_array: return integer_items(value);
            case ColumnKind::decimal:
                // a condition compares the number as written: never rounded to the scale
                if (!stored_) return compared_decimal(field_, value, dialect_);
                return fit_decimal(field_, column_type_, value);
            case ColumnKind::floating:
                if (!single_) {
                    single_ = single_precision(column_type_, dialect_);
                    nearest_ = *single_ && interop::is_instance(column_type_, globals("SingleFloat"));
                }
                fit_float(field_, value, *single_, nearest_, stored_);
                return same;
            case ColumnKind::untyped: return untyped_value(field_, value, dialect_);
            case ColumnKind::text: fit_text(field_, column_type_, value, dialect_, stored_); return same;
            case ColumnKind::datetime: return fit_datetime(field_, column_type_, value);
            case ColumnKind::time: return fit_time(column_type_, value);
            case ColumnKind::bits:
                if (!PyLong_Check(value.ptr())) return same;
                if (PyBool_Check(value.ptr())) return py::int_(value.ptr() == Py_True ? 1 : 0);
                if (!range_) range_ = bit_range(column_type_);
                return fit_integer(field_, *range_, value);
            case ColumnKind::members:
                // a condition compares the column's text, as SQL does; a value to store is
                // made of the column's members
                if (!stored_) return same;
                if (!members_) members_ = set_members(column_type_);
                fit_set(field_, column_type_, members_, value);
                return same;
            case ColumnKind::db_text:
                // no length of its own: the type reads the text
                fit_text(field_, column_type_, value, dialect_, false);
                return same;
            case ColumnKind::other: break;
        }
        return same;
    }

private:
    // The items of an array of integers (a list, of lists for more dimensions), each an integer
    // of the items' type or null: a new list where an item changed, the value itself otherwise.
    py::object integer_items(py::handle value) {
        py::object same = py::reinterpret_borrow<py::object>(value);
        if (!PyList_Check(value.ptr())) return same;
        interop::DepthGuard guard(" while checking an array");
        if (!items_) {
            items_ = py::str(interop::format_of(field_)) + py::str(" 的元素");
            item_type_ = interop::attr(column_type_, "item_type");
            item_range_ = integer_range(item_type_, dialect_);
        }
        py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(value.ptr()));
        if (!items) throw py::error_already_set();
        py::list fitted;
        bool changed = false;
        for (py::handle item : items) {
            py::object one;
            if (item.is_none()) {
                one = py::reinterpret_borrow<py::object>(item);
            } else if (PyList_Check(item.ptr())) {
                one = integer_items(item);
            } else {
                one = integer_value(item, items_);
                if (PyLong_Check(one.ptr()) && !item_range_.holds(one.ptr()))
                    refuse({items_, interop::text("必须在 "), py::str(item_range_.low()), interop::text(" 到 "),
                            py::str(item_range_.high()), interop::text(" 之间")});
            }
            changed = changed || !one.is(item);
            if (PyList_Append(fitted.ptr(), one.ptr()) < 0) throw py::error_already_set();
        }
        return changed ? py::object(fitted) : same;
    }

    py::handle field_, column_type_, dialect_;
    ColumnKind kind_;
    py::object items_, item_type_;
    IntegerRange item_range_;
    bool stored_;
    std::optional<IntegerRange> range_;
    std::optional<bool> single_;
    bool nearest_ = false;  // a SingleFloat column: the nearest 4-byte float is bound
    py::object members_;  // of a SET column, once they are needed
};

// fit_column_value(field, column_type, value, *, dialect=None, stored=False)
py::object fit_column_value(interop::Args& a) {
    py::handle field = a[0], column_type = a[1], value = a[2], dialect = a[3];
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    return ColumnFit(field, column_type, dialect, interop::truthy(a[4]))(value);
}

// fit_column_values(field, column_type, values, *, dialect=None): fit_column_value of each
// item of the list `values`, as a new list, the column type looked at once.
py::object fit_column_values(interop::Args& a) {
    py::handle field = a[0], column_type = a[1], values = a[2], dialect = a[3];
    ColumnFit fit(field, column_type, dialect);
    py::list fitted;
    // the items are held in a tuple of our own: fitting runs Python code that may change the list
    py::tuple items = py::reinterpret_steal<py::tuple>(PySequence_Tuple(values.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle value : items) {
        py::object one = fit(value);
        if (PyList_Append(fitted.ptr(), one.ptr()) < 0) throw py::error_already_set();
    }
    return fitted;
}

}  // namespace

VARNOLT_MODULE(column_probe, m) {
    interop::PackageImports uses({
        "varnolt_core.models.column_types",
    });
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    globals.bind(m);
    m.attr("re") = py::module_::import("re");
    m.attr("DbText") = uses("varnolt_core.models.column_types", "DbText");
    m.attr("SingleFloat") = uses("varnolt_core.models.column_types", "SingleFloat");
    interop::def(m, "get_class_fields_with_sa_type", {arg("model_class"), arg("sa_type")},
                 get_class_fields_with_sa_type);
    interop::def(m, "convert_datetime_iso_to_standard", {arg("dt_str")},
                 convert_datetime_iso_to_standard);
    interop::def(m, "fit_column_value",
                 {arg("field"), arg("column_type"), arg("value"), interop::kwonly("dialect").str().or_none().def(py::none()),
                  interop::kwonly("stored").def(py::bool_(false))},
                 fit_column_value,
                 "The value to bind to a column of `column_type` for `value`, checked against what the "
                 "column holds on the database named by `dialect` (a SQLAlchemy dialect name, None when "
                 "unknown); ValueError naming `field` when it can't hold it. With `stored` true (a value "
                 "to store, not to compare) a text is also held to the column's length.");
    interop::def(m, "fit_column_values",
                 {arg("field"), arg("column_type"), arg("values").list(),
                  interop::kwonly("dialect").str().or_none().def(py::none())},
                 fit_column_values,
                 "fit_column_value of every value of the list `values`, as a new list: the values bound "
                 "to one column, such as those of an IN list.");
    // The dialect name of the statements being built in this context: set by the record service
    // while it turns a query request into statements, so the condition values are checked for
    // the database they go to.
    m.attr("statement_dialect") = interop::steal(PyContextVar_New("statement_dialect", nullptr));
    // The character sets of the statement's table's text columns that can't hold every
    // character ({column name: character set}, MySQL/MariaDB), when the record service has read
    // them for the conditions being built; None otherwise.
    m.attr("statement_charsets") = interop::steal(PyContextVar_New("statement_charsets", nullptr));
}
