// varnolt_core.services.identity_service: password hashing, bearer tokens, login, the
// current-user dependency and password change.
//
// IdentityService is a class of class operations, never instantiated. Tokens are HS256
// JSON Web Tokens (PyJWT); the key, the algorithm and the lifetime are class attributes
// read on the class each operation was called on, so a subclass or a replaced attribute is
// honoured. Passwords are bcrypt hashes. bcrypt costs about a quarter of a second by
// design, so the asynchronous operations run it on the process's bounded pool for such
// work (bcrypt releases the GIL): one login must not stall every other request on the
// event loop, and a flood of logins must not take every core. Nor may a request waiting
// for that pool keep a database connection: the account lookup's read transaction ends
// before the password is checked, so a flood of logins cannot empty the connection pool.
#include <interop/interop.hpp>
#include <interop/redact.hpp>

#include <string>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;
using interop::call;
using interop::call_kw;
using interop::call_method;
using interop::call_method_kw;
using interop::get;
using interop::kwonly;
using interop::truthy;

namespace {

// ---------------------------------------------------------------------------------------
// Module namespace and small helpers
// ---------------------------------------------------------------------------------------

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

bool is_instance(py::handle value, PyObject* global_name) {
    return interop::is_instance(value, globals(global_name));
}

// A new exception of the module global `class_name` with message and details (None or text).
py::object make_error(PyObject* class_name, const char* message, py::handle errors) {
    return call_kw(globals(class_name), INTEROP_KWNAMES("message", "errors"), py::str(message), errors);
}

[[noreturn]] void raise(py::object error) { interop::reraise(std::move(error)); }

py::object utf8(py::handle text) { return interop::steal(PyUnicode_AsUTF8String(text.ptr())); }

// AuthUser.user_name == name
py::object user_name_is(py::handle name) {
    return interop::equality(get(globals(INTEROP_NAME("AuthUser")), INTEROP_NAME("user_name")), name);
}

// `row.is_active is False`: only the boolean false refuses; null and anything else pass.
bool inactive(py::handle row) { return get(row, INTEROP_NAME("is_active")).ptr() == Py_False; }

// ---------------------------------------------------------------------------------------
// Which account a token stands for
// ---------------------------------------------------------------------------------------
//
// A name is freed when its account is removed, and taken again by whoever registers it
// next; a token naming only the account's name would log in as that newcomer. So a token
// also carries the account's id and its creation time: the id alone can't tell the two
// apart (SQLite gives a removed row's id to the next row), the id with the creation time
// can. The creation time goes into the token as the database returns it (the row the
// login read back), in whole microseconds since the epoch: each database stores it at a
// precision of its own (MariaDB drops the fraction), and what it returns is what every
// later read returns.

interop::Cached datetime_type{"datetime", "datetime"};
interop::Cached timedelta_type{"datetime", "timedelta"};
interop::Cached utc{"datetime", "timezone"};

// The account's creation time as an integer (microseconds since 1970-01-01, of UTC for a
// time with a zone), or None when the row has none.
py::object creation_stamp(py::handle row) {
    py::object created = get(row, INTEROP_NAME("create_at"));
    if (created.is_none()) return created;
    py::object epoch = get(created, INTEROP_NAME("tzinfo")).is_none()
                           ? call(datetime_type(), py::int_(1970), py::int_(1), py::int_(1))
                           : call_kw(datetime_type(), INTEROP_KWNAMES("tzinfo"), py::int_(1970), py::int_(1),
                                     py::int_(1), get(utc(), INTEROP_NAME("utc")));
    py::object since = interop::steal(PyNumber_Subtract(created.ptr(), epoch.ptr()));
    py::object tick = call_kw(timedelta_type(), INTEROP_KWNAMES("microseconds"), py::int_(1));
    return interop::steal(PyNumber_FloorDivide(since.ptr(), tick.ptr()));
}

// Whether the token's payload carries the account claims (a token issued before they
// existed can't be tied to an account).
bool names_an_account(py::handle payload) {
    if (call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("user_id")).is_none()) return false;
    int has = PySequence_Contains(payload.ptr(), INTEROP_NAME("created"));
    if (has < 0) throw py::error_already_set();
    return has == 1;
}

// Whether `row` is the very account the token was issued to.
bool same_account(py::handle row, py::handle payload) {
    py::object user_id = call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("user_id"));
    py::object created = call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("created"));
    return interop::equal(get(row, INTEROP_NAME("user_id")), user_id) && interop::equal(creation_stamp(row), created);
}

// Whether `name` can't name an account: account names hold no control character (and
// PostgreSQL can't even compare a text holding NUL), so such a lookup finds nothing.
bool unusable_name(py::handle name) {
    return PyUnicode_Check(name.ptr()) && truthy(call(globals(INTEROP_NAME("has_control_character")), name));
}

// Logs at DEBUG "<prefix><error class>: <error text>", the text as a client would see it
// (no statement, parameters or server detail lines) with its credentials masked.
void debug_failure(const char* prefix, py::handle failure) {
    py::object text = interop::masked_text(interop::client_text(failure));
    py::object kind = interop::attr(reinterpret_cast<PyObject*>(Py_TYPE(failure.ptr())), "__name__");
    call_method(globals(INTEROP_NAME("logging")), INTEROP_NAME("debug"),
                interop::join_text({py::str(prefix), kind, py::str(": "), text}));
}

// ---------------------------------------------------------------------------------------
// Connections held across password hashing
// ---------------------------------------------------------------------------------------

interop::Cached async_session_type{"sqlalchemy.ext.asyncio", "AsyncSession"};

// Whether the transaction that `db`'s next statement opens will be a read of our own: a
// session with no transaction begun and no change waiting to be flushed into one. Only then
// may the caller's session end it early.
bool idle_session(py::handle db) {
    if (!interop::is_instance(db, async_session_type())) return false;
    if (truthy(call_method(db, INTEROP_NAME("in_transaction")))) return false;
    for (PyObject* pending : {INTEROP_NAME("new"), INTEROP_NAME("dirty"), INTEROP_NAME("deleted")}) {
        Py_ssize_t n = PyObject_Length(get(db, pending).ptr());
        if (n < 0) throw py::error_already_set();
        if (n > 0) return false;
    }
    return true;
}

// Ends the read transaction of an account lookup, so its connection goes back to the pool
// before the request waits for a password hash. The row (when there is one) is taken out
// of the session first: ending the transaction would expire it, and an expired row can't
// be read without the database. `readmit` puts it back once the hash is done.
Coro release_connection(py::object db, py::object row) {
    if (!row.is_none()) call_method(db, INTEROP_NAME("expunge"), row);
    py::object ending = call_method(db, INTEROP_NAME("rollback"));
    co_await ending;
    co_return py::object(py::none());
}

void readmit(py::handle db, py::handle row) { call_method(db, INTEROP_NAME("add"), row); }

// The row of the account named `name`, or None. With `release` (the lookup's transaction is
// the session's own, idle_session), the transaction ends at once and the row waits outside
// the session for `readmit`.
Coro find_account(py::object db, py::object name, bool release) {
    py::object lookup = call_method_kw(globals(INTEROP_NAME("RecordKeeper")), INTEROP_NAME("query_columns"),
                                       INTEROP_KWNAMES("model_class", "condition"), db,
                                       globals(INTEROP_NAME("AuthUser")), user_name_is(name));
    py::object row = co_await lookup;
    if (release) co_await release_connection(db, row);
    co_return row;
}

// Awaitable running cls.<operation>(*args) on the bounded pool (the module global
// `offload`, so a test can run it inline instead).
template <class... A>
py::object off_loop(py::handle cls, PyObject* operation, const A&... args) {
    py::object bound = get(cls, operation);
    return call(globals(INTEROP_NAME("offload")), bound, args...);
}

// offload(func, *args): interop::offload as a Python callable
py::object offload(Args& a) { return interop::offload_call(a[0], py::reinterpret_borrow<py::tuple>(a[1])); }

// ---------------------------------------------------------------------------------------
// Passwords
// ---------------------------------------------------------------------------------------

// Logs "<prefix><error text>" through logging.<level>; with `traceback` the error is the
// handled exception while the logger runs, so exc_info=True appends its traceback.
void log_verify_error(const char* level, const char* prefix, py::handle error, bool traceback) {
    py::object text = interop::steal(PyUnicode_Concat(py::str(prefix).ptr(), interop::steal(PyObject_Str(error.ptr())).ptr()));
    py::object logging = globals(INTEROP_NAME("logging"));
    if (!traceback) {
        call_method(logging, level, text);
        return;
    }
    PyObject* previous = PyErr_GetHandledException();
    PyErr_SetHandledException(error.ptr());
    try {
        call_method_kw(logging, level, INTEROP_KWNAMES("exc_info"), text, Py_True);
    } catch (...) {
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        throw;
    }
    PyErr_SetHandledException(previous);
    Py_XDECREF(previous);
}

// verify_password(cls, plain_password, hashed_password)
py::object verify_password(Args& a) {
    try {
        py::object plain = utf8(a[1]);
        py::object hashed = utf8(a[2]);
        return call_method(globals(INTEROP_NAME("bcrypt")), INTEROP_NAME("checkpw"), plain, hashed);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) {
            log_verify_error("warning", "密码验证参数错误: ", e.value(), false);
        } else if (interop::is_ordinary(e)) {
            log_verify_error("error", "密码验证系统错误: ", e.value(), true);
        } else {
            throw;
        }
    }
    return py::bool_(false);
}

// hash_password(cls, password)
py::object hash_password(Args& a) {
    py::object password = utf8(a[1]);
    py::object bcrypt = globals(INTEROP_NAME("bcrypt"));
    py::object salt = call_method(bcrypt, INTEROP_NAME("gensalt"));
    py::object hashed = call_method(bcrypt, INTEROP_NAME("hashpw"), password, salt);
    return interop::steal(PyUnicode_FromEncodedObject(hashed.ptr(), "utf-8", "strict"));
}

// ---------------------------------------------------------------------------------------
// Tokens
// ---------------------------------------------------------------------------------------

// token_encode(cls, data, expires_delta=None)
py::object token_encode(Args& a) {
    py::handle cls = a[0], data = a[1], expires_delta = a[2];
    py::object claims = interop::steal(PyDict_Copy(data.ptr()));
    py::object now = call_method(globals(INTEROP_NAME("datetime")), INTEROP_NAME("utcnow"));
    py::object lifetime;
    if (truthy(expires_delta)) {
        lifetime = py::reinterpret_borrow<py::object>(expires_delta);
    } else {
        py::object minutes = get(cls, INTEROP_NAME("TOKEN_EXPIRE_MINUTES"));
        lifetime = call_kw(globals(INTEROP_NAME("timedelta")), INTEROP_KWNAMES("minutes"), minutes);
    }
    py::object expire = interop::steal(PyNumber_Add(now.ptr(), lifetime.ptr()));
    if (PyDict_SetItem(claims.ptr(), INTEROP_NAME("exp"), expire.ptr()) < 0) throw py::error_already_set();
    py::object key = get(cls, INTEROP_NAME("TOKEN_SECRET_KEY"));
    py::object algorithm = get(cls, INTEROP_NAME("TOKEN_ALGORITHM"));
    return call_method_kw(globals(INTEROP_NAME("jwt")), INTEROP_NAME("encode"), INTEROP_KWNAMES("algorithm"),
                          claims, key, algorithm);
}

// token_decode(cls, token): any ordinary failure becomes the one AuthException, with the
// failure kept only as its context.
py::object token_decode(Args& a) {
    py::handle cls = a[0], token = a[1];
    py::object failure;
    try {
        py::object key = get(cls, INTEROP_NAME("TOKEN_SECRET_KEY"));
        py::list algorithms(1);
        algorithms[0] = get(cls, INTEROP_NAME("TOKEN_ALGORITHM"));
        py::object claims = call_method_kw(globals(INTEROP_NAME("jwt")), INTEROP_NAME("decode"),
                                           INTEROP_KWNAMES("algorithms"), token, key, algorithms);
        if (PyDict_Check(claims.ptr())) return claims;
        PyErr_SetString(PyExc_TypeError, "token claims are not a JSON object");
        throw py::error_already_set();
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        failure = e.value();
    }
    interop::raise_with_context(make_error(INTEROP_NAME("AuthException"), "用户token已失效，请重新登录", py::none()),
                                failure);
}

// get_permission(cls)
py::object get_permission(Args&) { return call(globals(INTEROP_NAME("PermissionService"))); }

// ---------------------------------------------------------------------------------------
// Account operations
// ---------------------------------------------------------------------------------------

// get_current_user(cls, token=Security(oauth2_scheme), db=Depends(SessionService.get_auth_async_session))
// One coroutine for the whole dependency (every guarded request runs it): the steps run
// inside the error guard, the answer to a failure is built after the handler.
Coro get_current_user(Args a) {
    py::object cls = a[0], token = a[1], db = a[2];
    py::object failure;
    try {
        py::object payload = call_method(cls, INTEROP_NAME("token_decode"), token);
        py::object sub = call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("sub"));
        if (sub.is_none()) raise(make_error(INTEROP_NAME("AuthException"), "用户token不合法", py::none()));
        py::object user_name = interop::steal(PyObject_Str(sub.ptr()));
        if (unusable_name(user_name) || !names_an_account(payload))
            raise(make_error(INTEROP_NAME("AuthException"), "用户token不合法", py::none()));

        py::object tenant_enabled = call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("tenant_enabled"));
        py::object tenant_id = call_method(payload, INTEROP_NAME("get"), INTEROP_NAME("tenant_id"));
        call_method_kw(globals(INTEROP_NAME("TenantManager")), INTEROP_NAME("set_from_token"),
                       INTEROP_KWNAMES("tenant_enabled", "user_name", "tenant_id"), tenant_enabled, user_name,
                       tenant_id);

        bool own_read = idle_session(db);
        py::object row = co_await find_account(db, user_name, false);
        // A deactivated account loses access at once, not when its token expires; so does a
        // removed one whose name another account holds now. Both get the answer of an
        // unknown account.
        if (row.is_none() || inactive(row) || !same_account(row, payload)) {
            raise(make_error(INTEROP_NAME("AuthException"), "用户token不合法", py::none()));
        }
        py::object user = call_method(globals(INTEROP_NAME("AuthUserResponse")), INTEROP_NAME("model_validate"), row);
        // The route runs on with this session open (a password change hashes meanwhile):
        // its connection goes back to the pool now.
        if (own_read) co_await release_connection(db, py::none());
        co_return user;
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        failure = e.value();
    }
    if (is_instance(failure, INTEROP_NAME("AuthException"))) raise(failure);
    if (interop::database_unreachable(failure)) {
        // An outage is no reason to log the caller out: a server failure, answered without
        // the driver's text (hosts, ports, pool sizes); the log keeps it, masked.
        py::object text = interop::masked_text(interop::client_text(failure));
        call_method(globals(INTEROP_NAME("logging")), INTEROP_NAME("error"),
                    interop::join_text({py::str("读取当前用户失败，数据库不可用: "), text}));
        interop::raise_with_context(
            make_error(INTEROP_NAME("ServiceUnavailableException"), interop::kDatabaseUnreachableMessage, py::none()), failure);
    }
    // The caller learns only that the token was refused; what went wrong inside (a claim
    // the context rejects, a database error, a number too large for a column) is for the
    // DEBUG log.
    debug_failure("用户token校验失败: ", failure);
    interop::raise_with_context(make_error(INTEROP_NAME("AuthException"), "用户token不合法", py::none()), failure);
}

Coro login_steps(py::object cls, py::object db, py::object auth_login) {
    py::object tenants = globals(INTEROP_NAME("TenantManager"));
    call_method(tenants, INTEROP_NAME("disable"));

    py::object user_name = get(auth_login, INTEROP_NAME("user_name"));
    py::object record_keeper = globals(INTEROP_NAME("RecordKeeper"));
    py::object model_class = globals(INTEROP_NAME("AuthUser"));
    py::object row = py::none();
    bool own_read = false;
    if (!unusable_name(user_name)) {
        own_read = idle_session(db);
        row = co_await find_account(db, user_name, own_read);
    }

    bool matches = false;
    if (!row.is_none()) {
        py::object checking = off_loop(cls, INTEROP_NAME("verify_password"), get(auth_login, INTEROP_NAME("pass_word")),
                                       get(row, INTEROP_NAME("pass_word")));
        py::object verified = co_await checking;
        matches = truthy(verified);
    }
    if (!matches) raise(make_error(INTEROP_NAME("LoginException"), "登录失败，错误的用户名或密码。", py::none()));
    if (inactive(row)) raise(make_error(INTEROP_NAME("LoginException"), "登录失败，账户未激活或被锁定。", py::none()));
    if (own_read) readmit(db, row);

    call_method_kw(tenants, INTEROP_NAME("set"), INTEROP_KWNAMES("user_name", "tenant_id"),
                   get(row, INTEROP_NAME("user_name")), get(row, INTEROP_NAME("tenant_id")));
    py::object now = call_method(globals(INTEROP_NAME("datetime")), INTEROP_NAME("utcnow"));
    interop::set_attr(row, "last_login", now);
    py::object user_id = get(row, INTEROP_NAME("user_id"));
    py::object updating = call_method_kw(record_keeper, INTEROP_NAME("update"),
                                         INTEROP_KWNAMES("model_class", "update_model"), db, user_id, model_class, row);
    row = co_await updating;

    py::dict claims;
    claims[INTEROP_NAME("sub")] = interop::steal(PyObject_Str(get(row, INTEROP_NAME("user_name")).ptr()));
    py::object tenant = interop::attr(interop::attr(globals(INTEROP_NAME("HostConfig")), "auth"), "tenant");
    claims[INTEROP_NAME("tenant")] = interop::attr(tenant, "enabled");
    claims[INTEROP_NAME("tenant_id")] = get(row, INTEROP_NAME("tenant_id"));
    claims[INTEROP_NAME("user_id")] = get(row, INTEROP_NAME("user_id"));
    claims[INTEROP_NAME("created")] = creation_stamp(row);
    co_return call_method_kw(cls, INTEROP_NAME("token_encode"), INTEROP_KWNAMES("data"), claims);
}

// login(cls, *, db, auth_login)
Coro login(Args a) {
    py::object result, failure;
    try {
        result = co_await login_steps(a[0], a[1], a[2]);
    } catch (py::error_already_set& e) {
        if (!interop::is_ordinary(e)) throw;
        failure = e.value();
    }
    if (!failure) co_return result;
    if (is_instance(failure, INTEROP_NAME("LoginException"))) raise(failure);
    // An outage is not a failed login: it passes on, to be answered as a server failure
    // without the driver's text.
    if (interop::database_unreachable(failure)) raise(failure);
    debug_failure("登录失败: ", failure);
    interop::raise_with_context(make_error(INTEROP_NAME("LoginException"), "登录失败", py::none()), failure);
}

// modify_password(cls, db, *, password_model, current_user): no guard, errors pass as they are
Coro modify_password(Args a) {
    py::object cls = a[0], db = a[1], password_model = a[2], current_user = a[3];
    py::object record_keeper = globals(INTEROP_NAME("RecordKeeper"));
    py::object model_class = globals(INTEROP_NAME("AuthUser"));
    bool own_read = idle_session(db);
    py::object row = co_await find_account(db, get(current_user, INTEROP_NAME("user_name")), own_read);

    bool matches = false;
    if (!row.is_none()) {
        py::object checking = off_loop(cls, INTEROP_NAME("verify_password"),
                                       get(password_model, INTEROP_NAME("old_password")), get(row, INTEROP_NAME("pass_word")));
        py::object verified = co_await checking;
        matches = truthy(verified);
    }
    if (!matches) raise(make_error(INTEROP_NAME("AuthException"), "原始密码不正确", py::none()));

    py::object hashing = off_loop(cls, INTEROP_NAME("hash_password"), get(password_model, INTEROP_NAME("new_password")));
    py::object hashed = co_await hashing;
    if (own_read) readmit(db, row);
    py::dict changes;
    changes[INTEROP_NAME("pass_word")] = hashed;
    py::object updating = call_method_kw(record_keeper, INTEROP_NAME("db_update"),
                                         INTEROP_KWNAMES("model_class", "update_model"), db,
                                         get(row, INTEROP_NAME("user_id")), model_class, changes);
    py::object updated = co_await updating;
    if (!truthy(updated)) raise(make_error(INTEROP_NAME("AuthException"), "修改密码失败", py::none()));
    py::object committing = call_method(db, INTEROP_NAME("commit"));
    co_await committing;
    co_return py::object(py::none());
}

// logout(cls) and refresh(cls): tokens stay valid until they expire
Coro nothing(Args) { co_return py::object(py::none()); }

const char* kIdentityDoc =
    "认证服务类，处理用户认证、密码验证、JWT令牌管理等操作。\n"
    "\n"
    "Attributes:\n"
    "    TOKEN_SECRET_KEY (str): JWT 签名密钥（auth.token_jwt_secret_key）。\n"
    "    TOKEN_ALGORITHM (str): JWT 签名算法，固定为 \"HS256\"。\n"
    "    TOKEN_EXPIRE_MINUTES (int): 令牌默认有效期，单位分钟（auth.token_jwt_expire_minutes）。\n"
    "    oauth2_scheme (OAuth2PasswordBearer): Bearer 令牌认证方案，登录地址 \"/auth/token\"。\n";

}  // namespace

VARNOLT_MODULE(identity_service, m) {
    interop::PackageImports uses({
        "varnolt_core.portal_auth.entity_table.auth_user",
        "varnolt_core.exception.error_types",
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
        "varnolt_core.services.session_service",
        "varnolt_core.services.policy_service",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.services.record_keeper",
    });
    globals.bind(m);

    py::module_ builtins = py::module_::import("builtins");
    py::module_ typing = py::module_::import("typing");
    py::module_ dt = py::module_::import("datetime");
    py::module_ fastapi = py::module_::import("fastapi");
    py::object accounts = uses("varnolt_core.portal_auth.entity_table.auth_user");
    py::object errors = uses("varnolt_core.exception.error_types");

    m.attr("Optional") = typing.attr("Optional");
    m.attr("datetime") = dt.attr("datetime");
    m.attr("timedelta") = dt.attr("timedelta");
    m.attr("bcrypt") = py::module_::import("bcrypt");
    m.attr("jwt") = py::module_::import("jwt");
    m.attr("Depends") = fastapi.attr("Depends");
    m.attr("Security") = fastapi.attr("Security");
    m.attr("OAuth2PasswordBearer") = py::module_::import("fastapi.security").attr("OAuth2PasswordBearer");
    m.attr("AsyncSession") = py::module_::import("sqlmodel.ext.asyncio.session").attr("AsyncSession");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config", "HostConfig");
    m.attr("logging") = uses("varnolt_core.logger.logging_", "logging");
    m.attr("AuthException") = errors.attr("AuthException");
    m.attr("LoginException") = errors.attr("LoginException");
    m.attr("ServiceUnavailableException") = errors.attr("ServiceUnavailableException");
    m.attr("SessionService") = uses("varnolt_core.services.session_service", "SessionService");
    m.attr("PermissionService") = uses("varnolt_core.services.policy_service", "PermissionService");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard", "TenantManager");
    m.attr("RecordKeeper") = uses("varnolt_core.services.record_keeper", "RecordKeeper");
    for (const char* name : {"AuthUser", "AuthUserResponse", "AuthLogin", "AuthPassword", "has_control_character"})
        m.attr(name) = accounts.attr(name);

    // The class attributes, fixed now: later changes of the settings do not reach the class.
    py::object auth = interop::attr(m.attr("HostConfig"), "auth");
    py::object secret = interop::attr(auth, "token_jwt_secret_key");
    py::object expire_minutes = interop::attr(auth, "token_jwt_expire_minutes");
    py::object scheme = call_kw(m.attr("OAuth2PasswordBearer"), INTEROP_KWNAMES("tokenUrl"), py::str("/auth/token"));
    py::object token_marker = call(m.attr("Security"), scheme);
    py::object session_marker =
        call(m.attr("Depends"), interop::attr(m.attr("SessionService"), "get_auth_async_session"));

    py::object text = builtins.attr("str");
    py::object boolean = builtins.attr("bool");
    py::object dictionary = builtins.attr("dict");
    py::object optional_delta = m.attr("Optional")[m.attr("timedelta")];

    auto operation = [&](const char* name, std::vector<interop::Param> params, auto impl, const char* doc,
                         py::object result) {
        interop::FunctionSpec spec;
        spec.name = name;
        spec.qualname = std::string("IdentityService.") + name;
        spec.module = "varnolt_core.services.identity_service";
        spec.doc = doc;
        spec.params = std::move(params);
        spec.return_annotation = std::move(result);
        return builtins.attr("classmethod")(interop::make_function(std::move(spec), impl));
    };

    interop::def(m, "offload", {arg("func"), interop::varargs("args")}, offload,
                 "Awaitable of func(*args), run on the bounded pool for CPU-bound work.");

    interop::ClassBuilder c(m, "IdentityService", kIdentityDoc);
    c.attr("TOKEN_SECRET_KEY", secret);
    c.attr("TOKEN_ALGORITHM", py::str("HS256"));
    c.attr("TOKEN_EXPIRE_MINUTES", expire_minutes);
    c.attr("oauth2_scheme", scheme);
    c.attr("verify_password",
           operation("verify_password",
                     {arg("cls"), arg("plain_password").str().ann(text), arg("hashed_password").str().ann(text)},
                     verify_password, "验证明文密码与哈希密码是否匹配。", boolean));
    c.attr("hash_password", operation("hash_password", {arg("cls"), arg("password").str().ann(text)}, hash_password,
                                      "对明文密码进行哈希处理。", text));
    c.attr("token_encode",
           operation("token_encode",
                     {arg("cls"), arg("data").dict().ann(dictionary),
                      arg("expires_delta").ann(optional_delta).def(py::none())},
                     token_encode, "编码数据生成JWT令牌。", text));
    c.attr("token_decode", operation("token_decode", {arg("cls"), arg("token").ann(text)}, token_decode,
                                     "解码JWT令牌获取原始数据。", dictionary));
    c.attr("get_permission", operation("get_permission", {arg("cls")}, get_permission, "获取权限服务实例。",
                                       m.attr("PermissionService")));
    c.attr("get_current_user",
           operation("get_current_user",
                     {arg("cls"), arg("token").ann(text).def(token_marker),
                      arg("db").ann(m.attr("AsyncSession")).def(session_marker)},
                     get_current_user, "由 Bearer 令牌取得当前用户，并设置本次请求的用户与租户上下文。",
                     m.attr("AuthUserResponse")));
    c.attr("logout", operation("logout", {arg("cls")}, nothing, "用户登出（令牌在过期前保持有效）。", py::none()));
    c.attr("refresh", operation("refresh", {arg("cls")}, nothing, "刷新令牌（不签发新令牌）。", py::none()));
    c.attr("login",
           operation("login", {arg("cls"), kwonly("db").ann(m.attr("AsyncSession")), kwonly("auth_login").ann(m.attr("AuthLogin"))},
                     login, "校验用户名与密码，记录登录时间并签发访问令牌。", text));
    c.attr("modify_password",
           operation("modify_password",
                     {arg("cls"), arg("db").ann(m.attr("AsyncSession")), kwonly("password_model").ann(m.attr("AuthPassword")),
                      kwonly("current_user").ann(m.attr("AuthUserResponse"))},
                     modify_password, "校验原始密码后修改当前用户的密码。", py::none()));
    c.build();
}
