"""The account endpoints under "/auth", through a real application on SQLite."""
import inspect
from concurrent.futures import ThreadPoolExecutor

import pytest
from fastapi import Security
from fastapi.testclient import TestClient
from sqlalchemy import func, select

from guarded_app import HeldBcrypt, build_app, login, new_user, register, stores, unique
from varnolt_core._testing.interop_probe import offload_pool
from varnolt_core.services import identity_service
from varnolt_core.portal_auth.controller_table import auth as auth_module
from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
from varnolt_core.portal_auth.entity_table.auth_user import AuthUser, AuthUserResponse
from varnolt_core.services.identity_service import IdentityService
from varnolt_core.services.session_service import SessionService


@pytest.fixture(scope="module", autouse=True)
def opened_stores():
    with stores():
        yield


@pytest.fixture
def client():
    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as c:
        yield c


def account_count() -> int:
    with SessionService.get_engine("Auth").connect() as conn:
        return conn.execute(select(func.count()).select_from(AuthUser)).scalar_one()


def stored_hash(name: str) -> str:
    with SessionService.get_engine("Auth").connect() as conn:
        return conn.execute(select(AuthUser.pass_word).where(AuthUser.user_name == name)).scalar_one()


def test_router_and_route_table():
    assert Auth_Controller.prefix == "/auth"
    assert Auth_Controller.tags == ["鉴权 - 登录、注册"]
    assert Auth_Controller.db_config == "Auth"
    assert (Auth_Controller.default_role, Auth_Controller.auth_role, Auth_Controller.auth_obj,
            Auth_Controller.auth_act) == (None, None, None, None)
    assert Auth_Controller.data_rules == []
    table = [(r.path, sorted(r.methods), r.summary, r.endpoint.__name__,
              [d.dependency == IdentityService.get_current_user for d in r.dependencies])
             for r in Auth_Controller.routes]
    assert table == [
        ("/auth/register", ["POST"], "注册用户", "auth_register", []),
        ("/auth/token", ["POST"], "用户登录 - OAuth2PasswordRequestForm", "auth_token", []),
        ("/auth/logout", ["POST"], "用户登出", "auth_logout", [True]),
        ("/auth/refresh", ["POST"], "刷新Token", "auth_refresh", [True]),
        ("/auth/me", ["GET"], "当前用户信息", "auth_me", [True]),
        ("/auth/password", ["PATCH"], "修改密码", "auth_me_password", [True]),
    ]


@pytest.mark.parametrize("name, params", [
    ("auth_register", ["register_model", "db"]),
    ("auth_token", ["request", "form_data", "db"]),
    ("auth_logout", []),
    ("auth_refresh", []),
    ("auth_me", ["current_user"]),
    ("auth_me_password", ["password_model", "db", "current_user"]),
])
def test_endpoints_are_inspectable_coroutine_functions(name, params):
    endpoint = getattr(auth_module, name)
    assert inspect.iscoroutinefunction(endpoint)
    signature = inspect.signature(endpoint)
    assert list(signature.parameters) == params
    for parameter in signature.parameters.values():
        if parameter.name == "db":
            assert parameter.default.dependency == Auth_Controller.get_async_session
        if parameter.name == "current_user":
            assert parameter.annotation is AuthUserResponse
            assert parameter.default.dependency == IdentityService.get_current_user
    with pytest.raises(TypeError):
        endpoint(*range(len(params) + 1))


def test_register_stores_the_hash_and_answers_the_account(client):
    name = unique("new")
    before = account_count()
    answer = client.post("/auth/register", json={"user_name": name, "pass_word": "clear-pw"})
    assert answer.status_code == 200
    body = answer.json()
    assert (body["name"], body["message"]) == ("AuthRegister", f"用户 {name} 注册成功")
    assert body["data"]["user_name"] == name and "pass_word" not in body["data"]
    assert account_count() == before + 1
    hashed = stored_hash(name)
    assert hashed != "clear-pw" and hashed.startswith("$2")
    assert IdentityService.verify_password("clear-pw", hashed)


def test_register_a_taken_name(client):
    name = unique("taken")
    register(client, name)
    before, first_hash = account_count(), stored_hash(name)
    answer = client.post("/auth/register", json={"user_name": name, "pass_word": "other"})
    assert answer.status_code == 500
    body = answer.json()
    assert body["name"].startswith("ServiceError (")
    assert (body["message"], body["error"]) == ("注册失败！", f"用户名'{name}'已被占用")
    assert account_count() == before
    assert stored_hash(name) == first_hash


def test_token_envelope_tells_the_tenancy_switch(client):
    name = unique("login")
    register(client, name)
    answer = client.post("/auth/token", data={"username": name, "password": "secret-pw"})
    body = answer.json()
    assert answer.status_code == 200
    assert (body["name"], body["message"], body["data"]["tenant"]) == ("auth_token", "登录成功", "未启用")
    assert IdentityService.token_decode(body["data"]["token"])["sub"] == name


@pytest.mark.parametrize("referer, bare", [
    ("http://127.0.0.1:8000/docs", True),
    ("http://127.0.0.1:8000/redoc", True),
    ("http://example.org/mydocs", True),     # any value that merely ends with "docs"
    ("http://127.0.0.1:8000/docs/", False),
    ("http://127.0.0.1:8000/docs?x=1", False),
    ("http://127.0.0.1:8000/DOCS", False),
    ("", False),
    (None, False),
])
def test_token_answer_by_referer(client, referer, bare):
    name = unique("ref")
    register(client, name)
    headers = {} if referer is None else {"Referer": referer}
    body = client.post("/auth/token", data={"username": name, "password": "secret-pw"}, headers=headers).json()
    if bare:
        assert set(body) == {"access_token", "token_type"} and body["token_type"] == "Bearer"
        token = body["access_token"]
    else:
        assert body["message"] == "登录成功"
        token = body["data"]["token"]
    assert IdentityService.token_decode(token)["sub"] == name


def test_token_with_a_wrong_password(client):
    name = unique("wrong")
    register(client, name)
    answer = client.post("/auth/token", data={"username": name, "password": "nope"})
    assert answer.status_code == 401 and answer.json()["message"] == "登录失败，错误的用户名或密码。"


@pytest.mark.parametrize("path, message", [("/auth/logout", "用户登出成功"), ("/auth/refresh", "刷新Token成功")])
def test_logout_and_refresh(client, path, message):
    assert client.post(path).status_code == 401
    _, auth = new_user(client)
    body = client.post(path, headers=auth).json()
    assert (body["code"], body["message"], body["data"]) == (200, message, None)


def test_me_answers_the_account_the_guard_produced_once():
    runs = []

    async def current_user(token=Security(IdentityService.oauth2_scheme)):
        runs.append(token)
        return AuthUserResponse(user_id=-1, user_name=f"made-up-{len(runs)}")

    app = build_app((Auth_Controller, ""))
    app.dependency_overrides[IdentityService.get_current_user] = current_user
    with TestClient(app) as client:
        # a token the real dependency would refuse: both places must use the override
        body = client.get("/auth/me", headers={"Authorization": "Bearer anything"}).json()
    assert runs == ["anything"]
    assert body["data"]["user_name"] == "made-up-1"


def test_me_with_a_real_login(client):
    name, auth = new_user(client)
    assert client.get("/auth/me").status_code == 401
    body = client.get("/auth/me", headers=auth).json()
    assert body["data"]["user_name"] == name and "pass_word" not in body["data"]


def test_password_change(client):
    name, auth = new_user(client)
    wrong = client.patch("/auth/password", headers=auth, json={"old_password": "bad", "new_password": "x2"})
    assert wrong.status_code == 401 and wrong.json()["message"] == "原始密码不正确"
    answer = client.patch("/auth/password", headers=auth, json={"old_password": "secret-pw", "new_password": "new-pw"})
    assert answer.status_code == 200
    assert (answer.json()["message"], answer.json()["data"]) == ("修改密码成功", None)
    assert IdentityService.verify_password("new-pw", stored_hash(name))
    assert client.post("/auth/token", data={"username": name, "password": "secret-pw"}).status_code == 401
    login(client, name, "new-pw")
    assert client.patch("/auth/password", json={"old_password": "a", "new_password": "b"}).status_code == 401


@pytest.mark.parametrize("new_password", ["", "   ", "\t\n"])
def test_password_change_to_a_blank_password_is_refused(client, new_password):
    name, auth = new_user(client)
    before = stored_hash(name)
    answer = client.patch("/auth/password", headers=auth,
                          json={"old_password": "secret-pw", "new_password": new_password})
    assert answer.status_code == 422
    assert answer.json()["code"] == 422 and answer.json()["name"].startswith("RequestValidationError")
    assert "密码不能为空白" in answer.text
    # nothing changed: the old password still logs in
    assert stored_hash(name) == before
    login(client, name, "secret-pw")


@pytest.mark.parametrize("body", [
    {"user_name": " ", "pass_word": ""},
    {"user_name": "\t  ", "pass_word": "secret-pw"},
    {"user_name": "blank-password", "pass_word": ""},
])
def test_register_refuses_a_blank_name_or_an_empty_password(client, body):
    before = account_count()
    answer = client.post("/auth/register", json=body)
    assert answer.status_code == 422
    assert answer.json()["code"] == 422 and answer.json()["name"].startswith("RequestValidationError")
    assert account_count() == before


@pytest.mark.parametrize("operation", ["register", "login", "password"])
def test_hashing_waits_for_the_bounded_pool_while_other_requests_are_served(client, monkeypatch, operation):
    bound = offload_pool()._max_workers
    name, auth = new_user(client)
    held = HeldBcrypt(bound)
    monkeypatch.setattr(identity_service, "bcrypt", held)
    calls = {
        "register": lambda: client.post("/auth/register", json={"user_name": unique("flood"), "pass_word": "pw"}),
        "login": lambda: client.post("/auth/token", data={"username": name, "password": "secret-pw"}),
        "password": lambda: client.patch("/auth/password", headers=auth,
                                         json={"old_password": "wrong", "new_password": "x"}),
    }
    many = bound + 2
    with ThreadPoolExecutor(many + 1) as requests:
        try:
            pending = [requests.submit(calls[operation]) for _ in range(many)]
            assert held.full.wait(60), "the hashes never filled the pool"
            # every pool thread is held in bcrypt: the event loop still answers
            me = requests.submit(client.get, "/auth/me", headers=auth).result(timeout=60)
            assert me.status_code == 200 and me.json()["data"]["user_name"] == name
            assert held.running == bound  # the other calls wait in the queue
        finally:
            held.release.set()
        statuses = [p.result(timeout=120).status_code for p in pending]
    assert statuses == [{"register": 200, "login": 200, "password": 401}[operation]] * many
    assert held.most == bound
    assert held.threads and all(t.startswith("varnolt-cpu") for t in held.threads)
