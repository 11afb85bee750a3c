// varnolt_core.tools.select_composer: SelectComposer, the query composer.
//
// Turns a QueryRequest into SQL conditions, projections and orderings of a table model and
// shapes the fetched rows into lists of plain mappings or into trees.
//
// Every operation is reachable from Python and goes through the class it was called on, so
// subclasses can replace companions. The row loops (build_list, the tree builders) are the
// hot paths: when the companion they would call is this module's own implementation, they
// run it inline over the CPython C API instead of making a Python call per value; any
// override is called for every value, exactly as the plain algorithm would.
#include <interop/call.hpp>
#include <interop/dict_layout.hpp>
#include <interop/interop.hpp>
#include <interop/mapped.hpp>
#include <interop/redact.hpp>
#include <interop/row_source.hpp>

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::call;
using interop::call_kw;
using interop::contains;
using interop::kwonly;
using interop::truthy;

namespace {

// ---------------------------------------------------------------------------------------
// Small helpers: the interop library's, under the names this file uses
// ---------------------------------------------------------------------------------------

interop::ModuleGlobals globals;  // read at call time so tests and applications can replace them

using interop::concat;
using interop::equal;
using interop::is_text;
using interop::raise_key_error;
using interop::raise_value_error;
using interop::steal;
using interop::unpack2;
[[noreturn]] inline void throw_py() { interop::throw_error(); }
constexpr auto& isinstance_ = interop::is_instance;
constexpr auto& getitem = interop::get_item;
constexpr auto& setitem = interop::set_item;
constexpr auto& delitem = interop::del_item;
constexpr auto& text_of = interop::str_of;
constexpr auto& fmt_of = interop::format_of;
constexpr auto& u = interop::text;

#define K(text) INTEROP_NAME(text)

py::object getattr_k(py::handle o, PyObject* key) { return interop::get(o, key); }
#define global(name) globals(K(name))
#define getattr_(o, name) getattr_k((o), K(name))

void setattr_k(py::handle o, PyObject* key, py::handle value) { interop::set_attr(o, key, value); }
#define setattr_(o, name, value) setattr_k((o), K(name), (value))

// text.upper(); plain ASCII text is upper-cased here, anything else by its own upper().
py::object upper_of(py::handle text) {
    PyObject* t = text.ptr();
    if (PyUnicode_CheckExact(t) && PyUnicode_IS_ASCII(t)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
        const Py_UCS1* in = PyUnicode_1BYTE_DATA(t);
        bool has_lower = false;
        for (Py_ssize_t i = 0; i < n && !has_lower; ++i) has_lower = in[i] >= 'a' && in[i] <= 'z';
        if (!has_lower) return py::reinterpret_borrow<py::object>(text);
        PyObject* out = PyUnicode_New(n, 127);
        if (!out) throw_py();
        Py_UCS1* o = PyUnicode_1BYTE_DATA(out);
        for (Py_ssize_t i = 0; i < n; ++i) o[i] = (in[i] >= 'a' && in[i] <= 'z') ? in[i] - 32 : in[i];
        return steal(out);
    }
    return steal(PyObject_CallMethodNoArgs(t, K("upper")));
}

// Reads m[name] from an attribute mapping; a missing name is the host's KeyError naming it.
PyObject* mapping_value(PyObject* m, PyObject* name) {  // new reference
    if (PyDict_Check(m)) {
        PyObject* v = PyDict_GetItemWithError(m, name);
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (!PyErr_Occurred()) raise_key_error(name);
        throw_py();
    }
    PyObject* v = PyObject_GetItem(m, name);
    if (!v) throw_py();
    return v;
}

// ---------------------------------------------------------------------------------------
// Own implementations: lets the loops recognise when a companion was not replaced
// ---------------------------------------------------------------------------------------

enum Op {
    OP_GET_RESULT_FIELDS,
    OP_FORMAT_DATETIME,
    OP_GET_FIELDS_AND_ALIAS,
    OP_GET_WHERE,
    OP_BUILD_SIMPLE_CONDITION,
    OP_GET_CONDITION_PYTHON_VALUE,
    OP_BUILD_LOGIC_OPERATION,
    OP_BUILD_TREE_CONVERT_DICT,
    OP_BUILD_TREE_BY_PID,
    OP_METHOD_NAME,
    OP_COUNT
};
const char* const kOpNames[OP_COUNT] = {
    "_get_result_fields",      "_format_datetime",
    "_get_fields_and_alias",   "_get_where",
    "_build_simple_condition", "get_condition_python_value",
    "_build_logic_operation",  "_build_tree_convert_dict",
    "_build_tree_by_pid",      "method_name",
};
interop::Original g_ops[OP_COUNT] = {
    interop::Original{kOpNames[OP_GET_RESULT_FIELDS]},
    interop::Original{kOpNames[OP_FORMAT_DATETIME]},
    interop::Original{kOpNames[OP_GET_FIELDS_AND_ALIAS]},
    interop::Original{kOpNames[OP_GET_WHERE]},
    interop::Original{kOpNames[OP_BUILD_SIMPLE_CONDITION]},
    interop::Original{kOpNames[OP_GET_CONDITION_PYTHON_VALUE]},
    interop::Original{kOpNames[OP_BUILD_LOGIC_OPERATION]},
    interop::Original{kOpNames[OP_BUILD_TREE_CONVERT_DICT]},
    interop::Original{kOpNames[OP_BUILD_TREE_BY_PID]},
    interop::Original{kOpNames[OP_METHOD_NAME]},
};
PyObject* g_own_convert = nullptr;     // column_probe's convert_datetime_iso_to_standard
PyObject* g_own_fit = nullptr;         // column_probe's fit_column_value
PyObject* g_own_fit_values = nullptr;  // and its fit_column_values, for lists

// `owner.<name>` as Python would see it, and whether it is still this module's own function.
// For a class operation `receiver` is the class it is bound to (what Python would pass as
// cls), which the inline path must use in its turn.
struct Companion {
    py::object callable;
    py::object receiver;
    bool own = false;
};

Companion companion(py::handle owner, Op op) {
    Companion c;
    c.callable = getattr_k(owner, g_ops[op].name());
    c.own = g_ops[op].is(c.callable);
    if (PyMethod_Check(c.callable.ptr()))
        c.receiver = py::reinterpret_borrow<py::object>(PyMethod_GET_SELF(c.callable.ptr()));
    return c;
}

// ---------------------------------------------------------------------------------------
// Mapped attributes: what a request may name
// ---------------------------------------------------------------------------------------

// Whether the mapped column property `prop`, reached under the attribute `name`, holds a
// credential: the attribute or its database column is named like one (the masking rule).
bool credential_column(py::handle name, py::handle prop) {
    if (interop::is_credential_key(name)) return true;
    py::object columns = getattr_(prop, "columns");
    Py_ssize_t n = PyObject_Length(columns.ptr());
    if (n < 0) throw_py();
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object column = steal(PySequence_GetItem(columns.ptr(), i));
        py::object column_name = getattr_(column, "name");
        if (interop::is_credential_key(column_name)) return true;
    }
    return false;
}

// The class attribute `name` of model_class when it is a mapped column attribute, else an
// empty object. Methods, `metadata`, dunder names, relationships and plain class attributes
// are treated as absent, so a request can only ever reach real columns; so are credential
// columns, so that no condition, field entry or sort entry can read them and the answer to
// naming one is the answer to naming no column at all.
py::object column_attribute(py::handle model_class, py::handle name) {
    auto [attr, prop] = interop::mapped_column(model_class, name);
    if (attr && credential_column(name, prop)) return {};
    return attr;
}

// The relationship attribute `name` of model_class, or an empty object.
py::object relationship_property(py::handle model_class, py::handle name) {
    return interop::mapped_relationship(model_class, name).second;
}

// ---------------------------------------------------------------------------------------
// Field entries: "name" or "name as alias"
// ---------------------------------------------------------------------------------------

bool is_word(Py_UCS4 ch) { return ch == '_' || Py_UNICODE_ISALNUM(ch); }
bool is_a(Py_UCS4 ch) { return ch == 'a' || ch == 'A'; }
bool is_s(Py_UCS4 ch) { return ch == 's' || ch == 'S' || ch == 0x17F; }  // ſ folds to s

// Parses one entry with the same rules as re.match(r"^(\w+)(?:\s+as\s+(\w+))?$", entry.strip(),
// re.IGNORECASE) on str: \w is str.isalnum() or "_", \s is str.isspace().
py::tuple parse_field_entry(py::handle expr) {
    interop::check_exact("_get_fields_and_alias", "expr", expr, {&PyUnicode_Type}, false);
    PyObject* s = expr.ptr();
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
    while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, begin))) ++begin;
    while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, end - 1))) --end;
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };

    Py_ssize_t i = begin;
    while (i < end && is_word(at(i))) ++i;
    const Py_ssize_t name_end = i;
    bool ok = name_end > begin;
    Py_ssize_t alias_begin = -1;
    if (ok && i < end) {
        Py_ssize_t j = i;
        while (j < end && Py_UNICODE_ISSPACE(at(j))) ++j;
        ok = j > i && j + 2 <= end && is_a(at(j)) && is_s(at(j + 1));
        if (ok) {
            j += 2;
            Py_ssize_t k = j;
            while (k < end && Py_UNICODE_ISSPACE(at(k))) ++k;
            ok = k > j && k < end;
            alias_begin = k;
            while (k < end && is_word(at(k))) ++k;
            ok = ok && k == end;
        }
    }
    if (!ok) {
        py::object trimmed = steal(PyUnicode_Substring(s, begin, end));
        raise_value_error(concat({u("无法解析字段表达式: "), trimmed}));
    }
    py::object name = steal(PyUnicode_Substring(s, begin, name_end));
    py::object alias = alias_begin < 0 ? name : steal(PyUnicode_Substring(s, alias_begin, end));
    return py::make_tuple(name, alias);
}

// cls._get_fields_and_alias(entry) -> (name, alias)
std::pair<py::object, py::object> parse_with(const Companion& parser, py::handle entry) {
    py::object pair = parser.own ? py::object(parse_field_entry(entry)) : call(parser.callable, entry);
    return unpack2(pair);
}

// ---------------------------------------------------------------------------------------
// Values of results: big integers as text, dates and times as text
// ---------------------------------------------------------------------------------------

PyObject* format_datetime_plain(PyObject* v);  // new reference

// "00" "01" ... "99": the two digits of every number below 100.
constexpr auto digit_pairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[size_t(2 * i)] = char('0' + i / 10);
        t[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return t;
}();

// Writes value (0 <= value < 100) as two digits at out.
inline void put_pair(Py_UCS1* out, unsigned value) { std::memcpy(out, &digit_pairs[size_t(value) * 2], 2); }

// Writes `value` (0 <= value < 10**width, width even) as `width` digits (zero-padded) at out.
inline void put_digits(Py_UCS1* out, unsigned value, int width) {
    for (int i = width - 2; i >= 0; i -= 2) {
        put_pair(out + i, value % 100);
        value /= 100;
    }
}

// "YYYY-MM-DD" of a date or datetime into out[0..10).
inline void put_date(Py_UCS1* out, PyObject* date) {
    put_digits(out, unsigned(PyDateTime_GET_YEAR(date)), 4);
    out[4] = '-';
    put_pair(out + 5, unsigned(PyDateTime_GET_MONTH(date)));
    out[7] = '-';
    put_pair(out + 8, unsigned(PyDateTime_GET_DAY(date)));
}

// "HH:MM:SS" into out[0..8).
inline void put_clock(Py_UCS1* out, int hour, int minute, int second) {
    put_pair(out, unsigned(hour));
    out[2] = ':';
    put_pair(out + 3, unsigned(minute));
    out[5] = ':';
    put_pair(out + 6, unsigned(second));
}

// "YYYY-MM-DD HH:MM:SS" of an exact datetime (new reference): its fraction and offset dropped.
PyObject* datetime_text(PyObject* v) {
    PyObject* s = PyUnicode_New(19, 127);
    if (!s) return nullptr;
    Py_UCS1* o = PyUnicode_1BYTE_DATA(s);
    put_date(o, v);
    o[10] = ' ';
    put_clock(o + 11, PyDateTime_DATE_GET_HOUR(v), PyDateTime_DATE_GET_MINUTE(v),
              PyDateTime_DATE_GET_SECOND(v));
    return s;
}

// _format_datetime as defined here, for one value (new reference). Exact datetime, date and
// naive time values are written straight into ASCII strings; subclasses and aware times go
// through their own isoformat().
PyObject* format_value_own(PyObject* v, bool own_convert) {
    // The common values of a row are of none of the temporal types: settle them by exact
    // type before the subclass checks (each walks the type's bases).
    if (interop::is_exact_scalar(v)) {
        Py_INCREF(v);
        return v;
    }
    if (PyDateTime_Check(v)) {
        // isoformat() then "YYYY-MM-DD HH:MM:SS"
        if (PyDateTime_CheckExact(v) && own_convert) return datetime_text(v);
        return format_datetime_plain(v);
    }
    if (PyDate_Check(v)) {
        if (PyDate_CheckExact(v)) {
            PyObject* s = PyUnicode_New(10, 127);
            if (!s) return nullptr;
            Py_UCS1* o = PyUnicode_1BYTE_DATA(s);
            put_date(o, v);
            return s;
        }
        return PyObject_CallMethodNoArgs(v, K("isoformat"));
    }
    if (PyTime_Check(v)) {
        if (PyTime_CheckExact(v) && !_PyDateTime_HAS_TZINFO(v)) {
            const int us = PyDateTime_TIME_GET_MICROSECOND(v);
            PyObject* s = PyUnicode_New(us ? 15 : 8, 127);
            if (!s) return nullptr;
            Py_UCS1* o = PyUnicode_1BYTE_DATA(s);
            put_clock(o, PyDateTime_TIME_GET_HOUR(v), PyDateTime_TIME_GET_MINUTE(v),
                      PyDateTime_TIME_GET_SECOND(v));
            if (us) {
                o[8] = '.';
                put_digits(o + 9, unsigned(us), 6);
            }
            return s;
        }
        return PyObject_CallMethodNoArgs(v, K("isoformat"));
    }
    Py_INCREF(v);
    return v;
}

// convert_datetime_iso_to_standard(value.isoformat()) through the module global.
PyObject* format_datetime_plain(PyObject* v) {
    PyObject* iso = PyObject_CallMethodNoArgs(v, K("isoformat"));
    if (!iso) return nullptr;
    PyObject* conv = PyDict_GetItemWithError(globals.dict().ptr(), K("convert_datetime_iso_to_standard"));
    if (!conv) {
        Py_DECREF(iso);
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'convert_datetime_iso_to_standard' is not defined");
        return nullptr;
    }
    PyObject* out = PyObject_CallOneArg(conv, iso);
    Py_DECREF(iso);
    return out;
}

// One value converter for a whole loop: the inline implementation when the class still uses
// this module's own _format_datetime, else the override, called for every value.
struct ValueFormatter {
    Companion fmt;
    bool own_convert = false;
    explicit ValueFormatter(py::handle cls) : fmt(companion(cls, OP_FORMAT_DATETIME)) {
        if (fmt.own)
            own_convert = PyDict_GetItemWithError(globals.dict().ptr(),
                                                  K("convert_datetime_iso_to_standard")) == g_own_convert;
        if (PyErr_Occurred()) throw_py();
    }
    PyObject* operator()(PyObject* v) const {  // new reference, or null with an error set
        if (fmt.own) return format_value_own(v, own_convert);
        return PyObject_CallOneArg(fmt.callable.ptr(), v);
    }
};

// An exact int as a 64-bit number through the long API; false when it does not fit.
bool wide_int64(PyObject* v, long long& out) {
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (out == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// v as a 64-bit number, when it is an exact int that fits. Ints of up to two 30-bit digits
// (ids below 2**60) are read off their digits; others go through the long API.
inline bool exact_int64(PyObject* v, long long& out) {
    if (!PyLong_CheckExact(v)) return false;
#if PY_VERSION_HEX < 0x030C0000 && PYLONG_BITS_IN_DIGIT == 30
    const digit* d = reinterpret_cast<PyLongObject*>(v)->ob_digit;
    switch (Py_SIZE(v)) {
        case 0: out = 0; return true;
        case 1: out = static_cast<long long>(d[0]); return true;
        case -1: out = -static_cast<long long>(d[0]); return true;
        case 2: out = static_cast<long long>(d[1]) << 30 | d[0]; return true;
        case -2: out = -(static_cast<long long>(d[1]) << 30 | d[0]); return true;
        default: break;
    }
#endif
    return wide_int64(v, out);
}

// The decimal digits of x (what str() gives), as a new str; two digits per step.
PyObject* number_text(long long x) {
    char digits[24];
    int at = 24;
    unsigned long long magnitude =
        x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    while (magnitude >= 100) {
        const size_t pair = size_t(magnitude % 100) * 2;
        magnitude /= 100;
        digits[--at] = digit_pairs[pair + 1];
        digits[--at] = digit_pairs[pair];
    }
    if (magnitude >= 10) {
        digits[--at] = digit_pairs[size_t(magnitude) * 2 + 1];
        digits[--at] = digit_pairs[size_t(magnitude) * 2];
    } else {
        digits[--at] = static_cast<char>('0' + magnitude);
    }
    if (x < 0) digits[--at] = '-';
    PyObject* out = PyUnicode_New(24 - at, 127);
    if (out) std::memcpy(PyUnicode_1BYTE_DATA(out), digits + at, size_t(24 - at));
    return out;
}

// str(value) for big-integer fields; None stays None.
PyObject* bigint_text(PyObject* v) {  // steals v, returns new reference
    if (v == Py_None) return v;
    long long x;
    PyObject* s = exact_int64(v, x) ? number_text(x) : PyObject_Str(v);
    Py_DECREF(v);
    return s;
}

// Whether the field `name` of field_class holds a credential: its name is one by the
// masking rule, or, on a table model, the column it maps is named like one.
bool credential_field(py::handle field_class, py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    if (interop::is_credential_key(name)) return true;
    auto [attr, prop] = interop::mapped_column(field_class, name);
    return attr && credential_column(name, prop);
}

// The names of `names` (an iterable) that pass `keep`, as a new list.
template <class Keep>
py::list names_where(py::handle names, Keep keep) {
    py::list out;
    py::object it = steal(PyObject_GetIter(names.ptr()));
    while (PyObject* n = PyIter_Next(it.ptr())) {
        py::object name = steal(n);
        if (keep(name) && PyList_Append(out.ptr(), name.ptr()) < 0) throw_py();
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// Whether a field holds a credential, by class and name, for the classes met lately:
// {version tag of the class: {name: True or False}}. A tree with a relationship shapes the
// children of every parent from one class, and the verdicts of a class don't change while
// the class doesn't. A class gets a new version tag whenever it changes, and no tag is ever
// given to another class, so the cache holds no class and what it knows of a class that is
// gone is never read for another. Emptied when full.
constexpr Py_ssize_t kVerdictClasses = 256;
PyObject* g_verdicts = nullptr;

// The verdicts known of field_class, or an empty object for a class without a version tag.
py::object class_verdicts(py::handle field_class) {
    if (!PyType_Check(field_class.ptr())) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(field_class.ptr());
    unsigned int version = 0;
    if (!interop::type_version(type, &version)) return {};
    if (!g_verdicts) {
        g_verdicts = PyDict_New();
        if (!g_verdicts) throw_py();
        interop::detail::release_at_exit([] { Py_CLEAR(g_verdicts); });
    }
    py::object tag = steal(PyLong_FromUnsignedLong(version));
    if (PyObject* known = PyDict_GetItemWithError(g_verdicts, tag.ptr()))
        return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw_py();
    if (PyDict_GET_SIZE(g_verdicts) >= kVerdictClasses) PyDict_Clear(g_verdicts);
    py::object fresh = steal(PyDict_New());
    if (PyDict_SetItem(g_verdicts, tag.ptr(), fresh.ptr()) < 0) throw_py();
    return fresh;
}

// credential_field, remembered in `verdicts` (when there are any) for names that are exact str.
bool credential_field_known(py::handle verdicts, py::handle field_class, py::handle name) {
    if (!verdicts || !PyUnicode_CheckExact(name.ptr())) return credential_field(field_class, name);
    if (PyObject* known = PyDict_GetItemWithError(verdicts.ptr(), name.ptr())) return known == Py_True;
    if (PyErr_Occurred()) throw_py();
    const bool credential = credential_field(field_class, name);
    if (PyDict_SetItem(verdicts.ptr(), name.ptr(), credential ? Py_True : Py_False) < 0) throw_py();
    return credential;
}

// (field names, big-integer names) of a class, through the module global, without the
// fields that hold credentials: no list, node or tree child built from a table model or a
// response model carries one.
std::pair<py::object, py::object> class_fields(py::handle field_class) {
    py::object pair = call(global("get_class_fields_with_sa_type"), field_class, global("BigInteger"));
    auto [names, bigint] = unpack2(pair);
    py::object verdicts = class_verdicts(field_class);
    bool dropped = false;
    py::list served = names_where(names, [&](py::handle name) {
        bool credential = credential_field_known(verdicts, field_class, name);
        dropped |= credential;
        return !credential;
    });
    if (!dropped && PyList_CheckExact(names.ptr())) return {names, bigint};  // read once: keep the very list
    return {served, bigint};
}

// A list's items as a tuple we own (so a loop can index them).
py::tuple as_tuple(py::handle seq) {
    return py::reinterpret_steal<py::tuple>(steal(PySequence_Tuple(seq.ptr())).release());
}

// The results of a loop, one per row. For rows given as a list or tuple the list is made at
// its final length up front, holding None until filled (code that runs meanwhile may come
// across it), so it is never copied to grow; it is trimmed if fewer rows come (the rows
// changed on the way) and grown if more do.
class ResultList {
public:
    explicit ResultList(py::handle rows) {
        const Py_ssize_t n = PyList_CheckExact(rows.ptr())    ? PyList_GET_SIZE(rows.ptr())
                             : PyTuple_CheckExact(rows.ptr()) ? PyTuple_GET_SIZE(rows.ptr())
                                                              : 0;
        list_ = steal(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list_.ptr(), i, Py_NewRef(Py_None));
    }
    void add(py::object item) {
        if (size_ < PyList_GET_SIZE(list_.ptr())) {
            PyObject* none = PyList_GET_ITEM(list_.ptr(), size_);
            PyList_SET_ITEM(list_.ptr(), size_, item.release().ptr());
            Py_DECREF(none);
        } else if (PyList_Append(list_.ptr(), item.ptr()) < 0) {
            throw_py();
        }
        ++size_;
    }
    Py_ssize_t size() const { return size_; }
    PyObject* at(Py_ssize_t i) const { return PyList_GET_ITEM(list_.ptr(), i); }
    py::object done() {
        const Py_ssize_t length = PyList_GET_SIZE(list_.ptr());
        if (size_ < length && PyList_SetSlice(list_.ptr(), size_, length, nullptr) < 0) throw_py();
        return list_;
    }

private:
    py::object list_;
    Py_ssize_t size_ = 0;
};

// row.__dict__ for the rows of one loop (usually all of one class).
//
// A class that takes `__dict__` from the standard descriptor of Python classes, looks its
// attributes up the standard way (object.__getattribute__; a __getattr__ is consulted only
// when that fails) and has no built-in base with a dict of its own gives, for `__dict__`,
// the instance's own attribute dict: PyObject_GenericGetDict(row), taken here without the
// attribute look-up. Checked once per class and trusted while the class is unchanged (its
// version tag); any other class, or a row the shortcut cannot serve, is an ordinary getattr.
class AttributeDicts {
public:
    py::object of(PyObject* row) {
        PyTypeObject* t = Py_TYPE(row);
        if (t != reinterpret_cast<PyTypeObject*>(type_.ptr()) ||
            !(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || t->tp_version_tag != version_)
            learn(t);
        if (standard_) {
            if (PyObject* d = PyObject_GenericGetDict(row, nullptr)) return steal(d);
            PyErr_Clear();  // no dict here: the getattr below says so in its own words
        }
        return steal(PyObject_GetAttr(row, K("__dict__")));
    }

private:
    // The standard pieces, read off two classes made for the purpose.
    struct Standard {
        getter dict_get = nullptr;         // the getter of a Python class's __dict__
        getattrofunc hook = nullptr;       // tp_getattro of a class that defines __getattr__
        PyObject* getattribute = nullptr;  // object.__getattribute__
    };
    static const Standard& standard() {
        static const Standard found = [] {
            Standard s;
            py::object plain = call(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), py::str("probe"),
                                    py::tuple(), py::dict());
            py::dict ns;
            ns["__getattr__"] = py::module_::import("builtins").attr("getattr");  // any callable will do
            py::object hooked = call(py::handle(reinterpret_cast<PyObject*>(&PyType_Type)), py::str("probe"),
                                     py::tuple(), ns);
            PyObject* descr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(plain.ptr()), K("__dict__"));
            if (descr && Py_IS_TYPE(descr, &PyGetSetDescr_Type))
                s.dict_get = reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get;
            s.hook = reinterpret_cast<PyTypeObject*>(hooked.ptr())->tp_getattro;
            s.getattribute = _PyType_Lookup(&PyBaseObject_Type, K("__getattribute__"));
            Py_XINCREF(s.getattribute);  // kept for the life of the process
            return s;
        }();
        return found;
    }
    void learn(PyTypeObject* t) {
        const Standard& std_ = standard();
        type_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t));
        const bool tagged = interop::type_version(t, &version_);
        PyObject* descr = _PyType_Lookup(t, K("__dict__"));
        PyObject* getattribute = _PyType_Lookup(t, K("__getattribute__"));
        standard_ = tagged && std_.dict_get && descr &&
                    Py_IS_TYPE(descr, &PyGetSetDescr_Type) &&
                    reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get == std_.dict_get &&
                    (t->tp_getattro == PyObject_GenericGetAttr ||
                     (t->tp_getattro == std_.hook && getattribute == std_.getattribute));
        for (PyTypeObject* b = t; standard_ && b->tp_base; b = b->tp_base)
            if (b->tp_dictoffset != 0 && !(b->tp_flags & Py_TPFLAGS_HEAPTYPE)) standard_ = false;
    }

    py::object type_;
    unsigned int version_ = 0;
    bool standard_ = false;
};

// Reads the values of a list of names from the rows' attribute mappings (new references),
// failing with the host's KeyError naming the first missing name, in name order.
//
// Rows of one model keep their attributes in key-sharing dicts of one key table: once
// learned, their values are read by place (interop::SharedKeysReader). Other rows of one
// model usually have attribute mappings with the very same key objects in the same order:
// the reader remembers the key order of the last mapping it looked up by name, and a
// mapping whose walk (PyDict_Next) meets the same key objects at the same places holds
// every name, at a known place, so its values are taken by place without a look-up.
// Values whose conversion (big-integer text, _format_datetime as defined here) cannot fail:
// leaving such a value of an unselected field unconverted changes nothing anyone can see.
inline bool converts_quietly(PyObject* v) {
    return interop::is_exact_scalar(v) || PyDateTime_CheckExact(v) || PyDate_CheckExact(v) ||
           PyTime_CheckExact(v);
}

struct RowReader {
    const std::vector<PyObject*>& names;  // borrowed, kept alive by the caller
    interop::SharedKeysReader shared;
    std::vector<py::object> ref_keys;  // the remembered key order (owned)
    std::vector<Py_ssize_t> slot;      // per name, its place in ref_keys
    std::vector<PyObject*> walk;       // scratch: the values of one walk (borrowed)
    int relearned = 0;                 // key orders learned so far
    // Per name, the type its unneeded values last had when they converted quietly (one
    // comparison then settles the next), and whether the last read kept any unneeded value.
    std::vector<PyTypeObject*> quiet_skip;
    bool kept_unneeded = true;

    explicit RowReader(const std::vector<PyObject*>& n)
        : names(n), shared(n), slot(n.size()), quiet_skip(n.size(), nullptr) {}

    // An unneeded value that can be left out (values[i] null).
    bool skips(size_t i, PyObject* v) {
        if (Py_TYPE(v) == quiet_skip[i]) return true;
        if (!converts_quietly(v)) return false;
        quiet_skip[i] = Py_TYPE(v);  // the test depends on the exact type alone
        return true;
    }

    // values[i] = new reference to m[names[i]], for every i. With `need`, a value that is not
    // needed and whose conversion cannot fail (converts_quietly) is only checked for
    // presence: values[i] is then null.
    void read(PyObject* m, PyObject** values, const std::vector<char>* need = nullptr) {
        const size_t count = names.size();
        if (shared.read(m, values)) {
            if (!need) {
                for (size_t i = 0; i < count; ++i) Py_INCREF(values[i]);
                return;
            }
            bool kept = false;
            for (size_t i = 0; i < count; ++i) {
                if (!(*need)[i]) {
                    if (skips(i, values[i])) {
                        values[i] = nullptr;
                        continue;
                    }
                    kept = true;
                }
                Py_INCREF(values[i]);
            }
            kept_unneeded = kept;
            return;
        }
        kept_unneeded = true;  // the slower reads below do not keep count
        if (!ref_keys.empty() && PyDict_CheckExact(m) && PyDict_GET_SIZE(m) == (Py_ssize_t)ref_keys.size()) {
            Py_ssize_t pos = 0, j = 0;
            PyObject *k, *v;
            bool same = true;
            while (PyDict_Next(m, &pos, &k, &v)) {
                if (k != ref_keys[j].ptr()) {
                    same = false;
                    break;
                }
                walk[j++] = v;
            }
            if (same) {
                for (size_t i = 0; i < count; ++i) {
                    PyObject* found = walk[slot[i]];
                    if (need && !(*need)[i] && converts_quietly(found)) {
                        values[i] = nullptr;
                    } else {
                        values[i] = found;
                        Py_INCREF(found);
                    }
                }
                return;
            }
        }
        for (size_t i = 0; i < count; ++i) {
            try {
                values[i] = mapping_value(m, names[i]);
            } catch (...) {
                for (size_t k = 0; k < i; ++k) Py_XDECREF(values[k]);
                throw;
            }
            if (need && !(*need)[i] && converts_quietly(values[i])) Py_CLEAR(values[i]);
        }
        // Rows whose key order keeps changing are read by name from then on.
        if (relearned++ < 8) {
            remember(m);
            shared.learn(m);
        } else {
            ref_keys.clear();
        }
    }

    // Learns the key order of m when every name is one of its key objects (identity).
    void remember(PyObject* m) {
        ref_keys.clear();
        if (!PyDict_CheckExact(m)) return;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(m, &pos, &k, &v)) ref_keys.push_back(py::reinterpret_borrow<py::object>(k));
        for (size_t i = 0; i < names.size(); ++i) {
            slot[i] = -1;
            for (size_t j = 0; j < ref_keys.size() && slot[i] < 0; ++j)
                if (ref_keys[j].ptr() == names[i]) slot[i] = (Py_ssize_t)j;
            if (slot[i] < 0) {
                ref_keys.clear();
                return;
            }
        }
        walk.resize(ref_keys.size());
    }
};

// Releases the references of values[0..n) that a loop did not hand on.
struct ValuesGuard {
    std::vector<PyObject*>& values;
    size_t from = 0;
    const std::vector<Py_ssize_t>* only = nullptr;  // when set: the only places that may hold one
    ~ValuesGuard() {
        PyObject** v = values.data();
        if (only) {
            for (Py_ssize_t i : *only) Py_CLEAR(v[i]);
            return;
        }
        for (size_t i = from, n = values.size(); i < n; ++i) Py_CLEAR(v[i]);
    }
};

// The last texts a column made, kept for the next row, which often repeats the value: a stamp
// written by one statement (the text depends only on the date and the time to the second),
// or the parent id of sibling rows.
struct ColumnMemo {
    unsigned char stamp[7] = {};  // year (2 bytes), month, day, hour, minute, second
    py::object text;              // of that exact datetime
    long long number = 0;
    py::object number_text;  // of that 64-bit big integer
};

// The result value of one field (steals v, returns a new reference): the big-integer text
// first, then the formatter. Throws on failure.
PyObject* result_value(PyObject* v, bool big, const ValueFormatter& format, ColumnMemo& last) {
    long long x;
    if (big && exact_int64(v, x)) {
        if (!last.number_text || last.number != x) {
            PyObject* text = number_text(x);
            if (!text) {
                Py_DECREF(v);
                throw_py();
            }
            last.number_text = steal(text);
            last.number = x;
        }
        Py_DECREF(v);
        v = last.number_text.inc_ref().ptr();
    } else if (big && !(v = bigint_text(v))) {
        throw_py();
    }
    if (format.fmt.own) {
        if (interop::is_exact_scalar(v)) return v;
        if (format.own_convert && PyDateTime_CheckExact(v)) {
            const unsigned char* stamp = reinterpret_cast<PyDateTime_DateTime*>(v)->data;
            if (!last.text || std::memcmp(stamp, last.stamp, sizeof last.stamp) != 0) {
                PyObject* text = datetime_text(v);
                if (!text) {
                    Py_DECREF(v);
                    throw_py();
                }
                last.text = steal(text);
                std::memcpy(last.stamp, stamp, sizeof last.stamp);
            }
            Py_DECREF(v);
            return last.text.inc_ref().ptr();
        }
    }
    PyObject* out = format(v);
    Py_DECREF(v);
    if (!out) throw_py();
    return out;
}

// The conversions of one call's result columns. Converts values[slot], the value of
// `column`, in place (a new reference replaces the one read). On failure values[slot] is left
// null and the error raised. Most values of a row need nothing: the exact scalar type each
// column's values last passed with (a small array of its own, read once per value) settles
// them with one comparison. Returns whether the value now in values[slot] may be a container
// (one the garbage collector tracks).
class Conversions {
public:
    Conversions(const ValueFormatter& format, const std::vector<char>& big)
        : format_(format), big_(big), memos_(big.size()), quiet_(big.size(), nullptr) {}

    bool operator()(PyObject** values, size_t slot, size_t column) {
        if (Py_TYPE(values[slot]) == quiet_[column]) return false;
        return convert(values, slot, column);
    }

private:
    bool convert(PyObject** values, size_t slot, size_t column) {
        PyObject* v = values[slot];
        const bool big = big_[column];
        if (!big && format_.fmt.own && interop::is_exact_scalar(v)) {
            quiet_[column] = Py_TYPE(v);  // never set for a big-integer column
            return false;
        }
        values[slot] = nullptr;
        values[slot] = result_value(v, big, format_, memos_[column]);
        return PyType_IS_GC(Py_TYPE(values[slot]));
    }

    const ValueFormatter& format_;
    const std::vector<char>& big_;
    std::vector<ColumnMemo> memos_;
    std::vector<PyTypeObject*> quiet_;
};

// ---------------------------------------------------------------------------------------
// Condition value conversion
// ---------------------------------------------------------------------------------------

py::object convert_one(py::handle value, py::handle target, py::handle datetime_cls, py::handle date_cls) {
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
    return call(target, value);
}

py::object get_condition_python_value_impl(py::handle field, py::handle field_type, py::handle field_value) {
    py::object target;
    try {
        if (isinstance_(field_type, global("AutoString")))
            target = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
        else
            target = getattr_(field_type, "python_type");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError) && !e.matches(PyExc_AttributeError)) throw;
        // the log line shows the field with credentials masked, as every log line does
        call(getattr_(global("logging"), "warning"),
             concat({interop::masked_mapping(field), u("的类型判断出现异常，请联系管理员处理该隐患")}));
        target = py::reinterpret_borrow<py::object>((PyObject*)&PyUnicode_Type);
    }
    py::object datetime_cls = global("datetime");
    py::object date_cls = global("date");
    // The database the statement is for, when the record service says so: a converted value
    // is then checked against what the column holds there.
    PyObject* dialect_ptr = nullptr;
    if (PyContextVar_Get(global("statement_dialect").ptr(), Py_None, &dialect_ptr) < 0) throw_py();
    py::object dialect = steal(dialect_ptr);
    py::object fit = global("fit_column_value");
    auto fitted = [&](py::object value) -> py::object {
        if (value.is_none()) return value;
        return call_kw(fit, INTEROP_KWNAMES("dialect"), field, field_type, value, dialect);
    };
    // the value as the column's Python type, not yet checked against the column
    auto converted = [&](py::handle value) -> py::object {
        if (value.is_none() || isinstance_(value, target)) return py::reinterpret_borrow<py::object>(value);
        try {
            return convert_one(value, target, datetime_cls, date_cls);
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
        return call_kw(g_own_fit_values, INTEROP_KWNAMES("dialect"), field, field_type, result, dialect);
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

py::object build_simple_condition_impl(py::handle cls, py::handle condition, py::handle model_class);
py::object build_logic_operation_impl(py::handle operation, py::handle model_class);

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

// The refusal of a request that names a field the model does not offer.
[[noreturn]] void raise_no_field(py::handle model_class, py::handle field) {
    raise_value_error(concat({fmt_of(getattr_(model_class, "__name__")), u("中没有'"), fmt_of(field), u("'字段")}));
}

py::object build_simple_condition_impl(py::handle cls, py::handle condition, py::handle model_class) {
    py::object field = getattr_(condition, "field");
    py::object column = column_attribute(model_class, field);
    if (!column) raise_no_field(model_class, field);
    // The column's SQL type (what `column.type` gives, without its slow attribute fallback).
    py::object field_type = getattr_(getattr_(column, "expression"), "type");
    py::object val = getattr_(condition, "val");
    Companion conv = companion(cls, OP_GET_CONDITION_PYTHON_VALUE);
    py::object value = conv.own ? get_condition_python_value_impl(field, field_type, val)
                                : call(conv.callable, field, field_type, val);
    py::object op = upper_of(getattr_(condition, "op"));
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
        return steal(PyObject_RichCompare(column.ptr(), value.ptr(), c.cmp));
    }
    for (const char* like : {"LIKE", "ILIKE"}) {
        if (is_text(op, like)) {
            py::object text = PyUnicode_Check(value.ptr()) ? value : py::object(text_of(value));
            py::str pattern = concat({u("%"), text, u("%")});
            // a column of another type is matched by its text, as SQLite and MariaDB do by
            // themselves (PostgreSQL has no LIKE for numbers or times)
            static interop::Cached string_type{"sqlalchemy", "String"};
            static interop::Cached cast{"sqlalchemy", "cast"};
            py::object target = column;
            if (!isinstance_(field_type, string_type()) && !isinstance_(field_type, global("AutoString")))
                target = call(cast(), column, string_type());
            return call((like[0] == 'L' ? getattr_(target, "like") : getattr_(target, "ilike")), pattern);
        }
    }
    if (is_text(op, "IN") || is_text(op, "NOT_IN")) {
        const bool in = is_text(op, "IN");
        if (!PyList_Check(value.ptr()))
            raise_value_error(
                u(in ? "运算符\"IN\"的值必须是list类型" : "运算符\"NOT_IN\"的值必须是list类型"));
        return call((in ? getattr_(column, "in_") : getattr_(column, "not_in")), value);
    }
    if (is_text(op, "IS_NULL")) return call(getattr_(column, "is_"), py::none());
    if (is_text(op, "IS_NOT_NULL")) return call(getattr_(column, "is_not"), py::none());
    raise_value_error(concat({u("不支持运算符: "), fmt_of(op)}));
}

// ---------------------------------------------------------------------------------------
// Tree shaping
// ---------------------------------------------------------------------------------------

// Field selection of one node (method_name), with the entries already parsed when the
// parser is this module's own; otherwise the parser is asked for every node.
struct NodeSelector {
    py::handle cls;
    py::handle fields;
    py::handle tag;
    Companion method;
    Companion parser;
    py::object parsed;  // name -> alias, built on first use (own parser only)

    // The selection a loop applies to each node: cls.method_name, run inline while it is
    // this module's own (with the parser of the class it is bound to).
    NodeSelector(py::handle c, py::handle f, py::handle t)
        : cls(c),
          fields(f),
          tag(t),
          method(companion(c, OP_METHOD_NAME)),
          parser(companion(method.own ? py::handle(method.receiver) : c, OP_GET_FIELDS_AND_ALIAS)) {}

    // method_name itself, called on cls.
    NodeSelector(py::handle c, py::handle f, py::handle t, bool)
        : cls(c), fields(f), tag(t), parser(companion(c, OP_GET_FIELDS_AND_ALIAS)) {
        method.own = true;
    }

    py::object convert_fields() {
        if (parser.own && parsed) return parsed;
        py::dict out;
        py::object it = steal(PyObject_GetIter(fields.ptr()));
        while (PyObject* e = PyIter_Next(it.ptr())) {
            py::object entry = steal(e);
            auto [name, alias] = parse_with(parser, entry);
            setitem(out, name, alias);
        }
        if (PyErr_Occurred()) throw_py();
        if (parser.own) parsed = out;
        return out;
    }

    // The same result as the pop-and-set walk of select_inline, computed on a small list of
    // entries and written back at once. Only for a plain dict whose keys, like the aliases,
    // are exact strings (equality is then plain text equality). Returns false to decline.
    bool select_plain(PyObject* item, PyObject* convert) {
        if (!PyDict_CheckExact(item)) return false;
        std::vector<std::pair<PyObject*, PyObject*>> entries;  // borrowed while item is intact
        entries.reserve(PyDict_GET_SIZE(item) + 2);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(item, &pos, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return false;
            entries.emplace_back(k, v);
        }
        pos = 0;
        while (PyDict_Next(convert, &pos, &k, &v))
            if (!PyUnicode_CheckExact(v)) return false;
        // Text equality of two exact strings, cheapest tests first.
        auto same_text = [](PyObject* a, PyObject* b) {
            if (a == b) return true;
            if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
                return false;
            return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                               PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) == 0;
        };
        auto find = [&](PyObject* key) -> Py_ssize_t {
            for (size_t i = 0; i < entries.size(); ++i)
                if (entries[i].first == key) return static_cast<Py_ssize_t>(i);
            for (size_t i = 0; i < entries.size(); ++i)
                if (same_text(entries[i].first, key)) return static_cast<Py_ssize_t>(i);
            return -1;
        };
        std::vector<PyObject*> snapshot;
        snapshot.reserve(entries.size());
        for (auto& e : entries) snapshot.push_back(e.first);
        PyObject* children = K("children");
        PyObject* tag_key = K("tag");
        for (PyObject* key : snapshot) {
            Py_ssize_t at = find(key);
            if (at < 0) continue;  // cannot happen: each key is taken out only at its own turn
            std::pair<PyObject*, PyObject*> entry = entries[at];
            entries.erase(entries.begin() + at);
            PyObject* alias = PyDict_GetItemWithError(convert, key);
            if (!alias && PyErr_Occurred()) throw_py();
            if (alias) {
                Py_ssize_t existing = find(alias);
                if (existing >= 0)
                    entries[existing].second = entry.second;
                else
                    entries.emplace_back(alias, entry.second);
            } else if (same_text(key, children) || same_text(key, tag_key)) {
                entries.push_back(entry);
            }
        }
        // Hold the survivors while the dict is emptied, then put them back in order.
        for (auto& e : entries) {
            Py_INCREF(e.first);
            Py_INCREF(e.second);
        }
        PyDict_Clear(item);
        int rc = 0;
        for (auto& e : entries)
            if (rc == 0) rc = PyDict_SetItem(item, e.first, e.second);
        for (auto& e : entries) {
            Py_DECREF(e.first);
            Py_DECREF(e.second);
        }
        if (rc < 0) throw_py();
        return true;
    }

    void select_inline(py::handle item) {
        py::object node_tag = getitem(item, K("tag"));
        int r = PyObject_RichCompareBool(node_tag.ptr(), tag.ptr(), Py_NE);
        if (r < 0) throw_py();
        if (r) return;
        if (fields.is_none() || !truthy(fields)) return;
        py::object convert = convert_fields();
        if (select_plain(item.ptr(), convert.ptr())) return;
        py::object keys =
            steal(PyDict_CheckExact(item.ptr()) ? PyDict_Keys(item.ptr()) : PyMapping_Keys(item.ptr()));
        PyObject* children = K("children");
        PyObject* tag_key = K("tag");
        for (py::handle key : py::reinterpret_borrow<py::list>(keys)) {
            PyObject* alias = PyDict_GetItemWithError(convert.ptr(), key.ptr());
            if (!alias && PyErr_Occurred()) throw_py();
            if (alias) {
                py::object keep = py::reinterpret_borrow<py::object>(alias);
                py::object v = getitem(item, key);
                delitem(item, key);
                setitem(item, keep, v);
                continue;
            }
            int keep = PyObject_RichCompareBool(key.ptr(), children, Py_EQ);
            if (keep == 0) keep = PyObject_RichCompareBool(key.ptr(), tag_key, Py_EQ);
            if (keep < 0) throw_py();
            if (keep) {
                py::object v = getitem(item, key);
                delitem(item, key);
                setitem(item, key, v);
            } else {
                delitem(item, key);
            }
        }
    }

    void operator()(py::handle item) {
        if (method.own)
            select_inline(item);
        else
            call(method.callable, fields, item, tag);
    }
};

py::object build_tree_by_pid_impl(py::handle cls, py::handle dict_items, py::handle field_id,
                                  py::handle field_pid, py::handle tag, py::handle fields) {
    Py_ssize_t n = PyObject_Size(dict_items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return py::reinterpret_borrow<py::object>(dict_items);
    NodeSelector select(cls, fields, tag);
    py::tuple nodes = as_tuple(dict_items);
    if (field_id.is_none() || field_pid.is_none()) {
        py::list out;
        for (py::handle node : nodes) {
            select(node);
            out.append(node);
        }
        return out;
    }
    // First pass: id -> node (a later equal id wins). Second pass: hang each node under its
    // parent or make it a root. No recursion, so the depth of the tree costs no stack.
    py::dict node_map;
    for (py::handle node : nodes) setitem(node_map, getitem(node, field_id), node);
    py::list roots;
    PyObject* children_key = K("children");
    for (py::handle node : nodes) {
        py::object pid = getitem(node, field_pid);
        PyObject* parent = nullptr;
        if (!pid.is_none()) {
            parent = PyDict_GetItemWithError(node_map.ptr(), pid.ptr());
            if (!parent && PyErr_Occurred()) throw_py();
        }
        if (parent) {
            py::object p = py::reinterpret_borrow<py::object>(parent);
            if (!contains(p, children_key)) setitem(p, children_key, py::list());
            select(node);
            py::object kids = getitem(p, children_key);
            if (PyList_CheckExact(kids.ptr())) {
                if (PyList_Append(kids.ptr(), node.ptr()) < 0) throw_py();
            } else {
                call(getattr_(kids, "append"), node);
            }
        } else {
            select(node);
            roots.append(node);
        }
    }
    return roots;
}

py::object build_tree_convert_dict_impl(py::handle cls, py::handle items, py::handle field_children,
                                        py::handle tag, py::handle model_class) {
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return py::reinterpret_borrow<py::object>(items);
    auto [names_obj, bigint] = class_fields(model_class);
    py::tuple names = as_tuple(names_obj);
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    std::vector<char> is_big(count);
    for (Py_ssize_t i = 0; i < count; ++i) is_big[i] = contains(bigint, PyTuple_GET_ITEM(names.ptr(), i));
    const bool with_tag = !tag.is_none() && PyUnicode_GET_LENGTH(tag.ptr()) > 0;
    const bool with_children = !field_children.is_none() && PyUnicode_GET_LENGTH(field_children.ptr()) > 0;
    ValueFormatter format(cls);
    Conversions conversions(format, is_big);
    AttributeDicts attribute_dicts;
    PyObject* tag_key = K("tag");

    // Every node has the same keys in the same order: lay them out once and copy that key
    // table for each row, then fill in the values.
    py::object layout = steal(PyDict_New());
    if (with_tag && PyDict_SetItem(layout.ptr(), tag_key, tag.ptr()) < 0) throw_py();
    for (Py_ssize_t i = 0; i < count; ++i)
        if (PyDict_SetItem(layout.ptr(), PyTuple_GET_ITEM(names.ptr(), i), Py_None) < 0) throw_py();
    if (with_children && PyDict_SetItem(layout.ptr(), field_children.ptr(), Py_None) < 0) throw_py();

    std::vector<PyObject*> name_list(count);
    for (Py_ssize_t i = 0; i < count; ++i) name_list[i] = PyTuple_GET_ITEM(names.ptr(), i);
    RowReader reader(name_list);
    // values[0..count): the fields; values[count]: the related rows (with_children)
    std::vector<PyObject*> values(count + (with_children ? 1 : 0), nullptr);
    interop::DictLayout fill(layout);
    std::vector<Py_ssize_t> place_of(values.size());
    for (Py_ssize_t i = 0; i < count; ++i) place_of[i] = fill.place(name_list[i]);
    if (with_children) place_of[count] = fill.place(field_children.ptr());

    py::list out;
    interop::RowSource rows(items);
    while (PyObject* r = rows.next()) {
        rows.prefetch(0);
        py::object row = steal(r);
        py::object m = attribute_dicts.of(row.ptr());
        reader.read(m.ptr(), values.data());
        ValuesGuard held{values};
        for (Py_ssize_t i = 0; i < count; ++i) conversions(values.data(), i, i);
        if (with_children) values[count] = mapping_value(m.ptr(), field_children.ptr());
        py::object node = fill.make(values.data(), place_of.data(), place_of.size());
        if (PyList_Append(out.ptr(), node.ptr()) < 0) throw_py();
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// Exact-string text equality, cheapest tests first.
bool same_str(PyObject* a, PyObject* b) {
    if (a == b) return true;
    if (PyUnicode_GET_LENGTH(a) != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b))
        return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), PyUnicode_GET_LENGTH(a) * PyUnicode_KIND(a)) ==
           0;
}

// The ids and parent ids of a tree's rows as 64-bit numbers, while every one read is an
// exact int or None; and, from them, each row's parent row.
class NumericKeys {
public:
    explicit NumericKeys(Py_ssize_t rows) : on_(rows > 0) {
        if (!on_) return;
        id_.reserve(static_cast<size_t>(rows));
        pid_.reserve(static_cast<size_t>(rows));
    }

    // Records one row's id and parent id as read; any other kind of value ends the numbers.
    void add(PyObject* id, PyObject* pid) {
        if (!on_) return;
        Key a, b;
        on_ = number(id, a) && number(pid, b);
        if (!on_) return;
        id_.push_back(a);
        pid_.push_back(b);
    }
    bool on() const { return on_; }
    bool usable(Py_ssize_t rows) const { return on_ && id_.size() == static_cast<size_t>(rows); }

    // Once the numbers end: the converted ids and parent ids of the rows recorded so far,
    // made again from their numbers (big-integer columns as their texts), appended in order.
    void materialize(std::vector<py::object>& ids, std::vector<py::object>& pids, bool big) const {
        auto value = [big](const Key& k) -> py::object {
            if (k.none) return py::none();
            PyObject* number = PyLong_FromLongLong(k.value);
            if (!number) throw_py();
            if (big && !(number = bigint_text(number))) throw_py();
            return steal(number);
        };
        for (size_t i = ids.size(); i < id_.size(); ++i) {
            ids.push_back(value(id_[i]));
            pids.push_back(value(pid_[i]));
        }
    }

    // Row -> the row of its parent (the last row whose id equals its parent id), or -1.
    class Index {
    public:
        Index(const NumericKeys& keys) : keys_(keys) {
            long long low = 0, high = 0;
            bool any = false;
            for (const Key& k : keys.id_) {
                if (k.none) continue;
                low = any ? std::min(low, k.value) : k.value;
                high = any ? std::max(high, k.value) : k.value;
                any = true;
            }
            // Ids of one table are mostly a dense run: a plain array then, a hash map otherwise.
            const unsigned long long span =
                any ? static_cast<unsigned long long>(high) - static_cast<unsigned long long>(low) : 0;
            dense_ = any && span < 4 * keys.id_.size() + 64;
            low_ = low;
            if (dense_)
                row_of_.assign(span + 1, -1);
            else
                sparse_.reserve(keys.id_.size());
            for (size_t i = 0; i < keys.id_.size(); ++i) {
                const Key& k = keys.id_[i];
                if (k.none) continue;  // a parent id of None is never looked up
                if (dense_)
                    row_of_[static_cast<size_t>(static_cast<unsigned long long>(k.value) -
                                                static_cast<unsigned long long>(low))] =
                        static_cast<Py_ssize_t>(i);
                else
                    sparse_[k.value] = static_cast<Py_ssize_t>(i);
            }
        }
        Py_ssize_t parent_of(size_t row) const {
            const Key& p = keys_.pid_[row];
            if (p.none) return -1;
            if (!dense_) {
                auto found = sparse_.find(p.value);
                return found == sparse_.end() ? -1 : found->second;
            }
            const unsigned long long at =
                static_cast<unsigned long long>(p.value) - static_cast<unsigned long long>(low_);
            return at < row_of_.size() ? row_of_[at] : -1;
        }

    private:
        const NumericKeys& keys_;
        bool dense_ = false;
        long long low_ = 0;
        std::vector<Py_ssize_t> row_of_;
        std::unordered_map<long long, Py_ssize_t> sparse_;
    };
    Index index() const { return Index(*this); }

private:
    struct Key {
        long long value = 0;
        bool none = false;
    };
    static bool number(PyObject* v, Key& out) {
        if (v == Py_None) {
            out.none = true;
            return true;
        }
        return exact_int64(v, out.value);
    }

    bool on_;
    std::vector<Key> id_, pid_;
};

// build_tree of main rows hung by id and parent id, in one pass over the rows plus the
// linking pass, building only the keys each node keeps after its field selection. Taken
// only while the class still uses this module's own converters, hanger, selection and
// parser, with no relationship, a non-empty tag, both keys given and plain string names;
// it then gives exactly the nodes of the step-by-step algorithm (which selection keeps
// which value under which key is worked out once, on the key list, by running the
// selection's own rules on it). Returns an empty object to decline, before touching a row.
py::object build_tree_fused(py::handle cls, py::handle items, py::handle tag, py::handle field_id,
                            py::handle field_pid, py::handle fields, py::handle field_class) {
    // Each companion must be this module's own, bound to cls itself (a companion bound to
    // another class looks its own companions up there).
    for (Op op :
         {OP_BUILD_TREE_CONVERT_DICT, OP_BUILD_TREE_BY_PID, OP_METHOD_NAME, OP_GET_FIELDS_AND_ALIAS}) {
        Companion c = companion(cls, op);
        if (!c.own || (c.receiver && !c.receiver.is(cls))) return {};
    }
    if (!PyUnicode_CheckExact(tag.ptr()) || PyUnicode_GET_LENGTH(tag.ptr()) == 0) return {};
    if (!PyUnicode_CheckExact(field_id.ptr()) || !PyUnicode_CheckExact(field_pid.ptr())) return {};
    const bool selecting = !fields.is_none() && truthy(fields);
    if (selecting && !PyList_CheckExact(fields.ptr()) && !PyTuple_CheckExact(fields.ptr())) return {};
    Py_ssize_t n = PyObject_Size(items.ptr());
    if (n < 0) throw_py();
    if (n == 0) return {};

    auto [names_obj, bigint] = class_fields(field_class);
    py::tuple names = as_tuple(names_obj);
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    PyObject* children_key = K("children");
    PyObject* tag_key = K("tag");
    std::vector<PyObject*> name_list(count);
    Py_ssize_t id_at = -1, pid_at = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        if (!PyUnicode_CheckExact(name) || same_str(name, children_key) || same_str(name, tag_key)) return {};
        name_list[i] = name;
        if (id_at < 0 && same_str(name, field_id.ptr())) id_at = i;
        if (pid_at < 0 && same_str(name, field_pid.ptr())) pid_at = i;
    }
    if (id_at < 0 || pid_at < 0) return {};

    // The selection, parsed once (name -> alias, a later alias of a name wins). An entry the
    // parser refuses declines: the step-by-step path raises it in its own order.
    std::vector<std::pair<py::object, py::object>> convert;  // (name, alias), first place kept
    if (selecting) {
        py::object seq = steal(PySequence_Fast(fields.ptr(), "fields"));
        for (Py_ssize_t e = 0; e < PySequence_Fast_GET_SIZE(seq.ptr()); ++e) {
            py::tuple pair;
            try {
                pair = parse_field_entry(PySequence_Fast_GET_ITEM(seq.ptr(), e));
            } catch (py::error_already_set&) {
                return {};
            }
            py::object name = pair[0], alias = pair[1];
            for (PyObject* t : {name.ptr(), alias.ptr()})
                if (same_str(t, children_key) || same_str(t, tag_key)) return {};
            bool found = false;
            for (auto& c : convert)
                if (same_str(c.first.ptr(), name.ptr())) {
                    c.second = alias;
                    found = true;
                }
            if (!found) convert.emplace_back(name, alias);
        }
    }

    // Run the selection on the key list: (key, field index or -1 for "tag") in node order.
    std::vector<std::pair<PyObject*, Py_ssize_t>> keys;
    keys.emplace_back(tag_key, -1);
    for (Py_ssize_t i = 0; i < count; ++i) keys.emplace_back(name_list[i], i);
    if (selecting) {
        auto find = [&](PyObject* key) -> Py_ssize_t {
            for (size_t i = 0; i < keys.size(); ++i)
                if (same_str(keys[i].first, key)) return (Py_ssize_t)i;
            return -1;
        };
        std::vector<PyObject*> snapshot;
        for (auto& k : keys) snapshot.push_back(k.first);
        for (PyObject* key : snapshot) {
            Py_ssize_t at = find(key);
            if (at < 0) continue;
            auto entry = keys[at];
            keys.erase(keys.begin() + at);
            PyObject* alias = nullptr;
            for (auto& c : convert)
                if (same_str(c.first.ptr(), key)) alias = c.second.ptr();
            if (alias) {
                Py_ssize_t existing = find(alias);
                if (existing >= 0)
                    keys[existing].second = entry.second;
                else
                    keys.emplace_back(alias, entry.second);
            } else if (same_str(key, tag_key)) {
                keys.push_back(entry);
            }
        }
    }
    std::vector<char> wanted(count, 0), is_big(count, 0);
    for (auto& k : keys)
        if (k.second >= 0) wanted[k.second] = 1;
    wanted[id_at] = wanted[pid_at] = 1;
    for (Py_ssize_t i = 0; i < count; ++i) is_big[i] = contains(bigint, name_list[i]);

    py::object layout = steal(PyDict_New());
    for (auto& k : keys)
        if (PyDict_SetItem(layout.ptr(), k.first, k.second < 0 ? tag.ptr() : Py_None) < 0) throw_py();
    interop::DictLayout fill(layout);
    std::vector<Py_ssize_t> place_of, source_of;  // per kept field: its place, its field index
    for (auto& k : keys) {
        if (k.second < 0) continue;
        place_of.push_back(fill.place(k.first));
        source_of.push_back(k.second);
    }
    std::vector<PyObject*> kept(place_of.size(), nullptr);

    ValueFormatter format(cls);
    Conversions conversions(format, is_big);
    RowReader reader(name_list);
    std::vector<PyObject*> values(count, nullptr);
    std::vector<Py_ssize_t> every_field, wanted_fields;  // field indices, in field order
    for (Py_ssize_t i = 0; i < count; ++i) {
        every_field.push_back(i);
        if (wanted[i]) wanted_fields.push_back(i);
    }
    AttributeDicts attribute_dicts;
    ResultList nodes(items);
    std::vector<py::object> ids, pids;  // as converted: the keys of the general linking
    // With this module's own formatter, exact ints of two columns of the same kind (both big
    // integers, shown as texts, or neither) convert to equal values exactly when they are
    // equal numbers: while every id and parent id read is an exact int in 64 bits or None,
    // the hierarchy is built on the numbers.
    NumericKeys numbers(format.fmt.own && is_big[id_at] == is_big[pid_at] ? n : 0);
    interop::RowSource rows(items);
    while (PyObject* r = rows.next()) {
        rows.prefetch(0);
        py::object row = steal(r);
        py::object m = attribute_dicts.of(row.ptr());
        reader.read(m.ptr(), values.data(), &wanted);
        // the places that hold a value: the wanted ones, unless an unneeded value was kept
        const std::vector<Py_ssize_t>& held_at = reader.kept_unneeded ? every_field : wanted_fields;
        ValuesGuard held{values, 0, &held_at};
        numbers.add(values[id_at], values[pid_at]);
        // convert in field order what is kept (and what could fail to convert)
        bool containers = false;
        for (Py_ssize_t i : held_at)
            if (values[i]) containers |= conversions(values.data(), i, i);  // else not kept, nothing to fail
        for (size_t j = 0; j < kept.size(); ++j) {
            kept[j] = values[source_of[j]];
            Py_INCREF(kept[j]);
        }
        py::object node = fill.make(kept.data(), place_of.data(), place_of.size(), containers);
        if (!numbers.on()) {  // the keys of the general linking, from the first row without numbers
            numbers.materialize(ids, pids, is_big[id_at]);
            ids.push_back(py::reinterpret_borrow<py::object>(values[id_at]));
            pids.push_back(py::reinterpret_borrow<py::object>(values[pid_at]));
        }
        nodes.add(std::move(node));
    }
    if (PyErr_Occurred()) throw_py();

    // id -> node (a later equal id wins), then each node under its parent or among the roots
    const Py_ssize_t built = nodes.size();
    py::list roots;
    // The children list of each node, once made: nodes are fresh dicts no other code sees
    // while they are linked, so the list put under "children" stays the one recorded here.
    std::vector<PyObject*> kids(static_cast<size_t>(built), nullptr);
    auto hang = [&](Py_ssize_t i, Py_ssize_t parent) {
        PyObject* node = nodes.at(i);
        if (parent < 0) {
            if (PyList_Append(roots.ptr(), node) < 0) throw_py();
            return;
        }
        PyObject*& list = kids[static_cast<size_t>(parent)];
        if (!list) {
            py::object fresh = steal(PyList_New(0));
            if (PyDict_SetItem(nodes.at(parent), children_key, fresh.ptr()) < 0) throw_py();
            list = fresh.ptr();
        }
        if (PyList_Append(list, node) < 0) throw_py();
    };
    if (numbers.usable(built)) {
        NumericKeys::Index index = numbers.index();
        for (Py_ssize_t i = 0; i < built; ++i) hang(i, index.parent_of(static_cast<size_t>(i)));
        return roots;
    }
    py::object node_map = steal(_PyDict_NewPresized(built));
    for (Py_ssize_t i = 0; i < built; ++i)
        if (PyDict_SetItem(node_map.ptr(), ids[i].ptr(), nodes.at(i)) < 0) throw_py();
    for (Py_ssize_t i = 0; i < built; ++i) {
        PyObject* node = nodes.at(i);
        PyObject* parent = nullptr;
        if (pids[i].ptr() != Py_None) {
            parent = PyDict_GetItemWithError(node_map.ptr(), pids[i].ptr());
            if (!parent && PyErr_Occurred()) throw_py();
        }
        if (!parent) {
            if (PyList_Append(roots.ptr(), node) < 0) throw_py();
            continue;
        }
        PyObject* list = PyDict_GetItemWithError(parent, children_key);
        if (!list) {
            if (PyErr_Occurred()) throw_py();
            py::object fresh = steal(PyList_New(0));
            if (PyDict_SetItem(parent, children_key, fresh.ptr()) < 0) throw_py();
            list = fresh.ptr();
        }
        if (PyList_Append(list, node) < 0) throw_py();
    }
    return roots;
}

// ---------------------------------------------------------------------------------------
// The operations, in the class's declaration order
// ---------------------------------------------------------------------------------------

// build_list(cls, column_probes, items, model_class, response_class=None)
py::object build_list(Args& a) {
    py::handle cls = a[0], column_probes = a[1], items = a[2], model_class = a[3], response_class = a[4];
    const bool has_response = !response_class.is_none();
    auto [default_names, bigint] = class_fields(has_response ? response_class : model_class);
    auto [names_obj, aliases_obj] =
        unpack2(call(getattr_(cls, "_get_result_fields"), column_probes, default_names));
    py::tuple names = as_tuple(names_obj);
    py::tuple aliases = as_tuple(aliases_obj);
    const Py_ssize_t count = PyTuple_GET_SIZE(names.ptr());
    if (PyTuple_GET_SIZE(aliases.ptr()) < count) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        throw_py();
    }
    const bool projected = truthy(column_probes);

    // Per result field: its big-integer flag, and for projected rows the row position it
    // reads (-1: an entry the select list left out) and whether it reaches the result.
    // Entries must name mapped columns of the model (as in get_fields); with a response
    // class they must also be fields of that class, so a projection cannot expose a column
    // the response model hides.
    std::vector<char> is_big(count), include(count, 1);
    std::vector<Py_ssize_t> position(count, -1);
    std::vector<py::object> index_objs;
    Py_ssize_t next = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle name = PyTuple_GET_ITEM(names.ptr(), i);
        is_big[i] = contains(bigint, name);
        if (!projected) continue;
        if (column_attribute(model_class, name)) {
            position[i] = next++;
            include[i] = !has_response || contains(default_names, name);
        } else {
            include[i] = 0;
        }
    }
    for (Py_ssize_t p = 0; p < next; ++p) index_objs.push_back(steal(PyLong_FromSsize_t(p)));

    ValueFormatter format(cls);
    Conversions conversions(format, is_big);
    AttributeDicts attribute_dicts;
    std::vector<PyObject*> name_list(projected ? 0 : count);
    for (size_t i = 0; i < name_list.size(); ++i) name_list[i] = PyTuple_GET_ITEM(names.ptr(), i);
    RowReader reader(name_list);
    std::vector<PyObject*> values(name_list.size(), nullptr);
    // Every mapping has the same keys in the same order (a repeated alias keeps its first
    // place): lay them out once, on the first row, and copy that key table for each row.
    py::object layout;
    interop::DictLayout fill;
    std::vector<Py_ssize_t> place_of;   // per included field: the place of its alias
    std::vector<Py_ssize_t> source_of;  // per included field: its result position
    std::vector<PyObject*> row_values;  // per included field: its value in this row
    std::vector<Py_ssize_t> read_at;    // per included field: its place in a projected row
    Py_ssize_t last_read = -1;          // the furthest of those places
    ResultList out(items);
    interop::RowSource rows(items);
    while (PyObject* r = rows.next()) {
        rows.prefetch(next);
        py::object row = steal(r);
        py::object m;
        if (!projected) m = attribute_dicts.of(row.ptr());
        if (!layout) {
            layout = steal(PyDict_New());
            for (Py_ssize_t i = 0; i < count; ++i)
                if (include[i] &&
                    PyDict_SetItem(layout.ptr(), PyTuple_GET_ITEM(aliases.ptr(), i), Py_None) < 0)
                    throw_py();
            fill.init(layout);
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (!include[i]) continue;
                place_of.push_back(fill.place(PyTuple_GET_ITEM(aliases.ptr(), i)));
                source_of.push_back(i);
            }
            row_values.assign(place_of.size(), nullptr);
            for (Py_ssize_t i : source_of) {
                read_at.push_back(position[i]);
                last_read = std::max(last_read, position[i]);
            }
        }
        if (!projected) {  // every field is included: source_of[j] == j
            reader.read(m.ptr(), values.data());
            ValuesGuard held{values};
            bool containers = false;
            for (Py_ssize_t i = 0; i < count; ++i) containers |= conversions(values.data(), i, i);
            held.from = values.size();  // make takes every value, also when it throws
            py::object mapping = fill.make(values.data(), place_of.data(), place_of.size(), containers);
            out.add(std::move(mapping));
            continue;
        }
        const bool tuple_row = PyTuple_Check(row.ptr());
        ValuesGuard held{row_values};
        bool containers = false;
        if (tuple_row && PyTuple_GET_SIZE(row.ptr()) > last_read) {  // every place there: no test per field
            PyObject** cells = &PyTuple_GET_ITEM(row.ptr(), 0);
            for (size_t j = 0; j < source_of.size(); ++j) {
                row_values[j] = Py_NewRef(cells[read_at[j]]);
                containers |= conversions(row_values.data(), j, source_of[j]);
            }
            held.from = row_values.size();  // make takes every value, also when it throws
            out.add(fill.make(row_values.data(), place_of.data(), place_of.size(), containers));
            continue;
        }
        for (size_t j = 0; j < source_of.size(); ++j) {
            const Py_ssize_t i = source_of[j];
            if (tuple_row) {
                if (position[i] >= PyTuple_GET_SIZE(row.ptr())) {
                    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
                    throw_py();
                }
                row_values[j] = PyTuple_GET_ITEM(row.ptr(), position[i]);
                Py_INCREF(row_values[j]);
            } else {
                row_values[j] = PyObject_GetItem(row.ptr(), index_objs[position[i]].ptr());
                if (!row_values[j]) throw_py();
            }
            containers |= conversions(row_values.data(), j, i);
        }
        held.from = row_values.size();  // make takes every value, also when it throws
        out.add(fill.make(row_values.data(), place_of.data(), place_of.size(), containers));
    }
    if (PyErr_Occurred()) throw_py();
    return out.done();
}

// _get_result_fields(cls, column_probes, result_fields)
py::object get_result_fields(Args& a) {
    py::handle cls = a[0], column_probes = a[1], result_fields = a[2];
    py::list aliases;
    if (truthy(column_probes)) {
        Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
        py::list names;
        py::object it = steal(PyObject_GetIter(column_probes.ptr()));
        while (PyObject* e = PyIter_Next(it.ptr())) {
            py::object entry = steal(e);
            auto [name, alias] = parse_with(parser, entry);
            aliases.append(alias);
            names.append(name);
        }
        if (PyErr_Occurred()) throw_py();
        return py::make_tuple(names, aliases);
    }
    py::object it = steal(PyObject_GetIter(result_fields.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) aliases.append(steal(e));
    if (PyErr_Occurred()) throw_py();
    return py::make_tuple(result_fields, aliases);
}

// _format_datetime(cls, value)
py::object format_datetime(Args& a) {
    PyObject* v = a[1].ptr();
    if (PyDateTime_Check(v)) return steal(format_datetime_plain(v));
    return steal(format_value_own(v, false));
}

// get_order_by(query, model_class)
py::object get_order_by(Args& a) {
    py::handle query = a[0], model_class = a[1];
    py::list out;
    py::object it = steal(PyObject_GetIter(getattr_(query, "orderby").ptr()));
    while (PyObject* s = PyIter_Next(it.ptr())) {
        py::object sort = steal(s);
        py::object column = column_attribute(model_class, getattr_(sort, "field"));
        // A sort entry naming no column is passed over, like an absent projection entry;
        // handing None on would silently discard the orderings before it.
        if (!column) continue;
        py::object order = steal(PyObject_CallMethodNoArgs(getattr_(sort, "order").ptr(), K("lower")));
        if (is_text(order, "desc"))
            out.append(steal(PyObject_CallMethodNoArgs(column.ptr(), K("desc"))));
        else
            out.append(column);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// get_fields(cls, query, model_class)
py::object get_fields(Args& a) {
    py::handle cls = a[0], query = a[1], model_class = a[2];
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    py::list out;
    py::object it = steal(PyObject_GetIter(getattr_(query, "fields").ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object entry = steal(e);
        auto [name, alias] = parse_with(parser, entry);
        py::object column = column_attribute(model_class, name);
        if (column) out.append(column);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// _get_fields_and_alias(expr)
py::object get_fields_and_alias(Args& a) { return parse_field_entry(a[0]); }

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

// _build_tree_convert_dict(cls, items, *, field_children, tag, model_class)
py::object build_tree_convert_dict(Args& a) {
    return build_tree_convert_dict_impl(a[0], a[1], a[2], a[3], a[4]);
}

// _get_response_class_from_items_0(cls, item)
py::object get_response_class_from_items_0(Args& a) {
    py::object type = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(a[1].ptr()));
    py::object module_name = getattr_(type, "__module__");
    py::object name = getattr_(type, "__name__");
    static interop::Cached import_module{"importlib", "import_module"};
    py::object module = call(import_module(), module_name);
    py::str wanted = concat({name, u("Response")});
    PyObject* found = PyObject_GetAttr(module.ptr(), wanted.ptr());
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_py();
        PyErr_Clear();
        return type;
    }
    py::object response = steal(found);
    return response.is_none() ? type : response;
}

// _build_tree_by_pid(cls, dict_items, field_id, field_pid, tag, fields)
py::object build_tree_by_pid(Args& a) { return build_tree_by_pid_impl(a[0], a[1], a[2], a[3], a[4], a[5]); }

// method_name(cls, fields, item, tag)
py::object method_name(Args& a) {
    NodeSelector select(a[0], a[1], a[3], true);
    select.select_inline(a[2]);
    return py::none();
}

// Refuses (ValueError) a pair of id and parent-id keys that would hang nodes by something
// the nodes of `node_class` don't carry; a pair with a key unset hangs nothing.
void check_tree_keys(py::handle model_class, py::handle node_class, py::handle field_id, py::handle field_pid) {
    if (field_id.is_none() || field_pid.is_none()) return;
    py::object names = class_fields(node_class).first;
    for (py::handle key : {field_id, field_pid})
        if (!contains(names, key)) raise_no_field(model_class, key);
}

// The tree settings of a query checked against the model (ValueError), so a request that
// names what the model lacks is refused whatever rows there are: the relationship (a
// collection, so its rows can become child nodes; a name that is not a relationship must not
// pull a column, or anything else, into the nodes) and the keys the nodes are hung by.
// Returns the relationship property, or an empty object when the tree has none.
py::object check_tree_settings(py::handle tree, py::handle model_class, py::handle field_class) {
    py::object field_children = getattr_(tree, "field_children");
    py::object relation;
    if (truthy(field_children)) {
        relation = relationship_property(model_class, field_children);
        if (!relation) raise_no_field(model_class, field_children);
        if (!truthy(getattr_(relation, "uselist")))
            raise_value_error(concat({fmt_of(getattr_(model_class, "__name__")), u("的'"), fmt_of(field_children),
                                      u("'不是一对多关系，不能作为子表")}));
    }
    check_tree_keys(model_class, field_class, getattr_(tree, "field_id"), getattr_(tree, "field_pid"));
    if (relation && truthy(tree)) {
        py::object child_class = getattr_(getattr_(relation, "mapper"), "class_");
        check_tree_keys(child_class, child_class, getattr_(tree, "children_id"), getattr_(tree, "children_pid"));
    }
    return relation;
}

// build_tree(cls, items, *, query, model_class, response_class)
py::object build_tree(Args& a) {
    py::handle cls = a[0], items = a[1], query = a[2], model_class = a[3], response_class = a[4];
    py::object tree = getattr_(query, "tree");
    py::object field_children = getattr_(tree, "field_children");
    py::object tag = truthy(tree) ? getattr_(tree, "field_tag") : py::none();
    py::handle field_class = response_class.is_none() ? model_class : response_class;
    py::object relation = check_tree_settings(tree, model_class, field_class);
    if (!relation) {
        py::object fused =
            build_tree_fused(cls, items, tag, getattr_(tree, "field_id"), getattr_(tree, "field_pid"),
                             getattr_(query, "fields"), field_class);
        if (fused) return fused;
    }
    py::object convert = getattr_(cls, "_build_tree_convert_dict");
    py::object dict_items = call_kw(convert, INTEROP_KWNAMES("field_children", "tag", "model_class"), items,
                                    field_children, tag, field_class);
    if (relation) {
        py::object child_class = getattr_(getattr_(relation, "mapper"), "class_");
        py::object children_tag = getattr_(tree, "children_tag");
        py::object children_id = truthy(tree) ? getattr_(tree, "children_id") : py::none();
        py::object children_pid = truthy(tree) ? getattr_(tree, "children_pid") : py::none();
        py::object children_fields = truthy(tree) ? getattr_(tree, "children_fields") : py::none();
        py::object by_pid = getattr_(cls, "_build_tree_by_pid");
        py::tuple nodes = as_tuple(dict_items);
        for (py::handle node : nodes) {
            py::object related = getitem(node, field_children);
            delitem(node, field_children);
            if (!truthy(related)) continue;
            py::object kids = call_kw(convert, INTEROP_KWNAMES("field_children", "tag", "model_class"),
                                      related, py::none(), children_tag, child_class);
            kids = call_kw(by_pid, INTEROP_KWNAMES("field_id", "field_pid", "tag", "fields"), kids,
                           children_id, children_pid, children_tag, children_fields);
            setitem(node, K("children"), kids);
        }
    }
    // read first and in this order (the order of call arguments is unspecified)
    py::object field_id = getattr_(tree, "field_id");
    py::object field_pid = getattr_(tree, "field_pid");
    py::object fields = getattr_(query, "fields");
    return call_kw(getattr_(cls, "_build_tree_by_pid"),
                   INTEROP_KWNAMES("field_id", "field_pid", "tag", "fields"), dict_items, field_id, field_pid,
                   tag, fields);
}

// _reset_select_fields_with_tag(cls, items, tag, fields)
py::object reset_select_fields_with_tag(Args& a) {
    interop::DepthGuard guard(" while walking tree nodes");
    py::handle cls = a[0], items = a[1], tag = a[2], fields = a[3];
    py::list out;
    py::str children("children"), tag_key("tag");
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (PyObject* n = PyIter_Next(it.ptr())) {
        py::object node = steal(n);
        py::object keys = getattr_(node, "keys")();
        if (contains(keys, children)) {
            py::object sub =
                call(getattr_(cls, "_reset_select_fields_with_tag"), getitem(node, children), tag, fields);
            setitem(node, children, sub);
        }
        if (contains(keys, tag_key) && equal(getitem(node, tag_key), tag))
            node = call(getattr_(cls, "_result_select_fields"), node, keys, fields, node);
        out.append(node);
    }
    if (PyErr_Occurred()) throw_py();
    return out;
}

// _result_select_fields(cls, item, item_keys, fields, result_item)
py::object result_select_fields(Args& a) {
    py::handle cls = a[0], item = a[1], item_keys = a[2], fields = a[3], result_item = a[4];
    if (fields.is_none() || !truthy(fields)) return py::reinterpret_borrow<py::object>(item);
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    py::object it = steal(PyObject_GetIter(fields.ptr()));
    while (PyObject* e = PyIter_Next(it.ptr())) {
        py::object entry = steal(e);
        auto [name, alias] = parse_with(parser, entry);
        setitem(result_item, alias, getitem(item, name));
    }
    if (PyErr_Occurred()) throw_py();
    py::str children("children");
    if (contains(item_keys, children)) setitem(result_item, children, getitem(item, children));
    return py::reinterpret_borrow<py::object>(result_item);
}

// credential_fields(field_class): the fields a model declares (its model_fields, any
// pydantic model) that answers leave out; nothing for a class that declares none.
py::object credential_fields(Args& a) {
    py::handle field_class = a[0];
    PyObject* declared = nullptr;
    if (_PyObject_LookupAttr(field_class.ptr(), K("model_fields"), &declared) < 0) throw_py();
    if (declared == nullptr) return py::list();
    py::object names = steal(declared);
    return names_where(names, [&](py::handle name) { return credential_field(field_class, name); });
}

// _check_shaping(cls, query, model_class, response_class=None)
//
// What a request names for the shaping of its rows, checked before any row is fetched: the
// tree settings (check_tree_settings) of a tree, then the field entries (`fields`, and a
// tree's `children_fields`) through the class's parser. Each is refused with ValueError as
// the shaping would refuse it, so what remains to go wrong while rows are shaped is the
// stored data's, not the request's.
py::object check_shaping(Args& a) {
    py::handle cls = a[0], query = a[1], model_class = a[2], response_class = a[3];
    Companion parser = companion(cls, OP_GET_FIELDS_AND_ALIAS);
    auto parse_all = [&](py::handle entries) {
        if (entries.is_none() || !truthy(entries)) return;
        py::object it = steal(PyObject_GetIter(entries.ptr()));
        while (PyObject* e = PyIter_Next(it.ptr())) {
            py::object entry = steal(e);
            parse_with(parser, entry);
        }
        if (PyErr_Occurred()) throw_py();
    };
    py::object tree;
    if (is_text(getattr_(query, "format"), "tree")) {
        tree = getattr_(query, "tree");
        check_tree_settings(tree, model_class, response_class.is_none() ? model_class : response_class);
    }
    parse_all(getattr_(query, "fields"));
    if (tree && truthy(tree)) parse_all(getattr_(tree, "children_fields"));
    return py::none();
}

// check_query_request(cls, query)
py::object check_query_request(Args& a) {
    py::handle query = a[1];
    auto reject = [](const char* loc_type, py::handle msg) {
        call_kw(global("raise_request_validation_error"), INTEROP_KWNAMES("loc_type", "msg"), u(loc_type),
                msg);
    };
    py::object conditions = getattr_(query, "conditions");
    if (!conditions.is_none() && py::len(conditions) == 0) setattr_(query, "conditions", py::none());

    py::object format = getattr_(query, "format");
    if (!truthy(format)) {
        format = truthy(getattr_(query, "tree"))   ? u("tree")
                 : truthy(getattr_(query, "page")) ? u("page")
                                                   : u("list");
        setattr_(query, "format", format);
    }
    if (is_text(format, "tree")) {
        setattr_(query, "page", py::int_(1));
        if (!truthy(getattr_(query, "size"))) setattr_(query, "size", py::int_(100));
        py::object tree = getattr_(query, "tree");
        if (!truthy(tree) || !truthy(getattr_(tree, "field_tag"))) {
            reject("tree", u("format = tree 时，必须设置 query.tree.field_tag"));
            return py::none();
        }
        py::object field_children = getattr_(tree, "field_children");
        if (truthy(field_children) && !truthy(getattr_(tree, "children_tag"))) {
            reject("tree", concat({u("包含子查询 field_children:"), fmt_of(field_children),
                                   u(" 时，必须设置 query.tree.children_tag")}));
            return py::none();
        }
        if (truthy(getattr_(tree, "field_pid")) != truthy(getattr_(tree, "field_id"))) {
            reject("tree", u("tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"));
            return py::none();
        }
    } else if (is_text(format, "page") && !truthy(getattr_(query, "page"))) {
        reject("page", u("format = page 时，必须设置 page，如: page = 1"));
        return py::none();
    }
    if (!truthy(getattr_(query, "size"))) setattr_(query, "size", py::int_(20));
    return py::none();
}

}  // namespace

VARNOLT_MODULE(select_composer, m) {
    interop::PackageImports uses({
        "varnolt_core.tools.column_probe",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.exception.error_types",
        "varnolt_core.schemas.query_request",
        "varnolt_core.type.var",
    });
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();

    globals.bind(m);

    // The module's imports, kept in its namespace and read from there at call time.
    m.attr("logging") = py::module_::import("logging");
    m.attr("re") = py::module_::import("re");
    py::module_ dt = py::module_::import("datetime");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("date") = dt.attr("date");
    m.attr("time") = dt.attr("time");
    py::module_ sqlmodel = py::module_::import("sqlmodel");
    m.attr("and_") = sqlmodel.attr("and_");
    m.attr("or_") = sqlmodel.attr("or_");
    m.attr("AutoString") = sqlmodel.attr("AutoString");
    m.attr("SQLModel") = sqlmodel.attr("SQLModel");
    m.attr("BigInteger") = py::module_::import("sqlalchemy").attr("BigInteger");
    py::module_ probe = uses("varnolt_core.tools.column_probe");
    m.attr("convert_datetime_iso_to_standard") = probe.attr("convert_datetime_iso_to_standard");
    m.attr("get_class_fields_with_sa_type") = probe.attr("get_class_fields_with_sa_type");
    m.attr("fit_column_value") = probe.attr("fit_column_value");
    m.attr("statement_dialect") = probe.attr("statement_dialect");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard").attr("TenantManager");
    m.attr("raise_request_validation_error") =
        uses("varnolt_core.exception.error_types").attr("raise_request_validation_error");
    py::module_ schemas = uses("varnolt_core.schemas.query_request");
    for (const char* n : {"QuerySimpleCondition", "QueryLogicOperation", "Condition", "QueryRequest"})
        m.attr(n) = schemas.attr(n);
    py::module_ var = uses("varnolt_core.type.var");
    m.attr("SQLModelDB") = var.attr("SQLModelDB");
    m.attr("SQLModelResponse") = var.attr("SQLModelResponse");

    g_own_convert = m.attr("convert_datetime_iso_to_standard").ptr();
    Py_INCREF(g_own_convert);
    g_own_fit = m.attr("fit_column_value").ptr();
    Py_INCREF(g_own_fit);
    g_own_fit_values = py::object(probe.attr("fit_column_values")).release().ptr();

    interop::ClassBuilder c(
        m, "SelectComposer",
        "Converter of a QueryRequest into query conditions for table models; it also converts "
        "condition values, selects fields and orderings, and shapes result rows into lists "
        "and trees.");
    using interop::Param;
    auto none = [] { return py::none(); };
    c.classmethod("build_list",
                  {arg("cls"), arg("column_probes"), arg("items"), arg("model_class"),
                   arg("response_class").def(none())},
                  build_list, "Shapes fetched rows into a list of plain mappings.");
    c.classmethod("_get_result_fields", {arg("cls"), arg("column_probes"), arg("result_fields")},
                  get_result_fields,
                  "Pairs the names read from each row with the keys written into its mapping.");
    c.classmethod("_format_datetime", {arg("cls"), arg("value")}, format_datetime,
                  "Turns date, time and date-and-time values into text; other values pass unchanged.");
    c.staticmethod("get_order_by", {arg("query"), arg("model_class")}, get_order_by,
                   "The ordering list of a query request.");
    c.classmethod("get_fields", {arg("cls"), arg("query"), arg("model_class")}, get_fields,
                  "The select list of a query request's field entries.");
    c.staticmethod("_get_fields_and_alias", {arg("expr").str()}, get_fields_and_alias,
                   "Parses one field entry, 'name' or 'name as alias', into (name, alias).");
    c.classmethod("get_where", {arg("cls"), arg("condition"), arg("model_class")}, get_where,
                  "Builds the SQL condition of a condition tree, joined with the tenant filter.");
    c.staticmethod("_get_where", {arg("condition"), arg("model_class")}, get_where_static,
                   "Recursive builder of the query condition.");
    c.classmethod("_build_simple_condition", {arg("cls"), arg("condition"), arg("model_class")},
                  build_simple_condition, "Builds the column expression of one simple condition.");
    c.staticmethod("get_condition_python_value", {arg("field"), arg("field_type"), arg("field_value")},
                   get_condition_python_value,
                   "Converts a condition value to the Python type of its column.");
    c.staticmethod("_build_logic_operation", {arg("operation"), arg("model_class")}, build_logic_operation,
                   "Builds the AND or OR of a logic operation's members.");
    c.classmethod("_build_tree_convert_dict",
                  {arg("cls"), arg("items"), kwonly("field_children").str().or_none(),
                   kwonly("tag").str().or_none(), kwonly("model_class")},
                  build_tree_convert_dict, "Turns rows into tree nodes.");
    c.classmethod("_get_response_class_from_items_0", {arg("cls"), arg("item")},
                  get_response_class_from_items_0,
                  "The response model of a row's model class, found by naming convention.");
    c.classmethod(
        "_build_tree_by_pid",
        {arg("cls"), arg("dict_items"), arg("field_id"), arg("field_pid"), arg("tag"), arg("fields")},
        build_tree_by_pid, "Hangs nodes under their parents by id and parent id.");
    c.classmethod("method_name", {arg("cls"), arg("fields"), arg("item"), arg("tag")}, method_name,
                  "Keeps the selected fields of a node of the given tag under their aliases.");
    c.classmethod(
        "build_tree",
        {arg("cls"), arg("items"), kwonly("query"), kwonly("model_class"), kwonly("response_class")},
        build_tree, "Shapes fetched rows into a tree of plain mappings.");
    c.classmethod("_reset_select_fields_with_tag", {arg("cls"), arg("items"), arg("tag"), arg("fields")},
                  reset_select_fields_with_tag,
                  "Adds aliased copies of selected fields to the nodes of a tag.");
    c.classmethod("_result_select_fields",
                  {arg("cls"), arg("item"), arg("item_keys"), arg("fields"), arg("result_item")},
                  result_select_fields, "Copies the selected fields of a node under their aliases.");
    c.classmethod("check_query_request", {arg("cls"), arg("query")}, check_query_request,
                  "Checks a query request and fills in its defaults in place.");
    c.classmethod("_check_shaping",
                  {arg("cls"), arg("query"), arg("model_class"), arg("response_class").def(none())},
                  check_shaping,
                  "Refuses (ValueError), before any row is fetched, what a checked request names that its "
                  "rows could not be shaped by: tree settings naming nothing, field entries that don't parse.");
    py::object cls = c.build();

    for (interop::Original& op : g_ops) op.remember(cls);

    interop::def(m, "credential_fields", {arg("field_class")}, credential_fields,
                 "The declared fields of a table or response model that hold credentials (named "
                 "like one by the masking rule, or mapping a column so named): no list or tree "
                 "answer carries them, and conditions, field and sort entries treat them as absent.");
}
