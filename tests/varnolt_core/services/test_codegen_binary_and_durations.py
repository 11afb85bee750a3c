"""Byte strings and MySQL/MariaDB TIME values on a generated package, served as it is, on
SQLite, PostgreSQL and MariaDB, every answer compared with what SQL reads of the same rows.

A byte string is answered as its standard base64 text and taken as that text in bodies and
conditions: rows written by SQL that hold bytes which are no UTF-8 (00 ff 80), nothing, or
text-like bytes are read, paged, listed, selected by `fields` and shaped as a tree; what is
answered goes back in a create, an update and a condition and means the same bytes. A
MariaDB TIME is answered as the duration it holds ("838:59:59", "-01:00:00"), never as a
time of day, and taken in that form in bodies and conditions with SQL's rows.
"""

from __future__ import annotations

import base64

import pytest

from service_scenario import sqlite_entry
from test_codegen_column_cases import ROUTE_TOOLS, serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

DDL = {
    "sqlite": "CREATE TABLE b_row (id BIGINT PRIMARY KEY, pid BIGINT, label VARCHAR(10), data BLOB)",
    # and a bit string, whose value (asyncpg's own type) has no JSON form the service knows
    "postgresql": "CREATE TABLE b_row (id BIGINT PRIMARY KEY, pid BIGINT, label VARCHAR(10), data BYTEA, bits BIT(4))",
    "mariadb": """
        CREATE TABLE b_row (id BIGINT PRIMARY KEY, pid BIGINT, label VARCHAR(10), data BLOB, vb VARBINARY(16));
        CREATE TABLE d_row (id BIGINT PRIMARY KEY, label VARCHAR(10), t TIME, t6 TIME(6))""",
}
BYTES_COLUMNS = {"sqlite": ["data"], "postgresql": ["data"], "mariadb": ["data", "vb"]}

# the rows another program writes: bytes that are no UTF-8, none at all, text-like bytes, NULL
STORED = {1: "00ff80", 2: "", 3: "68656c6c6f", 4: None}
# what a create or an update sends (standard base64), and text that is not that form
SENT = ["AP+A", "", "aGVsbG8=", "/w=="]
NOT_BASE64 = ["AP-_", "AP+", "AP8", "AP+A\n", "AP9=", "AP+A==", "é"]

BYTES_FLOW = ROUTE_TOOLS + r"""
import base64

COLUMNS = P["columns"]

def text(value):
    return None if value is None else base64.b64encode(bytes(value)).decode("ascii")

def stored():
    # {id: {column: base64 of what SQL reads}}
    names = ", ".join(COLUMNS)
    return {r[0]: dict(zip(COLUMNS, map(text, r[1:]))) for r in sql(f"SELECT id, {names} FROM b_row ORDER BY id")}

values = {c: None for c in COLUMNS}
with SessionService.get_engine("Gen").begin() as connection:
    for key, hexa in P["stored"].items():
        value = None if hexa is None else bytes.fromhex(hexa)
        connection.execute(sa.text(f"INSERT INTO b_row (id, pid, label, {', '.join(COLUMNS)}) VALUES "
                                   f"(:id, :pid, 'r', {', '.join(':' + c for c in COLUMNS)})"),
                           dict({c: value for c in COLUMNS}, id=int(key), pid=1 if int(key) > 1 else None))
    for statement in P["after_insert"]:
        connection.execute(sa.text(statement))
sql_rows = stored()
emit(sql_rows=sql_rows)

def data_of(answer, *keys):
    # what an answer holds under "data" (and the keys below it); None for a failed answer
    value = answer[1].get("data")
    for key in keys:
        value = value and value.get(key)
    return value

def shown(rows, key="id"):
    return {int(r[key]): {c: r[c] for c in COLUMNS if c in r} for r in rows or []}

def flat(nodes, out):
    for node in nodes:
        out.append(node)
        flat(node.get("children", []), out)
    return out

emit(read={k: call("GET", f"b_row/read/{k}") for k in sql_rows})
page = call("POST", "b_row/query", {"format": "page", "page": 1, "size": 10})
listed = call("POST", "b_row/query", {"format": "list"})
fields = call("POST", "b_row/query", {"format": "list", "fields": ["id"] + [f"{c} as {c}_x" for c in COLUMNS]})
tree = call("POST", "b_row/query", {"format": "tree", "tree": {"field_tag": "n", "field_id": "id", "field_pid": "pid"}})
emit(page=[page[0], shown(data_of(page, "rows"))], list=[listed[0], shown(data_of(listed))],
     fields=[fields[0], {int(r["id"]): {c: r[c + "_x"] for c in COLUMNS} for r in data_of(fields) or []}],
     tree=[tree[0], shown(flat(data_of(tree) or [], []))])

# conditions: the answered text means the bytes it stands for, as SQL compares them
conditions = {}
for c in COLUMNS:
    for op, val in [("=", "AP+A"), ("=", ""), ("!=", "AP+A"), ("IN", ["AP+A", "aGVsbG8="]), ("NOT_IN", [""])]:
        bound = [base64.b64decode(v) for v in val] if isinstance(val, list) else base64.b64decode(val)
        where = {"=": "= :v", "!=": "<> :v", "IN": "IN :v", "NOT_IN": "NOT IN :v"}[op]
        answer = call("POST", "b_row/query", {"format": "list", "conditions": [{"field": c, "op": op, "val": val}]})
        conditions[f"{c} {op} {val}"] = [answer[0], sorted(int(r["id"]) for r in data_of(answer) or []),
                                        [r[0] for r in sql(f"SELECT id FROM b_row WHERE {c} {where} ORDER BY id", v=bound)]]
    for bad in P["not_base64"]:
        answer = call("POST", "b_row/query", {"format": "list", "conditions": [{"field": c, "op": "IN", "val": [bad]}]})
        conditions[f"{c} IN [{bad!r}]"] = [answer[0], answer[1].get("error")]
emit(conditions=conditions)

# an update of another column of a row holding such bytes: answered, stored, bytes kept
before = stored()
update = call("PUT", "b_row/update/1", {"label": "seen"})
emit(other_column=dict(answer=update, label=sql("SELECT label FROM b_row WHERE id = 1"), before=before[1],
                       after=stored()[1]))

# create and update with base64 text: the answer is what was sent, SQL reads those bytes
writes = []
for sent in P["sent"]:
    status, created = call("POST", "b_row/create", {c: sent for c in COLUMNS})
    key = created["data"]["id"] if status == 200 else None
    writes.append(dict(sent=sent, status=status, answer=created.get("data") and {c: created["data"][c] for c in COLUMNS},
                       sql=stored().get(int(key)) if key else None))
    status, updated = call("PUT", f"b_row/update/{key}", {c: P["sent"][-1] for c in COLUMNS})
    writes.append(dict(sent=P["sent"][-1], status=status,
                       answer=updated.get("data") and {c: updated["data"][c] for c in COLUMNS},
                       sql=stored().get(int(key)) if key else None))
emit(writes=writes)

# text that is not base64: 422 naming the field, nothing stored
before = stored()
refused = []
for bad in P["not_base64"]:
    for c in COLUMNS:
        refused.append([bad, c, call("POST", "b_row/create", {"label": "bad", c: bad}),
                        call("PUT", "b_row/update/2", {"label": "bad", c: bad})])
emit(refused=refused, unchanged=stored() == before, labels=sql("SELECT COUNT(*) FROM b_row WHERE label = 'bad'"))
"""

# MariaDB TIME: stored by SQL, the text SQL shows; the documented answer drops a fraction of zeros
DURATIONS = {1: "838:59:59", 2: "-838:59:59", 3: "-01:00:00", 4: "00:00:00", 5: "10:11:12.5", 6: "24:00:00",
             7: "-00:30:00"}
TIME_CONDITIONS = [("=", "838:59:59"), ("=", "-01:00:00"), ("=", "10:11:12.5"), ("!=", "00:00:00"),
                   (">", "-01:00:00"), (">=", "24:00:00"), ("<", "00:00:00"), ("<=", "-00:30"),
                   ("IN", ["-838:59:59", "24:00:00", "10:11:12.500000"]), ("NOT_IN", ["-01:00:00", "838:59:59"])]
TIME_SENT = ["-838:59:59", "100:00:00.25", "-00:00:01", "07:08", "838:59:59.999999"]
NOT_TIME = ["839:00:00", "-839:00:00", "10:60:00", "1:2:3", "10", "tomorrow", "10:11:12.1234567"]

TIME_FLOW = ROUTE_TOOLS + r"""

def shown_by_sql(text):
    # MySQL's text of a TIME(6) always has six digits of fraction; the answer only when it has one
    return None if text is None else text[:-7] if text.endswith(".000000") else text

def stored():
    return {r[0]: [shown_by_sql(r[1]), shown_by_sql(r[2])]
            for r in sql("SELECT id, CAST(t AS CHAR), CAST(t6 AS CHAR) FROM d_row ORDER BY id")}

with SessionService.get_engine("Gen").begin() as connection:
    for key, value in P["durations"].items():
        connection.execute(sa.text("INSERT INTO d_row (id, label, t, t6) VALUES (:id, 'r', :v, :v)"),
                           {"id": int(key), "v": value})
sql_rows = stored()
emit(time_sql=sql_rows)

def pairs(rows):
    return {int(r["id"]): [r["t"], r["t6"]] for r in rows or []}

emit(time_read={k: call("GET", f"d_row/read/{k}")[1].get("data") for k in sql_rows},
     time_page=pairs((call("POST", "d_row/query", {"format": "page", "page": 1, "size": 20})[1].get("data") or {}).get("rows")),
     time_list=pairs(call("POST", "d_row/query", {"format": "list", "fields": ["id", "t", "t6"]})[1].get("data")))

found = {}
for column in ("t", "t6"):
    for op, val in P["time_conditions"]:
        where = {"=": "= :v", "!=": "<> :v", ">": "> :v", ">=": ">= :v", "<": "< :v", "<=": "<= :v",
                 "IN": "IN :v", "NOT_IN": "NOT IN :v"}[op]
        answer = call("POST", "d_row/query", {"format": "list", "conditions": [{"field": column, "op": op, "val": val}]})
        found[f"{column} {op} {val}"] = [answer[0], sorted(int(r["id"]) for r in answer[1].get("data") or []),
                                         [r[0] for r in sql(f"SELECT id FROM d_row WHERE {column} {where} ORDER BY id",
                                                            v=val)]]
    for bad in P["not_time"]:
        answer = call("POST", "d_row/query", {"format": "list", "conditions": [{"field": column, "op": "=", "val": bad}]})
        found[f"{column} = {bad!r}"] = [answer[0], answer[1].get("error")]
emit(time_conditions=found)

writes = []
for sent in P["time_sent"]:
    status, created = call("POST", "d_row/create", {"t6": sent, "t": sent})
    row = created.get("data") or {}
    key = row.get("id")
    writes.append([sent, status, [row.get("t"), row.get("t6")], stored().get(key)])
    status, updated = call("PUT", f"d_row/update/{key}", {"t6": "-" + sent.lstrip("-")})
    writes.append(["-" + sent.lstrip("-"), status, (updated.get("data") or {}).get("t6"), (stored().get(key) or [0, 0])[1]])
emit(time_writes=writes)

before = stored()
emit(time_refused=[[bad, call("POST", "d_row/create", {"label": "bad", "t6": bad}),
                    call("PUT", "d_row/update/1", {"label": "bad", "t": bad})] for bad in P["not_time"]],
     time_unchanged=stored() == before, time_labels=sql("SELECT COUNT(*) FROM d_row WHERE label = 'bad'"))
"""


def run_flow(tmp_path, kind, database=None):
    entry, schema = generate_on(tmp_path, kind, DDL[kind], database)
    after_insert = ["UPDATE b_row SET bits = B'1010'"] if kind == "postgresql" else []
    params = {"columns": BYTES_COLUMNS[kind], "after_insert": after_insert, "stored": STORED, "sent": SENT,
              "not_base64": NOT_BASE64, "durations": DURATIONS, "time_conditions": TIME_CONDITIONS, "time_sent": TIME_SENT,
              "not_time": NOT_TIME}
    code = BYTES_FLOW + (TIME_FLOW if kind == "mariadb" else "")
    return serve_code(tmp_path, entry, schema, params, code)


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def flow(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    with scratch_database(request.param, "vx_bytes") as database:
        return request.param, run_flow(tmp_path, request.param, database)


def b64(hexa):
    return None if hexa is None else base64.b64encode(bytes.fromhex(hexa)).decode("ascii")


def test_bytes_written_by_sql_are_answered_as_base64_everywhere(flow):
    kind, data = flow
    expected = {int(key): value for key, value in data["sql_rows"].items()}
    columns = BYTES_COLUMNS[kind]
    # SQL holds what another program wrote, bytes that are no UTF-8 among them
    assert expected == {key: {c: b64(hexa) for c in columns} for key, hexa in STORED.items()}
    for key, answer in data["read"].items():
        assert answer[0] == 200, answer
        assert {c: answer[1]["data"][c] for c in columns} == expected[int(key)], key
    for shape in ("page", "list", "fields", "tree"):
        status, rows = data[shape]
        assert status == 200, (shape, rows)
        assert {int(k): v for k, v in rows.items()} == expected, shape


def test_conditions_on_bytes_take_the_answered_base64(flow):
    kind, data = flow
    for case, outcome in data["conditions"].items():
        if len(outcome) == 3:
            status, found, by_sql = outcome
            assert (status, found) == (200, by_sql), case
        else:
            status, errors = outcome
            # refused at the query's conditions, naming the field
            column = case.split()[0]
            assert status == 422 and f"'{column}'" in errors[0]["msg"], (case, errors)
    # not only empty results: the three bytes values are told apart
    assert data["conditions"]["data = AP+A"][2] == [1]
    assert data["conditions"]["data IN ['AP+A', 'aGVsbG8=']"][2] == [1, 3]


def test_an_update_of_another_column_is_answered_and_keeps_the_bytes(flow):
    kind, data = flow
    seen = data["other_column"]
    status, answer = seen["answer"]
    assert (status, answer["data"]["label"]) == (200, "seen"), answer
    assert seen["label"] == [["seen"]]
    assert seen["after"] == seen["before"] == {c: b64(STORED[1]) for c in BYTES_COLUMNS[kind]}
    assert {c: answer["data"][c] for c in BYTES_COLUMNS[kind]} == seen["after"]
    if kind == "postgresql":
        # a value no JSON form is known for is answered as its text, not as a 500 after the commit
        assert "1010" in answer["data"]["bits"]


def test_base64_sent_in_a_write_is_answered_and_stored_as_those_bytes(flow):
    kind, data = flow
    assert len(data["writes"]) == 2 * len(SENT)
    for write in data["writes"]:
        same = {c: write["sent"] for c in BYTES_COLUMNS[kind]}
        assert (write["status"], write["answer"], write["sql"]) == (200, same, same), write


def test_text_that_is_not_base64_is_refused_and_nothing_is_stored(flow):
    kind, data = flow
    for bad, column, created, updated in data["refused"]:
        for status, answer in (created, updated):
            assert (status, answer["error"][0]["loc"]) == (422, ["body", column]), (bad, answer)
    assert data["unchanged"] and data["labels"] == [[0]]


def mariadb_only(flow):
    kind, data = flow
    assert kind == "mariadb"
    return data


# MySQL/MariaDB's TIME: on the MariaDB flow only
mariadb = pytest.mark.parametrize("flow", ["mariadb"], indirect=True)


@mariadb
def test_mariadb_time_is_answered_as_the_duration_it_holds(flow):
    data = mariadb_only(flow)
    by_sql = {int(k): v for k, v in data["time_sql"].items()}
    # TIME(0) keeps whole seconds; SQL's own text, a fraction of zeros left out
    assert by_sql == {k: [v.split(".")[0], v + "00000" if "." in v else v] for k, v in DURATIONS.items()}
    for key, row in data["time_read"].items():
        assert [row["t"], row["t6"]] == by_sql[int(key)], key
    for shape in ("time_page", "time_list"):
        assert {int(k): v for k, v in data[shape].items()} == by_sql, shape


@mariadb
def test_mariadb_time_conditions_give_sql_rows(flow):
    data = mariadb_only(flow)
    for case, outcome in data["time_conditions"].items():
        if len(outcome) == 3:
            status, found, by_sql = outcome
            assert (status, found) == (200, by_sql), case
        else:
            status, errors = outcome
            assert status == 422 and f"'{case.split()[0]}'" in errors[0]["msg"], (case, errors)
    assert data["time_conditions"]["t6 = 838:59:59"][2] == [1]
    assert data["time_conditions"]["t < 00:00:00"][2] == [2, 3, 7]


@mariadb
def test_mariadb_time_round_trips_through_create_and_update(flow):
    data = mariadb_only(flow)
    for entry in data["time_writes"]:
        sent, status, answered, stored = entry
        assert status == 200, entry
        assert answered == stored, entry
    # the answer is the documented form of what was sent; TIME(0) drops the fraction
    created = {w[0]: w[2] for w in data["time_writes"][::2]}
    assert created == {"-838:59:59": ["-838:59:59", "-838:59:59"], "100:00:00.25": ["100:00:00", "100:00:00.250000"],
                       "-00:00:01": ["-00:00:01", "-00:00:01"], "07:08": ["07:08:00", "07:08:00"],
                       "838:59:59.999999": ["838:59:59", "838:59:59.999999"]}
    for bad, created_answer, updated_answer in data["time_refused"]:
        assert (created_answer[0], created_answer[1]["error"][0]["loc"]) == (422, ["body", "t6"]), bad
        assert (updated_answer[0], updated_answer[1]["error"][0]["loc"]) == (422, ["body", "t"]), bad
    assert data["time_unchanged"] and data["time_labels"] == [[0]]


# A hand-written model with a bytes field, served through the generic table controller: once
# with schemas of its own, once with the table model as body and response model.
HAND_WRITTEN = {
    "files/__init__.py": """
        from sqlalchemy.orm import registry
        files_registry = registry()
        files_registry.engine_name = "Main"
    """,
    "files/models.py": """
        from typing import Optional
        from sqlmodel import Field, SQLModel
        from files import files_registry

        class FilesBase(SQLModel, registry=files_registry):
            pass

        class Blob(FilesBase, table=True):
            __tablename__ = "hw_blob"
            id: Optional[int] = Field(default=None, primary_key=True)
            name: str = ""
            data: Optional[bytes] = Field(default=None, max_length=4)

        class BlobWrite(SQLModel):
            name: str = ""
            data: Optional[bytes] = Field(default=None, max_length=4)

        class BlobResponse(SQLModel):
            id: Optional[int] = None
            name: str = ""
            data: Optional[bytes] = None
    """,
    "files/controller.py": """
        from varnolt_core.controller.table_controller import AuthController
        from files.models import Blob, BlobResponse, BlobWrite

        Blob_Controller = AuthController.create(
            db_config_name="Main", table_name="hw_blob", model_class=Blob,
            create_schema=BlobWrite, update_schema=BlobWrite, response_schema=BlobResponse)
        Table_Controller = AuthController.create(
            db_config_name="Main", table_name="hw_blob", prefix="/v1/hw_table", model_class=Blob,
            create_schema=Blob, update_schema=Blob, response_schema=Blob)
    """,
}

HAND_WRITTEN_FLOW = """
import base64
import sqlalchemy as sa
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application
from varnolt_core.engine.sql_engine import SqlEngine

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    token = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"}).json()["data"]["token"]
    admin = {"Authorization": "Bearer " + token}
    engine = SqlEngine().get_engine("Main")

    def stored(key):
        with engine.connect() as connection:
            value = connection.execute(sa.text("SELECT data FROM hw_blob WHERE id = :k"), {"k": key}).scalar()
        return None if value is None else base64.b64encode(value).decode("ascii")

    seen = {}
    for prefix in ("/v1/hw_blob", "/v1/hw_table"):
        created = client.post(prefix + "/create", headers=admin, json={"name": "a", "data": "AP+A"}).json()
        key = created["data"]["id"]
        updated = client.put(f"{prefix}/update/{key}", headers=admin, json={"name": "b", "data": "/w=="}).json()
        listed = client.post(prefix + "/query", headers=admin, json={
            "format": "list", "conditions": [{"field": "data", "op": "=", "val": "/w=="}]}).json()
        seen[prefix] = dict(
            created=created["data"]["data"], updated=updated["data"]["data"], stored=stored(key),
            read=client.get(f"{prefix}/read/{key}", headers=admin).json()["data"]["data"],
            listed=[[int(r["id"]), r["data"]] for r in listed["data"]], key=key,
            refused=[client.post(prefix + "/create", headers=admin, json={"data": bad}).json()
                     for bad in ("AP-_", "AAAAAAAA")])
    document = client.get("/openapi.json")
    schemas = document.json()["components"]["schemas"] if document.status_code == 200 else {}
    emit(seen=seen, count=engine.connect().execute(sa.text("SELECT COUNT(*) FROM hw_blob")).scalar(),
         openapi=[document.status_code, schemas.get("BlobWrite", {}).get("properties", {}).get("data")])
"""


def test_a_hand_written_bytes_field_takes_and_answers_base64(tmp_path):
    import textwrap

    from service_scenario import run, write_config

    for rel, source in HAND_WRITTEN.items():
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text(textwrap.dedent(source), encoding="utf-8")
    write_config(tmp_path, {"environment": {"model": "dev"}, "routers": [{"name": "files"}],
                            "auth": {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
                                     "default_admin_password": "admin-pw-1"}},
                 database=[sqlite_entry("Auth", tmp_path / "auth.db"), sqlite_entry("Main", tmp_path / "main.db")])
    data = run(tmp_path, HAND_WRITTEN_FLOW).check().data
    for prefix, seen in data["seen"].items():
        assert (seen["created"], seen["updated"], seen["read"], seen["stored"]) == ("AP+A", "/w==", "/w==", "/w=="), prefix
        assert [seen["key"], "/w=="] in seen["listed"], prefix
        # not base64, and (decoded) longer than the field's 4 bytes: the caller's mistake
        for refused in seen["refused"]:
            assert (refused["code"], refused["error"][0]["loc"]) == (422, ["body", "data"]), (prefix, refused)
    assert data["count"] == 2
    # the API document says what a bytes field takes: base64 text of at most 4 bytes
    status, field = data["openapi"]
    assert status == 200 and {"type": "string", "contentEncoding": "base64", "maxLength": 8} in field["anyOf"], field
