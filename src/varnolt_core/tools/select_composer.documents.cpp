// varnolt_core.tools.select_composer: arrays and JSON documents as condition values, values
// that are lists themselves: an array column's value converted by its element type's rules,
// and a JSON document compared as the database compares documents.
#include "select_composer.hpp"

#include <interop/json_writer.hpp>

#include <vector>

namespace select_composer {

namespace {

// PostgreSQL's most dimensions of an array (MAXDIM); a deeper array is refused before the
// database sees it.
constexpr size_t kMostArrayDimensions = 6;

// The refusal of a value that is no array for an array column, as the conversion of any
// other value words it.
[[noreturn]] void refuse_not_array(py::handle field, py::handle value) {
    py::str type_name = steal(PyType_GetName(Py_TYPE(value.ptr())));
    raise_value_error(concat({u("不能将'"), shown(value), u("'(type "), type_name, u(")转换为'"),
                              fmt_of(field), u("'type list")}));
}

// One array value (a list, of lists for more dimensions; None for SQL NULL) for the array
// column `field`, its elements converted and checked by the rules of the element type
// (integer[]'s as integers, text[]'s as texts ...). PostgreSQL takes only regular arrays: the
// members of each level are all arrays of one length, or none is an array, and there are at
// most six levels; any other shape is refused here. An array whose levels hold nothing
// ([[]]) is the empty array, as PostgreSQL reads it. The elements of an array of JSON
// documents are documents, whatever their shape.
py::object one_array(py::handle field, py::handle array_type, py::handle value) {
    if (value.is_none()) return py::none();
    if (!PyList_Check(value.ptr())) refuse_not_array(field, value);
    py::object item_type = getattr_(array_type, "item_type");
    static interop::Cached json_type{"sqlalchemy", "JSON"};
    const bool documents = isinstance_(item_type, json_type());
    // level by level (no recursion: the levels are bounded), the lengths of each level and
    // the elements of the last
    std::vector<Py_ssize_t> lengths;
    py::list level;
    if (PyList_Append(level.ptr(), value.ptr()) < 0) throw_py();
    for (;;) {
        Py_ssize_t length = -1;
        bool arrays = false, elements = false;
        py::list next;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(level.ptr()); ++i) {
            PyObject* member = PyList_GET_ITEM(level.ptr(), i);
            const Py_ssize_t n = PyList_GET_SIZE(member);
            if (length >= 0 && n != length) arrays = elements = true;  // of other lengths: irregular
            length = n;
            for (Py_ssize_t j = 0; j < n; ++j) {
                PyObject* item = PyList_GET_ITEM(member, j);
                (PyList_Check(item) && !documents ? arrays : elements) = true;
                if (PyList_Append(next.ptr(), item) < 0) throw_py();
            }
        }
        if (arrays && elements)
            raise_value_error(concat(
                {fmt_of(field), u(" 的多维数组不规整：同一层的元素必须都是长度相同的数组，或都不是数组")}));
        lengths.push_back(length);
        if (lengths.size() > kMostArrayDimensions)
            raise_value_error(concat({fmt_of(field), u(" 的数组不能超过 6 维")}));
        level = std::move(next);
        if (!arrays) break;
    }
    if (PyList_GET_SIZE(level.ptr()) == 0) return py::list();
    // the elements by the element type's rules, in one list; then the levels again
    py::object flat = get_condition_python_value_impl(field, item_type, level);
    for (size_t d = lengths.size() - 1; d > 0; --d) {
        const Py_ssize_t width = lengths[d];
        py::list outer;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(flat.ptr()); i += width) {
            py::object part = steal(PyList_GetSlice(flat.ptr(), i, i + width));
            if (PyList_Append(outer.ptr(), part.ptr()) < 0) throw_py();
        }
        flat = std::move(outer);
    }
    return flat;
}

}  // namespace

// The value of a condition on an array column: a list is a list of arrays (IN's form), each
// one_array; anything else one array.
py::object array_values(py::handle field, py::handle array_type, py::handle value) {
    if (!PyList_Check(value.ptr())) return one_array(field, array_type, value);
    py::list arrays;
    for (py::handle v : as_tuple(value))
        if (PyList_Append(arrays.ptr(), one_array(field, array_type, v).ptr()) < 0) throw_py();
    return arrays;
}

ValueShape value_shape(py::handle field_type) {
    static interop::Cached array_type{"sqlalchemy", "ARRAY"};
    static interop::Cached json_type{"sqlalchemy", "JSON"};
    if (isinstance_(field_type, array_type())) return ValueShape::array;
    if (isinstance_(field_type, json_type())) return ValueShape::json;
    return ValueShape::scalar;
}

// Whether a JSON column is null to a condition: SQL NULL, and also the JSON value null that
// rows written before (or by other programs) may hold; `is_null` false: neither.
py::object json_null_test(py::handle column, bool is_null) {
    static interop::Cached cast{"sqlalchemy", "cast"};
    static interop::Cached text_type{"sqlalchemy", "Text"};
    py::object as_text = call(cast(), column, call(text_type()));
    py::object json_null =
        steal(PyObject_RichCompare(as_text.ptr(), py::str("null").ptr(), is_null ? Py_EQ : Py_NE));
    if (is_null) return call(global("or_"), call(getattr_(column, "is_"), py::none()), json_null);
    return call(global("and_"), call(getattr_(column, "is_not"), py::none()), json_null);
}

// Whether the database compares the documents of a JSON column. PostgreSQL's json has no
// equality and no order (jsonb has both), and SQLAlchemy's own JSON is json there; any other
// database compares what it holds (SQLite and MySQL/MariaDB their texts).
bool json_compared(py::handle field_type) {
    static interop::Cached pg_json{"sqlalchemy.dialects.postgresql", "JSON"};
    static interop::Cached pg_jsonb{"sqlalchemy.dialects.postgresql", "JSONB"};
    if (isinstance_(field_type, pg_jsonb())) return true;
    if (isinstance_(field_type, pg_json())) return false;
    py::object dialect = statement_dialect();
    return dialect.is_none() || !is_text(dialect, "postgresql");
}

[[noreturn]] void refuse_json_comparison(py::handle field, py::handle op) {
    raise_value_error(
        concat({fmt_of(field), u(" 是 json 类型，数据库不能用运算符\""), op, u("\"比较它的值")}));
}

// The type an array condition's value is bound as. The driver needs the array's type, but a
// cast to the column's own type would apply its elements' modifiers to the value ('abcd' cut
// to 'abc' for a varchar(3)[], 1.499 rounded for a numeric(5,2)[], a fraction of a second
// for a timestamp(0)[]), where SQL compares the value as written. So texts of a declared
// length (and char, whose bare name is char(1)) are bound with no type (the database reads
// them as the column's elements, varchar or bpchar, without the length), decimals and times
// as their types without a precision.
py::object array_bind_type(py::handle array_type) {
    static interop::Cached string_type{"sqlalchemy", "String"};
    static interop::Cached enum_type{"sqlalchemy", "Enum"};
    static interop::Cached numeric_type{"sqlalchemy", "Numeric"};
    static interop::Cached float_type{"sqlalchemy", "Float"};
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    static interop::Cached datetime_type{"sqlalchemy", "DateTime"};
    static interop::Cached time_type{"sqlalchemy", "Time"};
    static interop::Cached interval_type{"sqlalchemy", "Interval"};
    py::object item = getattr_(array_type, "item_type");
    auto given = [&](const char* name) { return !py::getattr(item, name, py::none()).is_none(); };
    auto with_item = [&](py::object bare) {
        return call_kw(py::handle((PyObject*)Py_TYPE(array_type.ptr())), INTEROP_KWNAMES("dimensions"), bare,
                       getattr_(array_type, "dimensions"));
    };
    static interop::Cached char_type{"sqlalchemy", "CHAR"};
    if (isinstance_(item, string_type()) && !isinstance_(item, enum_type()))
        return given("length") || isinstance_(item, char_type())
                   ? call(null_type())
                   : py::reinterpret_borrow<py::object>(array_type);
    if (isinstance_(item, numeric_type()) && !isinstance_(item, float_type()) &&
        (given("precision") || given("scale")))
        return with_item(call(py::handle((PyObject*)Py_TYPE(item.ptr()))));
    if ((isinstance_(item, datetime_type()) || isinstance_(item, time_type())) && given("precision"))
        return with_item(call_kw(py::handle((PyObject*)Py_TYPE(item.ptr())), INTEROP_KWNAMES("timezone"),
                                 getattr_(item, "timezone")));
    if (isinstance_(item, interval_type()) && (given("precision") || given("fields")))
        return with_item(call(py::handle((PyObject*)Py_TYPE(item.ptr()))));
    return py::reinterpret_borrow<py::object>(array_type);
}

// One array or JSON document of a condition as a bound value: a document as the column's
// JSON (the text the engines write for it, whatever its shape: an object, an array, a
// number, a text, true or false), an array as array_bind_type says.
py::object whole_value(py::handle value, py::handle field_type, py::handle bind_type) {
    if (value.is_none()) return py::none();
    static interop::Cached literal{"sqlalchemy", "literal"};
    static interop::Cached type_coerce{"sqlalchemy", "type_coerce"};
    static interop::Cached null_type{"sqlalchemy.types", "NullType"};
    if (!bind_type) return call(literal(), value, field_type);
    py::object bound = call(literal(), value, bind_type);
    // a value of no type would take the column's in a comparison, cast and all
    return isinstance_(bind_type, null_type()) ? call(type_coerce(), bound, bind_type) : bound;
}

// Whether a condition compares documents kept as SQLite keeps JSON: as text, in whatever
// layout (blanks, escapes) its writer chose.
bool sqlite_json(ValueShape shape) {
    if (shape != ValueShape::json) return false;
    py::object dialect = statement_dialect();
    return !dialect.is_none() && is_text(dialect, "sqlite");
}

// The rows whose SQLite JSON document is one of `documents` (none null), or (`in` false) the
// rows holding a value that is none of them. A text (written by the service or another
// program) is the same document as a value when SQLite's json() writes both alike, blanks
// left out: with the value written as the service writes it, its characters beyond ASCII
// escaped or as they are. A number is compared as a number, as SQLite keeps a bare one.
py::object sqlite_json_in(py::handle column, py::handle field_type, py::handle documents, bool in) {
    static interop::Cached decimal_type{"decimal", "Decimal"};
    static interop::Cached case_{"sqlalchemy", "case"};
    static interop::Cached func{"sqlalchemy", "func"};
    static interop::Cached string_type{"sqlalchemy", "String"};
    py::list numbers, forms;
    for (py::handle v : as_tuple(documents)) {
        PyObject* p = v.ptr();
        if ((PyLong_Check(p) && !PyBool_Check(p)) || PyFloat_Check(p) || isinstance_(v, decimal_type())) {
            if (PyList_Append(numbers.ptr(), whole_value(v, field_type, py::handle()).ptr()) < 0) throw_py();
            continue;
        }
        for (const bool ascii : {true, false}) {
            const interop::JsonStyle style{ascii, false, false, false, true};
            const std::string text = interop::json_text(v, py::none(), py::none(), style);
            py::object form = steal(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
            const int known = PySequence_Contains(forms.ptr(), form.ptr());
            if (known < 0) throw_py();
            if (!known && PyList_Append(forms.ptr(), form.ptr()) < 0) throw_py();
        }
    }
    py::dict typed;
    typed["type_"] = call(string_type());
    py::object json_of =
        steal(PyObject_Call(getattr_(func(), "json").ptr(), py::make_tuple(column).ptr(), typed.ptr()));
    py::object normal = call(case_(), py::make_tuple(call(getattr_(func(), "json_valid"), column), json_of));
    py::list parts;
    if (PyList_GET_SIZE(numbers.ptr()) > 0)
        parts.append(call(in ? getattr_(column, "in_") : getattr_(column, "not_in"), numbers));
    if (PyList_GET_SIZE(forms.ptr()) > 0) {
        py::object listed = call(in ? getattr_(normal, "in_") : getattr_(normal, "not_in"), forms);
        // a text that is no JSON document is none of them
        parts.append(in ? listed : call(global("or_"), call(getattr_(normal, "is_"), py::none()), listed));
    }
    if (in) return steal(PyObject_Call(global("or_").ptr(), as_tuple(parts).ptr(), nullptr));
    parts.append(call(getattr_(column, "is_not"), py::none()));
    return steal(PyObject_Call(global("and_").ptr(), as_tuple(parts).ptr(), nullptr));
}

}  // namespace select_composer
