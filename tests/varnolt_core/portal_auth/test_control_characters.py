"""Account names with control characters (SQLite and PostgreSQL, the real account
endpoints): registration refuses them with 422; a login or a token naming one is an ordinary
failed login or 401, never the driver's text (PostgreSQL can't compare a text holding NUL)."""

from auth_scenario import auth_entry, run, write_config

NAMES = ["ann\nroot", "ann\troot", "ann\x00", "\x00", "ann\x1b", "ann\x85"]

SCENARIO = """
    NAMES = @NAMES@
    import bcrypt
    from fastapi.testclient import TestClient
    from sqlmodel import Session, func, select
    from guarded_app import build_app, open_stores
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.session_service import SessionService

    open_stores()
    engine = SessionService.get_auth_engine()
    with Session(engine) as session:
        session.add(AuthUser(user_name="ann", pass_word=bcrypt.hashpw(b"ann-pw", bcrypt.gensalt(4)).decode()))
        session.commit()

    def accounts():
        with Session(engine) as session:
            return session.exec(select(func.count()).select_from(AuthUser)).one()

    def seen(answer):
        body = answer.json()
        return [answer.status_code, body["message"], body.get("error"), answer.text]

    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as client:
        emit(register=[seen(client.post("/auth/register", json={"user_name": name, "pass_word": "pw-1"}))
                       for name in NAMES])
        emit(accounts=accounts())
        emit(login=[seen(client.post("/auth/token", data={"username": name, "password": "ann-pw"}))
                    for name in NAMES])
        emit(me=[seen(client.get("/auth/me", headers={"Authorization": "Bearer " + IdentityService.token_encode({"sub": name, "user_id": 1, "created": 0})}))
                 for name in NAMES])
        # the ordinary name still works on the same connections afterwards
        answer = client.post("/auth/token", data={"username": "ann", "password": "ann-pw"})
        token = answer.json()["data"]["token"]
        emit(ann=[answer.status_code,
                  client.get("/auth/me", headers={"Authorization": "Bearer " + token}).json()["data"]["user_name"]])
"""

DRIVER_TEXTS = ["invalid byte sequence", "0x00", "UTF8", "NUL", "SQL", "SELECT"]


def test_names_with_control_characters(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    d = run(root, SCENARIO.replace("@NAMES@", repr(NAMES))).check().data
    for status, message, error, text in d["register"]:
        assert status == 422 and "用户名不能包含控制字符" in text
        assert not any(leak in text for leak in DRIVER_TEXTS)
    assert d["accounts"] == 1
    assert [answer[:3] for answer in d["login"]] == [[401, "登录失败，错误的用户名或密码。", None]] * len(NAMES)
    assert [answer[:3] for answer in d["me"]] == [[401, "用户token不合法", None]] * len(NAMES)
    assert d["ann"] == [200, "ann"]
