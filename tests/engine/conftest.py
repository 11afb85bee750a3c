"""Fixtures of the engine tests: a scenario root and databases of their own."""

import uuid

import pytest

from engine_scenario import PG_DSN



@pytest.fixture
def root(tmp_path):
    """Project root of one scenario (its configuration directory goes below it)."""
    path = tmp_path / "project"
    path.mkdir()
    return path


@pytest.fixture
def pg_database():
    """A PostgreSQL database of its own, dropped afterwards."""
    import psycopg

    name = f"vx_engine_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


@pytest.fixture
def maria_database():
    """A MariaDB database of its own, dropped afterwards."""
    import pymysql

    name = f"vx_engine_{uuid.uuid4().hex[:12]}"
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}`")
        yield name
    finally:
        with conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        conn.close()
