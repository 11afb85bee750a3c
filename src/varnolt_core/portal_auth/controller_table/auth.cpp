// varnolt_core.portal_auth.controller_table.auth: the account endpoints under "/auth".
//
// Registration, login with the OAuth 2.0 password form, logout, token refresh, the caller's
// own account and the change of the caller's password. The endpoints only orchestrate:
// passwords, tokens and the current user come from IdentityService, account rows from
// RecordKeeper, the request's user and tenant from TenantManager, and the answers go out
// through ResponseUtil (except the bare token object the documentation pages expect).
#include <interop/interop.hpp>

#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;
using interop::call;
using interop::call_kw;
using interop::call_method;
using interop::call_method_kw;
using interop::steal;
using interop::truthy;

namespace {

// Builds the "/auth" SecureRouter when the module is imported and declares six coroutine endpoints
// on it: register, token, logout, refresh, me and password. Import resolves every collaborator
// into a module attribute, and the endpoints look them up through `globals` only when a request
// arrives. Registration hashes the password off the event loop, turns tenancy off, and rejects a
// name that is already taken or reserved. Only then does it set the tenant context and create the
// row. Login returns a bare token object for the documentation pages and a ResponseUtil answer
// otherwise.
interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

// Looks a name up in the bound module at call time, so a replaced attribute takes effect on the
// next request.
py::object g(PyObject* name) { return globals(name); }

// ResponseUtil.success(<kwnames>=values...)
template <class... A>
py::object success(PyObject* kwnames, const A&... values) {
    // Builds keyword names and values in the same order, so the INTEROP_KWNAMES list and `values`
    // must line up one for one.
    return call_method_kw(g(INTEROP_NAME("ResponseUtil")), INTEROP_NAME("success"), kwnames, values...);
}

// Each part goes through str(): a user name "bob" between "用户名'" and "'已被占用" gives "用户名'bob'已被占用".
py::str joined(const char* head, py::handle value, const char* tail) {
    py::str text = py::str(head) + py::str(value) + py::str(tail);
    return text;
}

// auth_register(register_model, db)
Coro auth_register(Args a) {
    py::object register_model = a[0], db = a[1];
    py::object tenants = g(INTEROP_NAME("TenantManager"));

    // the clear password never reaches the store; hashing runs off the event loop
    py::object clear = interop::get(register_model, INTEROP_NAME("pass_word"));
    py::object hash_password = interop::get(g(INTEROP_NAME("IdentityService")), INTEROP_NAME("hash_password"));
    py::object hashing = interop::offload(hash_password, clear);
    // The hash replaces `pass_word` on the model before anything else reads it, so the later
    // create stores the hash.
    py::object hashed = co_await hashing;
    interop::set_attr(register_model, "pass_word", hashed);

    // An account name is unique over all tenants (the table's unique index), so the name is
    // looked up in every tenant: anonymous, tenancy off, as at login.
    call_method(tenants, INTEROP_NAME("disable"));
    py::object AuthUser = g(INTEROP_NAME("AuthUser"));
    py::object RecordKeeper = g(INTEROP_NAME("RecordKeeper"));
    py::object name = interop::get(register_model, INTEROP_NAME("user_name"));
    py::object column = interop::get(AuthUser, INTEROP_NAME("user_name"));
    // The column's own == operator builds the value handed over as `condition`, not a Python bool.
    py::object condition = py::reinterpret_steal<py::object>(PyObject_RichCompare(column.ptr(), name.ptr(), Py_EQ));
    // A null result means the comparison raised, so the Python error is rethrown.
    if (!condition) throw py::error_already_set();
    py::object pending = call_method_kw(RecordKeeper, INTEROP_NAME("query_columns"),
                                        INTEROP_KWNAMES("model_class", "condition"), db, AuthUser, condition);
    py::object auth_user = co_await pending;
    // A name the policy grants roles to (a configured administrator, or one whose links
    // outlived its removed account) is taken too: its new holder would hold those roles.
    bool taken = truthy(auth_user);
    // The reservation query runs only when no row holds the name, which saves a query for names
    // that are already taken.
    if (!taken) {
        py::object reserving = call(g(INTEROP_NAME("user_name_reserved")), db, name);
        taken = truthy(co_await reserving);
    }
    if (taken) {
        py::object error = call_kw(g(INTEROP_NAME("ServiceErrorException")), INTEROP_KWNAMES("message", "errors"),
                                   py::str("注册失败！"), joined("用户名'", name, "'已被占用"));
        // Raising here ends the coroutine before the tenant context is set or any row is created.
        interop::reraise(error);
    }

    // the new account is stamped with this user and the default tenant
    py::object tenant_id = call_method(g(INTEROP_NAME("HostConfig")), INTEROP_NAME("get_default_tenant_id"));
    call_method_kw(tenants, INTEROP_NAME("set"), INTEROP_KWNAMES("user_name", "tenant_id"), py::str("用户注册"),
                   tenant_id);
    pending = call_method_kw(RecordKeeper, INTEROP_NAME("create"),
                             INTEROP_KWNAMES("model_class", "create_model", "response_class"), db, AuthUser,
                             register_model, g(INTEROP_NAME("AuthUserResponse")));
    auth_user = co_await pending;
    // The name comes back from the created row, not from the request model.
    py::object created_name = interop::get(auth_user, INTEROP_NAME("user_name"));
    co_return success(INTEROP_KWNAMES("data", "name", "message"), auth_user, py::str("AuthRegister"),
                      joined("用户 ", created_name, " 注册成功"));
}

// Whether a non-empty referer header ends with `suffix` (case-sensitive, the whole value).
bool referer_ends_with(py::handle referer, PyObject* suffix) {
    // None or an empty header returns false before endswith is called, so a request without a
    // referer gets the ResponseUtil answer.
    if (!truthy(referer)) return false;
    return truthy(call_method(referer, INTEROP_NAME("endswith"), suffix));
}

// auth_token(request, form_data, db)
Coro auth_token(Args a) {
    py::object request = a[0], form_data = a[1], db = a[2];
    // The OAuth2 form fields `username`/`password` map onto AuthLogin's `user_name`/`pass_word`.
    py::object auth_login = call_kw(g(INTEROP_NAME("AuthLogin")), INTEROP_KWNAMES("user_name", "pass_word"),
                                    interop::get(form_data, INTEROP_NAME("username")),
                                    interop::get(form_data, INTEROP_NAME("password")));
    py::object pending = call_method_kw(g(INTEROP_NAME("IdentityService")), INTEROP_NAME("login"),
                                        INTEROP_KWNAMES("db", "auth_login"), db, auth_login);
    py::object access_token = co_await pending;

    py::object headers = interop::get(request, INTEROP_NAME("headers"));
    py::object referer = call_method(headers, INTEROP_NAME("get"), INTEROP_NAME("referer"));
    bool from_swagger = referer_ends_with(referer, INTEROP_NAME("docs"));
    bool from_redoc = referer_ends_with(referer, INTEROP_NAME("redoc"));
    // The match is case-sensitive and on the suffix only, so any referer ending in "docs" or
    // "redoc" gets the bare object.
    if (from_swagger || from_redoc) {
        py::dict token;
        token["access_token"] = access_token;
        token["token_type"] = py::str("Bearer");
        // The bare object is {"access_token": <token>, "token_type": "Bearer"}, without the
        // ResponseUtil wrapper.
        co_return token;
    }
    // HostConfig.auth.tenant.enabled is read on every request, so a change to the config shows up
    // in the next login answer.
    py::object tenant = interop::get(interop::get(g(INTEROP_NAME("HostConfig")), INTEROP_NAME("auth")), INTEROP_NAME("tenant"));
    bool enabled = truthy(interop::get(tenant, INTEROP_NAME("enabled")));
    py::dict data;
    data["token"] = access_token;
    data["tenant"] = py::str(enabled ? "启用" : "未启用");
    co_return success(INTEROP_KWNAMES("name", "message", "data"), py::str("auth_token"), py::str("登录成功"), data);
}

// auth_logout()
Coro auth_logout(Args) {
    // Logout takes no request arguments here, and its awaited result is discarded.
    py::object pending = call_method(g(INTEROP_NAME("IdentityService")), INTEROP_NAME("logout"));
    co_await pending;
    co_return success(INTEROP_KWNAMES("message"), py::str("用户登出成功"));
}

// auth_refresh()
Coro auth_refresh(Args) {
    py::object pending = call_method(g(INTEROP_NAME("IdentityService")), INTEROP_NAME("refresh"));
    py::object data_refresh = co_await pending;
    co_return success(INTEROP_KWNAMES("message", "data"), py::str("刷新Token成功"), data_refresh);
}

// auth_me(current_user)
Coro auth_me(Args a) {
    // The user arrives from Depends(IdentityService.get_current_user), declared in the
    // current_user() parameter below.
    py::object current_user = a[0];
    co_return success(INTEROP_KWNAMES("data"), current_user);
}

// auth_me_password(password_model, db, current_user)
Coro auth_me_password(Args a) {
    py::object password_model = a[0], db = a[1], current_user = a[2];
    py::object pending = call_method_kw(g(INTEROP_NAME("IdentityService")), INTEROP_NAME("modify_password"),
                                        INTEROP_KWNAMES("password_model", "current_user"), db, password_model,
                                        current_user);
    co_await pending;
    co_return success(INTEROP_KWNAMES("message"), py::str("修改密码成功"));
}

// Declares one route: decorator = Auth_Controller.<verb>(path, <keywords>), then decorator(endpoint).
void declare(py::module_& m, const char* verb, const char* path, py::dict keywords, const char* name,
             std::vector<interop::Param> params, interop::CoroImpl impl) {
    // Reads Auth_Controller from the module, so the router must be set before the first call to
    // declare.
    py::object router = m.attr("Auth_Controller");
    // Calls router.<verb>(path, **keywords) to get the decorator; steal takes ownership of the new
    // reference.
    py::object decorator = steal(PyObject_Call(py::object(router.attr(verb)).ptr(), py::make_tuple(path).ptr(), keywords.ptr()));
    interop::FunctionSpec spec;
    spec.name = name;
    spec.module = "varnolt_core.portal_auth.controller_table.auth";
    spec.params = std::move(params);
    py::object endpoint = interop::make_function(std::move(spec), impl);
    // The endpoint is exposed as a module attribute under its own name before it is registered.
    m.attr(name) = endpoint;
    // The decorator's return value is discarded, so the module attribute keeps the undecorated
    // endpoint.
    call(decorator, endpoint);
}

}  // namespace

VARNOLT_MODULE(auth, m) {
    interop::PackageImports uses({
        "varnolt_core.portal_auth",
        "varnolt_core.portal_auth.entity_table.auth_user",
        "varnolt_core.auth.secure_router",
        "varnolt_core.config.host_config",
        "varnolt_core.exception.error_types",
        "varnolt_core.services.identity_service",
        "varnolt_core.services.policy_service",
        "varnolt_core.services.record_keeper",
        "varnolt_core.tools.tenant_guard",
        "varnolt_core.utils.response_utils",
    });
    // Binding before the attributes exist is fine, because the lookups happen only when endpoints
    // run.
    globals.bind(m);

    py::module_ fastapi = py::module_::import("fastapi");
    m.attr("Depends") = fastapi.attr("Depends");
    m.attr("Request") = fastapi.attr("Request");
    m.attr("OAuth2PasswordRequestForm") = py::module_::import("fastapi.security").attr("OAuth2PasswordRequestForm");
    m.attr("AsyncSession") = py::module_::import("sqlmodel.ext.asyncio.session").attr("AsyncSession");
    m.attr("get_engine_name") = uses("varnolt_core.portal_auth", "get_engine_name");
    py::object models = uses("varnolt_core.portal_auth.entity_table.auth_user");
    for (const char* name : {"AuthUser", "AuthRegister", "AuthLogin", "AuthPassword", "AuthUserResponse"})
        m.attr(name) = models.attr(name);
    m.attr("SecureRouter") = uses("varnolt_core.auth.secure_router", "SecureRouter");
    m.attr("HostConfig") = uses("varnolt_core.config.host_config", "HostConfig");
    m.attr("ServiceErrorException") = uses("varnolt_core.exception.error_types", "ServiceErrorException");
    m.attr("IdentityService") = uses("varnolt_core.services.identity_service", "IdentityService");
    m.attr("user_name_reserved") = uses("varnolt_core.services.policy_service", "user_name_reserved");
    m.attr("RecordKeeper") = uses("varnolt_core.services.record_keeper", "RecordKeeper");
    m.attr("TenantManager") = uses("varnolt_core.tools.tenant_guard", "TenantManager");
    m.attr("ResponseUtil") = uses("varnolt_core.utils.response_utils", "ResponseUtil");

    py::object Depends = m.attr("Depends");
    py::object SecureRouter = m.attr("SecureRouter");
    {
        py::list tags;
        tags.append(py::str("鉴权 - 登录、注册"));
        py::dict kw;
        kw["prefix"] = py::str("/auth");
        kw["tags"] = tags;
        // The engine name is computed once, at import, and fixed into the router.
        kw["db_config_name"] = m.attr("get_engine_name")();
        // Auth_Controller must exist before any declare() call and before the session lambda reads
        // router.get_async_session.
        m.attr("Auth_Controller") = steal(PyObject_Call(SecureRouter.ptr(), py::tuple().ptr(), kw.ptr()));
    }
    py::object router = m.attr("Auth_Controller");
    // Each call builds a fresh `db` parameter spec whose session comes from this router's
    // get_async_session. The lambda captures by reference and is used only inside this init.
    auto session = [&] { return arg("db").ann(m.attr("AsyncSession")).def(Depends(router.attr("get_async_session"))); };
    auto current_user = [&] {
        return arg("current_user")
            .ann(m.attr("AuthUserResponse"))
            .def(Depends(m.attr("IdentityService").attr("get_current_user")));
    };
    // Open routes pass auth=False. The others pass no `auth` key, which leaves SecureRouter's own
    // default in place.
    auto keywords = [](bool open, const char* summary) {
        py::dict kw;
        if (open) kw["auth"] = py::bool_(false);
        kw["summary"] = py::str(summary);
        return kw;
    };

    // Register and token are the two open routes, since a caller has no token yet when using them.
    declare(m, "post", "/register", keywords(true, "注册用户"), "auth_register",
            {arg("register_model").ann(m.attr("AuthRegister")), session()}, &auth_register);
    // With no argument, Depends() lets FastAPI build the OAuth2PasswordRequestForm from the
    // request's form fields.
    declare(m, "post", "/token", keywords(true, "用户登录 - OAuth2PasswordRequestForm"), "auth_token",
            {arg("request").ann(m.attr("Request")),
             arg("form_data").ann(m.attr("OAuth2PasswordRequestForm")).def(Depends()), session()},
            &auth_token);
    // Logout and refresh declare no parameters; the dependency-free endpoints leave everything to
    // IdentityService.
    declare(m, "post", "/logout", keywords(false, "用户登出"), "auth_logout", {}, &auth_logout);
    declare(m, "post", "/refresh", keywords(false, "刷新Token"), "auth_refresh", {}, &auth_refresh);
    declare(m, "get", "/me", keywords(false, "当前用户信息"), "auth_me", {current_user()}, &auth_me);
    // The handler is named auth_me_password and is served under PATCH /auth/password; it needs
    // both a session and the current user.
    declare(m, "patch", "/password", keywords(false, "修改密码"), "auth_me_password",
            {arg("password_model").ann(m.attr("AuthPassword")), session(), current_user()}, &auth_me_password);
}
