"""Fixtures of the generator tests: real databases of their own and blueprint builders."""

from __future__ import annotations

import uuid

import pytest
import sqlalchemy as sa

PG_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/test"
MARIA_URL = "mysql+pymysql://root@127.0.0.1:3306/{database}"


def foreign_key_entries(inspector, schema=None):
    """The schema's foreign-key list as the source emitter hands it to the blueprints:
    a copy of every inspector record plus "table_name", numbered per (table, first
    referred column) group."""
    entries = []
    for table in inspector.get_table_names(schema):
        for record in inspector.get_foreign_keys(table, schema):
            entry = dict(record)
            entry["table_name"] = table
            entry["alias_index"] = ""
            entries.append(entry)
    for i, entry in enumerate(entries):
        if entry["alias_index"]:
            continue
        key = (entry["table_name"], entry["referred_columns"][0])
        n = 1
        for later in entries[i + 1:]:
            if (later["table_name"], later["referred_columns"][0]) == key:
                n += 1
                later["alias_index"] = str(n)
        if n > 1:
            entry["alias_index"] = "1"
    return entries


def build(cls, inspector, name, schema=None, default_schema="main", support_schema=False, entries=None):
    return cls(inspector=inspector, table_or_view_name=name, schema_name=schema,
               default_schema_name=default_schema, support_schema=support_schema,
               parent_foreign_keys=foreign_key_entries(inspector, schema) if entries is None else entries)


@pytest.fixture
def sqlite_db(tmp_path):
    """make(*ddl) -> inspector of a fresh SQLite file holding those objects."""
    engines = []

    def make(*ddl):
        engine = sa.create_engine(f"sqlite:///{tmp_path / uuid.uuid4().hex}.db")
        engines.append(engine)
        with engine.begin() as conn:
            for statement in ddl:
                conn.exec_driver_sql(statement)
        return sa.inspect(engine)

    yield make
    for engine in engines:
        engine.dispose()


@pytest.fixture(scope="module")
def pg_engine():
    engine = sa.create_engine(PG_URL)
    yield engine
    engine.dispose()


@pytest.fixture
def pg_schemas(pg_engine):
    """make(count, ddl) -> schema names; ``ddl`` is run with {s0}, {s1}... replaced by them.
    The schemas are this test's own and are dropped afterwards."""
    made = []

    def make(count, *ddl):
        names = [f"vx_gen_{uuid.uuid4().hex[:10]}" for _ in range(count)]
        made.extend(names)
        with pg_engine.begin() as conn:
            for name in names:
                conn.exec_driver_sql(f'CREATE SCHEMA "{name}"')
            for statement in ddl:
                conn.exec_driver_sql(statement.format(**{f"s{i}": n for i, n in enumerate(names)}))
        return names

    yield make
    with pg_engine.begin() as conn:
        for name in made:
            conn.exec_driver_sql(f'DROP SCHEMA IF EXISTS "{name}" CASCADE')


@pytest.fixture
def maria_db():
    """make(*ddl) -> (inspector, database name) of a MariaDB database of this test's own."""
    admin = sa.create_engine(MARIA_URL.format(database="test"))
    made, engines = [], []

    def make(*ddl):
        name = f"vx_gen_{uuid.uuid4().hex[:10]}"
        with admin.begin() as conn:
            conn.exec_driver_sql(f"CREATE DATABASE `{name}` CHARACTER SET utf8mb4")
        made.append(name)
        engine = sa.create_engine(MARIA_URL.format(database=name))
        engines.append(engine)
        with engine.begin() as conn:
            for statement in ddl:
                conn.exec_driver_sql(statement)
        return sa.inspect(engine), name

    yield make
    for engine in engines:
        engine.dispose()
    with admin.begin() as conn:
        for name in made:
            conn.exec_driver_sql(f"DROP DATABASE IF EXISTS `{name}`")
    admin.dispose()
