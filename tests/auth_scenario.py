"""Permission and identity scenarios in a fresh interpreter with their own configuration.

The configuration is loaded once per process and the engines are process-wide
singletons, so each scenario writes a configuration directory (the "Auth" data source on
SQLite or on a PostgreSQL database of its own) and runs a snippet in a subprocess. The
snippet reports observations with ``emit(key=value)``; they come back as ``Result.data``.
The fixtures ``backend`` (SQLite or PostgreSQL) and ``pg_database`` are shared by the
permission and identity tests (their folders' conftest files bring them in).
"""

from __future__ import annotations

import json
import textwrap
import uuid
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import yaml

from support import run_snippet

PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"
PG_ASYNC_URL = "postgresql+asyncpg://postgres@127.0.0.1:5432/{db}"
PG_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/{db}"
BACKENDS = ["sqlite", "postgresql"]
SECRET = "auth-scenario-signing-key-0123456789abcdef"

MODEL_CONF = Path(__file__).resolve().parent / "config" / "casbin" / "model.conf"

PRELUDE = """
import asyncio, json, sys
def emit(**values):
    for key, value in values.items():
        print("@@" + json.dumps({key: value}, default=str, ensure_ascii=False), flush=True)
"""


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str
    data: dict = field(default_factory=dict)

    @property
    def log(self) -> list[str]:
        """Lines of the "Ambervale" logger on standard error."""
        return [line for line in self.stderr.splitlines() if line.startswith("Ambervale:")]

    def check(self) -> "Result":
        assert self.returncode == 0, f"snippet failed ({self.returncode}):\n{self.stderr}"
        return self


def auth_entry(backend: str, root: Path, pg_database: str | None) -> dict:
    if backend == "sqlite":
        path = root / "auth.db"
        return {"name": "Auth", "url": f"sqlite:///{path}", "async_url": f"sqlite+aiosqlite:///{path}"}
    return {"name": "Auth", "url": PG_URL.format(db=pg_database), "async_url": PG_ASYNC_URL.format(db=pg_database)}


def write_config(root: Path, auth_database: dict, *, admin_users=(), admin_roles=(), rebuild_auth_rule=True,
                 tenant_enabled=False, expire_minutes=30) -> Path:
    settings = {
        "Ambervale": {
            "webapp": {"name": "auth-tests", "version": "1.0", "host": "127.0.0.1", "reload": False, "workers": 1},
            "environment": {"model": "prod", "model_desc": "prod", "logging_level": "debug",
                            "logging_level_desc": "debug", "show_merge_yaml": False},
            "routers": [],
            "storage": {"database": [auth_database], "redis": [], "disk": []},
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
    files = {
        "base.yaml": yaml.safe_dump(settings, allow_unicode=True),
        "prod.yaml": "{}\n",
        "secrets/prod.yaml": "{}\n",
        "casbin/model.conf": MODEL_CONF.read_text(encoding="utf-8"),
    }
    config = root / "config"
    for name, text in files.items():
        (config / name).parent.mkdir(parents=True, exist_ok=True)
        (config / name).write_text(text, encoding="utf-8")
    return config


def run(root: Path, code: str, timeout: float = 180) -> Result:
    """Runs ``code`` (after the prelude) with the configuration written below ``root``."""
    proc = run_snippet(PRELUDE + textwrap.dedent(code), config={}, tmp_path=root, timeout=timeout)
    data = {}
    for line in proc.stdout.splitlines():
        if line.startswith("@@"):
            data.update(json.loads(line[2:]))
    return Result(proc.returncode, proc.stdout, proc.stderr, data)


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
