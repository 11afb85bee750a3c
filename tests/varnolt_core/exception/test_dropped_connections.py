"""A connection the database (or the network) dropped while it sat in the pool, or while a
request held it, is answered 503 like a database found down, and so is the use of a
session whose connection SQLAlchemy invalidated on the way: once, with one log record and
no frames; the pool's other connections are replaced, so the next request is served. A
write whose connection went away before its commit is not kept. The service runs whole
(Application, its error layer and edge) with its "Main" data source behind a TCP proxy
that drops every connection on demand; asyncpg and psycopg on PostgreSQL, aiomysql and
pymysql on MariaDB."""

import pytest
import sqlalchemy as sa
from fastapi import FastAPI
from fastapi.testclient import TestClient

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL, maria_database, root  # noqa: F401
from service_scenario import pg_database, pg_entry, run, sqlite_entry, write_config
from support import free_port
from varnolt_core.exception.error_mapping import register_exception_handlers

SERVICE = """
from fastapi import Depends
from fastapi.testclient import TestClient
from sqlalchemy import text
from sqlalchemy.exc import DBAPIError
from support import TcpProxy
from varnolt_core.app.service_host import Application
from varnolt_core.services.session_service import SessionService

proxy = TcpProxy(PORT, UPSTREAM)


def drop_connections():
    # every connection ends, as in a short outage; new ones get through at once
    global proxy
    proxy.stop()
    proxy = TcpProxy(PORT, UPSTREAM)


async def session():
    async for db in SessionService.get_async_session("Main"):
        yield db

application = Application()


@application.startup
def routes(app):
    @app.get("/count")
    async def count(db=Depends(session)):
        return (await db.execute(text("SELECT count(*) FROM dropped_note"))).scalar()

    @app.get("/sync")
    def sync_count():
        with SessionService.get_engine("Main").connect() as connection:
            return connection.execute(text("SELECT count(*) FROM dropped_note")).scalar()

    @app.get("/again")
    async def again(db=Depends(session)):
        # a route that lets the driver's error pass and goes on with its session
        try:
            await db.execute(text("SELECT 1"))
        except DBAPIError:
            pass
        return (await db.execute(text("SELECT count(*) FROM dropped_note"))).scalar()

    @app.post("/note")
    async def note(drop: bool = False, db=Depends(session)):
        await db.execute(text("INSERT INTO dropped_note (title) VALUES ('kept?')"))
        if drop:
            drop_connections()  # the row is written, its commit not yet sent
        await db.commit()
        return "written"


application.run()
with SessionService.get_engine("Main").begin() as connection:
    connection.execute(text("CREATE TABLE dropped_note (id INTEGER PRIMARY KEY AUTO_INCREMENT, title VARCHAR(20))"
                            if "mysql" in str(connection.engine.url) else
                            "CREATE TABLE dropped_note (id SERIAL PRIMARY KEY, title VARCHAR(20))"))

with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    def ask(method, path):
        answer = client.request(method, path)
        return [answer.status_code, answer.json()]

    seen = {"up": [ask("GET", "/count"), ask("GET", "/sync")]}
    for path in ("/count", "/sync", "/again"):
        drop_connections()
        seen[path] = [ask("GET", path), ask("GET", path)]
    seen["interrupted"] = [ask("POST", "/note?drop=true"), ask("GET", "/count")]
    seen["written"] = [ask("POST", "/note"), ask("GET", "/count")]
    emit(**seen)
proxy.stop()
"""

UNAVAILABLE = "服务暂时不可用，请稍后重试"


@pytest.fixture(params=["postgresql", "mariadb"])
def main_source(request):
    """The "Main" data source (through the proxy on `port`) and its server's address."""
    port = free_port()
    if request.param == "postgresql":
        with pg_database("vx_dropped") as database:
            entry = pg_entry("Main", database)
            yield port, ("127.0.0.1", 5432), {key: url.replace(":5432/", f":{port}/") for key, url in entry.items()}
    else:
        database = request.getfixturevalue("maria_database")
        yield port, ("127.0.0.1", 3306), {
            "name": "Main", "url": MARIA_URL.replace(":3306/", f":{port}/").format(db=database),
            "async_url": MARIA_ASYNC_URL.replace(":3306/", f":{port}/").format(db=database)}


def test_a_dropped_connection_is_an_outage_of_one_request(root, main_source):
    port, upstream, entry = main_source
    write_config(root, {"environment": {"model": "dev", "logging_level": "INFO"}},
                 database=[sqlite_entry("Auth", root / "auth.db"), entry])
    result = run(root, f"PORT = {port}\nUPSTREAM = {upstream!r}\n" + SERVICE).check()
    d = result.data
    assert d["up"] == [[200, 0], [200, 0]]
    for path in ("/count", "/sync", "/again"):
        first, then = d[path]
        # the request that meets the dead connection: the outage's answer (or served, if
        # the driver got a new connection first), never a server failure
        assert first in ([503, {"code": 503, "name": f"ServiceUnavailable (http://testserver{path})",
                                "message": UNAVAILABLE, "error": None}], [200, 0]), first
        assert then == [200, 0]
    # the write lost its connection before the commit: answered as an outage, and not kept
    failed, after = d["interrupted"]
    assert failed[0] == 503 and failed[1]["message"] == UNAVAILABLE
    assert after == [200, 0]
    assert d["written"] == [[200, "written"], [200, 1]]

    # one record for each request that met a dropped connection, and no frames
    errors = [line for line in result.stderr.splitlines() if line.startswith("Ambervale:ERROR")]
    failures = [answer for answers in d.values() for answer in answers if answer[0] != 200]
    assert len(errors) == len(failures), result.stderr
    assert all(line.startswith("Ambervale:ERROR  : Exception (http://testserver/") for line in errors), errors
    assert "Traceback" not in result.stderr and 'File "' not in result.stderr, result.stderr
    assert "请求处理异常" not in result.stderr


def test_only_an_invalidated_connection_pending_its_rollback_is_an_outage():
    app = FastAPI()
    failures = {"invalidated": sa.exc.PendingRollbackError("Can't reconnect", code="8s2b"),
                "failed_flush": sa.exc.PendingRollbackError("rolled back", code="7s2a"),
                "uncoded": sa.exc.PendingRollbackError("rolled back")}

    @app.get("/{kind}")
    async def fail(kind: str):
        raise failures[kind]

    register_exception_handlers(app)
    with TestClient(app, raise_server_exceptions=False) as client:
        codes = {kind: client.get(f"/{kind}").status_code for kind in failures}
    assert codes == {"invalidated": 503, "failed_flush": 500, "uncoded": 500}
