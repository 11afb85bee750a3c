// varnolt_core.tools.select_composer: what the module's sources share. The module is split
// by concern: select_composer.cpp (companions, mapped attributes, field entries, the request
// checks and the class), select_composer.conditions.cpp (condition values and the condition
// tree), select_composer.documents.cpp (arrays and JSON documents as condition values),
// select_composer.rows.cpp (result values and lists) and select_composer.trees.cpp (tree
// shaping).
#pragma once

#include <interop/call.hpp>
#include <interop/dict_layout.hpp>
#include <interop/interop.hpp>
#include <interop/value_check.hpp>
#include <interop/mapped.hpp>
#include <interop/redact.hpp>
#include <interop/row_source.hpp>

#include <Python.h>

#include <cstring>
#include <utility>
#include <vector>

namespace select_composer {

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::call;
using interop::call_kw;
using interop::contains;
using interop::kwonly;
using interop::truthy;

// ---------------------------------------------------------------------------------------
// Small helpers: the interop library's, under the names the module's sources use
// ---------------------------------------------------------------------------------------

extern interop::ModuleGlobals globals;  // read at call time so tests and applications can replace them

using interop::concat;
using interop::equal;
using interop::is_text;
using interop::raise_key_error;
using interop::raise_value_error;
using interop::steal;
using interop::unpack2;
[[noreturn]] inline void throw_py() { interop::throw_error(); }
inline constexpr auto& isinstance_ = interop::is_instance;
inline constexpr auto& getitem = interop::get_item;
inline constexpr auto& setitem = interop::set_item;
inline constexpr auto& delitem = interop::del_item;
inline constexpr auto& text_of = interop::str_of;
inline constexpr auto& fmt_of = interop::format_of;
inline constexpr auto& u = interop::text;
// a caller's value as a refusal quotes it, cut to its first 100 characters
inline constexpr auto& shown = interop::shown_value;

#define K(text) INTEROP_NAME(text)

inline py::object getattr_k(py::handle o, PyObject* key) { return interop::get(o, key); }
#define global(name) globals(K(name))
#define getattr_(o, name) getattr_k((o), K(name))

inline void setattr_k(py::handle o, PyObject* key, py::handle value) { interop::set_attr(o, key, value); }
#define setattr_(o, name, value) setattr_k((o), K(name), (value))

// text.upper(); plain ASCII text is upper-cased here, anything else by its own upper().
py::object upper_of(py::handle text);

// Reads m[name] from an attribute mapping; a missing name is the host's KeyError naming it.
PyObject* mapping_value(PyObject* m, PyObject* name);  // new reference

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
extern interop::Original g_ops[OP_COUNT];
extern PyObject* g_own_convert;     // column_probe's convert_datetime_iso_to_standard
extern PyObject* g_own_fit;         // column_probe's fit_column_value
extern PyObject* g_own_fit_values;  // and its fit_column_values, for lists

// `owner.<name>` as Python would see it, and whether it is still this module's own function.
// For a class operation `receiver` is the class it is bound to (what Python would pass as
// cls), which the inline path must use in its turn.
struct Companion {
    py::object callable;
    py::object receiver;
    bool own = false;
};

Companion companion(py::handle owner, Op op);

// ---------------------------------------------------------------------------------------
// Mapped attributes and field entries (select_composer.cpp)
// ---------------------------------------------------------------------------------------

// Whether the mapped column property `prop`, reached under the attribute `name`, holds a
// credential: the attribute or its database column is named like one (the masking rule).
bool credential_column(py::handle name, py::handle prop);

// The class attribute `name` of model_class when it is a mapped column attribute, else an
// empty object; a column holding a credential counts as absent.
py::object column_attribute(py::handle model_class, py::handle name);

// The relationship attribute `name` of model_class, or an empty object.
py::object relationship_property(py::handle model_class, py::handle name);

// Parses one field entry, "name" or "name as alias", into (name, alias).
py::tuple parse_field_entry(py::handle expr);

// cls._get_fields_and_alias(entry) -> (name, alias)
std::pair<py::object, py::object> parse_with(const Companion& parser, py::handle entry);

// The refusal of a request that names a field the model does not offer.
[[noreturn]] void raise_no_field(py::handle model_class, py::handle field);

// Why the values under `name` can't be taken (a NaN or an infinity, text with a lone
// surrogate), as a refusal's message.
py::str unfit_message(py::handle name, interop::Unstorable what);

// Raises ValueError with unfit_message, unless `what` is none.
void refuse_unfit(py::handle name, interop::Unstorable what);

// Refuses (ValueError) more field entries than model_class has columns: duplicates dropped
// (check_query_request), each entry selects a column at most once.
void check_field_count(py::handle fields, py::handle model_class);

// ---------------------------------------------------------------------------------------
// Values of results and the row loops (select_composer.rows.cpp)
// ---------------------------------------------------------------------------------------

// Sets up the datetime C API of the part that formats values (once, at module import).
void import_datetime();

// _format_datetime as defined here, for one value (new reference).
PyObject* format_value_own(PyObject* v, bool own_convert);

// convert_datetime_iso_to_standard(value.isoformat()) through the module global.
PyObject* format_datetime_plain(PyObject* v);  // new reference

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
inline bool wide_int64(PyObject* v, long long& out) {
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
PyObject* number_text(long long x);

// str(value) for big-integer fields; None stays None.
PyObject* bigint_text(PyObject* v);  // steals v, returns new reference

// Whether the field `name` of field_class holds a credential: its name is one by the
// masking rule, or the column it maps is named like one, on field_class when it is a table
// model, and on model_class (the table model whose rows field_class answers) when given.
bool credential_field(py::handle field_class, py::handle name, py::handle model_class = py::handle());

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

// (field names, big-integer names) of a class, through the module global, without the
// fields that hold credentials (judged on model_class's columns too, when field_class
// answers its rows; see credential_field).
std::pair<py::object, py::object> class_fields(py::handle field_class, py::handle model_class = py::handle());

// A list's items as a tuple we own (so a loop can index them).
inline py::tuple as_tuple(py::handle seq) {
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
bool converts_quietly(PyObject* v);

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
PyObject* result_value(PyObject* v, bool big, const ValueFormatter& format, ColumnMemo& last);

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
// Conditions (select_composer.conditions.cpp) and trees (select_composer.trees.cpp)
// ---------------------------------------------------------------------------------------

// The Python type of a column type's values (str for AutoString), or an empty object when the
// type doesn't say.
py::object python_type_of(py::handle field_type);

// Which values a column's conditions take: one value each, or an array (PostgreSQL's
// integer[] ...) or a JSON document, each of which may be a list itself.
enum class ValueShape { scalar, array, json };
ValueShape value_shape(py::handle field_type);

// select_composer.documents.cpp: arrays and JSON documents as condition values.
// The value of a condition on an array column, its elements converted by the element type's
// rules: a list of arrays (IN's form) for a list of lists, else one array.
py::object array_values(py::handle field, py::handle array_type, py::handle value);
// The test that a JSON column is null to a condition (SQL NULL or the JSON value null), or,
// `is_null` false, neither.
py::object json_null_test(py::handle column, bool is_null);
// Whether the database compares the documents of a JSON column (PostgreSQL's json: no).
bool json_compared(py::handle field_type);
[[noreturn]] void refuse_json_comparison(py::handle field, py::handle op);
// The type an array condition's value is bound as, and one array or document as a bound value.
py::object array_bind_type(py::handle array_type);
py::object whole_value(py::handle value, py::handle field_type, py::handle bind_type);
// Whether documents of this shape are kept as SQLite keeps JSON (text), and the rows whose
// document is one of `documents` (or, `in` false, none of them).
bool sqlite_json(ValueShape shape);
py::object sqlite_json_in(py::handle column, py::handle field_type, py::handle documents, bool in);

// The database the statement being built is for (a dialect name), None when not said.
py::object statement_dialect();

// Whether a column type is varnolt_core.models.column_types.DbText: a column held as the
// database's own text.
bool is_db_text(py::handle field_type);

py::object get_condition_python_value_impl(py::handle field, py::handle field_type, py::handle field_value);
py::object get_where_node(py::handle condition, py::handle model_class);
py::object build_logic_operation_impl(py::handle operation, py::handle model_class);
py::object build_simple_condition_impl(py::handle cls, py::handle condition, py::handle model_class);

// The tree settings of a query checked against the model (ValueError); the relationship
// property, or an empty object when the tree has none.
py::object check_tree_settings(py::handle tree, py::handle model_class, py::handle field_class);

// ---------------------------------------------------------------------------------------
// The operations, in the class's declaration order
// ---------------------------------------------------------------------------------------

py::object build_list(Args& a);
py::object get_result_fields(Args& a);
py::object format_datetime(Args& a);
py::object get_order_by(Args& a);
py::object get_fields(Args& a);
py::object get_fields_and_alias(Args& a);
py::object get_where(Args& a);
py::object get_where_static(Args& a);
py::object build_simple_condition(Args& a);
py::object get_condition_python_value(Args& a);
py::object build_logic_operation(Args& a);
py::object build_tree_convert_dict(Args& a);
py::object get_response_class_from_items_0(Args& a);
py::object build_tree_by_pid(Args& a);
py::object method_name(Args& a);
py::object build_tree(Args& a);
py::object reset_select_fields_with_tag(Args& a);
py::object result_select_fields(Args& a);
py::object credential_fields(Args& a);
py::object check_shaping(Args& a);
py::object check_query_request(Args& a);

}  // namespace select_composer
