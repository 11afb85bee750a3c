"""Registration with tenancy on: an account name is unique over all tenants, so a name held
in another tenant is taken (SQLite and PostgreSQL, the real account endpoints)."""

from auth_scenario import auth_entry, run, write_config

REGISTER = """
    import bcrypt
    from fastapi.testclient import TestClient
    from sqlmodel import Session, select
    from guarded_app import build_app
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.session_service import SessionService

    engine = SessionService.get_auth_engine()
    auth_registry.metadata.create_all(engine, tables=[AuthUser.__table__, AuthRule.__table__])
    with Session(engine) as session:
        session.add(AuthUser(user_name="bob", pass_word=bcrypt.hashpw(b"bob-pw", bcrypt.gensalt(4)).decode(),
                             tenant_id=2))
        session.commit()

    def rows():
        with Session(engine) as session:
            return [[r.user_name, r.tenant_id, r.create_by]
                    for r in session.exec(select(AuthUser).order_by(AuthUser.user_id)).all()]

    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as client:
        taken = client.post("/auth/register", json={"user_name": "bob", "pass_word": "other-pw"})
        emit(taken=[taken.status_code, taken.json()["name"], taken.json()["message"], taken.json()["error"]])
        fresh = client.post("/auth/register", json={"user_name": "cleo", "pass_word": "cleo-pw"})
        emit(fresh=[fresh.status_code, fresh.json()["message"]])
        again = client.post("/auth/register", json={"user_name": "cleo", "pass_word": "x"})
        emit(again=[again.status_code, again.json()["error"]])
    emit(rows=rows())
"""


def test_a_name_taken_in_another_tenant_is_taken(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database), tenant_enabled=True)
    d = run(root, REGISTER).check().data
    status, name, message, error = d["taken"]
    assert (status, message, error) == (500, "注册失败！", "用户名'bob'已被占用")
    assert name.startswith("ServiceError (")
    assert d["fresh"] == [200, "用户 cleo 注册成功"]
    assert d["again"] == [500, "用户名'cleo'已被占用"]
    # the new account is stamped with the registration user and the default tenant
    assert d["rows"] == [["bob", 2, None], ["cleo", 1, "用户注册"]]
