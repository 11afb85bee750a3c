"""The generic table controller and the guarded flow end to end, on SQLite and PostgreSQL.

Tenancy must be on, so the flow runs in a fresh interpreter with a configuration of its
own (see controller_scenario); PostgreSQL gets a database of its own, dropped afterwards.
"""
import uuid

import pytest

from controller_scenario import PG_DSN, run_in_child


@pytest.fixture(params=["sqlite", "postgresql"])
def auth_entry(request, tmp_path):
    if request.param == "sqlite":
        path = tmp_path / "auth.db"
        yield {"url": f"sqlite:///{path}", "async_url": f"sqlite+aiosqlite:///{path}"}
        return
    import psycopg

    name = f"vx_controller_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield {"url": f"postgresql+psycopg://postgres@127.0.0.1:5432/{name}",
               "async_url": f"postgresql+asyncpg://postgres@127.0.0.1:5432/{name}"}
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def test_guarded_table_flow(tmp_path, auth_entry):
    result = run_in_child(tmp_path, auth_entry)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("@@done")
