"""Router discovery and mounting: the core package first, configured packages in order."""

import sqlite3
import textwrap

import pytest

from service_scenario import SHOP_PACKAGE, run, sqlite_entry, write_config

USER_PACKAGE = {
    "userpkg/__init__.py": "",
    "userpkg/controller.py": """
        from fastapi import APIRouter
        from varnolt_core.auth.secure_router import SecureRouter

        Orders_Controller = SecureRouter(prefix="/orders", tags=["订单"])

        @Orders_Controller.get("/list", auth=False, tags=["own-route-tag"])
        async def list_orders():
            return {"orders": []}

        Plain_Router = APIRouter(prefix="/plain")

        @Plain_Router.get("/hidden")
        async def hidden():
            return {}
    """,
    "otherpkg/__init__.py": "",
    "otherpkg/views.py": """
        from varnolt_core.auth.secure_router import SecureRouter

        Bare_Controller = SecureRouter(prefix="/bare")

        @Bare_Controller.get("/x", auth=False, tags=["route-tag"])
        async def x():
            return "x"
    """,
    "emptypkg/__init__.py": "",
}


def write_packages(root, files=USER_PACKAGE):
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(source), encoding="utf-8")


BUILD = """
from varnolt_core.app.service_host import Application
app = Application()
app.run()
doc = app.fastapi.openapi()
emit(paths={path: sorted({tuple(op.get("tags", [])) for op in item.values()})
            for path, item in doc["paths"].items()})
emit(imported=sorted(m for m in sys.modules if m.split(".")[0] in ("userpkg", "otherpkg", "emptypkg", "offpkg")))
from fastapi.testclient import TestClient
client = TestClient(app.fastapi)
emit(status=[client.get(p).status_code for p in ("/api/orders/list", "/p1/bare/x", "/p2/bare/x", "/plain/hidden", "/api/plain/hidden")])
"""


def test_discovery_order_filters_prefixes_and_tags(tmp_path):
    write_packages(tmp_path)
    (tmp_path / "offpkg").mkdir()
    (tmp_path / "offpkg" / "__init__.py").write_text("raise RuntimeError('must not be imported')\n")
    write_config(tmp_path, {"routers": [
        {"name": "varnolt_core", "enabled": False, "prefix": "/core", "tags": ["x"]},
        {"name": "offpkg", "enabled": False},
        {"name": "userpkg", "enabled": True, "prefix": "/api", "tags": ["用户"]},
        {"name": "otherpkg", "prefix": "/p1", "tags": ["first"]},
        {"name": "otherpkg", "prefix": "/p2", "tags": None},
        {"name": "Varnolt_Core", "enabled": False},
    ]})
    result = run(tmp_path, BUILD).check()
    log = result.log
    start = log.index("加载: .yaml - routers ")
    end = log.index("注册 -> include_router ...")
    assert log[start + 1:start + 3] == [
        "name -> varnolt_core - 默认加载项，无需配置 ",
        "router 禁用 name: offpkg 如需启用，请设置 enabled: true ",
    ]
    assert log[start + 3] == "router 禁用 name: Varnolt_Core 如需启用，请设置 enabled: true "
    assert log[start + 4] == "name -> varnolt_core - prefix:  - tags: []"
    assert log[start + 5].startswith("发现 ") and log[start + 5].endswith(" 个 router ")
    assert log[start + 6:end] == [
        "name -> userpkg - prefix: /api - tags: ['用户']", "发现 1 个 router ",
        "name -> otherpkg - prefix: /p1 - tags: ['first']", "发现 1 个 router ",
        "name -> otherpkg - prefix: /p2 - tags: []", "发现 1 个 router ",
    ]
    paths = result.data["paths"]
    assert paths["/api/orders/list"] == [["用户"]]
    # the same package twice: mounted twice, both with the tags the later entry settled
    assert paths["/p1/bare/x"] == [[]] and paths["/p2/bare/x"] == [[]]
    assert not any("plain" in path or path.startswith("/core") for path in paths)
    assert "offpkg" not in result.data["imported"]
    assert result.data["status"] == [200, 200, 200, 404, 404]
    assert not any("APIRouter" in line for line in log)


def test_router_own_tags_used_when_entry_has_none(tmp_path):
    write_packages(tmp_path)
    write_config(tmp_path, {"routers": [{"name": "userpkg"}]})
    result = run(tmp_path, BUILD).check()
    assert result.data["paths"]["/orders/list"] == [["订单"]]


def test_router_load_warns_about_plain_routers_and_mounts_the_rest(tmp_path):
    write_config(tmp_path)
    result = run(tmp_path, """
        from fastapi import APIRouter, FastAPI
        from varnolt_core.app.service_host import Application
        from varnolt_core.auth.secure_router import SecureRouter
        plain = APIRouter(prefix="/plain")
        plain.add_api_route("/p", lambda: 1)
        secure = SecureRouter(prefix="/s")
        secure.add_api_route("/q", lambda: 2)
        app = Application()
        app.fastapi = FastAPI()
        app._router_load([{"router": plain, "prefix": "/pre", "tags": ["t"]},
                          {"router": secure, "prefix": "/m"},
                          {"prefix": "/none"} if False else {"router": secure, "prefix": "/n", "tags": ["k"]}])
        doc = app.fastapi.openapi()
        emit(paths={p: [op.get("tags", []) for op in v.values()] for p, v in doc["paths"].items()})
    """).check()
    assert result.data["paths"] == {"/m/s/q": [[]], "/n/s/q": [["k"]]}
    warnings = [line for line in result.log if "APIRouter" in line]
    assert warnings == ["忽略 基于「APIRouter」路由 ['t'] - /pre/plain - 请修改为「SecureRouter」路由。"]


MODELS_ONLY_START = """
from varnolt_core.app.service_host import Application
app = Application()
app.run()
async def main():
    async with app._lifespan(app.fastapi):
        emit(paths=sorted(app.fastapi.openapi()["paths"]))
asyncio.run(main())
"""

# production creates no tables: the fixture makes them as a development start would
CREATE_TABLES = """
from sqlalchemy import create_engine
from varnolt_core.portal_auth import auth_registry
from varnolt_core.portal_enum import enum_registry
import shop.models
from shop import shop_registry
for registry in (auth_registry, enum_registry, shop_registry):
    registry.metadata.create_all(create_engine(f"sqlite:///ROOT/{registry.engine_name.lower()}.db"))
"""


@pytest.mark.parametrize("model", ["dev", "prod"])
def test_a_package_of_models_only_is_accepted_and_mounts_nothing(tmp_path, model):
    # a package whose entity module declares a table on its model registry, and no router
    write_packages(tmp_path, SHOP_PACKAGE)
    sources = [sqlite_entry("Auth", tmp_path / "auth.db"), sqlite_entry("Main", tmp_path / "main.db")]
    write_config(tmp_path, {"environment": {"model": model}, "routers": [{"name": "shop"}]}, database=sources)
    if model == "prod":
        run(tmp_path, CREATE_TABLES.replace("ROOT", str(tmp_path))).check()
    result = run(tmp_path, MODELS_ONLY_START).check()
    # the one warning of the start names the entry and the package
    warnings = [line.split(": ", 1)[1].removeprefix("[WARN] ").strip("❗ ")
                for line in result.stderr.splitlines() if line.startswith("Ambervale:WARNING")]
    assert warnings == ["base.yaml: Ambervale.routers[name=shop].name: shop: the package holds no SecureRouter; "
                        "nothing of it is mounted"], result.stderr
    assert ("创建数据表: shop_order (Main)" in result.log) == (model == "dev")
    assert "发现 0 个 router " in result.log and "启动结束: app-tests" in result.log
    with sqlite3.connect(tmp_path / "main.db") as conn:
        tables = conn.execute("SELECT name FROM sqlite_master WHERE type='table'").fetchall()
    assert tables == [("shop_order",)]
    # served: the core package's routes only
    paths = result.data["paths"]
    assert "/auth/token" in paths and all(path.startswith(("/auth/", "/v1/enums/", "/v1/t_choice_")) for path in paths)
