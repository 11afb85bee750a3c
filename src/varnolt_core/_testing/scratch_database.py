"""Scratch PostgreSQL and MariaDB databases on the local servers, for the test suite and the
benchmarks: each gets a database of its own, dropped afterwards, so runs never touch shared
tables."""
import uuid
from contextlib import contextmanager

PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"


@contextmanager
def scratch_pg_database(prefix: str):
    """A PostgreSQL database of its own (``prefix`` + a random suffix), dropped afterwards."""
    import psycopg

    name = f"{prefix}_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


MARIA = {"host": "127.0.0.1", "port": 3306, "user": "root"}


@contextmanager
def scratch_maria_database(prefix: str):
    """A MariaDB database of its own (``prefix`` + a random suffix), dropped afterwards."""
    import pymysql

    name = f"{prefix}_{uuid.uuid4().hex[:12]}"
    conn = pymysql.connect(**MARIA, autocommit=True)
    try:
        with conn.cursor() as cur:
            cur.execute(f"CREATE DATABASE `{name}`")
        yield name
    finally:
        with conn.cursor() as cur:
            cur.execute(f"DROP DATABASE IF EXISTS `{name}`")
        conn.close()


@contextmanager
def scratch_database(kind: str, prefix: str):
    """A scratch database of ``kind``: "postgresql" or "mariadb" (its name), or None for
    "sqlite", whose file a test makes itself."""
    if kind == "sqlite":
        yield None
        return
    scratch = {"postgresql": scratch_pg_database, "mariadb": scratch_maria_database}[kind]
    with scratch(prefix) as name:
        yield name
