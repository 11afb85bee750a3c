import asyncio
import datetime
import inspect
import uuid
import warnings

import pytest
import sqlalchemy as sa
from fastapi import FastAPI, HTTPException, Query, status
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel, ValidationError
from sqlalchemy.exc import IntegrityError, StatementError
from starlette._utils import is_async_callable
from starlette.testclient import TestClient

from varnolt_core.exception import error_mapping
from varnolt_core.exception.error_mapping import register_exception_handlers
from varnolt_core.exception.error_types import (
    AuthException,
    DataNotFoundException,
    LoginException,
    VarnoltException,
    raise_permission_exception,
    raise_request_validation_error,
)

SECRET = "$2b$12$SeCrEtHaShOfThePassWord"
BASE = "http://testserver"


class Item(BaseModel):
    size: int


def make_app():
    app = FastAPI()
    app.state.to_raise = None

    @app.get("/items")
    async def items(page: int = Query()):
        return {"page": page}

    @app.get("/not-found")
    async def not_found():
        raise DataNotFoundException(model_class="AuthUser", primary_id=7, primary_field="id")

    @app.get("/auth")
    async def auth():
        raise AuthException(message="令牌无效")

    @app.get("/login")
    async def login():
        raise LoginException(message="密码错误", errors="user")

    @app.get("/tenant")
    async def tenant():
        raise_permission_exception(message="租户不匹配")

    @app.get("/page")
    async def page():
        raise_request_validation_error(loc_type="page", msg="页码必须大于0")

    @app.get("/model")
    def model():
        Item.model_validate({"size": "big"})

    @app.get("/http")
    async def http(code: int, mapping: bool = False):
        detail = {"reason": "无令牌", "codes": [1, 2]} if mapping else "Not authenticated"
        raise HTTPException(status_code=code, detail=detail)

    @app.get("/value")
    async def value():
        raise ValueError("参数 x 不合法")

    @app.get("/raise")
    async def raise_stored():
        raise app.state.to_raise

    @app.get("/ok")
    async def ok():
        return JSONResponse({"fine": True}, headers={"x-mark": "1"})

    register_exception_handlers(app)
    return app


@pytest.fixture
def client():
    app = make_app()
    return TestClient(app, raise_server_exceptions=False)


def body(response):
    data = response.json()
    assert data["code"] == response.status_code
    return data


class Mentions(str):
    """In an expected answer: any text that contains this one."""

    def __eq__(self, other):
        return isinstance(other, str) and str(self) in other

    __hash__ = str.__hash__


MAPPING = {"reason": "无令牌", "codes": [1, 2]}

# method, path, status (= code of the answer), name, message, error
ANSWERS = [
    ("GET", "/not-found", 404, "DataNotFoundError", "数据未找到",
     {"model_class": "AuthUser", "primary_field": "id", "primary_id": 7}),
    ("GET", "/auth", 401, "AuthError", "令牌无效", None),
    ("GET", "/login", 401, "LoginError", "密码错误", "user"),
    ("GET", "/tenant", 403, "PermissionError", "租户不匹配", None),
    ("GET", "/nowhere?x=1", 404, "HTTPException", "未找到", "404: Not Found"),
    ("POST", "/value", 405, "HTTPException", "方法不允许", "405: Method Not Allowed"),
    ("GET", "/value", 500, "Exception", "服务器内部错误", "参数 x 不合法"),
    ("GET", "/page", 422, "RequestValidationError", "验证失败",
     [{"loc": ["query", "page"], "msg": "页码必须大于0", "type": "value_error"}]),
    ("GET", "/items?page=abc", 422, "RequestValidationError", "验证失败",
     [{"loc": ["query", "page"], "msg": Mentions("integer"), "type": "int_parsing"}]),
    ("GET", "/http?code=401&mapping=false", 401, "HTTPException", "请求异常", "Not authenticated"),
    ("GET", "/http?code=401&mapping=true", 401, "HTTPException", "请求异常", MAPPING),
    ("GET", "/http?code=409&mapping=true", 409, "HTTPException", "请求异常", MAPPING),
    # A status registration comes before the class one: text of the exception, not detail.
    ("GET", "/http?code=404&mapping=true", 404, "HTTPException", "未找到", "404: {'reason': '无令牌', 'codes': [1, 2]}"),
    ("GET", "/http?code=405&mapping=false", 405, "HTTPException", "方法不允许", "405: Not authenticated"),
]


@pytest.mark.parametrize("method, path, code, name, message, error", ANSWERS,
                         ids=[f"{row[0]} {row[1]}" for row in ANSWERS])
def test_answers(client, method, path, code, name, message, error):
    r = client.request(method, path)
    assert r.status_code == code
    data = body(r)
    assert data == {"code": code, "name": f"{name} ({BASE}{path})", "message": message, "error": error}
    if isinstance(error, dict):
        assert list(data["error"]) == list(error)  # keys in their order


def test_the_rejected_value_is_not_echoed(client):
    r = client.get("/items?page=abc")
    assert r.status_code == 422
    assert "abc" not in r.text.replace("page=abc", "")


def test_model_validation_error_in_a_route(client):
    r = client.get("/model")
    assert r.status_code == 422
    data = body(r)
    assert data["name"] == f"ValidationError ({BASE}/model)"
    assert data["message"] == "验证失败"
    assert [(e["loc"], e["type"]) for e in data["error"]] == [(["size"], "int_parsing")]


def test_422_is_read_from_status_at_call_time(client):
    missing = object()
    before = status.__dict__.get("HTTP_422_UNPROCESSABLE_ENTITY", missing)
    status.HTTP_422_UNPROCESSABLE_ENTITY = 418
    try:
        assert client.get("/page").status_code == 418
        assert client.get("/model").json()["code"] == 418
    finally:
        if before is missing:
            del status.HTTP_422_UNPROCESSABLE_ENTITY
        else:
            status.HTTP_422_UNPROCESSABLE_ENTITY = before


@pytest.mark.parametrize("path", ["/page", "/model"])
def test_422_answer_raises_no_deprecation_warning(client, path):
    # The warning of a deprecated name read by native code is attributed to the calling
    # Python frame (the framework's), so only recording every warning catches it.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert client.get(path).status_code == 422
    assert [str(w.message) for w in caught if issubclass(w.category, DeprecationWarning)] == []


def test_422_without_the_old_name_in_status_is_the_current_constant(client, monkeypatch):
    monkeypatch.setattr(status, "HTTP_422_UNPROCESSABLE_CONTENT", 419, raising=False)
    assert client.get("/page").status_code == 419


def test_successful_requests_pass_untouched(client):
    r = client.get("/ok")
    assert r.status_code == 200 and r.json() == {"fine": True} and r.headers["x-mark"] == "1"


# ---- database errors, from real engines -------------------------------------------------


def _sqlite(tmp_path):
    return sa.create_engine(f"sqlite:///{tmp_path / 'errors.db'}"), None


def _postgres(tmp_path):
    schema = f"errors_{uuid.uuid4().hex[:10]}"
    engine = sa.create_engine(
        "postgresql+psycopg://postgres@127.0.0.1:5432/test",
        connect_args={"options": f"-csearch_path={schema}"},
    )
    with engine.begin() as conn:
        conn.exec_driver_sql(f"CREATE SCHEMA {schema}")
    return engine, f"DROP SCHEMA {schema} CASCADE"


def _mariadb(tmp_path):
    database = f"errors_{uuid.uuid4().hex[:10]}"
    # A lock held elsewhere on the server fails the test instead of hanging it.
    lock_timeout = {"init_command": "SET SESSION lock_wait_timeout = 20"}
    server = sa.create_engine("mysql+pymysql://root@127.0.0.1:3306/", connect_args=lock_timeout)
    with server.begin() as conn:
        conn.exec_driver_sql(f"CREATE DATABASE {database}")
    server.dispose()
    engine = sa.create_engine(f"mysql+pymysql://root@127.0.0.1:3306/{database}", connect_args=lock_timeout)
    return engine, f"DROP DATABASE {database}"


@pytest.fixture(params=[_sqlite, _postgres, _mariadb], ids=["sqlite", "postgres", "mariadb"])
def db(request, tmp_path):
    engine, cleanup = request.param(tmp_path)
    table = f"acct_{uuid.uuid4().hex[:10]}"
    with engine.begin() as conn:
        conn.exec_driver_sql(f"CREATE TABLE {table} (id INTEGER PRIMARY KEY, user_name VARCHAR(40) UNIQUE, pass_word VARCHAR(80))")
    yield engine, table
    with engine.begin() as conn:
        conn.exec_driver_sql(f"DROP TABLE {table}")
        if cleanup:
            conn.exec_driver_sql(cleanup)
    engine.dispose()


def _raised(engine, sql, params):
    with pytest.raises(StatementError) as info:
        with engine.begin() as conn:
            conn.execute(sa.text(sql), params)
    return info.value


def _insert_twice(engine, table):
    insert = f"INSERT INTO {table} (id, user_name, pass_word) VALUES (:id, :user_name, :pass_word)"
    with engine.begin() as conn:
        conn.execute(sa.text(insert), {"id": 1, "user_name": "alice", "pass_word": SECRET})
    return _raised(engine, insert, {"id": 2, "user_name": "alice", "pass_word": SECRET})


def _without_statement_lines(text):
    return "\n".join(
        line for line in text.split("\n") if not line.startswith(("[SQL: ", "[parameters: "))
    )


def test_integrity_error_answers_the_first_line_of_its_first_argument(client, db, caplog):
    engine, table = db
    exc = _insert_twice(engine, table)
    assert isinstance(exc, IntegrityError) and SECRET in str(exc)
    client.app.state.to_raise = exc
    with caplog.at_level("ERROR", logger="Ambervale"):
        r = client.get("/raise")
    assert r.status_code == 500
    first = exc.args[0].split("\n")[0]
    if engine.dialect.name == "mysql":
        # MariaDB writes the duplicate value into its message: masked
        assert "Duplicate entry 'alice'" in first
        first = first.replace("Duplicate entry 'alice'", "Duplicate entry '***'")
    assert body(r) == {
        "code": 500,
        "name": f"IntegrityError ({BASE}/raise)",
        "message": "数据库内部错误,不允许重复数据",
        "error": first,
    }
    assert SECRET not in r.text and "INSERT" not in r.text and "alice" not in r.text
    # the log keeps the class, the code, the constraint and the statement, not the row's values
    # (PostgreSQL's DETAIL line "Key (user_name)=(alice) already exists.")
    assert "[SQL: INSERT" in caplog.text and SECRET not in caplog.text and "alice" not in caplog.text
    if engine.dialect.name == "postgresql":
        assert "DETAIL" not in r.text and "DETAIL" not in caplog.text
        assert f"[SQLSTATE 23505, constraint {table}_user_name_key]" in caplog.text
    if engine.dialect.name == "mysql":
        assert "code 1062" in caplog.text


def test_a_failing_row_is_not_quoted_back(client, db):
    engine, table = db
    with engine.begin() as conn:
        conn.exec_driver_sql(f"ALTER TABLE {table} ADD COLUMN note VARCHAR(20) NOT NULL DEFAULT 'x'")
    insert = f"INSERT INTO {table} (id, user_name, pass_word, note) VALUES (:id, :user_name, :pass_word, NULL)"
    exc = _raised(engine, insert, {"id": 3, "user_name": "carol-row-value", "pass_word": SECRET})
    assert isinstance(exc, IntegrityError)
    client.app.state.to_raise = exc
    answer = client.get("/raise")
    # null for a column that can't be null is the caller's mistake, named by the column
    assert answer.status_code == 422
    assert answer.json()["error"] == [{"loc": ["body", "note"], "msg": "note 不能为 null", "type": "value_error"}]
    assert "carol-row-value" not in answer.text and SECRET not in answer.text
    if engine.dialect.name == "postgresql":
        assert "Failing row contains" in str(exc)


def test_integrity_error_with_empty_first_argument_drops_statement_and_parameters(client, db):
    engine, table = db
    exc = _insert_twice(engine, table)
    exc.args = ("",)
    full = str(exc)
    assert "[SQL: INSERT" in full and SECRET in full
    client.app.state.to_raise = exc
    data = body(client.get("/raise"))
    assert data["message"] == "数据库内部错误,不允许重复数据"
    assert data["error"] == _without_statement_lines(full)
    assert "Background on this error" in data["error"]
    assert SECRET not in data["error"] and "INSERT" not in data["error"]


def test_integrity_error_without_statement_answers_its_whole_text(client):
    exc = IntegrityError(None, None, Exception("dup"))
    exc.args = ("",)
    client.app.state.to_raise = exc
    assert client.get("/raise").json()["error"] == str(exc)


def test_statement_errors_answer_without_sql_or_parameters(client, db):
    engine, table = db
    sql = f"SELECT id FROM missing_{table} WHERE pass_word = :pass_word"
    exc = _raised(engine, sql, {"pass_word": SECRET})
    full = str(exc)
    assert "[SQL: " in full and SECRET in full
    client.app.state.to_raise = exc
    r = client.get("/raise")
    assert r.status_code == 500
    data = body(r)
    assert data["name"] == f"Exception ({BASE}/raise)" and data["message"] == "服务器内部错误"
    # the driver's first line and the background link; PostgreSQL's "LINE 1: SELECT ..."
    # quote of the statement goes with the rest
    assert data["error"] == "\n".join([full.split("\n")[0], full.rsplit("\n", 1)[1]])
    assert SECRET not in r.text and "SELECT" not in r.text and "[parameters" not in r.text


def test_multiline_statement_is_dropped_whole(client, tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'multi.db'}")
    exc = _raised(engine, "SELECT id\nFROM missing\nWHERE pass_word = :pw", {"pw": SECRET})
    engine.dispose()
    client.app.state.to_raise = exc
    error = client.get("/raise").json()["error"]
    assert error.startswith("(sqlite3.OperationalError) no such table: missing")
    assert "WHERE" not in error and SECRET not in error and "[SQL" not in error
    assert error.endswith(str(exc).rsplit("\n", 1)[1])  # the background link stays


ROW = "DETAIL:  Failing row contains (7, carol-row-value, secret-note)."


@pytest.mark.parametrize("exc", [
    # a statement error carrying no statement
    StatementError(f"value out of range\n{ROW}", None, None, None),
    # a driver error whose statement is empty: no "[SQL:" part to cut at
    sa.exc.DataError("", {}, Exception(f"value too long\n{ROW}")),
], ids=["no-statement", "empty-statement"])
def test_database_errors_without_a_statement_answer_one_line(client, exc, caplog):
    client.app.state.to_raise = exc
    with caplog.at_level("ERROR", logger="Ambervale"):
        data = body(client.get("/raise"))
    if isinstance(exc, sa.exc.DataError):
        # the driver's DataError is bad data, the caller's: 422 with a message of our own
        assert (data["code"], data["message"]) == (422, "验证失败")
        assert data["error"] == [{"loc": ["body"], "msg": "值 超出列的类型或范围", "type": "value_error"}]
    else:
        assert (data["code"], data["message"]) == (500, "服务器内部错误")
        assert data["error"].split("\n")[0] == str(exc).split("\n")[0]
    assert "carol-row-value" not in str(data) and "DETAIL" not in str(data)
    # the log keeps the error's text, without the detail line quoting the row
    assert ("value out of range" in caplog.text or "value too long" in caplog.text) and ROW not in caplog.text


def _postgres_error(driver, sql, params, setup=None):
    """The error SQLAlchemy raises for ``sql`` on PostgreSQL through ``driver``, in a
    transaction that runs ``setup`` first (a temporary table) when given."""
    url = f"postgresql+{driver}://postgres@127.0.0.1:5432/test"
    if driver == "psycopg":
        engine = sa.create_engine(url)
        try:
            with pytest.raises(StatementError) as info:
                with engine.begin() as conn:
                    if setup:
                        conn.exec_driver_sql(setup)
                    conn.execute(sa.text(sql), params)
            return info.value
        finally:
            engine.dispose()

    async def raised():
        from sqlalchemy.ext.asyncio import create_async_engine

        engine = create_async_engine(url)
        try:
            async with engine.connect() as conn:
                if setup:
                    await conn.exec_driver_sql(setup)
                await conn.execute(sa.text(sql), params)
        except StatementError as error:
            return error
        finally:
            await engine.dispose()
        raise AssertionError(f"{sql} did not fail")

    return asyncio.run(raised())


# PostgreSQL says "syntax error" (42601) both for a bound value its type's input function can't
# read (tsvector text) and for SQL it can't parse; only the latter has a place in the statement.
@pytest.mark.parametrize("driver", ["psycopg", "asyncpg"])
@pytest.mark.parametrize("sql, params, code", [
    ("SELECT CAST(:v AS tsvector)", {"v": "'unclosed"}, 422),
    ("SELECT CAST(:v AS tsquery)", {"v": "a &"}, 422),
    ("SELEC :v", {"v": 1}, 500),
], ids=["tsvector", "tsquery", "sql"])
def test_a_syntax_error_in_a_value_is_bad_data_one_in_the_sql_is_not(client, driver, sql, params, code):
    exc = _postgres_error(driver, sql, params)
    assert getattr(exc.orig, "sqlstate", None) == "42601" or "42601" in repr(exc.orig.__cause__)
    client.app.state.to_raise = exc
    data = body(client.get("/raise"))
    assert data["code"] == code, data
    if code == 422:
        assert data["message"] == "验证失败" and "unclosed" not in str(data)


# A value beyond a limit of its type (54000: a text search word over 2047 bytes) is the
# value's fault too.
@pytest.mark.parametrize("driver", ["psycopg", "asyncpg"])
@pytest.mark.parametrize("sql", ["SELECT CAST(:v AS tsvector)", "SELECT CAST(:v AS tsquery)"])
def test_a_value_beyond_its_types_limit_is_bad_data(client, driver, sql):
    exc = _postgres_error(driver, sql, {"v": "unreadable" * 300})
    assert getattr(exc.orig, "sqlstate", None) == "54000" or "54000" in repr(exc.orig.__cause__)
    client.app.state.to_raise = exc
    data = body(client.get("/raise"))
    assert (data["code"], data["message"]) == (422, "验证失败") and "unreadable" not in str(data), data


class DriverError(Exception):
    """Stands for the driver's own error class."""


# How drivers fail to connect: the socket's error as it is, or the driver's error wrapped
# by SQLAlchemy without a statement; then a connection lost, and an exhausted pool.
OUTAGES = [
    OSError(111, "Connect call failed ('127.0.0.1', 5432)"),
    OSError("Multiple exceptions: [Errno 111] Connect call failed ('::1', 5432), "
            "[Errno 111] Connect call failed ('127.0.0.1', 5432)"),
    ConnectionResetError(104, "Connection reset by peer"),
    sa.exc.OperationalError(None, None, DriverError(
        'connection failed: connection to server at "127.0.0.1", port 5432 failed: Connection refused\n'
        "\tIs the server running on that host and accepting TCP/IP connections?")),
    sa.exc.DBAPIError("SELECT 1", {}, DriverError("server closed the connection unexpectedly"),
                      connection_invalidated=True),
    sa.exc.TimeoutError("QueuePool limit of size 5 overflow 10 reached, connection timed out, timeout 30.00"),
]


@pytest.mark.parametrize("exc", OUTAGES, ids=["refused", "every-address", "reset", "driver-connect",
                                              "invalidated", "pool-exhausted"])
def test_an_unreachable_database_is_answered_503_without_driver_text(client, exc, caplog):
    client.app.state.to_raise = exc
    with caplog.at_level("ERROR", logger="Ambervale"):
        r = client.get("/raise")
    assert r.status_code == 503
    assert body(r) == {"code": 503, "name": f"ServiceUnavailable ({BASE}/raise)",
                       "message": "服务暂时不可用，请稍后重试", "error": None}
    assert str(exc).split("\n")[0] in caplog.text


@pytest.mark.parametrize("exc", [FileNotFoundError(2, "No such file", "/srv/x"), PermissionError(13, "denied")],
                         ids=["file-missing", "file-denied"])
def test_file_errors_stay_server_failures(client, exc):
    client.app.state.to_raise = exc
    data = body(client.get("/raise"))
    assert (data["code"], data["message"], data["error"]) == (500, "服务器内部错误", str(exc))


# ---- values the drivers quote in their messages -----------------------------------------

MARK = "VALUE-MARK"


def _refused(kind, setup, sql, params, tmp_path):
    """The error a real driver raises for ``sql`` on a scratch table that ``setup`` (statements
    split at "; ") makes first."""
    if kind in ("asyncpg", "psycopg"):
        return _postgres_error(kind, sql, params, setup)
    engine, cleanup = _mariadb(tmp_path) if kind == "mariadb" else _sqlite(tmp_path)
    try:
        with engine.begin() as conn:
            for statement in setup.split("; "):
                conn.exec_driver_sql(statement)
        if kind == "sqlite-read":
            # a date-time another program wrote, which SQLAlchemy can't read back
            with engine.begin() as conn:
                conn.exec_driver_sql(f"INSERT INTO t (id, ts) VALUES (1, '{MARK}-ts')")
            table = sa.Table("t", sa.MetaData(), sa.Column("id", sa.Integer), sa.Column("ts", sa.DateTime))
            with pytest.raises(ValueError) as info:
                with engine.connect() as conn:
                    conn.execute(sa.select(table)).all()
            return info.value
        return _raised(engine, sql, params)
    finally:
        if cleanup:
            with engine.begin() as conn:
                conn.exec_driver_sql(cleanup)
        engine.dispose()


PG_TABLE = "CREATE TEMP TABLE t (id integer, n integer[], d date, ip inet, doc jsonb)"
MARIA_TABLE = ("CREATE TABLE t (id INTEGER, qty INTEGER, at TIMESTAMP NULL, price DECIMAL(6, 2), "
               "name VARCHAR(40) UNIQUE)")

# kind, the table, the statement and its values, and what the log keeps of the error: its
# class, SQLSTATE or error number, column and statement
QUOTED = [
    ("asyncpg", PG_TABLE, "INSERT INTO t (n) VALUES (:v)", {"v": [MARK]},
     ["asyncpg.exceptions.DataError'>: invalid input for query argument $1: *** (invalid array element",
      "[SQLSTATE 22000]", "[SQL: INSERT INTO t (n) VALUES ($1)]"]),
    ("asyncpg", PG_TABLE, "INSERT INTO t (ip) VALUES (:v)", {"v": MARK + " (x)"},
     ["invalid input for query argument $1: *** ('***' does not appear to be an IPv4 or IPv6 interface)"]),
    ("asyncpg", PG_TABLE, "INSERT INTO t (id) VALUES (CAST(CAST(:v AS text) AS integer))", {"v": MARK},
     ["InvalidTextRepresentationError'>: invalid input syntax for type integer: \"***\" [SQLSTATE 22P02]"]),
    ("psycopg", PG_TABLE, "INSERT INTO t (d) VALUES (CAST(:v AS date))", {"v": MARK},
     ["(psycopg.errors.InvalidDatetimeFormat) invalid input syntax for type date: \"***\" [SQLSTATE 22007]",
      "[SQL: INSERT INTO t (d) VALUES (CAST(%(v)s AS date))]"]),
    ("psycopg", PG_TABLE, "INSERT INTO t (doc) VALUES (CAST(:v AS jsonb))", {"v": '{"a": ' + MARK + "}"},
     ["invalid input syntax for type json [SQLSTATE 22P02]", "CONTEXT:  JSON data, line 1: ***"]),
    ("mariadb", MARIA_TABLE, "INSERT INTO t (qty) VALUES (:v)", {"v": MARK + "'s x"},
     ["(pymysql.err.DataError) (1366, \"Incorrect integer value: '***' for column `errors_",
      "`.`t`.`qty` at row 1\") [SQLSTATE 22007, code 1366]", "[SQL: INSERT INTO t (qty) VALUES (%(v)s)]"]),
    ("mariadb", MARIA_TABLE, "INSERT INTO t (at) VALUES (:v)", {"v": "2038-02-03 04:05:06"},
     ["(1292, \"Incorrect datetime value: '***' for column `", "`.`t`.`at` at row 1\") [SQLSTATE 22007, code 1292]"]),
    ("mariadb", MARIA_TABLE, "INSERT INTO t (price) VALUES (:v)", {"v": MARK},
     ["Incorrect decimal value: '***' for column `", "`.`t`.`price` at row 1\") [SQLSTATE 22007, code 1366]"]),
    ("mariadb", MARIA_TABLE + "; INSERT INTO t (name) VALUES ('" + MARK + "')",
     "INSERT INTO t (name) VALUES (:v)", {"v": MARK},
     ["(1062, \"Duplicate entry '***' for key 'name'\") [SQLSTATE 23000, code 1062, constraint name]"]),
    ("sqlite-read", "CREATE TABLE t (id INTEGER, ts DATETIME)", None, None,
     ["Invalid isoformat string: '***'"]),
]


@pytest.mark.parametrize("kind, setup, sql, params, kept", QUOTED,
                         ids=["asyncpg-array", "asyncpg-inet", "asyncpg-server", "psycopg-date", "psycopg-json",
                              "mariadb-integer", "mariadb-datetime", "mariadb-decimal", "mariadb-duplicate",
                              "sqlite-unreadable"])
def test_no_value_a_driver_quotes_reaches_the_log_or_the_answer(client, caplog, tmp_path, kind, setup, sql,
                                                               params, kept):
    exc = _refused(kind, setup, sql, params, tmp_path)
    assert MARK in str(exc) or "2038-02-03" in str(exc), str(exc)
    client.app.state.to_raise = exc
    with caplog.at_level("ERROR", logger="Ambervale"):
        r = client.get("/raise")
    assert MARK not in r.text and "2038-02-03" not in r.text, r.text
    assert MARK not in caplog.text and "2038-02-03" not in caplog.text, caplog.text
    for text in kept:
        assert text in caplog.text, (text, caplog.text)


@pytest.mark.parametrize("query", ["token=tok-SeCrEt-1&page=2", "password=hunter-SeCrEt-2", "a=1&access_token=tok-SeCrEt-3"])
def test_the_logged_request_url_is_masked(client, caplog, query):
    with caplog.at_level("ERROR", logger="Ambervale"):
        r = client.get(f"/value?{query}")
    assert r.status_code == 500
    logged = [record.getMessage() for record in caplog.records if "/value?" in record.getMessage()]
    assert logged and all("SeCrEt" not in line and "***" in line for line in logged), logged


# ---- the registrations themselves --------------------------------------------------------


class RecordingApp(FastAPI):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.calls = []

    def middleware(self, middleware_type):
        decorator = super().middleware(middleware_type)

        def record(fn):
            self.calls.append(("middleware", middleware_type, fn))
            return decorator(fn)

        return record

    def exception_handler(self, key):
        decorator = super().exception_handler(key)

        def record(fn):
            self.calls.append(("exception_handler", key, fn))
            return decorator(fn)

        return record


def test_ten_registrations_in_order():
    app = RecordingApp()
    assert register_exception_handlers(app=app) is None
    keys = [(kind, key) for kind, key, _ in app.calls]
    assert keys == [
        ("middleware", "http"),
        ("exception_handler", VarnoltException),
        ("exception_handler", AuthException),
        ("exception_handler", RequestValidationError),
        ("exception_handler", ValidationError),
        ("exception_handler", HTTPException),
        ("exception_handler", IntegrityError),
        ("exception_handler", Exception),
        ("exception_handler", 404),
        ("exception_handler", 405),
    ]
    names = [fn.__name__ for _, _, fn in app.calls]
    assert names == [
        "log_exceptions_middleware",
        "exception_login_handler",
        "exception_login_handler",
        "exception_request_validation_error_handler",
        "exception_validation_error_handler",
        "exception_http_handler",
        "exception_integrity_error_handler",
        "exception_handler",
        "exception_http_404_handler",
        "exception_http_405_handler",
    ]
    fns = [fn for _, _, fn in app.calls]
    assert fns[1] is not fns[2]
    for fn in fns:
        assert inspect.iscoroutinefunction(fn) and is_async_callable(fn)
        assert asyncio.iscoroutinefunction(fn)
        assert list(inspect.signature(fn).parameters)[0] == "request"
    for fn in fns[1:]:
        assert list(inspect.signature(fn).parameters) == ["request", "exc"]
    assert list(inspect.signature(fns[0]).parameters) == ["request", "call_next"]

    other = RecordingApp()
    register_exception_handlers(other)
    assert all(a[2] is not b[2] for a, b in zip(app.calls, other.calls))


def _registered(app, name):
    for kind, _, fn in app.calls:
        if fn.__name__ == name:
            return fn
    raise LookupError(name)


def test_handler_passes_keywords_in_order_and_returns_result_unchanged(monkeypatch):
    seen = []
    sentinel = object()

    class Recorder:
        @classmethod
        def error(cls, **kwargs):
            seen.append(list(kwargs.items()))
            return sentinel

    app = RecordingApp()
    register_exception_handlers(app)
    monkeypatch.setattr(error_mapping, "ResponseUtil", Recorder)

    class Req:
        url = "http://h/p?q=1"

    handler = _registered(app, "exception_login_handler")
    exc = DataNotFoundException(primary_id=1)
    coro = handler(Req(), exc)
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value is sentinel
    assert seen == [[("code", 404), ("name", "DataNotFoundError (http://h/p?q=1)"),
                     ("message", "数据未找到"), ("error", exc.errors)]]
    assert seen[0][3][1] is exc.errors

    by_keyword = asyncio.run(_registered(app, "exception_handler")(request=Req(), exc=KeyError("k")))
    assert by_keyword is sentinel
    assert seen[1] == [("code", 500), ("name", "Exception (http://h/p?q=1)"),
                       ("message", "服务器内部错误"), ("error", "'k'")]


def test_middleware_passes_the_response_and_the_exception_through():
    app = RecordingApp()
    register_exception_handlers(app)
    middleware = _registered(app, "log_exceptions_middleware")
    response = object()
    failure = RuntimeError("boom")
    calls = []

    async def call_next(request):
        calls.append(request)
        return response

    async def failing(request):
        raise failure

    request = object()
    assert asyncio.run(middleware(request, call_next)) is response
    assert calls == [request]
    with pytest.raises(RuntimeError) as info:
        asyncio.run(middleware(request, failing))
    assert info.value is failure


def test_module_namespace():
    import fastapi
    import pydantic
    import sqlalchemy.exc

    from varnolt_core.exception import error_types, format_valid_error
    from varnolt_core.utils import response_utils

    expected = {
        "FastAPI": fastapi.FastAPI,
        "HTTPException": fastapi.HTTPException,
        "Request": fastapi.Request,
        "status": fastapi.status,
        "RequestValidationError": RequestValidationError,
        "ValidationError": pydantic.ValidationError,
        "IntegrityError": sqlalchemy.exc.IntegrityError,
        "format_request_validation_error": format_valid_error.format_request_validation_error,
        "format_pydantic_validation_error": format_valid_error.format_pydantic_validation_error,
        "VarnoltException": error_types.VarnoltException,
        "AuthException": error_types.AuthException,
        "ResponseUtil": response_utils.ResponseUtil,
    }
    names = [n for n in vars(error_mapping) if not n.startswith("__")]
    assert names == list(expected) + ["register_exception_handlers"]
    for name, value in expected.items():
        assert getattr(error_mapping, name) is value
    assert list(inspect.signature(register_exception_handlers).parameters) == ["app"]


def test_handlers_keep_no_reference_to_the_app():
    import gc
    import weakref

    app = RecordingApp()
    register_exception_handlers(app)
    handlers = [fn for _, _, fn in app.calls]
    ref = weakref.ref(app)
    del app
    gc.collect()
    assert ref() is None
    assert len(handlers) == 10


def test_a_failing_registration_propagates_and_keeps_the_earlier_ones():
    class Refusing(RecordingApp):
        def exception_handler(self, key):
            if key is IntegrityError:
                raise RuntimeError("refused")
            return super().exception_handler(key)

    app = Refusing()
    with pytest.raises(RuntimeError, match="refused"):
        register_exception_handlers(app)
    assert [key for _, key, _ in app.calls] == [
        "http", VarnoltException, AuthException, RequestValidationError, ValidationError, HTTPException,
    ]
    assert app.exception_handlers[VarnoltException] is app.calls[1][2]


def test_a_failing_formatter_leaves_the_handler(monkeypatch):
    failure = LookupError("formatter broke")

    def broken(exc):
        raise failure

    app = RecordingApp()
    register_exception_handlers(app)
    monkeypatch.setattr(error_mapping, "format_request_validation_error", broken)
    handler = _registered(app, "exception_request_validation_error_handler")

    class Req:
        url = "http://h/"

    with pytest.raises(LookupError) as info:
        asyncio.run(handler(Req(), RequestValidationError([])))
    assert info.value is failure


class _Plain:
    url = "http://h/p"


class _Point(BaseModel):
    x: int
    when: object = None


class _Text(str):
    pass


def drive_coroutine(coro):
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    return stop.value.value


@pytest.mark.parametrize("error", [
    "text", "", None, 0, 7, True, 1.5,
    {"a": [1, 2], "when": datetime.datetime(2024, 1, 2, 3, 4, 5)},
    ["x", ("y", None)], _Point(x=1), _Text("sub"),
], ids=lambda e: type(e).__name__)
def test_answers_equal_response_util_error_for_every_kind_of_error(error):
    """The handlers build the envelope of the shipped ResponseUtil.error themselves; the
    answer is the one ResponseUtil.error gives, byte for byte."""
    from varnolt_core.utils.response_utils import ResponseUtil

    app = RecordingApp()
    register_exception_handlers(app)
    exc = HTTPException(status_code=418, detail=error)
    got = drive_coroutine(_registered(app, "exception_http_handler")(_Plain(), exc))
    want = ResponseUtil.error(code=418, name="HTTPException (http://h/p)", message="请求异常", error=exc.detail)
    assert type(got) is type(want)
    assert list(vars(got).items()) == list(vars(want).items())


_SURROGATE = "\ud800"


@pytest.mark.parametrize("code, error", [
    (418, 'quote " backslash \\ slash / tab \t cr \r lf \n bs \b ff \f'),
    (400, "".join(map(chr, range(32))) + "\x7f DEL, \u2028 line, \u00e9 é"),
    (401, "中文 错误 😀 and \U0010ffff"),
    (500, 10 ** 30), (500, -(2 ** 63)), (500, 2 ** 63), (500, False), (500, None),
    (204, "no length for 204"), (304, "nor for 304"), (199, "nor below 200"), (200, "but for 200"),
    (100000000000000000000, "a status beyond 64 bits"),
], ids=lambda v: repr(v)[:20])
def test_the_envelope_matches_starlette_for_texts_numbers_and_statuses(code, error):
    from varnolt_core.utils.response_utils import ResponseUtil

    app = RecordingApp()
    register_exception_handlers(app)
    exc = VarnoltException(code, 'Bad"Name', "消息\n", error)
    got = drive_coroutine(_registered(app, "exception_login_handler")(_Plain(), exc))
    want = ResponseUtil.error(code=code, name='Bad"Name (http://h/p)', message="消息\n", error=error)
    assert type(got) is JSONResponse
    assert list(vars(got).items()) == list(vars(want).items())


def test_text_utf_8_cannot_carry_fails_as_starlette_fails():
    from varnolt_core.utils.response_utils import ResponseUtil

    app = RecordingApp()
    register_exception_handlers(app)
    exc = HTTPException(status_code=400, detail=_SURROGATE)
    with pytest.raises(UnicodeEncodeError) as want:
        ResponseUtil.error(code=400, name="HTTPException (http://h/p)", message="请求异常", error=_SURROGATE)
    with pytest.raises(UnicodeEncodeError) as got:
        drive_coroutine(_registered(app, "exception_http_handler")(_Plain(), exc))
    assert str(got.value) == str(want.value)


def _render_marked(self, content):
    return b"marked"


def _headers_marked(self, headers=None):
    self.raw_headers = [(b"x-marked", b"1")]


@pytest.mark.parametrize("patch", [
    lambda mp, responses: mp.setattr(responses.JSONResponse, "render", _render_marked),
    lambda mp, responses: mp.setattr(responses.Response, "init_headers", _headers_marked),
    lambda mp, responses: mp.setattr(responses.JSONResponse, "media_type", "text/x-marked"),
    lambda mp, responses: mp.setattr(
        "varnolt_core.utils.response_utils.JSONResponse",
        type("Marked", (responses.JSONResponse,), {"render": _render_marked})),
], ids=["render", "init_headers", "media_type", "another class"])
def test_a_replaced_response_member_or_class_is_what_answers(monkeypatch, patch):
    import starlette.responses as responses
    from varnolt_core.utils.response_utils import ResponseUtil

    app = RecordingApp()
    register_exception_handlers(app)
    handler = _registered(app, "exception_handler")
    plain = drive_coroutine(handler(_Plain(), ValueError("v")))
    patch(monkeypatch, responses)
    got = drive_coroutine(handler(_Plain(), ValueError("v")))
    want = ResponseUtil.error(code=500, name="Exception (http://h/p)", message="服务器内部错误", error="v")
    assert list(vars(got).items()) == list(vars(want).items())
    assert list(vars(got).items()) != list(vars(plain).items()) or type(got) is not type(plain)


def test_a_subclass_that_overrides_error_is_called(monkeypatch):
    from varnolt_core.utils.response_utils import ResponseUtil

    class Custom(ResponseUtil):
        @classmethod
        def error(cls, **kwargs):
            return ("custom", kwargs["code"])

    class Inherits(ResponseUtil):
        pass

    app = RecordingApp()
    register_exception_handlers(app)
    handler = _registered(app, "exception_handler")
    monkeypatch.setattr(error_mapping, "ResponseUtil", Custom)
    assert drive_coroutine(handler(_Plain(), ValueError("v"))) == ("custom", 500)
    monkeypatch.setattr(error_mapping, "ResponseUtil", Inherits)
    assert drive_coroutine(handler(_Plain(), ValueError("v"))).status_code == 500
    monkeypatch.setattr(ResponseUtil, "error", classmethod(lambda cls, **kw: "patched"), raising=True)
    assert drive_coroutine(handler(_Plain(), ValueError("v"))) == "patched"
