#include <interop/redact.hpp>

#include <interop/db_fault.hpp>
#include <interop/depth_guard.hpp>
#include <interop/interop.hpp>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace interop {

namespace {

const char kMask[] = "***";

// ---------------------------------------------------------------------------------------
// Credential keys
// ---------------------------------------------------------------------------------------

enum class KeyKind {
    plain,
    secret,  // everything below it is masked
    auth,    // "auth", "basic_auth", "authorization": a secret unless it holds a mapping
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_lower(c) || is_upper(c) || is_digit(c); }

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Whether `word` is one of the short credential words ("otp", "totp", "salt", "seed"),
// alone or with a plural "s": they name a credential only as words of their own, so
// "seeded_at" and "saltwater" do not count.
bool is_short_secret_word(std::string_view word) {
    if (word.size() > 1 && word.back() == 's') word.remove_suffix(1);
    return word == "otp" || word == "totp" || word == "salt" || word == "seed";
}

// Whether a word names a credential on its own, wherever it stands: the short words
// above, "pw" ("pw_hash", "hashed_pw"), and a word that is or ends in "secret" or
// "secrets" ("client_secret", "secretKey", "appsecret"; not "secretary").
bool is_secret_word(std::string_view word) {
    return is_short_secret_word(word) || word == "pw" || ends_with(word, "secret") ||
           ends_with(word, "secrets");
}

// A word ending in "token" ("token", "accessToken", "csrftoken"; not "tokens", "tokenizer").
bool is_token_word(std::string_view word) { return ends_with(word, "token"); }

// Words after "token" that make it a usage counter rather than a credential ("token_count",
// "output_token_usage").
bool is_counter_word(std::string_view word) {
    return word == "count" || word == "counts" || word == "usage" || word == "used" || word == "limit";
}

// Words before a last word "key" that make it a secret key ("access_key", "signingKey").
bool is_key_kind_word(std::string_view word) {
    return word == "access" || word == "signing" || word == "encryption" || word == "hmac" ||
           word == "master" || word == "session" || word == "private";
}

// Kind of the key spelled by `s` (UTF-8 or ASCII bytes; other bytes separate words).
KeyKind classify(std::string_view s) {
    std::string joined;  // the letters and digits, lower case
    // where the last word and the one before it start and end in `joined`
    size_t last_start = 0, before_start = 0, before_end = 0;
    bool boundary = false;     // a separator since the last letter or digit
    bool after_token = false;  // the word before the current one ends in "token"
    // A word is complete (it ends at `end`): true when it settles that the key is a secret.
    auto word_done = [&](size_t end) {
        std::string_view word = std::string_view(joined).substr(last_start, end - last_start);
        if (is_secret_word(word)) return true;
        if (after_token && !is_counter_word(word)) return true;
        after_token = is_token_word(word);
        return false;
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (!is_alnum(c)) {
            boundary = true;
            continue;
        }
        if (i > 0 && is_upper(c)) {
            // "accessToken", "APIKey": a capital starts a word after a small letter or a
            // digit, or ends a run of capitals that a small letter follows
            char prev = s[i - 1];
            bool next_lower = i + 1 < s.size() && is_lower(s[i + 1]);
            if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) boundary = true;
        }
        if (boundary && !joined.empty()) {
            if (word_done(joined.size())) return KeyKind::secret;
            before_start = last_start;
            before_end = joined.size();
            last_start = joined.size();
        }
        boundary = false;
        joined.push_back(is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c);
    }
    static const char* const kAnywhere[] = {"password",  "passwd",       "passphrase", "passcode",
                                            "pwd",       "credential",   "apikey",     "privatekey",
                                            "secretkey", "recoverycode", "authcode"};
    for (const char* word : kAnywhere) {
        if (joined.find(word) != std::string::npos) return KeyKind::secret;
    }
    if (word_done(joined.size()) || after_token) return KeyKind::secret;
    std::string_view last = std::string_view(joined).substr(last_start);
    std::string_view before = std::string_view(joined).substr(before_start, before_end - before_start);
    if (last == "pass") return KeyKind::secret;
    if (last == "key" && last_start > 0 && is_key_kind_word(before)) return KeyKind::secret;
    if (ends_with(last, "auth") || last == "authorization") return KeyKind::auth;
    return KeyKind::plain;
}

// The UTF-8 bytes of a text (lone surrogates passed through). ASCII texts are read in
// place: `holder` stays empty.
std::string_view bytes_of(py::handle text, py::object& holder) {
    if (PyUnicode_IS_ASCII(text.ptr())) {
        return {static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
    }
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!encoded) throw py::error_already_set();
    holder = py::reinterpret_steal<py::object>(encoded);
    return {PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded))};
}

KeyKind classify_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return KeyKind::plain;
    py::object holder;
    return classify(bytes_of(key, holder));
}

// ---------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }

bool is_key_char(char c) { return is_alnum(c) || c == '_' || c == '-' || c == '.'; }

using Ranges = std::vector<std::pair<size_t, size_t>>;

// End of a quoted text starting at `open` (the quote): the index of its closing quote, or
// the end of `s` when it is not closed. Backslash escapes are skipped.
size_t closing_quote(std::string_view s, size_t open) {
    char quote = s[open];
    size_t i = open + 1;
    while (i < s.size() && s[i] != quote) i += s[i] == '\\' && i + 1 < s.size() ? 2 : 1;
    return std::min(i, s.size());
}

// Passwords of "scheme://user:password@host": the password runs from the first ":" of
// the user information to the last "@" before the next blank, so a password holding an
// unescaped "@" or "/" is masked whole.
void find_url_passwords(std::string_view s, Ranges& out) {
    size_t from = 0;
    for (;;) {
        size_t mark = s.find("://", from);
        if (mark == std::string_view::npos) return;
        from = mark + 3;
        if (mark == 0 || !is_scheme_char(s[mark - 1])) continue;
        size_t i = from;
        while (i < s.size() && s[i] != ':' && s[i] != '/' && s[i] != '?' && s[i] != '#' && s[i] != '@' &&
               !is_blank(s[i])) {
            ++i;
        }
        if (i >= s.size() || s[i] != ':') continue;
        size_t end = i + 1;
        while (end < s.size() && !is_blank(s[end])) ++end;
        // A later "://" before `end` would find the same last "@", before its own user
        // information: the scan goes on after this run, so that it stays linear.
        from = end;
        size_t at = s.rfind('@', end - 1);
        if (at == std::string_view::npos || at <= i) continue;
        out.emplace_back(i + 1, at);
    }
}

// Values of "key=value" pairs whose key names a credential, where the key starts the
// text or follows a blank, "?", "&", ";", "," or "(": URL query parameters, connection
// strings, rendered objects ("Model(password='...')"). A quoted value ('...' or "...") is
// masked inside its quotes; an unquoted one runs to the next blank, "&", ";" or "#".
void find_credential_pairs(std::string_view s, Ranges& out) {
    size_t from = 0;
    for (;;) {
        size_t eq = s.find('=', from);
        if (eq == std::string_view::npos) return;
        from = eq + 1;
        size_t start = eq;
        while (start > 0 && is_key_char(s[start - 1])) --start;
        if (start == eq) continue;
        if (start > 0) {
            char before = s[start - 1];
            if (!is_blank(before) && before != '?' && before != '&' && before != ';' && before != ',' &&
                before != '(') {
                continue;
            }
        }
        KeyKind kind = classify(s.substr(start, eq - start));
        if (kind == KeyKind::plain) continue;
        size_t value = eq + 1;
        size_t end = value;
        if (value < s.size() && (s[value] == '\'' || s[value] == '"')) {
            end = closing_quote(s, value);
            ++value;
        } else {
            while (end < s.size() && !is_blank(s[end]) && s[end] != '&' && s[end] != ';' && s[end] != '#')
                ++end;
        }
        if (end > value) out.emplace_back(value, end);
        from = std::max(from, end);
    }
}

// Values of "'key': value" and "\"key\": value" items whose key names a credential: mappings
// rendered inside a text (an object's own rendering of a dict field, JSON). A quoted value
// is masked inside its quotes; an unquoted one runs to the next ",", "}", ")", "]" or
// blank; a value that opens a container is left to the items inside it.
void find_quoted_items(std::string_view s, Ranges& out) {
    size_t from = 0;
    for (;;) {
        size_t colon = s.find(':', from);
        if (colon == std::string_view::npos) return;
        from = colon + 1;
        if (colon < 2) continue;
        char quote = s[colon - 1];
        if (quote != '\'' && quote != '"') continue;
        size_t start = colon - 1;
        while (start > 0 && is_key_char(s[start - 1])) --start;
        if (start == 0 || s[start - 1] != quote || start == colon - 1) continue;
        KeyKind kind = classify(s.substr(start, colon - 1 - start));
        if (kind == KeyKind::plain) continue;
        size_t value = colon + 1;
        while (value < s.size() && s[value] == ' ') ++value;
        if (value >= s.size()) return;
        char first = s[value];
        if (first == '{' || first == '[' || first == '(') continue;
        size_t end;
        if (first == '\'' || first == '"') {
            end = closing_quote(s, value);
            ++value;
        } else {
            end = value;
            while (end < s.size() && !is_blank(s[end]) && s[end] != ',' && s[end] != '}' && s[end] != ')' &&
                   s[end] != ']') {
                ++end;
            }
            std::string_view token = s.substr(value, end - value);
            if (token == "None" || token == "null" || token == "True" || token == "False" ||
                token == "true" || token == "false") {
                continue;
            }
        }
        if (end > value) out.emplace_back(value, end);
        from = std::max(from, end);
    }
}

// ---------------------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------------------

// Copies already made, by (original, masked-whole) so that shared and self-containing
// containers keep their shape; the originals are held so that their addresses stay theirs.
struct Memo {
    struct Entry {
        py::object original;
        py::object copy;
    };
    std::unordered_map<PyObject*, Entry> plain, secret;
    std::unordered_map<PyObject*, Entry>& of(bool in_secret) { return in_secret ? secret : plain; }
};

py::object leaf(py::handle value, bool in_secret) {
    if (in_secret) {
        if (value.is_none() || PyBool_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
        return py::str(kMask);
    }
    if (PyUnicode_Check(value.ptr())) return masked_text(value);
    return py::reinterpret_borrow<py::object>(value);
}

py::object walk(py::handle value, Memo& memo, bool in_secret) {
    PyObject* v = value.ptr();
    bool is_dict = PyDict_Check(v), is_list = PyList_Check(v), is_tuple = PyTuple_Check(v);
    if (!is_dict && !is_list && !is_tuple) return leaf(value, in_secret);

    DepthGuard guard(" while masking credentials");
    auto& seen = memo.of(in_secret);
    auto found = seen.find(v);
    if (found != seen.end()) return found->second.copy;

    if (is_dict) {
        // A snapshot of the items: hashing a key may run Python code that changes the dict.
        py::list items = py::reinterpret_steal<py::list>(PyDict_Items(v));
        if (!items) throw py::error_already_set();
        py::dict copy;
        seen.emplace(v, Memo::Entry{py::reinterpret_borrow<py::object>(value), copy});
        for (py::handle item : items) {
            PyObject* key = PyTuple_GET_ITEM(item.ptr(), 0);
            PyObject* inner = PyTuple_GET_ITEM(item.ptr(), 1);
            bool secret = in_secret;
            if (!secret) {
                KeyKind kind = classify_key(key);
                secret = kind == KeyKind::secret || (kind == KeyKind::auth && !PyDict_Check(inner));
            }
            py::object masked = walk(inner, memo, secret);
            if (PyDict_SetItem(copy.ptr(), key, masked.ptr()) < 0) throw py::error_already_set();
        }
        return copy;
    }
    if (is_list) {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(v));
        if (!items) throw py::error_already_set();
        py::list copy;
        seen.emplace(v, Memo::Entry{py::reinterpret_borrow<py::object>(value), copy});
        for (py::handle item : items) {
            py::object masked = walk(item, memo, in_secret);
            if (PyList_Append(copy.ptr(), masked.ptr()) < 0) throw py::error_already_set();
        }
        return copy;
    }
    // A tuple is made after its items: one that contains itself (through a list or a
    // dict) ends at the depth guard.
    Py_ssize_t n = PyTuple_GET_SIZE(v);
    py::tuple copy(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object masked = walk(PyTuple_GET_ITEM(v, i), memo, in_secret);
        PyTuple_SET_ITEM(copy.ptr(), i, masked.release().ptr());
    }
    seen.emplace(v, Memo::Entry{py::reinterpret_borrow<py::object>(value), copy});
    return copy;
}

}  // namespace

bool is_credential_key(py::handle key) { return classify_key(key) != KeyKind::plain; }

py::object masked_text(py::handle text) {
    PyObject* t = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(t);
    // Most texts hold neither a URL nor a "key=value" pair: no copy for them.
    Py_ssize_t eq = PyUnicode_FindChar(t, '=', 0, length, 1);
    Py_ssize_t colon = eq == -1 ? PyUnicode_FindChar(t, ':', 0, length, 1) : 0;
    if (eq == -2 || colon == -2) throw py::error_already_set();
    if (eq == -1 && colon == -1) return py::reinterpret_borrow<py::object>(text);

    py::object holder;
    std::string_view s = bytes_of(text, holder);
    Ranges ranges;
    find_url_passwords(s, ranges);
    find_credential_pairs(s, ranges);
    find_quoted_items(s, ranges);
    if (ranges.empty()) return py::reinterpret_borrow<py::object>(text);
    std::sort(ranges.begin(), ranges.end());
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (auto [start, end] : ranges) {
        if (end <= pos) continue;
        if (start < pos) start = pos;
        out.append(s.substr(pos, start - pos));
        out.append(kMask);
        pos = end;
    }
    out.append(s.substr(pos));
    PyObject* r = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object masked_copy(py::handle value) {
    Memo memo;
    return walk(value, memo, false);
}

py::str masked_url(py::handle url) {
    static Cached make_url{"sqlalchemy.engine", "make_url"};
    py::object parsed = make_url()(url);
    py::dict masked;
    for (auto item : py::reinterpret_borrow<py::object>(parsed.attr("query")).attr("items")()) {
        auto pair = py::reinterpret_borrow<py::tuple>(item);
        if (is_credential_key(pair[0])) masked[pair[0]] = py::str(kMask);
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
    py::object masked = masked_copy(mapping);
    if (PyUnicode_Check(masked.ptr())) return py::reinterpret_borrow<py::str>(masked);
    PyObject* v = masked.ptr();
    PyObject* r = PyDict_Check(v) || PyList_Check(v) || PyTuple_Check(v) ? PyObject_Repr(v) : PyObject_Str(v);
    if (!r) throw py::error_already_set();
    // Objects render themselves (a model's "password='...'", a URL in a field): the text
    // of the rendering is masked as well.
    py::object text = masked_text(py::reinterpret_steal<py::object>(r));
    return py::reinterpret_borrow<py::str>(text);
}

py::object first_line(py::handle text) {
    py::str newline("\n");
    Py_ssize_t end = PyUnicode_Find(text.ptr(), newline.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (end == -2) throw_error();
    if (end < 0) return py::reinterpret_borrow<py::object>(text);
    return steal(PyUnicode_Substring(text.ptr(), 0, end));
}

py::object client_text(py::handle exc) {
    static Cached statement_error{"sqlalchemy.exc", "StatementError"};
    if (!is_instance(exc, statement_error())) return db_error_valueless(exc);
    py::object full = steal(PyObject_Str(exc.ptr()));

    // The driver's own message is the first line, without the values it quotes; what
    // follows it (PostgreSQL's DETAIL and HINT lines, the statement and its parameters) can
    // quote the row's values. An error raised while connecting has no statement but may have
    // detail lines too.
    py::object head = first_line(db_error_valueless(exc));

    // The background link, when there is one, is the last line.
    if (truthy(attr(exc, INTEROP_NAME("code")))) {
        py::str newline("\n");
        Py_ssize_t length = PyUnicode_GetLength(full.ptr());
        Py_ssize_t last = PyUnicode_Find(full.ptr(), newline.ptr(), 0, length, -1);
        if (last == -2) throw_error();
        if (last >= 0) {
            py::object tail = steal(PyUnicode_Substring(full.ptr(), last, length));
            py::str link("\n(Background on this ");
            Py_ssize_t match = PyUnicode_Tailmatch(tail.ptr(), link.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (match < 0) throw_error();
            if (match) head = steal(PyUnicode_Concat(head.ptr(), tail.ptr()));
        }
    }
    return head;
}

bool database_unreachable(py::handle error) {
    static Cached disconnection{"sqlalchemy.exc", "DisconnectionError"};
    static Cached pool_timeout{"sqlalchemy.exc", "TimeoutError"};
    static Cached dbapi{"sqlalchemy.exc", "DBAPIError"};
    static Cached address_error{"socket", "gaierror"};
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    // Refused, reset, timed out, a name that does not resolve, or the plain OSError a
    // driver raises for a failed connect on every address; file errors are not outages.
    if (type == PyExc_OSError || PyErr_GivenExceptionMatches(type, PyExc_ConnectionError) ||
        PyErr_GivenExceptionMatches(type, PyExc_TimeoutError) || is_instance(error, address_error()))
        return true;
    if (is_instance(error, disconnection()) || is_instance(error, pool_timeout())) return true;
    // A session or connection used again after SQLAlchemy invalidated its connection (the
    // database or the network dropped it, and the error was caught on the way): the
    // error's code says so ("8s2b"), while the error itself names no driver fault.
    static Cached pending_rollback{"sqlalchemy.exc", "PendingRollbackError"};
    if (is_instance(error, pending_rollback())) {
        PyObject* code = PyObject_GetAttr(error.ptr(), INTEROP_NAME("code"));
        if (!code) {
            PyErr_Clear();
            return false;
        }
        bool invalidated = PyUnicode_Check(code) && PyUnicode_CompareWithASCIIString(code, "8s2b") == 0;
        Py_DECREF(code);
        return invalidated;
    }
    if (!is_instance(error, dbapi())) return false;
    if (attr(error, INTEROP_NAME("statement")).is_none() ||
        truthy(attr(error, INTEROP_NAME("connection_invalidated"))))
        return true;
    // A statement the database gave up on within the configured time is an outage too:
    // PostgreSQL's query_canceled (its statement_timeout), SQLite still busy when its
    // `timeout` for a lock ran out. (A client-side timeout is the TimeoutError above.)
    static Cached sqlite_error{"sqlite3", "Error"};
    py::object orig = attr(error, INTEROP_NAME("orig"));
    for (PyObject* name : {INTEROP_NAME("sqlstate"), INTEROP_NAME("pgcode")}) {
        PyObject* code = PyObject_GetAttr(orig.ptr(), name);
        if (!code) {
            PyErr_Clear();
            continue;
        }
        bool canceled = PyUnicode_Check(code) && PyUnicode_CompareWithASCIIString(code, "57014") == 0;
        Py_DECREF(code);
        if (canceled) return true;
    }
    if (is_instance(orig, sqlite_error())) {
        PyObject* code = PyObject_GetAttr(orig.ptr(), INTEROP_NAME("sqlite_errorcode"));
        if (!code) {
            PyErr_Clear();
            return false;
        }
        long value = PyLong_Check(code) ? PyLong_AsLong(code) : -1;
        Py_DECREF(code);
        if (value == -1 && PyErr_Occurred()) PyErr_Clear();
        return (value & 0xff) == 5;  // SQLITE_BUSY and its extended codes
    }
    return false;
}

namespace {
template <class Pieces>
py::str join_pieces(const Pieces& pieces, const char* separator) {
    py::list parts;
    for (py::handle piece : pieces) parts.append(py::str(piece));
    return py::str(separator).attr("join")(parts);
}
}  // namespace

py::str join_text(std::initializer_list<py::handle> pieces) { return join_pieces(pieces, ""); }

py::str join_text(const std::vector<py::object>& pieces, const char* separator) {
    return join_pieces(pieces, separator);
}

}  // namespace interop
