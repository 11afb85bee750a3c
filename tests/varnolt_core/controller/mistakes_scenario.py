"""A caller's mistakes through the table controller, in a fresh interpreter.

``CASES`` is the table of requests: query bodies the composer can't build, values their
columns can't hold (in bodies, path keys and condition values), null for a non-null
column, text keys no route could address. ``run()`` (executed in the child process, see
controller_scenario for its configuration) serves tables of every relevant column type,
sends every case and prints one JSON line with the answers, then "@@done".
"""

import json
import uuid

from controller_scenario import run_snippet, write_config
from support import cond

I32 = "必须在 -2147483648 到 2147483647 之间"
I64 = "必须在 -9223372036854775808 到 9223372036854775807 之间"


def tree(**settings):
    return {"tree": {"field_tag": "t", **settings}}


# (id, method, path, body, {database: status} or one status, loc, words in the message).
# Paths: {g} is the gauge table's prefix, {p} the probe table's, {l} the line table's and
# {row} the key of a gauge row that exists.
CASES = [
    # query requests the composer can't build
    ("unknown-field", "POST", "{g}/query", cond("nope", "=", 1), 422, ["query", "conditions"], "Gauge中没有'nope'字段"),
    ("unknown-operator", "POST", "{g}/query", cond("count", "~", 1), 422, ["query", "conditions"], "不支持运算符: ~"),
    ("unknown-group", "POST", "{g}/query", cond("count", "=", 1, "XOR"), 422, ["query", "conditions"],
     "不支持逻辑运算符: XOR"),
    ("no-conversion", "POST", "{g}/query", cond("count", "=", "abc"), 422, ["query", "conditions"],
     "不能将'abc'(type str)转换为'count'type int"),
    ("bad-decimal", "POST", "{g}/query", cond("price", ">", "1,5"), 422, ["query", "conditions"],
     "不能将'1,5'(type str)转换为'price'type Decimal"),
    ("in-not-list", "POST", "{g}/query", cond("count", "IN", 1), 422, ["query", "conditions"],
     '运算符"IN"的值必须是list类型'),
    ("equal-list", "POST", "{g}/query", cond("count", "=", [1, 2]), 422, ["query", "conditions"],
     '运算符"="的值不能是list类型'),
    ("order-null", "POST", "{g}/query", cond("count", ">", None), 422, ["query", "conditions"],
     '运算符">"的值不能是 null、true 或 false'),
    ("empty-field", "POST", "{g}/query", {"fields": [""]}, 422, ["query", "fields"], "无法解析字段表达式: "),
    ("cut-field", "POST", "{g}/query", {"fields": ["title as"]}, 422, ["query", "fields"],
     "无法解析字段表达式: title as"),
    ("cut-tree-field", "POST", "{g}/query", dict(tree(), fields=["title as"]), 422, ["query", "tree"],
     "无法解析字段表达式: title as"),
    ("unknown-format", "POST", "{g}/query", {"format": "csv"}, 422, ["query", "format"],
     "format 只能是 list、page 或 tree"),
    ("tree-without-tree", "POST", "{g}/query", {"format": "tree"}, 422, ["query", "tree"],
     "format = tree 时，必须设置 query.tree.field_tag"),
    ("tree-id-nothing", "POST", "{g}/query", tree(field_id="nope", field_pid="count"), 422, ["query", "tree"],
     "Gauge中没有'nope'字段"),
    ("tree-pid-nothing", "POST", "{g}/query", tree(field_id="id", field_pid="nope"), 422, ["query", "tree"],
     "Gauge中没有'nope'字段"),
    ("tree-children-nothing", "POST", "{g}/query", tree(field_children="nope", children_tag="c"), 422,
     ["query", "tree"], "Gauge中没有'nope'字段"),
    ("tree-children-column", "POST", "{g}/query", tree(field_children="title", children_tag="c"), 422,
     ["query", "tree"], "Gauge中没有'title'字段"),
    ("tree-child-key-nothing", "POST", "{g}/query",
     tree(field_children="probes", children_tag="c", children_id="id", children_pid="nope"), 422,
     ["query", "tree"], "Probe中没有'nope'字段"),
    ("tree-many-to-one", "POST", "{p}/query", tree(field_children="gauge", children_tag="g"), 422,
     ["query", "tree"], "Probe的'gauge'不是一对多关系，不能作为子表"),
    # condition values the column can't hold
    ("cond-int4", "POST", "{g}/query", cond("count", "=", 2**31), {"sqlite": 200, "postgresql": 422},
     ["query", "conditions"], "count " + I32),
    ("cond-int2-in", "POST", "{g}/query", cond("small", "IN", [1, 2**15]), {"sqlite": 200, "postgresql": 422},
     ["query", "conditions"], "small 必须在 -32768 到 32767 之间"),
    ("cond-64-bits", "POST", "{g}/query", cond("big", "<", 10**20), 422, ["query", "conditions"], "big " + I64),
    ("cond-64-bits-int4", "POST", "{g}/query", cond("count", "<", 10**20), 422, ["query", "conditions"],
     "count 必须在"),
    ("cond-decimal", "POST", "{g}/query", cond("price", "=", "1e5000"), 422, ["query", "conditions"],
     "price 的值超出可比较的范围（小数点前后最多 1000 位）"),
    # a decimal beyond the column's precision is compared as SQL compares it: no row
    ("cond-decimal-beyond", "POST", "{g}/query", cond("price", "=", "1000"), 200, None, None),
    ("cond-nul", "POST", "{g}/query", cond("note", "LIKE", "a\x00"), {"sqlite": 200, "postgresql": 422},
     ["query", "conditions"], "note 不能包含 NUL 字符"),
    ("cond-offset", "POST", "{g}/query", cond("seen_at", ">", "2024-01-01T00:00:00+08:00"), 200, None, None),
    ("cond-like-integer", "POST", "{g}/query", cond("count", "LIKE", "7"), 200, None, None),
    # body values the column can't hold
    ("create-int4", "POST", "{g}/create", {"title": "t", "count": 2**31}, {"sqlite": 200, "postgresql": 422},
     ["body", "count"], "count " + I32),
    ("create-int2", "POST", "{g}/create", {"title": "t", "small": -(2**15) - 1}, {"sqlite": 200, "postgresql": 422},
     ["body", "small"], "small 必须在 -32768 到 32767 之间"),
    ("create-64-bits", "POST", "{g}/create", {"title": "t", "big": 2**63}, 422, ["body", "big"], "big " + I64),
    ("create-decimal", "POST", "{g}/create", {"title": "t", "price": "1000.00"}, 422, ["body", "price"],
     "price 最多 5 位数字，其中小数 2 位"),
    ("create-nul", "POST", "{g}/create", {"title": "a\x00b"}, {"sqlite": 200, "postgresql": 422}, ["body", "title"],
     "title 不能包含 NUL 字符"),
    ("update-decimal", "PUT", "{g}/update/{row}", {"price": "-999.995"}, 422, ["body", "price"],
     "price 最多 5 位数字，其中小数 2 位"),
    ("update-int4", "PUT", "{g}/update/{row}", {"count": -(2**31) - 1}, {"sqlite": 200, "postgresql": 422},
     ["body", "count"], "count " + I32),
    ("update-nul", "PUT", "{g}/update/{row}", {"note": "\x00"}, {"sqlite": 200, "postgresql": 422},
     ["body", "note"], "note 不能包含 NUL 字符"),
    # null for a column that can't hold it
    ("update-null", "PUT", "{g}/update/{row}", {"title": None}, 422, ["body", "title"], "title 不能为 null"),
    ("update-null-nullable", "PUT", "{g}/update/{row}", {"note": None}, 200, None, None),
    ("create-null-with-default", "POST", "{g}/create", {"title": "t", "count": None}, 200, None, None),
    # a column that can't be null but has a default: null on create leaves it to the default
    ("create-null-server-default", "POST", "{g}/create", {"title": "t", "shelf": None}, 200, None, None),
    ("create-null-python-default", "POST", "{g}/create", {"title": "t", "level": None}, 200, None, None),
    ("update-null-server-default", "PUT", "{g}/update/{row}", {"shelf": None}, 422, ["body", "shelf"],
     "shelf 不能为 null"),
    ("update-null-python-default", "PUT", "{g}/update/{row}", {"level": None}, 422, ["body", "level"],
     "level 不能为 null"),
    ("create-null-without-default", "POST", "{g}/create", {"title": None}, 422, ["body", "title"],
     "title 不能为 null"),
    ("keyed-update-null", "PUT", "{l}/update/A-1/1", {"qty": None}, 422, ["body", "qty"], "qty 不能为 null"),
    # keys in the path
    ("read-int4", "GET", "{g}/read/2147483648", None, {"sqlite": 404, "postgresql": 422}, ["path", "primary_id"],
     "primary_id " + I32),
    ("delete-64-bits", "DELETE", "{g}/delete/-9223372036854775809", None, 422, ["path", "primary_id"],
     "primary_id 必须在"),
    ("keyed-int4", "GET", "{l}/read/A-1/2147483648", None, {"sqlite": 404, "postgresql": 422}, ["path", "line_no"],
     "line_no " + I32),
    ("keyed-nul", "DELETE", "{l}/delete/A%001/1", None, {"sqlite": 404, "postgresql": 422}, ["path", "doc_no"],
     "doc_no 不能包含 NUL 字符"),
    ("keyed-update-value", "PUT", "{l}/update/A-1/1", {"qty": 2**31}, {"sqlite": 200, "postgresql": 422},
     ["body", "qty"], "qty " + I32),
    # text keys no route could address
    ("create-key-slash", "POST", "{l}/create", {"doc_no": "A/1", "line_no": 1}, 422, ["body", "doc_no"],
     "doc_no 不能为空，也不能包含 /"),
    ("create-key-empty", "POST", "{l}/create", {"doc_no": "", "line_no": 2}, 422, ["body", "doc_no"],
     "doc_no 不能为空，也不能包含 /"),
    ("update-key-slash", "PUT", "{l}/update/A-1/1", {"doc_no": "A/2"}, 422, ["body", "doc_no"],
     "doc_no 不能为空，也不能包含 /"),
    ("create-key-addressable", "POST", "{l}/create", {"doc_no": "A 1.2", "line_no": 3}, 200, None, None),
]


def run_in_child(root, auth_entry):
    write_config(root / "config", auth_entry)
    return run_snippet("import mistakes_scenario; mistakes_scenario.run()", config={}, tmp_path=root, timeout=240)


# ---- what the child process runs --------------------------------------------------------

def declare_tables(suffix: str):
    from datetime import datetime
    from decimal import Decimal
    from typing import List, Optional

    from sqlalchemy import BigInteger, Numeric, SmallInteger
    from sqlalchemy.orm import registry
    from sqlmodel import Field, Relationship, SQLModel

    reg = registry()

    class Base(SQLModel, registry=reg):
        pass

    class Stamps(SQLModel):
        tenant_id: Optional[int] = Field(default=None)
        create_by: Optional[str] = Field(default=None, max_length=64)
        update_by: Optional[str] = Field(default=None, max_length=64)
        update_at: Optional[datetime] = Field(default=None)

    class Gauge(Stamps, Base, table=True):
        __tablename__ = f"mk_gauge_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        title: str = Field(max_length=50)
        note: Optional[str] = Field(default=None, max_length=200)
        small: Optional[int] = Field(default=None, sa_type=SmallInteger)
        count: Optional[int] = Field(default=None, sa_column_kwargs={"server_default": "0"})
        # not null, with a default the database gives and one the model gives
        shelf: Optional[int] = Field(default=None, nullable=False, sa_column_kwargs={"server_default": "5"})
        level: Optional[int] = Field(default=3, nullable=False)
        big: Optional[int] = Field(default=None, sa_type=BigInteger)
        # NUMERIC(5, 2) that the model itself leaves unchecked: the column decides
        price: Optional[Decimal] = Field(default=None, sa_type=Numeric(5, 2))
        seen_at: Optional[datetime] = Field(default=None)
        probes: List["Probe"] = Relationship(back_populates="gauge")

    class Probe(Stamps, Base, table=True):
        __tablename__ = f"mk_probe_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(default="", max_length=50)
        gauge_id: Optional[int] = Field(default=None, foreign_key=f"mk_gauge_{suffix}.id")
        gauge: Optional[Gauge] = Relationship(back_populates="probes")

    class Line(Stamps, Base, table=True):
        __tablename__ = f"mk_line_{suffix}"
        doc_no: str = Field(primary_key=True, max_length=20)
        line_no: int = Field(primary_key=True)
        qty: int = Field(default=0)

    class GaugeIn(SQLModel):
        title: Optional[str] = None
        note: Optional[str] = None
        small: Optional[int] = None
        count: Optional[int] = None
        shelf: Optional[int] = None
        level: Optional[int] = None
        big: Optional[int] = None
        price: Optional[Decimal] = None  # unconstrained: the column decides
        seen_at: Optional[datetime] = None

    class GaugeOut(GaugeIn):
        id: int

    class ProbeIn(SQLModel):
        name: str = ""
        gauge_id: Optional[int] = None

    class ProbeOut(ProbeIn):
        id: int

    class LineIn(SQLModel):
        doc_no: Optional[str] = None
        line_no: Optional[int] = None
        qty: Optional[int] = None

    return reg.metadata, (Gauge, GaugeIn, GaugeOut), (Probe, ProbeIn, ProbeOut), (Line, LineIn, Line)


def run():
    from datetime import datetime, timedelta, timezone

    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    from varnolt_core.auth.secure_router import SecureRouter
    from varnolt_core.controller.table_controller import AuthController
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.engine.sql_engine import SqlEngine
    from varnolt_core.exception.error_mapping import register_exception_handlers
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.services.policy_service import PermissionService
    from varnolt_core.services.session_service import SessionService

    suffix = uuid.uuid4().hex[:8]
    metadata, *tables = declare_tables(suffix)
    SqlEngine()
    PermissionEngine()
    engine = SessionService.get_engine("Auth")
    auth_registry.metadata.create_all(engine)
    metadata.create_all(engine)

    app = FastAPI()
    app.include_router(Auth_Controller)
    prefixes = []
    for model, schema, response in tables:
        name = model.__tablename__
        app.include_router(AuthController.create(db_config_name="Auth", table_name=name, model_class=model,
                                                 create_schema=schema, update_schema=schema, response_schema=response))
        prefixes.append(f"/v1/{name}")
    register_exception_handlers(app)
    Gauge, Line = tables[0][0], tables[2][0]

    answers = {}
    with TestClient(app, raise_server_exceptions=False) as client:
        async def policy():
            await PermissionService().initialize(SecureRouter.permission_rules)
            await PermissionService().add_role_for_user(user="alice", role="admin")

        # the account first: a name the policy links to a role can't be registered
        assert client.post("/auth/register", json={"user_name": "alice", "pass_word": "pw-alice"}).status_code == 200
        client.portal.call(policy)
        token = client.post("/auth/token", data={"username": "alice", "password": "pw-alice"}).json()["data"]["token"]
        auth = {"Authorization": "Bearer " + token}
        g, p, lines = prefixes
        row = client.post(f"{g}/create", headers=auth, json={"title": "first", "count": 7}).json()["data"]["id"]
        assert client.post(f"{lines}/create", headers=auth, json={"doc_no": "A-1", "line_no": 1}).status_code == 200

        for case_id, method, path, body, *_ in CASES:
            answer = client.request(method, path.format(g=g, p=p, l=lines, row=row), headers=auth, json=body)
            answers[case_id] = [answer.status_code, answer.json()]

        # an offset is stored as the local time of the same instant, and found so
        aware = datetime(2024, 3, 1, 8, 30, tzinfo=timezone(timedelta(hours=8)))
        made = client.post(f"{g}/create", headers=auth, json={"title": "tz", "seen_at": aware.isoformat()}).json()
        found = client.post(f"{g}/query", headers=auth, json=cond("seen_at", "=", aware.isoformat())).json()
        answers["stored-offset"] = [made["data"]["seen_at"], [r["title"] for r in found["data"]]]
        answers["local-offset"] = aware.astimezone().replace(tzinfo=None).isoformat()

        # null on create for a column that can't be null: the database's default, the model's
        made = client.post(f"{g}/create", headers=auth, json={"title": "nulls", "shelf": None, "level": None})
        answers["defaults-for-null"] = [made.json()["data"][name] for name in ("shelf", "level")]

        # a decimal is rounded to its column's scale, half away from zero, on every database
        rounded = client.put(f"{g}/update/{row}", headers=auth, json={"price": "-12.345"}).json()
        answers["rounded-decimal"] = str(rounded["data"]["price"])

        # rows that hold keys no path can name stay reachable through the query route
        with engine.begin() as conn:
            conn.execute(Line.__table__.insert(), [{"doc_no": "B/1", "line_no": 1, "tenant_id": 1},
                                                   {"doc_no": "", "line_no": 2, "tenant_id": 1}])
        found = client.post(f"{lines}/query", headers=auth,
                            json={"type": "OR", "conditions": [{"field": "doc_no", "op": "IN", "val": ["B/1", ""]}],
                                  "orderby": [{"field": "line_no"}]}).json()
        answers["unaddressable-rows"] = [(r["doc_no"], r["line_no"]) for r in found["data"]]
        answers["gauge-row"] = client.get(f"{g}/read/{row}", headers=auth).json()["data"]

    metadata.drop_all(engine)
    print(json.dumps(answers, ensure_ascii=True), flush=True)
    print("@@done", flush=True)
