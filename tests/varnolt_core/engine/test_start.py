"""A debug-level start of all four engines: no password reaches the log."""

import uuid

from engine_scenario import PG_ASYNC_URL, PG_URL, run, write_config


def test_debug_start_logs_no_password(root, pg_database):
    secret = "s3cr3t-" + uuid.uuid4().hex[:8]
    with_password = lambda url: url.replace("postgres@", f"postgres:{secret}@")  # noqa: E731
    write_config(
        root, model="dev", logging_level="debug",
        database=[{"name": "Auth", "url": with_password(PG_URL.format(db=pg_database)),
                   "async_url": with_password(PG_ASYNC_URL.format(db=pg_database)),
                   "connect_args": {"password": secret}}],
        redis=[{"name": "cache", "host": "127.0.0.1", "port": 6379, "db": 0,
                "kwargs": {"password": secret, "username": "default"}}],
        disk=[{"name": "upload", "path": "upload"}],
    )
    result = run(root, """
        from varnolt_core.engine.cache_engine import CacheEngine
        from varnolt_core.engine.file_store import FileStore
        from varnolt_core.engine.policy_engine import PermissionEngine
        from varnolt_core.engine.sql_engine import SqlEngine
        CacheEngine(); SqlEngine(); FileStore(); PermissionEngine()
        asyncio.run(PermissionEngine().check_table())
        asyncio.run(SqlEngine().async_close())
        CacheEngine().close()
    """).check()
    assert secret not in result.stderr and secret not in result.stdout
    log = result.log
    assert any(line.startswith("Ambervale:DEBUG  : redis 载入 name: cache") for line in log)
    assert "Ambervale:DEBUG  : 正在创建数据表..." in log
    assert (f"Ambervale:DEBUG  : 数据存储: name: Auth - postgresql+asyncpg://postgres:***@127.0.0.1:5432/"
            f"{pg_database}") in log
