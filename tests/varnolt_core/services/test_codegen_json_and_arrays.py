"""JSON documents and arrays on packages generated from PostgreSQL, SQLite and MariaDB schemas
and served on the database they came from. The rows are written by SQL, as another program
would write them (jsonb bare numbers, json text holding 2.50 and 1e2, nested arrays, NULL
elements); every answer is compared with SQL on the same rows.

- An array column takes a JSON array as a condition value (=, !=, IN, NOT_IN, and the
  orderings PostgreSQL has for arrays), its elements checked by the element type's rules,
  and finds the rows SQL finds for that array; an irregular array is refused naming the
  field. What a read answers, sent back as an `=` condition, finds the rows SQL finds for
  the row's own value.
- jsonb compares documents of every shape as SQL does; json, which SQL can't compare, is
  refused naming the field; a condition's null is what IS_NULL takes it for.
- JSON numbers are answered with the digits the database holds (2.50, 1e2, bare jsonb
  numbers), in read, create, update, list, page, tree and fields answers.
"""

from __future__ import annotations

import json
import sqlite3

import psycopg
import pymysql
import pytest

from service_scenario import PG_DSN
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_pg_database

# Runs in the served interpreter: each request of P (a body as JSON text, or a condition made
# of what an earlier answer holds), its answer as status and text.
FLOW = """
import json
from decimal import Decimal
from varnolt_core.utils.answer_json import encode

headers = dict(admin, **{"content-type": "application/json"})
answers, made = {}, {}
for name, verb, path, body in P["requests"]:
    path = path.format(**made)
    if isinstance(body, list):  # [answer, field, op]: that field of an earlier answer, as a condition
        earlier, field, op = body
        value = json.loads(answers[earlier][1], parse_float=Decimal)["data"][field]
        body = encode({"format": "list", "size": 1000, "fields": ["id"],
                       "conditions": [{"field": field, "op": op, "val": value}]}, None, None).decode()
    answer = client.request(verb, f"/v1/{P['schema']}/" + path, headers=headers, content=body)
    answers[name] = [answer.status_code, answer.text]
    if answer.status_code == 200 and path.endswith("/create"):
        made[name] = json.loads(answer.text)["data"]["id"]
emit(answers=answers)
"""


def number_tokens(text):
    """A JSON text's value with every number as the text it is written with."""
    return json.loads(text, parse_float=str, parse_int=str)


def tokens_of(value):
    """A Python value (an array as SQL gives it) with its numbers as their text, as
    number_tokens reads an answer."""
    return number_tokens(json.dumps(value))


def query(field, op, literal, table):
    """A list query of one condition whose value is the JSON text `literal`, as written."""
    return ("q", "POST", f"{table}/query",
            '{"format": "list", "size": 1000, "fields": ["id"], "conditions": [{"field": "%s", "op": "%s", '
            '"val": %s}]}' % (field, op, literal))


def ids_of(answer):
    status, text = answer
    assert status == 200, answer
    return sorted(int(row["id"]) for row in json.loads(text)["data"])


def rows_in(value):
    """Every row of an answer's data (nodes and children of a tree included), by id."""
    found = {}
    if isinstance(value, dict):
        if "id" in value:
            found[int(value["id"])] = value
        for item in value.values():
            found.update(rows_in(item))
    elif isinstance(value, list):
        for item in value:
            found.update(rows_in(item))
    return found


def refused(answer, field):
    status, text = answer
    assert status == 422, answer
    error = json.loads(text)["error"]
    assert any(field in e["msg"] for e in error), error
    return error[0]["msg"]


# ---------------------------------------------------------------------------------------
# PostgreSQL
# ---------------------------------------------------------------------------------------

PG_DDL = """
CREATE TABLE t_doc (id BIGINT PRIMARY KEY, pid BIGINT, doc JSONB, js JSON, ints INTEGER[], txt TEXT[],
                    grid INTEGER[][], names VARCHAR(3)[], stamps TIMESTAMP(0)[]);
INSERT INTO t_doc VALUES
 (1, NULL, '12345678901234567890.5', '{"a": 2.50, "b": 1e2, "c": [1.0E-5, 7]}', '{1,2}', '{a,b}',
  '{{1,2},{3,4}}', '{abc}', '{"2020-01-01 10:00:00"}'),
 (2, 1, '{"a": 2.50, "b": 1e2}', '2.50', '{2,1}', '{b,a}', '{1,2}', '{ab}', '{"2020-01-01 10:00:01"}'),
 (3, 1, '[1, "x", null, 1.10]', '  [1.0, "x"]  ', '{1,NULL}', '{a,NULL}', '{}', NULL, NULL),
 (4, 2, '"x"', 'true', '{}', '{}', NULL, '{}', NULL),
 (5, NULL, 'true', 'null', NULL, NULL, '{{5,6},{7,8}}', NULL, NULL),
 (6, NULL, 'null', NULL, '{{1,2},{3,4}}', '{"a b","c,d"}', NULL, NULL, NULL),
 (7, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (8, NULL, 'false', '-12345678901234567890.5e-3', '{3}', NULL, NULL, NULL, NULL),
 (9, NULL, '-0.000000000000000001', '1E400', NULL, NULL, NULL, NULL, NULL)
"""

# name -> (field, operator, value as JSON text, the same condition in SQL)
PG_CONDITIONS = {
    # arrays: element order and NULL elements as SQL compares them
    "ints =": ("ints", "=", "[1, 2]", "ints = '{1,2}'"),
    "ints = other order": ("ints", "=", "[2, 1]", "ints = '{2,1}'"),
    "ints = null element": ("ints", "=", "[1, null]", "ints = '{1,NULL}'"),
    "ints = empty": ("ints", "=", "[]", "ints = '{}'"),
    "ints = empty levels": ("ints", "=", "[[], []]", "ints = '{}'"),
    "ints = 1.0": ("ints", "=", "[1.0, 2e0]", "ints = '{1,2}'"),
    "ints = two levels": ("ints", "=", "[[1, 2], [3, 4]]", "ints = '{{1,2},{3,4}}'"),
    "ints !=": ("ints", "!=", "[1, 2]", "ints <> '{1,2}'"),
    "ints >": ("ints", ">", "[1, 2]", "ints > '{1,2}'"),
    "ints <=": ("ints", "<=", "[2]", "ints <= '{2}'"),
    "ints IN": ("ints", "IN", "[[1, 2], [2, 1], [], [[1, 2], [3, 4]]]",
                "ints IN ('{1,2}', '{2,1}', '{}', '{{1,2},{3,4}}')"),
    "ints IN null": ("ints", "IN", "[[3], null]", "ints IN ('{3}', NULL)"),
    "ints NOT_IN": ("ints", "NOT_IN", "[[1, 2], [3]]", "ints NOT IN ('{1,2}', '{3}')"),
    "grid =": ("grid", "=", "[[1, 2], [3, 4]]", "grid = '{{1,2},{3,4}}'"),
    "grid = one level": ("grid", "=", "[1, 2]", "grid = '{1,2}'"),
    "grid IN": ("grid", "IN", "[[[5, 6], [7, 8]], []]", "grid IN ('{{5,6},{7,8}}', '{}')"),
    "txt =": ("txt", "=", '["a", "b"]', "txt = '{a,b}'"),
    "txt = null element": ("txt", "=", '["a", null]', "txt = '{a,NULL}'"),
    "txt = quoted": ("txt", "=", '["a b", "c,d"]', """txt = '{"a b","c,d"}'"""),
    "txt !=": ("txt", "!=", '["b", "a"]', "txt <> '{b,a}'"),
    # never cut or rounded to the elements' declared length or precision
    "names = longer": ("names", "=", '["abcd"]', "names = '{abcd}'"),
    "names =": ("names", "=", '["abc"]', "names = '{abc}'"),
    "stamps = fraction": ("stamps", "=", '["2020-01-01 10:00:00.4"]', """stamps = '{"2020-01-01 10:00:00.4"}'"""),
    "stamps =": ("stamps", "=", '["2020-01-01 10:00:01"]', """stamps = '{"2020-01-01 10:00:01"}'"""),
    # jsonb: documents of every shape, as SQL compares them
    "doc = object": ("doc", "=", '{"b": 100, "a": 2.5}', """doc = '{"b": 100, "a": 2.5}'"""),
    "doc = bare number": ("doc", "=", "12345678901234567890.5", "doc = '12345678901234567890.5'"),
    "doc = tiny number": ("doc", "=", "-1e-18", "doc = '-1e-18'"),
    "doc = array": ("doc", "=", '[1, "x", null, 1.1]', """doc = '[1, "x", null, 1.1]'"""),
    "doc = text": ("doc", "=", '"x"', """doc = '"x"'"""),
    "doc = true": ("doc", "=", "true", "doc = 'true'"),
    "doc = false": ("doc", "=", "false", "doc = 'false'"),
    "doc = null": ("doc", "=", "null", "doc IS NULL OR doc = 'null'"),
    "doc !=": ("doc", "!=", '"x"', """doc <> '"x"'"""),
    "doc != null": ("doc", "!=", "null", "doc IS NOT NULL AND doc <> 'null'"),
    "doc >": ("doc", ">", '"a"', """doc > '"a"'"""),
    "doc IN": ("doc", "IN", '[{"a": 2.50, "b": 1e2}, 12345678901234567890.5, "x", [1, 2], true]',
               """doc IN ('{"a": 2.50, "b": 1e2}', '12345678901234567890.5', '"x"', '[1, 2]', 'true')"""),
    "doc IN null": ("doc", "IN", '[false, null]', "doc IN ('false') OR doc IS NULL OR doc = 'null'"),
    "doc IN only null": ("doc", "IN", "[null]", "doc IS NULL OR doc = 'null'"),
    "doc NOT_IN": ("doc", "NOT_IN", '["x", true]', """doc NOT IN ('"x"', 'true')"""),
    "doc NOT_IN null": ("doc", "NOT_IN", '["x", null]', """doc NOT IN ('"x"') AND doc <> 'null'"""),
    # json: only what needs no comparison of its documents
    "js = null": ("js", "=", "null", "js IS NULL OR js::text = 'null'"),
    "js IN null": ("js", "IN", "[null]", "js IS NULL OR js::text = 'null'"),
    "js != null": ("js", "!=", "null", "js IS NOT NULL AND js::text <> 'null'"),
}

# name -> (field, operator, value as JSON text): refused 422 naming the field
PG_REFUSED = {
    "ints fraction": ("ints", "=", "[1, 1.5]"),
    "ints boolean": ("ints", "IN", "[[1], [true]]"),
    "ints beyond": ("ints", "=", "[2147483648]"),
    "ints irregular": ("ints", "=", "[[1, 2], [3]]"),
    "ints mixed": ("ints", "!=", "[[1], 2]"),
    "ints too deep": ("ints", "=", "[[[[[[[1]]]]]]]"),
    "ints text": ("ints", "=", '"{1,2}"'),
    "ints number": ("ints", "=", "1"),
    "ints IN numbers": ("ints", "IN", "[1, 2]"),
    "txt NUL": ("txt", "=", '["a\\u0000"]'),
    "js =": ("js", "=", '{"a": 2.50}'),
    "js !=": ("js", "!=", "2.50"),
    "js >": ("js", ">", "1"),
    "js IN": ("js", "IN", '[true, null]'),
    "js NOT_IN": ("js", "NOT_IN", '["x"]'),
}

PG_FIELDS = ["doc", "js", "ints", "txt", "grid", "names"]
CREATED = ('{"doc": 12345678901234567890.5, "js": {"a": 2.50, "b": 1e2, "c": [1.0E-5]}, "ints": [[1, 2], [3, 4]], '
           '"txt": ["x", null], "names": ["abc"]}')
UPDATED = '{"doc": {"n": -0.000000000000000001}, "js": 1e2, "ints": [], "grid": [[1.0]]}'


def pg_requests():
    requests = [(name, *query(field, op, literal, "t_doc")[1:])
                for name, (field, op, literal, _) in PG_CONDITIONS.items()]
    requests += [(name, *query(*condition, "t_doc")[1:]) for name, condition in PG_REFUSED.items()]
    requests += [(f"read {i}", "GET", f"t_doc/read/{i}", None) for i in range(1, 10)]
    requests += [
        ("list", "POST", "t_doc/query", '{"format": "list", "size": 1000}'),
        ("page", "POST", "t_doc/query", '{"format": "page", "page": 1, "size": 1000}'),
        ("fields", "POST", "t_doc/query", '{"format": "list", "size": 1000, "fields": ["id", "doc", "js"]}'),
        ("tree", "POST", "t_doc/query",
         '{"format": "tree", "tree": {"field_tag": "n", "field_id": "id", "field_pid": "pid"}}'),
        ("created", "POST", "t_doc/create", CREATED),
        ("to update", "POST", "t_doc/create", CREATED),
        ("updated", "PUT", "t_doc/update/{to update}", UPDATED),
    ]
    # what a read answers, sent back as an = condition
    requests += [(f"back {i} {field}", "POST", "t_doc/query", [f"read {i}", field, "="])
                 for i in range(1, 10) for field in ("doc", "ints", "txt", "grid")]
    return requests


@pytest.mark.parametrize("driver", ["asyncpg", "psycopg"])  # each binds arrays in its own way
def test_postgresql_json_and_arrays_match_sql(tmp_path, driver):
    with scratch_pg_database("vx_docs") as database:
        entry, schema = generate_on(tmp_path, "postgresql", PG_DDL, database)
        entry["async_url"] = entry["async_url"].replace("+asyncpg", "+" + driver)
        answers = serve_code(tmp_path, entry, schema, {"requests": pg_requests()}, FLOW)["answers"]
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}")) as connection:
            def sql_ids(where, rows="true"):
                return sorted(r[0] for r in connection.execute(f"SELECT id FROM t_doc WHERE ({where}) AND {rows}"))

            # the conditions ran before the writes: on the rows SQL wrote
            expected = {name: sql_ids(where, "id <= 9") for name, (_, _, _, where) in PG_CONDITIONS.items()}
            after = {r[0]: r[1:] for r in connection.execute(
                "SELECT id, doc::text, js::text, ints, txt, grid, names FROM t_doc")}
            stored = {i: after[i] for i in range(1, 10)}
            # the row's own value, as SQL compares it, for each answer sent back
            back = {}
            for i in range(1, 10):
                for field in ("doc", "ints", "txt", "grid"):
                    if stored[i][PG_FIELDS.index(field)] not in (None, "null"):
                        back[f"back {i} {field}"] = sql_ids(f"{field} = (SELECT {field} FROM t_doc WHERE id = {i})")
    # conditions find SQL's rows; each compares something
    assert {name: ids_of(answers[name]) for name in PG_CONDITIONS} == expected
    assert all(ids for name, ids in expected.items() if name not in ("names = longer", "stamps = fraction")), expected
    assert expected["names = longer"] == expected["stamps = fraction"] == []  # nothing cut to the column's type
    assert expected["doc = bare number"] == [1] and expected["doc = null"] == [6, 7]
    for name, (field, _, _) in PG_REFUSED.items():
        refused(answers[name], field)
    assert refused(answers["js ="], "js") == 'js 是 json 类型，数据库不能用运算符"="比较它的值'
    assert refused(answers["ints irregular"], "ints").startswith("ints 的多维数组不规整")
    assert refused(answers["ints too deep"], "ints") == "ints 的数组不能超过 6 维"
    # an answered value, sent back, finds the rows SQL finds for the row's own value
    assert {name: ids_of(answers[name]) for name in back} == back and len(back) > 20

    def as_sql_holds(row, i, fields=PG_FIELDS):
        for field in fields:
            held = stored[i][PG_FIELDS.index(field)]
            if field in ("doc", "js"):
                # every number with the digits the database holds: 2.50, 1e2, 1.0E-5 as json
                # keeps its text, a bare number as jsonb holds it
                assert row[field] == (None if held is None else number_tokens(held)), (i, field)
            else:
                assert row[field] == tokens_of(held), (i, field)

    for i in range(1, 10):
        status, text = answers[f"read {i}"]
        assert status == 200, text
        as_sql_holds(number_tokens(text)["data"], i)
    assert '"js":{"a":2.50,"b":1e2,"c":[1.0E-5,7]}' in answers["read 1"][1]
    assert '"doc":12345678901234567890.5' in answers["read 1"][1]
    assert '"js":1E400' in answers["read 9"][1]
    for shape, fields in (("list", PG_FIELDS), ("page", PG_FIELDS), ("fields", ["doc", "js"]), ("tree", PG_FIELDS)):
        status, text = answers[shape]
        assert status == 200, (shape, text)
        rows = rows_in(number_tokens(text)["data"])
        assert set(rows) >= set(range(1, 10)), shape
        for i in range(1, 10):
            as_sql_holds(rows[i], i, fields)
    # created and updated: answered as stored (the written numbers as the engines write them)
    for name in ("created", "updated"):
        row = number_tokens(answers[name][1])["data"]
        stored[int(row["id"])] = after[int(row["id"])]
        as_sql_holds(row, int(row["id"]))
    assert number_tokens(answers["updated"][1])["data"]["grid"] == [["1"]]


# ---------------------------------------------------------------------------------------
# SQLite: JSON kept as text (NUMERIC affinity: a bare number is kept as a number)
# ---------------------------------------------------------------------------------------

SQLITE_DDL = """
CREATE TABLE t_doc (id INTEGER PRIMARY KEY, pid INTEGER, doc JSON);
INSERT INTO t_doc VALUES (1, NULL, '{"a": 2.50, "b": 1e2, "c": [1.0E-5, "x"]}'), (2, 1, '2.50'),
    (3, 1, '12345678901234567890.5'), (4, 2, '"x"'), (5, NULL, 'true'), (6, NULL, 'null'), (7, NULL, NULL),
    (8, NULL, '[1, "x", null]'), (9, NULL, '{"a":1}'), (10, NULL, '-12345678901234567890.5e-3'),
    (11, NULL, '[ "中" ]'), (12, NULL, '["\\u4e2d"]');
"""


def same_document(*texts):
    """SQL for: the row holds one of the documents `texts`, whatever its blanks."""
    listed = ", ".join("json('%s')" % t for t in texts)
    return f"(json_valid(doc) AND json(doc) IN ({listed}))"


# SQLite compares documents as its json() writes them, blanks left out (a value as the service
# writes JSON, its characters beyond ASCII escaped or as they are), and numbers as numbers
SQLITE_CONDITIONS = {
    "=": ("doc", "=", '{"k": [1, 2.50]}', same_document('{"k": [1, 2.50]}')),
    "= other layout": ("doc", "=", '{"a": 1}', same_document('{"a": 1}')),
    "= number": ("doc", "=", "2.50", "doc = '2.50'"),
    "= bare number": ("doc", "=", "12345678901234567890.5", "doc = 12345678901234567890.5"),
    "= text": ("doc", "=", '"x"', same_document('"x"')),
    "= true": ("doc", "=", "true", same_document("true")),
    "= array": ("doc", "=", '[1, "x", null]', same_document('[1, "x", null]')),
    "= beyond ASCII": ("doc", "=", '["中"]', same_document('["中"]', '["\\u4e2d"]')),
    "= null": ("doc", "=", "null", "doc IS NULL OR doc = 'null'"),
    "!=": ("doc", "!=", '"x"', "doc IS NOT NULL AND NOT " + same_document('"x"')),
    "!= number": ("doc", "!=", "2.5", "doc <> 2.5"),
    "IN": ("doc", "IN", '[2.50, "x", true, {"k": [1, 2.50]}]',
           "doc IN ('2.50') OR " + same_document('"x"', "true", '{"k": [1, 2.50]}')),
    "IN null": ("doc", "IN", '["x", null]', same_document('"x"') + " OR doc IS NULL OR doc = 'null'"),
    "NOT_IN": ("doc", "NOT_IN", '["x", true, 2.5]',
               "doc IS NOT NULL AND doc NOT IN (2.5) AND NOT " + same_document('"x"', "true")),
}
SQLITE_ROWS = range(1, 13)


def test_sqlite_json_answers_and_conditions_match_sql(tmp_path):
    entry, schema = generate_on(tmp_path, "sqlite", SQLITE_DDL, calls="service.generator_all()")
    requests = [("made", "POST", "t_doc/create", '{"doc": {"k": [1, 2.50]}}')]
    requests += [(name, *query(field, op, literal, "t_doc")[1:])
                 for name, (field, op, literal, _) in SQLITE_CONDITIONS.items()]
    requests += [(f"read {i}", "GET", f"t_doc/read/{i}", None) for i in SQLITE_ROWS]
    requests += [("list", "POST", "t_doc/query", '{"format": "list", "size": 1000}'),
                 ("page", "POST", "t_doc/query", '{"format": "page", "page": 1, "size": 1000}'),
                 ("tree", "POST", "t_doc/query",
                  '{"format": "tree", "tree": {"field_tag": "n", "field_id": "id", "field_pid": "pid"}}')]
    sent_back = (2, 3, 4, 5, 8, 9, 11, 12)
    requests += [(f"back {i}", "POST", "t_doc/query", [f"read {i}", "doc", "="]) for i in sent_back]
    answers = serve_code(tmp_path, entry, schema, {"requests": requests}, FLOW)["answers"]
    with sqlite3.connect(tmp_path / "gen.db") as connection:
        def sql_ids(where):
            return sorted(r[0] for r in connection.execute(f"SELECT id FROM t_doc WHERE {where}"))

        expected = {name: sql_ids(where) for name, (_, _, _, where) in SQLITE_CONDITIONS.items()}
        stored = dict(connection.execute("SELECT id, doc FROM t_doc WHERE id <= 12"))
    made = json.loads(answers["made"][1])["data"]["id"]
    assert {name: ids_of(answers[name]) for name in SQLITE_CONDITIONS} == expected
    assert expected["="] == [made] and expected["= other layout"] == [9] and expected["= bare number"] == [3]
    assert expected["= beyond ASCII"] == [11, 12] and expected["= null"] == [6, 7]
    assert all(ids for ids in expected.values())
    # an answered document sent back finds its row, whoever wrote it (and its twin: 11 and 12)
    assert {i: ids_of(answers[f"back {i}"]) for i in sent_back} == \
        {2: [2], 3: [3], 4: [4], 5: [5], 8: [8], 9: [9], 11: [11, 12], 12: [11, 12]}

    def as_sql_holds(row, i):
        held = stored[i]
        if isinstance(held, str):  # text: every number as written
            assert row["doc"] == number_tokens(held), i
        elif held is None:
            assert row["doc"] is None, i
        else:  # a number SQLite keeps as one (2.50 is the REAL 2.5): that number
            assert float(row["doc"]) == held, i

    for i in SQLITE_ROWS:
        as_sql_holds(number_tokens(answers[f"read {i}"][1])["data"], i)
    assert '"doc":{"a":2.50,"b":1e2,"c":[1.0E-5,"x"]}' in answers["read 1"][1]
    for shape in ("list", "page", "tree"):
        rows = rows_in(number_tokens(answers[shape][1])["data"])
        for i in SQLITE_ROWS:
            as_sql_holds(rows[i], i)


# ---------------------------------------------------------------------------------------
# MariaDB: JSON is text to its models
# ---------------------------------------------------------------------------------------

MARIA_DDL = """
CREATE TABLE t_doc (id BIGINT PRIMARY KEY, js JSON);
INSERT INTO t_doc VALUES (1, '{"a": 2.50, "b": 1e2}'), (2, '"x"'), (3, 'true'), (4, NULL), (5, '{"a":2.50,"b":1e2}')
"""
MARIA_CONDITIONS = {
    "=": ("js", "=", json.dumps('{"a": 2.50, "b": 1e2}'), """js = '{"a": 2.50, "b": 1e2}'"""),
    "!=": ("js", "!=", json.dumps('"x"'), """js <> '"x"'"""),
    "IN": ("js", "IN", json.dumps(["true", '"x"']), """js IN ('true', '"x"')"""),
    "NOT_IN": ("js", "NOT_IN", json.dumps(["true"]), "js NOT IN ('true')"),
    "= null": ("js", "=", "null", "js IS NULL"),
}


def test_mariadb_json_text_answers_and_conditions_match_sql(tmp_path, maria_database):
    entry, schema = generate_on(tmp_path, "mariadb", MARIA_DDL, maria_database)
    requests = [(name, *query(field, op, literal, "t_doc")[1:])
                for name, (field, op, literal, _) in MARIA_CONDITIONS.items()]
    requests += [("list", "POST", "t_doc/query", '{"format": "list", "size": 1000}')]
    answers = serve_code(tmp_path, entry, schema, {"requests": requests}, FLOW)["answers"]
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database)
    try:
        with conn.cursor() as cur:
            expected = {}
            for name, (_, _, _, where) in MARIA_CONDITIONS.items():
                cur.execute(f"SELECT id FROM t_doc WHERE {where}")
                expected[name] = sorted(r[0] for r in cur.fetchall())
            cur.execute("SELECT id, js FROM t_doc")
            stored = dict(cur.fetchall())
    finally:
        conn.close()
    assert {name: ids_of(answers[name]) for name in MARIA_CONDITIONS} == expected
    assert all(ids for ids in expected.values())
    # the text as the database keeps it
    assert {int(row["id"]): row["js"] for row in json.loads(answers["list"][1])["data"]} == stored
