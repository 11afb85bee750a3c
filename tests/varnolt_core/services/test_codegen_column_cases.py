"""Generated code over the column and key kinds real schemas hold, on SQLite and PostgreSQL:
generate, import in a fresh interpreter, configure the mappers, then create, read, update,
delete and query every table (and page every view) through Application as the
administrator, on the very database the code was generated from."""

from __future__ import annotations

import sqlite3

import sqlalchemy as sa

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL
from service_scenario import pg_entry, run, sqlite_entry, write_config
from support import run_snippet
from test_codegen_end_to_end import IMPORT_ALL, PG_ADMIN_URL, generate, project
from varnolt_core._testing.scratch_database import scratch_pg_database

COMMON_DDL = """
CREATE TABLE t_tag (tag_id BIGINT PRIMARY KEY, name VARCHAR(20));
CREATE TABLE t_kind (kind_id BIGINT PRIMARY KEY, name VARCHAR(20));
INSERT INTO t_tag VALUES (1, 'red');
INSERT INTO t_kind VALUES (1, 'box');
CREATE TABLE t_kind_tag (kind_id BIGINT REFERENCES t_kind(kind_id), tag_id BIGINT REFERENCES t_tag(tag_id),
                         weight INTEGER, PRIMARY KEY (kind_id, tag_id));
CREATE TABLE t_line (doc_no VARCHAR(20), line_no INTEGER, qty INTEGER, PRIMARY KEY (doc_no, line_no));
CREATE TABLE t_tree (tree_id BIGINT, tree_pid BIGINT, name VARCHAR(20), PRIMARY KEY (tree_id, tree_pid));
CREATE TABLE t_day (day DATE PRIMARY KEY, note VARCHAR(20));
CREATE TABLE t_slot (at TIME PRIMARY KEY, label VARCHAR(20));
CREATE TABLE t_artist ("Artist Id" BIGINT PRIMARY KEY, name VARCHAR(20));
INSERT INTO t_artist VALUES (1, 'ann');
CREATE TABLE t_album (album_id BIGINT PRIMARY KEY, "Artist Id" BIGINT REFERENCES t_artist("Artist Id"),
                      title VARCHAR(20));
CREATE TABLE t_log (day DATE, msg VARCHAR(20), _sa INTEGER);
CREATE TABLE t_note (code VARCHAR(10), body VARCHAR(20));
CREATE TABLE t_account (id BIGINT PRIMARY KEY, user_name VARCHAR(20), pass_word VARCHAR(80),
                        "zip code" VARCHAR(10), "class" VARCHAR(10), settings JSON);
CREATE VIEW v_account AS SELECT id, user_name, "zip code" FROM t_account;
CREATE TABLE t_shadow (id BIGINT PRIMARY KEY, "Field" VARCHAR(10), "Optional" INTEGER, "Relationship" VARCHAR(10),
                       "SQLModel" VARCHAR(10), "list" VARCHAR(10), "datetime" TIMESTAMP, "date" DATE, "int" INTEGER,
                       "str" VARCHAR(10), "TShadow" VARCHAR(10), "TShadowCreate" VARCHAR(10),
                       "Relationship_id" BIGINT REFERENCES t_tag(tag_id));
CREATE VIEW v_shadow AS SELECT id, "Field", "date", "int" FROM t_shadow;
"""

PG_DDL = """
CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy');
CREATE DOMAIN posint AS integer CHECK (VALUE > 0);
CREATE TABLE t_serial (id SERIAL PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE t_int32 (id INTEGER PRIMARY KEY, name TEXT);
CREATE TABLE t_rich (id BIGINT PRIMARY KEY, feeling mood NOT NULL, tags TEXT[], doc JSONB, qty posint,
                     span INTERVAL, addr INET, words TSVECTOR);
"""

# table -> (create body, update body, the key attributes, fields compared after create and update)
CASES = {
    "t_kind_tag": ({"kind_id": 1, "tag_id": 1, "weight": 2}, {"weight": 3}, ["kind_id", "tag_id"], ["weight"]),
    "t_line": ({"doc_no": "A-1", "line_no": 7, "qty": 2}, {"qty": 5}, ["doc_no", "line_no"], ["qty"]),
    "t_tree": ({"tree_id": 5, "name": "n"}, {"name": "m"}, ["tree_id", "tree_pid"], ["name"]),
    "t_day": ({"day": "2024-02-03", "note": "a"}, {"note": "b"}, ["day"], ["note"]),
    "t_slot": ({"at": "12:30:00", "label": "a"}, {"label": "b"}, ["at"], ["label"]),
    "t_album": ({"Artist_Id": 1, "title": "a"}, {"Artist_Id": 1, "title": "b"}, ["album_id"], ["Artist_Id", "title"]),
    "t_log": ({"day": "2024-02-05", "msg": "a", "sa": 1}, {"msg": "b", "sa": 2}, ["day"], ["msg", "sa"]),
    "t_note": ({"code": "n-1", "body": "a"}, {"body": "b"}, ["code"], ["body"]),
    # columns named like what the generated module imports or defines get another attribute
    "t_shadow": ({"Field_": "f", "Optional_": 1, "Relationship_": "r", "SQLModel_": "s", "list_": "l",
                  "datetime_": "2024-01-02T03:04:05", "date_": "2024-02-03", "int_": 5, "str_": "x", "TShadow_": "c",
                  "TShadowCreate_": "d", "Relationship_id": 1},
                 {"Field_": "g", "Optional_": 2, "date_": "2024-02-04", "int_": 6, "Relationship_id": 1},
                 ["id"], ["Field_", "Optional_", "date_", "int_", "Relationship_id"]),
    "t_account": ({"user_name": "ann", "pass_word": "hash-1", "zip_code": "12345", "class_": "x",
                   "settings": {"theme": ["dark", 1]}},
                  {"user_name": "ann2", "pass_word": "hash-2", "zip_code": "54321", "class_": "y",
                   "settings": [1, 2]},
                  ["id"], ["user_name", "zip_code", "class_", "settings"]),
}
PG_CASES = {
    "t_serial": ({"name": "s"}, {"name": "t"}, ["id"], ["name"]),
    "t_int32": ({"id": 2147483647, "name": "s"}, {"name": "t"}, ["id"], ["name"]),
    # an inet is answered as the database's text of it, CAST(addr AS TEXT): with its mask
    "t_rich": ({"feeling": "happy", "tags": ["a", "b"], "doc": {"k": [1, None]}, "qty": 3, "span": 3600,
                "addr": "10.0.0.1/32", "words": "'a' 'b'"},
               {"feeling": "sad", "tags": [], "doc": [], "qty": 4, "span": 60, "addr": "10.0.0.2/32",
                "words": "'c'"},
               ["id"], ["feeling", "tags", "doc", "qty", "addr"]),
}

VIEWS = ["v_account", "v_shadow"]

PRELUDE = """
import sys
sys.path.insert(0, "out")
import sqlalchemy.orm
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
sqlalchemy.orm.configure_mappers()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    answer = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"})
    assert answer.status_code == 200, answer.text
    admin = {"Authorization": "Bearer " + answer.json()["data"]["token"]}

    def call(verb, path, body=None):
        answer = client.request(verb, f"/v1/{P['schema']}/" + path, headers=admin, json=body)
        data = answer.json().get("data") if answer.headers.get("content-type") == "application/json" else None
        return answer.status_code, data

"""

CRUD = """
for table, (create, update, keys, shown) in P["cases"].items():
    status, row = call("POST", f"{table}/create", create)
    assert status == 200, (table, status, row)
    path = "/".join(str(row[k]) for k in keys)
    seen = {"created": {k: row[k] for k in shown}, "response_fields": sorted(row),
            "stored_keys": {k: row[k] for k in keys}}
    status, read = call("GET", f"{table}/read/{path}")
    seen["read"] = status, read == row
    status, updated = call("PUT", f"{table}/update/{path}", update)
    seen["updated"] = status, updated and {k: updated[k] for k in shown}
    status, page = call("POST", f"{table}/query", {"format": "page", "page": 1, "size": 10})
    seen["query"] = status, page and page["total"]
    seen["deleted"] = call("DELETE", f"{table}/delete/{path}")[0], call("GET", f"{table}/read/{path}")[0]
    emit(**{table: seen})
for view in P["views"]:
    status, page = call("POST", f"{view}/query", {"format": "page", "page": 1, "size": 10})
    emit(**{view: status})
emit(probes=[call("GET", path)[0] for path in P["probes"]])
"""

SET_UP = """
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi):
    pass
"""

# bad keys on the keyed routes are refused (or not found), never a server error
PROBES = {"t_line/read/A-1": 404, "t_line/read/A-1/x": 422, "t_line/read/A-1/99999999999999999999": 422,
          "t_line/read/A-1/1": 404, "t_day/read/not-a-date": 422, "t_kind_tag/read/1": 404}


# What flows run by serve_code use: `call` a route of the package as the administrator
# ([status, answer]), `sql` on the rows (a list parameter is an IN list) and `sql_text`, the
# same with each value as its str (None kept).
ROUTE_TOOLS = r"""
import sqlalchemy as sa
from varnolt_core.services.session_service import SessionService

S = P["schema"]

def call(verb, path, body=None):
    answer = client.request(verb, f"/v1/{S}/" + path, headers=admin, json=body)
    return [answer.status_code, answer.json()]

def sql(query, **params):
    statement = sa.text(query)
    for name, value in params.items():
        if isinstance(value, list):
            statement = statement.bindparams(sa.bindparam(name, expanding=True))
    with SessionService.get_engine("Gen").connect() as connection:
        return [list(r) for r in connection.execute(statement, params)]

def sql_text(query, **params):
    return [[None if v is None else str(v) for v in r] for r in sql(query, **params)]
"""

def serve_code(tmp_path, gen_entry, schema, params, code, *, settings=None, whole=False, **run_options):
    """Runs ``code`` (with ``P`` = params and ``call(verb, path, body)`` as the administrator
    on the routes of the generated package ``schema``) while Application serves it, with
    ``settings`` over the served configuration and ``run_options`` (timeout, env) for the
    run. Returns what the code emits, or with ``whole`` the whole run (its log on stderr)."""
    auth = {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
            "default_admin_password": "admin-pw-1", "rebuild_auth_rule": True}
    # development mode once, without the generated package, sets up the account database;
    # then the package is served on the database it was generated from, as it is
    write_config(tmp_path, {"environment": {"model": "dev"}, "auth": auth})
    run(tmp_path, SET_UP).check()
    write_config(tmp_path, {"routers": [{"name": schema, "enabled": True}], "auth": auth, **(settings or {})},
                 database=[sqlite_entry("Auth", tmp_path / "auth.db"), gen_entry])
    params = dict(params, schema=schema)
    indented = "\n".join("    " + line for line in code.splitlines())
    result = run(tmp_path, f"P = {params!r}\n" + PRELUDE + indented + "\n", **run_options).check()
    return result if whole else result.data


def serve(tmp_path, gen_entry, schema, cases, views, probes=()):
    return serve_code(tmp_path, gen_entry, schema, dict(cases=cases, views=views, probes=list(probes)), CRUD)


def assert_round_trips(data, cases, views):
    for table, (create, update, keys, shown) in cases.items():
        seen = data[table]
        assert seen["created"] == {k: create[k] for k in shown}, table
        assert seen["read"] == [200, True], table
        assert seen["updated"] == [200, {k: update[k] for k in shown}], table
        assert seen["query"] == [200, 1], table
        assert seen["deleted"] == [200, 404], table
    for view in views:
        assert data[view] == 200
    # the association row points at the rows the caller named, not at made-up ids
    assert data["t_kind_tag"]["stored_keys"] == {"kind_id": 1, "tag_id": 1}
    # the tree's parent column keeps its given default, its id is the caller's (a key of
    # several columns takes nothing from the id factory)
    assert data["t_tree"]["stored_keys"] == {"tree_id": 5, "tree_pid": -1}
    # a credential column is stored but never served
    assert "pass_word" not in data["t_account"]["response_fields"]
    # served under the new attribute names; the rows went into the columns of the database names
    assert {"Field_", "datetime_", "list_", "TShadow_", "SQLModel_"} <= set(data["t_shadow"]["response_fields"])


def test_sqlite_column_cases(tmp_path):
    with sqlite3.connect(tmp_path / "gen.db") as connection:
        connection.executescript(COMMON_DDL)
    config = project(tmp_path, "sqlite:///gen.db", "sqlite+aiosqlite:///gen.db")
    generate(tmp_path, config, "service.generator_schema('')")
    data = serve(tmp_path, sqlite_entry("Gen", tmp_path / "gen.db"), "demo", CASES, VIEWS, PROBES)
    assert_round_trips(data, CASES, VIEWS)
    assert data["probes"] == list(PROBES.values())


def test_postgresql_column_cases(tmp_path):
    with scratch_pg_database("vx_cg_cases") as database:
        url = PG_ADMIN_URL.format(database=database)
        engine = sa.create_engine(url)
        with engine.begin() as connection:
            for statement in (COMMON_DDL + PG_DDL).split(";"):
                if statement.strip():
                    connection.exec_driver_sql(statement)
        engine.dispose()
        config = project(tmp_path, url, url.replace("+psycopg", "+asyncpg"))
        # the empty schema name settles on the data source's default schema, as the whole run
        # names it: the same package, the same modules
        generate(tmp_path, config, "service.generator_all()")
        entities = sorted(p.name for p in (tmp_path / "out" / "public" / "generate" / "entity_table").iterdir())
        generate(tmp_path, config, "service.generator_schema('')")
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["public"]
        assert sorted(p.name for p in (tmp_path / "out" / "public" / "generate" / "entity_table").iterdir()) == entities
        assert "t_rich.py" in entities
        # and the package imports, its mappers configure
        result = run_snippet(IMPORT_ALL + """
    _, modules = import_package("public", ("entity_table", "entity_view", "controller_table", "controller_view"))
    sqlalchemy.orm.configure_mappers()
    print(sorted(name for name in modules if name.startswith("entity_table.")))
    """, config=config, tmp_path=tmp_path)
        assert result.returncode == 0, result.stderr
        assert result.stdout.split("\n")[-2] == str(sorted(f"entity_table.{name[:-3]}"
                                                           for name in entities if name != "__init__.py"))
        cases = {**CASES, **PG_CASES}
        data = serve(tmp_path, pg_entry("Gen", database), "public", cases, VIEWS)
    assert_round_trips(data, cases, VIEWS)


MARIA_DDL = """
CREATE TABLE t_width (id BIGINT AUTO_INCREMENT PRIMARY KEY, level TINYINT, hits INT UNSIGNED,
                      span MEDIUMINT UNSIGNED, total BIGINT UNSIGNED)
"""

# field, value -> stored (the value read back), or refused (422 naming the field)
MARIA_WIDTHS = [
    ("level", 127, "stored"), ("level", -128, "stored"), ("level", 300, "refused"), ("level", -129, "refused"),
    ("hits", 3_000_000_000, "stored"), ("hits", 2**32 - 1, "stored"), ("hits", -1, "refused"),
    ("hits", 2**32, "refused"),
    ("span", 2**24 - 1, "stored"), ("span", 2**24, "refused"),
    ("total", 2**64 - 1, "stored"), ("total", -1, "refused"),
]

WIDTHS = """
for field, value, _ in P["widths"]:
    answer = client.post(f"/v1/{P['schema']}/t_width/create", headers=admin, json={field: value})
    body = answer.json()
    row = body.get("data") or {}
    emit(**{f"{field}={value}": [answer.status_code, row.get(field), (body.get("error") or [None])[0]]})
"""


def test_mariadb_integer_widths_and_unsigned_columns(tmp_path, maria_database):
    # TINYINT, MEDIUMINT and UNSIGNED columns hold other ranges than the generic types: the
    # generated model names the real type, so a value beyond it is the caller's mistake and
    # one within it (3e9 in INT UNSIGNED) is stored
    url, async_url = MARIA_URL.format(db=maria_database), MARIA_ASYNC_URL.format(db=maria_database)
    engine = sa.create_engine(url)
    with engine.begin() as connection:
        connection.exec_driver_sql(MARIA_DDL)
    engine.dispose()
    config = project(tmp_path, url, async_url)
    generate(tmp_path, config, f"service.generator_schema({maria_database!r})")
    source = (tmp_path / "out" / maria_database / "generate" / "entity_table" / "t_width.py").read_text("utf-8")
    for written in ("_sa_mysql.TINYINT()", "_sa_mysql.INTEGER(unsigned=True)", "_sa_mysql.MEDIUMINT(unsigned=True)",
                    "_sa_mysql.BIGINT(unsigned=True)"):
        assert written in source
    data = serve_code(tmp_path, {"name": "Gen", "url": url, "async_url": async_url}, maria_database,
                      {"widths": MARIA_WIDTHS}, WIDTHS)
    for field, value, outcome in MARIA_WIDTHS:
        status, stored, error = data[f"{field}={value}"]
        if outcome == "stored":
            assert (status, stored) == (200, value), (field, value, error)
        else:
            low, high = {"level": (-128, 127), "hits": (0, 2**32 - 1), "span": (0, 2**24 - 1),
                         "total": (0, 2**64 - 1)}[field]
            assert (status, error["loc"], error["msg"]) == (422, ["body", field], f"{field} 必须在 {low} 到 {high} 之间")
