"""The current user while the account store cannot be reached (PostgreSQL behind a small TCP
proxy that the scenario stops and starts, and an exhausted pool): a server failure (503 in
the envelope) without the driver's text, never an authentication failure; and so is an
outage met on any other route (another data source, the login)."""

from auth_scenario import auth_entry, run, write_config
from engine_scenario import scratch_pg_database
from support import free_port

OUTAGE = """
    from datetime import timedelta
    from fastapi import Depends
    from fastapi.testclient import TestClient
    from sqlalchemy import text
    from identity_app import *
    from guarded_app import build_app as build_guarded_app
    from support import TcpProxy, account_token
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller

    async def main_session():
        async for db in SessionService.get_async_session("Main"):
            yield db

    app = build_guarded_app((Auth_Controller, ""))

    @app.get("/main")
    async def main_route(db=Depends(main_session)):
        return (await db.execute(text("SELECT 1"))).scalar()

    proxy = TcpProxy({port})
    create_accounts()
    I = IdentityService
    ann = bearer(account_token("ann", tenant_id=1))

    def answer(r):
        body = r.json()
        return [r.status_code, (body.get("name") or "").split(" (")[0], body.get("message"), body.get("error"), r.text]

    with TestClient(app, raise_server_exceptions=False) as c:
        emit(up=answer(c.get("/auth/me", headers=ann)), main_up=c.get("/main").json())
        proxy.stop()
        emit(down=[answer(c.get("/auth/me", headers=ann)) for _ in range(2)])
        # any route: the other data source, the login's and the registration's own lookups
        emit(main_down=answer(c.get("/main")),
             login_down=answer(c.post("/auth/token", data={{"username": "ann", "password": "ann-pw"}})),
             register_down=answer(c.post("/auth/register", json={{"user_name": "dora", "pass_word": "dora-pw"}})))
        # token and claim failures keep their answers during the outage
        emit(expired=answer(c.get("/auth/me", headers=bearer(I.token_encode({{"sub": "ann"}}, timedelta(seconds=-1))))))
        emit(no_sub=answer(c.get("/auth/me", headers=bearer(I.token_encode({{"tenant_id": 1}})))))
        proxy = TcpProxy({port})
        emit(back=answer(c.get("/auth/me", headers=ann)))

        # every connection of the pool held elsewhere: the lookup times out waiting for one
        engine = SessionService.get_auth_async_engine()
        pool = engine.sync_engine.pool
        pool._timeout = 0.5

        async def hold():
            held = []
            for _ in range(pool.size() + pool._max_overflow):
                connection = engine.connect()
                await connection.start()
                held.append(connection)
            return held

        held = c.portal.call(hold)
        emit(exhausted=answer(c.get("/auth/me", headers=ann)))

        async def release():
            for connection in held:
                await connection.close()

        c.portal.call(release)
        emit(released=answer(c.get("/auth/me", headers=ann)))
    proxy.stop()
"""


def test_unreachable_store_is_a_server_failure(root):
    port = free_port()
    with scratch_pg_database("vx_outage") as database:
        entry = auth_entry("postgresql", root, database)
        entry["async_url"] = entry["async_url"].replace("127.0.0.1:5432", f"127.0.0.1:{port}")
        write_config(root, entry, databases=[dict(entry, name="Main")])
        result = run(root, OUTAGE.format(port=port)).check()
    d = result.data
    assert d["up"][0] == 200 and d["main_up"] == 1
    unavailable = [503, "ServiceUnavailable", "服务暂时不可用，请稍后重试", None]
    for down in d["down"] + [d["exhausted"], d["main_down"], d["login_down"], d["register_down"]]:
        assert down[:4] == unavailable, down
        for leak in ("Errno", "Connect", "refused", str(port), "QueuePool", "timed out", "closed"):
            assert leak not in down[4], (leak, down[4])
    assert d["expired"][:3] == [401, "AuthError", "用户token已失效，请重新登录"]
    assert d["no_sub"][:3] == [401, "AuthError", "用户token不合法"]
    assert d["back"][0] == d["released"][0] == 200
    # the log keeps what happened
    failures = [line for line in result.log if "读取当前用户失败，数据库不可用: " in line]
    assert len(failures) == 3
    assert any("QueuePool" in line for line in failures)
    # the other routes' outages are logged by the error mapping, with the driver's text
    logged = {route: [line for line in result.log if f"Exception (http://testserver{route}): " in line]
              for route in ("/main", "/auth/token", "/auth/register")}
    assert all(logged.values()), logged
    assert f"Connect call failed ('127.0.0.1', {port})" in logged["/auth/token"][0]
