"""IdentityService through a real web application on the "Auth" data source (SQLite and
PostgreSQL): the current-user dependency, login, password change, the registration race
and a slow login beside other requests."""

import pytest

from auth_scenario import SECRET, auth_entry, run, write_config

CURRENT_USER = """
    from datetime import timedelta
    import jwt
    from sqlalchemy import text
    from identity_app import *
    from support import account_token

    create_accounts()
    app = build_app()
    statements = Statements()
    I = IdentityService
    ann_token = account_token("ann")
    bob_id = account("bob").user_id

    async def main():
        async with client(app) as c:
            async def me(headers):
                before, bodies = statements.count, app.state.bodies
                r = await c.get("/me", headers=headers)
                return [r.status_code, r.json(), statements.count - before, app.state.bodies - bodies]

            emit(valid=await me(bearer(account_token("ann", tenant_id=1))))
            emit(null_active=await me(bearer(account_token("bob", tenant_id=2))))
            emit(unknown=await me(bearer(account_token("zoe"))))
            emit(inactive=await me(bearer(account_token("carl", tenant_id=1))))
            emit(other_tenant=await me(bearer(account_token("ann", tenant_id=2, tenant_enabled=True))))
            emit(own_tenant=await me(bearer(account_token("ann", tenant_id=1, tenant_enabled=True))))
            emit(no_tenant=await me(bearer(account_token("ann", tenant_id=None, tenant_enabled=True))))
            emit(text_tenant=await me(bearer(account_token("ann", tenant_id="1"))))
            emit(huge_tenant=await me(bearer(account_token("ann", tenant_id=10 ** 30,
                                                             tenant_enabled=True))))
            emit(no_sub=await me(bearer(I.token_encode({"tenant_id": 1}))))
            # a token without the account claims (as issued before they existed), and ones
            # whose claims name another account of that name
            emit(name_only=await me(bearer(I.token_encode({"sub": "ann", "tenant_id": 1}))))
            emit(no_created=await me(bearer(I.token_encode({"sub": "ann", "tenant_id": 1, "user_id": 1}))))
            emit(other_id=await me(bearer(account_token("ann", user_id=bob_id))))
            emit(other_creation=await me(bearer(account_token("ann", created=I.token_decode(ann_token)["created"] + 1))))
            emit(null_sub=await me(bearer(I.token_encode({"sub": None}))))
            emit(numeric_sub=await me(bearer(I.token_encode({"sub": 5}))))
            emit(expired=await me(bearer(I.token_encode({"sub": "ann"}, timedelta(seconds=-1)))))
            emit(other_key=await me(bearer(jwt.encode({"sub": "ann"}, "another-key-0123456789abcdef0123", algorithm="HS256"))))
            emit(missing=await me({}))
            emit(basic=await me({"Authorization": "Basic YW5uOmFubi1wdw=="}))

            # a database failure: the details keep the driver's text but never the statement
            engine = SessionService.get_auth_engine()
            with engine.begin() as conn:
                conn.execute(text("ALTER TABLE auth_user RENAME TO auth_user_moved"))
            emit(broken=await me(bearer(ann_token)))
            with engine.begin() as conn:
                conn.execute(text("ALTER TABLE auth_user_moved RENAME TO auth_user"))
            emit(restored=(await me(bearer(ann_token)))[0])
    asyncio.run(main())
"""


def refused(message, error=None):
    return [401, {"code": 401, "name": "AuthError (http://auth.test/me)", "message": message, "error": error}]


def test_current_user_dependency(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    result = run(root, CURRENT_USER).check()
    d, run_log, stderr = result.data, result.log, result.stderr

    status, body, statements, bodies = d["valid"]
    assert status == 200 and statements == 1 and bodies == 1  # named twice, run once
    assert body["context"] == ["ann", None]  # tenancy off by configuration
    user = body["user"]
    assert (user["user_name"], user["is_active"], user["tenant_id"]) == ("ann", True, 1)
    assert "pass_word" not in user and isinstance(user["user_id"], int)

    assert d["null_active"][0] == 200 and d["null_active"][1]["user"]["is_active"] is None
    assert d["own_tenant"][0] == 200 and d["own_tenant"][1]["context"] == ["ann", 1]

    invalid = refused("用户token不合法")
    for case in ("unknown", "inactive", "other_tenant", "other_id", "other_creation"):
        assert d[case][:2] == invalid, case
        assert d[case][2] == 1 and d[case][3] == 0, case  # the one lookup the request makes anyway
    for case in ("no_sub", "name_only", "no_created"):
        assert d[case][:2] == invalid and d[case][2:] == [0, 0], case

    # whatever went wrong inside (the tenant rules refuse a missing tenant id, the context a
    # text one, the driver a number no column holds): the standard answer without details,
    # the reason in the DEBUG log
    log = stderr
    assert d["no_tenant"][:3] == [*invalid, 0]
    assert "tenant_id = null" in log
    assert d["text_tenant"][:3] == [*invalid, 0]
    assert d["huge_tenant"][:2] == invalid
    assert log.count("Ambervale:DEBUG  : 用户token校验失败: ") == 4
    assert "用户token校验失败: TypeError: " in log
    assert "too large" in log or "out of" in log
    for leak in ("[SQL:", "SELECT", "[parameters:"):
        assert leak not in log, leak

    expired = refused("用户token已失效，请重新登录")
    # PyJWT (2.10 and later) refuses a "sub" that is not text, null included
    for case in ("numeric_sub", "null_sub", "expired", "other_key"):
        assert d[case][:2] == expired and d[case][2:] == [0, 0], case

    for case in ("missing", "basic"):
        status, body, statements, bodies = d[case]
        assert (status, body["name"], body["message"], statements, bodies) == (
            401, "HTTPException (http://auth.test/me)", "请求异常", 0, 0), case

    status, body, _, bodies = d["broken"]
    assert (status, body, bodies) == (*invalid, 0)
    # the log keeps the driver's own message, never the statement
    (line,) = [line for line in run_log if "auth_user" in line]
    for leak in ("[SQL:", "SELECT", "[parameters:", "ann"):
        assert leak not in line, leak
    assert d["restored"] == 200


LOGIN = """
    from datetime import datetime, timedelta
    import jwt
    from sqlalchemy import text
    from identity_app import *
    from support import account_claims

    TENANCY = {tenancy}
    # with tenancy off every account is tenant-less, as registration writes it then
    create_accounts([(n, p, a, t if TENANCY else None) for n, p, a, t in USERS])
    app = build_app()
    I = IdentityService

    async def main():
        async with client(app) as c:
            async def login(name, password):
                r = await c.post("/token", json={{"user_name": name, "pass_word": password}})
                return [r.status_code, r.json()]

            emit(unknown=await login("zoe", "ann-pw"), wrong=await login("ann", "nope"),
                 long=await login("ann", "ann-pw" + "x" * 70),
                 inactive_wrong=await login("carl", "nope"), inactive=await login("carl", "carl-pw"))
            emit(carl_login=account("carl").last_login)

            start = datetime.utcnow().replace(microsecond=0)
            status, body = await login("bob", "bob-pw")
            end = datetime.utcnow()
            token = body["token"]
            claims = jwt.decode(token, I.TOKEN_SECRET_KEY, algorithms=["HS256"])
            stored = account("bob")
            emit(bob=[status, list(claims), claims["sub"], claims["tenant"], claims["tenant_id"],
                      start <= stored.last_login <= end])
            emit(bob_account=[claims["user_id"], claims["created"], account_claims(stored)])
            emit(exp_offset=claims["exp"] - int((start - datetime(1970, 1, 1)).total_seconds()))
            r = await c.get("/me", headers=bearer(token))
            emit(me=[r.status_code, r.json()["user"]["user_name"]])

            # password change through the route: wrong old password, then success
            old_hash = account("bob").pass_word
            r = await c.patch("/password", headers=bearer(token), json={{"old_password": "nope", "new_password": "x"}})
            emit(wrong_old=[r.status_code, r.json()["name"], r.json()["message"], r.json()["error"],
                            account("bob").pass_word == old_hash])
            r = await c.patch("/password", headers=bearer(token), json={{"old_password": "bob-pw", "new_password": "bob-pw"}})
            new_hash = account("bob").pass_word
            emit(changed=[r.status_code, r.json(), new_hash != old_hash, new_hash.startswith("$2b$12$"),
                          I.verify_password("bob-pw", new_hash)])
            r = await c.patch("/password", headers=bearer(token), json={{"old_password": "bob-pw", "new_password": "b" * 73}})
            emit(too_long=[r.status_code, "72" in str(r.json()["error"]), account("bob").pass_word == new_hash])
            emit(after_change=await login("bob", "bob-pw"))

            engine = SessionService.get_auth_engine()
            with engine.begin() as conn:
                conn.execute(text("ALTER TABLE auth_user RENAME TO auth_user_moved"))
            emit(broken=await login("ann", "ann-pw"))
            with engine.begin() as conn:
                conn.execute(text("ALTER TABLE auth_user_moved RENAME TO auth_user"))
    asyncio.run(main())
"""


def login_refused(message, error=None):
    return [401, {"code": 401, "name": "LoginError (http://auth.test/token)", "message": message, "error": error}]


@pytest.mark.parametrize("tenancy", [False, True], ids=["tenancy-off", "tenancy-on"])
def test_login_and_password_change(root, backend, pg_database, tenancy):
    write_config(root, auth_entry(backend, root, pg_database), expire_minutes=45, tenant_enabled=tenancy)
    result = run(root, LOGIN.format(tenancy=tenancy)).check()
    d = result.data

    wrong = login_refused("登录失败，错误的用户名或密码。")
    for case in ("unknown", "wrong", "long", "inactive_wrong"):
        assert d[case] == wrong, case
    assert d["inactive"] == login_refused("登录失败，账户未激活或被锁定。")
    assert d["carl_login"] is None

    status, keys, sub, tenant, tenant_id, stamped = d["bob"]
    assert status == 200 and keys == ["sub", "tenant", "tenant_id", "user_id", "created", "exp"]
    # the account the token stands for: its id and creation time as stored
    user_id, created, stored = d["bob_account"]
    assert isinstance(user_id, int) and isinstance(created, int)
    assert {"user_id": user_id, "created": created} == stored
    assert (sub, tenant, tenant_id) == ("bob", tenancy, 2 if tenancy else None)
    assert stamped, "last_login is the committed UTC time of the login"
    assert 45 * 60 <= d["exp_offset"] <= 45 * 60 + 5
    assert d["me"] == [200, "bob"]

    assert d["wrong_old"] == [401, "AuthError (http://auth.test/password)", "原始密码不正确", None, True]
    assert d["changed"] == [200, {"result": None}, True, True, True]
    assert d["too_long"] == [422, True, True]
    assert d["after_change"][0] == 200

    # an internal failure: the standard answer, the driver's message in the DEBUG log only
    assert d["broken"] == login_refused("登录失败")
    (line,) = [line for line in result.log if line.startswith("Ambervale:DEBUG  : 登录失败: ")]
    assert "auth_user" in line
    for leak in ("[SQL:", "SELECT", "[parameters:", "ann-pw"):
        assert leak not in line, leak


RACE = """
    from identity_app import *

    create_accounts(users=[])
    arrived = []
    both_looked = asyncio.Event()

    async def gate():
        # both registrations have looked the name up before either writes
        arrived.append(1)
        if len(arrived) == 2:
            both_looked.set()
        await asyncio.wait_for(both_looked.wait(), 30)

    app = build_app(register_gate=gate)

    async def main():
        async with client(app) as c:
            body = {"user_name": "dora", "pass_word": "dora-pw"}
            answers = await asyncio.gather(c.post("/register", json=body), c.post("/register", json=body))
        emit(statuses=sorted(r.status_code for r in answers))
        failed = [r.json() for r in answers if r.status_code != 200][0]
        emit(failed=[failed["name"], failed["message"], str(failed["error"])])
        emit(rows=account_count("dora"))
        row = account("dora")
        emit(stored=[row.pass_word.startswith("$2b$"), row.create_by, row.tenant_id, row.is_active])

        async with client(build_app()) as c:
            again = await c.post("/register", json={"user_name": "dora", "pass_word": "x"})
            emit(again=[again.status_code, again.json()["message"], again.json()["error"]])
            long = await c.post("/register", json={"user_name": "eve", "pass_word": "e" * 73})
            emit(long=[long.status_code, "72" in str(long.json()["error"]), account_count("eve")])
    asyncio.run(main())
"""


def test_duplicate_registration_race_leaves_one_row(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    d = run(root, RACE).check().data
    assert d["statuses"] == [200, 500]
    name, message, error = d["failed"]
    assert name == "IntegrityError (http://auth.test/register)"
    assert message == "数据库内部错误,不允许重复数据"
    for leak in ("[SQL:", "INSERT", "$2b$", "[parameters:"):
        assert leak not in error, leak
    assert d["rows"] == 1
    assert d["stored"] == [True, "用户注册", None, True]  # tenancy off: no tenant
    assert d["again"] == [500, "注册失败！", "用户名'dora'已被占用"]
    assert d["long"] == [422, True, 0]


SLOW_LOGIN = """
    import time
    from identity_app import *
    import varnolt_core.services.identity_service as module

    if {inline}:
        async def inline(func, *args):  # what running bcrypt on the event loop would do
            return func(*args)
        module.offload = inline

    # the real default cost: about a quarter of a second per check
    engine = SessionService.get_auth_engine()
    auth_registry.metadata.create_all(engine, tables=[AuthUser.__table__])
    with Session(engine) as session:
        session.add(AuthUser(user_name="ann", pass_word=IdentityService.hash_password("ann-pw")))
        session.commit()
    app = build_app()

    async def main():
        async with client(app) as c:
            await c.get("/ping")
            done = asyncio.Event()
            started = time.perf_counter()

            async def slow_login():
                r = await c.post("/token", json={{"user_name": "ann", "pass_word": "ann-pw"}})
                done.set()
                return r.status_code, time.perf_counter() - started

            async def pings():
                # the longest stretch between two answered pings (each a full request)
                answered = [time.perf_counter()]
                while not done.is_set():
                    await c.get("/ping")
                    answered.append(time.perf_counter())
                    await asyncio.sleep(0.005)
                return [b - a for a, b in zip(answered, answered[1:])]

            (status, took), gaps = await asyncio.gather(slow_login(), pings())
        emit(status=status, took=took, pings=len(gaps), worst=max(gaps))
    asyncio.run(main())
"""


@pytest.mark.parametrize("inline", [False, True], ids=["worker-thread", "control-on-loop"])
def test_slow_login_does_not_delay_other_requests(root, inline):
    write_config(root, auth_entry("sqlite", root, None))
    d = run(root, SLOW_LOGIN.format(inline=inline)).check().data
    assert d["status"] == 200
    assert d["took"] >= 0.15  # one bcrypt check at the default cost
    if inline:
        # the control shows the measurement would catch a blocked loop
        assert d["worst"] >= 0.15
    else:
        # other requests kept being answered while the password was checked: no gap near the
        # login's own time (a blocked loop's, as the control shows), which grows with the
        # machine's load as the check does
        assert d["pings"] >= 5 and d["worst"] < d["took"] / 2, d


CALLER_TRANSACTION = """
    from sqlmodel.ext.asyncio.session import AsyncSession
    from identity_app import *
    from support import account_token

    create_accounts()
    I = IdentityService
    engine = SessionService.get_auth_async_engine()
    token = account_token("ann")
    ann = AuthUserResponse(user_name="ann")
    calls = {
        "login": lambda db: I.login(db=db, auth_login=AuthLogin(user_name="ann", pass_word="nope")),
        "current_user": lambda db: I.get_current_user(token, db),
        "password": lambda db: I.modify_password(db, password_model=AuthPassword(old_password="nope", new_password="x"),
                                                 current_user=ann),
    }

    async def attempt(call, db):
        try:
            answer = await call(db)
            return type(answer).__name__
        except Exception as e:
            return e.message

    async def main():
        for name, call in calls.items():
            # a session of its own: the lookup's transaction is over when the operation is
            async with AsyncSession(engine) as db:
                emit(**{"fresh_" + name: [await attempt(call, db), db.in_transaction(), engine.pool.checkedout()]})
            # the caller's own work, flushed or still queued: its transaction is left alone
            for mode in ("flushed", "queued"):
                async with AsyncSession(engine) as db:
                    db.add(AuthUser(user_name=f"{name}-{mode}", pass_word="x"))
                    if mode == "flushed":
                        await db.flush()
                    outcome = await attempt(call, db)
                    emit(**{f"{mode}_{name}": [outcome, db.in_transaction()]})
                    await db.commit()
                emit(**{f"{mode}_{name}_rows": account_count(f"{name}-{mode}")})
    asyncio.run(main())
"""


def test_the_lookup_transaction_ends_early_only_when_it_is_the_operations_own(root, backend, pg_database):
    write_config(root, auth_entry(backend, root, pg_database))
    d = run(root, CALLER_TRANSACTION).check().data
    outcomes = {"login": "登录失败，错误的用户名或密码。", "current_user": "AuthUserResponse",
                "password": "原始密码不正确"}
    for operation, outcome in outcomes.items():
        assert d["fresh_" + operation] == [outcome, False, 0], operation
        for mode in ("flushed", "queued"):
            assert d[f"{mode}_{operation}"] == [outcome, True], (operation, mode)
            assert d[f"{mode}_{operation}_rows"] == 1, (operation, mode)
