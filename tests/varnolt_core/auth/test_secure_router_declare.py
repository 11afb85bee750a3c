"""Route declaration on SecureRouter: settings, dependencies, access rules and grants.

`SecureRouter.permission_rules` is one table for the whole process, so every test works
with role and object names of its own and looks only at its own entries.
"""
import inspect
import uuid

import pytest
from fastapi import APIRouter, Depends, params

from varnolt_core.auth.access_rule import AccessRule
from varnolt_core.auth.secure_router import SecureRouter, get_data_rule_from_request
from varnolt_core.services.identity_service import IdentityService


def unique(prefix: str) -> str:
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


async def endpoint():
    return {}


def calls(route):
    """The callables of a route's dependency list, in order."""
    return [d.dependency for d in route.dependencies]


def guard_kinds(router, route):
    """The route's dependencies as names: caller's own, "user", "role", "perm"."""
    names = []
    for call in calls(route):
        if call == IdentityService.get_current_user:
            names.append("user")
        elif call == router._role_checker:
            names.append("role")
        elif call == router._permission_checker:
            names.append("perm")
        else:
            names.append(getattr(call, "__name__", call))
    return names


def declare(router, verb, path, **kwargs):
    getattr(router, verb)(path, **kwargs)(endpoint)
    return router.routes[-1]


# ---- constructor --------------------------------------------------------------------

def test_constructor_stores_settings_and_passes_the_rest_to_the_base():
    router = SecureRouter("dr", "ar", "ao", "aa", "Main", prefix="/p", tags=["t"])
    assert (router.default_role, router.auth_role, router.auth_obj, router.auth_act, router.db_config) == (
        "dr", "ar", "ao", "aa", "Main")
    assert router.data_rules == []
    assert router.prefix == "/p" and router.tags == ["t"]
    assert isinstance(router, APIRouter)
    # each router has its own rule list, but one class-wide grant table
    other = SecureRouter()
    assert other.data_rules is not router.data_rules
    assert other.permission_rules is router.permission_rules is SecureRouter.permission_rules


class Text(str):
    pass


@pytest.mark.parametrize("name", ["default_role", "auth_role", "auth_obj", "auth_act", "db_config_name"])
@pytest.mark.parametrize("value", [Text("x"), 1, b"x"])
def test_constructor_refuses_anything_but_exact_str_or_none(name, value):
    with pytest.raises(TypeError) as info:
        SecureRouter(**{name: value})
    text = str(info.value)
    assert name in text and "str" in text and type(value).__name__ in text


def test_constructor_tests_in_parameter_order_before_the_base():
    with pytest.raises(TypeError, match="default_role"):
        SecureRouter(default_role=1, db_config_name=2, prefix="no-slash")  # the base would refuse the prefix


# ---- one router, three declarations ---------------------------------------------------

def test_declarations_move_settings_record_rules_and_collect_grants():
    role, obj = unique("admin"), unique("orders")
    router = SecureRouter(role, auth_obj=obj)
    listed = declare(router, "get", "/list", auth_act="read")
    new = declare(router, "post", "/new", auth_act="create")
    opened = declare(router, "get", "/open")

    assert SecureRouter.permission_rules[role] == {obj: ["read", "create"]}
    assert guard_kinds(router, listed) == ["user", "perm"]
    assert guard_kinds(router, new) == ["user", "perm"]
    assert guard_kinds(router, opened) == ["user"]
    assert [(r.method, r.pattern.pattern, r.data_role, r.data_act, r.data_obj) for r in router.data_rules] == [
        ("GET", "/list$", None, "read", obj),
        ("POST", "/new$", None, "create", obj),
    ]
    assert router.auth_act is None  # the last declaration cleared it


# ---- settings that move with each declaration ---------------------------------------

def test_auth_false_attaches_nothing_but_still_moves_the_settings():
    router = SecureRouter(auth_role="r0", auth_obj="o0", auth_act="a0")
    own = Depends(lambda: None)
    route = declare(router, "get", "/open", auth=False, auth_role="r1", auth_obj="o1", dependencies=[own])
    assert route.dependencies == [own]
    assert router.data_rules == []
    assert (router.auth_role, router.auth_obj, router.auth_act) == ("r1", "o1", None)
    declare(router, "get", "/open2", auth=0, auth_act="a2")  # any false value
    assert router.auth_act == "a2" and router.data_rules == []


def test_role_from_the_constructor_attaches_no_role_guard_but_is_recorded():
    role, obj = unique("r"), unique("o")
    router = SecureRouter(auth_role=role, auth_obj=obj)
    route = declare(router, "get", "/x", auth_act="read")
    assert guard_kinds(router, route) == ["user", "perm"]
    assert router.data_rules[-1].data_role == role

    named = declare(router, "get", "/y", auth_role="other")
    assert guard_kinds(router, named) == ["user", "role"]
    assert router.auth_role == "other"
    assert router.data_rules[-1].data_role == "other"
    later = declare(router, "get", "/z", auth_act="read")
    assert router.data_rules[-1].data_role == "other"  # replaced by the earlier declaration
    assert guard_kinds(router, later) == ["user", "perm"]


def test_constructor_action_is_never_used():
    router = SecureRouter(auth_obj="o", auth_act="read")
    route = declare(router, "get", "/x")
    assert guard_kinds(router, route) == ["user"]
    assert router.data_rules == [] and router.auth_act is None


def test_object_carries_over_to_later_declarations():
    obj = unique("o")
    router = SecureRouter()
    first = declare(router, "get", "/a", auth_obj=obj)  # no action: no guard
    second = declare(router, "get", "/b", auth_act="read")
    assert guard_kinds(router, first) == ["user"]
    assert guard_kinds(router, second) == ["user", "perm"]
    assert (router.data_rules[-1].data_obj, router.data_rules[-1].data_act) == (obj, "read")


def test_empty_strings():
    router = SecureRouter(auth_role="r0", auth_obj="o0")
    route = declare(router, "get", "/x", auth_role="", auth_obj="", auth_act="")
    assert (router.auth_role, router.auth_obj, router.auth_act) == ("r0", "o0", "")
    assert guard_kinds(router, route) == ["user"]
    assert router.data_rules == []


def test_both_guards_record_two_equal_rules_and_one_grant():
    role, obj = unique("dr"), unique("o")
    router = SecureRouter(role)
    route = declare(router, "put", "/both/{item_id:int}", auth_role="editor", auth_obj=obj, auth_act="write")
    assert guard_kinds(router, route) == ["user", "role", "perm"]
    assert len(router.data_rules) == 2 and router.data_rules[0] == router.data_rules[1]
    assert router.data_rules[0].pattern.pattern == "/both/(?P<item_id>[^/]+)$"
    assert SecureRouter.permission_rules[role] == {obj: ["write"]}


def test_grants_go_to_the_default_role_and_are_shared_between_routers():
    role, obj = unique("dr"), unique("o")
    one = SecureRouter(role, auth_role="not-the-grant-role", auth_obj=obj)
    two = SecureRouter(role, auth_obj=obj)
    declare(one, "get", "/a", auth_act="read")
    declare(two, "post", "/b", auth_act="create")
    declare(two, "get", "/c", auth_act="read")  # declared twice, listed once
    assert SecureRouter.permission_rules[role] == {obj: ["read", "create"]}
    assert "not-the-grant-role" not in SecureRouter.permission_rules


def test_subclass_declarations_write_into_the_class_table():
    role, obj = unique("dr"), unique("o")

    class Mine(SecureRouter):
        permission_rules = {}  # a shadowing table is never written

    router = Mine(role, auth_obj=obj)
    declare(router, "get", "/a", auth_act="read")
    assert Mine.permission_rules == {}
    assert SecureRouter.permission_rules[role] == {obj: ["read"]}


def test_no_grant_without_default_role():
    obj = unique("o")
    router = SecureRouter(auth_obj=obj)
    declare(router, "get", "/a", auth_act="read")
    assert len(router.data_rules) == 1
    assert all(obj not in grants for grants in SecureRouter.permission_rules.values())


# ---- dependencies and methods --------------------------------------------------------

def test_callers_dependency_list_comes_first_and_is_left_alone():
    router = SecureRouter(auth_obj="o")
    first, second = Depends(lambda: 1), Depends(lambda: 2)
    mine = [first, second]
    route = declare(router, "get", "/x", auth_role="r", auth_act="read", dependencies=mine)
    assert mine == [first, second]
    assert route.dependencies[:2] == [first, second]
    assert guard_kinds(router, route)[2:] == ["user", "role", "perm"]


def test_dependencies_that_are_no_sequence_fail_after_the_settings_moved():
    router = SecureRouter()
    with pytest.raises(TypeError):
        router.get("/x", auth_obj="o", auth_act="read", dependencies=None)
    assert (router.auth_obj, router.auth_act) == ("o", "read")
    assert router.routes == [] and router.data_rules == []


def test_verb_with_its_own_methods_is_refused_and_declares_nothing():
    router = SecureRouter(auth_obj="o")
    with pytest.raises(TypeError, match="methods"):
        router.get("/x", auth_act="read", methods=["GET"])
    assert router.routes == [] and router.data_rules == []


@pytest.mark.parametrize("methods, error", [(None, TypeError), ([], IndexError)])
def test_api_route_with_a_guard_needs_a_method(methods, error):
    role = unique("dr")
    router = SecureRouter(role, auth_obj="o")
    kwargs = {} if methods is None else {"methods": methods}
    with pytest.raises(error):
        router.api_route("/x", auth_role="r", auth_act="read", **kwargs)
    assert router.routes == [] and router.data_rules == []
    assert role not in SecureRouter.permission_rules
    assert (router.auth_role, router.auth_act) == ("r", "read")  # moved before the failure


@pytest.mark.parametrize("verb, method", [("get", "GET"), ("post", "POST"), ("put", "PUT"),
                                          ("patch", "PATCH"), ("delete", "DELETE")])
def test_verbs_pass_their_method(verb, method):
    router = SecureRouter(auth_obj="o")
    route = declare(router, verb, "/x", auth_act="act", summary="s")
    assert route.methods == {method} and route.summary == "s"
    assert router.data_rules[-1].method == method


def test_verbs_go_through_an_overridden_api_route():
    seen = []

    class Recording(SecureRouter):
        def api_route(self, path, **kwargs):
            seen.append((path, kwargs))
            return super().api_route(path, **kwargs)

    router = Recording()
    router.patch("/p", auth_act="a", summary="s")(endpoint)
    assert seen == [("/p", {"auth": True, "auth_role": None, "methods": ["PATCH"], "auth_obj": None,
                            "auth_act": "a", "summary": "s"})]


def test_rule_pattern_joins_the_router_prefix_and_first_method():
    router = SecureRouter(auth_obj="o", prefix="/shop")
    router.api_route("/items/{item_id}", methods=["get", "POST"], auth_act="read")(endpoint)
    rule = router.data_rules[-1]
    assert rule.method == "get"
    assert rule.pattern.pattern == "/shop/items/(?P<item_id>[^/]+)$"


@pytest.mark.parametrize("call", [
    lambda r: r.api_route(Text("/x")),
    lambda r: r.get("/x", auth_role=Text("r")),
    lambda r: r.post("/x", auth_obj=b"o"),
    lambda r: r.delete("/x", auth_act=1),
    lambda r: r.add_access_rule(Text("/x"), methods=["GET"]),
])
def test_route_arguments_must_be_exact_str(call):
    router = SecureRouter(auth_role="r0", auth_obj="o0", auth_act="a0")
    with pytest.raises(TypeError, match="must be str"):
        call(router)
    assert (router.auth_role, router.auth_obj, router.auth_act) == ("r0", "o0", "a0")
    assert router.routes == [] and router.data_rules == []


# ---- what the web framework inspects -------------------------------------------------

def test_guards_and_session_provider_look_like_functions():
    router = SecureRouter()
    for guard in (router._role_checker, router._permission_checker):
        assert inspect.iscoroutinefunction(guard)
        sig = inspect.signature(guard)
        assert list(sig.parameters) == ["request", "permission_service", "user"]
        assert sig.parameters["request"].default is inspect.Parameter.empty
        assert isinstance(sig.parameters["permission_service"].default, params.Depends)
        assert sig.parameters["permission_service"].default.dependency == IdentityService.get_permission
        assert sig.parameters["user"].default.dependency == IdentityService.get_current_user
    # the defaults are made once, when the class is defined
    assert SecureRouter._role_checker.__defaults__ == SecureRouter._permission_checker.__defaults__
    assert SecureRouter._role_checker.__defaults__[1] is SecureRouter._role_checker.__defaults__[1]
    assert inspect.isasyncgenfunction(router.get_async_session)
    assert list(inspect.signature(router.get_async_session).parameters) == []


# ---- the rule search kept for its own callers ----------------------------------------

class FakeRequest:
    def __init__(self, method, path):
        self.method = method
        self.url = type("U", (), {"path": path})()


def rule(method, template, act):
    return AccessRule(method=method, pattern=AccessRule.convert_path_to_regex(template),
                      data_role=None, data_act=act, data_obj="o")


@pytest.mark.parametrize("method, path, expected", [
    ("GET", "/api/shop/list", "list"),   # a mount prefix in front still finds the rule
    ("GET", "/api/shop/list/x", None),   # anchored at the end
    ("POST", "/api/shop/list", None),    # other method
    ("get", "/shop/list", None),         # methods compare exactly
    ("GET", "/x/items", "items"),        # the earlier rule wins
    ("GET", "/items/count", "item"),
])
def test_get_data_rule_from_request(method, path, expected):
    rules = [rule("GET", "/shop/list", "list"), rule("GET", "/items", "items"), rule("GET", "/x/items", "x"),
             rule("GET", "/items/{id}", "item"), rule("GET", "/items/count", "count")]
    found = get_data_rule_from_request(request=FakeRequest(method, path), data_rules=rules)
    assert (found.data_act if found else None) == expected


@pytest.mark.parametrize("rules", [None, (), {}])
def test_get_data_rule_from_request_wants_a_list_by_keyword(rules):
    with pytest.raises(TypeError, match="data_rules"):
        get_data_rule_from_request(request=FakeRequest("GET", "/"), data_rules=rules)
    with pytest.raises(TypeError):
        get_data_rule_from_request(FakeRequest("GET", "/"), [])
