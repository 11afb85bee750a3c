// varnolt_core.engine.sql_engine: every value a row holds is read.
//
// A column may hold a value its type can't read: SQLite keeps whatever another program
// wrote (text in a DECIMAL, a date-time in a DATE, an integer in a DATETIME, '25:00' in a
// TIME, text that is no JSON in a JSON column), and an enum's label may be one the model
// lacks. SQLAlchemy turns the database's values into Python ones with a result processor per
// column type, and one that raises fails the whole statement: a read, a query of the whole
// table, the reload of a write. The engines made here read such a value as the database
// holds it instead (stored_text: its text, marked as a StoredText, or its bytes), and a value
// the processor reads is read as it always was.
//
// The processors are made tolerant where SQLAlchemy keeps them, in the dialect's memo of each
// type's implementation (TypeMemos): every implementation noted there gets a
// `result_processor` of its own, which puts the processor its class gives into a reader, a
// small native callable that calls it and falls back only when it raises. SQLAlchemy's
// readers of SQLite's values (dates, times, date-times, booleans, decimals) are replaced by
// readers of the same kind, which read as they do (fromisoformat, an integer's truth, a
// number formatted at the type's scale) with no second call, and take anything else as
// stored: a date-time written with an offset reads as the server's local time of that
// instant (a column without time zone), the instant the query composer's conditions
// compare. SQLite's byte strings read as bytes also when another program stored text or a
// number in the column: its UTF-8 bytes (SqliteBytes).
#include <interop/interop.hpp>

#include <Python.h>
#include <datetime.h>
#include <structmember.h>

#include <cmath>
#include <string>

namespace sql_engine {

namespace py = pybind11;
using interop::arg;
using interop::Args;

extern interop::Cached decimal_type;  // sql_engine.json.cpp

namespace {

interop::Cached weak_key_dict{"weakref", "WeakKeyDictionary"};

PyObject* g_stored_text_type = nullptr;  // varnolt_core.utils.stored_answers.StoredText

// A float as SQLite writes a REAL as text (CAST(x AS TEXT), printf's "%!.15g": 15 significant
// digits, a point always in the mantissa: 1.0e+20, 0.3, 100.0), SQLite being the database that
// keeps a float in a column of another type. A new reference.
PyObject* sqlite_real_text(double x) {
    char* text = PyOS_double_to_string(x, 'g', 15, 0, nullptr);
    if (!text) return nullptr;
    std::string written(text);
    PyMem_Free(text);
    const size_t e = written.find('e');
    const std::string mantissa = written.substr(0, e);
    if (mantissa.find('.') == std::string::npos) written.insert(mantissa.size(), ".0");
    return PyUnicode_FromStringAndSize(written.data(), static_cast<Py_ssize_t>(written.size()));
}

// What is read of a value its column's type can't read: its text (a number's text, SQLite's
// number in a column of another type) as a StoredText, which the answers show as it is, never
// as what a response model might make of it ("17" is no date-time); a byte string as its
// bytes; anything else (None, a bool, a non-finite float, a driver's own object) as it is. A
// new reference.
PyObject* stored_text(PyObject* v) {
    if (Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(g_stored_text_type) || PyBytes_Check(v) || PyBool_Check(v))
        return Py_NewRef(v);
    if (PyByteArray_Check(v) || PyMemoryView_Check(v)) return PyBytes_FromObject(v);
    py::object text;
    if (PyUnicode_Check(v)) {
        text = py::reinterpret_borrow<py::object>(v);
    } else if (PyLong_Check(v)) {
        text = py::reinterpret_steal<py::object>(PyLong_Type.tp_str(v));
    } else if (PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v))) {
        text = py::reinterpret_steal<py::object>(sqlite_real_text(PyFloat_AS_DOUBLE(v)));
    } else if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(decimal_type().ptr()))) {
        text = py::reinterpret_steal<py::object>(PyObject_Str(v));
    } else {
        return Py_NewRef(v);
    }
    if (!text) return nullptr;
    return PyObject_CallOneArg(g_stored_text_type, text.ptr());
}

// Whether the error set is one a reader falls back on: an ordinary error of reading the
// value (ValueError, TypeError, OverflowError, LookupError ...), not a MemoryError nor an
// interruption.
bool read_failed() {
    return PyErr_ExceptionMatches(PyExc_Exception) && !PyErr_ExceptionMatches(PyExc_MemoryError);
}

// The value itself (its stored text) after a reader's failure; NULL with the error kept when
// it is not one to fall back on.
PyObject* fall_back(PyObject* v) {
    if (!read_failed()) return nullptr;
    PyErr_Clear();
    return stored_text(v);
}

enum class Reads : int { wrapped, date, time, datetime, local_datetime, boolean, decimal, bytes };

struct Reader {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Reads reads;
    PyObject* processor;  // the processor a wrapped reader calls; a decimal reader's format
};

PyTypeObject* g_reader_type = nullptr;
PyObject* g_date_from_text = nullptr;      // date.fromisoformat
PyObject* g_time_from_text = nullptr;      // time.fromisoformat
PyObject* g_datetime_from_text = nullptr;  // datetime.fromisoformat

// The naive local date-time of an aware one (new reference); NULL with an error set.
PyObject* local_wall_clock(PyObject* aware) {
    static PyObject* const astimezone = PyUnicode_InternFromString("astimezone");
    PyObject* local = PyObject_CallMethodNoArgs(aware, astimezone);
    if (!local) return nullptr;
    PyObject* naive = PyDateTimeAPI->DateTime_FromDateAndTime(
        PyDateTime_GET_YEAR(local), PyDateTime_GET_MONTH(local), PyDateTime_GET_DAY(local),
        PyDateTime_DATE_GET_HOUR(local), PyDateTime_DATE_GET_MINUTE(local), PyDateTime_DATE_GET_SECOND(local),
        PyDateTime_DATE_GET_MICROSECOND(local), Py_None, PyDateTimeAPI->DateTimeType);
    Py_DECREF(local);
    return naive;
}

// A SQLite text of a date, time or date-time read by `from_text` (fromisoformat, as
// SQLAlchemy reads them); anything it can't read, or that is no text, as stored.
PyObject* read_temporal(Reads reads, PyObject* v) {
    if (!PyUnicode_Check(v)) {
        // a driver that reads them itself (detect_types) hands over the value
        if (PyDate_Check(v) || PyTime_Check(v)) return Py_NewRef(v);
        return stored_text(v);
    }
    PyObject* from_text = reads == Reads::date ? g_date_from_text
                          : reads == Reads::time ? g_time_from_text
                                                 : g_datetime_from_text;
    PyObject* read = PyObject_Vectorcall(from_text, &v, 1, nullptr);
    if (!read) return fall_back(v);
    if (reads == Reads::local_datetime && PyDateTime_Check(read) && PyDateTime_DATE_GET_TZINFO(read) != Py_None) {
        PyObject* local = local_wall_clock(read);
        Py_DECREF(read);
        if (!local) return fall_back(v);
        return local;
    }
    return read;
}

// A byte string as its bytes; text (and a number, as its text) another program stored in the
// column as its UTF-8 bytes.
PyObject* read_bytes(PyObject* v) {
    if (PyBytes_CheckExact(v)) return Py_NewRef(v);
    if (PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v)) return PyBytes_FromObject(v);
    py::object text;
    if (PyUnicode_Check(v)) {
        text = py::reinterpret_borrow<py::object>(v);
    } else {
        PyObject* shown = stored_text(v);
        if (!shown) return nullptr;
        text = py::reinterpret_steal<py::object>(shown);
        if (!PyUnicode_Check(shown)) return text.release().ptr();  // a non-finite float
    }
    PyObject* utf8 = PyUnicode_AsUTF8String(text.ptr());
    if (!utf8 && PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
        PyErr_Clear();  // a lone surrogate: written as Python keeps it
        utf8 = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    }
    return utf8;
}

PyObject* reader_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "a reader takes one value");
        return nullptr;
    }
    auto* reader = reinterpret_cast<Reader*>(self);
    PyObject* v = args[0];
    if (v == Py_None) return Py_NewRef(v);
    switch (reader->reads) {
        case Reads::wrapped: {
            PyObject* read = PyObject_Vectorcall(reader->processor, args, 1, nullptr);
            return read ? read : fall_back(v);
        }
        case Reads::bytes:
            return read_bytes(v);
        case Reads::decimal: {
            // as SQLAlchemy reads SQLite's numbers: Decimal("%.<scale>f" % value)
            PyObject* text = PyUnicode_Format(reader->processor, v);
            if (!text) return fall_back(v);
            PyObject* read = PyObject_CallOneArg(decimal_type().ptr(), text);
            Py_DECREF(text);
            return read ? read : fall_back(v);
        }
        case Reads::boolean:
            // an integer as SQLAlchemy reads it (its truth); other values are no boolean
            if (PyLong_Check(v)) return Py_NewRef(PyObject_IsTrue(v) ? Py_True : Py_False);
            return stored_text(v);
        default:
            return read_temporal(reader->reads, v);
    }
}

int reader_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<Reader*>(self)->processor);
    return 0;
}

int reader_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<Reader*>(self)->processor);
    return 0;
}

void reader_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    reader_clear(self);
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef reader_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Reader, vectorcall), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot reader_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, reader_members},
    {Py_tp_traverse, reinterpret_cast<void*>(reader_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(reader_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {0, nullptr},
};

PyType_Spec reader_spec = {"varnolt_core.engine.sql_engine.StoredValueReader", sizeof(Reader), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                               Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           reader_slots};

py::object make_reader(Reads reads, py::handle processor = py::handle()) {
    auto* reader = PyObject_GC_New(Reader, g_reader_type);
    if (!reader) throw py::error_already_set();
    reader->vectorcall = reader_call;
    reader->reads = reads;
    reader->processor = processor ? Py_NewRef(processor.ptr()) : nullptr;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(reader));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(reader));
}

// The readers of SQLite's values, made once.
py::object g_read_date, g_read_time, g_read_datetime, g_read_local_datetime, g_read_boolean, g_read_bytes;

// The reader in place of `processor`, a result processor of the implementation `impl` on
// `dialect`.
py::object reader_of(py::handle impl, py::handle dialect, py::handle processor) {
    static interop::Cached str_to_date{"sqlalchemy.engine.processors", "str_to_date"};
    static interop::Cached str_to_time{"sqlalchemy.engine.processors", "str_to_time"};
    static interop::Cached str_to_datetime{"sqlalchemy.engine.processors", "str_to_datetime"};
    static interop::Cached int_to_boolean{"sqlalchemy.engine.processors", "int_to_boolean"};
    static interop::Cached decimal_processor{"sqlalchemy.engine.processors", "DecimalResultProcessor"};
    if (processor.is_none() || Py_TYPE(processor.ptr()) == g_reader_type)
        return py::reinterpret_borrow<py::object>(processor);
    if (processor.is(str_to_date())) return g_read_date;
    if (processor.is(str_to_time())) return g_read_time;
    if (processor.is(int_to_boolean())) return g_read_boolean;
    if (processor.is(str_to_datetime())) {
        // a column without time zone holds the server's wall clock, as the service writes it
        PyObject* zoned = nullptr;
        if (_PyObject_LookupAttr(impl.ptr(), INTEROP_NAME("timezone"), &zoned) < 0) throw py::error_already_set();
        const bool keeps_offset = zoned != nullptr && interop::truthy(py::reinterpret_steal<py::object>(zoned));
        return keeps_offset ? g_read_datetime : g_read_local_datetime;
    }
    // SQLite's numbers read as decimals at the type's scale (what SQLAlchemy's processor for a
    // DBAPI without decimals does), read here with no second call
    if (PyMethod_Check(processor.ptr()) && interop::is_text(dialect.attr("name"), "sqlite") &&
        interop::is_instance(PyMethod_GET_SELF(processor.ptr()), decimal_processor())) {
        py::object scale = interop::attr(impl, "_effective_decimal_return_scale");
        if (PyLong_CheckExact(scale.ptr()))
            return make_reader(Reads::decimal, py::str("%.{}f").attr("format")(scale));
    }
    return make_reader(Reads::wrapped, processor);
}

// result_processor(processor_of, dialect, coltype): the implementation's own processor
// (`processor_of`, its class's result_processor bound to it) in a reader.
py::object tolerant_result_processor(Args& a) {
    py::object processor = interop::call(a[0], a[1], a[2]);
    return reader_of(interop::attr(a[0], "__self__"), a[1], processor);
}

py::object g_tolerant_result_processor;  // the function above, made once

// Gives `impl` (a type implementation the dialect's memo keeps, its own copy) the tolerant
// result processor; an implementation that already has one, or can't take one, is left.
void read_every_value_of(py::handle impl) {
    static interop::Cached partial{"functools", "partial"};
    PyObject** own = _PyObject_GetDictPtr(impl.ptr());
    if (own == nullptr || *own == nullptr || !PyDict_Check(*own)) return;
    PyObject* known = PyDict_GetItemWithError(*own, INTEROP_NAME("result_processor"));
    if (known != nullptr || PyErr_Occurred()) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return;
    }
    py::object processor_of = interop::attr(impl, "result_processor");
    if (PyDict_SetItem(*own, INTEROP_NAME("result_processor"),
                       partial()(g_tolerant_result_processor, processor_of).ptr()) < 0)
        throw py::error_already_set();
}

// TypeMemos.__setitem__(self, type, memo): SQLAlchemy's memo of a type on a dialect,
// {"impl": the dialect's implementation, "result": {...}, ...}, whose implementation then
// reads every value.
py::object memos_setitem(Args& a) {
    interop::call(interop::attr(weak_key_dict(), "__setitem__"), a[0], a[1], a[2]);
    if (PyDict_Check(a[2].ptr())) {
        PyObject* impl = PyDict_GetItemWithError(a[2].ptr(), INTEROP_NAME("impl"));
        if (impl == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (impl != nullptr) read_every_value_of(impl);
    }
    return py::none();
}

py::object g_type_memos;  // the memo class, a WeakKeyDictionary

// SqliteBytes.result_processor(self, dialect, coltype)
py::object sqlite_bytes_result_processor(Args&) { return g_read_bytes; }

py::object g_sqlite_bytes;  // LargeBinary as the SQLite engines read it

}  // namespace

// `text` as a StoredText: the text of a value its column's type can't read.
py::object stored_text_of(py::handle text) {
    return interop::steal(PyObject_CallOneArg(g_stored_text_type, text.ptr()));
}

// Every type of `sync_engine`'s dialect reads every value (a memo of its own, before any
// statement ran); a SQLite dialect also reads byte strings as bytes whatever the column holds.
void read_every_value(py::handle sync_engine) {
    static interop::Cached binary{"sqlalchemy.sql.sqltypes", "_Binary"};
    py::object dialect = sync_engine.attr("dialect");
    // what was noted before (nothing, before the first connection) is noted again, its
    // processors made anew
    py::object kept = dialect.attr("_type_memos");
    py::object memos = g_type_memos();
    for (py::handle item : py::list(kept.attr("items")())) {
        py::object memo = item[py::int_(1)];
        if (PyDict_Check(memo.ptr())) {
            PyObject* results = PyDict_GetItemWithError(memo.ptr(), INTEROP_NAME("result"));
            if (results == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (results != nullptr && PyDict_Check(results)) PyDict_Clear(results);
        }
        memos[item[py::int_(0)]] = memo;
    }
    dialect.attr("_type_memos") = memos;
    if (!interop::is_text(dialect.attr("name"), "sqlite")) return;
    py::object colspecs = interop::steal(PyDict_Copy(py::object(dialect.attr("colspecs")).ptr()));
    if (PyDict_SetItem(colspecs.ptr(), binary().ptr(), g_sqlite_bytes.ptr()) < 0) throw py::error_already_set();
    dialect.attr("colspecs") = colspecs;
}

// The reader type, the readers, the memo class and SQLite's byte string type, in module `m`;
// `stored_text_type` is the str subclass of what is read as stored.
void define_stored_readers(py::module_& m, py::handle stored_text_type) {
    g_stored_text_type = Py_NewRef(stored_text_type.ptr());
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
    g_reader_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&reader_spec));
    if (!g_reader_type) throw py::error_already_set();
    auto from_text = [](PyTypeObject* type) {
        PyObject* method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "fromisoformat");
        if (!method) throw py::error_already_set();
        return method;
    };
    g_date_from_text = from_text(PyDateTimeAPI->DateType);
    g_time_from_text = from_text(PyDateTimeAPI->TimeType);
    g_datetime_from_text = from_text(PyDateTimeAPI->DateTimeType);
    g_read_date = make_reader(Reads::date);
    g_read_time = make_reader(Reads::time);
    g_read_datetime = make_reader(Reads::datetime);
    g_read_local_datetime = make_reader(Reads::local_datetime);
    g_read_boolean = make_reader(Reads::boolean);
    g_read_bytes = make_reader(Reads::bytes);

    interop::FunctionSpec spec;
    spec.name = "tolerant_result_processor";
    spec.params = {arg("processor_of"), arg("dialect"), arg("coltype")};
    g_tolerant_result_processor = interop::make_function(std::move(spec), tolerant_result_processor);

    {
        interop::ClassBuilder c(m, "TypeMemos",
                                "A dialect's memo of its type implementations, each of which reads every value "
                                "a column holds.",
                                py::make_tuple(weak_key_dict()));
        c.method("__setitem__", {arg("self"), arg("key"), arg("value")}, memos_setitem);
        g_type_memos = c.build();
    }
    {
        static interop::Cached large_binary{"sqlalchemy", "LargeBinary"};
        interop::ClassBuilder c(m, "SqliteBytes",
                                "SQLite's BLOB as the SQLite engines read it: bytes, also of text another "
                                "program stored (its UTF-8 bytes).",
                                py::make_tuple(large_binary()));
        c.method("result_processor", {arg("self"), arg("dialect"), arg("coltype")}, sqlite_bytes_result_processor);
        g_sqlite_bytes = c.build();
    }
    interop::detail::release_at_exit([] {
        for (py::object* o : {&g_read_date, &g_read_time, &g_read_datetime, &g_read_local_datetime, &g_read_boolean,
                              &g_read_bytes,
                              &g_tolerant_result_processor, &g_type_memos, &g_sqlite_bytes})
            *o = py::object();
    });
}

}  // namespace sql_engine
