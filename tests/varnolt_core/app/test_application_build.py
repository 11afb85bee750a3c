"""Application: construction, handler registration, run() and its own steps."""

import asyncio

import pytest
from fastapi import FastAPI


def test_construction_leaves_everything_empty(sh, capsys, log):
    capsys.readouterr()
    app = sh.Application()
    assert app.fastapi is None
    assert app._startup_handlers == [] and app._shutdown_handlers == []
    assert app._startup_handlers is not app._shutdown_handlers
    assert capsys.readouterr() == ("", "") and log.lines == []


def test_module_binds_only_its_imports_and_the_class(sh):
    names = [name for name in vars(sh) if not name.startswith("__")]
    assert names == [
        "asyncio", "ABC", "asynccontextmanager", "Callable", "FastAPI", "registry", "SecureRouter",
        "HostConfig", "RouterConfigSetting", "PermissionEngine", "SqlEngine", "FileStore",
        "CacheEngine", "register_exception_handlers", "logging", "IdentityService",
        "PermissionService", "RecordKeeper", "SessionService", "ClassScanner", "DatabaseChecker",
        "TenantManager", "CoreUtil", "Application",
    ]
    assert sh.Application.__mro__[1] is sh.ABC


def test_class_members_kinds_and_docstrings(sh):
    import inspect

    app_cls = sh.Application
    members = [name for name in vars(app_cls)
               if name != "_abc_impl" and (not name.startswith("__") or name == "__init__")]
    assert members == [
        "__init__", "run", "prepare", "describe_failure", "startup", "shutdown", "_event_startup", "_event_shutdown",
        "_init_fastapi", "_lifespan", "_lifespan_check_admin_user", "_lifespan_check_database",
        "_init_engine", "_unload_engine", "_router_load", "_init_exception", "_init_router",
        "_router_override_tags", "_init_print_banner", "_init_environment", "_lifespan_services",
        "_service_persistence", "_service_permission",
    ]
    kinds = {name: type(vars(app_cls)[name]).__name__ for name in members}
    assert [n for n, k in kinds.items() if k == "staticmethod"] == [
        "describe_failure", "_lifespan_check_admin_user", "_lifespan_check_database", "_init_engine", "_unload_engine",
        "_router_override_tags"]
    assert [n for n, k in kinds.items() if k == "classmethod"] == [
        "_init_print_banner", "_init_environment", "_service_persistence", "_service_permission"]
    asynchronous = [n for n in members if inspect.iscoroutinefunction(getattr(app_cls, n))]
    assert asynchronous == ["prepare", "_event_shutdown", "_lifespan_check_admin_user", "_lifespan_check_database",
                            "_unload_engine", "_lifespan_services", "_service_persistence",
                            "_service_permission"]
    assert inspect.isasyncgenfunction(app_cls._lifespan.__wrapped__)
    docs = {"__init__": "初始化应用核心组件。", "startup": "装饰器或直接注册启动回调",
            "shutdown": "装饰器或直接注册关闭回调", "_init_fastapi": "创建并配置FastAPI应用实例。",
            "_init_engine": "初始化底层引擎组件。", "_init_exception": "注册全局异常处理器。",
            "_init_print_banner": "打印应用启动横幅。", "_init_environment": "打印当前运行环境的关键信息。"}
    for name, start in docs.items():
        assert getattr(app_cls, name).__doc__.startswith(start), name
    assert app_cls.run.__doc__ is None and app_cls._event_startup.__doc__ is None


@pytest.mark.parametrize("register", ["startup", "shutdown"])
def test_registration_returns_the_callable_and_accepts_anything(sh, register):
    app = sh.Application()
    target = app._startup_handlers if register == "startup" else app._shutdown_handlers

    @getattr(app, register)
    def handler():
        pass

    assert getattr(app, register)(func=handler) is handler
    assert getattr(app, register)(42) == 42
    assert target == [handler, handler, 42]


def test_run_calls_handlers_in_order_with_the_new_app(sh, calls):
    app = sh.Application()
    seen = []
    ran_body = []

    @app.startup
    def first(web):
        seen.append(("first", web))
        app.startup(lambda web2: seen.append(("late", web2)))

    async def never_awaited(web):
        ran_body.append(web)

    app.startup(never_awaited)
    app.startup(first)
    with pytest.warns(RuntimeWarning, match="never awaited"):
        app.run()
        import gc
        gc.collect()
    web = app.fastapi
    assert isinstance(web, FastAPI)
    assert seen == [("first", web), ("first", web), ("late", web), ("late", web)]
    assert ran_body == []
    assert [name for name, *_ in calls] == [
        "CacheEngine", "SqlEngine", "FileStore", "PermissionEngine", "register_exception_handlers"]
    assert calls[-1][1:] == ((web,), {})


def test_web_application_settings(sh, calls, log, monkeypatch):
    from varnolt_core.config.host_config import HostConfig

    built = []

    def fastapi(**kwargs):
        built.append(kwargs)
        return FastAPI(**kwargs)

    monkeypatch.setattr(sh, "FastAPI", fastapi)
    app = sh.Application()
    app.run()
    web = app.fastapi
    name = HostConfig.webapp.name
    assert (web.title, web.description, web.version, web.root_path) == (
        name, f"{name}接口文档", HostConfig.webapp.version, "")
    [kwargs] = built
    assert sorted(kwargs) == ["description", "lifespan", "root_path", "title", "version"]
    assert kwargs["lifespan"] == app._lifespan and kwargs["lifespan"].__self__ is app
    assert log.lines[:2] == ["-" * 60, "FastAPI 初始化..."]
    assert log.lines[-1] == "加载: 全局异常处理 "


def test_run_steps_are_looked_up_on_the_instance(sh):
    order = []

    class Custom(sh.Application):
        def _init_fastapi(self):
            order.append("fastapi")
            return "web"

        def _event_startup(self):
            order.append(("startup", self.fastapi))

        @staticmethod
        def _init_engine():
            order.append("engine")

        def _init_router(self):
            order.append("router")

        def _init_exception(self):
            order.append("exception")

    app = Custom()
    assert app.run() is None
    assert order == ["fastapi", ("startup", "web"), "engine", "router", "exception"]


def test_raising_startup_handler_stops_run(sh, calls, log):
    app = sh.Application()
    later = []
    boom = ValueError("boom")

    def bad(web):
        raise boom

    app.startup(bad)
    app.startup(later.append)
    with pytest.raises(ValueError) as info:
        app.run()
    assert info.value is boom
    assert isinstance(app.fastapi, FastAPI)
    assert later == [] and calls == []
    assert "加载: .yaml - routers " not in log.lines and "加载: 全局异常处理 " not in log.lines


def test_uncallable_startup_handler_fails_in_run(sh, calls):
    app = sh.Application()
    app.startup(None)
    with pytest.raises(TypeError):
        app.run()
    assert calls == []


def test_second_run_builds_a_second_app_and_calls_handlers_again(sh, calls):
    app = sh.Application()
    seen = []
    app.startup(seen.append)
    app.run()
    first = app.fastapi
    app.run()
    assert app.fastapi is not first and seen == [first, app.fastapi]


def test_run_with_real_engines_opens_all_four(tmp_path):
    # in a fresh interpreter: the policy adapter rebinds its library-wide metadata
    from service_scenario import run, write_config

    write_config(tmp_path)
    result = run(tmp_path, """
        from varnolt_core.app.service_host import Application
        from varnolt_core.engine.cache_engine import CacheEngine
        from varnolt_core.engine.file_store import FileStore
        from varnolt_core.engine.policy_engine import PermissionEngine
        from varnolt_core.engine.sql_engine import SqlEngine
        engines = (CacheEngine, SqlEngine, FileStore, PermissionEngine)
        emit(before=[e._instance is None for e in engines])
        Application().run()
        emit(after=[e._instance is not None for e in engines],
             enforcer=PermissionEngine().get_async_enforcer() is not None)
        asyncio.run(SqlEngine().async_close())
    """).check()
    assert result.data == {"before": [True] * 4, "after": [True] * 4, "enforcer": True}


def test_banner(sh, capsys):
    sh.Application._init_print_banner()
    out = capsys.readouterr().out
    assert out.endswith("\n") and not out.endswith("\n\n")
    rows = out[:-1].split("\n")
    assert [len(row) for row in rows] == [82, 78, 83]
    assert rows[0] == "┌" + "─" * 80 + "┐"
    assert rows[2] == "└" + "─" * 80 + "┘ "
    assert rows[1][0] == "│" and rows[1][-1] == "│"
    product = rows[1][1:-1]
    assert len(product) == 76 and product.strip() and product.center(76) == product


def test_override_tags(sh):
    from fastapi import APIRouter

    router = APIRouter(tags=["own"])
    router.add_api_route("/a", lambda: None, tags=["route"])
    router.add_api_route("/b", lambda: None)

    class NoTags:
        pass

    router.routes.append(NoTags())
    tags = ["x"]
    sh.Application._router_override_tags(router, tags)
    lists = [route.tags for route in router.routes[:2]]
    assert lists == [["x"], ["x"]] and lists[0] is not tags and lists[0] is not lists[1]
    sh.Application._router_override_tags(router=router, new_tags="solo")
    assert [route.tags for route in router.routes[:2]] == [["solo"], ["solo"]]
    assert not hasattr(router.routes[2], "tags")
    with pytest.raises(TypeError):
        sh.Application._router_override_tags(router)


@pytest.mark.parametrize("model, key, warning", [
    ("dev", "short-key", "auth.token_jwt_secret_key is shorter than 32 bytes: production start-up refuses it"),
    ("dev", "dev-placeholder-change-me-0123456789abcdef",
     "auth.token_jwt_secret_key is a placeholder shipped with the example: production start-up refuses it"),
    ("dev", "k" * 32,
     "auth.token_jwt_secret_key has fewer than 8 distinct characters: production start-up refuses it"),
    ("dev", "k-8 distinct characters, 32 bytes", None),
    ("prod", "short-key", None),  # production refuses it when the settings are built
])
def test_development_warns_once_of_a_key_production_refuses(sh, calls, log, monkeypatch, model, key, warning):
    from varnolt_core.config.host_config import HostConfig

    settings = HostConfig.model_copy(deep=True)
    settings.environment.model = model
    settings.auth.token_jwt_secret_key = key
    monkeypatch.setattr(sh, "HostConfig", settings)
    sh.Application().run()
    said = [line for line in log.lines if "token_jwt_secret_key" in line]
    # the file that sets the key (the test configuration's secrets layer) and its full path
    assert said == ([f"❗secrets/dev.yaml: Ambervale.{warning} ❗"] if warning else [])
    assert key not in "".join(log.lines)


def _cycle():
    error = KeyError("cycle")
    error.__context__ = error
    return error


def _noted_cause():
    cause = OSError("inner")
    cause.startup_failure = "base.yaml: Ambervale.routers[name=x].name: x: ModuleNotFoundError: No module named 'x'"
    error = RuntimeError("outer")
    error.__cause__ = cause
    return error


@pytest.mark.parametrize("error, line", [
    (_noted_cause(), "base.yaml: Ambervale.routers[name=x].name: x: ModuleNotFoundError: No module named 'x'"),
    (ValueError("bad url postgresql://app:pw-in-error@h/x\nsecond line"), "ValueError: bad url postgresql://app:***@h/x"),
    (_cycle(), "KeyError: 'cycle'"),
    (RuntimeError(), "RuntimeError"),
])
def test_describe_failure_is_one_line(sh, error, line):
    assert sh.Application.describe_failure(error) == line


BUILD_FAILS = """
from varnolt_core.app.service_host import Application
try:
    Application().run()
except Exception as exc:
    emit(line=Application.describe_failure(exc), type=type(exc).__name__, text=str(exc))
"""


AUTH_NEEDED = "the data source Auth holds the accounts and the policy table; the service can't start without it"


@pytest.mark.parametrize("settings, database, line, kind", [
    ({"routers": [{"name": "no_such_pkg_x"}]}, None,
     "base.yaml: Ambervale.routers[name=no_such_pkg_x].name: no_such_pkg_x: ModuleNotFoundError: "
     "No module named 'no_such_pkg_x'", "ModuleNotFoundError"),
    # the data source of the accounts and the policy: missing, disabled (false or null), or
    # only one of its entries enabled
    ({}, "main only", f"base.yaml: Ambervale.storage.database[name=Auth]: missing: {AUTH_NEEDED}", "LookupError"),
    ({}, "no sources", f"base.yaml: Ambervale.storage.database[name=Auth]: missing: {AUTH_NEEDED}", "LookupError"),
    ({}, "auth off", f"base.yaml: Ambervale.storage.database[name=Auth].enabled: false: {AUTH_NEEDED}",
     "LookupError"),
    ({}, "auth null", f"base.yaml: Ambervale.storage.database[name=Auth].enabled: null: {AUTH_NEEDED}",
     "LookupError"),
])
def test_a_build_mistake_is_located(tmp_path, settings, database, line, kind):
    from service_scenario import run, sqlite_entry, write_config

    main = sqlite_entry("Main", tmp_path / "main.db")
    database = {
        "no sources": [],
        "main only": [main],
        "auth off": [main, sqlite_entry("Auth", tmp_path / "auth.db", enabled=False)],
        "auth null": [sqlite_entry("Auth", tmp_path / "auth.db", enabled=None)],
    }.get(database, database)
    write_config(tmp_path, settings, database=database)
    result = run(tmp_path, BUILD_FAILS).check()
    text = result.data.pop("text")
    assert result.data == {"line": line, "type": kind}
    if kind == "LookupError":  # served without a start script, the traceback says it too
        assert text == line
    # stopped before anything was built: no database file, no storage folder
    assert sorted(path.name for path in tmp_path.iterdir()) == ["config"]
