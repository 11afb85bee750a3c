"""A statement that times out is answered 503 like an outage, well before a hung database
comes back: the drivers' timeouts set through the data source's connect arguments
(PostgreSQL behind a small TCP proxy that stalls the connection, and SQLite's lock wait)."""

import time

import sqlalchemy as sa
from fastapi import FastAPI
from fastapi.testclient import TestClient

from engine_scenario import PG_ASYNC_URL, PG_URL, root, run, scratch_pg_database, sqlite_entry, write_config  # noqa: F401
from support import free_port
from varnolt_core.exception.error_mapping import register_exception_handlers

APP = """
import time
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient
from sqlalchemy import text
from varnolt_core.exception.error_mapping import register_exception_handlers
from varnolt_core.services.session_service import SessionService

async def session():
    async for db in SessionService.get_async_session("Main"):
        yield db

app = FastAPI()

@app.get("/run")
async def run_sql(sql: str, db=Depends(session)):
    return (await db.execute(text(sql))).scalar()

@app.get("/sync")
def run_sync(sql: str):
    with SessionService.get_engine("Main").connect() as connection:
        return connection.execute(text(sql)).scalar()

register_exception_handlers(app)

def timed(client, path, **params):
    started = time.monotonic()
    r = client.get(path, params=params)
    return [r.status_code, r.json()["message"] if r.status_code != 200 else r.json(), round(time.monotonic() - started, 2)]
"""

UNAVAILABLE = "服务暂时不可用，请稍后重试"


def test_postgresql_statements_time_out_as_outages(root):
    port = free_port()
    with scratch_pg_database("vx_timeout") as database:
        entry = {
            "name": "Main",
            "url": PG_URL.format(db=database),
            "async_url": PG_ASYNC_URL.format(db=database).replace("127.0.0.1:5432", f"127.0.0.1:{port}"),
            # psycopg: the server's statement_timeout; asyncpg: the client's own limits
            "connect_args": {"connect_timeout": 2, "options": "-c statement_timeout=300"},
            "async_connect_args": {"timeout": 2, "command_timeout": 1},
        }
        write_config(root, database=[entry])
        result = run(root, APP + f"""
from support import TcpProxy
proxy = TcpProxy({port})
with TestClient(app, raise_server_exceptions=False) as client:
    emit(up=timed(client, "/run", sql="SELECT 1"))
    # a slow statement: asyncpg gives up after command_timeout, psycopg's server after statement_timeout
    emit(slow=timed(client, "/run", sql="SELECT pg_sleep(30)"), slow_sync=timed(client, "/sync", sql="SELECT pg_sleep(30)"))
    # the database hangs (the proxy holds every byte) while the request holds a connection
    proxy.stall()
    stalled_at = time.monotonic()
    emit(stalled=[timed(client, "/run", sql="SELECT 2") for _ in range(2)])
    emit(answered_within=round(time.monotonic() - stalled_at, 2))
    proxy.resume()
    emit(back=timed(client, "/run", sql="SELECT 3"))
proxy.stop()
""").check()
    d = result.data
    assert d["up"][:2] == [200, 1]
    assert d["slow"][:2] == d["slow_sync"][:2] == [503, UNAVAILABLE]
    assert d["slow"][2] < 5 and d["slow_sync"][2] < 5
    for stalled in d["stalled"]:
        assert stalled[:2] == [503, UNAVAILABLE] and stalled[2] < 5, stalled
    assert d["answered_within"] < 10
    assert d["back"][:2] == [200, 3]
    # the log says what happened: the client's timeout has no text of its own
    errors = [line for line in result.log if line.startswith("Ambervale:ERROR  : Exception (http://testserver/")]
    assert any(line.endswith(": TimeoutError") for line in errors), errors
    assert any("canceling statement due to statement timeout" in line for line in errors), errors


def test_sqlite_busy_past_its_timeout_is_an_outage(root):
    write_config(root, database=[sqlite_entry("Main", root / "main.db", connect_args={"timeout": 0.3})])
    result = run(root, APP + f"""
import sqlite3
holder = sqlite3.connect("{root / 'main.db'}", isolation_level=None)
holder.execute("CREATE TABLE t (x INTEGER)")
with TestClient(app, raise_server_exceptions=False) as client:
    holder.execute("BEGIN EXCLUSIVE")
    emit(locked=timed(client, "/run", sql="INSERT INTO t VALUES (1) RETURNING x"),
         locked_sync=timed(client, "/sync", sql="SELECT count(*) FROM t"))
    holder.execute("COMMIT")
    emit(free=timed(client, "/sync", sql="SELECT count(*) FROM t"),
         missing=timed(client, "/run", sql="SELECT x FROM no_such_table"))
""").check()
    d = result.data
    assert d["locked"][:2] == d["locked_sync"][:2] == [503, UNAVAILABLE]
    assert d["locked"][2] < 3 and d["locked_sync"][2] < 3
    assert d["free"][:2] == [200, 0]
    # a statement's own fault stays a server failure
    assert d["missing"][:2] == [500, "服务器内部错误"]
    assert any("database is locked" in line for line in result.log)


class Canceled(Exception):
    sqlstate = "57014"  # PostgreSQL's query_canceled, as psycopg gives it


class Duplicate(Exception):
    pgcode = "23505"  # as SQLAlchemy's asyncpg adapter gives it


def test_only_a_canceled_statement_counts_as_timed_out():
    app = FastAPI()
    failures = {"canceled": sa.exc.OperationalError("SELECT 1", {}, Canceled("canceling statement")),
                "duplicate": sa.exc.IntegrityError("INSERT", {}, Duplicate("duplicate key")),
                "other": sa.exc.OperationalError("SELECT 1", {}, Exception("no such table")),
                "timeout": TimeoutError()}

    @app.get("/{kind}")
    async def fail(kind: str):
        raise failures[kind]

    register_exception_handlers(app)
    with TestClient(app, raise_server_exceptions=False) as client:
        codes = {kind: client.get(f"/{kind}").status_code for kind in failures}
    assert codes == {"canceled": 503, "duplicate": 500, "other": 500, "timeout": 503}
