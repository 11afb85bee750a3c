"""Writes on a generated package, served as it is, on SQLite, PostgreSQL and MariaDB: what the
database refuses is the caller's 4xx and nothing changes, a delete changes no other row beyond
what the schema's foreign keys declare, values no database keeps as given are refused, and
the database's error text reaches neither an answer nor the log with a row's values.

The schema is small and made by hand: a parent with three children whose foreign keys say
RESTRICT, CASCADE and SET NULL, a table with a CHECK constraint, a decimal, a float, a
JSON column and a unique credential column (and a timetz column on PostgreSQL), and a table
of nullable dates, times, JSON and a decimal of scale 2, whose answers are compared with what
SQL reads of the same rows.
"""

from __future__ import annotations


import pytest

from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

SQLITE_DDL = """
CREATE TABLE w_parent (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL);
CREATE TABLE w_keep (id INTEGER PRIMARY KEY, parent_id BIGINT NOT NULL REFERENCES w_parent(id) ON DELETE RESTRICT);
CREATE TABLE w_gone (id INTEGER PRIMARY KEY, parent_id BIGINT REFERENCES w_parent(id) ON DELETE CASCADE);
CREATE TABLE w_loose (id INTEGER PRIMARY KEY, parent_id BIGINT REFERENCES w_parent(id) ON DELETE SET NULL);
CREATE TABLE w_value (id INTEGER PRIMARY KEY, qty INTEGER, label VARCHAR(10), price NUMERIC(6, 2), ratio REAL,
                      doc JSON, api_key VARCHAR(40) UNIQUE, CONSTRAINT w_value_qty_positive CHECK (qty > 0));
CREATE TABLE w_when (id INTEGER PRIMARY KEY, ts DATETIME, d DATE, t TIME, doc JSON, price NUMERIC(4, 2));
CREATE TABLE w_check (id INTEGER PRIMARY KEY, qty INTEGER CHECK (qty > 0), lim INTEGER,
                      CONSTRAINT w_check_lim CHECK (lim < 100));
CREATE TABLE w_hint (id INTEGER PRIMARY KEY, pid BIGINT, label VARCHAR(20), user_password VARCHAR(40));
"""

PG_DDL = """
CREATE TABLE w_parent (id BIGINT PRIMARY KEY, name VARCHAR(20) NOT NULL);
CREATE TABLE w_keep (id BIGINT PRIMARY KEY, parent_id BIGINT NOT NULL REFERENCES w_parent(id) ON DELETE RESTRICT);
CREATE TABLE w_gone (id BIGINT PRIMARY KEY, parent_id BIGINT REFERENCES w_parent(id) ON DELETE CASCADE);
CREATE TABLE w_loose (id BIGINT PRIMARY KEY, parent_id BIGINT REFERENCES w_parent(id) ON DELETE SET NULL);
CREATE TABLE w_value (id BIGINT PRIMARY KEY, qty INTEGER, label VARCHAR(10), price NUMERIC(6, 2), ratio REAL,
                      doc JSONB, api_key VARCHAR(40) UNIQUE, at_time TIME WITH TIME ZONE,
                      CONSTRAINT w_value_qty_positive CHECK (qty > 0));
CREATE TABLE w_part (id BIGINT, day INTEGER, PRIMARY KEY (id, day)) PARTITION BY RANGE (day);
CREATE TABLE w_part_early PARTITION OF w_part FOR VALUES FROM (0) TO (10);
CREATE TABLE w_when (id BIGINT PRIMARY KEY, ts TIMESTAMP, d DATE, t TIME, doc JSONB, price NUMERIC(4, 2),
                     tstz TIMESTAMPTZ, ttz TIME WITH TIME ZONE);
CREATE TABLE w_check (id BIGINT PRIMARY KEY, qty INTEGER CHECK (qty > 0), lim INTEGER,
                      CONSTRAINT w_check_lim CHECK (lim < 100));
CREATE TABLE w_hint (id BIGINT PRIMARY KEY, pid BIGINT, label VARCHAR(20), user_password VARCHAR(40));
CREATE TABLE w_typed (id BIGINT PRIMARY KEY, ip INET, mac MACADDR, words TSVECTOR);
"""

MARIA_DDL = """
CREATE TABLE w_parent (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20) NOT NULL);
CREATE TABLE w_keep (id BIGINT AUTO_INCREMENT PRIMARY KEY, parent_id BIGINT NOT NULL,
                     FOREIGN KEY (parent_id) REFERENCES w_parent(id) ON DELETE RESTRICT);
CREATE TABLE w_gone (id BIGINT AUTO_INCREMENT PRIMARY KEY, parent_id BIGINT,
                     FOREIGN KEY (parent_id) REFERENCES w_parent(id) ON DELETE CASCADE);
CREATE TABLE w_loose (id BIGINT AUTO_INCREMENT PRIMARY KEY, parent_id BIGINT,
                      FOREIGN KEY (parent_id) REFERENCES w_parent(id) ON DELETE SET NULL);
CREATE TABLE w_value (id BIGINT AUTO_INCREMENT PRIMARY KEY, qty INTEGER, label VARCHAR(10), price DECIMAL(6, 2),
                      ratio FLOAT, doc JSON, api_key VARCHAR(40) UNIQUE, note TEXT,
                      CONSTRAINT w_value_qty_positive CHECK (qty > 0));
CREATE TABLE w_when (id BIGINT AUTO_INCREMENT PRIMARY KEY, ts DATETIME, d DATE, t TIME, doc JSON, price DECIMAL(4, 2));
CREATE TABLE w_check (id BIGINT AUTO_INCREMENT PRIMARY KEY, qty INTEGER CHECK (qty > 0), lim INTEGER,
                      CONSTRAINT w_check_lim CHECK (lim < 100));
CREATE TABLE w_hint (id BIGINT AUTO_INCREMENT PRIMARY KEY, pid BIGINT, label VARCHAR(20), user_password VARCHAR(40));
CREATE TABLE w_typed (id BIGINT AUTO_INCREMENT PRIMARY KEY, at TIMESTAMP NULL DEFAULT NULL);
"""

# Every stored credential-looking value starts with this: no answer and no log line may hold it.
MARK = "REPRO-"

FLOW = r"""
import json
import sqlalchemy as sa
from varnolt_core.services.session_service import SessionService

S = P["schema"]

def call(verb, path, body=None, raw=None):
    extra = {"content": raw, "headers": dict(admin, **{"Content-Type": "application/json"})} if raw else \
            {"json": body, "headers": admin}
    answer = client.request(verb, f"/v1/{S}/" + path, **extra)
    return [answer.status_code, answer.json()]

def made(table, body):
    status, answer = call("POST", f"{table}/create", body)
    assert status == 200, (table, answer)
    return answer["data"]

def rows(table):
    with SessionService.get_engine("Gen").connect() as connection:
        return [dict(r._mapping) for r in connection.execute(sa.text(f"SELECT * FROM {table} ORDER BY id"))]

parent = made("w_parent", {"name": "p"})
pid = parent["id"]
keep, gone, loose = (made(t, {"parent_id": pid}) for t in ("w_keep", "w_gone", "w_loose"))
before = {t: rows(t) for t in ("w_parent", "w_keep", "w_gone", "w_loose")}
refused = call("DELETE", f"w_parent/delete/{pid}")
emit(restricted=dict(answer=refused, unchanged={t: rows(t) == before[t] for t in before}))
emit(cascade=dict(
    child=call("DELETE", f"w_keep/delete/{keep['id']}")[0],
    parent=call("DELETE", f"w_parent/delete/{pid}")[0],
    parents=rows("w_parent"), gone=rows("w_gone"), loose=[r["parent_id"] for r in rows("w_loose")],
    loose_ids=[r["id"] for r in rows("w_loose")] == [loose["id"]]))

# a foreign key naming no row
other = made("w_parent", {"name": "q"})
emit(missing=dict(create=call("POST", "w_keep/create", {"parent_id": other["id"] + 1}),
                  update=call("PUT", f"w_loose/update/{loose['id']}", {"parent_id": other["id"] + 1}),
                  keeps=rows("w_keep"), loose=[r["parent_id"] for r in rows("w_loose")]))

# a CHECK constraint, a decimal beyond its precision, a duplicate of a unique credential
value = made("w_value", {"qty": 1, "label": "a", "api_key": MARK + "AK-1"})
stored = rows("w_value")
emit(check=dict(create=call("POST", "w_value/create", {"qty": -1, "api_key": MARK + "AK-2"}),
                update=call("PUT", f"w_value/update/{value['id']}", {"qty": -1, "api_key": MARK + "PW-3"}),
                decimal=call("POST", "w_value/create", {"price": "123456.5"}),
                duplicate=call("POST", "w_value/create", {"qty": 2, "api_key": MARK + "AK-1"}),
                unchanged=rows("w_value") == stored))

# values no database keeps as given, and no answer could carry
bodies = ['{"ratio": NaN}', '{"ratio": Infinity}', '{"ratio": -1e400}', '{"doc": {"a": [1, {"b": NaN}]}}',
          '{"label": "\\ud800"}', '{"doc": {"k": ["x\\udfff"]}}', '{"doc": {"\\ud800": 1}}']
emit(unstorable=dict(create=[call("POST", "w_value/create", raw=b) for b in bodies],
                     update=[call("PUT", f"w_value/update/{value['id']}", raw=b) for b in bodies],
                     unchanged=rows("w_value") == stored))

# null for a nullable date, time or JSON column stores NULL; left out, the generated default
def sql(query):
    with SessionService.get_engine("Gen").connect() as connection:
        return [list(r) for r in connection.execute(sa.text(query))]

def when_rows(ids):
    return {r[0]: r[1:] for r in sql("SELECT id, " + P["when_text"] + " FROM w_when ORDER BY id") if r[0] in ids}

nulls = {name: None for name in P["when_columns"]}
sent = made("w_when", nulls)
left = made("w_when", {"price": "1.5"})
held = made("w_when", {"doc": P["doc_value"], "price": 2})
emit(when=dict(sent=sent, left=left, rows=when_rows({sent["id"], left["id"]}),
               updated=call("PUT", f"w_when/update/{held['id']}", dict(nulls, doc=None)),
               updated_rows=when_rows({held["id"]})))
# a row holding the JSON value null, as written before: IS_NULL finds it with the SQL NULLs
with SessionService.get_engine("Gen").begin() as connection:
    connection.execute(sa.text("INSERT INTO w_when (id, doc) VALUES (90, 'null')"))
emit(json_null=dict(
    is_null=call("POST", "w_when/query", {"format": "list", "conditions": [{"field": "doc", "op": "IS_NULL"}]}),
    is_not_null=call("POST", "w_when/query", {"format": "list", "conditions": [{"field": "doc", "op": "is_not_null"}]}),
    sql_null=[r[0] for r in sql("SELECT id FROM w_when WHERE doc IS NULL ORDER BY id")],
    sql_all=[r[0] for r in sql("SELECT id FROM w_when ORDER BY id")]))
# decimals beyond the scale are rounded half away from zero; beyond the precision after it, refused
decimals = ["4.995", "-4.995", "0.125", 1.005, "99.994"]
answers = [call("POST", "w_when/create", {"price": v}) for v in decimals]
emit(decimals=dict(answers=answers, rows=when_rows({a["data"]["id"] for s, a in answers if s == 200}),
                   too_wide=call("POST", "w_when/create", {"price": "99.995"}),
                   count=len(sql("SELECT id FROM w_when"))))
# the extreme dates, common as open-ended markers, stored as given
edges = [call("POST", "w_when/create", {"d": d, "ts": d + "T00:00:00"}) for d in ("9999-12-31", "0001-01-01")]
emit(edges=dict(answers=edges, rows=when_rows({a["data"]["id"] for s, a in edges if s == 200})))

# a CHECK of a column and one of the table, on create and update: 409 naming the constraint
checked = made("w_check", {"qty": 1, "lim": 1})
check_rows = rows("w_check")
emit(checks=dict(
    answers={"create_column": call("POST", "w_check/create", {"qty": -1, "lim": 1}),
             "create_table": call("POST", "w_check/create", {"qty": 1, "lim": 500}),
             "update_column": call("PUT", f"w_check/update/{checked['id']}", {"qty": -1}),
             "update_table": call("PUT", f"w_check/update/{checked['id']}", {"lim": 500})},
    unchanged=rows("w_check") == check_rows, stored=[[r["id"], r["qty"], r["lim"]] for r in check_rows],
    made=checked["id"]))

# a hand-written model reads the column user_password as `hint`, and its response model
# declares it: no answer carries it, and no condition or field entry reaches it
hinted = call("POST", "w_hint/create", {"label": "a", "hint": MARK + "H-1"})
hid = hinted[1]["data"]["id"]
made("w_hint", {"label": "b", "pid": hid, "hint": MARK + "H-2"})
listed = {"format": "list", "conditions": [{"field": "label", "op": "IN", "val": ["a", "b"]}]}
emit(hint=dict(
    answers={"create": hinted, "read": call("GET", f"w_hint/read/{hid}"),
             "update": call("PUT", f"w_hint/update/{hid}", {"hint": MARK + "H-3", "label": "a"}),
             "list": call("POST", "w_hint/query", listed),
             "page": call("POST", "w_hint/query", dict(listed, format="page", page=1, size=10)),
             "tree": call("POST", "w_hint/query", dict(listed, format="tree", tree={"field_tag": "node",
                                                                                    "field_id": "id", "field_pid": "pid"})),
             "fields": call("POST", "w_hint/query", dict(listed, fields=["id", "hint", "label"]))},
    condition=call("POST", "w_hint/query", {"format": "list", "conditions": [
        {"field": "hint", "op": "=", "val": MARK + "H-3"}]}),
    stored=sql("SELECT label, user_password FROM w_hint ORDER BY label")))

for code in P.get("extra", ()):
    exec(code)
"""

PG_EXTRA = [r"""
# timestamptz and timetz: null stores NULL, the extreme instants are stored as given
made_tz = call("POST", "w_when/create", {"tstz": None, "ttz": None, "d": "9999-12-31"})
edge_tz = call("POST", "w_when/create", {"tstz": "9999-12-31T23:59:59+00:00", "ttz": "10:00:00"})
low_tz = call("POST", "w_when/create", {"tstz": "0001-01-01T00:00:00+00:00"})
ids = [a[1]["data"]["id"] for a in (made_tz, edge_tz, low_tz) if a[0] == 200]
emit(tz=dict(answers=[made_tz, edge_tz, low_tz],
             rows=[r[1:] for r in sql("SELECT id, tstz::text, ttz::text, d::text FROM w_when ORDER BY id") if r[0] in ids]))
# infinity written by another program is answered as the extreme date
with SessionService.get_engine("Gen").begin() as connection:
    connection.execute(sa.text("INSERT INTO w_when (id, d, ts, tstz) VALUES (91, 'infinity', 'infinity', 'infinity'), "
                               "(92, '-infinity', '-infinity', '-infinity')"))
emit(infinity=dict(read=[call("GET", f"w_when/read/{i}") for i in (91, 92)],
                   query=call("POST", "w_when/query", {"format": "list", "conditions": [
                       {"field": "id", "op": "IN", "val": [91, 92]}]}),
                   sql=sql("SELECT d::text, ts::text, tstz::text FROM w_when WHERE id IN (91, 92) ORDER BY id")))
""", r"""
# a row holding NaN and infinity, written by someone else, is answered
with SessionService.get_engine("Gen").begin() as connection:
    connection.execute(sa.text("UPDATE w_value SET ratio = 'NaN' WHERE id = :id"), {"id": value["id"]})
    connection.execute(sa.text("INSERT INTO w_value (id, ratio) VALUES (7, '-Infinity')"))
emit(nan_rows=dict(read=call("GET", f"w_value/read/{value['id']}"),
                   page=call("POST", "w_value/query", {"format": "page", "page": 1, "size": 10}),
                   update=call("PUT", f"w_value/update/7", {"label": "seen"})))
# a row outside every partition's bounds (both key columns are the caller's: a key of
# several columns takes nothing from the id factory)
emit(partition=dict(inside=call("POST", "w_part/create", {"id": 1, "day": 5})[0],
                    outside=call("POST", "w_part/create", {"id": 2, "day": 50}), days=[r["day"] for r in rows("w_part")]))
# bad data the database refuses: a JSON text it can't hold (jsonb has no NUL character)
emit(bad_data=call("POST", "w_value/create", {"doc": {"a": "x\u0000y"}}))
# a real beyond its range: refused before the database sees it
emit(beyond_real=call("POST", "w_value/create", {"ratio": 1e39}))
# a timetz column: stamped by the model's default, or given without an offset
emit(timetz=dict(default=call("POST", "w_value/create", {"label": "t"}),
                 given=call("POST", "w_value/create", {"label": "u", "at_time": "12:30:00"})))
""", r"""
emit(timetz_rows=[str(r["at_time"]) for r in rows("w_value") if r["label"] in ("t", "u")])
""", r"""
# values the driver (an inet asyncpg can't encode) or the server (macaddr, tsvector) refuses,
# quoting them in its message
emit(typed=[call("POST", "w_typed/create", {"id": 1, "ip": MARK + "ip"}),
            call("POST", "w_typed/create", {"id": 2, "mac": MARK + "mac"}),
            call("POST", "w_typed/create", {"id": 3, "words": "'" + MARK + "words"})],
     typed_rows=rows("w_typed"))
"""]

MARIA_EXTRA = [r"""
# 0 for an auto-increment key is no value: the row is answered with the key it got
emit(zero=call("POST", "w_parent/create", {"id": 0, "name": "zero"}), zero_rows=[
    [r["id"], r["name"]] for r in rows("w_parent") if r["name"] == "zero"])
# a TEXT longer than 65,535 bytes; JSON text that is not JSON (MariaDB's JSON is a checked text)
emit(rounded=call("POST", "w_value/create", {"price": "12.345"}),
     long_text=call("POST", "w_value/create", {"note": "é" * 40000}),
     bad_json=call("POST", "w_value/create", {"doc": "{bad"}),
     bad_json_update=call("PUT", f"w_value/update/{value['id']}", {"doc": "{bad"}))
# a date-time a TIMESTAMP can't hold: MariaDB's message quotes it
emit(typed=[call("POST", "w_typed/create", {"at": "2038-02-03T04:05:06"})], typed_rows=rows("w_typed"))
"""]

SQLITE_EXTRA = [r"""
# a date-time no date-time can be read from, written by another program
with SessionService.get_engine("Gen").begin() as connection:
    connection.execute(sa.text("INSERT INTO w_when (id, ts) VALUES (95, :ts)"), {"ts": MARK + "TS"})
emit(unreadable=[call("GET", "w_when/read/95"), call("POST", "w_when/query", {"format": "list", "conditions": [
    {"field": "id", "op": "=", "val": 95}]})])
"""]


# the nullable columns of w_when sent as null, and how SQL shows them as text
WHEN = {
    "sqlite": {"when_columns": ["ts", "d", "t", "doc"], "doc_value": {"a": 1},
               "when_text": "ts, d, t, doc, CAST(price AS TEXT), doc IS NULL"},
    "postgresql": {"when_columns": ["ts", "d", "t", "doc", "tstz", "ttz"], "doc_value": {"a": 1},
                   "when_text": "ts::text, d::text, t::text, doc::text, price::text, doc IS NULL"},
    # MariaDB's JSON is a checked text: its model takes the document's text
    "mariadb": {"when_columns": ["ts", "d", "t", "doc"], "doc_value": '{"a": 1}',
                "when_text": "CAST(ts AS CHAR), CAST(d AS CHAR), CAST(t AS CHAR), doc, CAST(price AS CHAR), doc IS NULL"},
}


def serve(tmp_path, gen_entry, schema, extra=(), kind="sqlite"):
    """Generated package ``schema`` served as it is on the database it came from; the flow's
    observations, with the child's standard error (its log) as "_stderr"."""
    # production mode at the level production runs at: every error line is there
    result = serve_code(tmp_path, gen_entry, schema, {"extra": list(extra), **WHEN[kind]}, "MARK = %r\n" % MARK + FLOW,
                        settings={"environment": {"logging_level": "ERROR"}}, whole=True)
    return dict(result.data, _stderr=result.stderr)


def hand_write_hint(tmp_path, schema):
    """Makes the generated model of w_hint a hand-written one: its column user_password read
    as the attribute `hint`, which the create, update and response models all declare."""
    path = tmp_path / "out" / schema / "generate" / "entity_table" / "w_hint.py"
    lines = path.read_text().splitlines()
    out, in_table = [], False
    for line in lines:
        if line.startswith("class "):
            in_table = "table=True" in line
        if line.startswith("    user_password:"):
            line = line.replace("user_password:", "hint:", 1)
            if in_table:
                line = line[:-1] + ', sa_column_kwargs={"name": "user_password"})'
        out.append(line)
        if line.startswith("    label: Optional[str] = Field(default=None)"):  # the response model's
            out.append("    hint: Optional[str] = Field(default=None)")
    text = "\n".join(out) + "\n"
    assert text.count("hint:") == 4 and 'sa_column_kwargs={"name": "user_password"}' in text, text
    path.write_text(text)


def run_served(tmp_path, kind, database=None):
    ddl, extra = {"sqlite": (SQLITE_DDL, SQLITE_EXTRA), "postgresql": (PG_DDL, PG_EXTRA),
                  "mariadb": (MARIA_DDL, MARIA_EXTRA)}[kind]
    entry, schema = generate_on(tmp_path, kind, ddl, database)
    hand_write_hint(tmp_path, schema)
    return serve(tmp_path, entry, schema, extra, kind)


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def flow(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    with scratch_database(request.param, "vx_writes") as database:
        return request.param, run_served(tmp_path, request.param, database)


def test_a_restricted_delete_is_refused_and_changes_nothing(flow):
    kind, data = flow
    status, answer = data["restricted"]["answer"]
    assert (status, answer["code"]) == (409, 409), answer
    assert answer["name"].startswith("IntegrityError (")
    # the message names the referencing table (and the constraint where the database says it)
    assert "w_keep" in answer["message"] and answer["error"]["table"] == "w_keep", answer
    assert data["restricted"]["unchanged"] == {"w_parent": True, "w_keep": True, "w_gone": True, "w_loose": True}


def test_cascade_and_set_null_act_as_declared(flow):
    kind, data = flow
    cascade = data["cascade"]
    assert (cascade["child"], cascade["parent"]) == (200, 200)
    assert cascade["parents"] == [] and cascade["gone"] == []
    assert cascade["loose"] == [None] and cascade["loose_ids"]


def test_a_key_naming_no_row_is_refused_with_422(flow):
    kind, data = flow
    missing = data["missing"]
    for case in ("create", "update"):
        status, answer = missing[case]
        assert (status, answer["error"][0]["loc"], answer["error"][0]["msg"]) == (
            422, ["body", "parent_id"], "parent_id 引用的数据不存在"), (case, answer)
    assert missing["keeps"] == [] and missing["loose"] == [None]


def test_a_check_violation_is_a_conflict_naming_the_constraint(flow):
    kind, data = flow
    check = data["check"]
    for case in ("create", "update"):
        status, answer = check[case]
        assert (status, answer["message"]) == (409, "数据不符合约束 w_value_qty_positive"), (case, answer)
    assert check["unchanged"]


def test_a_decimal_beyond_its_precision_is_refused_naming_the_field(flow):
    kind, data = flow
    status, answer = data["check"]["decimal"]
    assert (status, answer["error"][0]["loc"]) == (422, ["body", "price"]), answer
    if kind == "mariadb":
        # the generated model states no precision: the column check takes the database's
        assert answer["error"][0]["msg"] == "price 最多 6 位数字，其中小数 2 位", answer


def test_a_duplicate_key_keeps_its_500_without_the_value(flow):
    kind, data = flow
    status, answer = data["check"]["duplicate"]
    assert (status, answer["message"]) == (500, "数据库内部错误,不允许重复数据"), answer
    assert MARK not in answer["error"]


def test_no_row_value_reaches_an_answer_or_the_log(flow):
    kind, data = flow
    assert MARK + "PW-3" not in str(data) and MARK + "AK-2" not in str(data)
    log = data["_stderr"]
    assert MARK not in log, [line for line in log.splitlines() if MARK in line]
    # the log keeps what says what failed: the class, the code and the constraint
    assert "w_value_qty_positive" in log
    if kind == "postgresql":
        assert "SQLSTATE 23514" in log and "SQLSTATE 23505" in log
    if kind == "mariadb":
        assert "code 1062" in log and "Duplicate entry '***'" in log


@pytest.mark.parametrize("verb", ["create", "update"])
def test_unstorable_values_are_refused_with_422(flow, verb):
    kind, data = flow
    unstorable = data["unstorable"]
    for status, answer in unstorable[verb]:
        assert status == 422, answer
        ((loc, field), msg) = answer["error"][0]["loc"], answer["error"][0]["msg"]
        assert loc == "body" and field in ("ratio", "doc", "label"), answer
        # the body's model refuses a text field's lone surrogate itself, and on MariaDB, whose
        # JSON is text, a document that is not one
        own = {"label": "string_unicode", "doc": "string_type" if kind == "mariadb" else None}
        assert msg.endswith(("不能是 NaN 或无穷大", "不能包含单独的代理字符(lone surrogate)")) or \
            answer["error"][0]["type"] == own.get(field), answer
    assert unstorable["unchanged"]


def test_postgresql_rows_holding_nan_are_answered_and_timetz_is_stamped(flow):
    kind, data = flow
    if kind != "postgresql":
        pytest.skip("PostgreSQL keeps NaN in a real and has timetz")
    nan = data["nan_rows"]
    assert nan["read"][0] == 200 and nan["read"][1]["data"]["ratio"] is None
    assert nan["page"][0] == 200 and [r["ratio"] for r in nan["page"][1]["data"]["rows"]] == [None, None]
    assert nan["update"][0] == 200 and nan["update"][1]["data"]["label"] == "seen"
    partition = data["partition"]
    assert partition["inside"] == 200 and partition["days"] == [5]
    status, answer = partition["outside"]
    assert (status, answer["name"].split(" ")[0]) == (409, "IntegrityError"), answer
    status, answer = data["bad_data"]
    assert (status, answer["message"]) == (422, "验证失败"), answer
    assert "SQLSTATE 22P05" in answer["error"][0]["msg"]
    status, answer = data["beyond_real"]
    assert (status, answer["error"][0]["loc"], answer["error"][0]["msg"]) == (422, ["body", "ratio"],
                                                                             "ratio 超出单精度浮点数的范围")
    assert [data["timetz"][case][0] for case in ("default", "given")] == [200, 200], data["timetz"]
    # both stored with an offset
    assert len(data["timetz_rows"]) == 2 and all("+" in t or "-" in t for t in data["timetz_rows"])


def test_mariadb_zero_key_and_long_text(flow):
    kind, data = flow
    if kind != "mariadb":
        pytest.skip("MariaDB's auto-increment and TEXT")
    status, answer = data["zero"]
    assert status == 200, answer
    assert data["zero_rows"] == [[answer["data"]["id"], "zero"]] and answer["data"]["id"] > 0
    status, answer = data["long_text"]
    assert (status, answer["error"][0]["loc"]) == (422, ["body", "note"]), answer
    # and rounds to the column's scale, as PostgreSQL's
    assert data["rounded"][0] == 200 and data["rounded"][1]["data"]["price"] == "12.35", data["rounded"]
    # a JSON column's validity check is MariaDB's own, not the table's rule: the value is refused
    for case in ("bad_json", "bad_json_update"):
        status, answer = data[case]
        assert (status, answer["error"][0]["loc"], answer["error"][0]["msg"]) == (
            422, ["body", "doc"], "doc 不是有效的 JSON 文本"), (case, answer)



def test_null_for_a_nullable_date_time_or_json_column_stores_null(flow):
    kind, data = flow
    when = data["when"]
    columns = WHEN[kind]["when_columns"]
    status, answer = when["updated"]
    assert status == 200, answer
    for row in (when["sent"], answer["data"]):
        assert [row[c] for c in columns] == [None] * len(columns), row
    # SQL reads NULL in every column sent as null (the JSON one included: doc IS NULL)
    (sent_row,) = [v for k, v in when["rows"].items() if int(k) == when["sent"]["id"]]
    assert sent_row[:4] == [None] * 4 and sent_row[-1] in (1, True), sent_row
    (updated_row,) = when["updated_rows"].values()
    assert updated_row[:4] == [None] * 4 and updated_row[-1] in (1, True), updated_row
    # left out, the generated default (now) is stored and answered as stored
    left = when["left"]
    (left_row,) = [v for k, v in when["rows"].items() if int(k) == left["id"]]
    assert left["d"] == left_row[1] and left["ts"].replace("T", " ").startswith(left_row[0][:19]), (left, left_row)
    assert left["t"] is not None and left_row[2] is not None
    # a JSON column left out holds no document either
    assert left["doc"] is None and left_row[3] is None and left_row[-1] in (1, True), left_row


def test_is_null_on_json_finds_sql_null_and_the_json_null_written_before(flow):
    kind, data = flow
    found = data["json_null"]
    status, answer = found["is_null"]
    assert status == 200, answer
    ids = sorted(int(r["id"]) for r in answer["data"])
    if kind == "mariadb":
        # MariaDB's JSON is a checked text, and its model's column a text one: the text "null"
        # is a value, IS_NULL finds the SQL NULLs
        assert ids == found["sql_null"] == sorted(set(found["sql_all"]) - {90})
        assert [int(r["id"]) for r in found["is_not_null"][1]["data"]] == [90]
        return
    # every SQL NULL, and the row holding the JSON value null (90); none is not null
    assert ids == sorted(found["sql_null"] + [90]) == found["sql_all"]
    assert found["is_not_null"][0] == 200 and found["is_not_null"][1]["data"] == []


def test_decimals_are_rounded_to_the_scale_and_stored_as_answered(flow):
    from decimal import Decimal
    kind, data = flow
    decimals = data["decimals"]
    answered = []
    for status, answer in decimals["answers"]:
        assert status == 200, answer
        stored = decimals["rows"][str(answer["data"]["id"])][4]
        assert Decimal(answer["data"]["price"]) == Decimal(stored), (answer, stored)
        answered.append(Decimal(answer["data"]["price"]))
    # half away from zero, as each database rounds a numeric(4, 2)
    assert answered == [Decimal("5.00"), Decimal("-5.00"), Decimal("0.13"), Decimal("1.01"), Decimal("99.99")]
    status, answer = decimals["too_wide"]
    assert (status, answer["error"][0]["loc"]) == (422, ["body", "price"]), answer
    assert decimals["count"] == 4 + len(answered)  # three made before, row 90; nothing for the refused one


def test_extreme_dates_are_stored_as_given(flow):
    kind, data = flow
    edges = data["edges"]
    for (status, answer), day in zip(edges["answers"], ("9999-12-31", "0001-01-01")):
        assert status == 200 and answer["data"]["d"] == day, answer
        stored = edges["rows"][str(answer["data"]["id"])]
        assert (stored[1], stored[0][:19]) == (day, day + " 00:00:00"), stored


def test_postgresql_timestamptz_edges_and_stored_infinity(flow):
    kind, data = flow
    if kind != "postgresql":
        pytest.skip("PostgreSQL's timestamptz, timetz and infinity")
    tz = data["tz"]
    assert [status for status, _ in tz["answers"]] == [200, 200, 200], tz["answers"]
    assert [answer["data"]["tstz"] for _, answer in tz["answers"]] == [None, "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"]
    assert [row[0] for row in tz["rows"]] == [None, "9999-12-31 23:59:59+00", "0001-01-01 00:00:00+00"]
    # a timetz sent as null is NULL; given without an offset, it takes the local one
    assert tz["rows"][0][1] is None and tz["answers"][0][1]["data"]["ttz"] is None
    assert tz["rows"][1][1].startswith("10:00:00") and tz["rows"][1][1][8] in "+-"
    infinity = data["infinity"]
    assert infinity["sql"] == [["infinity"] * 3, ["-infinity"] * 3]
    (s91, a91), (s92, a92) = infinity["read"]
    assert (s91, a91["data"]["d"], a91["data"]["ts"], a91["data"]["tstz"]) == (
        200, "9999-12-31", "9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999Z"), a91
    assert (s92, a92["data"]["d"], a92["data"]["ts"], a92["data"]["tstz"]) == (
        200, "0001-01-01", "0001-01-01T00:00:00", "0001-01-01T00:00:00Z"), a92
    status, answer = infinity["query"]
    assert status == 200 and [r["d"] for r in answer["data"]] == ["9999-12-31", "0001-01-01"], answer


# the constraint each database names for w_check's column CHECK (SQLite has no name for it but
# its expression), and the table where its message says it
CHECK_NAMES = {"sqlite": ("qty > 0", None), "postgresql": ("w_check_qty_check", "w_check"),
               "mariadb": ("qty", "w_check")}


def test_a_check_of_a_column_or_of_the_table_is_a_conflict_naming_it(flow):
    kind, data = flow
    checks = data["checks"]
    column_check, table = CHECK_NAMES[kind]
    for case, (status, answer) in checks["answers"].items():
        constraint = column_check if case.endswith("column") else "w_check_lim"
        assert (status, answer["name"].split(" ")[0], answer["message"]) == (
            409, "IntegrityError", f"数据不符合约束 {constraint}"), (case, answer)
        assert answer["error"] == dict(constraint=constraint, **({"table": table} if table else {})), (case, answer)
    # nothing stored: the one row made before, as SQL reads it
    assert checks["unchanged"] and checks["stored"] == [[checks["made"], 1, 1]]


ANSWER_FIELDS = {"id", "pid", "label"}


def test_a_credential_column_read_under_another_name_is_never_answered(flow):
    kind, data = flow
    hint = data["hint"]
    for case, (status, answer) in hint["answers"].items():
        assert MARK not in str(answer), (case, answer)
        if case == "fields":
            # an entry naming the credential is an entry naming no column: passed over
            assert status == 200 and [set(row) for row in answer["data"]] == [{"id", "label"}] * 2, answer
            continue
        assert status == 200, (case, answer)
        shown = answer["data"]
        nodes = list(shown["rows"] if case == "page" else shown if isinstance(shown, list) else [shown])
        seen = 0
        while nodes:
            node = nodes.pop()
            nodes.extend(node.get("children", []))
            assert set(node) - {"tag", "children"} == ANSWER_FIELDS, (case, answer)
            seen += 1
        # both rows, the child hung under its parent in the tree
        assert seen == (1 if case in ("create", "read", "update") else 2), (case, answer)
    # a condition on it is a condition on a field the table does not have
    status, answer = hint["condition"]
    assert status == 422 and "hint" in str(answer["error"]) and MARK not in str(answer), answer
    # stored as sent, as SQL reads it
    assert hint["stored"] == [["a", MARK + "H-3"], ["b", MARK + "H-2"]]


def test_values_a_driver_refuses_are_logged_without_them(flow):
    kind, data = flow
    log = data["_stderr"]
    if kind == "sqlite":
        # a date-time no date-time can be read from: no error to log, the text is answered as
        # stored, by the read and the list alike
        (read_status, read), (list_status, listed) = data["unreadable"]
        assert read_status == 200 and read["data"]["ts"] == MARK + "TS", read
        assert list_status == 200 and [row["ts"] for row in listed["data"]] == [MARK + "TS"], listed
        assert MARK + "TS" not in log
        return
    for status, answer in data["typed"]:
        assert (status, answer["message"]) == (422, "验证失败"), answer
    assert data["typed_rows"] == []
    # the class, the code, the column and the statement stay; the values go
    # (the text of a column held as the database's own text is read by its type on the server:
    # the server's refusal, not the driver's)
    kept = {"postgresql": ['invalid input syntax for type inet: "***" [SQLSTATE 22P02]',
                           'invalid input syntax for type macaddr: "***" [SQLSTATE 22P02]',
                           'syntax error in tsvector: "***" [SQLSTATE 42601]', "[SQL: INSERT INTO public.w_typed"],
            "mariadb": ["(pymysql.err.OperationalError) (1292, \"Incorrect datetime value: '***' for column ",
                        "`w_typed`.`at` at row 1\") [SQLSTATE 22007, code 1292]", "[SQL: INSERT INTO "]}[kind]
    for text in kept:
        assert text in log, (text, [line for line in log.splitlines() if "w_typed" in line])
    assert "2038-02-03" not in log
