"""A disabled storage entry is a warning of the start: said by the process that does the
start-up work, and at DEBUG by the workers of a start whose supervisor said it already."""

import pytest

from engine_scenario import run, sqlite_entry, write_config

ENGINES = [
    ("database", "varnolt_core.engine.sql_engine", "SqlEngine", "database 禁用 name: off"),
    ("redis", "varnolt_core.engine.cache_engine", "CacheEngine", "redis 禁用 name: off"),
    ("disk", "varnolt_core.engine.file_store", "FileStore", "disk 禁用 name: off"),
]


def disabled_entry(kind, root):
    if kind == "database":
        return {**sqlite_entry("off", root / "off.db"), "enabled": False}
    if kind == "redis":
        return {"name": "off", "enabled": False, "host": "127.0.0.1", "port": 6379, "db": 0}
    return {"name": "off", "enabled": False, "path": "off"}


@pytest.mark.parametrize("announced", [False, True], ids=["supervisor", "worker"])
@pytest.mark.parametrize("kind, module, name, text", ENGINES, ids=[e[0] for e in ENGINES])
def test_disabled_entry_is_warned_once_per_service_start(root, kind, module, name, text, announced):
    write_config(root, **{kind: [disabled_entry(kind, root)]})
    env = {"VARNOLT_SERVICE_START": "a-start"} if announced else None
    result = run(root, f"""
        from {module} import {name}
        {name}()
    """, env=env).check()
    lines = [line for line in result.log if text in line]
    assert len(lines) == 1, result.log
    level = "DEBUG  :" if announced else "WARNING: [WARN]"
    assert lines[0].startswith(f"Ambervale:{level} "), lines
