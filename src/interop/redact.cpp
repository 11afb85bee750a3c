#include "interop/redact.hpp"

#include "interop/interop.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace interop {

namespace {

const char* const kCredentialWords[] = {"password", "passwd", "pwd", "secret", "token",
                                        "credential", "apikey", "api_key", "auth"};

py::object mask_value(py::handle value);

py::object mask_dict(py::handle mapping) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(mapping)) {
        if (is_credential_key(item.first)) {
            out[item.first] = py::str("***");
        } else {
            out[item.first] = mask_value(item.second);
        }
    }
    return out;
}

py::object mask_value(py::handle value) {
    if (PyDict_Check(value.ptr())) {
        return mask_dict(value);
    }
    if (PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr())) {
        py::list out;
        for (auto item : value) out.append(mask_value(item));
        if (PyTuple_CheckExact(value.ptr())) return py::tuple(out);
        return out;
    }
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace

bool is_credential_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string text = py::reinterpret_borrow<py::str>(key).cast<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* word : kCredentialWords) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

py::str masked_url(py::handle url) {
    static Cached make_url{"sqlalchemy.engine", "make_url"};
    py::object parsed = make_url()(url);
    py::dict masked;
    for (auto item : py::reinterpret_borrow<py::object>(parsed.attr("query")).attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        if (is_credential_key(pair[0])) masked[pair[0]] = py::str("***");
    }
    if (py::len(masked) == 0) {
        return py::str(parsed.attr("render_as_string")(py::arg("hide_password") = true));
    }
    parsed = parsed.attr("update_query_dict")(masked);
    py::str text(parsed.attr("render_as_string")(py::arg("hide_password") = true));
    // the renderer escapes the mask in query values; show it as the password mask
    return py::str(text.attr("replace")("=%2A%2A%2A", "=***"));
}

py::str masked_mapping(py::handle mapping) {
    if (PyDict_Check(mapping.ptr())) {
        return py::repr(mask_dict(mapping));
    }
    return py::str(mapping);
}

py::str join_text(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(py::str(piece));
    return py::str("").attr("join")(parts);
}

}  // namespace interop
