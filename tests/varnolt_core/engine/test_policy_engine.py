"""Policy enforcer engine: construction, the policy table check, the rule model."""

import sqlite3

import psycopg

from engine_scenario import PG_ASYNC_URL, PG_DSN, PG_URL, run, sqlite_entry, write_config

CREATING = "Ambervale:DEBUG  : 正在创建数据表..."
CLEARING = "Ambervale:DEBUG  : 正在清除规则数据..."

FIRST_RUN = """
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule
    {prepare}
    engine = PermissionEngine()

    async def main():
        enforcer = engine.get_async_enforcer()
        emit(same=[PermissionEngine() is engine, engine.get_async_enforcer() is enforcer],
             schema=AuthRule.__table__.schema, exists_before=await engine._check_table_exists())
        await engine.check_table()
        emit(exists_after=await engine._check_table_exists())
        await enforcer.add_policy("role::editor", "/items", "GET")
        await enforcer.add_role_for_user("user::ann", "role::editor")
        enforcer.clear_policy()
        await enforcer.load_policy()
        emit(allowed=enforcer.enforce("user::ann", "/items", "GET"),
             denied=[enforcer.enforce("user::ann", "/items", "POST"), enforcer.enforce("user::bob", "/items", "GET")])
    asyncio.run(main())
"""

SECOND_RUN = """
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule
    {prepare}
    engine = PermissionEngine()

    async def main():
        enforcer = engine.get_async_enforcer()
        emit(memory_before=enforcer.get_policy() + enforcer.get_grouping_policy())
        await engine.check_table()
        emit(memory_after=enforcer.get_policy() + enforcer.get_grouping_policy())
        await enforcer.load_policy()
        emit(stored_after=enforcer.get_policy() + enforcer.get_grouping_policy())
    asyncio.run(main())
"""


def test_sqlite_table_created_then_emptied(root):
    config = write_config(root, database=[sqlite_entry("Auth", root / "auth.db")])
    first = run(root, FIRST_RUN.format(prepare="")).check()
    d = first.data
    assert d["same"] == [True, True]
    assert d["schema"] == ""
    assert d["exists_before"] is False and d["exists_after"] is True
    assert d["allowed"] is True and d["denied"] == [False, False]
    assert CREATING in first.log and CLEARING not in first.log

    log = first.log
    start = log.index("Ambervale:DEBUG  : 加载: .yaml - auth ")
    assert log[start - 1] == log[start + 1] == "Ambervale:DEBUG  : " + "-" * 60
    assert log[start + 2] == "Ambervale:DEBUG  : 验证模型: casbin 「访问控制框架」"
    tail = log[start + 3:]
    assert f"Ambervale:DEBUG  : 数据存储: name: Auth - sqlite+aiosqlite:///{root / 'auth.db'}" in tail
    assert f"Ambervale:DEBUG  : 模型文件: {config / 'casbin' / 'model.conf'}" in tail
    assert log.count("Ambervale:DEBUG  : 加载: .yaml - auth ") == 1

    with sqlite3.connect(root / "auth.db") as conn:
        assert sorted(conn.execute("select ptype, v0, v1, v2 from auth_rule")) == [
            ("g", "user::ann", "role::editor", None), ("p", "role::editor", "/items", "GET")]

    second = run(root, SECOND_RUN.format(prepare="")).check()
    assert second.data == {"memory_before": [], "memory_after": [], "stored_after": []}
    assert CLEARING in second.log and CREATING not in second.log
    with sqlite3.connect(root / "auth.db") as conn:
        assert conn.execute("select count(*) from auth_rule").fetchone() == (0,)


def test_postgresql_schema_reaches_existence_check(root, pg_database):
    with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={pg_database}"), autocommit=True) as conn:
        conn.execute("CREATE SCHEMA vx_rules")
        # a same-named table in the default schema must not count as the policy table
        conn.execute("CREATE TABLE public.auth_rule (id integer)")
    write_config(root, database=[{"name": "Auth", "url": PG_URL.format(db=pg_database),
                                  "async_url": PG_ASYNC_URL.format(db=pg_database)}])
    prepare = 'AuthRule.__table__.schema = "vx_rules"'
    first = run(root, FIRST_RUN.format(prepare=prepare)).check()
    d = first.data
    assert d["schema"] == "vx_rules"
    assert d["exists_before"] is False and d["exists_after"] is True
    assert d["allowed"] is True and d["denied"] == [False, False]
    assert CREATING in first.log and CLEARING not in first.log

    second = run(root, SECOND_RUN.format(prepare=prepare)).check()
    assert second.data == {"memory_before": [], "memory_after": [], "stored_after": []}
    assert CLEARING in second.log and CREATING not in second.log
    with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={pg_database}")) as conn:
        assert conn.execute("select count(*) from vx_rules.auth_rule").fetchone() == (0,)


def test_no_rebuild_touches_nothing(root):
    write_config(root, database=[sqlite_entry("Auth", root / "fresh.db")], rebuild_auth_rule=False)
    result = run(root, """
        from varnolt_core.engine.policy_engine import PermissionEngine
        engine = PermissionEngine()
        async def main():
            emit(result=await engine.check_table(), log_mark=True)
        print("-- check --", file=sys.stderr, flush=True)
        asyncio.run(main())
        emit(connections=engine.engine.sync_engine.pool.checkedin())
    """).check()
    assert result.data == {"result": None, "log_mark": True, "connections": 0}
    assert result.stderr.split("-- check --")[1].strip() == ""
    assert not (root / "fresh.db").exists()


def test_failed_first_construction(root):
    write_config(root, database=[sqlite_entry("Other", root / "other.db")])
    result = run(root, """
        from varnolt_core.engine.policy_engine import PermissionEngine
        try:
            PermissionEngine(1)
        except TypeError:
            emit(type_error=True, untouched=PermissionEngine._instance is None)
        try:
            PermissionEngine()
        except KeyError as e:
            emit(first=e.args[0])
        again = PermissionEngine()
        emit(same=again is PermissionEngine._instance)
        try:
            again.get_async_enforcer()
        except RuntimeError as e:
            emit(runtime=str(e))
    """).check()
    assert result.data == {"type_error": True, "untouched": True, "first": "Auth", "same": True,
                           "runtime": "PermissionEngine 未正确初始化"}
    assert sum("加载: .yaml - auth " in line for line in result.log) == 1


def test_rule_model_lives_in_account_registry():
    from sqlmodel import SQLModel

    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.entity_table.auth_rule import AuthRule

    assert AuthRule.__table__ is auth_registry.metadata.tables["auth_rule"]
    assert "auth_rule" not in SQLModel.metadata.tables
    assert auth_registry.engine_name == "Auth"
    assert str(AuthRule(ptype="p", v0="role::a", v1="/x", v2="GET")) == "p, role::a, /x, GET"
    assert str(AuthRule(ptype="g", v0="user::u", v1="role::a", v3="skipped")) == "g, user::u, role::a"
