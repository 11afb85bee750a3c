"""The generator over two public sample databases (read from ../shared/realschema beside the
clone, or from where $VARNOLT_REALSCHEMA points; never copied into the clone): a PostgreSQL film-rental schema with partitions, enums, arrays,
domains, full-text columns and views, and a SQLite music store with CamelCase names and
composite keys. One generator_all run each; then, in a fresh interpreter, every module
imports, the mappers configure, and as the administrator every table takes a create, a read
and a page query, every view a page query.

A clone without the samples skips these tests, saying where it looked; with
$VARNOLT_REQUIRE_REALSCHEMA set (CI sets it) a missing sample fails them instead."""

from __future__ import annotations

import ast
import contextlib
import datetime
import os
import sqlite3
import subprocess
import sys
from pathlib import Path

import psycopg
import pytest

from service_scenario import PG_DSN, pg_entry, sqlite_entry
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project
from varnolt_core._testing.scratch_database import scratch_pg_database

DEFAULT_SAMPLES = Path(__file__).resolve().parents[3].parent / "shared" / "realschema"

# Runs in the served interpreter: builds each create body from a stored row of the table,
# with new values where a key or a unique column needs one, then creates, reads and pages.
EXERCISE = """
import datetime, decimal, itertools, random
import sqlalchemy as sa
from sqlalchemy import inspect as sa_inspect

engine = sa.create_engine(P["url"])
inspector = sa.inspect(engine)
schema = P["db_schema"]


def jsonable(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, decimal.Decimal):
        return str(value)
    return value


def candidates(table, column, foreign_keys, taken):
    fk = foreign_keys.get(column)
    with engine.connect() as connection:
        if fk:
            referred = sa.table(fk["referred_table"], sa.column(fk["referred_columns"][0]), schema=schema)
            values = [v for (v,) in connection.execute(sa.select(referred.c[fk["referred_columns"][0]]))]
        else:
            own = sa.table(table, sa.column(column), schema=schema)
            top = connection.execute(sa.select(sa.func.max(own.c[column]))).scalar() or 0
            values = list(range(top + 1, top + 4))
    return [v for v in values if v not in taken]


def create_body(table, model, create):
    columns = [c["name"] for c in inspector.get_columns(table, schema)]
    foreign_keys = {fk["constrained_columns"][0]: fk for fk in inspector.get_foreign_keys(table, schema)
                    if len(fk["constrained_columns"]) == 1}
    key = inspector.get_pk_constraint(table, schema)["constrained_columns"]
    unique = {i["column_names"][0] for i in inspector.get_indexes(table, schema)
              if i["unique"] and len(i["column_names"]) == 1}
    unique |= {u["column_names"][0] for u in inspector.get_unique_constraints(table, schema)
               if len(u["column_names"]) == 1}
    # a date-time in a unique index of several columns takes a new moment
    moved = {c for i in inspector.get_indexes(table, schema) if i["unique"] and len(i["column_names"]) > 1
             for c in i["column_names"]}
    stored = sa.table(table, *[sa.column(c) for c in columns], schema=schema)
    with engine.connect() as connection:
        template = connection.execute(sa.select(stored).limit(1)).mappings().first()
        used = {c: {v for (v,) in connection.execute(sa.select(stored.c[c]))} for c in unique}
        keys_used = {tuple(r) for r in connection.execute(sa.select(*[stored.c[k] for k in key]))}
    mapped = {sa_inspect(model).get_property_by_column(c).key: c for c in model.__table__.columns}
    body, choose = {}, []
    for name, field in create.model_fields.items():
        column = mapped[name].name
        if column in key and not field.is_required() and mapped[name].type.python_type is int:
            continue  # the database fills it
        if (column in key and field.is_required()) or column in unique:
            choose.append((name, column))
            continue
        value = template[column]
        if column in moved and isinstance(value, datetime.datetime):
            value += datetime.timedelta(seconds=random.randrange(1, 10 ** 6))
        if value is not None:
            body[name] = jsonable(value)
    lists = [candidates(table, column, foreign_keys, used.get(column, ())) for _, column in choose]
    for combination in itertools.product(*lists):
        chosen = dict(zip([c for _, c in choose], combination))
        if all(k in chosen for k in key) and tuple(chosen[k] for k in key) in keys_used:
            continue
        body.update({name: chosen[column] for name, column in choose})
        break
    return body


for table, module in P["tables"]:
    entity = importlib.import_module(module)
    model = next(v for v in vars(entity).values()
                 if isinstance(v, type) and getattr(v, "__tablename__", None) == table and v.__module__ == module)
    create = vars(entity)[model.__name__ + "Create"]
    body = create_body(table, model, create)
    status, row = call("POST", f"{table}/create", body)
    assert status == 200, (table, status, body)
    key_names = [sa_inspect(model).get_property_by_column(c).key for c in sa_inspect(model).primary_key]
    path = "/".join(str(row[k]) for k in key_names)
    read_status, read = call("GET", f"{table}/read/{path}")
    page_status, page = call("POST", f"{table}/query", {"format": "page", "page": 1, "size": 5})
    emit(**{table: [status, read_status, read == row, page_status, page and page["total"] > 0]})
for view in P["views"]:
    status, page = call("POST", f"{view}/query", {"format": "page", "page": 1, "size": 5})
    emit(**{view: status})
"""


REQUIRED = "VARNOLT_REQUIRE_REALSCHEMA"


def sample(name: str) -> Path:
    """The sample file; a missing one skips the test, or fails it where it is required."""
    path = Path(os.environ.get("VARNOLT_REALSCHEMA") or DEFAULT_SAMPLES) / name
    if not path.is_file():
        message = f"sample schema missing: {path}"
        if os.environ.get(REQUIRED):
            pytest.fail(f"{message} (required by {REQUIRED})")
        pytest.skip(f"{message} (put the samples there or point VARNOLT_REALSCHEMA at them)")
    return path


@pytest.mark.parametrize("environment,required,outcome", [
    (None, False, "found"), ("elsewhere", False, "found"), ("elsewhere", True, "found"),
    ("empty", False, "skip"), ("empty", True, "fail")])
def test_samples_are_found_beside_the_clone_or_where_the_environment_points(tmp_path, monkeypatch,
                                                                            environment, required, outcome):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "Chinook_Sqlite.sql").write_text("")
    (tmp_path / "empty").mkdir()
    if environment is None:
        monkeypatch.delenv("VARNOLT_REALSCHEMA", raising=False)
        expected = DEFAULT_SAMPLES / "Chinook_Sqlite.sql"
        if not expected.is_file():
            pytest.skip(f"sample schema missing: {expected}")
    else:
        monkeypatch.setenv("VARNOLT_REALSCHEMA", str(tmp_path / environment))
        expected = tmp_path / environment / "Chinook_Sqlite.sql"
    if required:
        monkeypatch.setenv(REQUIRED, "1")
    else:
        monkeypatch.delenv(REQUIRED, raising=False)
    if outcome == "found":
        assert sample("Chinook_Sqlite.sql") == expected
    else:
        with pytest.raises(pytest.skip.Exception if outcome == "skip" else pytest.fail.Exception,
                           match=f"sample schema missing: {expected}"):
            sample("Chinook_Sqlite.sql")


def test_ci_requires_the_samples():
    lines = (Path(__file__).resolve().parents[3] / ".ci" / "run").read_text(encoding="utf-8").splitlines()
    assert lines.index(f"export {REQUIRED}=1") < lines.index('exec scripts/test "$@"')


@pytest.mark.parametrize("required, summary", [(None, "2 skipped"), ("1", "2 failed")])
def test_a_clone_without_samples_skips_them_with_the_reason_and_ci_fails(tmp_path, required, summary):
    """This module's sample tests in a pytest run of their own, the samples pointed at an
    empty folder: skipped with the reason shown, or failed where they are required."""
    (tmp_path / "empty").mkdir()
    env = dict(os.environ, VARNOLT_REALSCHEMA=str(tmp_path / "empty"),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop(REQUIRED, None)
    if required:
        env[REQUIRED] = required
    here = Path(__file__).resolve()
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-rsf", "-q",
         f"{here}::test_chinook_on_sqlite", f"{here}::test_pagila_on_postgresql"],
        cwd=tmp_path, env=env, capture_output=True, text=True, encoding="utf-8", timeout=300)
    output = result.stdout
    assert result.returncode == (1 if required else 0), output + result.stderr
    assert summary in output.splitlines()[-1]
    for name in ("Chinook_Sqlite.sql", "pagila-schema.sql"):
        assert f"sample schema missing: {tmp_path / 'empty' / name}" in output


def exercise(tmp_path, gen_entry, url, package, db_schema, info_lines):
    """Serves the generated package and runs EXERCISE over every listed table and view."""
    tables = [line.split(" - ", 1)[1] for line in info_lines if line.startswith(f"{package} - ")]
    listed_views = [line for line in info_lines if " views: " in line][0]
    views = ast.literal_eval(listed_views.split(" views: ")[1])
    tables = [t for t in tables if t not in views]
    modules = [(t, f"{package}.generate.entity_table.{t}") for t in tables]
    data = serve_code(tmp_path, gen_entry, package, dict(url=url, db_schema=db_schema, tables=modules, views=views),
                      "import importlib\n" + EXERCISE)
    assert {t: data[t] for t in tables} == {t: [200, 200, True, 200, True] for t in tables}
    assert {v: data[v] for v in views} == {v: 200 for v in views}
    return tables, views


def chinook_project(tmp_path) -> tuple[Path, dict]:
    """(the SQLite file, the project's configuration) of the music store loaded in tmp_path."""
    database = tmp_path / "chinook.db"
    with sqlite3.connect(database) as connection:
        connection.executescript(sample("Chinook_Sqlite.sql").read_text(encoding="utf-8-sig"))
    return database, project(tmp_path, f"sqlite:///{database}", f"sqlite+aiosqlite:///{database}")


@contextlib.contextmanager
def pagila_project(tmp_path, prefix: str):
    """(database name, URL, the project's configuration) of the film-rental schema and its
    rows loaded into a scratch PostgreSQL database named from ``prefix``."""
    schema_sql, seed_sql = sample("pagila-schema.sql").read_text(), sample("pagila-seed.sql").read_text()
    with scratch_pg_database(prefix) as database:
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}"), autocommit=True) as connection:
            connection.execute(schema_sql)
            connection.execute(seed_sql)
        url = PG_ADMIN_URL.format(database=database)
        yield database, url, project(tmp_path, url, url.replace("+psycopg", "+asyncpg"))


def test_chinook_on_sqlite(tmp_path):
    database, config = chinook_project(tmp_path)
    lines = generate(tmp_path, config, "service.generator_all()")
    tables, views = exercise(tmp_path, sqlite_entry("Gen", database), f"sqlite:///{database}", "demo", None, lines)
    assert len(tables) == 11 and "PlaylistTrack" in tables and views == []


def test_pagila_on_postgresql(tmp_path):
    with pagila_project(tmp_path, "vx_cg_pagila") as (database, url, config):
        lines = generate(tmp_path, config, "service.generator_all()")
        tables, views = exercise(tmp_path, pg_entry("Gen", database), url, "public", "public", lines)
    assert len(tables) == 22 and len(views) == 7


# Runs in the served interpreter: creates rows leaving out every column the database fills
# (keys from sequences, now(), CURRENT_DATE, constants), then reads each row back with SQL.
DEFAULTS_LEFT_OUT = """
import datetime, decimal
import sqlalchemy as sa

engine = sa.create_engine(P["url"])


def plain(value):
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return float(value) if isinstance(value, decimal.Decimal) else value


def scalar(sql):
    with engine.connect() as connection:
        return connection.execute(sa.text(sql)).scalar()


store, address = scalar("SELECT min(store_id) FROM public.store"), scalar("SELECT min(address_id) FROM public.address")
bodies = [("actor", "actor_id", {"first_name": "CARA", "last_name": "WEST"}),
          ("language", "language_id", {"name": "German"}),
          ("customer", "customer_id", {"store_id": store, "first_name": "DAN", "last_name": "EAST",
                                       "address_id": address})]
for table, key, body in bodies:
    before = scalar("SELECT now()")
    status, row = call("POST", f"{table}/create", body)
    with engine.connect() as connection:
        stored = connection.execute(sa.text(f"SELECT * FROM public.{table} WHERE {key} = :key"),
                                    {"key": (row or {}).get(key)}).mappings().first()
    emit(**{table: [status, row, stored and {k: plain(v) for k, v in stored.items()}, before.isoformat(),
                     scalar("SELECT now()").isoformat(), scalar("SELECT CURRENT_DATE").isoformat()]})
"""


def test_pagila_columns_the_database_fills_may_be_left_out(tmp_path):
    # pagila stamps last_update with now(), customers' create_date with CURRENT_DATE and
    # their activebool with true, and numbers rows from sequences: a create that leaves those
    # out gets the database's values, and the answer shows the row as stored
    with pagila_project(tmp_path, "vx_cg_pagila_fill") as (database, url, config):
        generate(tmp_path, config, "service.generator_schema('public')")
        data = serve_code(tmp_path, pg_entry("Gen", database), "public", dict(url=url), DEFAULTS_LEFT_OUT)
    for table in ("actor", "language", "customer"):
        status, row, stored, before, after, today = data[table]
        assert status == 200, (table, row)
        stamp = datetime.datetime.fromisoformat
        assert stamp(before) <= stamp(stored["last_update"]) <= stamp(after), table
        for name, value in stored.items():
            same = stamp(row[name]) == stamp(value) if name == "last_update" else row[name] == value
            assert same, (table, name, row[name], value)
    assert data["actor"][2]["actor_id"] == 3  # the sequence's next value, after the seed's rows
    customer = data["customer"][2]
    assert (customer["activebool"], customer["create_date"], customer["active"]) == (True, data["customer"][5], None)
