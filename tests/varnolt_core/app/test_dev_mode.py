"""Development mode: tables of every model registry and the default administrators."""

import sqlite3
import textwrap

import bcrypt
import pytest

from service_scenario import SHOP_PACKAGE, pg_database, pg_entry, run, sqlite_entry, write_config

SHOP = {
    **SHOP_PACKAGE,
    "shop/controller.py": """
        from fastapi import APIRouter
        from varnolt_core.auth.secure_router import SecureRouter
        import shop.models

        Order_Controller = SecureRouter(default_role="clerk", auth_obj="shop_order",
                                        prefix="/orders", tags=["订单"])

        @Order_Controller.get("/list", auth_act="read")
        async def list_orders():
            return []

        @Order_Controller.post("/new", auth_act="create")
        async def new_order():
            return {}

        Plain_Router = APIRouter(prefix="/plain")

        @Plain_Router.get("/x")
        async def plain():
            return 1
    """,
}

START = """
from varnolt_core.app.service_host import Application
from varnolt_core.engine.policy_engine import PermissionEngine
app = Application()
app.run()
async def main():
    async with app._lifespan(app.fastapi):
        enforcer = PermissionEngine().get_async_enforcer()
        emit(policy=sorted(map(list, enforcer.get_policy())),
             grouping=sorted(map(list, enforcer.get_grouping_policy())))
asyncio.run(main())
doc = app.fastapi.openapi()
emit(paths={p: [op.get("tags") for op in v.values()] for p, v in doc["paths"].items()})
"""


def write_files(root, files):
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")


def dev_settings(routers=(), admins=("admin",), password="start-pw-1", rebuild=True, **auth):
    settings = {
        "environment": {"model": "dev"},
        "routers": list(routers),
        "auth": {"default_admin_users": list(admins), "default_admin_roles": ["admin"],
                 "rebuild_auth_rule": rebuild, **auth},
    }
    if password is not None:
        settings["auth"]["default_admin_password"] = password
    return settings


def sqlite_sources(root):
    return [sqlite_entry("Auth", root / "auth.db"), sqlite_entry("Main", root / "main.db")]


def rows(path, sql):
    with sqlite3.connect(path) as conn:
        return conn.execute(sql).fetchall()


def test_user_package_tables_routes_grants_and_reload(tmp_path):
    write_files(tmp_path, SHOP)
    routers = [{"name": "varnolt_core"}, {"name": "offpkg", "enabled": False},
               {"name": "shop", "prefix": "/api", "tags": ["商店"]}]
    write_config(tmp_path, dev_settings(routers), database=sqlite_sources(tmp_path))
    first = run(tmp_path, START).check()

    log = first.log
    i = log.index("搜索 varnolt_core 的数据源....")
    assert log[i - 1] == "-" * 60
    assert log[i + 1] == "检查 RegistryModel - Auth 的数据库..."
    assert log.count("检查 RegistryModel - Auth 的数据库...") == 2
    j = log.index("搜索 shop 的数据源....")
    assert log[j + 1] == "检查 RegistryModel - Main 的数据库..."
    assert not any("offpkg" in line and "搜索" in line for line in log)
    assert "启动结束: app-tests" in log

    assert rows(tmp_path / "main.db", "SELECT name FROM sqlite_master WHERE type='table'") == [("shop_order",)]
    auth_tables = {name for (name,) in rows(tmp_path / "auth.db", "SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"auth_user", "auth_rule", "t_choice_schema", "t_choice_field", "t_choice_value"} <= auth_tables

    assert first.data["paths"]["/api/orders/list"] == [["商店"]]
    assert "/api/orders/new" in first.data["paths"]
    assert not any("plain" in path for path in first.data["paths"])
    policy = first.data["policy"]
    assert ["role::clerk", "shop_order", "read"] in policy and ["role::clerk", "shop_order", "create"] in policy
    assert ["role::admin", "role::clerk"] in first.data["grouping"]
    assert ["user::admin", "role::admin"] in first.data["grouping"]
    stored = sorted(list(r) for r in rows(tmp_path / "auth.db", "SELECT ptype, v0, v1, v2 FROM auth_rule WHERE ptype='p'"))
    assert stored == sorted(["p", *rule] for rule in policy)

    # a restart that loads the stored policy instead of rebuilding it
    write_config(tmp_path, dev_settings(routers, rebuild=False), database=sqlite_sources(tmp_path))
    second = run(tmp_path, START).check()
    assert "正在载入规则..." in second.log
    assert second.data["policy"] == policy and second.data["grouping"] == first.data["grouping"]
    assert "admin 已存在" in second.log


CHECK_ADMINS = """
from varnolt_core.app.service_host import Application
import varnolt_core.app.service_host as sh
asyncio.run(Application._lifespan_check_database())
{patch}
try:
    asyncio.run(Application._lifespan_check_admin_user())
except Exception as exc:
    emit(error=type(exc).__name__)
from varnolt_core.app.request_context import get_current_user_info
"""


@pytest.mark.parametrize("password", ["start-pw-1", None, ""])
def test_admin_accounts(tmp_path, password):
    write_config(tmp_path, dev_settings(admins=["admin", "ops"], password=password))
    result = run(tmp_path, CHECK_ADMINS.format(patch="")).check()
    stored = rows(tmp_path / "auth.db", "SELECT user_name, pass_word, tenant_id, create_by FROM auth_user ORDER BY user_id")
    log = result.log
    assert log[log.index("检查默认管理员账户...") - 1] == "-" * 60
    if password:
        assert [(name, tenant, by) for name, _, tenant, by in stored] == [
            ("admin", None, "系统初始化"), ("ops", None, "系统初始化")]
        assert all(bcrypt.checkpw(password.encode(), hashed.encode()) for _, hashed, _, _ in stored)
        assert "创建 - admin" in log and "创建 - ops" in log
        assert not any(password in line for line in result.stderr.splitlines())
    else:
        assert stored == []
        warnings = [line for line in log if "未配置初始密码" in line]
        assert len(warnings) == 2 and "admin" in warnings[0] and "ops" in warnings[1]
    again = run(tmp_path, CHECK_ADMINS.format(patch="")).check()
    if password:
        assert "admin 已存在" in again.log and "ops 已存在" in again.log
        assert len(rows(tmp_path / "auth.db", "SELECT * FROM auth_user")) == 2


def test_admin_step_stores_nothing_when_a_later_insert_fails(tmp_path):
    write_config(tmp_path, dev_settings(admins=["first", "second"]))
    patch = """
real_create = sh.RecordKeeper.create
class Keeper:
    query_columns = sh.RecordKeeper.query_columns
    calls = 0
    @classmethod
    async def create(cls, *args, **kwargs):
        cls.calls += 1
        if cls.calls == 2:
            raise OSError("disk full")
        return await real_create(*args, **kwargs)
sh.RecordKeeper = Keeper
"""
    result = run(tmp_path, CHECK_ADMINS.format(patch=patch)).check()
    assert result.data["error"] == "OSError"
    assert rows(tmp_path / "auth.db", "SELECT * FROM auth_user") == []


def test_admin_step_with_tenancy_stamps_the_default_tenant(tmp_path):
    settings = dev_settings(admins=["admin"])
    settings["auth"]["tenant"] = {"enabled": True, "default_tenant_id": 7}
    write_config(tmp_path, settings)
    run(tmp_path, CHECK_ADMINS.format(patch="")).check()
    assert rows(tmp_path / "auth.db", "SELECT user_name, tenant_id FROM auth_user") == [("admin", 7)]


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_restart_keeps_rows(tmp_path, backend):
    write_files(tmp_path, SHOP)
    routers = [{"name": "shop"}]
    code = START + """
from sqlalchemy import text
from varnolt_core.engine.sql_engine import SqlEngine
with SqlEngine().get_engine("Main").begin() as c:
    c.execute(text("INSERT INTO shop_order (tenant_id, item) VALUES (1, 'kept')"))
    emit(orders=[list(r) for r in c.execute(text("SELECT item FROM shop_order"))])
with SqlEngine().get_engine("Auth").begin() as c:
    emit(users=[r[0] for r in c.execute(text("SELECT user_name FROM auth_user"))],
         rules=c.execute(text("SELECT count(*) FROM auth_rule")).scalar())
"""
    def go(database):
        write_config(tmp_path, dev_settings(routers), database=database)
        return run(tmp_path, code).check()

    if backend == "sqlite":
        first = go(sqlite_sources(tmp_path))
        second = go(sqlite_sources(tmp_path))
    else:
        with pg_database() as db:
            sources = [pg_entry("Auth", db), pg_entry("Main", db)]
            first = go(sources)
            second = go(sources)
    assert first.data["orders"] == [["kept"]]
    assert second.data["orders"] == [["kept"], ["kept"]]
    assert first.data["users"] == second.data["users"] == ["admin"]
    assert first.data["rules"] == second.data["rules"] > 0
    assert not any("already exists" in line for line in second.stderr.splitlines())


def test_database_step_log_and_metadata_replacement(tmp_path):
    write_files(tmp_path, {
        "emptypkg/__init__.py": "VALUE = 1\n",
        "numpkg/__init__.py": "",
        "numpkg/models.py": """
            from sqlalchemy.orm import registry
            numbered = registry()
            numbered.engine_name = 5
        """,
    })
    write_config(tmp_path, dev_settings([
        {"name": "emptypkg"}, {"name": "varnolt_core"}, {"name": "numpkg"}, {"name": "offpkg", "enabled": False},
    ]))
    result = run(tmp_path, """
        import varnolt_core.app.service_host as sh
        calls = []
        class Checker:
            @staticmethod
            async def metadata_to_database(*args, **kwargs):
                calls.append((type(args[0]).__name__, args[1], kwargs))
                return ("checked", args[1])
        sh.DatabaseChecker = Checker
        asyncio.run(sh.Application._lifespan_check_database())
        import numpkg.models
        from varnolt_core.portal_auth import auth_registry
        emit(calls=calls, replaced=[list(numpkg.models.numbered.metadata), list(auth_registry.metadata)])
    """).check()
    line = "-" * 60
    assert result.log == [
        line, "搜索 varnolt_core 的数据源....", "检查 RegistryModel - Auth 的数据库...",
        "检查 RegistryModel - Auth 的数据库...",
        line, "搜索 emptypkg 的数据源....",
        line, "搜索 numpkg 的数据源....", "检查 RegistryModel - 5 的数据库...",
    ]
    assert result.data["calls"] == [["MetaData", "Auth", {}], ["MetaData", "Auth", {}], ["MetaData", 5, {}]]
    assert result.data["replaced"] == [["checked", 5], ["checked", "Auth"]]


def test_admin_step_after_switching_tenancy_on_or_the_default_tenant(tmp_path):
    write_config(tmp_path, dev_settings(admins=["admin"]))
    run(tmp_path, CHECK_ADMINS.format(patch="")).check()
    for tenant_id in (7, 8):
        settings = dev_settings(admins=["admin", f"ops{tenant_id}"])
        settings["auth"]["tenant"] = {"enabled": True, "default_tenant_id": tenant_id}
        write_config(tmp_path, settings)
        result = run(tmp_path, CHECK_ADMINS.format(patch="")).check()
        assert "error" not in result.data
        assert "admin 已存在" in result.log
    assert rows(tmp_path / "auth.db", "SELECT user_name, tenant_id FROM auth_user ORDER BY user_id") == [
        ("admin", None), ("ops7", 7), ("ops8", 8)]


def test_a_failed_admin_insert_prints_no_password_hash(tmp_path):
    write_config(tmp_path, dev_settings(admins=["admin"]))
    run(tmp_path, CHECK_ADMINS.format(patch="")).check()
    # an existence test that misses the stored account: the insert hits the unique index
    patch = """
class Keeper:
    create = sh.RecordKeeper.create
    @classmethod
    async def query_columns(cls, *args, **kwargs):
        return None
sh.RecordKeeper = Keeper
import traceback
_real_run = asyncio.run
def run_and_print(coroutine):
    try:
        return _real_run(coroutine)
    except Exception:
        traceback.print_exc()
        raise
asyncio.run = run_and_print
"""
    result = run(tmp_path, CHECK_ADMINS.format(patch=patch)).check()
    assert result.data["error"] == "IntegrityError"
    assert "IntegrityError" in result.stderr and "INSERT INTO auth_user" in result.stderr
    assert "$2b$" not in result.stderr and "[parameters:" not in result.stderr


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_server_processes_started_together_write_the_policy_once(tmp_path, backend):
    from concurrent.futures import ThreadPoolExecutor
    from contextlib import nullcontext

    write_files(tmp_path, SHOP)
    routers = [{"name": "shop"}]
    rebuilt, kept = "正在初始化规则...", "规则未变化，沿用已存储的规则..."
    with (nullcontext(None) if backend == "sqlite" else pg_database()) as db:
        sources = sqlite_sources(tmp_path) if db is None else [pg_entry("Auth", db), pg_entry("Main", db)]

        def start_together(count, **settings):
            write_config(tmp_path, dev_settings(routers, **settings), database=sources)
            with ThreadPoolExecutor(count) as processes:
                return [r.check() for r in processes.map(lambda _: run(tmp_path, START), range(count))]

        first = start_together(4)
        assert sorted(r.log.count(rebuilt) for r in first) == [0, 0, 0, 1]
        assert sorted(r.log.count(kept) for r in first) == [0, 1, 1, 1]
        assert len({repr((r.data["policy"], r.data["grouping"])) for r in first}) == 1
        assert ["user::admin", "role::admin"] in first[0].data["grouping"]

        # other grants (a second administrator): the policy is written again, once
        second = start_together(2, admins=("admin", "ops"))
        assert sorted(r.log.count(rebuilt) for r in second) == [0, 1]
        assert all(["user::ops", "role::admin"] in r.data["grouping"] for r in second)
        assert second[0].data["policy"] == first[0].data["policy"]

        # a rule added while serving is not what the grants say: the next start rebuilds
        from sqlalchemy import create_engine, text
        engine = create_engine(sources[0]["url"])
        with engine.begin() as c:
            c.execute(text("INSERT INTO auth_rule (ptype, v0, v1, v2) VALUES ('p', 'role::x', 'o', 'a')"))
        third = start_together(1, admins=("admin", "ops"))
        assert third[0].log.count(rebuilt) == 1
        assert third[0].data["policy"] == first[0].data["policy"]
        with engine.connect() as c:
            assert c.execute(text("SELECT count(*) FROM auth_rule WHERE v0 = 'role::x'")).scalar() == 0
        engine.dispose()


def test_admin_step_hashes_on_the_bounded_pool(tmp_path):
    write_config(tmp_path, dev_settings(admins=["admin"]))
    patch = """
import threading
import bcrypt
import varnolt_core.services.identity_service as identity
class Recording:
    def __getattr__(self, name):
        return getattr(bcrypt, name)
    def hashpw(self, *args):
        emit(hash_thread=threading.current_thread().name)
        return bcrypt.hashpw(*args)
identity.bcrypt = Recording()
"""
    result = run(tmp_path, CHECK_ADMINS.format(patch=patch)).check()
    assert result.data["hash_thread"].startswith("varnolt-cpu")
    assert [name for (name,) in rows(tmp_path / "auth.db", "SELECT user_name FROM auth_user")] == ["admin"]
