"""A flood of account requests larger than the "Auth" connection pool, with every password
hash held (SQLite and PostgreSQL, the real account endpoints): requests waiting for a hash
hold no database connection, so other requests keep being served meanwhile."""

import pytest

from auth_scenario import auth_entry, run, write_config

POOL = {"pool_size": 2, "max_overflow": 0, "pool_timeout": 3}

FLOOD = """
    import bcrypt, httpx
    from sqlmodel import Session
    from guarded_app import HeldBcrypt, build_app, open_stores
    from support import account_token
    from varnolt_core._testing.interop_probe import offload_pool
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services import identity_service
    from varnolt_core.services.session_service import SessionService

    open_stores()
    with Session(SessionService.get_auth_engine()) as session:
        session.add(AuthUser(user_name="ann", pass_word=bcrypt.hashpw(b"ann-pw", bcrypt.gensalt(4)).decode()))
        session.commit()
    pool = SessionService.get_auth_async_engine().pool
    workers = offload_pool()
    bound = workers._max_workers
    many = bound + pool.size() + 2
    app = build_app((Auth_Controller, ""))
    auth = {{"Authorization": "Bearer " + account_token("ann")}}

    async def main():
        async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app, raise_app_exceptions=False), base_url="http://auth.test") as c:
            calls = {{
                "login": lambda i: c.post("/auth/token", data={{"username": "ann", "password": "wrong"}}),
                "password": lambda i: c.patch("/auth/password", headers=auth,
                                              json={{"old_password": "wrong", "new_password": "new-pw"}}),
                "register": lambda i: c.post("/auth/register", json={{"user_name": f"flood{{i}}", "pass_word": "pw"}}),
            }}
            held = HeldBcrypt(bound)
            identity_service.bcrypt = held
            flood = [asyncio.ensure_future(calls["{operation}"](i)) for i in range(many)]
            try:
                # every request reaches the hashing pool: `bound` hashes run, the others queue
                for _ in range(1000):
                    if held.running == bound and workers._work_queue.qsize() == many - bound:
                        break
                    await asyncio.sleep(0.01)
                emit(flood=[many, pool.size(), held.running, workers._work_queue.qsize(), pool.checkedout()])
                me = [await c.get("/auth/me", headers=auth) for _ in range(5)]
                emit(me=[[r.status_code, (r.json().get("data") or {{}}).get("user_name")] for r in me],
                     held=[held.running, workers._work_queue.qsize()])
            finally:
                held.release.set()
            answers = await asyncio.gather(*flood)
            emit(answers=sorted({{(r.status_code, r.json()["message"]) for r in answers}}))
    asyncio.run(main())
"""


@pytest.mark.parametrize("operation, answer", [
    ("login", [401, "登录失败，错误的用户名或密码。"]),
    ("password", [401, "原始密码不正确"]),
    ("register", [200, None]),
])
def test_requests_waiting_for_a_hash_hold_no_connection(root, backend, pg_database, operation, answer):
    write_config(root, dict(auth_entry(backend, root, pg_database), **POOL))
    d = run(root, FLOOD.format(operation=operation)).check().data
    many, size, running, queued, checked_out = d["flood"]
    assert size == POOL["pool_size"] and many > size
    # the whole flood waits for its hashes, and not one of them holds a connection
    assert (running + queued, checked_out) == (many, 0)
    # other requests are served meanwhile, the hashes still held
    assert d["me"] == [[200, "ann"]] * 5
    assert d["held"] == [running, queued]
    if answer[1] is None:  # registration answers "用户 flood<i> 注册成功"
        assert [status for status, _ in d["answers"]] == [200] * many
    else:
        assert d["answers"] == [answer]
