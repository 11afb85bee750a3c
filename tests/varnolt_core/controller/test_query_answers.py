"""Query answers as JSON text, end to end through the generic table controller.

A decimal column (``numeric(30,10)``) is answered with the digits the database holds, as
JSON numbers, in list, page, tree (child rows too) and ``fields`` answers; a chain of
10,000 rows is answered as one tree of that depth; and an answer that can't be written is
answered in the envelope, with one log line and no traceback at ERROR.

Each backend gets a database of its own; the service runs in a fresh interpreter
(``service_scenario``), in development mode, which creates the tables.
"""

import json
import re
import textwrap
from contextlib import contextmanager

import pytest
import sqlalchemy as sa

from service_scenario import pg_database, pg_entry, run, sqlite_entry, write_config
from varnolt_core._testing.scratch_database import scratch_maria_database

CHAIN = 10_000

# digits stored in the decimal column: the first row's value has more digits than a float holds
AMOUNTS = ["12345678901234567890.1234567891", "-0.0000000001", "0", "99999999999999999999.9999999999", "1E+2"]

PACKAGE = {
    "shop/__init__.py": """
        from sqlalchemy.orm import registry
        shop_registry = registry()
        shop_registry.engine_name = "Main"
    """,
    "shop/models.py": """
        from decimal import Decimal
        from typing import List, Optional
        import sqlalchemy as sa
        from sqlmodel import Field, Relationship, SQLModel
        from shop import shop_registry

        class ShopBase(SQLModel, registry=shop_registry):
            pass

        class AnsItem(ShopBase, table=True):
            __tablename__ = "ans_item"
            id: Optional[int] = Field(default=None, primary_key=True, sa_column_kwargs={"autoincrement": False})
            pid: Optional[int] = None
            name: str = Field(default="", max_length=40)
            amount: Optional[Decimal] = Field(default=None, sa_type=sa.Numeric(30, 10))
            parts: List["AnsPart"] = Relationship()

        class AnsPart(ShopBase, table=True):
            __tablename__ = "ans_part"
            id: Optional[int] = Field(default=None, primary_key=True)
            item_id: int = Field(foreign_key="ans_item.id")
            amount: Optional[Decimal] = Field(default=None, sa_type=sa.Numeric(30, 10))

        class AnsItemWrite(SQLModel):
            id: Optional[int] = None
            pid: Optional[int] = None
            name: str = ""
            amount: Optional[Decimal] = None

        class AnsItemResponse(SQLModel):
            id: Optional[int] = None
            pid: Optional[int] = None
            name: str = ""
            amount: Optional[Decimal] = None
    """,
    "shop/controller.py": """
        from varnolt_core.auth.secure_router import SecureRouter
        from varnolt_core.controller.table_controller import AuthController
        from varnolt_core.utils.response_utils import ResponseUtil
        from shop.models import AnsItem, AnsItemResponse, AnsItemWrite

        Item_Controller = AuthController.create(
            db_config_name="Main", table_name="ans_item", model_class=AnsItem,
            create_schema=AnsItemWrite, update_schema=AnsItemWrite, response_schema=AnsItemResponse)

        Odd_Router = SecureRouter(default_role="default", auth_obj="ans_odd", prefix="/odd")

        @Odd_Router.get("/loop", auth_act="read")
        async def loop():
            data = {"rows": []}
            data["rows"].append(data)  # an answer that contains itself
            return ResponseUtil.success(data=data, name="odd", message="m")
    """,
}

SERVE = """
from decimal import Decimal
import sqlalchemy as sa
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application
from varnolt_core.engine.sql_engine import SqlEngine

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    from shop.models import AnsItem, AnsPart
    engine = SqlEngine().get_engine("Main")
    with engine.begin() as connection:
        connection.execute(sa.insert(AnsItem.__table__), [
            {"id": i, "pid": i - 1 if i > 1 else None, "name": f"n{i}",
             "amount": Decimal(AMOUNTS[i - 1] if i <= len(AMOUNTS) else f"{i}.{i:010d}")} for i in range(1, CHAIN + 1)])
        connection.execute(sa.insert(AnsPart.__table__), [
            {"id": 1, "item_id": 1, "amount": Decimal(AMOUNTS[0])},
            {"id": 2, "item_id": 1, "amount": Decimal(AMOUNTS[1])},
            {"id": 3, "item_id": 2, "amount": Decimal(AMOUNTS[3])}])
    token = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"}).json()["data"]["token"]
    admin = {"Authorization": "Bearer " + token}

    def query(body):
        answer = client.post("/v1/ans_item/query", headers=admin, json=body)
        return [answer.status_code, answer.text]

    BY_ID = [{"field": "id"}]
    first = [{"field": "id", "op": "<=", "val": len(AMOUNTS)}]
    emit(list=query({"format": "list", "conditions": first, "orderby": BY_ID}),
         page=query({"format": "page", "page": 1, "size": len(AMOUNTS), "orderby": BY_ID}),
         fields=query({"format": "list", "conditions": first, "orderby": BY_ID,
                       "fields": ["id", "amount as money"]}),
         # entries naming no column are passed over, in fields as in orderby
         unknown=query({"format": "list", "conditions": first, "orderby": [{"field": "nothing"}] + BY_ID,
                        "fields": ["nothing", "id", "amount as money", "nothing as n"]}),
         none_known=query({"format": "list", "conditions": first, "orderby": BY_ID, "fields": ["nothing"]}),
         children=query({"format": "tree", "conditions": first, "orderby": BY_ID,
                         "tree": {"field_tag": "item", "field_children": "parts", "children_tag": "part"}}),
         tree=query({"format": "tree", "size": CHAIN, "orderby": BY_ID,
                     "tree": {"field_tag": "node", "field_id": "id", "field_pid": "pid"}}),
         read=client.get("/v1/ans_item/read/1", headers=admin).text)
    answer = client.get("/odd/loop", headers=admin)
    emit(loop=[answer.status_code, answer.text])
"""

TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?|true|false|null|[{}\[\]:,]')


def objects(text):
    """(depth, {key: token text}) of every JSON object in ``text``, in text order, read
    without recursion (the answers nest deeper than any recursive reader goes); depth counts
    the objects around it, the members holding objects or lists are left out."""
    found, stack, depth, want_key, key = [], [], 0, False, None
    for token in TOKEN.findall(text):
        top = stack[-1] if stack else None
        if token == "{":
            found.append((depth, {}))
            stack.append(found[-1][1])
            depth, want_key = depth + 1, True
        elif token == "[":
            stack.append(None)
        elif token in "}]":
            if stack.pop() is not None:
                depth -= 1
        elif token == ",":
            want_key = top is not None
        elif token == ":":
            want_key = False
        elif want_key:
            key = json.loads(token)
        elif top is not None:
            top[key] = token
    assert not stack, "the text is no complete JSON value"
    return found


def records(stderr, level):
    """The log records of ``level`` on standard error, each with its continuation lines."""
    out = []
    for line in stderr.splitlines():
        if line.startswith("Ambervale:"):
            out.append([line] if line.split(":")[1].strip() == level else None)
        elif out and out[-1] is not None:
            out[-1].append(line)
    return [r for r in out if r is not None]


@contextmanager
def main_source(backend, tmp_path):
    if backend == "sqlite":
        yield sqlite_entry("Main", tmp_path / "main.db")
    elif backend == "postgresql":
        with pg_database("vx_answers") as name:
            yield pg_entry("Main", name)
    else:
        with scratch_maria_database("vx_answers") as name:
            yield {"name": "Main", "url": f"mysql+pymysql://root@127.0.0.1:3306/{name}",
                   "async_url": f"mysql+aiomysql://root@127.0.0.1:3306/{name}"}


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def served(request, tmp_path_factory):
    """The scenario's result on one backend, with the stored values as the database writes
    them: (result, {id: amount text}, {id: depth in the chain}, {part id: amount text})."""
    backend = request.param
    root = tmp_path_factory.mktemp(f"answers_{backend}")
    for rel, source in PACKAGE.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(textwrap.dedent(source), encoding="utf-8")
    with main_source(backend, root) as main:
        write_config(root, {
            "webapp": {"max_query_size": CHAIN},
            "environment": {"model": "dev"},
            "routers": [{"name": "shop"}],
            "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                     "default_admin_password": "admin-pw-1"},
        }, database=[sqlite_entry("Auth", root / "auth.db"), main])
        result = run(root, f"CHAIN, AMOUNTS = {CHAIN}, {AMOUNTS!r}\n" + SERVE, timeout=300).check()
        text = {"sqlite": "CAST(amount AS TEXT)", "postgresql": "amount::text"}.get(backend, "CAST(amount AS CHAR)")
        engine = sa.create_engine(main["url"])
        with engine.connect() as connection:
            amounts = dict(connection.exec_driver_sql(f"SELECT id, {text} FROM ans_item").all())
            parts = dict(connection.exec_driver_sql(f"SELECT id, {text} FROM ans_part").all())
            if backend == "mariadb":  # it stops a recursive query at 1000 levels otherwise
                connection.exec_driver_sql(f"SET SESSION max_recursive_iterations = {2 * CHAIN}")
            depths = dict(connection.exec_driver_sql(
                "WITH RECURSIVE walk(id, depth) AS (SELECT id, 1 FROM ans_item WHERE pid IS NULL "
                "UNION ALL SELECT i.id, w.depth + 1 FROM ans_item i JOIN walk w ON i.pid = w.id) "
                "SELECT id, depth FROM walk").all())
        engine.dispose()
    return backend, result, amounts, depths, parts


def exact(backend):
    if backend == "sqlite":
        pytest.skip("SQLite keeps decimals as floating-point numbers")


@pytest.mark.parametrize("kind, key", [("list", "amount"), ("page", "amount"), ("fields", "money"),
                                       ("children", "amount")])
def test_decimals_are_answered_with_the_databases_digits(served, kind, key):
    backend, result, amounts, _, parts = served
    exact(backend)
    status, text = result.data[kind]
    assert status == 200, text
    rows = [row for _, row in objects(text) if key in row]
    main = [row for row in rows if row.get("tag", '"item"') == '"item"']
    # unquoted JSON numbers spelled as SQL spells the stored values
    assert [row[key] for row in main] == [amounts[i] for i in range(1, len(AMOUNTS) + 1)]
    assert amounts[1] == AMOUNTS[0] and amounts[5] == "100.0000000000"
    if kind == "children":
        assert [row[key] for row in rows if row.get("tag") == '"part"'] == [parts[1], parts[2], parts[3]]
    # and a JSON reader reading decimals gets them back exactly
    data = json.loads(text, parse_float=__import__("decimal").Decimal)["data"]
    first = (data["rows"] if kind == "page" else data)[0]
    assert str(first[key]) == AMOUNTS[0]


def test_field_entries_naming_no_column_are_passed_over(served):
    _, result, _, _, _ = served
    assert result.data["unknown"] == result.data["fields"]
    status, text = result.data["none_known"]
    assert status == 200 and json.loads(text)["data"] == [{}] * len(AMOUNTS), text


def test_read_answer_stays_exact(served):
    backend, result, amounts, _, _ = served
    exact(backend)
    assert json.loads(result.data["read"])["data"]["amount"] == amounts[1]


def test_a_ten_thousand_deep_chain_is_one_tree(served):
    _, result, amounts, depths, _ = served
    status, text = result.data["tree"]
    assert status == 200, text[:300]
    nodes = [(depth, row) for depth, row in objects(text) if row.get("tag") == '"node"']
    # the envelope is depth 0: the n-th node of the chain lies within n - 1 nodes and the envelope
    assert [(depth, int(row["id"])) for depth, row in nodes] == sorted((d, i) for i, d in depths.items())
    assert max(depths.values()) == CHAIN == len(nodes)
    assert text.endswith("]}" * (CHAIN - 1) + "]}")  # each node closes inside its parent's children
    assert [r for r in records(result.stderr, "ERROR") if "/odd/loop" not in r[0]] == []  # that one is below


def test_an_answer_that_cannot_be_written_is_answered_in_the_envelope(served):
    _, result, _, _, _ = served
    status, text = result.data["loop"]
    answer = json.loads(text)
    assert status == 500 and answer["code"] == 500
    assert answer["name"].startswith("Exception (") and answer["message"] == "服务器内部错误"
    assert answer["error"] == "Circular reference detected"
    errors = records(result.stderr, "ERROR")
    # one line naming the request, no frames at ERROR; the frames are kept at DEBUG
    assert [len(r) for r in errors] == [1] and "/odd/loop" in errors[0][0]
    assert not any("Traceback" in line or 'File "' in line for record in errors for line in record)
    assert any(len(r) > 1 and "/odd/loop" in r[0] for r in records(result.stderr, "DEBUG"))
