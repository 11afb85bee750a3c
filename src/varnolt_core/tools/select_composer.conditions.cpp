// varnolt_core.tools.select_composer: condition values converted to their columns' types,
// and the condition tree of a query built into one SQL condition (arrays and JSON documents:
// select_composer.documents.cpp).
#include "select_composer.hpp"

#include <cmath>
#include <initializer_list>
#include <tuple>
#include <utility>

namespace select_composer {

// ---------------------------------------------------------------------------------------
// Condition value conversion
// ---------------------------------------------------------------------------------------

// The database the statement is for (a dialect name), when the record service says so;
// None otherwise.
py::object statement_dialect() {
    PyObject* dialect = nullptr;
    if (PyContextVar_Get(global("statement_dialect").ptr(), Py_None, &dialect) < 0) throw_py();
    return steal(dialect);
}

bool is_db_text(py::handle field_type) { return isinstance_(field_type, global("DbText")); }

namespace {

bool is_int_type(py::handle target) { return target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type); }

// A number for an integer column is taken only when it is one: a float or a decimal with a
// fraction (1.5) is refused rather than cut to 1, while 1.0 is the integer 1; true and false
// are no integers.
py::object integer_of(py::handle value) {
    if (PyBool_Check(value.ptr())) raise_value_error(u("布尔值不是整数"));
    py::object whole;
    switch (interop::whole_number(value, whole)) {
        case interop::Whole::integer: return whole;
        case interop::Whole::fraction: raise_value_error(concat({shown(value), u(" 不是整数")}));
        case interop::Whole::too_large: raise_value_error(concat({shown(value), u(" 超出整数的范围")}));
        case interop::Whole::other: break;
    }
    return call(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)), value);
}

py::object convert_one(py::handle value, py::handle target, py::handle datetime_cls, py::handle date_cls,
                       py::handle time_cls) {
    if (is_int_type(target)) return integer_of(value);
    // a UUID is written as text; UUID() would take nothing else without failing on it
    static interop::Cached uuid_type{"uuid", "UUID"};
    if (target.is(uuid_type()) && !PyUnicode_Check(value.ptr())) {
        PyErr_SetString(PyExc_TypeError, "a UUID is given as text");
        throw_py();
    }
    // a byte string comes as its base64 text, as answers give it (the rule of bodies)
    if (target.ptr() == reinterpret_cast<PyObject*>(&PyBytes_Type) && PyUnicode_Check(value.ptr()))
        return call(global("bytes_from_base64"), value);
    // bytes(n) would make n zero bytes: a number is no byte string
    if ((target.ptr() == reinterpret_cast<PyObject*>(&PyBytes_Type) ||
         target.ptr() == reinterpret_cast<PyObject*>(&PyByteArray_Type)) &&
        PyLong_Check(value.ptr()))
        raise_value_error(u("整数不是字节串"));
    if ((PyObject*)target.ptr() == (PyObject*)&PyBool_Type) {
        if (PyUnicode_Check(value.ptr())) {
            py::object low = steal(PyObject_CallMethodNoArgs(value.ptr(), K("lower")));
            for (const char* w : {"true", "1", "yes", "on"})
                if (is_text(low, w)) return py::bool_(true);
            for (const char* w : {"false", "0", "no", "off", ""})
                if (is_text(low, w)) return py::bool_(false);
            raise_value_error(concat({u("不能将'"), shown(value), u("'转成bool")}));
        }
        return py::bool_(truthy(value));
    }
    if (target.is(datetime_cls)) {
        py::object from_iso = getattr_(datetime_cls, "fromisoformat");
        if (contains(value, u("T")) || contains(value, u(" "))) return call(from_iso, value);
        py::object full = steal(PyNumber_Add(value.ptr(), u("T00:00:00").ptr()));
        return call(from_iso, full);
    }
    if (target.is(date_cls)) return call(getattr_(date_cls, "fromisoformat"), value);
    // a time of day: HH:MM[:SS[.ffffff]], with an offset (+02:00, Z) or without
    if (target.is(time_cls)) return call(getattr_(time_cls, "fromisoformat"), value);
    // A float means the number as written (JSON's 2.99), not its binary expansion: the
    // decimal is made from its shortest text, which reads back as the same float.
    static interop::Cached decimal_type{"decimal", "Decimal"};
    if (PyFloat_Check(value.ptr()) && target.is(decimal_type())) {
        char* text = PyOS_double_to_string(PyFloat_AS_DOUBLE(value.ptr()), 'r', 0, 0, nullptr);
        if (!text) throw_py();
        PyObject* shortest = PyUnicode_FromString(text);
        PyMem_Free(text);
        return call(target, steal(shortest));
    }
    return call(target, value);
}

}  // namespace

py::object python_type_of(py::handle field_type) {
    if (isinstance_(field_type, global("AutoString")))
        return py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    try {
        return getattr_(field_type, "python_type");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
    }
    // MySQL/MariaDB's BIT(n) is read as the number its bits make (b'10100101' is 165), a YEAR
    // as the number of its year (0 for 0000)
    static interop::Cached mysql_bit{"sqlalchemy.dialects.mysql", "BIT"};
    static interop::Cached mysql_year{"sqlalchemy.dialects.mysql", "YEAR"};
    if (isinstance_(field_type, mysql_bit()) || isinstance_(field_type, mysql_year()))
        return py::reinterpret_borrow<py::object>((PyObject*)&PyLong_Type);
    return {};
}

py::object get_condition_python_value_impl(py::handle field, py::handle field_type, py::handle field_value) {
    // An array's value and a JSON document are lists themselves (or, for a document, any JSON
    // value): a list is a list of such values, IN's form. A document is compared as given; an
    // array's elements are converted one by one (one_array).
    if (const ValueShape shape = value_shape(field_type); shape != ValueShape::scalar) {
        refuse_unfit(field, interop::unstorable_value(field_value, {}, interop::Cycles::too_deep));
        if (shape == ValueShape::array) return array_values(field, field_type, field_value);
        if (!PyList_Check(field_value.ptr())) return py::reinterpret_borrow<py::object>(field_value);
        return steal(PyList_GetSlice(field_value.ptr(), 0, PyList_GET_SIZE(field_value.ptr())));
    }
    py::object target = python_type_of(field_type);
    // a converted value is checked against what the column holds on the database at hand
    py::object dialect = statement_dialect();
    // the type the converted values are checked against: a column of no known Python type is
    // compared by its text (build_simple_condition), so its values are checked as text; but a
    // SQLite column of no declared type holds texts and numbers alike, and is compared with
    // the value as given (a number as a number), as SQL compares it with the same literal:
    // the column rule alone judges the value
    py::object fit_type = py::reinterpret_borrow<py::object>(field_type);
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    const bool as_given = !target && !dialect.is_none() && is_text(dialect, "sqlite") &&
                          isinstance_(field_type, null_type());
    if (!target && !as_given) {
        // the log line shows the field with credentials masked, as every log line does
        call(getattr_(global("logging"), "warning"),
             concat({interop::masked_mapping(field), u("的类型判断出现异常，请联系管理员处理该隐患")}));
        target = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
        static interop::Cached string_type{"sqlalchemy", "String"};
        fit_type = call(string_type());
    }
    py::object datetime_cls = global("datetime");
    py::object date_cls = global("date");
    py::object time_cls = global("time");
    // a column held as the database's own text (DbText) takes a text, or a number as its text
    const bool db_text = is_db_text(field_type);
    py::object fit = global("fit_column_value");
    auto fitted = [&](py::object value) -> py::object {
        if (value.is_none()) return value;
        return call_kw(fit, INTEROP_KWNAMES("dialect"), field, fit_type, value, dialect);
    };
    // NaN, an infinity or text with a lone surrogate, as given (whatever the column) or as
    // converted (the text "nan" for a float column, say)
    refuse_unfit(field, interop::unstorable_value(field_value, {}, interop::Cycles::too_deep));
    const bool to_int = !as_given && is_int_type(target);
    const bool to_float = !as_given && target.ptr() == reinterpret_cast<PyObject*>(&PyFloat_Type);
    // a list or a mapping is one value only of a column whose values are lists or mappings
    // (an array, JSON); for any other it is no value of the column's type
    const bool holds_containers =
        !as_given && PyType_Check(target.ptr()) &&
        (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target.ptr()), &PyList_Type) ||
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(target.ptr()), &PyDict_Type));
    auto refuse_conversion = [&](py::handle value, py::handle cause) {
        py::str type_name = steal(PyType_GetName(Py_TYPE(value.ptr())));
        py::str msg = concat({u("不能将'"), shown(value), u("'(type "), type_name, u(")转换为'"), fmt_of(field),
                              u("'type "), fmt_of(getattr_(target, "__name__"))});
        if (cause) {
            interop::raise_from(steal(PyObject_CallOneArg(PyExc_ValueError, msg.ptr())),
                                py::reinterpret_borrow<py::object>(cause));
        }
        raise_value_error(msg);
    };
    // the value as the column's Python type, not yet checked against the column
    auto converted = [&](py::handle value) -> py::object {
        if (as_given) return py::reinterpret_borrow<py::object>(value);
        const bool exact = isinstance_(value, target) && !(to_int && PyBool_Check(value.ptr()));
        if (value.is_none() || exact) return py::reinterpret_borrow<py::object>(value);
        if (!holds_containers && (PyList_Check(value.ptr()) || PyDict_Check(value.ptr())))
            refuse_conversion(value, py::handle());
        py::object one;
        try {
            one = db_text ? call(global("text_form"), value)
                          : convert_one(value, target, datetime_cls, date_cls, time_cls);
        } catch (py::error_already_set& e) {
            // a malformed number for a decimal column is an arithmetic error of its own
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ArithmeticError))
                throw;
            refuse_conversion(value, interop::exception_of(e));
        }
        // a nonzero number a float column would keep as 0 (1e-400): the float made of it is 0
        if (to_float && PyFloat_Check(one.ptr()) && PyFloat_AS_DOUBLE(one.ptr()) == 0.0 &&
            interop::underflows(value, false))
            raise_value_error(concat({fmt_of(field), u(" 超出双精度浮点数的范围")}));
        refuse_unfit(field, interop::unstorable_scalar(one));
        return one;
    };
    if (!PyList_Check(field_value.ptr())) return fitted(converted(field_value));
    py::list result;
    py::tuple items = as_tuple(field_value);
    if (fit.ptr() != g_own_fit) {
        for (py::handle v : items) {
            py::object one = fitted(converted(v));
            if (PyList_Append(result.ptr(), one.ptr()) < 0) throw_py();
        }
        return result;
    }
    // With the rule of column_probe, a list is checked in one call that looks at the column's
    // type once; the values before one that does not convert are checked first, so the error
    // is the one value by value checking would raise.
    auto fit_all = [&] {
        return call_kw(g_own_fit_values, INTEROP_KWNAMES("dialect"), field, fit_type, result, dialect);
    };
    for (py::handle v : items) {
        try {
            py::object one = converted(v);
            if (PyList_Append(result.ptr(), one.ptr()) < 0) throw_py();
        } catch (py::error_already_set&) {
            if (PyList_GET_SIZE(result.ptr()) > 0) fit_all();
            throw;
        }
    }
    return fit_all();
}

// ---------------------------------------------------------------------------------------
// Condition building
// ---------------------------------------------------------------------------------------

py::object get_where_node(py::handle condition, py::handle model_class) {
    interop::DepthGuard guard(" while building a query condition");
    py::object composer = global("SelectComposer");
    if (isinstance_(condition, global("QuerySimpleCondition"))) {
        Companion c = companion(composer, OP_BUILD_SIMPLE_CONDITION);
        if (c.own) return build_simple_condition_impl(c.receiver, condition, model_class);
        return call(c.callable, condition, model_class);
    }
    if (isinstance_(condition, global("QueryLogicOperation"))) {
        Companion c = companion(composer, OP_BUILD_LOGIC_OPERATION);
        if (c.own) return build_logic_operation_impl(condition, model_class);
        return call(c.callable, condition, model_class);
    }
    raise_value_error(concat({u("未知的条件类型: "), text_of((PyObject*)Py_TYPE(condition.ptr()))}));
}

py::object build_logic_operation_impl(py::handle operation, py::handle model_class) {
    interop::DepthGuard guard(" while building a query condition");
    py::object composer = global("SelectComposer");
    Companion where = companion(composer, OP_GET_WHERE);
    py::list built;
    py::object members = getattr_(operation, "conditions");
    py::object it = steal(PyObject_GetIter(members.ptr()));
    while (PyObject* m = PyIter_Next(it.ptr())) {
        py::object member = steal(m);
        built.append(where.own ? get_where_node(member, model_class)
                               : call(where.callable, member, model_class));
    }
    if (PyErr_Occurred()) throw_py();
    py::object type = getattr_(operation, "type");
    py::object upper = upper_of(type);
    const bool is_and = is_text(upper, "AND");
    if (is_and || is_text(upper, "OR")) {
        if (py::len(built) == 0) {
            // No members: AND of nothing holds for every row, OR of nothing for none. (The
            // combinators themselves refuse an empty argument list.)
            static interop::Cached true_{"sqlalchemy", "true"};
            static interop::Cached false_{"sqlalchemy", "false"};
            return call(is_and ? true_() : false_());
        }
        py::object combinator = (is_and ? global("and_") : global("or_"));
        py::tuple args = as_tuple(built);
        return steal(PyObject_Call(combinator.ptr(), args.ptr(), nullptr));
    }
    raise_value_error(concat({u("不支持逻辑运算符: "), shown(type)}));
}

namespace {

// The longest LIKE / ILIKE value: its pattern, "%" + value + "%", stays within the 50,000
// bytes SQLite takes for a pattern (SQLITE_MAX_LIKE_PATTERN_LENGTH). One bound on every
// database, so a condition is taken or refused alike everywhere.
constexpr Py_ssize_t kMaxLikeValueBytes = 50000 - 2;

// The length of `text` in UTF-8, a lone surrogate counted as the 3 bytes it would take.
Py_ssize_t utf8_length(py::handle text) {
    PyObject* t = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_IS_ASCII(t)) return n;
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    Py_ssize_t bytes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bytes += ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    }
    return bytes;
}

// Whether LIKE compares the column's own values: text columns other than enums. Any other
// column (numbers, times, booleans, enums, arrays, JSON, ...) is matched by its text.
bool like_on_own_values(py::handle field_type) {
    static interop::Cached string_type{"sqlalchemy", "String"};
    static interop::Cached enum_type{"sqlalchemy", "Enum"};
    return (isinstance_(field_type, string_type()) || isinstance_(field_type, global("AutoString"))) &&
           !isinstance_(field_type, enum_type());
}

// The LIKE value for a column matched by its text: the value as given (its text when it is
// not a string), never converted to the column's type, so a part of a date ("2022-01"), of
// a boolean or of a JSON document is taken. What no database stores as sent is refused as
// for any condition, and the text is checked as text for the database at hand (a NUL on
// PostgreSQL).
py::object like_text(py::handle field, py::handle val) {
    refuse_unfit(field, interop::unstorable_value(val, {}, interop::Cycles::too_deep));
    py::object text = PyUnicode_Check(val.ptr()) ? py::reinterpret_borrow<py::object>(val) : py::object(text_of(val));
    static interop::Cached string_type{"sqlalchemy", "String"};
    return call_kw(global("fit_column_value"), INTEROP_KWNAMES("dialect"), field, call(string_type()), text,
                   statement_dialect());
}

// SQLite keeps a date-time as text, in whatever form it was written: the service's SQLite
// engines write "2021-01-01 00:00:00" (a fraction only when there is one), SQLAlchemy's
// own "... 00:00:00.000000", other programs "2021-01-01T00:00:00", "2021-01-01T10:00"
// (minutes only), a fraction of any length, a bare date, or an instant with its offset
// ("...Z", "...+02:00"): the forms SQLite's date functions read, each read back by the
// service as its instant (datetime.fromisoformat; an offset's instant is the server's local
// time of it, as for a condition's value). Text comparisons would tell equal instants apart
// (and order "T" after " "), so on SQLite a date-time column is compared through one normal
// form of its text, and the value in the same form:
//
//   - a text with an offset becomes the server's local time of its instant (SQLite's
//     'localtime' is the zone of the service's own process), its fraction kept as written;
//   - any other text gets "T" as " " and the fields it leaves out as zeros: a bare date its
//     midnight (" 00:00:00"), a time in minutes its seconds (":00");
//   - a fraction is cut to six digits, the microseconds it reads back as;
//   - then trailing "0" and "." characters go: a fraction's trailing zeros, and its point
//     once they are gone, say nothing about the instant, nor do the seconds' trailing zeros
//     once the fraction is gone ("10:00:00" and "10:00:00.000000" both become "10:00:").
//
// Equal instants give equal texts. Before the trimming every text is "YYYY-MM-DD HH:MM:SS"
// and, when there is one, "." and up to six digits of the fraction: every field digits of a
// fixed width, the fraction read as padded with zeros (which the trimming drops again), so
// the texts also order as their instants: where two differ first, both hold digits, and the
// greater one's digit is no "0", so it survives the trimming; the other text either keeps
// its digit there or ends before it (a prefix, which orders first). A time of day column
// (TIME, "10:11:12.000000" as SQLAlchemy writes it, "10:11" or "10:11:12" as others may) is
// compared through the same normal form without the date: "HH:MM:SS" and the fraction. Not
// index-friendly: the column is read through a function.
enum class SqliteForm { none, date_time, time_of_day };

py::object sqlite_normal_column(py::handle column, SqliteForm form) {
    static interop::Cached type_coerce{"sqlalchemy", "type_coerce"};
    static interop::Cached literal_column{"sqlalchemy", "literal_column"};
    static interop::Cached string_type{"sqlalchemy", "String"};
    static interop::Cached func{"sqlalchemy", "func"};
    static interop::Cached case_{"sqlalchemy", "case"};
    static interop::Cached or_{"sqlalchemy", "or_"};
    static interop::Cached and_{"sqlalchemy", "and_"};
    py::object string = call(string_type());
    auto sql = [](const char* text) { return call(literal_column(), u(text)); };
    // a text function of SQLite (its result joined with || by +)
    auto fn = [&](const char* name, std::initializer_list<py::handle> args) {
        py::object f = getattr_k(func(), interop::intern(name));
        py::tuple positional(args.size());
        size_t i = 0;
        for (py::handle arg : args) positional[i++] = arg;
        py::dict options;
        options["type_"] = string;
        return steal(PyObject_Call(f.ptr(), positional.ptr(), options.ptr()));
    };
    auto cmp = [](py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); };
    auto plus = [](py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); };
    py::object text = call(type_coerce(), column, string);
    py::object length = call(getattr_(func(), "length"), text);
    // the fields left out, from the template of the full form
    const char* full = form == SqliteForm::date_time ? "'0000-00-00 00:00:00'" : "'00:00:00'";
    py::object normal = plus(fn("replace", {text, sql("'T'"), sql("' '")}),
                             fn("substr", {sql(full), plus(length, sql("1"))}));
    if (form == SqliteForm::date_time) {
        // an instant with its offset: "Z" (or "z"), or "+HH:MM" / "-HH:MM" after a time
        py::object last = fn("substr", {text, sql("-1")});
        py::object utc = call(or_(), cmp(last, sql("'Z'"), Py_EQ), cmp(last, sql("'z'"), Py_EQ));
        py::object sign = fn("substr", {text, sql("-6"), sql("1")});
        py::object offset = call(and_(), cmp(length, sql("10"), Py_GT),
                                 call(or_(), cmp(sign, sql("'+'"), Py_EQ), cmp(sign, sql("'-'"), Py_EQ)),
                                 cmp(fn("substr", {text, sql("-3"), sql("1")}), sql("':'"), Py_EQ));
        // the local time of the instant to the second, read without the fraction (SQLite
        // rounds that to the millisecond, which could carry into the seconds), and the
        // fraction as written: what stands between the seconds and the offset (`zone`
        // characters)
        auto in_local_time = [&](const char* zone, const char* minus_zone) {
            py::object before_zone = steal(PyNumber_Subtract(length.ptr(), sql(zone).ptr()));
            py::object seconds = fn("substr", {text, sql("1"), call(getattr_(func(), "min"), before_zone, sql("19"))});
            py::object instant = plus(seconds, fn("substr", {text, sql(minus_zone)}));
            py::object local = fn("strftime", {sql("'%Y-%m-%d %H:%M:%S'"), instant, sql("'localtime'")});
            py::object after_seconds = steal(PyNumber_Subtract(before_zone.ptr(), sql("19").ptr()));
            py::object count = call(getattr_(func(), "max"), after_seconds, sql("0"));
            return plus(local, fn("substr", {text, sql("20"), count}));
        };
        normal = call_kw(case_(), INTEROP_KWNAMES("else_"), py::make_tuple(utc, in_local_time("1", "-1")),
                         py::make_tuple(offset, in_local_time("6", "-6")), normal);
    }
    // a fraction to the microsecond, as it reads back (datetime.fromisoformat drops the rest)
    py::object whole = sql(form == SqliteForm::date_time ? "26" : "15");
    return fn("rtrim", {fn("substr", {normal, sql("1"), whole}), sql("'.0'")});
}

// A value in the normal form of sqlite_normal_column (the fields as SQLite stores them: an
// offset is not written there); an empty object for any other value.
py::object sqlite_normal_text(py::handle value, SqliteForm form) {
    const bool fits = form == SqliteForm::date_time ? isinstance_(value, global("datetime"))
                                                    : isinstance_(value, global("time"));
    if (!fits) return {};
    py::object naive = py::reinterpret_borrow<py::object>(value);
    if (!getattr_(value, "tzinfo").is_none())
        naive = call_kw(getattr_(value, "replace"), INTEROP_KWNAMES("tzinfo"), py::none());
    py::object text = form == SqliteForm::date_time ? call(getattr_(naive, "isoformat"), u(" "))
                                                    : call(getattr_(naive, "isoformat"));
    return call(getattr_(text, "rstrip"), u(".0"));
}

// How a condition compares a column whose values have no Python type the service knows
// (PostgreSQL's inet, cidr, macaddr, money, tsvector ...; its condition values are texts):
// in the column's own type, as SQL compares the column with a literal, so '10.0.0.1' is the
// inet 10.0.0.1/32 and a MAC address in upper case is the same address.
//
//   - cast: the value is cast to the column's type (`ip = CAST(:v AS INET)`), where the
//     database has no operator between text and such a type (PostgreSQL, and a database not
//     named). A value the type can't read is the database's refusal of bad data (SQLSTATE
//     class 22), a 422 like any;
//   - as_is: the column is compared with the text itself, which MySQL/MariaDB and SQLite
//     read in the column's terms (a YEAR, an INET6);
//   - text: a type SQLAlchemy doesn't know (NullType: PostgreSQL's point or xml) can't be
//     named in a cast, and may have no equality: compared by its text.
enum class OwnType { known, cast, as_is, text };

OwnType own_type_comparison(py::handle field_type) {
    if (python_type_of(field_type)) return OwnType::known;
    py::object dialect = statement_dialect();
    if (!dialect.is_none() &&
        (is_text(dialect, "mysql") || is_text(dialect, "mariadb") || is_text(dialect, "sqlite")))
        return OwnType::as_is;
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    return isinstance_(field_type, null_type()) ? OwnType::text : OwnType::cast;
}

// `value` (a text, or None) as a value of the column type `field_type`: CAST(:v AS <type>).
py::object cast_to(py::handle value, py::handle field_type) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    static interop::Cached cast{"sqlalchemy", "cast"};
    static interop::Cached literal{"sqlalchemy", "literal"};
    static interop::Cached string_type{"sqlalchemy", "String"};
    return call(cast(), call(literal(), value, call(string_type())), field_type);
}

// Whether `field_type` is a byte-string column's, in a statement for SQLite.
bool sqlite_bytes_column(py::handle field_type) {
    py::object target = python_type_of(field_type);
    if (!target || target.ptr() != reinterpret_cast<PyObject*>(&PyBytes_Type)) return false;
    py::object dialect = statement_dialect();
    return !dialect.is_none() && is_text(dialect, "sqlite");
}

// Whether `field_type` is a column's of no declared type (NullType).
bool untyped_column(py::handle field_type) {
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    return isinstance_(field_type, null_type());
}

// Whether `field_type` is a decimal column's (Numeric, not a float).
bool decimal_column(py::handle field_type) {
    static interop::Cached numeric{"sqlalchemy", "Numeric"};
    static interop::Cached floating{"sqlalchemy", "Float"};
    return isinstance_(field_type, numeric()) && !isinstance_(field_type, floating());
}

// A decimal column's condition value (None stays None), bound as the number itself: a
// decimal of no precision and scale, since with the column's own type PostgreSQL's
// asynchronous driver casts it to them ($1::NUMERIC(10, 2)), which rounds 4.995 to 5.00
// before it is compared. On SQLite the value is already the integer or float SQLite reads
// for the same literal (column_probe), bound as it is.
py::object decimal_bound(py::handle value) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(value);
    static interop::Cached literal{"sqlalchemy", "literal"};
    static interop::Cached numeric{"sqlalchemy", "Numeric"};
    static interop::Cached decimal_type{"decimal", "Decimal"};
    if (!isinstance_(value, decimal_type())) return call(literal(), value);
    return call(literal(), value, call(numeric()));
}

// The character set of `column` when the record service read that it can't hold every
// character (MySQL/MariaDB, column_probe.statement_charsets); an empty object otherwise.
py::object column_charset(py::handle column) {
    PyObject* charsets = nullptr;
    if (PyContextVar_Get(global("statement_charsets").ptr(), Py_None, &charsets) < 0) throw_py();
    py::object held = steal(charsets);
    if (!PyDict_Check(held.ptr()) || PyDict_GET_SIZE(held.ptr()) == 0) return {};
    py::object name = getattr_(getattr_(column, "expression"), "name");
    PyObject* found = PyDict_GetItemWithError(held.ptr(), name.ptr());
    if (found == nullptr && PyErr_Occurred()) throw_py();
    return found ? py::reinterpret_borrow<py::object>(found) : py::object();
}

// Whether `value` is a text that a column of `charset` (column_charset; empty: any) can't hold.
bool unheld_text(py::handle charset, py::handle value) {
    return charset && PyUnicode_Check(value.ptr()) && !interop::charset_holds(charset, value);
}

// Whether the condition compares a date-time or time column on SQLite, and which (see
// sqlite_normal_column).
SqliteForm sqlite_form(py::handle field_type) {
    static interop::Cached datetime_type{"sqlalchemy", "DateTime"};
    static interop::Cached time_type{"sqlalchemy", "Time"};
    const SqliteForm form = isinstance_(field_type, datetime_type()) ? SqliteForm::date_time
                            : isinstance_(field_type, time_type())   ? SqliteForm::time_of_day
                                                                     : SqliteForm::none;
    if (form == SqliteForm::none) return form;
    py::object dialect = statement_dialect();
    return !dialect.is_none() && is_text(dialect, "sqlite") ? form : SqliteForm::none;
}

}  // namespace

py::object build_simple_condition_impl(py::handle cls, py::handle condition, py::handle model_class) {
    py::object field = getattr_(condition, "field");
    py::object column = column_attribute(model_class, field);
    if (!column) raise_no_field(model_class, field);
    // The column's SQL type (what `column.type` gives, without its slow attribute fallback).
    py::object field_type = getattr_(getattr_(column, "expression"), "type");
    py::object val = getattr_(condition, "val");
    py::object op = upper_of(getattr_(condition, "op"));
    static interop::Cached string_type{"sqlalchemy", "String"};
    static interop::Cached cast{"sqlalchemy", "cast"};
    const bool like = is_text(op, "LIKE") || is_text(op, "ILIKE");
    // A column held as the database's own text compares in its own type, as the type can
    // (DbText.compare): a value read by the type, equality by text where the type has none.
    const bool db_text = !like && is_db_text(field_type);
    const bool by_text = like && !like_on_own_values(field_type);
    struct Cmp {
        const char* op;
        int cmp;
    };
    static const Cmp cmps[] = {{"=", Py_EQ},  {"!=", Py_NE}, {">", Py_GT},
                               {">=", Py_GE}, {"<", Py_LT},  {"<=", Py_LE}};
    const Cmp* compare = nullptr;
    for (const Cmp& c : cmps)
        if (is_text(op, c.op)) compare = &c;
    // An array column's value and a JSON document may be lists themselves: compared, such a
    // value is one, converted as the one member of a list (the form IN's values take).
    const ValueShape shape = by_text ? ValueShape::scalar : value_shape(field_type);
    const bool whole = compare && shape != ValueShape::scalar;
    py::object value;
    auto own_text_comparison = [&]() -> py::object {
        return call(getattr_(field_type, "compare"), column, op, value, statement_dialect());
    };
    if (by_text) {
        value = like_text(field, val);
    } else {
        py::object given = val;
        if (whole) {
            given = py::list();
            if (PyList_Append(given.ptr(), val.ptr()) < 0) throw_py();
        }
        Companion conv = companion(cls, OP_GET_CONDITION_PYTHON_VALUE);
        value = conv.own ? get_condition_python_value_impl(field, field_type, given)
                         : call(conv.callable, field, field_type, given);
        if (whole && PyList_Check(value.ptr()) && PyList_GET_SIZE(value.ptr()) == 1)
            value = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), 0));
    }
    // A column whose values have no Python type the service knows takes its condition values
    // as text and is compared in its own type (own_type_comparison). Asked only by the
    // operators that compare values (python_type may raise to say it doesn't know).
    auto compared = [&](py::handle compared_value, OwnType how) -> std::pair<py::object, py::object> {
        py::object same = py::reinterpret_borrow<py::object>(compared_value);
        if (how == OwnType::text) return {call(cast(), column, string_type()), same};
        if (how == OwnType::known && sqlite_bytes_column(field_type)) {
            // SQLite holds text another program stored in a BLOB column as text, which no byte
            // string equals: the column's bytes are compared, as every answer gives them
            static interop::Cached large_binary{"sqlalchemy", "LargeBinary"};
            return {call(cast(), column, call(large_binary())), same};
        }
        if (how == OwnType::known && decimal_column(field_type)) {
            if (!PyList_Check(compared_value.ptr())) return {column, decimal_bound(compared_value)};
            py::list values;
            for (py::handle v : as_tuple(compared_value))
                if (PyList_Append(values.ptr(), decimal_bound(v).ptr()) < 0) throw_py();
            return {column, values};
        }
        if (how == OwnType::as_is && PyList_Check(compared_value.ptr()) && untyped_column(field_type)) {
            // values of several types (SQLite's column without a type): each bound as itself,
            // where a list would be bound as the type of its first value (2.5 making '2' 2.0)
            static interop::Cached literal{"sqlalchemy", "literal"};
            py::list values;
            for (py::handle v : as_tuple(compared_value)) {
                py::object one = v.is_none() ? py::object(py::none()) : call(literal(), v);
                if (PyList_Append(values.ptr(), one.ptr()) < 0) throw_py();
            }
            return {column, values};
        }
        if (how != OwnType::cast) return {column, same};
        if (!PyList_Check(compared_value.ptr())) return {column, cast_to(compared_value, field_type)};
        py::list values;
        for (py::handle v : as_tuple(compared_value))
            if (PyList_Append(values.ptr(), cast_to(v, field_type).ptr()) < 0) throw_py();
        return {column, values};
    };
    // A text holding a character the column's character set can't hold (MariaDB's latin1 and
    // '中') is a value no row holds, which the database would refuse to compare: `=`, a range
    // and LIKE find no row with it, `!=` every row with a value, and IN / NOT_IN compare the
    // list's other values.
    static interop::Cached false_{"sqlalchemy", "false"};
    py::object charset = column_charset(column);
    if (compare) {
        const Cmp& c = *compare;
        // a list compares with no column value; the driver would refuse to bind it
        if (!whole && PyList_Check(value.ptr()))
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能是list类型")}));
        // null, true and false only take "=" and "!=" (IS NULL, = true, ...)
        if (c.cmp != Py_EQ && c.cmp != Py_NE && (value.is_none() || PyBool_Check(value.ptr())))
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能是 null、true 或 false")}));
        if (db_text) return own_text_comparison();
        if (shape == ValueShape::json) {
            // null is what IS_NULL takes it for: SQL NULL or the JSON value null
            if (value.is_none()) return json_null_test(column, c.cmp == Py_EQ);
            if (!json_compared(field_type)) refuse_json_comparison(field, op);
        }
        if ((c.cmp == Py_EQ || c.cmp == Py_NE) && sqlite_json(shape))
            return sqlite_json_in(column, field_type, py::make_tuple(value), c.cmp == Py_EQ);
        if (whole) {
            py::object bind_type = shape == ValueShape::array ? array_bind_type(field_type) : py::object();
            py::object right = whole_value(value, field_type, bind_type);
            return steal(PyObject_RichCompare(column.ptr(), right.ptr(), c.cmp));
        }
        if (unheld_text(charset, value))
            return c.cmp == Py_NE ? call(getattr_(column, "is_not"), py::none()) : call(false_());
        if (const SqliteForm form = sqlite_form(field_type); form != SqliteForm::none) {
            if (py::object normal = sqlite_normal_text(value, form))
                return steal(PyObject_RichCompare(sqlite_normal_column(column, form).ptr(), normal.ptr(), c.cmp));
        }
        auto [left, right] = compared(value, own_type_comparison(field_type));
        return steal(PyObject_RichCompare(left.ptr(), right.ptr(), c.cmp));
    }
    if (like) {
        py::object text = PyUnicode_Check(value.ptr()) ? value : py::object(text_of(value));
        if (utf8_length(text) > kMaxLikeValueBytes)
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能超过 49998 字节（UTF-8）")}));
        if (unheld_text(charset, text)) return call(false_());
        py::str pattern = concat({u("%"), text, u("%")});
        // a column of another type is matched by its text (a cast to text on every database:
        // PostgreSQL has no LIKE for numbers, times, enums, arrays or JSON), an array's as
        // PostgreSQL writes it ({a,b}); a column held as the database's own text by the text
        // its answers give (a spatial value's WKT on MySQL/MariaDB)
        py::object target = !by_text ? py::object(column)
                            : is_db_text(field_type) ? call(getattr_(field_type, "text_of"), column)
                                                                       : call(cast(), column, string_type());
        return call((is_text(op, "LIKE") ? getattr_(target, "like") : getattr_(target, "ilike")), pattern);
    }
    if (is_text(op, "IN") || is_text(op, "NOT_IN")) {
        const bool in = is_text(op, "IN");
        if (!PyList_Check(value.ptr()))
            raise_value_error(
                u(in ? "运算符\"IN\"的值必须是list类型" : "运算符\"NOT_IN\"的值必须是list类型"));
        if (db_text) return own_text_comparison();
        if (shape != ValueShape::scalar) {
            // each value one array or document; null is SQL NULL for an array, and what
            // IS_NULL takes it for in a JSON column
            py::object bind_type = shape == ValueShape::array ? array_bind_type(field_type) : py::object();
            py::list values, documents;
            bool nulls = false;
            for (py::handle v : as_tuple(value)) {
                const bool json_null = shape == ValueShape::json && v.is_none();
                nulls = nulls || json_null;
                if (json_null) continue;
                if (shape == ValueShape::json && !json_compared(field_type))
                    refuse_json_comparison(field, op);
                if (PyList_Append(documents.ptr(), v.ptr()) < 0) throw_py();
                if (PyList_Append(values.ptr(), whole_value(v, field_type, bind_type).ptr()) < 0) throw_py();
            }
            if (nulls && PyList_GET_SIZE(values.ptr()) == 0) return json_null_test(column, in);
            py::object listed =
                PyList_GET_SIZE(documents.ptr()) > 0 && sqlite_json(shape)
                    ? sqlite_json_in(column, field_type, documents, in)
                    : call((in ? getattr_(column, "in_") : getattr_(column, "not_in")), values);
            if (!nulls) return listed;
            return in ? call(global("or_"), listed, json_null_test(column, true))
                      : call(global("and_"), listed, json_null_test(column, false));
        }
        py::object target;
        py::object values = value;
        if (charset) {
            py::list held;
            for (py::handle v : as_tuple(value))
                if (!unheld_text(charset, v) && PyList_Append(held.ptr(), v.ptr()) < 0) throw_py();
            if (py::len(held) < py::len(value)) {
                if (py::len(held) == 0)
                    return in ? call(false_()) : call(getattr_(column, "is_not"), py::none());
                values = held;
            }
        }
        if (const SqliteForm form = sqlite_form(field_type); form != SqliteForm::none) {
            // every value a date-time or time (or null): the list in the normal form of the column's
            py::list normals;
            for (py::handle v : as_tuple(value)) {
                py::object normal = v.is_none() ? py::none() : sqlite_normal_text(v, form);
                if (!normal) {
                    normals = py::list();
                    break;
                }
                if (PyList_Append(normals.ptr(), normal.ptr()) < 0) throw_py();
            }
            if (py::len(normals) == py::len(value) && py::len(normals) > 0) {
                target = sqlite_normal_column(column, form);
                values = normals;
            }
        }
        if (!target) std::tie(target, values) = compared(values, own_type_comparison(field_type));
        return call((in ? getattr_(target, "in_") : getattr_(target, "not_in")), values);
    }
    // A JSON column's null is SQL NULL, and also the JSON value null that rows written before
    // (or by other programs) may hold: both are null to IS_NULL, neither to IS_NOT_NULL.
    const bool json = value_shape(field_type) == ValueShape::json;
    if (is_text(op, "IS_NULL"))
        return json ? json_null_test(column, true) : call(getattr_(column, "is_"), py::none());
    if (is_text(op, "IS_NOT_NULL"))
        return json ? json_null_test(column, false) : call(getattr_(column, "is_not"), py::none());
    raise_value_error(concat({u("不支持运算符: "), shown(op)}));
}

// get_where(cls, condition, model_class)
py::object get_where(Args& a) {
    py::handle cls = a[0], condition = a[1], model_class = a[2];
    Companion where = companion(cls, OP_GET_WHERE);
    py::object tree =
        where.own ? get_where_node(condition, model_class) : call(where.callable, condition, model_class);
    py::object apply = getattr_(global("TenantManager"), "apply_tenant_condition");
    return call_kw(apply, INTEROP_KWNAMES("db_model", "conditions"), model_class, tree);
}

// _get_where(condition, model_class)
py::object get_where_static(Args& a) { return get_where_node(a[0], a[1]); }

// _build_simple_condition(cls, condition, model_class)
py::object build_simple_condition(Args& a) { return build_simple_condition_impl(a[0], a[1], a[2]); }

// get_condition_python_value(field, field_type, field_value)
py::object get_condition_python_value(Args& a) { return get_condition_python_value_impl(a[0], a[1], a[2]); }

// _build_logic_operation(operation, model_class)
py::object build_logic_operation(Args& a) { return build_logic_operation_impl(a[0], a[1]); }

}  // namespace select_composer
