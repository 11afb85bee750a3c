// JSON text of an answer, written without recursion (see json_writer.hpp).
#include <interop/json_writer.hpp>

#include <charconv>
#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

namespace interop {
namespace {

// decimal.Decimal, looked up once and kept for the process (never released).
PyTypeObject* decimal_type() {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        PyObject* module = PyImport_ImportModule("decimal");
        if (module == nullptr) throw py::error_already_set();
        PyObject* found = PyObject_GetAttrString(module, "Decimal");
        Py_DECREF(module);
        if (found == nullptr) throw py::error_already_set();
        if (!PyType_Check(found)) {
            Py_DECREF(found);
            throw py::type_error("decimal.Decimal is not a class");
        }
        type = reinterpret_cast<PyTypeObject*>(found);
    }
    return type;
}

// The bytes json.dumps(ensure_ascii=False) escapes inside a string: '"', '\\' and the
// control characters below 0x20. UTF-8 continuation and lead bytes are never among them.
struct EscapeTable {
    bool escape[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) escape[c] = true;
        escape[static_cast<unsigned char>('"')] = true;
        escape[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable kEscape;

// How many times containers already written may be met again in one answer. Answers hold a
// shared part a few times at most; a structure sharing its parts at every level (a list
// holding one list twice, nested) would double the text with every level.
constexpr long kMaxRevisits = 1'000'000;

// Whether text[0, n) is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_text(const char* text, Py_ssize_t n) {
    const char* p = text;
    const char* end = text + n;
    auto digits = [&] {
        const char* from = p;
        while (p < end && *p >= '0' && *p <= '9') ++p;
        return p > from;
    };
    if (p < end && *p == '-') ++p;
    if (p < end && *p == '0')
        ++p;
    else if (p == end || *p < '1' || *p > '9' || !digits())
        return false;
    if (p < end && *p == '.' && (++p, !digits())) return false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (!digits()) return false;
    }
    return p == end;
}

struct Frame {
    PyObject* container;  // strong: the list or tuple, the dict, or the item list of a dict subclass
    PyObject* owner;      // strong: the list, tuple or dict itself
    Py_ssize_t pos;       // PyDict_Next position, or the next index
    Py_ssize_t size;      // an exact dict's size when it was entered
    size_t marks;         // the writer's marks that end with this frame begin here
    int hooked;           // hook results this frame lies within
    enum Kind : unsigned char { List, Dict, Items } kind;
    bool first;
};

class Writer {
public:
    Writer(PyObject* hook, PyObject* raw, const JsonStyle& style)
        : hook_(hook), raw_(raw), decimal_(decimal_type()), style_(style) {
        out_.reserve(4096);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    ~Writer() {
        for (Frame& f : stack_) {
            Py_DECREF(f.container);
            Py_DECREF(f.owner);
        }
        release_marks(0);
    }

    std::string run(PyObject* value) {
        write_value(value, 0);
        while (!stack_.empty()) step();
        return std::move(out_);
    }

private:
    // One step of the innermost container: its next member, or its end.
    void step() {
        Frame& f = stack_.back();
        if (f.kind == Frame::List) {
            if (f.pos >= PySequence_Fast_GET_SIZE(f.container)) return close(']');
            py::object item =
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(f.container, f.pos));
            ++f.pos;
            if (!f.first) separate(',');
            f.first = false;
            int hooked = f.hooked;
            write_value(item.ptr(), hooked);  // may push: f is not used after this
            return;
        }
        py::object key, value;
        if (f.kind == Frame::Dict) {
            if (PyDict_GET_SIZE(f.container) != f.size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw py::error_already_set();
            }
            PyObject *k, *v;
            if (!PyDict_Next(f.container, &f.pos, &k, &v)) return close('}');
            key = py::reinterpret_borrow<py::object>(k);
            value = py::reinterpret_borrow<py::object>(v);
        } else {
            if (f.pos >= PyList_GET_SIZE(f.container)) return close('}');
            PyObject* item = PyList_GET_ITEM(f.container, f.pos);
            ++f.pos;
            if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
                PyErr_SetString(PyExc_ValueError, "items must return 2-tuples");
                throw py::error_already_set();
            }
            key = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 0));
            value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item, 1));
        }
        if (!f.first) separate(',');
        f.first = false;
        int hooked = f.hooked;
        write_key(key.ptr());
        separate(':');
        write_value(value.ptr(), hooked);  // may push: f is not used after this
    }

    void close(char bracket) {
        out_ += bracket;
        Frame f = stack_.back();
        stack_.pop_back();
        if (f.hooked == 0) {
            // the caller's own data, alive until the end: remembered as written
            seen_[f.owner] = false;
        } else {
            seen_.erase(f.owner);  // a hook's result, freed soon: its address may come again
        }
        Py_DECREF(f.container);
        Py_DECREF(f.owner);
        release_marks(f.marks);
    }

    // The separator between items (','), or between a key and its value (':').
    void separate(char c) {
        out_ += c;
        if (style_.spaced) out_ += ' ';
    }

    void write_key(PyObject* key) {
        if (PyUnicode_Check(key)) return write_str(key);
        out_ += '"';
        if (PyFloat_Check(key)) {
            double d = PyFloat_AS_DOUBLE(key);
            if (std::isfinite(d)) {
                write_double(d);
            } else if (style_.nan_literals) {
                write_non_finite(std::isnan(d), d < 0);
            } else {
                PyErr_SetString(PyExc_ValueError, "Out of range float values are not JSON compliant");
                throw py::error_already_set();
            }
        } else if (key == Py_True) {
            out_ += "true";
        } else if (key == Py_False) {
            out_ += "false";
        } else if (key == Py_None) {
            out_ += "null";
        } else if (PyLong_Check(key)) {
            write_int(key);
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw py::error_already_set();
        }
        out_ += '"';
    }

    // Writes one value; a list or mapping is entered (pushed) and written by later steps.
    // Marks taken for the hook's results end with the value: at once for a scalar, with the
    // container's frame otherwise.
    void write_value(PyObject* value, int hooked) {
        size_t marks = marks_.size();
        py::object held;  // the hook's latest result
        for (;;) {
            if (value == Py_None) {
                out_ += "null";
            } else if (value == Py_True) {
                out_ += "true";
            } else if (value == Py_False) {
                out_ += "false";
            } else if (PyUnicode_Check(value)) {
                write_str(value);
            } else if (PyLong_Check(value)) {
                write_int(value);
            } else if (PyFloat_Check(value)) {
                double d = PyFloat_AS_DOUBLE(value);
                if (std::isfinite(d))
                    write_double(d);
                else if (style_.nan_literals)
                    write_non_finite(std::isnan(d), d < 0);
                else
                    out_ += "null";  // JSON has no such number
            } else if (PyList_Check(value) || PyTuple_Check(value)) {
                enter(value, Frame::List, '[', hooked, marks);
                return;
            } else if (PyDict_Check(value)) {
                enter(value, PyDict_CheckExact(value) ? Frame::Dict : Frame::Items, '{', hooked, marks);
                return;
            } else if (raw_ != nullptr && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(raw_))) {
                out_.append(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
            } else if (style_.base64_bytes &&
                       (PyBytes_Check(value) || PyByteArray_Check(value) || PyMemoryView_Check(value))) {
                write_base64(value);
            } else if (PyObject_TypeCheck(value, decimal_)) {
                write_decimal(value);
            } else {
                if (hook_ == nullptr) {
                    PyErr_Format(PyExc_TypeError, "Object of type %s is not JSON serializable",
                                 Py_TYPE(value)->tp_name);
                    throw py::error_already_set();
                }
                if (++hooked > Py_GetRecursionLimit()) {
                    PyErr_SetString(PyExc_RecursionError,
                                    "maximum recursion depth exceeded while encoding a JSON object");
                    throw py::error_already_set();
                }
                mark(value);
                PyObject* made = PyObject_CallOneArg(hook_, value);
                if (made == nullptr) throw py::error_already_set();
                held = py::reinterpret_steal<py::object>(made);
                value = made;
                continue;
            }
            release_marks(marks);
            return;
        }
    }

    void enter(PyObject* container, Frame::Kind kind, char bracket, int hooked, size_t marks) {
        PyObject* held = container;
        if (kind == Frame::Items) {
            held = PyMapping_Items(container);
            if (held == nullptr) throw py::error_already_set();
            if (!PyList_Check(held)) {
                Py_DECREF(held);
                PyErr_SetString(PyExc_TypeError, "items must return a list");
                throw py::error_already_set();
            }
        } else {
            Py_INCREF(held);
        }
        if (style_.depth_limit && stack_.size() >= static_cast<size_t>(Py_GetRecursionLimit())) {
            Py_DECREF(held);
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while encoding a JSON object");
            throw py::error_already_set();
        }
        auto [at, fresh] = seen_.try_emplace(container, true);
        if (!fresh) {
            if (at->second || ++revisits_ > kMaxRevisits) {
                Py_DECREF(held);
                if (at->second) circular();
                PyErr_SetString(PyExc_ValueError, "Shared values repeated too often to be written as JSON");
                throw py::error_already_set();
            }
            at->second = true;
        }
        Py_INCREF(container);
        Py_ssize_t size = kind == Frame::Dict ? PyDict_GET_SIZE(container) : 0;
        stack_.push_back(Frame{held, container, 0, size, marks, hooked, kind, true});
        out_ += bracket;
    }

    void mark(PyObject* value) {
        auto [at, fresh] = seen_.try_emplace(value, true);
        if (!fresh) {
            if (at->second) circular();
            at->second = true;
        }
        Py_INCREF(value);
        marks_.push_back(value);
    }

    void release_marks(size_t from) {
        while (marks_.size() > from) {
            PyObject* o = marks_.back();
            marks_.pop_back();
            seen_.erase(o);
            Py_DECREF(o);
        }
    }

    [[noreturn]] static void circular() {
        PyErr_SetString(PyExc_ValueError, "Circular reference detected");
        throw py::error_already_set();
    }

    void write_str(PyObject* s) {
        if (style_.ascii) return write_ascii_str(s);
        Py_ssize_t n;
        const char* p;
        if (PyUnicode_IS_ASCII(s)) {
            p = static_cast<const char*>(PyUnicode_DATA(s));
            n = PyUnicode_GET_LENGTH(s);
        } else {
            p = PyUnicode_AsUTF8AndSize(s, &n);
            if (p == nullptr) throw py::error_already_set();
        }
        out_ += '"';
        const char* run = p;
        const char* end = p + n;
        for (const char* c = p; c < end; ++c) {
            unsigned char b = static_cast<unsigned char>(*c);
            if (!kEscape.escape[b]) continue;
            out_.append(run, static_cast<size_t>(c - run));
            run = c + 1;
            write_escape(b);
        }
        out_.append(run, static_cast<size_t>(end - run));
        out_ += '"';
    }

    // A string with every character outside printable ASCII escaped, as
    // json.dumps(ensure_ascii=True) writes it.
    void write_ascii_str(PyObject* s) {
        const int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        out_ += '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (c >= ' ' && c <= '~' && c != '\\' && c != '"')
                out_ += static_cast<char>(c);
            else
                write_escape(c);
        }
        out_ += '"';
    }

    // The escape of one character in a JSON string: its short form where JSON has one,
    // else \uXXXX (a surrogate pair beyond U+FFFF).
    void write_escape(Py_UCS4 c) {
        switch (c) {
            case '"': out_ += "\\\""; return;
            case '\\': out_ += "\\\\"; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: break;
        }
        if (c >= 0x10000) {
            const Py_UCS4 v = c - 0x10000;
            write_unicode_escape(0xD800 | ((v >> 10) & 0x3FF));
            write_unicode_escape(0xDC00 | (v & 0x3FF));
        } else {
            write_unicode_escape(c);
        }
    }

    void write_unicode_escape(Py_UCS4 c) {
        static const char hex[] = "0123456789abcdef";
        char u[6] = {'\\', 'u'};
        for (int k = 0; k < 4; ++k) u[2 + k] = hex[(c >> (12 - 4 * k)) & 0xF];
        out_.append(u, 6);
    }

    void write_non_finite(bool nan, bool negative) {
        out_ += nan ? "NaN" : negative ? "-Infinity" : "Infinity";
    }

    void write_int(PyObject* value) {
        if (PyLong_CheckExact(value)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
            if (!overflow) {
                if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
                char buf[24];
                auto r = std::to_chars(buf, buf + sizeof buf, v);
                out_.append(buf, static_cast<size_t>(r.ptr - buf));
                return;
            }
        }
        // int's own digits, also for a subclass (an IntEnum member), as json.dumps writes them
        append_text(PyLong_Type.tp_repr(value));
    }

    void write_double(double d) {
        char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (text == nullptr) throw py::error_already_set();
        out_ += text;
        PyMem_Free(text);
    }

    // The decimal's own digits. A NaN or an infinity, which no JSON number can be, is written
    // as json.dumps writes a float's (nan_literals) or else as its text ("NaN", "Infinity",
    // "-Infinity"), the text a database gives for it (PostgreSQL's numeric). A text in
    // exponent form (0E-10, 1E+2) is written in fixed-point form, the digits a database
    // gives, unless its exponent is beyond 1000 either way (thousands of digits).
    void write_decimal(PyObject* value) {
        if (!Py_IS_TYPE(value, decimal_) && write_kept_text(value)) return;
        py::object text = py::reinterpret_steal<py::object>(decimal_->tp_str(value));
        if (!text) throw py::error_already_set();
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (p == nullptr) throw py::error_already_set();
        std::string_view digits(p, static_cast<size_t>(n));
        if (digits.find_first_of("NI") != std::string_view::npos) {
            if (style_.nan_literals) {
                write_non_finite(digits.find('N') != std::string_view::npos, digits[0] == '-');
            } else {
                out_ += '"';
                out_.append(digits);
                out_ += '"';
            }
            return;
        }
        const size_t e = digits.find_first_of("Ee");
        if (e == std::string_view::npos) {
            out_.append(digits);
            return;
        }
        int exponent = 0;
        const char* from = digits.data() + e + 1 + (digits[e + 1] == '+');
        const auto read = std::from_chars(from, digits.data() + digits.size(), exponent);
        if (read.ec == std::errc() && exponent >= -1000 && exponent <= 1000)
            append_text(
                PyObject_CallMethod(reinterpret_cast<PyObject*>(decimal_), "__format__", "Os", value, "f"));
        else
            out_.append(digits);
    }

    // A decimal that keeps the JSON text it was read from (its `json_text`, a JSON number) is
    // written as that text: 1e2 stays 1e2. False for any other decimal.
    bool write_kept_text(PyObject* value) {
        static PyObject* const name = PyUnicode_InternFromString("json_text");
        if (name == nullptr) throw py::error_already_set();
        PyObject* kept = PyObject_GetAttr(value, name);
        if (kept == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return false;
        }
        py::object text = py::reinterpret_steal<py::object>(kept);
        if (!PyUnicode_Check(kept)) return false;
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(kept, &n);
        if (p == nullptr) throw py::error_already_set();
        if (!json_number_text(p, n)) return false;
        out_.append(p, static_cast<size_t>(n));
        return true;
    }

    // A byte string as its standard base64 text (RFC 4648's own alphabet, '=' padding, no
    // line breaks), in quotes: any bytes can be answered, and sent back as they were read.
    void write_base64(PyObject* value) {
        py::object copy;  // a memoryview is read through a bytes copy of its contents
        const char* data;
        Py_ssize_t n;
        if (PyBytes_Check(value)) {
            data = PyBytes_AS_STRING(value);
            n = PyBytes_GET_SIZE(value);
        } else if (PyByteArray_Check(value)) {
            data = PyByteArray_AS_STRING(value);
            n = PyByteArray_GET_SIZE(value);
        } else {
            copy = py::reinterpret_steal<py::object>(PyBytes_FromObject(value));
            if (!copy) throw py::error_already_set();
            data = PyBytes_AS_STRING(copy.ptr());
            n = PyBytes_GET_SIZE(copy.ptr());
        }
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto* in = reinterpret_cast<const unsigned char*>(data);
        const size_t size = static_cast<size_t>(n);
        out_.reserve(out_.size() + (size + 2) / 3 * 4 + 2);
        out_ += '"';
        size_t i = 0;
        for (; i + 3 <= size; i += 3) {
            const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | in[i + 2];
            const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63],
                                  alphabet[v & 63]};
            out_.append(quad, 4);
        }
        if (size - i == 1) {
            const unsigned v = unsigned(in[i]) << 16;
            const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
            out_.append(quad, 4);
        } else if (size - i == 2) {
            const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8);
            const char quad[4] = {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
            out_.append(quad, 4);
        }
        out_ += '"';
    }

    // Appends a new reference to a str (NULL: the error set) and releases it.
    void append_text(PyObject* made) {
        py::object text = py::reinterpret_steal<py::object>(made);
        if (!text) throw py::error_already_set();
        Py_ssize_t n;
        const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (p == nullptr) throw py::error_already_set();
        out_.append(p, static_cast<size_t>(n));
    }

    PyObject* hook_;
    PyObject* raw_;
    PyTypeObject* decimal_;
    JsonStyle style_;
    std::string out_;
    std::vector<Frame> stack_;
    std::vector<PyObject*> marks_;  // strong: the hook's inputs on the way from the root
    // containers and hook inputs met: true while on the way from the root (met again there:
    // a cycle), false once written (the caller's containers only: met again, a revisit)
    std::unordered_map<PyObject*, bool> seen_;
    long revisits_ = 0;
};

}  // namespace

std::string json_text(py::handle value, py::handle hook, py::handle raw_type, const JsonStyle& style) {
    PyObject* raw = raw_type.is_none() ? nullptr : raw_type.ptr();
    if (raw != nullptr &&
        !(PyType_Check(raw) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(raw), &PyBytes_Type)))
        throw py::type_error("raw_type must be a subclass of bytes or None");
    Writer writer(hook.is_none() ? nullptr : hook.ptr(), raw, style);
    return writer.run(value.ptr());
}

py::bytes json_answer(py::handle value, py::handle hook, py::handle raw_type) {
    std::string text = json_text(value, hook, raw_type, JsonStyle{});
    return py::bytes(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace interop
