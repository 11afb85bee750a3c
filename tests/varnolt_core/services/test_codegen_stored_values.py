"""Values another program stored that the column's type or the model's field can't take, on
a package generated from a small schema per database and served as it is: SQLite's text,
numbers and byte strings in columns of other types, MariaDB's zero dates, PostgreSQL's
numeric NaN and infinities and its time 24:00. The rows are written by SQL; every answer
kind (read, create, update, `query {}`, list, page, `fields`, a tree with its children, the
keyed routes of a text key) answers each such value as the database's own text, and SQL's
view of the row after an update of another column is what it was. The answered text sent
back in a body is refused as usual, nothing stored. On SQLite a date-time stored with an
offset is answered as the server's local time of that instant, which an `=` condition then
finds, and a BLOB holding text as the base64 of its UTF-8 bytes."""

from __future__ import annotations

import base64
import sqlite3
import time

import psycopg
import pymysql

from service_scenario import PG_DSN
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_pg_database

# Runs in the served interpreter, on the tables s_row (a tree by pid, with its children s_item)
# and s_tag (a text key: the keyed routes). P: "odd" the columns of s_row compared in every
# answer, "ids" the rows read and updated (their note), "sent_back" [(id, column)] whose
# answered text goes back in an update (also of s_tag's row, for the columns of "tag"),
# "create" the body of a create that leaves a column to its database default, "condition"
# [column, id] whose list answer goes back as an `=` condition.
FLOW = """
S, ODD = P["schema"], P["odd"]

def call(verb, path, body=None):
    answer = client.request(verb, f"/v1/{S}/" + path, headers=admin, json=body)
    return [answer.status_code, answer.json().get("data") if answer.status_code == 200 else answer.json()]

def shown(rows, suffix=""):
    # {id: {column: value}} of the odd columns an answer's rows hold
    return {str(r["id"]): {c: r[c + suffix] for c in ODD if c + suffix in r} for r in rows}

def nodes(tree, out):
    for node in tree:
        out.append(node)
        nodes(node.get("children", []), out)
    return out

tree = {"field_tag": "n", "field_id": "id", "field_pid": "pid", "field_children": "s_item_list", "children_tag": "c"}
answers = {
    "query": call("POST", "s_row/query", {}),
    "list": call("POST", "s_row/query", {"format": "list", "size": 100}),
    "page": call("POST", "s_row/query", {"format": "page", "page": 1, "size": 100}),
    "fields": call("POST", "s_row/query", {"format": "list", "size": 100,
                                           "fields": ["id"] + [f"{c} as {c}_x" for c in ODD]}),
    "tree": call("POST", "s_row/query", {"format": "tree", "size": 100, "tree": tree}),
}

def rows_of(kind, data):
    if kind == "tree":
        return [node for node in nodes(data, []) if node.get("tag") == "n"]
    return data["rows"] if isinstance(data, dict) else data

seen = {kind: [status, shown(rows_of(kind, data), "_x" if kind == "fields" else "") if status == 200 else data]
        for kind, (status, data) in answers.items()}
tree_rows = nodes(answers["tree"][1], []) if answers["tree"][0] == 200 else []
seen["children"] = [answers["tree"][0], {str(c["id"]): {k: c[k] for k in ODD if k in c}
                                         for node in tree_rows for c in node.get("children", [])
                                         if c.get("tag") == "c"}]
for i in P["ids"]:
    seen[f"read {i}"] = call("GET", f"s_row/read/{i}")
for i in P["ids"]:
    seen[f"update {i}"] = call("PUT", f"s_row/update/{i}", {"note": f"u{i}"})
seen["keyed read"] = call("GET", "s_tag/read/k1")
seen["keyed update"] = call("PUT", "s_tag/update/k1", {"note": "u"})
sent = {}
for i, column in P["sent_back"]:
    status, row = seen[f"read {i}"]
    if status != 200:
        sent[f"{i} {column}"] = [None, [status, row]]
        continue
    text = row[column]
    sent[f"{i} {column}"] = [text, call("PUT", f"s_row/update/{i}", {column: text})]
    sent[f"{i} {column} keyed"] = [text, call("PUT", "s_tag/update/k1", {column: text})] if column in P["tag"] else None
seen["create"] = call("POST", "s_row/create", P["create"])
if P["condition"]:
    column, i = P["condition"]
    listed = answers["list"][1] if answers["list"][0] == 200 else []
    value = next((r[column] for r in listed if str(r["id"]) == str(i)), None)
    found = call("POST", "s_row/query", {"format": "list", "fields": ["id"],
                                         "conditions": [{"field": column, "op": "=", "val": value}]})
    seen["condition"] = [value, found[0], sorted(int(r["id"]) for r in found[1]) if found[0] == 200 else found[1]]
emit(seen=seen, sent=sent)
"""


def check_answers(data, expected, children, ids, tag):
    """Every answer kind answers the odd values as `expected` ({id: {column: text}}, SQL's);
    the children of the tree as `children`; an update of another column answers them too."""
    seen = data["seen"]
    for kind in ("query", "list", "page", "fields", "tree"):
        status, rows = seen[kind]
        assert status == 200, (kind, rows)
        assert {i: {c: rows[i].get(c, "missing") for c in row} for i, row in expected.items()} == expected, kind
    assert seen["children"] == [200, children]
    for i in ids:
        for kind in ("read", "update"):
            status, row = seen[f"{kind} {i}"]
            assert status == 200, (kind, i, row)
            assert {c: row[c] for c in expected[str(i)]} == expected[str(i)], (kind, i)
        assert seen[f"update {i}"][1]["note"] == f"u{i}"
    for kind in ("keyed read", "keyed update"):
        status, row = seen[kind]
        assert status == 200 and {c: row[c] for c in tag} == tag, (kind, row)


def check_sent_back(data, fields):
    """The answered text of a value a field can't take, sent back in a body: 422 naming it."""
    for name, entry in data["sent"].items():
        if entry is None:
            continue
        text, (status, error) = entry
        column = name.split()[1]
        assert status == 422, (name, text, error)
        assert error["error"][0]["loc"] == ["body", column], (name, error)
    assert {name.split()[1] for name in data["sent"]} == set(fields)


# ---------------------------------------------------------------------------------------
# SQLite
# ---------------------------------------------------------------------------------------

SQLITE_DDL = """
CREATE TABLE s_row (id INTEGER PRIMARY KEY, pid INTEGER, note VARCHAR(10), amount NUMERIC(10, 2) DEFAULT 'n/a',
                    day DATE, at DATETIME, t TIME, stamp TIMESTAMP, doc JSON, flag BOOLEAN, data BLOB, raw);
CREATE TABLE s_item (id INTEGER PRIMARY KEY, row_id INTEGER REFERENCES s_row(id), at DATETIME, amount NUMERIC(10, 2));
CREATE TABLE s_tag (code VARCHAR(10) PRIMARY KEY, at DATETIME, note VARCHAR(10));
INSERT INTO s_row VALUES
 (1, NULL, 'a', 'abc', '2030-05-05 10:00:00', 17, '25:00', '0000-00-00 00:00:00', 'not json', 'yes', 'hello', X'00FF'),
 (2, 1, 'b', 1.5, '2030-05-05', '2030-05-05T12:00:00+02:00', '10:11', '2030-05-05 10:00:00', '{"k": 1}', 1, X'00FF80',
  'text'),
 (3, 1, 'c', X'0102', 1.5, 2.5, 1030, 'x', '[1', 0, 17, X'6162');
INSERT INTO s_item VALUES (1, 1, 'noon', 'n/a'), (2, 2, '2030-05-05T12:00:00+02:00', 2.25), (3, 3, 1, X'FF');
INSERT INTO s_tag VALUES ('k1', 'never', 'a');
"""
SQLITE_ODD = ["amount", "day", "at", "t", "stamp", "doc", "flag", "data", "raw"]
TZ = "Asia/Shanghai"  # +08:00 all year: a local time that is not UTC


def sqlite_text(connection, table, column, key="id"):
    """{key: what SQLite itself gives for the column of each row}: its text, a number's text,
    a byte string's bytes as base64 (a BLOB column's whatever it holds)."""
    rows = connection.execute(f"SELECT {key}, typeof({column}), CASE typeof({column}) WHEN 'blob' THEN NULL "
                              f"ELSE CAST({column} AS TEXT) END, hex(CAST({column} AS BLOB)) FROM {table}")
    out = {}
    for i, kind, text, hexa in rows:
        out[str(i)] = base64.b64encode(bytes.fromhex(hexa)).decode() if kind == "blob" or column == "data" else text
    return out


def sqlite_row(connection, table, i, key="id"):
    """typeof and text of every column of a row, as SQL reads them."""
    columns = [c[1] for c in connection.execute(f"PRAGMA table_info({table})")]
    return {c: connection.execute(f"SELECT typeof({c}), hex(CAST({c} AS BLOB)) FROM {table} WHERE {key} = ?",
                                  (i,)).fetchone() for c in columns}


def test_sqlite_values_of_another_type_are_answered_as_stored(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", TZ)  # the served process's local time, and SQLite's 'localtime' here
    time.tzset()
    try:
        entry, schema = generate_on(tmp_path, "sqlite", SQLITE_DDL)
        database = tmp_path / "gen.db"
        with sqlite3.connect(database) as connection:
            texts = {c: sqlite_text(connection, "s_row", c) for c in SQLITE_ODD}
            before = {i: sqlite_row(connection, "s_row", i) for i in (1, 2, 3)}
            tag_before = sqlite_row(connection, "s_tag", "k1", "code")
            child_texts = {c: sqlite_text(connection, "s_item", c) for c in ("at", "amount")}
            # the instant an offset names, as the server's local time
            local = connection.execute("SELECT strftime('%Y-%m-%d %H:%M:%S', at, 'localtime') FROM s_row "
                                       "WHERE id = 2").fetchone()[0]
            child_local = connection.execute("SELECT strftime('%Y-%m-%d %H:%M:%S', at, 'localtime') FROM s_item "
                                             "WHERE id = 2").fetchone()[0]
        params = {"odd": SQLITE_ODD, "ids": [1, 2, 3], "tag": ["at"], "create": {"note": "new"},
                  "sent_back": [(1, "amount"), (1, "day"), (1, "t"), (1, "stamp"), (3, "day")],
                  "condition": ["at", 2]}
        data = serve_code(tmp_path, entry, schema, params, FLOW)
        with sqlite3.connect(database) as connection:
            after = {i: sqlite_row(connection, "s_row", i) for i in (1, 2, 3)}
            tag_after = sqlite_row(connection, "s_tag", "k1", "code")
            created = connection.execute("SELECT typeof(amount), amount FROM s_row WHERE note = 'new'").fetchall()
            sql_found = [i for (i,) in connection.execute(
                "SELECT id FROM s_row WHERE julianday(at) = julianday(?, 'utc')", (local,))]
    finally:
        monkeypatch.undo()
        time.tzset()

    # rows 1 and 3 hold values of another type in every column but the key; row 2 the
    # ordinary ones, but a date-time with an offset and a byte string
    odd = {str(i): {c: texts[c][str(i)] for c in SQLITE_ODD} for i in (1, 3)}
    odd["1"]["flag"] = "yes"
    odd["3"].pop("flag")  # 0: a boolean, false
    odd["2"] = {"data": texts["data"]["2"], "raw": "text"}
    assert odd["1"]["data"] == base64.b64encode(b"hello").decode() and odd["3"]["data"] == "MTc="  # '17'
    assert odd["1"]["at"] == "17" and odd["3"]["at"] == "2.5" and odd["3"]["amount"] == "AQI="
    # bytes in a column of no type: base64, also where the model would make text of them ('ab')
    assert odd["1"]["raw"] == "AP8=" and odd["3"]["raw"] == "YWI="
    children = {"1": {"at": "noon", "amount": "n/a"}, "2": {"at": child_local, "amount": 2.25},
                "3": {"at": "1", "amount": "/w=="}}
    assert child_texts["at"]["1"] == "noon" and child_texts["amount"]["3"] == "/w=="
    check_answers(data, odd, children, [1, 2, 3], {"at": "never"})
    seen = data["seen"]
    assert seen["read 3"][1]["flag"] is False and seen["list"][1]["3"]["flag"] is False

    # a date-time stored with an offset: the server's local time of that instant, in list
    # and read answers alike, found again by an `=` condition as SQL finds the instant
    assert local == "2030-05-05 18:00:00"
    for kind in ("query", "list", "page", "fields", "tree"):
        assert seen[kind][1]["2"]["at"] == local, kind
    assert seen["read 2"][1]["at"] == seen["update 2"][1]["at"] == local.replace(" ", "T")
    assert seen["condition"] == [local, 200, [2]] and sql_found == [2]

    # an update of another column leaves every other column as SQL held it
    for i in (1, 2, 3):
        assert {c: v for c, v in after[i].items() if c != "note"} == \
               {c: v for c, v in before[i].items() if c != "note"}, i
        assert after[i]["note"] == ("text", f"u{i}".encode().hex().upper())
    assert {c: v for c, v in tag_after.items() if c != "note"} == {c: v for c, v in tag_before.items() if c != "note"}
    check_sent_back(data, {"amount", "day", "t", "stamp"})
    # a create that leaves the decimal to its default: stored and answered as SQLite holds it
    assert created == [("text", "n/a")] and seen["create"][0] == 200 and seen["create"][1]["amount"] == "n/a"


# ---------------------------------------------------------------------------------------
# MariaDB
# ---------------------------------------------------------------------------------------

MARIA_DDL = """
SET SESSION sql_mode = '';
CREATE TABLE s_row (id BIGINT PRIMARY KEY, pid BIGINT, note VARCHAR(10), day DATE DEFAULT '0000-00-00', at DATETIME,
                    stamp TIMESTAMP NULL DEFAULT NULL, FOREIGN KEY (pid) REFERENCES s_row(id));
CREATE TABLE s_item (id BIGINT PRIMARY KEY, row_id BIGINT, day DATE, FOREIGN KEY (row_id) REFERENCES s_row(id));
CREATE TABLE s_tag (code VARCHAR(10) PRIMARY KEY, day DATE, note VARCHAR(10));
INSERT INTO s_row VALUES (1, NULL, 'a', '0000-00-00', '0000-00-00 00:00:00', '0000-00-00 00:00:00'),
                         (2, 1, 'b', '2030-01-00', '2030-00-01 10:00:00', NULL),
                         (3, 1, 'c', '2030-05-05', '2030-05-05 10:00:00', '2030-05-05 10:00:00');
INSERT INTO s_item VALUES (1, 1, '0000-00-00'), (2, 2, '2030-05-05');
INSERT INTO s_tag VALUES ('k1', '0000-00-00', 'a')
"""


def test_mariadb_zero_dates_are_answered_as_stored(tmp_path, maria_database):
    entry, schema = generate_on(tmp_path, "mariadb", MARIA_DDL, maria_database)
    columns = "id, pid, note, CAST(day AS CHAR), CAST(at AS CHAR), CAST(stamp AS CHAR)"

    def rows(cur):
        cur.execute(f"SELECT {columns} FROM s_row ORDER BY id")
        return {r[0]: list(r[1:]) for r in cur.fetchall()}

    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database, autocommit=True)
    try:
        with conn.cursor() as cur:
            before = rows(cur)
        params = {"odd": ["day", "at", "stamp"], "ids": [1, 2], "tag": ["day"], "create": {"note": "new"},
                  "sent_back": [(1, "day"), (1, "at"), (2, "day"), (2, "at")], "condition": None}
        data = serve_code(tmp_path, entry, schema, params, FLOW)
        with conn.cursor() as cur:
            after = rows(cur)
            cur.execute("SELECT CAST(day AS CHAR), note FROM s_tag")
            tag = cur.fetchall()
            cur.execute("SELECT CAST(day AS CHAR) FROM s_row WHERE note = 'new'")
            created = cur.fetchall()
    finally:
        conn.close()

    odd = {"1": {"day": "0000-00-00", "at": "0000-00-00 00:00:00", "stamp": "0000-00-00 00:00:00"},
           "2": {"day": "2030-01-00", "at": "2030-00-01 10:00:00"}}
    assert {str(i): {c: v for c, v in zip(["day", "at", "stamp"], before[i][2:]) if c in odd[str(i)]}
            for i in (1, 2)} == odd  # SQL's own text of each
    check_answers(data, odd, {"1": {"day": "0000-00-00"}, "2": {"day": "2030-05-05"}}, [1, 2],
                  {"day": "0000-00-00"})
    # an update of another column: stored, answered, every other column as it was
    for i in (1, 2, 3):
        note = f"u{i}" if i < 3 else "c"
        assert after[i] == before[i][:1] + [note] + before[i][2:], i
    assert tag == (("0000-00-00", "u"),)
    check_sent_back(data, {"day", "at"})
    assert created == (("0000-00-00",),) and data["seen"]["create"][1]["day"] == "0000-00-00"


# ---------------------------------------------------------------------------------------
# PostgreSQL
# ---------------------------------------------------------------------------------------

PG_DDL = """
CREATE TABLE s_row (id BIGINT PRIMARY KEY, pid BIGINT REFERENCES s_row(id), note VARCHAR(10), n NUMERIC DEFAULT 'NaN',
                    n2 NUMERIC(10, 2), t TIME);
CREATE TABLE s_item (id BIGINT PRIMARY KEY, row_id BIGINT REFERENCES s_row(id), n NUMERIC);
CREATE TABLE s_tag (code VARCHAR(10) PRIMARY KEY, n NUMERIC, note VARCHAR(10));
INSERT INTO s_row VALUES (1, NULL, 'a', 'NaN', 'NaN', '24:00'), (2, 1, 'b', 'Infinity', 1.5, '10:11:12'),
                         (3, 1, 'c', '-Infinity', 2, NULL);
INSERT INTO s_item VALUES (1, 1, 'NaN'), (2, 2, '-Infinity');
INSERT INTO s_tag VALUES ('k1', 'NaN', 'a');
"""


def test_postgresql_numeric_nan_infinities_and_24_00_are_answered_as_stored(tmp_path):
    with scratch_pg_database("vx_stored") as database:
        entry, schema = generate_on(tmp_path, "postgresql", PG_DDL, database)
        dsn = PG_DSN.replace("dbname=test", f"dbname={database}")
        query = "SELECT id, pid, note, n::text, n2::text, t::text FROM s_row ORDER BY id"
        with psycopg.connect(dsn) as connection:
            before = {r[0]: list(r[1:]) for r in connection.execute(query)}
        params = {"odd": ["n", "n2", "t"], "ids": [1, 2, 3], "tag": ["n"], "create": {"note": "new"},
                  "sent_back": [(1, "n"), (2, "n"), (3, "n"), (1, "n2"), (1, "t")], "condition": None}
        data = serve_code(tmp_path, entry, schema, params, FLOW)
        with psycopg.connect(dsn) as connection:
            after = {r[0]: list(r[1:]) for r in connection.execute(query)}
            tag = connection.execute("SELECT n::text, note FROM s_tag").fetchall()
            created = connection.execute("SELECT n::text FROM s_row WHERE note = 'new'").fetchall()

    # 24:00, a time of day Python's time can't be: PostgreSQL's text of it
    odd = {"1": {"n": "NaN", "n2": "NaN", "t": "24:00:00"}, "2": {"n": "Infinity"}, "3": {"n": "-Infinity"}}
    assert {str(i): {c: v for c, v in zip(["n", "n2", "t"], before[i][2:]) if c in odd[str(i)]}
            for i in (1, 2, 3)} == odd  # SQL's own text of each
    check_answers(data, odd, {"1": {"n": "NaN"}, "2": {"n": "-Infinity"}}, [1, 2, 3], {"n": "NaN"})
    # an update of another column: stored, answered 200, every other column as it was
    assert {i: after[i] for i in (1, 2, 3)} == {i: before[i][:1] + [f"u{i}"] + before[i][2:] for i in (1, 2, 3)}
    assert tag == [("NaN", "u")]
    check_sent_back(data, {"n", "n2", "t"})
    # a create that leaves the decimal to its default: stored and answered as PostgreSQL holds it
    assert created == [("NaN",)] and data["seen"]["create"][0] == 200 and data["seen"]["create"][1]["n"] == "NaN"
