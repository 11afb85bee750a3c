"""How condition and body values are taken, on packages generated from PostgreSQL, MariaDB and
SQLite schemas and served as they are; every query answer is compared with SQL on the same
rows, with the same literal.

- A decimal condition is compared as written, never rounded to its column's scale.
- A nonzero number a float column would keep as 0 is refused, in a body and in a condition.
- A value of a shape its column can't take is refused 422 naming the field, never a 500,
  and nothing is stored; a SQLite column without a type compares numbers as numbers.
- MariaDB's YEAR is an integer: 0 is the year 0000, as SQL's `y = 0`.
- On MariaDB, a text its column's character set can't hold is a value no row holds.
- A refusal quotes at most 100 characters of what the caller sent.
"""

from __future__ import annotations

import json
import sqlite3

import psycopg
import pymysql

from service_scenario import PG_DSN
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_pg_database

# Runs in the served interpreter: the ids each query finds (or its status and error), then
# each write's status and data (or error), every body and condition sent as JSON text, as
# written (1e-400 stays 1e-400).
FLOW = """
import json

def send(verb, path, text=None):
    # @LONG@ and @HUGE@ stand for 100,000 and 1,000,000 characters, made here
    def expand(part):
        return part if part is None else part.replace("@LONG@", "7" * 100_000).replace("@HUGE@", "8" * 1_000_000)

    headers = dict(admin, **{"content-type": "application/json"})
    answer = client.request(verb, f"/v1/{P['schema']}/" + expand(path), headers=headers, content=expand(text))
    return answer.status_code, answer.text

found = {}
for name, table, conditions in P["queries"]:
    status, text = send("POST", f"{table}/query",
                        '{"format": "list", "size": 1000, "fields": ["id"], "conditions": %s}' % conditions)
    body = json.loads(text)
    found[name] = sorted(int(row["id"]) for row in body["data"]) if status == 200 else [status, body.get("error")]
written = {}
for name, verb, path, text in P["writes"]:
    status, answer = send(verb, path, text)
    body = json.loads(answer)
    written[name] = [status, body.get("data") if status == 200 else body.get("error"), len(answer)]
emit(found=found, written=written)
"""


def serve(tmp_path, entry, schema, queries=(), writes=()):
    """The served package's answers to `queries` ((name, table, conditions as JSON text)) and
    `writes` ((name, verb, path, body as JSON text)), and the run (its log on stderr)."""
    result = serve_code(tmp_path, entry, schema, {"queries": list(queries), "writes": list(writes)}, FLOW, whole=True)
    return result.data, result


def condition(field, op, literal):
    """One condition as JSON text, its value the JSON text `literal`."""
    return '[{"field": "%s", "op": "%s", "val": %s}]' % (field, op, literal)


def table_queries(table, cases):
    """(name, table, conditions) of each case {name: (field, op, literal, where)}."""
    return [(name, table, condition(field, op, literal)) for name, (field, op, literal, _) in cases.items()]


def assert_refused(found, names, field):
    """Each query of `names` is a 422 of the conditions naming `field`."""
    for name in names:
        status, errors = found[name]
        assert status == 422 and errors[0]["loc"] == ["query", "conditions"], (name, found[name])
        assert field in errors[0]["msg"], (name, errors)


def assert_written(written, expected):
    """{name: 200 or the refused field}: a 422 names the field in the body."""
    for name, outcome in expected.items():
        status, data, _ = written[name]
        if outcome == 200:
            assert status == 200, (name, written[name])
        else:
            assert (status, data[0]["loc"]) == (422, ["body", outcome]), (name, written[name])


# ---- decimals and floats, on every database ------------------------------------------------

# A numeric(10,2) column `d` holding 0.00, 0.50, 5.00, -0.50 and NULL: name -> (field, op,
# the value as JSON text, the same condition in SQL).
DECIMALS = {
    "= 4.995": ("d", "=", "4.995", "d = 4.995"),
    "= 5": ("d", "=", "5", "d = 5"),
    "= 5.000": ("d", "=", "5.000", "d = 5.000"),
    "= text": ("d", "=", '"0.50"', "d = 0.50"),
    "!= 4.995": ("d", "!=", "4.995", "d <> 4.995"),
    "> 0.49999": ("d", ">", "0.49999", "d > 0.49999"),
    ">= 0.495": ("d", ">=", "0.495", "d >= 0.495"),
    "< 0.001": ("d", "<", "0.001", "d < 0.001"),
    "<= -0.004": ("d", "<=", "-0.004", "d <= -0.004"),
    "< beyond precision": ("d", "<", "1e40", "d < 1e40"),
    "= beyond precision": ("d", "=", "123456789012", "d = 123456789012"),
    "IN": ("d", "IN", "[4.995, 0.001, 0.5]", "d IN (4.995, 0.001, 0.5)"),
    "NOT_IN": ("d", "NOT_IN", "[4.995, 0.5, -0.504]", "d NOT IN (4.995, 0.5, -0.504)"),
    # a float column compares with 0 in any form
    "g = 0e5": ("g", "=", "0e5", "g = 0"),
    "g > -0.0": ("g", ">", "-0.0", "g > 0"),
}
# conditions refused: a nonzero number a float column would keep as 0
FLOAT_REFUSALS = {"g = 1e-400": ("g", "=", "1e-400"), "g IN 1e-400": ("g", "IN", '[0, "-1e-400"]'),
                  "f = 1e-50": ("f", "=", "1e-50"), "f > 1e-400": ("f", ">", "1e-400")}
FLOAT_WRITES = [
    ("g 1e-400", "POST", "t_num/create", '{"g": 1e-400}'),
    ("g text 1e-400", "POST", "t_num/create", '{"g": "-1e-400"}'),
    ("f 1e-50", "POST", "t_num/create", '{"f": 1e-50}'),
    ("g 0", "POST", "t_num/create", '{"g": 0e5, "f": -0.0}'),
    ("d rounded", "POST", "t_num/create", '{"d": 4.995}'),
    ("g update 1e-400", "PUT", "t_num/update/1", '{"g": 1e-400}'),
]
FLOAT_OUTCOMES = {"g 1e-400": "g", "g text 1e-400": "g", "f 1e-50": "f", "g 0": 200, "d rounded": 200,
                  "g update 1e-400": "g"}
NUM_ROWS = "(1, 0.00, 1, 1), (2, 0.50, 0, 0), (3, 5.00, 2.5, 2.5), (4, -0.50, NULL, NULL), (5, NULL, NULL, NULL)"


def check_numbers(data, sql_ids, stored, single=True):
    """The decimal and float cases against SQL (`sql_ids(where)`); `single`: the column `f`
    holds 4-byte floats (not SQLite's REAL), which keep 1e-50 as 0."""
    found, written = data["found"], data["written"]
    for name, (_, _, _, where) in DECIMALS.items():
        assert found[name] == sql_ids(f"({where}) AND id <= 5"), name  # the rows queried
    # the cases compare something: not every row, not none
    assert found["= 4.995"] == [] and found["> 0.49999"] == [2, 3] and found["< 0.001"] == [1, 4]
    for name, (field, _, _) in FLOAT_REFUSALS.items():
        if single or name != "f = 1e-50":
            assert_refused(found, [name], field)
    assert_written(written, {k: v for k, v in FLOAT_OUTCOMES.items() if single or k != "f 1e-50"})
    # a body decimal is still rounded to the scale; the refused writes stored nothing
    assert written["d rounded"][1]["d"] == "5.00"
    assert written["g 0"][1]["g"] == 0 and written["g 0"][1]["f"] == 0
    assert stored == 7 and sql_ids("g = 1") == [1]


def test_postgresql_decimals_and_floats_compare_as_sql(tmp_path):
    ddl = f"""
    CREATE TABLE t_num (id BIGINT PRIMARY KEY, d NUMERIC(10, 2), g DOUBLE PRECISION, f REAL, u UUID);
    INSERT INTO t_num (id, d, g, f) VALUES {NUM_ROWS};
    UPDATE t_num SET u = 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11' WHERE id = 1
    """
    shapes = {  # a uuid is given as text: nothing else is one
        "u list": ("u", "IN", "[[1]]"), "u object": ("u", "=", '{"a": 1}'), "u true": ("u", "=", "true"),
        "u number": ("u", "IN", '["a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", 1]'), "u decimal": ("u", "!=", "1.5"),
    }
    queries = table_queries("t_num", DECIMALS)
    queries += [(name, "t_num", condition(*c)) for name, c in {**FLOAT_REFUSALS, **shapes}.items()]
    queries.append(("u =", "t_num", condition("u", "=", '"A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"')))
    with scratch_pg_database("vx_values") as database:
        entry, schema = generate_on(tmp_path, "postgresql", ddl, database)
        data, _ = serve(tmp_path, entry, schema, queries, FLOAT_WRITES)
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}")) as connection:
            def sql_ids(where):
                return sorted(r[0] for r in connection.execute(f"SELECT id FROM t_num WHERE {where}"))

            stored = connection.execute("SELECT count(*) FROM t_num").fetchone()[0]
            check_numbers(data, sql_ids, stored)
    assert_refused(data["found"], shapes, "'u'")
    assert data["found"]["u ="] == [1]


def test_sqlite_decimals_floats_and_columns_without_a_type_compare_as_sql(tmp_path):
    ddl = f"""
    CREATE TABLE t_num (id INTEGER PRIMARY KEY, d NUMERIC(10, 2), g REAL, f REAL, x);
    INSERT INTO t_num (id, d, g, f) VALUES {NUM_ROWS};
    UPDATE t_num SET x = CASE id WHEN 1 THEN 'a' WHEN 2 THEN 2 WHEN 3 THEN 2.5 WHEN 4 THEN '2' END;
    """
    # SQLite's REAL holds doubles: 1e-50 is one
    cases = {**DECIMALS, "f = 1e-50": ("f", "=", "1e-50", "f = 1e-50")}
    refused = {k: v for k, v in FLOAT_REFUSALS.items() if k != "f = 1e-50"}
    # a column without a type: a number compared as a number, a text as a text, as SQL does
    untyped = {
        "x = 2": ("x", "=", "2", "x = 2"), "x = '2'": ("x", "=", '"2"', "x = '2'"),
        "x = 2.5": ("x", "=", "2.5", "x = 2.5"), "x = 2.0": ("x", "=", "2.0", "x = 2.0"),
        "x != 2": ("x", "!=", "2", "x <> 2"), "x > 2": ("x", ">", "2", "x > 2"),
        "x >= 2.5": ("x", ">=", "2.5", "x >= 2.5"), "x < 'b'": ("x", "<", '"b"', "x < 'b'"),
        "x <= 2": ("x", "<=", "2", "x <= 2"),
        "x IN": ("x", "IN", '[2, "a"]', "x IN (2, 'a')"), "x NOT_IN": ("x", "NOT_IN", '[2.5, "2"]', "x NOT IN (2.5, '2')"),
        "x = true": ("x", "=", "true", "x = true"),
    }
    shapes = {"x object": ("x", "=", '{"a": 1}'), "x list in list": ("x", "IN", '[2, [1]]'),
              "x object in list": ("x", "NOT_IN", '[{}]')}
    queries = table_queries("t_num", {**cases, **untyped})
    queries += [(name, "t_num", condition(*c)) for name, c in {**refused, **shapes}.items()]
    writes = [w for w in FLOAT_WRITES if w[0] != "f 1e-50"] + [
        ("x list", "POST", "t_num/create", '{"x": [1]}'), ("x object", "POST", "t_num/create", '{"x": {"a": 1}}'),
        ("x update list", "PUT", "t_num/update/1", '{"x": [1, 2]}'),
        ("x 2.5", "POST", "t_num/create", '{"x": 2.5}'), ("x wide", "POST", "t_num/create", '{"x": 99999999999999999999}'),
        ("x true", "POST", "t_num/create", '{"x": true}'), ("x text", "POST", "t_num/create", '{"x": "2.5"}'),
    ]
    entry, schema = generate_on(tmp_path, "sqlite", ddl)
    data, _ = serve(tmp_path, entry, schema, queries, writes)
    with sqlite3.connect(tmp_path / "gen.db") as connection:
        def sql_ids(where):
            return sorted(r[0] for r in connection.execute(f"SELECT id FROM t_num WHERE {where}"))

        stored = {data["written"][name][1]["id"]: name for name in ("x 2.5", "x wide", "x true", "x text")}
        kept = {stored[i]: [value, kind] for i, value, kind in connection.execute(
            f"SELECT id, x, typeof(x) FROM t_num WHERE id IN ({', '.join(map(str, stored))})")}
        check_numbers(data, sql_ids, len(sql_ids("1 = 1")) - 4, single=False)
        for name, (_, _, _, where) in untyped.items():
            assert data["found"][name] == sql_ids(f"({where}) AND id <= 5"), name
        assert data["found"]["f = 1e-50"] == sql_ids("f = 1e-50 AND id <= 5")
        assert sql_ids("x IS NULL AND id = 1") == []  # the refused update left it
    assert data["found"]["x = 2"] == [2] and data["found"]["x = '2'"] == [4]
    assert_refused(data["found"], shapes, "x")
    assert_written(data["written"], {"x list": "x", "x object": "x", "x update list": "x", "x 2.5": 200,
                                     "x wide": 200, "x true": 200, "x text": 200})
    assert data["written"]["x list"][1][0]["msg"] == "x 只能是文本、数字或布尔值"
    # stored as SQLite stores the same literal
    assert kept == {"x 2.5": [2.5, "real"], "x wide": [1e20, "real"], "x true": [1, "integer"],
                    "x text": ["2.5", "text"]}


# ---- MariaDB: decimals, floats, YEAR, shapes and character sets ---------------------------

MARIA_DDL = f"""
CREATE TABLE t_num (id BIGINT PRIMARY KEY, d DECIMAL(10, 2), g DOUBLE, f FLOAT);
INSERT INTO t_num (id, d, g, f) VALUES {NUM_ROWS};
CREATE TABLE t_kinds (id BIGINT PRIMARY KEY, y YEAR, u UUID, i4 INET4, i6 INET6,
                      l VARCHAR(20) CHARACTER SET latin1, m VARCHAR(20) CHARACTER SET utf8mb3);
INSERT INTO t_kinds VALUES (1, 0, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '10.0.0.1', '::1', 'abc', 'abc'),
                           (2, 2000, NULL, NULL, NULL, 'é', '中'), (3, 2001, NULL, NULL, NULL, NULL, NULL),
                           (4, 1999, NULL, NULL, NULL, '€', 'x'), (9, 2002, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE t_code (code VARCHAR(20) CHARACTER SET latin1 PRIMARY KEY, note VARCHAR(20));
INSERT INTO t_code VALUES ('abc', 'a'), ('é', 'e')
"""

YEARS = {  # YEAR: the number of its year, as SQL compares the number
    "y = 0": ("y", "=", "0", "y = 0"), "y = 2000": ("y", "=", "2000", "y = 2000"),
    "y = 1.0": ("y", "=", "1.0", "y = 1"), "y = text 0": ("y", "=", '"0"', "y = 0"),
    "y != 0": ("y", "!=", "0", "y <> 0"), "y > 0": ("y", ">", "0", "y > 0"), "y >= 2000": ("y", ">=", "2000", "y >= 2000"),
    "y < 2000": ("y", "<", "2000", "y < 2000"), "y <= 1999": ("y", "<=", "1999", "y <= 1999"),
    "y IN": ("y", "IN", "[0, 1999]", "y IN (0, 1999)"), "y NOT_IN": ("y", "NOT_IN", "[0, 2001]", "y NOT IN (0, 2001)"),
}
CHARSETS = {  # '中' no latin1 column holds, an emoji no utf8mb3 column: a value no row holds
    "l = 中": ("l", "=", '"中"', "FALSE"), "l != 中": ("l", "!=", '"中"', "l IS NOT NULL"),
    "l IN": ("l", "IN", '["中", "abc"]', "l IN ('abc')"), "l IN none": ("l", "IN", '["中"]', "FALSE"),
    "l NOT_IN": ("l", "NOT_IN", '["中"]', "l IS NOT NULL"),
    "l NOT_IN with": ("l", "NOT_IN", '["中", "abc"]', "l NOT IN ('abc')"),
    "l LIKE": ("l", "LIKE", '"中"', "FALSE"), "l ILIKE": ("l", "ILIKE", '"b中"', "FALSE"),
    "l >": ("l", ">", '"中"', "FALSE"), "l <=": ("l", "<=", '"a中"', "FALSE"),
    # what the column holds is compared as SQL compares it
    "l = é": ("l", "=", '"é"', "l = 'é'"), "l = €": ("l", "=", '"€"', "l = '€'"), "l > é": ("l", ">", '"a"', "l > 'a'"),
    "m = emoji": ("m", "=", '"😀"', "FALSE"), "m != emoji": ("m", "!=", '"😀"', "m IS NOT NULL"),
    "m = 中": ("m", "=", '"中"', "m = '中'"),
}
YEAR_REFUSED = {"y 1.5": ("y", "=", "1.5"), "y true": ("y", "IN", "[0, true]"), "y list": ("y", "IN", "[[0]]"),
                "y 3000": ("y", ">", "3000")}
UUID_REFUSED = {"u list": ("u", "IN", "[[1]]"), "u object": ("u", "=", '{"a": 1}'), "u true": ("u", "=", "true")}
# a number stands for its text, which no UUID is: no row, as SQL's u = '1'
UUID_NUMBERS = {"u number": ("u", "=", "1"), "u decimal": ("u", "IN", "[1.5]")}
KIND_WRITES = [
    ("y 0", "POST", "t_kinds/create", '{"y": 0}'), ("y 1.0", "POST", "t_kinds/create", '{"y": 1.0}'),
    ("y 24", "POST", "t_kinds/create", '{"y": "24"}'),
    ("y 1.5", "POST", "t_kinds/create", '{"y": 1.5}'), ("y true", "POST", "t_kinds/create", '{"y": true}'),
    ("y 3000", "POST", "t_kinds/create", '{"y": 3000}'), ("y update 1.5", "PUT", "t_kinds/update/9", '{"y": 1.5}'),
    ("y update 0", "PUT", "t_kinds/update/9", '{"y": 0}'),
    ("y list", "POST", "t_kinds/create", '{"y": [2000]}'), ("y object", "POST", "t_kinds/create", '{"y": {"a": 1}}'),
    ("i4 list", "POST", "t_kinds/create", '{"i4": ["10.0.0.1"]}'), ("i4 object", "POST", "t_kinds/create", '{"i4": {}}'),
    ("i6 list", "POST", "t_kinds/create", '{"i6": [1]}'), ("i6 object", "POST", "t_kinds/create", '{"i6": {"a": 1}}'),
    ("u list", "POST", "t_kinds/create", '{"u": [1]}'), ("l 中", "POST", "t_kinds/create", '{"l": "中"}'),
    ("read 0000", "GET", "t_kinds/read/1", None),
    ("key 中", "GET", "t_code/read/中", None), ("key update 中", "PUT", "t_code/update/中", '{"note": "z"}'),
    ("key é", "GET", "t_code/read/é", None),
]
KIND_OUTCOMES = {"y 0": 200, "y 1.0": 200, "y 24": 200, "y 1.5": "y", "y true": "y", "y 3000": "y",
                 "y update 1.5": "y", "y update 0": 200, "y list": "y", "y object": "y", "i4 list": "i4",
                 "i4 object": "i4", "i6 list": "i6", "i6 object": "i6", "u list": "u", "l 中": "l"}


def test_mariadb_numbers_years_shapes_and_character_sets_compare_as_sql(tmp_path, maria_database):
    entry, schema = generate_on(tmp_path, "mariadb", MARIA_DDL, maria_database)
    source = (tmp_path / "out" / schema / "generate" / "entity_table" / "t_kinds.py").read_text("utf-8")
    assert "y: Optional[int] = Field(default=None, nullable=True, sa_type=_sa_mysql.YEAR())" in source
    queries = table_queries("t_num", DECIMALS) + table_queries("t_kinds", {**YEARS, **CHARSETS})
    queries += [(name, "t_num", condition(*c)) for name, c in FLOAT_REFUSALS.items()]
    queries += [(name, "t_kinds", condition(*c)) for name, c in {**YEAR_REFUSED, **UUID_REFUSED, **UUID_NUMBERS}.items()]
    data, _ = serve(tmp_path, entry, schema, queries, FLOAT_WRITES + KIND_WRITES)
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database)
    try:
        with conn.cursor() as cur:
            def ids(table, where):
                cur.execute(f"SELECT id FROM {table} WHERE {where}")
                return sorted(r[0] for r in cur.fetchall())

            cur.execute("SELECT count(*) FROM t_num")
            check_numbers(data, lambda where: ids("t_num", where), cur.fetchone()[0])
            found = data["found"]
            for name, (_, _, _, where) in {**YEARS, **CHARSETS}.items():  # on rows 1 to 4 (9 is updated)
                assert [i for i in found[name] if i <= 4] == ids("t_kinds", f"({where}) AND id <= 4"), name
            cur.execute("SELECT id, y FROM t_kinds WHERE id > 4 ORDER BY id")
            years = dict(cur.fetchall())
            cur.execute("SELECT count(*) FROM t_kinds")
            kinds = cur.fetchone()[0]
            cur.execute("SELECT note FROM t_code ORDER BY code")
            notes = [r[0] for r in cur.fetchall()]
    finally:
        conn.close()
    # 0 is the year 0000, as SQL's y = 0; '0' would be 2000
    assert found["y = 0"] == [1] and found["y = text 0"] == [1] and found["y = 1.0"] == [3]
    assert found["l = 中"] == [] and found["l != 中"] == [1, 2, 4] and found["l IN"] == [1]
    assert_refused(found, YEAR_REFUSED, "y")
    assert_refused(found, UUID_REFUSED, "'u'")
    assert {name: found[name] for name in UUID_NUMBERS} == {name: [] for name in UUID_NUMBERS}
    written = data["written"]
    assert_written(written, KIND_OUTCOMES)
    made = {name: int(written[name][1]["id"]) for name in ("y 0", "y 1.0", "y 24")}
    assert {name: years[i] for name, i in made.items()} == {"y 0": 0, "y 1.0": 2001, "y 24": 2024}
    assert years[9] == 0 and written["y update 0"][1]["y"] == 0  # updated to 0000
    assert kinds == 5 + 3  # nothing of the refused creates
    assert written["read 0000"][1]["y"] == 0
    # a text key no row of its latin1 column can hold is not found; one it holds is
    assert [written[name][0] for name in ("key 中", "key update 中", "key é")] == [404, 404, 200]
    assert notes == ["a", "e"]


# ---- refusals quote at most 100 characters of what the caller sent --------------------------

def test_refusals_quote_at_most_100_characters_of_the_callers_value(tmp_path):
    ddl = """
    CREATE TABLE t_long (id INTEGER PRIMARY KEY, n INTEGER, b BOOLEAN, at DATE);
    CREATE TABLE t_code (code VARCHAR(20) PRIMARY KEY, note VARCHAR(20));
    INSERT INTO t_long VALUES (1, 1, 1, '2024-01-01');
    """
    long, huge = "@LONG@", "@HUGE@"  # 100,000 and 1,000,000 characters (FLOW)
    queries = [
        ("int value", "t_long", condition("n", "=", json.dumps("x" + long))),
        ("int value 1 MB", "t_long", condition("n", "IN", json.dumps([1, "y" + huge]))),
        ("bool value", "t_long", condition("b", "=", json.dumps("z" + long))),
        ("date value", "t_long", condition("at", ">", json.dumps("w" + long))),
        ("list value", "t_long", condition("n", "IN", json.dumps([["v" + long]]))),
        ("field", "t_long", condition("q" + long, "=", "1")),
        ("operator", "t_long", condition("n", "o" + long, "1")),
        ("group type", "t_long", '[{"type": "%s", "conditions": []}]' % ("t" + long)),
    ]
    writes = [
        ("body int", "POST", "t_long/create", json.dumps({"n": "u" + long})),
        ("body date", "POST", "t_long/create", json.dumps({"at": "s" + huge})),
        ("key", "GET", "t_code/read/" + "k" * 3000, None),
        ("fields", "POST", "t_long/query", json.dumps({"format": "list", "fields": ["a b c " + long]})),
    ]
    entry, schema = generate_on(tmp_path, "sqlite", ddl)
    data, result = serve(tmp_path, entry, schema, queries, writes)
    for name, _, _ in queries:
        status, errors = data["found"][name]
        text = json.dumps(errors, ensure_ascii=False)
        assert status == 422 and len(text) < 600, (name, text[:300])
    # the value quoted, cut to its first 100 characters, then "…"
    assert data["found"]["int value"][1][0]["msg"] == f"不能将'x{'7' * 99}…'(type str)转换为'n'type int"
    assert data["found"]["field"][1][0]["msg"] == f"TLong中没有'q{'7' * 99}…'字段"
    assert data["found"]["operator"][1][0]["msg"] == f"不支持运算符: O{'7' * 99}…"
    for name, _, _, _ in writes:
        status, _, length = data["written"][name]
        assert status in (404, 422) and length < 800, (name, data["written"][name])
    # and no log line carries more of it
    for run_of in ("7" * 101, "8" * 101, "k" * 101):
        assert run_of not in result.stderr
