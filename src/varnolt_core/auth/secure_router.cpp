// varnolt_core.auth.secure_router: the guarded API router.
//
// SecureRouter is FastAPI's APIRouter with guards attached while routes are declared: every
// authenticated route depends on the current user, a route that names a role gets the role
// guard, and a route whose router holds an object and an action gets the permission guard.
// Each attached guard records an AccessRule on the router, and the router's default-role
// grants are merged into the one class-wide `permission_rules` from which the policy is
// rebuilt at start-up.
//
// At request time a guard takes the rule recorded for the route that actually served the
// request: the guard's dependency marker is remembered with its rule when the route is
// declared and found again among the matched route's dependencies. Searching the rule list
// by method and end-anchored pattern (get_data_rule_from_request, kept for its own callers)
// lets an earlier route whose path is a suffix of the requested one lend its rule to the
// later route, and finds nothing for the second method of a multi-method route.
#include <interop/interop.hpp>

#include <string>
#include <vector>

namespace py = pybind11;
using interop::arg;
using interop::Args;
using interop::Coro;
using interop::call;
using interop::call_kw;
using interop::call_method;
using interop::kwonly;
using interop::truthy;
using interop::varargs;
using interop::varkw;

namespace {

interop::ModuleGlobals globals;  // read at call time, so tests and applications can replace them

// The base class and its operations, fixed when the module is built (the base never changes).
PyObject* g_base_init = nullptr;       // APIRouter.__init__
PyObject* g_base_api_route = nullptr;  // APIRouter.api_route
PyObject* g_secure_router = nullptr;   // the class SecureRouter itself

// A non-empty str (the arguments were checked to be exactly str or None).
bool non_empty(py::handle value) { return PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) > 0; }

// ---------------------------------------------------------------------------------------
// Rule lookup
// ---------------------------------------------------------------------------------------

// get_data_rule_from_request(*, request, data_rules): the first rule of the request's method
// whose pattern is found in the request's path; None when no rule matches.
py::object get_data_rule_from_request(Args& a) {
    py::handle request = a[0];
    py::handle rules = a[1];
    py::object url = interop::get(request, INTEROP_NAME("url"));
    py::object path = interop::get(url, INTEROP_NAME("path"));
    py::object method = interop::get(request, INTEROP_NAME("method"));
    // walk a snapshot, so a list changed by a comparison cannot pull items from under us
    py::object snapshot = interop::steal(PySequence_Tuple(rules.ptr()));
    for (py::handle rule : snapshot) {
        py::object rule_method = interop::get(rule, INTEROP_NAME("method"));
        int same = PyObject_RichCompareBool(method.ptr(), rule_method.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (!same) continue;
        py::object pattern = interop::get(rule, INTEROP_NAME("pattern"));
        py::object found = call_method(pattern, INTEROP_NAME("search"), path);
        if (truthy(found)) return py::reinterpret_borrow<py::object>(rule);
    }
    return py::none();
}

// The rule recorded for the guard markers of the route that matched `request`, or None.
// `self._guard_rules` maps id(marker) to (marker, rule); the marker itself is compared, so
// an address reused by another object never lends a rule.
py::object rule_of_matched_route(py::handle self, py::handle request) {
    py::object scope = interop::get(request, INTEROP_NAME("scope"));
    if (!PyDict_Check(scope.ptr())) return py::none();
    PyObject* matched = PyDict_GetItemWithError(scope.ptr(), INTEROP_NAME("route"));
    if (matched == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    py::object route = py::reinterpret_borrow<py::object>(matched);  // held: lookups below run Python code
    py::object table = interop::get(self, INTEROP_NAME("_guard_rules"));
    if (!PyDict_Check(table.ptr())) return py::none();
    PyObject* found = PyObject_GetAttr(route.ptr(), INTEROP_NAME("dependencies"));
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object dependencies = py::reinterpret_steal<py::object>(found);
    py::object items = interop::steal(PySequence_Tuple(dependencies.ptr()));
    for (py::handle marker : items) {
        py::object key = interop::steal(PyLong_FromVoidPtr(marker.ptr()));
        PyObject* entry = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (entry == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        if (PyTuple_Check(entry) && PyTuple_GET_SIZE(entry) == 2 && PyTuple_GET_ITEM(entry, 0) == marker.ptr())
            return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(entry, 1));
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Guards and the session provider
// ---------------------------------------------------------------------------------------

// _role_checker(self, request, permission_service, user)
Coro role_checker(Args a) {
    py::object self = a[0], request = a[1], permission_service = a[2], user = a[3];
    py::object rule = rule_of_matched_route(self, request);
    py::object user_name = interop::get(user, INTEROP_NAME("user_name"));
    py::object role = interop::get(rule, INTEROP_NAME("data_role"));  // no rule: AttributeError
    py::object pending = call_method(permission_service, INTEROP_NAME("has_role"), user_name, role);
    co_return co_await pending;
}

// _permission_checker(self, request, permission_service, user)
Coro permission_checker(Args a) {
    py::object self = a[0], request = a[1], permission_service = a[2], user = a[3];
    py::object rule = rule_of_matched_route(self, request);
    py::object user_name = interop::get(user, INTEROP_NAME("user_name"));
    py::object obj = interop::get(rule, INTEROP_NAME("data_obj"));  // no rule: AttributeError
    py::object act = interop::get(rule, INTEROP_NAME("data_act"));
    co_return call_method(permission_service, INTEROP_NAME("has_permission"), user_name, obj, act);
}

// get_async_session(self): one AsyncSession on the router's data source per request, used
// the way `async with AsyncSession(engine) as session: yield session` would use it.
interop::AsyncGen get_async_session(Args a) {
    py::object self = a[0];
    return interop::lend_context([self]() {
        py::object db_config = interop::get(self, INTEROP_NAME("db_config"));
        if (!truthy(db_config)) {
            py::object error = call_kw(globals(INTEROP_NAME("ServiceErrorException")), INTEROP_KWNAMES("message"),
                                       py::str("使用SecureRouter.get_async_session,构造函数必须设置 db_config_name"));
            interop::reraise(error);
        }
        py::object engine =
            call_method(globals(INTEROP_NAME("SessionService")), INTEROP_NAME("get_async_engine"), db_config);
        return call(globals(INTEROP_NAME("AsyncSession")), engine);
    });
}

// ---------------------------------------------------------------------------------------
// Construction and route declaration
// ---------------------------------------------------------------------------------------

// __init__(self, default_role=None, auth_role=None, auth_obj=None, auth_act=None,
//          db_config_name=None, *args, **kwargs); the types were checked by the binding.
py::object init(Args& a) {
    py::handle self = a[0];
    const size_t last = a.size() - 1;  // *args and **kwargs close the parameter list
    py::object args = interop::steal(PySequence_Concat(py::make_tuple(self).ptr(), a[last - 1].ptr()));
    py::object kwargs = interop::steal(PyDict_Copy(a[last].ptr()));
    interop::steal(PyObject_Call(g_base_init, args.ptr(), kwargs.ptr()));
    interop::set_attr(self, "default_role", a[1]);
    interop::set_attr(self, "auth_role", a[2]);
    interop::set_attr(self, "auth_obj", a[3]);
    interop::set_attr(self, "auth_act", a[4]);
    interop::set_attr(self, "db_config", a[5]);
    interop::set_attr(self, "data_rules", py::list());
    interop::set_attr(self, "_guard_rules", py::dict());
    return py::none();
}

// self.add_access_rule(path, **kwargs); remembers the rule it recorded for `marker`.
void record_guard(py::handle self, py::handle marker, py::handle path, py::handle kwargs) {
    py::object rules = interop::get(self, INTEROP_NAME("data_rules"));
    Py_ssize_t before = PyList_Check(rules.ptr()) ? PyList_GET_SIZE(rules.ptr()) : -1;
    py::object add = interop::get(self, INTEROP_NAME("add_access_rule"));
    interop::steal(PyObject_Call(add.ptr(), py::make_tuple(path).ptr(), kwargs.ptr()));
    // an override of add_access_rule that records nothing leaves the guard without a rule
    if (before < 0 || PyList_GET_SIZE(rules.ptr()) <= before) return;
    py::object rule = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(rules.ptr(), PyList_GET_SIZE(rules.ptr()) - 1));
    py::object table = interop::get(self, INTEROP_NAME("_guard_rules"));
    py::object key = interop::steal(PyLong_FromVoidPtr(marker.ptr()));
    if (PyObject_SetItem(table.ptr(), key.ptr(), py::make_tuple(marker, rule).ptr()) < 0)
        throw py::error_already_set();
}

// api_route(self, path, *, auth=True, auth_role=None, auth_obj=None, auth_act=None, **kwargs)
py::object api_route(Args& a) {
    py::handle self = a[0], path = a[1], auth = a[2], auth_role = a[3], auth_obj = a[4], auth_act = a[5];
    py::handle kwargs = a[6];  // our own dict: the caller's mapping is never changed

    if (non_empty(auth_role)) interop::set_attr(self, "auth_role", auth_role);
    if (non_empty(auth_obj)) interop::set_attr(self, "auth_obj", auth_obj);
    interop::set_attr(self, "auth_act", auth_act);

    PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), INTEROP_NAME("dependencies"));
    if (given == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object dependencies = given ? interop::steal(PySequence_List(given)) : py::list();

    if (truthy(auth)) {
        py::object Depends = globals(INTEROP_NAME("Depends"));
        py::object current_user = interop::get(globals(INTEROP_NAME("IdentityService")), INTEROP_NAME("get_current_user"));
        if (PyList_Append(dependencies.ptr(), call(Depends, current_user).ptr()) < 0) throw py::error_already_set();
        if (non_empty(auth_role)) {
            py::object marker = call(Depends, interop::get(self, INTEROP_NAME("_role_checker")));
            if (PyList_Append(dependencies.ptr(), marker.ptr()) < 0) throw py::error_already_set();
            record_guard(self, marker, path, kwargs);
        }
        if (non_empty(interop::get(self, INTEROP_NAME("auth_obj"))) &&
            non_empty(interop::get(self, INTEROP_NAME("auth_act")))) {
            py::object marker = call(Depends, interop::get(self, INTEROP_NAME("_permission_checker")));
            if (PyList_Append(dependencies.ptr(), marker.ptr()) < 0) throw py::error_already_set();
            record_guard(self, marker, path, kwargs);
        }
    }

    py::object forwarded = interop::steal(PyDict_Copy(kwargs.ptr()));
    if (PyDict_SetItem(forwarded.ptr(), INTEROP_NAME("dependencies"), dependencies.ptr()) < 0)
        throw py::error_already_set();
    return interop::steal(PyObject_Call(g_base_api_route, py::make_tuple(self, path).ptr(), forwarded.ptr()));
}

// add_access_rule(self, path, **kwargs)
py::object add_access_rule(Args& a) {
    py::handle self = a[0], path = a[1], kwargs = a[2];
    py::object rules = interop::get(self, INTEROP_NAME("data_rules"));

    PyObject* methods = PyDict_GetItemWithError(kwargs.ptr(), INTEROP_NAME("methods"));
    if (methods == nullptr && PyErr_Occurred()) throw py::error_already_set();
    py::object zero = py::int_(0);
    // no method list: None[0] fails with a TypeError, an empty one with an IndexError
    py::object method = interop::steal(PyObject_GetItem(methods ? methods : Py_None, zero.ptr()));

    py::object prefix = interop::get(self, INTEROP_NAME("prefix"));
    py::object full = interop::steal(PyNumber_Add(prefix.ptr(), path.ptr()));
    py::object access_rule = globals(INTEROP_NAME("AccessRule"));
    py::object pattern = call_method(access_rule, INTEROP_NAME("convert_path_to_regex"), full);

    py::object role = interop::get(self, INTEROP_NAME("auth_role"));
    py::object act = interop::get(self, INTEROP_NAME("auth_act"));
    py::object obj = interop::get(self, INTEROP_NAME("auth_obj"));
    py::object rule = call_kw(access_rule, INTEROP_KWNAMES("method", "pattern", "data_role", "data_act", "data_obj"),
                              method, pattern, role, act, obj);
    call_method(rules, INTEROP_NAME("append"), rule);

    py::object default_role = interop::get(self, INTEROP_NAME("default_role"));
    if (!truthy(default_role)) return py::none();
    obj = interop::get(self, INTEROP_NAME("auth_obj"));
    if (!truthy(obj)) return py::none();
    act = interop::get(self, INTEROP_NAME("auth_act"));
    if (!truthy(act)) return py::none();

    // always the class's own table, whoever declares: one table for the whole process
    py::object grants = interop::get(g_secure_router, INTEROP_NAME("permission_rules"));
    int has = PySequence_Contains(grants.ptr(), default_role.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has && PyObject_SetItem(grants.ptr(), default_role.ptr(), py::dict().ptr()) < 0) throw py::error_already_set();
    py::object objects = interop::steal(PyObject_GetItem(grants.ptr(), default_role.ptr()));
    has = PySequence_Contains(objects.ptr(), obj.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has && PyObject_SetItem(objects.ptr(), obj.ptr(), py::list().ptr()) < 0) throw py::error_already_set();
    py::object actions = interop::steal(PyObject_GetItem(objects.ptr(), obj.ptr()));
    has = PySequence_Contains(actions.ptr(), act.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) call_method(actions, INTEROP_NAME("append"), act);
    return py::none();
}

// The verbs: self.api_route(path, auth=, auth_role=, methods=[VERB], auth_obj=, auth_act=, **kwargs)
py::object verb(Args& a, const char* method) {
    py::handle self = a[0], path = a[1], kwargs = a[6];
    py::dict forwarded;
    forwarded[INTEROP_NAME("auth")] = a[2];
    forwarded[INTEROP_NAME("auth_role")] = a[3];
    py::list methods;
    methods.append(py::str(method));
    forwarded[INTEROP_NAME("methods")] = methods;
    forwarded[INTEROP_NAME("auth_obj")] = a[4];
    forwarded[INTEROP_NAME("auth_act")] = a[5];
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
        int has = PyDict_Contains(forwarded.ptr(), key);
        if (has < 0) throw py::error_already_set();
        if (has) {
            PyErr_Format(PyExc_TypeError, "SecureRouter.api_route() got multiple values for keyword argument '%U'", key);
            throw py::error_already_set();
        }
        if (PyDict_SetItem(forwarded.ptr(), key, value) < 0) throw py::error_already_set();
    }
    py::object route = interop::get(self, INTEROP_NAME("api_route"));
    return interop::steal(PyObject_Call(route.ptr(), py::make_tuple(path).ptr(), forwarded.ptr()));
}

py::object get(Args& a) { return verb(a, "GET"); }
py::object post(Args& a) { return verb(a, "POST"); }
py::object put(Args& a) { return verb(a, "PUT"); }
py::object patch(Args& a) { return verb(a, "PATCH"); }
py::object delete_(Args& a) { return verb(a, "DELETE"); }

}  // namespace

VARNOLT_MODULE(secure_router, m) {
    interop::PackageImports uses({
        "varnolt_core.auth.access_rule",
        "varnolt_core.services.identity_service",
        "varnolt_core.services.session_service",
        "varnolt_core.exception.error_types",
    });
    globals.bind(m);

    py::module_ fastapi = py::module_::import("fastapi");
    py::module_ typing = py::module_::import("typing");
    py::object access_rule = uses("varnolt_core.auth.access_rule", "AccessRule");
    py::object identity = uses("varnolt_core.services.identity_service", "IdentityService");
    py::object session_service = uses("varnolt_core.services.session_service", "SessionService");
    py::object service_error = uses("varnolt_core.exception.error_types", "ServiceErrorException");
    py::object async_session = py::module_::import("sqlmodel.ext.asyncio.session").attr("AsyncSession");

    py::object APIRouter = fastapi.attr("APIRouter");
    m.attr("Any") = typing.attr("Any");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("AsyncSession") = async_session;
    m.attr("APIRouter") = APIRouter;
    m.attr("Depends") = fastapi.attr("Depends");
    m.attr("Request") = fastapi.attr("Request");
    m.attr("AccessRule") = access_rule;
    m.attr("IdentityService") = identity;
    m.attr("SessionService") = session_service;
    m.attr("ServiceErrorException") = service_error;

    g_base_init = py::object(APIRouter.attr("__init__")).release().ptr();
    g_base_api_route = py::object(APIRouter.attr("api_route")).release().ptr();

    py::object builtins = py::module_::import("builtins");
    py::object str_t = builtins.attr("str");
    py::object list_t = builtins.attr("list");
    py::object Optional = m.attr("Optional");
    py::object optional_str = Optional[str_t];
    py::object rule_result = Optional[access_rule];

    {
        interop::FunctionSpec spec;
        spec.name = "get_data_rule_from_request";
        spec.module = "varnolt_core.auth.secure_router";
        spec.doc = "The first rule whose method equals the request's and whose pattern is found in the "
                   "request's path, or None.";
        spec.params = {kwonly("request").ann(m.attr("Request")), kwonly("data_rules").list().ann(list_t[access_rule])};
        spec.return_annotation = rule_result;
        m.attr("get_data_rule_from_request") = interop::make_function(std::move(spec), &get_data_rule_from_request);
    }

    // made once, when the class is defined, and shown as the guards' defaults
    py::object Depends = m.attr("Depends");
    py::object permission_default = Depends(identity.attr("get_permission"));
    py::object user_default = Depends(identity.attr("get_current_user"));
    auto guard_params = [&] {
        return std::vector<interop::Param>{arg("self"), arg("request").ann(m.attr("Request")),
                                           arg("permission_service").def(permission_default),
                                           arg("user").def(user_default)};
    };
    auto route_params = [&] {
        return std::vector<interop::Param>{arg("self"), arg("path").str().ann(str_t),
                                           kwonly("auth").def(py::bool_(true)),
                                           kwonly("auth_role").str().def(py::none()).ann(optional_str),
                                           kwonly("auth_obj").str().def(py::none()).ann(optional_str),
                                           kwonly("auth_act").str().def(py::none()).ann(optional_str),
                                           varkw("kwargs").ann(m.attr("Any"))};
    };

    interop::ClassBuilder c(
        m, "SecureRouter",
        "API router that guards the routes it declares.\n\n"
        "Every route declared with auth (the default) depends on the current user; a route that "
        "names auth_role also gets the role guard, and a route whose router holds an object and an "
        "action gets the permission guard. Each guard records an AccessRule in data_rules, and the "
        "default role's object/action grants are collected in the class-wide permission_rules, "
        "{role: {obj: [act, ...]}}, from which the policy is rebuilt at start-up.",
        py::make_tuple(APIRouter));
    c.attr("permission_rules", py::dict());
    c.method("__init__",
             {arg("self"), arg("default_role").str().def(py::none()).ann(optional_str),
              arg("auth_role").str().def(py::none()).ann(optional_str),
              arg("auth_obj").str().def(py::none()).ann(optional_str),
              arg("auth_act").str().def(py::none()).ann(optional_str),
              arg("db_config_name").str().def(py::none()).ann(optional_str), varargs("args"), varkw("kwargs")},
             &init, "Router settings first; further arguments go to APIRouter.");
    c.method("get_async_session", {arg("self")}, &get_async_session,
             "Yields one AsyncSession on the router's data source for the request and closes it afterwards.",
             async_session);
    c.method("_role_checker", guard_params(), &role_checker,
             "Role guard: the user must hold the role of the route's rule.");
    c.method("_permission_checker", guard_params(), &permission_checker,
             "Permission guard: the user must be allowed the action on the object of the route's rule.");
    c.method("api_route", route_params(), &api_route,
             "Declare a route; attaches the authentication dependency and the guards it asks for.");
    c.method("add_access_rule", {arg("self"), arg("path").str().ann(str_t), varkw("kwargs").ann(m.attr("Any"))},
             &add_access_rule, "Record the AccessRule of a guarded route and merge the default role's grant.");
    c.method("get", route_params(), &get, "Declare a GET route.");
    c.method("post", route_params(), &post, "Declare a POST route.");
    c.method("put", route_params(), &put, "Declare a PUT route.");
    c.method("patch", route_params(), &patch, "Declare a PATCH route.");
    c.method("delete", route_params(), &delete_, "Declare a DELETE route.");
    py::object cls = c.build();
    g_secure_router = cls.inc_ref().ptr();
}
