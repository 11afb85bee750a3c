"""Engine and session access by data-source name."""

import pytest

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL, PG_ASYNC_URL, PG_URL, run, sqlite_entry, write_config


def test_generator_lifecycle(root):
    write_config(root, database=[sqlite_entry("Auth", root / "auth.db"), sqlite_entry("main", root / "main.db")])
    result = run(root, """
        import inspect
        from sqlalchemy import text
        from sqlmodel.ext.asyncio.session import AsyncSession
        from varnolt_core.engine.sql_engine import SqlEngine
        from varnolt_core.services.session_service import SessionService as S

        emit(asyncgen=[inspect.isasyncgenfunction(S.get_async_session),
                       inspect.isasyncgenfunction(S.get_auth_async_session)],
             coroutine=inspect.iscoroutinefunction(S.get_async_engine))
        type_errors = []
        for call in (lambda: S.get_async_session(None), lambda: S.get_engine(3),
                     lambda: S.get_async_engine(database_config_name=b"Auth")):
            try:
                call()
            except TypeError as e:
                type_errors.append(str(e))
        emit(type_errors=type_errors)
        emit(untouched=SqlEngine._instance is None)
        unknown = S.get_async_session("nope")
        lower = S.get_async_session(database_config_name="auth")
        emit(created_lazily=SqlEngine._instance is None)

        async def main():
            for name, gen in (("unknown", unknown), ("lower", lower)):
                try:
                    await gen.__anext__()
                except KeyError as e:
                    emit(**{name: e.args[0]})
                try:
                    await gen.__anext__()
                except StopAsyncIteration:
                    emit(**{name + "_finished": True})

            engine = S.get_auth_async_engine()
            pool = engine.sync_engine.pool
            g1, g2 = S.get_auth_async_session(), S.get_async_session("Auth")
            s1 = await g1.__anext__()
            s2 = await g2.asend(None)
            emit(same_engine=[s1.bind is engine, s2.bind is engine, engine is S.get_async_engine("Auth")],
                 sync_same=S.get_auth_engine() is S.get_engine("Auth") is SqlEngine("Auth", async_engine=False),
                 distinct=s1 is not s2, cls=[type(s1) is AsyncSession, type(s2) is AsyncSession])
            await s1.execute(text("select 1"))
            await s2.execute(text("select 1"))
            emit(checked_out_while_used=pool.checkedout())
            try:
                await g1.asend("ignored")
            except StopAsyncIteration:
                emit(second_advance_ends=True)
            try:
                await g1.__anext__()
            except StopAsyncIteration:
                emit(no_second_session=True)
            error = LookupError("thrown in")
            try:
                await g2.athrow(error)
            except LookupError as e:
                emit(same_error=e is error)
            emit(closed=[not s1.in_transaction(), not s2.in_transaction()], checked_out=pool.checkedout())

            g3 = S.get_async_session("main")
            s3 = await g3.__anext__()
            await s3.execute(text("select 1"))
            await g3.aclose()
            emit(aclose=[not s3.in_transaction(), S.get_async_engine("main").sync_engine.pool.checkedout()])
        asyncio.run(main())
    """).check()
    d = result.data
    assert d["asyncgen"] == [True, True] and d["coroutine"] is False
    assert len(d["type_errors"]) == 3
    assert all("database_config_name" in text for text in d["type_errors"])
    assert d["untouched"] is True and d["created_lazily"] is True
    assert d["unknown"] == "nope" and d["lower"] == "auth"
    assert d["unknown_finished"] is True and d["lower_finished"] is True
    assert d["same_engine"] == [True, True, True] and d["sync_same"] is True
    assert d["distinct"] is True and d["cls"] == [True, True]
    assert d["checked_out_while_used"] == 2
    assert d["second_advance_ends"] is True and d["no_second_session"] is True
    assert d["same_error"] is True
    assert d["closed"] == [True, True] and d["checked_out"] == 0
    assert d["aclose"] == [True, 0]


@pytest.fixture(params=["sqlite", "postgresql", "mariadb"])
def auth_entry(request, root):
    if request.param == "sqlite":
        return sqlite_entry("Auth", root / "auth.db")
    if request.param == "postgresql":
        db = request.getfixturevalue("pg_database")
        return {"name": "Auth", "url": PG_URL.format(db=db), "async_url": PG_ASYNC_URL.format(db=db)}
    db = request.getfixturevalue("maria_database")
    return {"name": "Auth", "url": MARIA_URL.format(db=db), "async_url": MARIA_ASYNC_URL.format(db=db)}


def test_fastapi_dependency_per_request_session(root, auth_entry):
    write_config(root, database=[auth_entry])
    result = run(root, """
        import httpx
        from fastapi import Depends, FastAPI
        from sqlalchemy import Column, Integer, MetaData, String, Table, func, insert, select, text
        from sqlmodel.ext.asyncio.session import AsyncSession
        from varnolt_core.services.session_service import SessionService

        metadata = MetaData()
        items = Table("vx_item", metadata, Column("id", Integer, primary_key=True), Column("label", String(20)))
        metadata.create_all(SessionService.get_auth_engine())

        app = FastAPI()
        seen = []

        @app.post("/add")
        async def add(session: AsyncSession = Depends(SessionService.get_auth_async_session)):
            seen.append(session)
            await session.execute(insert(items).values(label="uncommitted"))
            inside = (await session.execute(select(func.count()).select_from(items))).scalar()
            return {"type": type(session).__name__, "inside": inside}

        @app.post("/boom")
        async def boom(session: AsyncSession = Depends(SessionService.get_auth_async_session)):
            seen.append(session)
            await session.execute(insert(items).values(label="failed"))
            raise LookupError("route failed")

        @app.get("/ping")
        async def ping(session: AsyncSession = Depends(SessionService.get_auth_async_session)):
            return (await session.execute(text("select 1"))).scalar()

        async def main():
            pool = SessionService.get_auth_async_engine().sync_engine.pool
            transport = httpx.ASGITransport(app=app)
            async with httpx.AsyncClient(transport=transport, base_url="http://t") as client:
                first = (await client.post("/add")).json()
                second = (await client.post("/add")).json()
                emit(first=first, second=second, distinct=seen[0] is not seen[1])
                try:
                    await client.post("/boom")
                except LookupError as e:
                    emit(route_error=str(e))
                emit(closed=[not s.in_transaction() for s in seen], after_boom=pool.checkedout())
                answers = await asyncio.gather(*(client.get("/ping") for _ in range(200)))
                emit(burst=sorted({(r.status_code, r.json()) for r in answers}), checked_out=pool.checkedout())
        asyncio.run(main())
        with SessionService.get_auth_engine().connect() as conn:
            emit(rows=conn.execute(select(func.count()).select_from(items)).scalar())
        metadata.drop_all(SessionService.get_auth_engine())
    """).check()
    d = result.data
    assert d["first"] == {"type": "AsyncSession", "inside": 1}
    assert d["second"] == {"type": "AsyncSession", "inside": 1}
    assert d["distinct"] is True
    assert d["route_error"] == "route failed"
    assert d["closed"] == [True, True, True] and d["after_boom"] == 0
    assert d["burst"] == [[200, 1]] and d["checked_out"] == 0
    assert d["rows"] == 0
