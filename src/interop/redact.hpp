// Masking of credentials in text shown to people: log lines and the configuration dump;
// the same credential names decide which columns answers and search keys leave out.
//
// One rule, used everywhere a configuration value or connection setting is written out:
//   - a value under a credential key is replaced by "***" (a mapping under such a key is
//     not replaced but walked, so a section named like "auth" stays readable apart from
//     its secrets; None and booleans reveal nothing and stay);
//   - in any text, the password of a URL ("scheme://user:password@host") and the value of
//     a credential-named "key=value" pair (URL query parameters, "host=h password=pw"
//     connection strings, "PWD=pw;", "Model(password='pw')") are replaced by "***";
//   - nested dicts, lists and tuples are walked at any depth; shared and self-containing
//     containers keep their shape in the copy, and too deep nesting ends in RecursionError.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <vector>

namespace interop {
namespace py = pybind11;

// True when a mapping key or a column name (text) names a credential: the one rule of
// log lines, the configuration dump, generated response models and the answers and
// search keys of queries. The key is split into words (at anything that is not an ASCII
// letter or digit, at lower-to-upper case changes and before the last capital of a run
// of capitals that a small letter follows: "tokenHash", "OTPSeed"); it names a credential
// when
//   - its letters, words joined, contain "password", "passwd", "passphrase", "passcode",
//     "pwd", "credential", "apikey", "privatekey", "secretkey", "recoverycode" or
//     "authcode" ("PGPASSWORD", "api_key", "recovery_codes", "auth_code");
//   - any word is or ends in "token" ("token_hash", "access_token", "csrftoken",
//     "token_jwt_expire_minutes") unless the next word is "count", "counts", "usage",
//     "used" or "limit" ("token_count"); "tokens" is no such word ("max_tokens",
//     "tokens_used"), nor is "tokenizer";
//   - any word is or ends in "secret" or "secrets" ("client_secret", "secretKey",
//     "secrets"; not "secretary");
//   - any word is "pw", "otp", "totp", "salt" or "seed", the last four also with a
//     plural "s" ("pw_hash", "hashed_pw", "otp_seed", "pwd_salt", "seeds"; not
//     "seeded_at", "saltwater");
//   - the last word is "pass" ("db_pass"; not "passenger"), or "key" after "access",
//     "signing", "encryption", "hmac", "master", "session" or "private" ("access_key",
//     "signingKey"; not "access_key_id", "sort_key").
// A last word ending in "auth" or being "authorization" names a credential unless it
// holds a mapping ("basic_auth", not the "auth" section); is_credential_key counts it.
// Not credentials: "user", "author", "auth_plugin", "rebuild_auth_rule", "key_field".
bool is_credential_key(py::handle key);

// `text` (a str) with URL passwords and credential "key=value" values masked; the same
// object when nothing needed masking. Lone surrogates are kept.
py::object masked_text(py::handle text);

// A copy of `value` with every credential masked (see above). Values that are not dicts,
// lists, tuples or texts are returned as they are.
py::object masked_copy(py::handle value);

// Text form of a database URL (text or SQLAlchemy URL) rendered by SQLAlchemy with the
// password hidden; query parameters with credential names are masked as well.
py::str masked_url(py::handle url);

// Text form of a value for a log line with its credentials masked: the repr of the masked
// copy for containers, the masked text itself for texts, str() for anything else; the
// text of a rendering is masked as a text, for objects that render their own fields.
py::str masked_mapping(py::handle mapping);

// `text` (a str) up to its first line break; the same object when it has one line.
py::object first_line(py::handle text);

// The text of an exception that may be shown to a client. SQLAlchemy's statement errors
// render as the driver's message, its detail lines, then "[SQL: ...]" and "[parameters: ...]"
// (and a closing "(Background on this error ...)" link); the statement, its bound values
// and the detail lines (password hashes, personal data, a failing row's values) must not
// leave the server, so for those errors the text is the message's first line, without the
// values it quotes (db_error_valueless), and the link (also when there is no statement, as
// for an error raised while connecting).
// Any other exception gives str(exc) (with the values it quotes masked when SQLAlchemy or a
// driver raised it: db_error_valueless).
py::object client_text(py::handle exc);

// Whether `error` says the database could not be reached (down, refusing, its pool
// exhausted, the connection lost, or no answer in time), rather than a fault of a
// statement or its data: a connection-level OSError or timeout, a driver error raised
// while connecting (it has no statement) or one that invalidated the connection (the
// dialect's own disconnect check), the use of a connection so invalidated, and a
// statement that timed out (PostgreSQL's query_canceled, SQLite busy past its timeout).
bool database_unreachable(py::handle error);

// What a client is told when the database can't be reached.
inline constexpr char kDatabaseUnreachableMessage[] = "服务暂时不可用，请稍后重试";

// Concatenates text pieces (each converted with str()) into one Python str. The joining is
// Python's, so texts holding lone surrogates join as they are.
py::str join_text(std::initializer_list<py::handle> pieces);
// The same with `separator` between the pieces.
py::str join_text(const std::vector<py::object>& pieces, const char* separator);

}  // namespace interop
