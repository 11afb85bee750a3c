// Text forms of connection settings for log lines, with credentials masked.
//
// Connection URLs, driver arguments and pool options may carry passwords; log lines
// must never show them. The masked value is always "***".
#pragma once

#include <pybind11/pybind11.h>

namespace interop {
namespace py = pybind11;

// True when a mapping key (text, any letter case) names a credential: password, passwd,
// pwd, secret, token, credential, api key, auth.
bool is_credential_key(py::handle key);

// Text form of a database URL (text or SQLAlchemy URL) rendered by SQLAlchemy with the
// password hidden; query parameters with credential names are masked as well.
py::str masked_url(py::handle url);

// Text form (repr of a dict) of a mapping whose credential values are masked, looking
// into nested dicts, lists and tuples. Anything that is not a dict is shown as str().
py::str masked_mapping(py::handle mapping);

// Concatenates text pieces (each converted with str()) into one Python str.
py::str join_text(std::initializer_list<py::handle> pieces);

}  // namespace interop
