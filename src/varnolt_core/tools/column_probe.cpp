// Column probes used when fetched rows are shaped into plain mappings: which fields a
// model class has (and which of them carry a given SQL column type), and the rewrite of
// an ISO 8601 date-time text into "YYYY-MM-DD HH:MM:SS".
#include <interop/interop.hpp>
#include <interop/module_init.hpp>

#include <cstring>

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

}  // namespace

VARNOLT_MODULE(column_probe, m) {
    globals.bind(m);
    m.attr("re") = py::module_::import("re");
    interop::def(m, "get_class_fields_with_sa_type", {arg("model_class"), arg("sa_type")},
                 get_class_fields_with_sa_type);
    interop::def(m, "convert_datetime_iso_to_standard", {arg("dt_str")},
                 convert_datetime_iso_to_standard);
}
