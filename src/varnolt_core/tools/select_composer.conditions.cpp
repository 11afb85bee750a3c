// varnolt_core.tools.select_composer: condition values converted to their columns' types,
// and the condition tree of a query built into one SQL condition.
#include "select_composer.hpp"

#include <cmath>

namespace select_composer {

// ---------------------------------------------------------------------------------------
// Condition value conversion
// ---------------------------------------------------------------------------------------

namespace {

// The database the statement is for (a dialect name), when the record service says so;
// None otherwise.
py::object statement_dialect() {
    PyObject* dialect = nullptr;
    if (PyContextVar_Get(global("statement_dialect").ptr(), Py_None, &dialect) < 0) throw_py();
    return steal(dialect);
}

bool is_int_type(py::handle target) { return target.ptr() == reinterpret_cast<PyObject*>(&PyLong_Type); }

// A number for an integer column is taken only when it is one: a float or a decimal with a
// fraction (1.5) is refused rather than cut to 1, while 1.0 is the integer 1; true and false
// are no integers.
py::object integer_of(py::handle value) {
    if (PyBool_Check(value.ptr())) raise_value_error(u("布尔值不是整数"));
    if (PyFloat_Check(value.ptr())) {
        const double number = PyFloat_AS_DOUBLE(value.ptr());
        if (!std::isfinite(number) || std::trunc(number) != number)
            raise_value_error(concat({fmt_of(value), u(" 不是整数")}));
        return steal(PyLong_FromDouble(number));
    }
    static interop::Cached decimal_type{"decimal", "Decimal"};
    if (isinstance_(value, decimal_type())) {
        // int() would cut the fraction: the integral value of the decimal must be itself
        py::object whole = call(getattr_(value, "to_integral_value"));
        if (!truthy(call(getattr_(value, "is_finite"))) || !value.equal(whole))
            raise_value_error(concat({fmt_of(value), u(" 不是整数")}));
        // far beyond any integer column (whose check then refuses it): not made into a
        // number of thousands of digits first
        const long long digits = PyLong_AsLongLong(call(getattr_(value, "adjusted")).ptr());
        if (digits == -1 && PyErr_Occurred()) throw_py();
        if (digits > 400) raise_value_error(concat({fmt_of(value), u(" 超出整数的范围")}));
        return call(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)), whole);
    }
    return call(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)), value);
}

py::object convert_one(py::handle value, py::handle target, py::handle datetime_cls, py::handle date_cls) {
    if (is_int_type(target)) return integer_of(value);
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
            raise_value_error(concat({u("不能将'"), fmt_of(value), u("'转成bool")}));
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
        return {};
    }
}

py::object get_condition_python_value_impl(py::handle field, py::handle field_type, py::handle field_value) {
    py::object target = python_type_of(field_type);
    // the type the converted values are checked against: a column of no known Python type is
    // compared by its text (build_simple_condition), so its values are checked as text
    py::object fit_type = py::reinterpret_borrow<py::object>(field_type);
    if (!target) {
        // the log line shows the field with credentials masked, as every log line does
        call(getattr_(global("logging"), "warning"),
             concat({interop::masked_mapping(field), u("的类型判断出现异常，请联系管理员处理该隐患")}));
        target = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
        static interop::Cached string_type{"sqlalchemy", "String"};
        fit_type = call(string_type());
    }
    py::object datetime_cls = global("datetime");
    py::object date_cls = global("date");
    // a converted value is checked against what the column holds on the database at hand
    py::object dialect = statement_dialect();
    py::object fit = global("fit_column_value");
    auto fitted = [&](py::object value) -> py::object {
        if (value.is_none()) return value;
        return call_kw(fit, INTEROP_KWNAMES("dialect"), field, fit_type, value, dialect);
    };
    // NaN, an infinity or text with a lone surrogate, as given (whatever the column) or as
    // converted (the text "nan" for a float column, say)
    refuse_unfit(field, interop::unstorable_value(field_value, {}, interop::Cycles::too_deep));
    const bool to_int = is_int_type(target);
    // the value as the column's Python type, not yet checked against the column
    auto converted = [&](py::handle value) -> py::object {
        const bool exact = isinstance_(value, target) && !(to_int && PyBool_Check(value.ptr()));
        if (value.is_none() || exact) return py::reinterpret_borrow<py::object>(value);
        py::object one;
        try {
            one = convert_one(value, target, datetime_cls, date_cls);
        } catch (py::error_already_set& e) {
            // a malformed number for a decimal column is an arithmetic error of its own
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_ArithmeticError))
                throw;
            py::object cause = interop::exception_of(e);
            py::str type_name = steal(PyType_GetName(Py_TYPE(value.ptr())));
            py::str msg = concat({u("不能将'"), fmt_of(value), u("'(type "), type_name, u(")转换为'"),
                                  fmt_of(field), u("'type "), fmt_of(getattr_(target, "__name__"))});
            interop::raise_from(steal(PyObject_CallOneArg(PyExc_ValueError, msg.ptr())), cause);
        }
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
    raise_value_error(concat({u("不支持逻辑运算符: "), fmt_of(type)}));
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
// own "... 00:00:00.000000", other programs "2021-01-01T00:00:00" or a bare date; all
// read back as the same instant. Text comparisons would tell them apart (and order "T"
// after " "), so on SQLite a date-time column is compared through one normal form of its
// text, and the value in the same form:
//
//   - a bare date gets its midnight (" 00:00:00"), "T" becomes " ";
//   - then trailing "0" and "." characters go: a fraction's trailing zeros, and its point
//     once they are gone, say nothing about the instant, nor do the seconds' trailing zeros
//     once the fraction is gone ("10:00:00" and "10:00:00.000000" both become "10:00:").
//
// Equal instants give equal texts. As every field is digits of a fixed width (a fraction
// taken as padded with zeros, which the trimming drops again), the texts also order as
// their instants: where two differ first, both hold digits, and the greater
// one's digit is no "0", so it survives the trimming; the other text either keeps its digit
// there or ends before it (a prefix, which orders first). Not index-friendly: the column is
// read through a function.
py::object sqlite_instant_column(py::handle column) {
    static interop::Cached type_coerce{"sqlalchemy", "type_coerce"};
    static interop::Cached literal_column{"sqlalchemy", "literal_column"};
    static interop::Cached string_type{"sqlalchemy", "String"};
    static interop::Cached func{"sqlalchemy", "func"};
    auto sql = [](const char* text) { return call(literal_column(), u(text)); };
    py::handle f = func();
    py::object text = call(type_coerce(), column, call(string_type()));
    py::object with_midnight = steal(PyNumber_Add(text.ptr(), sql("' 00:00:00'").ptr()));
    py::object width = call(getattr_(f, "max"), call(getattr_(f, "length"), text), sql("19"));
    py::object full = call(getattr_(f, "substr"), with_midnight, sql("1"), width);
    py::object spaced = call(getattr_(f, "replace"), full, sql("'T'"), sql("' '"));
    return call_kw(getattr_(f, "rtrim"), INTEROP_KWNAMES("type_"), spaced, sql("'.0'"), call(string_type()));
}

// A date-time value in the normal form of sqlite_instant_column (the fields as SQLite
// stores them: an offset is not written there); an empty object for any other value.
py::object sqlite_instant_text(py::handle value) {
    if (!isinstance_(value, global("datetime"))) return {};
    py::object naive = py::reinterpret_borrow<py::object>(value);
    if (!getattr_(value, "tzinfo").is_none())
        naive = call_kw(getattr_(value, "replace"), INTEROP_KWNAMES("tzinfo"), py::none());
    py::object text = call(getattr_(naive, "isoformat"), u(" "));
    return call(getattr_(text, "rstrip"), u(".0"));
}

// Whether the condition compares a date-time column on SQLite (see sqlite_instant_column).
bool sqlite_datetime(py::handle field_type) {
    static interop::Cached datetime_type{"sqlalchemy", "DateTime"};
    if (!isinstance_(field_type, datetime_type())) return false;
    py::object dialect = statement_dialect();
    return !dialect.is_none() && is_text(dialect, "sqlite");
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
    const bool by_text = like && !like_on_own_values(field_type);
    py::object value;
    if (by_text) {
        value = like_text(field, val);
    } else {
        Companion conv = companion(cls, OP_GET_CONDITION_PYTHON_VALUE);
        value = conv.own ? get_condition_python_value_impl(field, field_type, val)
                         : call(conv.callable, field, field_type, val);
    }
    // A column whose values have no Python type the service knows (PostgreSQL's tsvector, say)
    // takes its condition values as text, and is compared by its text: the database has no
    // operator between the two types, or can't read the text as one of its values. Asked only
    // by the operators that compare values (python_type may raise to say it doesn't know).
    auto compared = [&]() -> py::object {
        if (python_type_of(field_type)) return column;
        return call(cast(), column, string_type());
    };
    struct Cmp {
        const char* op;
        int cmp;
    };
    static const Cmp cmps[] = {{"=", Py_EQ},  {"!=", Py_NE}, {">", Py_GT},
                               {">=", Py_GE}, {"<", Py_LT},  {"<=", Py_LE}};
    for (const Cmp& c : cmps) {
        if (!is_text(op, c.op)) continue;
        // a list compares with no column value; the driver would refuse to bind it
        if (PyList_Check(value.ptr()))
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能是list类型")}));
        // null, true and false only take "=" and "!=" (IS NULL, = true, ...)
        if (c.cmp != Py_EQ && c.cmp != Py_NE && (value.is_none() || PyBool_Check(value.ptr())))
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能是 null、true 或 false")}));
        if (sqlite_datetime(field_type)) {
            if (py::object instant = sqlite_instant_text(value))
                return steal(PyObject_RichCompare(sqlite_instant_column(column).ptr(), instant.ptr(), c.cmp));
        }
        return steal(PyObject_RichCompare(compared().ptr(), value.ptr(), c.cmp));
    }
    if (like) {
        py::object text = PyUnicode_Check(value.ptr()) ? value : py::object(text_of(value));
        if (utf8_length(text) > kMaxLikeValueBytes)
            raise_value_error(concat({u("运算符\""), op, u("\"的值不能超过 49998 字节（UTF-8）")}));
        py::str pattern = concat({u("%"), text, u("%")});
        // a column of another type is matched by its text (a cast to text on every database:
        // PostgreSQL has no LIKE for numbers, times, enums, arrays or JSON), an array's as
        // PostgreSQL writes it ({a,b})
        py::object target = by_text ? call(cast(), column, string_type()) : column;
        return call((is_text(op, "LIKE") ? getattr_(target, "like") : getattr_(target, "ilike")), pattern);
    }
    if (is_text(op, "IN") || is_text(op, "NOT_IN")) {
        const bool in = is_text(op, "IN");
        if (!PyList_Check(value.ptr()))
            raise_value_error(
                u(in ? "运算符\"IN\"的值必须是list类型" : "运算符\"NOT_IN\"的值必须是list类型"));
        py::object target;
        py::object values = value;
        if (sqlite_datetime(field_type)) {
            // every value a date-time (or null): the list in the normal form of the column's
            py::list instants;
            for (py::handle v : as_tuple(value)) {
                py::object instant = v.is_none() ? py::none() : sqlite_instant_text(v);
                if (!instant) {
                    instants = py::list();
                    break;
                }
                if (PyList_Append(instants.ptr(), instant.ptr()) < 0) throw_py();
            }
            if (py::len(instants) == py::len(value) && py::len(instants) > 0) {
                target = sqlite_instant_column(column);
                values = instants;
            }
        }
        if (!target) target = compared();
        return call((in ? getattr_(target, "in_") : getattr_(target, "not_in")), values);
    }
    // A JSON column's null is SQL NULL, and also the JSON value null that rows written before
    // (or by other programs) may hold: both are null to IS_NULL, neither to IS_NOT_NULL.
    static interop::Cached json_type{"sqlalchemy", "JSON"};
    const bool json = (is_text(op, "IS_NULL") || is_text(op, "IS_NOT_NULL")) && isinstance_(field_type, json_type());
    static interop::Cached text_type{"sqlalchemy", "Text"};
    auto json_null = [&](int cmp) {
        py::object as_text = call(cast(), column, text_type());
        return steal(PyObject_RichCompare(as_text.ptr(), py::str("null").ptr(), cmp));
    };
    if (is_text(op, "IS_NULL")) {
        py::object is_null = call(getattr_(column, "is_"), py::none());
        return json ? call(global("or_"), is_null, json_null(Py_EQ)) : is_null;
    }
    if (is_text(op, "IS_NOT_NULL")) {
        py::object not_null = call(getattr_(column, "is_not"), py::none());
        return json ? call(global("and_"), not_null, json_null(Py_NE)) : not_null;
    }
    raise_value_error(concat({u("不支持运算符: "), fmt_of(op)}));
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
