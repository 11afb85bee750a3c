"""Two registrations of one new name race: the loser's unique-index error is logged with
its statement but without its bound parameters, so the password hash and the row's
values never reach the log (SQLite and PostgreSQL, the real account endpoint)."""

from auth_scenario import auth_entry, run, write_config

RACE = """
    import bcrypt
    from fastapi.testclient import TestClient
    from sqlalchemy import event
    from sqlmodel import Session
    from guarded_app import build_app
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.session_service import SessionService

    engine = SessionService.get_auth_engine()
    auth_registry.metadata.create_all(engine, tables=[AuthUser.__table__, AuthRule.__table__])
    inserts = []

    # The other registration commits the name between this one's check and its insert.
    @event.listens_for(SessionService.get_auth_async_engine().sync_engine, "before_cursor_execute")
    def race(conn, cursor, statement, parameters, context, executemany):
        if statement.lstrip().upper().startswith("INSERT INTO AUTH_USER") and not inserts:
            inserts.append([str(value) for value in parameters])
            with Session(engine) as session:
                session.add(AuthUser(user_name="rc0", pass_word="winner-hash-value", tenant_id=1))
                session.commit()

    with TestClient(build_app((Auth_Controller, "")), raise_server_exceptions=False) as client:
        lost = client.post("/auth/register", json={"user_name": "rc0", "pass_word": "rc0-clear-password"})
        emit(lost=[lost.status_code, lost.json()["name"].split(" (")[0], lost.json()["message"]],
             answer=lost.text, inserted=inserts[0])
"""


def test_the_losing_insert_is_logged_without_parameters(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    result = run(root, RACE).check()
    d = result.data
    assert d["lost"] == [500, "IntegrityError", "数据库内部错误,不允许重复数据"]
    hashed = next(value for value in d["inserted"] if value.startswith("$2b$"))
    logged = [line for line in result.log if line.startswith("Ambervale:ERROR  : IntegrityError (http://testserver/auth/register): ")]
    assert len(logged) == 1, result.stderr
    # the statement stays; the values it was given do not
    assert "[SQL: INSERT INTO auth_user" in result.stderr
    assert "[SQL parameters hidden due to hide_parameters=True]" in result.stderr
    for value in (hashed, hashed[:20], "rc0-clear-password", "winner-hash-value"):
        assert value not in result.stderr and value not in d["answer"], value
