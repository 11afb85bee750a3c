"""Which account a name and a token stand for (SQLite and PostgreSQL, the real account
endpoints): registration refuses a name the policy grants roles to (a configured
administrator, or a name whose role links outlived its account), and a token stands for
the account it was issued to, not for a later account of the same name."""

import pytest

from auth_scenario import auth_entry, run, write_config

RESERVED = """
    from fastapi.testclient import TestClient
    from sqlalchemy import text
    from sqlmodel import Session, func, select
    from guarded_app import build_app, open_stores
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.session_service import SessionService

    open_stores()
    engine = SessionService.get_auth_engine()
    with engine.begin() as conn:
        # written behind the service's back: no process has loaded these links
        conn.execute(text("INSERT INTO auth_rule (ptype, v0, v1, v2) VALUES "
                          "('g', 'user::gone', 'role::sales', NULL), ('g', 'role::team', 'role::sales', NULL), "
                          "('g', 'user::x', 'role::ops', NULL), ('p', 'role::clerk', 'orders', 'read')"))

    def accounts():
        with Session(engine) as session:
            return sorted(session.exec(select(AuthUser.user_name)).all())

    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as client:
        for name in @NAMES@:
            answer = client.post("/auth/register", json={"user_name": name, "pass_word": "pw-" + name})
            emit(**{name: [answer.status_code, answer.json()["message"], answer.json().get("error")]})
    emit(accounts=accounts())
"""

# name -> refused? ("root" and "ops" are configured administrators; "gone" has a stored link)
NAMES = {"root": True, "ops": True, "gone": True, "team": False, "sales": False, "clerk": False, "x2": False,
         "Root2": False}


def test_registration_refuses_names_the_policy_grants_roles_to(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database), admin_users=["root", "ops"], admin_roles=["admin"])
    d = run(root, RESERVED.replace("@NAMES@", repr(list(NAMES)))).check().data
    for name, refused in NAMES.items():
        if refused:  # the answer of a taken name, and nothing stored
            assert d[name] == [500, "注册失败！", f"用户名'{name}'已被占用"], name
        else:
            assert d[name][:2] == [200, f"用户 {name} 注册成功"], name
    assert d["accounts"] == sorted(name for name, refused in NAMES.items() if not refused)


REUSED = """
    from fastapi.testclient import TestClient
    from sqlalchemy import text
    from guarded_app import build_app, open_stores
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.session_service import SessionService

    open_stores()
    engine = SessionService.get_auth_engine()

    def user_id(name):
        with engine.connect() as conn:
            return conn.execute(text("SELECT user_id FROM auth_user WHERE user_name = :n"), {"n": name}).scalar()

    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as client:
        def login(name, password):
            return {"Authorization": "Bearer " + client.post(
                "/auth/token", data={"username": name, "password": password}).json()["data"]["token"]}

        def me(headers):
            answer = client.get("/auth/me", headers=headers)
            return [answer.status_code, answer.json()["message"], (answer.json().get("data") or {}).get("user_name")]

        client.post("/auth/register", json={"user_name": "eve", "pass_word": "first-pw"})
        first = login("eve", "first-pw")
        first_id = user_id("eve")
        emit(first=me(first))
        # the account is removed; its name is free, and registered by someone else
        with engine.begin() as conn:
            conn.execute(text("DELETE FROM auth_user WHERE user_name = 'eve'"))
        emit(removed=me(first))
        answer = client.post("/auth/register", json={"user_name": "eve", "pass_word": "second-pw"})
        emit(registered=answer.status_code, same_id=user_id("eve") == first_id)
        emit(old_token=me(first))
        second = login("eve", "second-pw")
        emit(new_token=me(second))
        # logout, refresh and a password change leave a token valid until it expires
        emit(logout=client.post("/auth/logout", headers=second).status_code,
             refresh=client.post("/auth/refresh", headers=second).json()["data"],
             password=client.patch("/auth/password", headers=second,
                                   json={"old_password": "second-pw", "new_password": "third-pw"}).status_code)
        emit(after=me(second), old_after=me(first))
        claims = IdentityService.token_decode(second["Authorization"][7:])
        emit(claims=sorted(claims))
"""


def test_a_token_stands_for_the_account_it_was_issued_to(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    d = run(root, REUSED).check().data
    assert d["first"] == [200, None, "eve"]
    refused = [401, "用户token不合法", None]
    assert d["removed"] == refused
    assert d["registered"] == 200
    if backend == "sqlite":
        assert d["same_id"], "SQLite gives the removed row's id to the next account"
    # the newcomer's name, maybe its id: not the account the old token was issued to
    assert d["old_token"] == refused
    assert d["new_token"] == [200, None, "eve"]
    assert (d["logout"], d["refresh"], d["password"]) == (200, None, 200)
    assert d["after"] == [200, None, "eve"] and d["old_after"] == refused
    assert d["claims"] == ["created", "exp", "sub", "tenant", "tenant_id", "user_id"]
