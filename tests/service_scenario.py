"""Scenarios of the application bootstrap in a fresh interpreter.

Each scenario writes its own configuration directory below a project root and runs a
snippet there (``support.run_snippet``): the configuration and every engine are
process-wide. Snippets report observations with ``emit(key=value)``; they come back in
``Result.data``.
"""

from __future__ import annotations

import copy
import json
import textwrap
import uuid
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path

import yaml

from support import run_snippet

TESTS_DIR = Path(__file__).resolve().parent
MODEL_CONF = TESTS_DIR / "config" / "casbin" / "model.conf"

PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"
PG_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/{db}"
PG_ASYNC_URL = "postgresql+asyncpg://postgres@127.0.0.1:5432/{db}"

PRELUDE = f"""
import asyncio, json, sys
def emit(**values):
    for key, value in values.items():
        print("@@" + json.dumps({{key: value}}, default=str, ensure_ascii=False), flush=True)
"""


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str
    data: dict = field(default_factory=dict)

    @property
    def log(self) -> list[str]:
        """Messages of the "Ambervale" logger (production mode: "[WARN] "/"[ERROR] " removed)."""
        out = []
        for line in self.stderr.splitlines():
            if line.startswith("Ambervale:"):
                message = line.split(": ", 1)[1] if ": " in line else line
                for mark in ("[WARN] ", "[ERROR] "):
                    if message.startswith(mark):
                        message = message[len(mark):]
                out.append(message)
        return out

    def check(self) -> "Result":
        assert self.returncode == 0, f"snippet failed ({self.returncode}):\n{self.stderr}"
        return self


def sqlite_entry(name: str, path: Path, **extra) -> dict:
    entry = {"name": name, "url": f"sqlite:///{path}", "async_url": f"sqlite+aiosqlite:///{path}",
             "connect_args": {"check_same_thread": False}}
    entry.update(extra)
    return entry


def pg_entry(name: str, database: str) -> dict:
    return {"name": name, "url": PG_URL.format(db=database), "async_url": PG_ASYNC_URL.format(db=database)}


BASE = {
    "webapp": {"name": "app-tests", "version": "2.5.1", "host": "127.0.0.1", "port": 8000,
               "reload": False, "workers": 1},
    "environment": {"model": "prod", "model_desc": "生产", "logging_level": "DEBUG",
                    "logging_level_desc": "调试", "show_merge_yaml": False},
    "routers": [],
    "storage": {"database": [], "redis": [], "disk": []},
    "auth": {
        "tenant": {"enabled": False, "default_tenant_id": 1},
        "default_admin_users": [],
        "default_admin_roles": [],
        "rebuild_auth_rule": True,
        "token_jwt_secret_key": "app-tests-signing-key-0123456789",
        "token_jwt_expire_minutes": 30,
    },
}


def merge(base: dict, extra: dict) -> dict:
    out = copy.deepcopy(base)
    for key, value in extra.items():
        if isinstance(value, dict) and isinstance(out.get(key), dict):
            out[key] = merge(out[key], value)
        else:
            out[key] = value
    return out


def write_config(root: Path, settings: dict | None = None, *, database=None) -> Path:
    """Writes the scenario's configuration (``settings`` merged over ``BASE``).

    ``database`` defaults to an "Auth" SQLite file below the root.
    """
    settings = merge(BASE, settings or {})
    if database is None:
        database = [sqlite_entry("Auth", root / "auth.db")]
    settings["storage"]["database"] = list(database)
    model = settings["environment"]["model"]
    files = {
        "base.yaml": yaml.safe_dump({"Ambervale": settings}, allow_unicode=True),
        f"{model}.yaml": "{}\n",
        f"secrets/{model}.yaml": "{}\n",
        "casbin/model.conf": MODEL_CONF.read_text(encoding="utf-8"),
    }
    config = root / "config"
    for name, text in files.items():
        (config / name).parent.mkdir(parents=True, exist_ok=True)
        (config / name).write_text(text, encoding="utf-8")
    return config


def run(root: Path, code: str, timeout: float = 180, env=None) -> Result:
    """Runs ``code`` (after the prelude) with the configuration written below ``root``."""
    proc = run_snippet(PRELUDE + textwrap.dedent(code), config={}, tmp_path=root,
                       timeout=timeout, env=env)
    data = {}
    for line in proc.stdout.splitlines():
        if line.startswith("@@"):
            data.update(json.loads(line[2:]))
    return Result(proc.returncode, proc.stdout, proc.stderr, data)


@contextmanager
def pg_database(prefix: str = "vx_app"):
    """A PostgreSQL database of its own, dropped afterwards."""
    import psycopg

    name = f"{prefix}_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
