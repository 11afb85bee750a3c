// varnolt_core.tools.select_composer: result values (big integers, dates and times as text)
// and the list shaping of fetched rows.
#include "select_composer.hpp"

#include <Python.h>
#include <datetime.h>

#include <algorithm>
#include <array>

namespace select_composer {

void import_datetime() {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
}

// ---------------------------------------------------------------------------------------
// Values of results: big integers as text, dates and times as text
// ---------------------------------------------------------------------------------------

namespace {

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

}  // namespace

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
// masking rule, or the column it maps is named like one, on field_class when it is a table
// model, and on model_class (the table model whose rows field_class answers) when given: a
// response model's field is read from the row's attribute of the same name.
bool credential_field(py::handle field_class, py::handle name, py::handle model_class) {
    if (!PyUnicode_Check(name.ptr())) return false;
    if (interop::is_credential_key(name)) return true;
    auto [attr, prop] = interop::mapped_column(field_class, name);
    if (attr) return credential_column(name, prop);
    if (!model_class || model_class.is_none() || model_class.is(field_class)) return false;
    auto [row_attr, row_prop] = interop::mapped_column(model_class, name);
    return row_attr && credential_column(name, row_prop);
}

namespace {

// Whether a field holds a credential, by class and name, for the classes met lately:
// {version tag of the class: {name: True or False}}. A tree with a relationship shapes the
// children of every parent from one class, and the verdicts of a class don't change while
// the class doesn't. A class gets a new version tag whenever it changes, and no tag is ever
// given to another class, so the cache holds no class and what it knows of a class that is
// gone is never read for another. Emptied when full.
constexpr Py_ssize_t kVerdictClasses = 256;
PyObject* g_verdicts = nullptr;

// The verdicts known of field_class (answering the rows of model_class, when that is
// another class), or an empty object for a class without a version tag.
py::object class_verdicts(py::handle field_class, py::handle model_class) {
    if (!PyType_Check(field_class.ptr())) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(field_class.ptr());
    unsigned int version = 0;
    if (!interop::type_version(type, &version)) return {};
    py::object tag = steal(PyLong_FromUnsignedLong(version));
    if (model_class && !model_class.is_none() && !model_class.is(field_class)) {
        // judged by both classes: kept under both tags
        unsigned int model_version = 0;
        if (!PyType_Check(model_class.ptr()) ||
            !interop::type_version(reinterpret_cast<PyTypeObject*>(model_class.ptr()), &model_version))
            return {};
        tag = py::make_tuple(tag, steal(PyLong_FromUnsignedLong(model_version)));
    }
    if (!g_verdicts) {
        g_verdicts = PyDict_New();
        if (!g_verdicts) throw_py();
        interop::detail::release_at_exit([] { Py_CLEAR(g_verdicts); });
    }
    if (PyObject* known = PyDict_GetItemWithError(g_verdicts, tag.ptr()))
        return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw_py();
    if (PyDict_GET_SIZE(g_verdicts) >= kVerdictClasses) PyDict_Clear(g_verdicts);
    py::object fresh = steal(PyDict_New());
    if (PyDict_SetItem(g_verdicts, tag.ptr(), fresh.ptr()) < 0) throw_py();
    return fresh;
}

// credential_field, remembered in `verdicts` (when there are any) for names that are exact str.
bool credential_field_known(py::handle verdicts, py::handle field_class, py::handle name, py::handle model_class) {
    if (!verdicts || !PyUnicode_CheckExact(name.ptr())) return credential_field(field_class, name, model_class);
    if (PyObject* known = PyDict_GetItemWithError(verdicts.ptr(), name.ptr())) return known == Py_True;
    if (PyErr_Occurred()) throw_py();
    const bool credential = credential_field(field_class, name, model_class);
    if (PyDict_SetItem(verdicts.ptr(), name.ptr(), credential ? Py_True : Py_False) < 0) throw_py();
    return credential;
}

}  // namespace

// (field names, big-integer names) of a class, through the module global, without the
// fields that hold credentials: no list, node or tree child built from a table model or a
// response model carries one.
std::pair<py::object, py::object> class_fields(py::handle field_class, py::handle model_class) {
    py::object pair = call(global("get_class_fields_with_sa_type"), field_class, global("BigInteger"));
    auto [names, bigint] = unpack2(pair);
    py::object verdicts = class_verdicts(field_class, model_class);
    bool dropped = false;
    py::list served = names_where(names, [&](py::handle name) {
        bool credential = credential_field_known(verdicts, field_class, name, model_class);
        dropped |= credential;
        return !credential;
    });
    if (!dropped && PyList_CheckExact(names.ptr())) return {names, bigint};  // read once: keep the very list
    return {served, bigint};
}

// Whether v is a value whose conversion cannot fail (see RowReader).
bool converts_quietly(PyObject* v) {
    return interop::is_exact_scalar(v) || PyDateTime_CheckExact(v) || PyDate_CheckExact(v) ||
           PyTime_CheckExact(v);
}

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

// ---------------------------------------------------------------------------------------
// The operations, in the class's declaration order
// ---------------------------------------------------------------------------------------

// build_list(cls, column_probes, items, model_class, response_class=None)
py::object build_list(Args& a) {
    py::handle cls = a[0], column_probes = a[1], items = a[2], model_class = a[3], response_class = a[4];
    const bool has_response = !response_class.is_none();
    auto [default_names, bigint] = class_fields(has_response ? response_class : model_class, model_class);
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

// credential_fields(field_class, model_class=None): the fields a model declares (its
// model_fields, any pydantic model) that answers leave out, judged on model_class's columns
// too when field_class answers its rows; nothing for a class that declares none.
py::object credential_fields(Args& a) {
    py::handle field_class = a[0], model_class = a[1];
    PyObject* declared = nullptr;
    if (_PyObject_LookupAttr(field_class.ptr(), K("model_fields"), &declared) < 0) throw_py();
    if (declared == nullptr) return py::list();
    py::object names = steal(declared);
    return names_where(names, [&](py::handle name) { return credential_field(field_class, name, model_class); });
}

}  // namespace select_composer
