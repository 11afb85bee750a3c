"""Scenarios of the application bootstrap in a fresh interpreter.

Each scenario writes its own configuration directory below a project root and runs a
snippet there (``support.run_snippet``): the configuration and every engine are
process-wide. Snippets report observations with ``emit(key=value)``; they come back in
``Result.data``.
"""

from __future__ import annotations

import copy
from dataclasses import dataclass
from pathlib import Path

import engine_scenario
from engine_scenario import PG_ASYNC_URL, PG_DSN, PG_URL, scratch_pg_database, write_config_dir

__all__ = ["PG_DSN", "Result", "BASE", "SHOP_PACKAGE", "sqlite_entry", "pg_entry", "merge", "write_config", "run",
           "pg_database"]


@dataclass
class Result(engine_scenario.Result):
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


# A user package "shop" with one table, "shop_order", in the "Main" data source (file name
# below the project root -> source, for support.write_config); a test adds its own
# "shop/controller.py".
SHOP_PACKAGE = {
    "shop/__init__.py": """
        from sqlalchemy.orm import registry
        shop_registry = registry()
        shop_registry.engine_name = "Main"
    """,
    "shop/models.py": """
        from typing import Optional
        from sqlmodel import Field, SQLModel
        from shop import shop_registry

        class ShopBase(SQLModel, registry=shop_registry):
            pass

        class ShopOrder(ShopBase, table=True):
            __tablename__ = "shop_order"
            id: Optional[int] = Field(default=None, primary_key=True)
            tenant_id: Optional[int] = None
            item: str = ""
    """,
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
    return write_config_dir(root, {"Ambervale": settings}, model)


def run(root: Path, code: str, timeout: float = 180, env=None) -> Result:
    """Runs ``code`` (after the prelude) with the configuration written below ``root``."""
    return engine_scenario.run(root, code, timeout, env=env, result=Result)


def pg_database(prefix: str = "vx_app"):
    """A PostgreSQL database of its own, dropped afterwards."""
    return scratch_pg_database(prefix)
