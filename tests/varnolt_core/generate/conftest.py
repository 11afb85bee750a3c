"""Fixtures of the generator tests: real databases of their own."""

from __future__ import annotations

import uuid

import pytest
import sqlalchemy as sa

from blueprint_support import MARIA_URL, PG_URL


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
