"""The generator end to end: generate a real SQLite database and two PostgreSQL schemas,
then import the generated packages in a fresh interpreter, configure the mappers, create
the tables in an empty database and use the models."""

from __future__ import annotations

import ast
import re
import shutil
import sqlite3
import sys
import uuid
from pathlib import Path

import pytest
import sqlalchemy as sa

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL
from service_scenario import pg_entry, sqlite_entry
from support import SHARED_CONFIG_DIR, run_snippet

TEMPLATES = Path(__file__).resolve().parents[3] / "src" / "varnolt_core" / "generate" / "templates"
PG_ADMIN_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/{database}"

SQLITE_DDL = """
CREATE TABLE t_dept (dept_id INTEGER PRIMARY KEY, dept_pid INTEGER, name VARCHAR(50) NOT NULL,
                     parent_id INTEGER REFERENCES t_dept(dept_id), sort_order INTEGER);
CREATE TABLE t_user (id BIGINT PRIMARY KEY, user_name VARCHAR(50), dept_id INTEGER REFERENCES t_dept(dept_id),
                     create_at DATETIME, birthday DATE, tenant_id INTEGER);
CREATE TABLE t_order (id BIGINT PRIMARY KEY, buyer_id BIGINT NOT NULL REFERENCES t_user(id),
                      seller_id BIGINT REFERENCES t_user(id), amount NUMERIC(10, 2), note TEXT);
CREATE TABLE t_order_item (order_id BIGINT REFERENCES t_order(id), line_no INTEGER, qty INTEGER,
                           PRIMARY KEY (order_id, line_no));
CREATE VIEW v_big_order AS SELECT id, buyer_id, amount, note FROM t_order WHERE amount > 100;
"""

DEV_YAML = """
Ambervale:
  storage:
    database:
      - name: Auth
        enabled: true
        url: sqlite:///auth.db
        async_url: sqlite+aiosqlite:///auth.db
      - name: Gen
        enabled: true
        url: {url}
        async_url: {async_url}
"""


def project(tmp_path: Path, url: str, async_url: str) -> dict:
    """A project root with templates under the working directory and a "Gen" data source."""
    shutil.copytree(TEMPLATES, tmp_path / "templates")
    return {
        "base.yaml": (SHARED_CONFIG_DIR / "base.yaml").read_text(encoding="utf-8"),
        "secrets/dev.yaml": (SHARED_CONFIG_DIR / "secrets" / "dev.yaml").read_text(encoding="utf-8"),
        "casbin/model.conf": (SHARED_CONFIG_DIR / "casbin" / "model.conf").read_text(encoding="utf-8"),
        "dev.yaml": DEV_YAML.format(url=url, async_url=async_url),
    }


def project_on(tmp_path: Path, ddl: str, url: str | None = None, async_url: str | None = None) -> dict:
    """``project`` for a database that ``ddl`` makes first: its statements (split at the
    semicolons) on ``url``, or by default as a script in the SQLite file gen.db of ``tmp_path``."""
    if url is None:
        with sqlite3.connect(tmp_path / "gen.db") as connection:
            connection.executescript(ddl)
        return project(tmp_path, "sqlite:///gen.db", "sqlite+aiosqlite:///gen.db")
    engine = sa.create_engine(url)
    try:
        with engine.begin() as connection:
            for statement in ddl.split(";"):
                if statement.strip():
                    connection.exec_driver_sql(statement)
    finally:
        engine.dispose()
    return project(tmp_path, url, async_url)


def generate(tmp_path, config, calls: str):
    result = run_snippet(f"""
        from varnolt_core.generate.config import GeneratorConfig
        from varnolt_core.services.codegen_service import GeneratorService
        service = GeneratorService(GeneratorConfig(sql_engine_name="Gen", output_path="out",
                                                   default_schema_name="demo"))
        {calls.replace(chr(10), chr(10) + " " * 8)}
        """, config=config, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    return [line.split(": ", 1)[1] for line in result.stderr.splitlines() if line.startswith("Ambervale:INFO")]


def generate_on(tmp_path: Path, kind: str, ddl: str, database: str | None = None,
                calls: str | None = None) -> tuple[dict, str]:
    """Makes ``ddl`` on a database of ``kind``: "sqlite" (the file gen.db of ``tmp_path``),
    "postgresql" or "mariadb" (the scratch database ``database``), and generates its package
    into out/ (``calls`` to the generator, by default the package of the database's schema).
    Returns the data-source entry "Gen" of that database and the package's name."""
    if kind == "sqlite":
        config = project_on(tmp_path, ddl)
        entry, schema = sqlite_entry("Gen", tmp_path / "gen.db"), "demo"
    elif kind == "postgresql":
        url = PG_ADMIN_URL.format(database=database)
        config = project_on(tmp_path, ddl, url, url.replace("+psycopg", "+asyncpg"))
        entry, schema = pg_entry("Gen", database), "public"
    else:
        url, async_url = MARIA_URL.format(db=database), MARIA_ASYNC_URL.format(db=database)
        config = project_on(tmp_path, ddl, url, async_url)
        entry, schema = {"name": "Gen", "url": url, "async_url": async_url}, database
    generate(tmp_path, config, calls or f"service.generator_schema({'' if kind == 'sqlite' else schema!r})")
    return entry, schema


IMPORT_ALL = """
    import importlib, pkgutil, sys
    import sqlalchemy as sa, sqlalchemy.orm
    sys.path.insert(0, "out")

    def import_package(name, subs=("entity_table", "entity_view")):
        package = importlib.import_module(name)
        modules = {}
        for sub in subs:
            try:
                sub_package = importlib.import_module(f"{name}.generate.{sub}")
            except ModuleNotFoundError:
                continue
            for info in pkgutil.iter_modules(sub_package.__path__):
                modules[f"{sub}.{info.name}"] = importlib.import_module(f"{sub_package.__name__}.{info.name}")
        return package, modules
"""


def snapshot(root: Path) -> dict:
    """Every file under root, with the generation time stamp blanked."""
    return {str(p.relative_to(root)): re.sub(r"生成: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d", "生成: <date>",
                                              p.read_text(encoding="utf-8"))
            for p in sorted(root.rglob("*")) if p.is_file() and "__pycache__" not in p.parts}


# ---------------------------------------------------------------------------------------
# SQLite
# ---------------------------------------------------------------------------------------

@pytest.fixture
def sqlite_project(tmp_path):
    return project_on(tmp_path, SQLITE_DDL)


def test_sqlite_generate_import_and_use(tmp_path, sqlite_project):
    lines = generate(tmp_path, sqlite_project, "service.generator_all()")
    assert lines == ["-" * 60, "database -> 4 tables: ['t_dept', 't_order', 't_order_item', 't_user']",
                     "demo - t_dept", "demo - t_order", "demo - t_order_item", "demo - t_user",
                     "database -> 1 views: ['v_big_order']", "demo - v_big_order"]
    out = tmp_path / "out" / "demo"
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*.py")) == [
        "__init__.py", "generate/__init__.py",
        "generate/controller_table/__init__.py", "generate/controller_table/t_dept.py",
        "generate/controller_table/t_order.py", "generate/controller_table/t_order_item.py",
        "generate/controller_table/t_user.py",
        "generate/controller_view/__init__.py", "generate/controller_view/v_big_order.py",
        "generate/entity_table/__init__.py", "generate/entity_table/t_dept.py",
        "generate/entity_table/t_order.py", "generate/entity_table/t_order_item.py",
        "generate/entity_table/t_user.py",
        "generate/entity_view/__init__.py", "generate/entity_view/v_big_order.py"]

    result = run_snippet(IMPORT_ALL + """
    import demo
    _, modules = import_package("demo")
    sqlalchemy.orm.configure_mappers()
    engine = sa.create_engine("sqlite:///empty.db")
    demo.demo_registry.metadata.create_all(engine)
    inspector = sa.inspect(engine)
    print(sorted(inspector.get_table_names()))
    print(inspector.get_pk_constraint("t_order_item")["constrained_columns"])
    print(demo.demo_registry.engine_name, demo.get_schema_name(), demo.get_table_schema(), repr(demo.get_foreign_schema()))

    from sqlmodel import Session
    TDept = modules["entity_table.t_dept"].TDept
    TUser = modules["entity_table.t_user"].TUser
    TOrder = modules["entity_table.t_order"].TOrder
    TOrderItem = modules["entity_table.t_order_item"].TOrderItem
    with Session(engine) as session:
        root = TDept(name="root")
        child = TDept(name="child", parent=root)
        buyer, seller = TUser(user_name="b", dept=child), TUser(user_name="s")
        order = TOrder(buyer=buyer, seller=seller, amount=12.5)
        session.add_all([root, child, buyer, seller, order])
        session.flush()
        session.add(TOrderItem(order_id=order.id, line_no=1, qty=3))
        session.commit()
        session.refresh(root)
        print([d.name for d in root.t_dept_list], child.parent.name, child.dept_pid, child.sort_order)
        print([float(o.amount) for o in buyer.t_order_list2 + buyer.t_order_list1], order.seller.user_name)
        print(order.t_order_item_list[0].qty, type(buyer.create_at).__name__, type(buyer.birthday).__name__)
        created = modules["entity_table.t_user"].TUserCreate(user_name="c")
        print(sorted(modules["entity_table.t_user"].TUserResponse.model_fields))
    """, config=sqlite_project, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['t_dept', 't_order', 't_order_item', 't_user', 'v_big_order']",
        "['order_id', 'line_no']",
        "Gen demo None ''",
        "['child'] root -1 10",
        "[12.5] s",
        "3 datetime date",
        "['birthday', 'create_at', 'dept_id', 'id', 'user_name']",
    ]


def test_sqlite_generating_twice_keeps_the_files(tmp_path, sqlite_project):
    generate(tmp_path, sqlite_project, "service.generator_all()")
    out = tmp_path / "out"
    first = snapshot(out)
    registry = out / "demo" / "__init__.py"
    registry.write_text(registry.read_text(encoding="utf-8") + "\n# edited by hand\n", encoding="utf-8")
    lines = generate(tmp_path, sqlite_project, 'service.generator_schema()\nservice.generator_table("t_user", None)')
    assert lines[:2] == ["-" * 60, "database -> 4 tables: ['t_dept', 't_order', 't_order_item', 't_user']"]
    assert lines[-1] == "demo - t_user"
    second = snapshot(out)
    assert second.pop("demo/__init__.py").endswith("\n# edited by hand\n")
    first.pop("demo/__init__.py")
    assert second == first
    assert not [p for p in out.rglob("*") if p.name.endswith(".tmp")]


def test_sqlite_missing_controller_template_stops_before_the_first_module(tmp_path, sqlite_project):
    (tmp_path / "templates" / "table_controller.txt").unlink()
    result = run_snippet("""
        from varnolt_core.generate.config import GeneratorConfig
        from varnolt_core.services.codegen_service import GeneratorService
        GeneratorService(GeneratorConfig(sql_engine_name="Gen", output_path="out",
                                         default_schema_name="demo")).generator_all()
        """, config=sqlite_project, tmp_path=tmp_path)
    assert result.returncode == 1
    assert "jinja2.exceptions.TemplateNotFound: 'table_controller.txt' not found" in result.stderr
    # the first table's entity module is rendered, but not written without its controller
    assert not [p for p in (tmp_path / "out").rglob("*") if p.is_file()]
    assert "demo - t_dept" not in result.stderr


def test_example_generation_script(tmp_path):
    script = Path(__file__).resolve().parents[3] / "examples" / "generate.py"
    config = project(tmp_path, "sqlite:///gen.db", "sqlite+aiosqlite:///gen.db")
    shutil.rmtree(tmp_path / "templates")  # the script falls back to the package's templates
    with sqlite3.connect(tmp_path / "gen.db") as connection:
        connection.executescript(SQLITE_DDL)
    result = run_snippet(f"""
        import runpy, sys
        sys.argv = ["generate.py", "--engine", "Gen", "--table", "t_user"]
        runpy.run_path({str(script)!r}, run_name="__main__")
        """, config=config, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    package = tmp_path / "generated" / "demo" / "generate"
    assert (package / "entity_table" / "t_user.py").is_file()
    # the modules written are its output; the package's log stays below WARNING here
    assert result.stdout.splitlines() == [f"wrote {package / sub / 't_user.py'}"
                                          for sub in ("entity_table", "controller_table")]
    assert result.stderr == ""


# ---------------------------------------------------------------------------------------
# PostgreSQL: two schemas, cross-schema keys, comments, a view
# ---------------------------------------------------------------------------------------

PG_DDL = """
CREATE TABLE "{b}".t_user (id BIGINT PRIMARY KEY, user_name VARCHAR(50) NOT NULL);
COMMENT ON TABLE "{b}".t_user IS '用户表, "全部"';
COMMENT ON COLUMN "{b}".t_user.user_name IS '用户名, 登录用';
CREATE TABLE "{a}".t_order (id BIGINT PRIMARY KEY, buyer_id BIGINT NOT NULL REFERENCES "{b}".t_user(id),
                            seller_id BIGINT REFERENCES "{b}".t_user(id), parent_id BIGINT REFERENCES "{a}".t_order(id),
                            amount NUMERIC(10, 2), created_at TIMESTAMP, flag BOOLEAN, note TEXT);
COMMENT ON TABLE "{a}".t_order IS '订单';
COMMENT ON COLUMN "{a}".t_order.amount IS '金额';
CREATE TABLE "{a}".t_item (order_id BIGINT REFERENCES "{a}".t_order(id), line_no INTEGER, qty SMALLINT,
                           PRIMARY KEY (order_id, line_no));
CREATE TABLE "{a}".t_transfer (id BIGINT PRIMARY KEY, from_id BIGINT REFERENCES "{a}".t_order(id),
                               to_id BIGINT REFERENCES "{a}".t_order(id));
CREATE VIEW "{a}".v_order AS SELECT id, buyer_id, amount FROM "{a}".t_order;
"""


@pytest.fixture
def pg_names():
    admin = sa.create_engine(PG_ADMIN_URL.format(database="test"), isolation_level="AUTOCOMMIT")
    token = uuid.uuid4().hex[:10]
    names = {"a": f"vx_cg_{token}_a", "b": f"vx_cg_{token}_b", "empty": f"vx_cg_{token}_empty"}
    with admin.connect() as connection:
        connection.exec_driver_sql(f'CREATE SCHEMA "{names["a"]}"')
        connection.exec_driver_sql(f'CREATE SCHEMA "{names["b"]}"')
        for statement in PG_DDL.format(**names).split(";"):
            if statement.strip():
                connection.exec_driver_sql(statement)
        connection.exec_driver_sql(f'CREATE DATABASE "{names["empty"]}"')
    yield names
    with admin.connect() as connection:
        connection.exec_driver_sql(f'DROP SCHEMA IF EXISTS "{names["a"]}" CASCADE')
        connection.exec_driver_sql(f'DROP SCHEMA IF EXISTS "{names["b"]}" CASCADE')
        connection.exec_driver_sql(f'DROP DATABASE IF EXISTS "{names["empty"]}" WITH (FORCE)')
    admin.dispose()


def test_postgresql_two_schemas(tmp_path, pg_names):
    a, b = pg_names["a"], pg_names["b"]
    config = project(tmp_path, PG_ADMIN_URL.format(database="test"),
                     "postgresql+asyncpg://postgres@127.0.0.1:5432/test")
    lines = generate(tmp_path, config, f"service.generator_schema({a!r})\nservice.generator_schema({b!r})")
    # the inspector's own order: the per-table lines follow the listed order
    listed = ast.literal_eval(lines[1].split(" tables: ")[1])
    assert sorted(listed) == ["t_item", "t_order", "t_transfer"]
    assert lines == [
        "-" * 60, f"{a} -> 3 tables: {listed}", *[f"{a} - {t}" for t in listed],
        f"{a} -> 1 views: ['v_order']", f"{a} - v_order",
        "-" * 60, f"{b} -> 1 tables: ['t_user']", f"{b} - t_user", f"{b} -> 0 views: []"]
    order_source = (tmp_path / "out" / a / "generate" / "entity_table" / "t_order.py").read_text(encoding="utf-8")
    assert '"comment": "订单"' in order_source
    user_source = (tmp_path / "out" / b / "generate" / "entity_table" / "t_user.py").read_text(encoding="utf-8")
    assert '"comment": "用户表, \\"全部\\""' in user_source and 'description="用户名- 登录用"' in user_source

    empty_url = PG_ADMIN_URL.format(database=pg_names["empty"])
    result = run_snippet(IMPORT_ALL + f"""
    package_a, modules_a = import_package({a!r})
    package_b, modules_b = import_package({b!r})
    sqlalchemy.orm.configure_mappers()
    engine = sa.create_engine({empty_url!r})
    with engine.begin() as connection:
        connection.exec_driver_sql('CREATE SCHEMA "{a}"')
        connection.exec_driver_sql('CREATE SCHEMA "{b}"')
    package_b.{b}_registry.metadata.create_all(engine)
    package_a.{a}_registry.metadata.create_all(engine)
    inspector = sa.inspect(engine)
    print(sorted(inspector.get_table_names({a!r})), sorted(inspector.get_table_names({b!r})))
    print(inspector.get_table_comment("t_user", {b!r})["text"])
    print([c["comment"] for c in inspector.get_columns("t_order", {a!r}) if c["name"] == "amount"])
    print(sorted((f["constrained_columns"][0], f["referred_table"]) for f in inspector.get_foreign_keys("t_transfer", {a!r})))
    print(package_a.get_table_schema() == {a!r}, package_a.get_foreign_schema() == {a + "."!r})

    from sqlmodel import Session
    TOrder = modules_a["entity_table.t_order"].TOrder
    TTransfer = modules_a["entity_table.t_transfer"].TTransfer
    TUser = modules_b["entity_table.t_user"].TUser
    with Session(engine) as session:
        user = TUser(user_name="u")
        session.add(user)
        session.flush()
        first = TOrder(buyer_id=user.id, amount=1)
        second = TOrder(buyer_id=user.id, parent=first, amount=2)
        session.add_all([first, second])
        session.flush()
        session.add(TTransfer(from_id=first.id, to_id=second.id))
        session.commit()
        session.refresh(first)
        # the three keys of t_order to columns named "id" are numbered 1..3 (two of them
        # lead into the other schema and get no relationship)
        children = [n for n in ("t_order_list", "t_order_list1", "t_order_list2", "t_order_list3") if hasattr(TOrder, n)]
        print(len(children), children[0][-1] in "123", len(getattr(first, children[0])), second.parent.id == first.id,
              len(first.t_transfer_list1) + len(first.t_transfer_list2))
    engine.dispose()
    """, config=config, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "['t_item', 't_order', 't_transfer', 'v_order'] ['t_user']",
        '用户表, "全部"',
        "['金额']",
        "[('from_id', 't_order'), ('to_id', 't_order')]",
        "True True",
        "1 True 1 True 1",
    ]


# ---------------------------------------------------------------------------------------
# The generated package as a guarded REST API, through Application
# ---------------------------------------------------------------------------------------

SERVE = """
import sys
sys.path.insert(0, "out")
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    def login(name, password):
        answer = client.post("/auth/token", data={"username": name, "password": password})
        assert answer.status_code == 200, answer.text
        return {"Authorization": "Bearer " + answer.json()["data"]["token"]}

    def pick(answer):
        assert answer.status_code == 200, answer.text
        return {k: answer.json()["data"][k] for k in P["shown"]}

    admin = login("admin", "admin-pw-1")
    answer = client.post("/auth/register", json={"user_name": "bob", "pass_word": "bob-pw-1"})
    assert answer.status_code == 200, answer.text
    bob = login("bob", "bob-pw-1")

    base = f"/v1/{P['schema']}/{P['table']}"
    answer = client.post(base + "/create", headers=admin, json=P["create"])
    emit(created=pick(answer))
    key = answer.json()["data"][P["key"]]
    emit(read=pick(client.get(base + f"/read/{key}", headers=admin)))
    emit(updated=pick(client.put(base + f"/update/{key}", headers=admin, json=P["update"])))
    answer = client.post(base + "/query", headers=admin, json={"format": "page", "page": 1, "size": 10})
    assert answer.status_code == 200, answer.text
    emit(query=answer.json()["data"])
    emit(denied=[client.post(base + "/query", headers=bob, json={}).status_code,
                 client.get(base + f"/read/{key}", headers=bob).status_code,
                 client.post(base + "/query", json={}).status_code])
    answer = client.delete(base + f"/delete/{key}", headers=admin)
    assert answer.status_code == 200, answer.text
    emit(after_delete=client.get(base + f"/read/{key}", headers=admin).status_code)
    view = f"/v1/{P['schema']}/{P['view']}"
    emit(view=[client.post(view + "/query", headers=admin, json={"format": "list"}).status_code,
               client.post(view + "/create", headers=admin, json={}).status_code,
               client.post(view + "/query", headers=bob, json={}).status_code])
"""


def serve(tmp_path, database, schema, **values):
    from service_scenario import run, write_config

    settings = {
        "environment": {"model": "dev"},
        "routers": [{"name": schema, "enabled": True}],
        "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                 "default_admin_password": "admin-pw-1", "rebuild_auth_rule": True},
    }
    write_config(tmp_path, settings, database=database)
    values["schema"] = schema
    return run(tmp_path, f"P = {values!r}\n" + SERVE).check().data


def test_sqlite_generated_package_serves_a_guarded_api(tmp_path, sqlite_project):
    from service_scenario import sqlite_entry

    generate(tmp_path, sqlite_project, "service.generator_all()")
    # the service runs on a database that holds only the view (development mode creates
    # the generated tables, never a view)
    with sqlite3.connect(tmp_path / "app.db") as connection:
        connection.execute("CREATE VIEW v_big_order AS SELECT id, buyer_id, amount, note FROM t_order WHERE amount > 100")
    data = serve(tmp_path, [sqlite_entry("Auth", tmp_path / "auth.db"), sqlite_entry("Gen", tmp_path / "app.db")],
                 "demo", table="t_user", view="v_big_order", key="id",
                 create={"user_name": "ann", "birthday": "2020-01-02"},
                 update={"user_name": "ann2", "birthday": "2020-01-03"},
                 shown=["user_name", "birthday"])
    assert data["created"] == {"user_name": "ann", "birthday": "2020-01-02"}
    assert data["read"] == data["created"]
    assert data["updated"] == {"user_name": "ann2", "birthday": "2020-01-03"}
    assert data["query"]["total"] == 1 and data["query"]["rows"][0]["user_name"] == "ann2"
    assert data["denied"] == [403, 403, 401]
    assert data["after_delete"] == 404
    assert data["view"][0] == 200 and data["view"][1] in (404, 405) and data["view"][2] == 403
    with sqlite3.connect(tmp_path / "app.db") as connection:
        tables = {name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert {"t_dept", "t_user", "t_order", "t_order_item"} <= tables


def test_postgresql_generated_package_serves_a_guarded_api(tmp_path, pg_names):
    from service_scenario import pg_entry, sqlite_entry

    a = pg_names["a"]
    config = project(tmp_path, PG_ADMIN_URL.format(database="test"),
                     "postgresql+asyncpg://postgres@127.0.0.1:5432/test")
    generate(tmp_path, config, f"service.generator_schema({a!r})")
    empty = sa.create_engine(PG_ADMIN_URL.format(database=pg_names["empty"]))
    with empty.begin() as connection:
        connection.exec_driver_sql(f'CREATE SCHEMA "{a}"')
        # the view is the database's own: development mode creates tables only
        connection.exec_driver_sql(f'CREATE VIEW "{a}".v_order AS SELECT NULL::bigint AS id, '
                                   'NULL::bigint AS buyer_id, NULL::numeric AS amount WHERE false')
    empty.dispose()
    data = serve(tmp_path, [sqlite_entry("Auth", tmp_path / "auth.db"), pg_entry("Gen", pg_names["empty"])],
                 a, table="t_order", view="v_order", key="id",
                 create={"buyer_id": 7, "amount": "12.50", "note": "first"},
                 update={"buyer_id": 7, "amount": "13.00", "note": "second"},
                 shown=["buyer_id", "note"])
    assert data["created"] == {"buyer_id": 7, "note": "first"} and data["read"] == data["created"]
    assert data["updated"] == {"buyer_id": 7, "note": "second"}
    assert data["query"]["total"] == 1
    assert data["denied"] == [403, 403, 401]
    assert data["after_delete"] == 404
    assert data["view"][0] == 200 and data["view"][1] in (404, 405) and data["view"][2] == 403


# ---------------------------------------------------------------------------------------
# Updates of a generated table: any subset of the fields
# ---------------------------------------------------------------------------------------

PARTIAL_DDL = """
CREATE TABLE t_memo (id INTEGER PRIMARY KEY, title VARCHAR(20) NOT NULL, body TEXT,
                     hits INTEGER NOT NULL DEFAULT 0);
"""

PARTIAL = """
import sys
sys.path.insert(0, "out")
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    token = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"}).json()["data"]["token"]
    admin = {"Authorization": "Bearer " + token}
    answer = client.post("/v1/demo/t_memo/create", headers=admin,
                         json={"title": "first", "body": "text", "hits": 3})
    assert answer.status_code == 200, answer.text
    key = answer.json()["data"]["id"]
    fields = ("title", "body", "hits")
    for name, body in P["updates"]:
        answer = client.put(f"/v1/demo/t_memo/update/{key}", headers=admin, json=body)
        row = client.get(f"/v1/demo/t_memo/read/{key}", headers=admin).json()["data"]
        error = (answer.json().get("error") or [{}])[0]
        emit(**{name: [answer.status_code, error.get("loc"), {field: row[field] for field in fields}]})
"""

PARTIAL_UPDATES = [
    # name, body, status, refused field, row afterwards
    ("one field", {"body": "changed"}, 200, None, {"title": "first", "body": "changed", "hits": 3}),
    ("another", {"hits": 4}, 200, None, {"title": "first", "body": "changed", "hits": 4}),
    ("none", {}, 200, None, {"title": "first", "body": "changed", "hits": 4}),
    ("null allowed", {"body": None}, 200, None, {"title": "first", "body": None, "hits": 4}),
    ("null refused", {"title": None, "body": "kept?"}, 422, ["body", "title"],
     {"title": "first", "body": None, "hits": 4}),
    ("null refused, with a default", {"hits": None}, 422, ["body", "hits"], {"title": "first", "body": None, "hits": 4}),
    ("bound kept", {"title": "x" * 21}, 422, ["body", "title"], {"title": "first", "body": None, "hits": 4}),
    ("all", {"title": "second", "body": "b", "hits": 5}, 200, None, {"title": "second", "body": "b", "hits": 5}),
]


def test_sqlite_generated_update_takes_any_subset_of_the_fields(tmp_path):
    from service_scenario import run, sqlite_entry, write_config

    config = project_on(tmp_path, PARTIAL_DDL)
    generate(tmp_path, config, "service.generator_table('t_memo', None)")
    write_config(tmp_path, {
        "environment": {"model": "dev"}, "routers": [{"name": "demo", "enabled": True}],
        "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                 "default_admin_password": "admin-pw-1", "rebuild_auth_rule": True},
    }, database=[sqlite_entry("Auth", tmp_path / "auth.db"), sqlite_entry("Gen", tmp_path / "gen.db")])
    updates = [(name, body) for name, body, *_ in PARTIAL_UPDATES]
    data = run(tmp_path, f"P = {{'updates': {updates!r}}}\n" + PARTIAL).check().data
    for name, _, status, refused, row in PARTIAL_UPDATES:
        assert data[name] == [status, refused, row], name
