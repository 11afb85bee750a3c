// varnolt_core.services.policy_service: role and permission checks over the shared policy.
//
// PermissionService keeps no policy of its own: every instance works on the one
// asynchronous Casbin enforcer of the PermissionEngine singleton. Subjects are
// "user::<name>" and "role::<name>"; a role link (member, role) lets the member use the
// role's permissions and those of every role the role holds in turn. At start-up
// `initialize` either rebuilds the policy from the routes' grants and the configured
// administrators, or loads the stored one.
#include <interop/interop.hpp>

#include <exception>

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

namespace {

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

py::object user_subject(py::handle user) {
    return interop::concat({INTEROP_NAME("user::"), interop::format_of(user)});
}
py::object role_subject(py::handle role) {
    return interop::concat({INTEROP_NAME("role::"), interop::format_of(role)});
}

// Joins text pieces; non-text pieces through plain formatting (f"{piece}").
py::object join(std::initializer_list<py::handle> pieces) {
    py::object result = py::reinterpret_borrow<py::object>(INTEROP_NAME(""));
    for (py::handle piece : pieces) result = interop::concat({result, interop::format_of(piece)});
    return result;
}

void debug(const char* text) {
    call_method(globals(INTEROP_NAME("logging")), INTEROP_NAME("debug"), py::str(text));
}

[[noreturn]] void refuse(const char* message, py::handle details) {
    py::object error = call_kw(globals(INTEROP_NAME("PermissionException")), INTEROP_KWNAMES("message", "errors"),
                               py::str(message), details);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object enforcer_of(py::handle self) { return get(self, INTEROP_NAME("_enforcer")); }

py::object auth_setting(const char* name) {
    return interop::attr(interop::attr(globals(INTEROP_NAME("HostConfig")), "auth"), name);
}

// ---------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------

// __init__(self)
py::object init(Args& a) {
    py::object engine = call(globals(INTEROP_NAME("PermissionEngine")));
    interop::set_attr(a[0], "engine", engine);
    interop::set_attr(a[0], "_enforcer", call_method(engine, INTEROP_NAME("get_async_enforcer")));
    return py::none();
}

// has_role(self, user, role)
Coro has_role(Args a) {
    py::object self = a[0], user = a[1], role = a[2];
    py::object wanted = role_subject(role);
    py::object pending = call_method(enforcer_of(self), INTEROP_NAME("get_implicit_roles_for_user"),
                                     user_subject(user));
    py::object roles = co_await pending;
    if (interop::contains(roles, wanted)) co_return py::object(py::bool_(true));
    refuse("非法访问，没有角色授权", join({INTEROP_NAME("拒绝 "), user, INTEROP_NAME(" - "), role, INTEROP_NAME(" ")}));
}

// has_permission(self, user, obj, act)
py::object has_permission(Args& a) {
    py::handle self = a[0], user = a[1], obj = a[2], act = a[3];
    py::object allowed = call_method(enforcer_of(self), INTEROP_NAME("enforce"), user_subject(user), obj, act);
    if (interop::truthy(allowed)) return py::bool_(true);
    refuse("非法访问，没有权限授权",
           join({INTEROP_NAME("拒绝 -> "), user, INTEROP_NAME(" - "), obj, INTEROP_NAME(" - "), act}));
}

// add_permission(self, *, role, obj, act)
Coro add_permission(Args a) {
    py::object self = a[0], role = a[1], obj = a[2], act = a[3];
    py::object pending = call_method(enforcer_of(self), INTEROP_NAME("add_policy"), role_subject(role), obj, act);
    co_await pending;
    co_return py::object(py::none());
}

// _add_grouping_policy(self, *, p_obj, c_obj): member first
Coro add_grouping_policy(Args a) {
    py::object self = a[0], member = a[1], role = a[2];
    py::object pending = call_method(enforcer_of(self), INTEROP_NAME("add_grouping_policy"), member, role);
    co_await pending;
    co_return py::object(py::none());
}

// self._add_grouping_policy(p_obj=..., c_obj=...), looked up on the instance
Coro grouping_through(py::object self, py::object member, py::object role) {
    py::object pending = call_method_kw(self, INTEROP_NAME("_add_grouping_policy"), INTEROP_KWNAMES("p_obj", "c_obj"),
                                        member, role);
    co_await pending;
    co_return py::object(py::none());
}

// add_role_for_user(self, *, user, role)
Coro add_role_for_user(Args a) {
    return grouping_through(a[0], user_subject(a[1]), role_subject(a[2]));
}

// add_role_for_role(self, *, parent_role, child_role)
Coro add_role_for_role(Args a) {
    return grouping_through(a[0], role_subject(a[1]), role_subject(a[2]));
}

// save_policy(self)
Coro save_policy(Args a) {
    py::object pending = call_method(enforcer_of(a[0]), INTEROP_NAME("save_policy"));
    co_await pending;
    co_return py::object(py::none());
}

// The rules of a rebuild: grants, then administrator roles over route roles, then
// administrator users over administrator roles. Each add (a store write while the
// enforcer saves automatically) is awaited before the next begins. `announce` logs the
// headlines of a real rebuild.
Coro add_rules(py::object self, py::object permission_rules, bool announce) {
    if (announce) {
        debug("正在初始化规则...");
        debug("角色权限: role - obj - act  ");
    }

    py::list route_roles;
    py::object roles_it = interop::steal(PyObject_GetIter(permission_rules.ptr()));
    while (true) {
        PyObject* raw_role = PyIter_Next(roles_it.ptr());
        if (raw_role == nullptr) break;
        py::object role = py::reinterpret_steal<py::object>(raw_role);
        if (!interop::contains(route_roles, role)) route_roles.append(role);
        py::object grants = interop::steal(PyObject_GetItem(permission_rules.ptr(), role.ptr()));
        py::object items = call_method(grants, INTEROP_NAME("items"));
        py::object items_it = interop::steal(PyObject_GetIter(items.ptr()));
        while (true) {
            PyObject* raw_item = PyIter_Next(items_it.ptr());
            if (raw_item == nullptr) break;
            py::object item = py::reinterpret_steal<py::object>(raw_item);
            py::object obj = item[py::int_(0)];
            py::object acts = item[py::int_(1)];
            py::object acts_it = interop::steal(PyObject_GetIter(acts.ptr()));
            while (true) {
                PyObject* raw_act = PyIter_Next(acts_it.ptr());
                if (raw_act == nullptr) break;
                py::object act = py::reinterpret_steal<py::object>(raw_act);
                py::object pending = call_method_kw(self, INTEROP_NAME("add_permission"),
                                                    INTEROP_KWNAMES("role", "obj", "act"), role, obj, act);
                co_await pending;
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    if (announce) debug("角色继承: admin_role  <- role  ");
    py::object admin_roles = auth_setting("default_admin_roles");
    py::object admin_it = interop::steal(PyObject_GetIter(admin_roles.ptr()));
    while (true) {
        PyObject* raw_admin = PyIter_Next(admin_it.ptr());
        if (raw_admin == nullptr) break;
        py::object admin_role = py::reinterpret_steal<py::object>(raw_admin);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(route_roles.ptr()); ++i) {
            py::object route_role = route_roles[i];
            py::object pending = call_method_kw(self, INTEROP_NAME("add_role_for_role"),
                                                INTEROP_KWNAMES("parent_role", "child_role"), admin_role, route_role);
            co_await pending;
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    if (announce) debug("用户授权: admin_user  <- admin_role  ");
    py::object admin_users = auth_setting("default_admin_users");
    py::object users_it = interop::steal(PyObject_GetIter(admin_users.ptr()));
    while (true) {
        PyObject* raw_user = PyIter_Next(users_it.ptr());
        if (raw_user == nullptr) break;
        py::object admin_user = py::reinterpret_steal<py::object>(raw_user);
        py::object roles_now = auth_setting("default_admin_roles");  // read afresh for every user
        py::object role_it = interop::steal(PyObject_GetIter(roles_now.ptr()));
        while (true) {
            PyObject* raw_admin_role = PyIter_Next(role_it.ptr());
            if (raw_admin_role == nullptr) break;
            py::object admin_role = py::reinterpret_steal<py::object>(raw_admin_role);
            py::object pending = call_method_kw(self, INTEROP_NAME("add_role_for_user"),
                                                INTEROP_KWNAMES("user", "role"), admin_user, admin_role);
            co_await pending;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    co_return py::object(py::none());
}

// The rebuild: the rules, then one save of the whole policy.
Coro rebuild(py::object self, py::object permission_rules) {
    co_await add_rules(self, permission_rules, true);
    py::object saving = call_method(self, INTEROP_NAME("save_policy"));
    co_await saving;
    co_return py::object(py::none());
}

// (permission rules, role links) the enforcer holds, each sorted.
py::object policy_snapshot(py::handle enforcer) {
    py::list rules(call_method(enforcer, INTEROP_NAME("get_policy")));
    py::list links(call_method(enforcer, INTEROP_NAME("get_grouping_policy")));
    rules.attr("sort")();
    links.attr("sort")();
    return py::make_tuple(rules, links);
}

// Whether the stored policy already is what a rebuild from these grants would write.
// Several server processes of one service start together, one after the other, and each
// would clear and write the same policy again; with this only a policy that differs is
// rewritten. The rules are added in memory (automatic saving off); the enforcer is left
// holding them, which, when the answer is yes, is the stored policy.
Coro stored_policy_is_current(py::object self, py::object permission_rules) {
    py::object engine = get(self, INTEROP_NAME("engine"));
    py::object probing = call_method(engine, INTEROP_NAME("_check_table_exists"));
    py::object exists = co_await probing;
    if (!interop::truthy(exists)) co_return py::object(py::bool_(false));

    py::object enforcer = enforcer_of(self);
    py::object loading = call_method(enforcer, INTEROP_NAME("load_policy"));
    co_await loading;
    py::object stored = policy_snapshot(enforcer);
    call_method(enforcer, INTEROP_NAME("clear_policy"));
    py::object auto_save = get(enforcer, INTEROP_NAME("auto_save"));
    call_method(enforcer, INTEROP_NAME("enable_auto_save"), Py_False);
    std::exception_ptr failure;
    try {
        co_await add_rules(self, permission_rules, false);
    } catch (...) {
        failure = std::current_exception();
    }
    call_method(enforcer, INTEROP_NAME("enable_auto_save"), auto_save);
    if (failure) std::rethrow_exception(failure);
    co_return py::object(py::bool_(interop::equal(policy_snapshot(enforcer), stored)));
}

py::object length_text(py::handle sized) {
    Py_ssize_t n = PyObject_Length(sized.ptr());
    if (n < 0) throw py::error_already_set();
    return interop::steal(PyUnicode_FromFormat("%zd", n));
}

// The role links built from the policy the enforcer holds, and its size logged.
void links_built(py::handle self) {
    py::object enforcer = enforcer_of(self);
    call_method(enforcer, INTEROP_NAME("build_role_links"));
    py::object logging = globals(INTEROP_NAME("logging"));
    py::object policies = call_method(enforcer, INTEROP_NAME("get_policy"));
    call_method(logging, INTEROP_NAME("debug"), interop::concat({INTEROP_NAME("policy : "), length_text(policies)}));
    py::object links = call_method(enforcer, INTEROP_NAME("get_grouping_policy"));
    call_method(logging, INTEROP_NAME("debug"), interop::concat({INTEROP_NAME("grouping_policy : "), length_text(links)}));
}

// initialize(self, permission_rules)
Coro initialize(Args a) {
    py::object self = a[0], permission_rules = a[1];
    py::object current = py::bool_(false);
    if (interop::truthy(auth_setting("rebuild_auth_rule"))) {
        current = co_await stored_policy_is_current(self, permission_rules);
    }
    if (interop::truthy(current)) {
        debug("规则未变化，沿用已存储的规则...");
    } else {
        py::object checking = call_method(get(self, INTEROP_NAME("engine")), INTEROP_NAME("check_table"));
        co_await checking;
        if (interop::truthy(auth_setting("rebuild_auth_rule"))) {
            co_await rebuild(self, permission_rules);
        } else {
            debug("正在载入规则...");
            py::object loading = call_method(enforcer_of(self), INTEROP_NAME("load_policy"));
            co_await loading;
        }
    }

    // Clearing a policy empties its rules but not the role manager the links were built
    // into, and the comparison above loads the stored links before it clears them: a link
    // that the rebuild dropped would keep granting until the next restart. The links are
    // built again from the policy the enforcer now holds, in every branch.
    links_built(self);
    co_return py::object(py::none());
}

// load(self): the stored policy, as it is; nothing is written.
Coro load(Args a) {
    py::object self = a[0];
    debug("正在载入规则...");
    py::object loading = call_method(enforcer_of(self), INTEROP_NAME("load_policy"));
    co_await loading;
    links_built(self);
    co_return py::object(py::none());
}

// ---------------------------------------------------------------------------------------
// Names a new account may not take
// ---------------------------------------------------------------------------------------
//
// The policy grants by name ("user::<name>"): an account registered under a configured
// administrator's name, or under a name whose links outlived its removed account, would
// hold those roles at once. The links are read from the policy table, not from this
// process's copy of the policy, so that every server process of the service answers alike
// (another one may have added a link since this one loaded the policy).

// user_name_reserved(db, user_name): awaitable truth
Coro user_name_reserved(Args a) {
    py::object db = a[0], user_name = a[1];
    py::object admins = interop::steal(PyObject_GetIter(auth_setting("default_admin_users").ptr()));
    while (PyObject* raw = PyIter_Next(admins.ptr())) {
        py::object admin = py::reinterpret_steal<py::object>(raw);
        if (interop::equal(interop::format_of(admin), user_name)) co_return py::object(py::bool_(true));
    }
    if (PyErr_Occurred()) throw py::error_already_set();

    py::object rule = globals(INTEROP_NAME("AuthRule"));
    py::object ptype = interop::equality(get(rule, INTEROP_NAME("ptype")), INTEROP_NAME("g"));
    py::object member = interop::equality(get(rule, INTEROP_NAME("v0")), user_subject(user_name));
    py::object statement = call(globals(INTEROP_NAME("select")), get(rule, INTEROP_NAME("id")));
    statement = call_method(statement, INTEROP_NAME("where"), ptype, member);
    statement = call_method(statement, INTEROP_NAME("limit"), py::int_(1));
    py::object pending = call_method(db, INTEROP_NAME("exec"), statement);
    py::object result = co_await pending;
    py::object linked = call_method(result, INTEROP_NAME("first"));
    co_return py::object(py::bool_(!linked.is_none()));
}

}  // namespace

VARNOLT_MODULE(policy_service, m) {
    interop::PackageImports uses({
        "varnolt_core.config.host_config",
        "varnolt_core.logger.logging_",
        "varnolt_core.exception.error_types",
        "varnolt_core.engine.policy_engine",
        "varnolt_core.portal_auth.entity_table.auth_rule",
    });
    globals.bind(m);

    m.attr("HostConfig") = uses("varnolt_core.config.host_config", "HostConfig");
    m.attr("logging") = uses("varnolt_core.logger.logging_", "logging");
    m.attr("PermissionException") = uses("varnolt_core.exception.error_types", "PermissionException");
    m.attr("PermissionEngine") = uses("varnolt_core.engine.policy_engine", "PermissionEngine");
    m.attr("AuthRule") = uses("varnolt_core.portal_auth.entity_table.auth_rule", "AuthRule");
    m.attr("select") = py::module_::import("sqlmodel").attr("select");

    interop::ClassBuilder c(m, "PermissionService",
                            "Role and permission checks over the shared policy enforcer, and the "
                            "start-up build or load of the policy.");
    c.method("__init__", {arg("self")}, init, "Takes the shared enforcer of the PermissionEngine singleton.");
    c.method("initialize", {arg("self"), arg("permission_rules")}, initialize,
             "Rebuild the policy from the routes' grants and the configured administrators, or load the stored one.");
    c.method("load", {arg("self")}, load,
             "Load the stored policy as it is and build its role links; nothing is written (a process of a "
             "service whose start-up work another process has done).");
    c.method("has_role", {arg("self"), arg("user"), arg("role")}, has_role,
             "True when the user reaches the role through role links; PermissionException otherwise.");
    c.method("has_permission", {arg("self"), arg("user"), arg("obj"), arg("act")}, has_permission,
             "True when the user may perform the action on the object; PermissionException otherwise.");
    c.method("add_permission", {arg("self"), kwonly("role"), kwonly("obj"), kwonly("act")}, add_permission,
             "Grant the action on the object to the role.");
    c.method("add_role_for_user", {arg("self"), kwonly("user"), kwonly("role")}, add_role_for_user,
             "Link the user to the role.");
    c.method("add_role_for_role", {arg("self"), kwonly("parent_role"), kwonly("child_role")}, add_role_for_role,
             "Let the parent role inherit the child role's permissions.");
    c.method("_add_grouping_policy", {arg("self"), kwonly("p_obj"), kwonly("c_obj")}, add_grouping_policy,
             "Add the role link (p_obj, c_obj), member first; both are subjects already.");
    c.method("save_policy", {arg("self")}, save_policy, "Write the whole in-memory policy to the store.");
    c.build();

    interop::def(m, "user_name_reserved", {arg("db"), arg("user_name")}, user_name_reserved,
                 "Awaitable: whether a new account may not take the name: a configured administrator "
                 "(auth.default_admin_users), or a name the stored policy links to a role.");
}
