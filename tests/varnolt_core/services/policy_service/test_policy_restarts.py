"""Role links across restarts of a whole service (SQLite and PostgreSQL): a link added while
serving is kept by a restart that loads the policy, and a restart that rebuilds the policy
takes it away at once, in the process that rebuilt and in every later one."""

import textwrap

import support
from service_scenario import SHOP_PACKAGE, pg_entry, run, sqlite_entry, write_config

CONTROLLER = """
    from varnolt_core.auth.secure_router import SecureRouter
    import shop.models

    Order_Controller = SecureRouter(default_role="clerk", auth_obj="shop_order", prefix="/orders")

    @Order_Controller.get("/list", auth_act="read")
    async def list_orders():
        return []
"""

# one more grant for the role
MORE = """
    @Order_Controller.post("/new", auth_act="create")
    async def new_order():
        return {}
"""

START = """
    from fastapi.testclient import TestClient
    from varnolt_core.app.service_host import Application
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.services.policy_service import PermissionService

    application = Application()
    application.run()
    with TestClient(application.fastapi, raise_server_exceptions=False) as client:
        if LINK:
            answer = client.post("/auth/register", json={"user_name": "carol", "pass_word": "carol-pw-1"})
            assert answer.status_code == 200, answer.text

            async def link():
                await PermissionService().add_role_for_user(user="carol", role="clerk")

            client.portal.call(link)
        answer = client.post("/auth/token", data={"username": "carol", "password": "carol-pw-1"})
        assert answer.status_code == 200, answer.text
        carol = {"Authorization": "Bearer " + answer.json()["data"]["token"]}
        enforcer = PermissionEngine().get_async_enforcer()

        async def roles():
            return sorted(await enforcer.get_implicit_roles_for_user("user::carol"))

        emit(status=client.get("/orders/list", headers=carol).status_code,
             roles=client.portal.call(roles),
             carol_links=[list(g) for g in enforcer.get_grouping_policy() if g[0] == "user::carol"])
"""


def start(root, sources, *, rebuild, more=False, link=False):
    support.write_config(root, {**SHOP_PACKAGE, "shop/controller.py": CONTROLLER + (MORE if more else "")})
    settings = {
        "environment": {"model": "dev"},
        "routers": [{"name": "shop"}],
        "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                 "default_admin_password": "admin-pw-1", "rebuild_auth_rule": rebuild},
    }
    write_config(root, settings, database=sources)
    result = run(root, f"LINK = {link}\n" + textwrap.dedent(START)).check()
    return result.data, result.log


def test_a_link_the_rebuild_drops_stops_granting_at_once(root, pg_database):
    rebuilt, kept = "正在初始化规则...", "规则未变化，沿用已存储的规则..."
    if pg_database is None:
        sources = [sqlite_entry("Auth", root / "auth.db"), sqlite_entry("Main", root / "main.db")]
    else:
        sources = [pg_entry("Auth", pg_database), pg_entry("Main", pg_database)]
    linked = ["user::carol", "role::clerk"]

    # carol is linked to the role while the service runs: the link grants at once
    data, log = start(root, sources, rebuild=True, link=True)
    assert (data["status"], data["roles"], data["carol_links"]) == (200, ["role::clerk"], [linked])

    # a restart that loads the stored policy keeps the link
    data, log = start(root, sources, rebuild=False)
    assert (data["status"], data["carol_links"]) == (200, [linked])

    # a rebuild from the routes (one more grant) drops it: refused in this very process
    data, log = start(root, sources, rebuild=True, more=True)
    assert rebuilt in log
    assert (data["status"], data["roles"], data["carol_links"]) == (403, [], [])

    # and in every later process: loading, or rebuilding to the same policy
    data, log = start(root, sources, rebuild=False)
    assert (data["status"], data["roles"], data["carol_links"]) == (403, [], [])
    data, log = start(root, sources, rebuild=True, more=True)
    assert kept in log
    assert (data["status"], data["roles"], data["carol_links"]) == (403, [], [])
