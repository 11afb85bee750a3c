"""Permission and identity scenarios in a fresh interpreter with their own configuration.

The configuration is loaded once per process and the engines are process-wide
singletons, so each scenario writes a configuration directory (the "Auth" data source on
SQLite or on a PostgreSQL database of its own) and runs a snippet in a subprocess. The
snippet reports observations with ``emit(key=value)``; they come back as ``Result.data``.
The fixtures ``backend`` (SQLite or PostgreSQL) and ``pg_database`` are shared by the
permission and identity tests (their folders' conftest files bring them in).
"""

from __future__ import annotations

from pathlib import Path

import pytest

from engine_scenario import PG_ASYNC_URL, PG_URL, Result, run, scratch_pg_database, write_config_dir

__all__ = ["Result", "run", "auth_entry", "write_config", "backend", "pg_database"]

BACKENDS = ["sqlite", "postgresql"]
SECRET = "auth-scenario-signing-key-0123456789abcdef"


def auth_entry(backend: str, root: Path, pg_database: str | None) -> dict:
    if backend == "sqlite":
        path = root / "auth.db"
        return {"name": "Auth", "url": f"sqlite:///{path}", "async_url": f"sqlite+aiosqlite:///{path}"}
    return {"name": "Auth", "url": PG_URL.format(db=pg_database), "async_url": PG_ASYNC_URL.format(db=pg_database)}


def write_config(root: Path, auth_database: dict, *, admin_users=(), admin_roles=(), rebuild_auth_rule=True,
                 tenant_enabled=False, expire_minutes=30, databases=()) -> Path:
    settings = {
        "Ambervale": {
            "webapp": {"name": "auth-tests", "version": "1.0", "host": "127.0.0.1", "reload": False, "workers": 1},
            "environment": {"model": "prod", "model_desc": "prod", "logging_level": "debug",
                            "logging_level_desc": "debug", "show_merge_yaml": False},
            "routers": [],
            "storage": {"database": [auth_database, *databases], "redis": [], "disk": []},
            "auth": {
                "tenant": {"enabled": tenant_enabled, "default_tenant_id": 1},
                "default_admin_users": list(admin_users),
                "default_admin_roles": list(admin_roles),
                "rebuild_auth_rule": rebuild_auth_rule,
                "token_jwt_secret_key": SECRET,
                "token_jwt_expire_minutes": expire_minutes,
            },
        }
    }
    return write_config_dir(root, settings)


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


@pytest.fixture
def pg_database(backend):
    """A PostgreSQL database of its own for the postgresql backend (None for SQLite)."""
    if backend != "postgresql":
        yield None
        return
    with scratch_pg_database("vx_auth") as name:
        yield name
