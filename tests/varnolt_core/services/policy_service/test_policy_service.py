"""PermissionService on the real asynchronous Casbin enforcer (SQLite and PostgreSQL)."""

import json

import pytest

from auth_scenario import auth_entry, run, write_config

DEBUG = "Ambervale:DEBUG  : "
HEADLINES = ["正在初始化规则...", "角色权限: role - obj - act  ", "角色继承: admin_role  <- role  ",
             "用户授权: admin_user  <- admin_role  "]

GRANTS = {"editor": {"/items": ["GET", "POST"], "/docs": []},
          "admin": {"/x": ["GET"]},
          "viewer": {"/items": ["GET"]}}
POLICY = [["role::editor", "/items", "GET"], ["role::editor", "/items", "POST"],
          ["role::admin", "/x", "GET"], ["role::viewer", "/items", "GET"]]
ROLE_LINKS = [["role::admin", "role::editor"], ["role::admin", "role::admin"], ["role::admin", "role::viewer"],
              ["role::auditor", "role::editor"], ["role::auditor", "role::admin"], ["role::auditor", "role::viewer"]]
USER_LINKS = [["user::root", "role::admin"], ["user::root", "role::auditor"],
              ["user::ops", "role::admin"], ["user::ops", "role::auditor"]]

INITIALIZE = """
    from varnolt_core.services.policy_service import PermissionService
    from varnolt_core.utils.core_utils import CoreUtil
    import casbin, casbin_async_sqlalchemy_adapter
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule

    GRANTS = json.loads({grants!r})

    async def stored(service):
        # a fresh enforcer on the same store sees what was saved
        adapter = casbin_async_sqlalchemy_adapter.Adapter(engine=service.engine.engine, db_class=AuthRule)
        fresh = casbin.AsyncEnforcer(str(CoreUtil.get_config_path() / "casbin/model.conf"), adapter)
        await fresh.load_policy()
        return fresh.get_policy(), fresh.get_grouping_policy()

    async def main():
        service = PermissionService()
        try:
            await service.initialize(GRANTS)
        except Exception as e:
            emit(error=type(e).__name__)
        enforcer = service._enforcer
        emit(policy=enforcer.get_policy(), grouping=enforcer.get_grouping_policy())
        policy, grouping = await stored(service)
        emit(stored_policy=policy, stored_grouping=grouping)
        {more}
    asyncio.run(main())
"""

CHECKS = """
        from varnolt_core.exception.error_types import PermissionException

        async def outcome(call):
            try:
                result = call()
                if asyncio.iscoroutine(result):
                    result = await result
                return ["ok", result is True]
            except PermissionException as e:
                return [type(e).__name__, e.code, e.name, e.message, e.errors]

        emit(roles=[
            await outcome(lambda: service.has_role("root", "editor")),
            await outcome(lambda: service.has_role(user="ops", role="admin")),
            await outcome(lambda: service.has_role("nobody", "editor")),
            await outcome(lambda: service.has_role("root", 5)),
        ])
        emit(permissions=[
            await outcome(lambda: service.has_permission("root", "/items", "POST")),
            await outcome(lambda: service.has_permission(user="ops", obj="/x", act="GET")),
            await outcome(lambda: service.has_permission("root", "/items", "DELETE")),
            await outcome(lambda: service.has_permission("nobody", 7, 8)),
        ])
        emit(sync=not asyncio.iscoroutine(PermissionService().has_permission("root", "/x", "GET")))
        other = PermissionService()
        emit(shared=[other._enforcer is enforcer, other.engine is service.engine, other is not service])
        from varnolt_core.services.identity_service import IdentityService
        first, second = IdentityService.get_permission(), IdentityService.get_permission()
        emit(get_permission=[type(first) is PermissionService, first is not second,
                             first._enforcer is second._enforcer is enforcer])

        await service.add_role_for_user(user=9, role=5)
        await service.add_permission(role=5, obj="/n", act="GET")
        emit(numbers=[enforcer.get_grouping_policy()[-1], enforcer.get_policy()[-1],
                      await outcome(lambda: service.has_role(9, 5)),
                      await outcome(lambda: service.has_permission(9, "/n", "GET"))])
"""


def counts(log):
    return [line for line in log if line.startswith(DEBUG + "policy : ") or
            line.startswith(DEBUG + "grouping_policy : ")]


def test_rebuild_grants_links_counts_and_checks(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database), admin_users=["root", "ops"],
                 admin_roles=["admin", "auditor"])
    result = run(root, INITIALIZE.format(grants=json.dumps(GRANTS), more=CHECKS)).check()
    d = result.data
    assert "error" not in d
    assert d["policy"] == POLICY
    assert d["grouping"] == ROLE_LINKS + USER_LINKS
    assert d["stored_policy"] == POLICY and d["stored_grouping"] == ROLE_LINKS + USER_LINKS

    log = result.log
    positions = [log.index(DEBUG + text) for text in HEADLINES]
    assert positions == sorted(positions)
    assert all(log.count(DEBUG + text) == 1 for text in HEADLINES)
    assert counts(log) == [DEBUG + "policy : 4", DEBUG + "grouping_policy : 10"]
    assert log.index(DEBUG + "policy : 4") > positions[-1]

    assert d["roles"] == [
        ["ok", True], ["ok", True],
        ["PermissionException", 403, "PermissionError", "非法访问，没有角色授权", "拒绝 nobody - editor "],
        ["PermissionException", 403, "PermissionError", "非法访问，没有角色授权", "拒绝 root - 5 "],
    ]
    assert d["permissions"] == [
        ["ok", True], ["ok", True],
        ["PermissionException", 403, "PermissionError", "非法访问，没有权限授权", "拒绝 -> root - /items - DELETE"],
        ["PermissionException", 403, "PermissionError", "非法访问，没有权限授权", "拒绝 -> nobody - 7 - 8"],
    ]
    assert d["sync"] is True
    assert d["shared"] == [True, True, True]
    assert d["get_permission"] == [True, True, True]
    assert d["numbers"] == [["user::9", "role::5"], ["role::5", "/n", "GET"], ["ok", True], ["ok", True]]


def test_load_branch_reads_the_store_and_saves_nothing(root, backend, pg_database):
    entry = auth_entry(backend, root, pg_database)
    write_config(root, entry, admin_users=["root", "ops"], admin_roles=["admin", "auditor"])
    run(root, INITIALIZE.format(grants=json.dumps(GRANTS), more="")).check()

    # the same store, now loaded; the grants and administrators given now are ignored
    write_config(root, entry, admin_users=["someone"], admin_roles=["boss"], rebuild_auth_rule=False)
    more = """
        emit(other=[enforcer.enforce("user::someone", "/z", "GET"), enforcer.enforce("user::root", "/items", "GET")])
    """
    result = run(root, INITIALIZE.format(grants=json.dumps({"other": {"/z": ["GET"]}}), more=more)).check()
    d = result.data
    assert d["policy"] == POLICY and d["grouping"] == ROLE_LINKS + USER_LINKS
    assert d["stored_policy"] == POLICY and d["stored_grouping"] == ROLE_LINKS + USER_LINKS
    assert d["other"] == [False, True]
    log = result.log
    assert DEBUG + "正在载入规则..." in log
    assert not any(DEBUG + text in log for text in HEADLINES)
    assert counts(log) == [DEBUG + "policy : 4", DEBUG + "grouping_policy : 10"]
    assert log.index(DEBUG + "正在载入规则...") < log.index(DEBUG + "policy : 4")


@pytest.mark.parametrize(
    "grants, admin_users, admin_roles, policy, grouping",
    [
        # no grants: no rule, no role-to-role link, but every administrator user linked
        ({}, ["root", "ops"], ["admin"], [], [["user::root", "role::admin"], ["user::ops", "role::admin"]]),
        # no administrator roles: no link of any kind; the rules are still added
        ({"editor": {"/a": ["GET"]}}, ["root"], [], [["role::editor", "/a", "GET"]], []),
        # a route role without actions is still a route role
        ({"editor": {"/a": []}, "viewer": {}}, [], ["admin"], [],
         [["role::admin", "role::editor"], ["role::admin", "role::viewer"]]),
    ],
    ids=["empty-grants", "no-admin-roles", "roles-without-actions"],
)
def test_rebuild_edge_cases(root, grants, admin_users, admin_roles, policy, grouping):
    write_config(root, auth_entry("sqlite", root, None), admin_users=admin_users, admin_roles=admin_roles)
    result = run(root, INITIALIZE.format(grants=json.dumps(grants), more="")).check()
    d = result.data
    assert (d["policy"], d["grouping"]) == (policy, grouping)
    assert (d["stored_policy"], d["stored_grouping"]) == (policy, grouping)
    assert counts(result.log) == [DEBUG + f"policy : {len(policy)}", DEBUG + f"grouping_policy : {len(grouping)}"]


def test_failure_propagates_and_keeps_what_was_added(root):
    write_config(root, auth_entry("sqlite", root, None), admin_users=["root"], admin_roles=["admin"])
    code = INITIALIZE.replace("GRANTS = json.loads({grants!r})", 'GRANTS = {{"editor": {{"/a": ["GET"]}}, "bad": 5}}')
    result = run(root, code.format(more="")).check()
    d = result.data
    assert d["error"] == "AttributeError"
    assert d["policy"] == [["role::editor", "/a", "GET"]] and d["grouping"] == []
    assert counts(result.log) == []
    assert DEBUG + "角色继承: admin_role  <- role  " not in result.log


def test_overridden_operations_are_used_by_initialize(root):
    write_config(root, auth_entry("sqlite", root, None), admin_users=["root"], admin_roles=["admin"])
    code = """
        from varnolt_core.services.policy_service import PermissionService
        calls = []

        class Recording(PermissionService):
            async def add_permission(self, *, role, obj, act):
                calls.append(["perm", role, obj, act])
                await super().add_permission(role=role, obj=obj, act=act)
            async def _add_grouping_policy(self, *, p_obj, c_obj):
                calls.append(["link", p_obj, c_obj])
                await super()._add_grouping_policy(p_obj=p_obj, c_obj=c_obj)
            async def save_policy(self):
                calls.append(["save"])
                await super().save_policy()

        asyncio.run(Recording().initialize({"editor": {"/a": ["GET", "PUT"]}}))
        emit(calls=calls)
    """
    result = run(root, code).check()
    assert result.data["calls"] == [
        ["perm", "editor", "/a", "GET"], ["perm", "editor", "/a", "PUT"],
        ["link", "role::admin", "role::editor"], ["link", "user::root", "role::admin"], ["save"]]


def test_signatures_and_guard_modules():
    import inspect

    from varnolt_core.services.policy_service import PermissionService

    sig = {name: str(inspect.signature(getattr(PermissionService, name))) for name in (
        "initialize", "has_role", "has_permission", "add_permission", "add_role_for_user",
        "add_role_for_role", "_add_grouping_policy", "save_policy")}
    assert sig == {
        "initialize": "(self, permission_rules)",
        "has_role": "(self, user, role)",
        "has_permission": "(self, user, obj, act)",
        "add_permission": "(self, *, role, obj, act)",
        "add_role_for_user": "(self, *, user, role)",
        "add_role_for_role": "(self, *, parent_role, child_role)",
        "_add_grouping_policy": "(self, *, p_obj, c_obj)",
        "save_policy": "(self)",
    }
    for name in ("initialize", "has_role", "add_permission", "save_policy"):
        assert inspect.iscoroutinefunction(getattr(PermissionService, name))
    assert not inspect.iscoroutinefunction(PermissionService.has_permission)
    assert PermissionService.__bases__ == (object,)
    assert not [k for k in vars(PermissionService) if not k.startswith("__") and not callable(getattr(PermissionService, k))]


@pytest.mark.parametrize("name", ["guard_target", "guard_verb"])
def test_guard_modules_define_nothing(name):
    import importlib
    import types

    module = importlib.import_module(f"varnolt_core.portal_auth.controller_table.{name}")
    plain = set(vars(types.ModuleType("x"))) | {"__file__"}
    assert set(vars(module)) <= plain


LOAD = """
    from sqlalchemy import text
    from varnolt_core.services.policy_service import PermissionService

    async def main():
        service = PermissionService()
        async with service.engine.engine.begin() as c:
            await c.execute(text("INSERT INTO auth_rule (ptype, v0, v1) VALUES ('g', 'user::operator', 'role::admin')"))
            before = sorted(map(list, await c.execute(text("SELECT ptype, v0, v1, v2 FROM auth_rule"))))
        await service.load()
        async with service.engine.engine.connect() as c:
            after = sorted(map(list, await c.execute(text("SELECT ptype, v0, v1, v2 FROM auth_rule"))))
        enforcer = service._enforcer
        emit(unchanged=before == after, operator=enforcer.enforce("user::operator", "/x", "GET"),
             grouping=enforcer.get_grouping_policy())
    asyncio.run(main())
"""


def test_load_takes_the_store_as_it_is_even_when_a_rebuild_is_configured(root, backend, pg_database):
    # what a worker of a service whose start-up work is done runs: a link an operator stored
    # is loaded and grants, and nothing is written, although rebuild_auth_rule is on
    entry = auth_entry(backend, root, pg_database)
    write_config(root, entry, admin_users=["root", "ops"], admin_roles=["admin", "auditor"])
    run(root, INITIALIZE.format(grants=json.dumps(GRANTS), more="")).check()
    result = run(root, LOAD).check()
    d = result.data
    assert d["unchanged"] is True and d["operator"] is True
    assert d["grouping"] == ROLE_LINKS + USER_LINKS + [["user::operator", "role::admin"]]
    assert DEBUG + "正在载入规则..." in result.log
    assert not any(DEBUG + text in result.log for text in HEADLINES + ["正在清除规则数据...", "正在创建数据表..."])
