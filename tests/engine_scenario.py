"""Run engine scenarios in a fresh interpreter with a configuration of their own.

The configuration is loaded once per process, and every engine is a process-wide
singleton, so each scenario writes its own configuration directory and runs its
snippet in a subprocess (``support.run_snippet``). The snippet reports observations
with ``emit(key=value)``; they come back as ``Result.data``. The fixtures ``root``,
``pg_database`` and ``maria_database`` are shared by the engine and service tests.
"""

from __future__ import annotations

import json
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import yaml

from support import run_snippet
from varnolt_core._testing.scratch_database import PG_DSN, scratch_maria_database, scratch_pg_database

# the real services of the test machine; each scenario makes its own database on them
PG_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/{db}"
PG_ASYNC_URL = "postgresql+asyncpg://postgres@127.0.0.1:5432/{db}"
MARIA_URL = "mysql+pymysql://root@127.0.0.1:3306/{db}"
MARIA_ASYNC_URL = "mysql+aiomysql://root@127.0.0.1:3306/{db}"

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


def write_config(root: Path, *, database=(), redis=(), disk=(), rebuild_auth_rule=True,
                 model="prod", logging_level="debug") -> Path:
    """Writes the configuration directory of a scenario below ``root`` and returns it."""
    settings = {
        "Ambervale": {
            "webapp": {"name": "engine-tests", "version": "1.0", "host": "127.0.0.1",
                       "reload": False, "workers": 1},
            "environment": {"model": model, "model_desc": model, "logging_level": logging_level,
                            "logging_level_desc": logging_level, "show_merge_yaml": False},
            "routers": [],
            "storage": {"database": list(database), "redis": list(redis), "disk": list(disk)},
            "auth": {
                "tenant": {"enabled": False},
                "default_admin_users": [],
                "default_admin_roles": [],
                "rebuild_auth_rule": rebuild_auth_rule,
                "token_jwt_secret_key": "engine-tests-signing-key-0123456789",
                "token_jwt_expire_minutes": 30,
            },
        }
    }
    return write_config_dir(root, settings, model)


def write_config_dir(root: Path, settings: dict, model: str = "prod") -> Path:
    """Writes ``settings`` as base.yaml, empty ``model`` layers and the policy model below
    ``root``/config and returns that directory."""
    files = {
        "base.yaml": yaml.safe_dump(settings, allow_unicode=True),
        f"{model}.yaml": "{}\n",
        f"secrets/{model}.yaml": "{}\n",
        "casbin/model.conf": MODEL_CONF.read_text(encoding="utf-8"),
    }
    config = root / "config"
    for name, text in files.items():
        (config / name).parent.mkdir(parents=True, exist_ok=True)
        (config / name).write_text(text, encoding="utf-8")
    return config


def run(root: Path, code: str, timeout: float = 180, env=None, result=Result) -> Result:
    """Runs ``code`` (after the prelude) with the configuration written below ``root``."""
    # config={}: the directory is already written, run_snippet adds nothing to it
    proc = run_snippet(PRELUDE + textwrap.dedent(code), config={}, tmp_path=root,
                       timeout=timeout, env=env)
    data = {}
    for line in proc.stdout.splitlines():
        if line.startswith("@@"):
            data.update(json.loads(line[2:]))
    return result(proc.returncode, proc.stdout, proc.stderr, data)


def sqlite_entry(name: str, path: Path, **extra) -> dict:
    entry = {"name": name, "url": f"sqlite:///{path}", "async_url": f"sqlite+aiosqlite:///{path}"}
    entry.update(extra)
    return entry


@pytest.fixture
def root(tmp_path):
    """Project root of one scenario (its configuration directory goes below it)."""
    path = tmp_path / "project"
    path.mkdir()
    return path


@pytest.fixture
def pg_database():
    """A PostgreSQL database of its own, dropped afterwards."""
    with scratch_pg_database("vx_engine") as name:
        yield name


@pytest.fixture
def maria_database():
    """A MariaDB database of its own, dropped afterwards."""
    with scratch_maria_database("vx_engine") as name:
        yield name
