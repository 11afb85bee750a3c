"""Fixtures of the permission and identity tests: scenario roots and databases of their own."""

import uuid

import pytest

from auth_scenario import BACKENDS, PG_DSN


@pytest.fixture
def root(tmp_path):
    """Project root of one scenario (its configuration directory goes below it)."""
    path = tmp_path / "project"
    path.mkdir()
    return path


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def pg_database(backend):
    """A PostgreSQL database of its own for the postgresql backend (None for SQLite)."""
    if backend != "postgresql":
        yield None
        return
    import psycopg

    name = f"vx_auth_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
