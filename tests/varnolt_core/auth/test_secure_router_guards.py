"""Request guards and router sessions through a real application on SQLite."""
import pytest
from fastapi import APIRouter, Depends
from fastapi.testclient import TestClient
from sqlalchemy import text

from guarded_app import build_app, grant, new_user, stores, unique
from varnolt_core.auth.secure_router import SecureRouter, get_data_rule_from_request
from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
from varnolt_core.services.identity_service import IdentityService


@pytest.fixture(scope="module", autouse=True)
def opened_stores():
    with stores():
        yield


class Spy:
    """Counts endpoint bodies and permission-service requests."""

    def __init__(self):
        self.endpoint = 0
        self.guards = 0

    def permission_service(self):
        self.guards += 1
        return IdentityService.get_permission()


@pytest.fixture
def spy():
    return Spy()


def client_for(spy, *mounts):
    app = build_app((Auth_Controller, ""), *mounts)
    app.dependency_overrides[IdentityService.get_permission] = spy.permission_service
    return TestClient(app, raise_server_exceptions=False)


def items_router(spy, obj, **kwargs):
    router = SecureRouter(auth_obj=obj, **kwargs)

    @router.get("/items/{item_id}", auth_act="read")
    async def read_item(item_id: int):
        spy.endpoint += 1
        return {"item": item_id}

    @router.get("/admin/items/{item_id}", auth_act="manage")
    async def manage_item(item_id: int):
        spy.endpoint += 1
        return {"admin": item_id}

    @router.api_route("/multi", methods=["GET", "post"], auth_act="read")
    async def multi():
        spy.endpoint += 1
        return {"multi": True}

    return router


def test_missing_or_invalid_token_is_refused_before_any_guard(spy):
    obj = unique("o")
    with client_for(spy, (items_router(spy, obj), "")) as client:
        missing = client.get("/items/1")
        invalid = client.get("/items/1", headers={"Authorization": "Bearer not.a.token"})
    assert missing.status_code == 401 and missing.json()["message"] == "请求异常"
    assert invalid.status_code == 401 and invalid.json()["message"] == "用户token已失效，请重新登录"
    assert (spy.guards, spy.endpoint) == (0, 0)


def test_permission_guard_allows_and_denies(spy):
    obj = unique("o")
    role = unique("reader")
    with client_for(spy, (items_router(spy, obj), "")) as client:
        reader, reader_auth = new_user(client)
        _, stranger_auth = new_user(client)
        grant(client, user=reader, roles=[role], permissions=[(role, obj, "read")])
        allowed = client.get("/items/7", headers=reader_auth)
        denied = client.get("/items/7", headers=stranger_auth)
    assert allowed.status_code == 200 and allowed.json() == {"item": 7}
    assert denied.status_code == 403
    assert denied.json()["message"] == "非法访问，没有权限授权"
    assert denied.json()["error"].startswith("拒绝 -> ")
    assert spy.endpoint == 1


def test_guard_uses_the_rule_of_the_route_that_matched(spy):
    # "/items/{item_id}" is declared first and its pattern also ends "/admin/items/5"
    obj = unique("o")
    role = unique("reader")
    router = items_router(spy, obj)
    with client_for(spy, (router, "")) as client:
        reader, auth = new_user(client)
        grant(client, user=reader, roles=[role], permissions=[(role, obj, "read")])
        request_path = "/admin/items/5"
        admin = client.get(request_path, headers=auth)
        plain = client.get("/items/5", headers=auth)
    # the plain search would hand the admin route the rule of the read route
    fake = type("R", (), {"method": "GET", "url": type("U", (), {"path": request_path})()})()
    assert get_data_rule_from_request(request=fake, data_rules=router.data_rules).data_act == "read"
    assert admin.status_code == 403 and admin.json()["error"].endswith(" - manage")
    assert plain.status_code == 200
    assert spy.endpoint == 1


def test_every_method_of_a_multi_method_route_is_guarded(spy):
    obj = unique("o")
    role = unique("reader")
    with client_for(spy, (items_router(spy, obj), "")) as client:
        reader, auth = new_user(client)
        _, other = new_user(client)
        grant(client, user=reader, roles=[role], permissions=[(role, obj, "read")])
        answers = [client.get("/multi", headers=auth), client.post("/multi", headers=auth),
                   client.get("/multi", headers=other), client.post("/multi", headers=other)]
    assert [a.status_code for a in answers] == [200, 200, 403, 403]
    assert spy.endpoint == 2


def test_mounted_under_a_further_prefix(spy):
    obj = unique("o")
    role = unique("reader")
    router = SecureRouter(auth_obj=obj, prefix="/shop")

    @router.get("/list", auth_act="read")
    async def listing():
        spy.endpoint += 1
        return ["a"]

    with client_for(spy, (router, "/api")) as client:
        reader, auth = new_user(client)
        _, other = new_user(client)
        grant(client, user=reader, roles=[role], permissions=[(role, obj, "read")])
        allowed = client.get("/api/shop/list", headers=auth)
        denied = client.get("/api/shop/list", headers=other)
        longer = client.get("/api/shop/list/x", headers=auth)
        other_method = client.post("/api/shop/list", headers=auth)
    assert allowed.status_code == 200 and allowed.json() == ["a"]
    assert denied.status_code == 403
    assert longer.status_code == 404 and other_method.status_code == 405
    assert spy.endpoint == 1


def test_role_guard_directly_and_through_a_role_link(spy):
    route_role, admin_role = unique("route"), unique("admin")
    router = SecureRouter()

    @router.get("/reports", auth_role=route_role)
    async def reports():
        spy.endpoint += 1
        return "ok"

    with client_for(spy, (router, "")) as client:
        direct, direct_auth = new_user(client)
        linked, linked_auth = new_user(client)
        _, other_auth = new_user(client)
        grant(client, user=direct, roles=[route_role])
        grant(client, user=linked, roles=[admin_role], role_links=[(admin_role, route_role)])
        answers = [client.get("/reports", headers=h) for h in (direct_auth, linked_auth, other_auth)]
    assert [a.status_code for a in answers] == [200, 200, 403]
    assert answers[2].json()["message"] == "非法访问，没有角色授权"
    assert answers[2].json()["error"].endswith(f" - {route_role} ")
    assert spy.endpoint == 2


def test_role_guard_runs_before_the_permission_guard(spy):
    route_role, obj, perm_role = unique("route"), unique("o"), unique("p")
    router = SecureRouter()

    @router.get("/both", auth_role=route_role, auth_obj=obj, auth_act="read")
    async def both():
        spy.endpoint += 1
        return "ok"

    with client_for(spy, (router, "")) as client:
        permitted, auth = new_user(client)
        full, full_auth = new_user(client)
        grant(client, user=permitted, roles=[perm_role], permissions=[(perm_role, obj, "read")])
        grant(client, user=full, roles=[perm_role, route_role])
        no_role = client.get("/both", headers=auth)
        ok = client.get("/both", headers=full_auth)
    assert no_role.status_code == 403 and no_role.json()["message"] == "非法访问，没有角色授权"
    assert ok.status_code == 200
    assert spy.endpoint == 1
    assert spy.guards == 2  # one permission service per request, shared by both guards


def test_a_guard_without_a_recorded_rule_answers_500_and_stops(spy):
    obj = unique("o")
    router = SecureRouter(auth_obj=obj)
    # attached by hand, past the declaration that would record its rule
    APIRouter.api_route(router, "/bare", methods=["GET"],
                        dependencies=[Depends(IdentityService.get_current_user),
                                      Depends(router._permission_checker)])(
        lambda: spy.__setattr__("endpoint", spy.endpoint + 1))
    with client_for(spy, (router, "")) as client:
        _, auth = new_user(client)
        answer = client.get("/bare", headers=auth)
    assert answer.status_code == 500
    assert answer.json()["message"] == "服务器内部错误"
    assert "data_obj" in answer.json()["error"]
    assert spy.endpoint == 0


def test_session_provider_needs_a_data_source(spy):
    router = SecureRouter(prefix="/nodb")

    @router.get("/x", auth=False)
    async def uses_session(db=Depends(router.get_async_session)):
        spy.endpoint += 1

    with client_for(spy, (router, "")) as client:
        answers = [client.get("/nodb/x") for _ in range(2)]
    for answer in answers:
        assert answer.status_code == 500
        assert answer.json()["message"] == "使用SecureRouter.get_async_session,构造函数必须设置 db_config_name"
    assert spy.endpoint == 0


def test_unknown_data_source_answers_500(spy):
    router = SecureRouter(db_config_name=unique("missing"))

    @router.get("/x", auth=False)
    async def uses_session(db=Depends(router.get_async_session)):
        spy.endpoint += 1

    with client_for(spy, (router, "")) as client:
        answer = client.get("/x")
    assert answer.status_code == 500 and answer.json()["message"] == "服务器内部错误"
    assert spy.endpoint == 0


def test_one_session_per_request_closed_afterwards(spy):
    from varnolt_core.services.session_service import SessionService

    router = SecureRouter(db_config_name="Auth")
    sessions = []

    @router.get("/ok", auth=False)
    async def ok(db=Depends(router.get_async_session), again=Depends(router.get_async_session)):
        sessions.append((db, again))
        return (await db.exec(text("select 1"))).scalar_one()

    @router.get("/fail", auth=False)
    async def fail(db=Depends(router.get_async_session)):
        sessions.append((db, db))
        await db.exec(text("select 1"))
        raise RuntimeError("endpoint failed")

    pool = SessionService.get_async_engine("Auth").sync_engine.pool
    with client_for(spy, (router, "")) as client:
        assert client.get("/ok").json() == 1
        assert pool.checkedout() == 0
        assert client.get("/ok").status_code == 200
        assert client.get("/fail").status_code == 500
        assert pool.checkedout() == 0
    first, second, failed = sessions
    assert first[0] is first[1]  # one session per request, however often it is named
    assert first[0] is not second[0]
