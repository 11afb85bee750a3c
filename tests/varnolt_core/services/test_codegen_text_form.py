"""Columns whose values have no Python form, on a package generated from PostgreSQL and from
MariaDB and served as it is: each is held as the database's own text (DbText). Rows written
by SQL hold edge values of every such type; what a read answers is SQL's `CAST(col AS TEXT)`
(MariaDB: `CAST(col AS CHAR)`), and that text goes back in an update (SQL's value stays), in a
create (the same value is stored) and in an `=` condition (the rows SQL finds with the same
literal). An `orderby` sorts as SQL does, or is refused when SQL can't order the type; values
of the wrong shape and text the type can't read are refused with nothing stored, and the
value is never quoted in the answer or the log.
"""

from __future__ import annotations

import psycopg
import pymysql
import pytest

from service_scenario import PG_DSN
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

MARK = "zq7Mark"  # in a value the type can't read: never in an answer or the log

PG_DDL = """
CREATE EXTENSION IF NOT EXISTS citext;
CREATE TYPE pt_pair AS (a POINT, b INTEGER);
CREATE DOMAIN small_range AS INT4RANGE CHECK (upper(VALUE) < 100);
CREATE TABLE f_value (id BIGINT PRIMARY KEY, b BIT(8), vb VARBIT(16), r INT4RANGE, dr DATERANGE, tr TSTZRANGE,
                      mr INT4MULTIRANGE, p POINT, bx BOX, ci CIRCLE, pg POLYGON, pa PATH, li LINE, ls LSEG, x XML,
                      q TSQUERY, iv INTERVAL, m8 MACADDR8, c CITEXT, lsn PG_LSN, snap PG_SNAPSHOT, ip INET, cd CIDR,
                      mac MACADDR, cash MONEY, bits BIT(3)[], pts POINT[], pair PT_PAIR, sr SMALL_RANGE);
INSERT INTO f_value VALUES
 (1, '10100101', '101', '[1,10)', '[2024-01-01,2024-02-01)', '[2024-01-01 00:00:00+00,2024-01-02 00:00:00+00)',
  '{[1,3),[5,7)}', '(1,2)', '(1,1),(0,0)', '<(0,0),1>', '((0,0),(1,0),(0,1))', '[(0,0),(1,1)]', '{1,-1,0}',
  '[(0,0),(1,1)]', '<a b="1"><![CDATA[x & y]]></a>', 'a & b', '1 year 2 mons 3 days 04:05:06.789',
  '08:00:2b:01:02:03:04:05', 'Mixed', '16/B374D848', '10:20:10,14,15', '10.0.0.1', '10.0.0.0/8',
  '08:00:2b:01:02:03', 10.00, '{101,000}', '{"(1,2)","(3,4)"}', '("(1,2)",1)', '[1,3)'),
 (2, '00000000', '', 'empty', 'empty', '(,)', '{}', '(-1.5,2000)', '(0,0),(0,0)', '<(1,1),0.5>', '((0,0))',
  '((0,0),(1,1),(2,0))', '{0,1,-2.5}', '[(1,1),(1,1)]', '', '!a', '-1 day', '00:00:00:00:00:00:00:00', 'MIXED', '0/0',
  '1:1:', '::1', '::/0', 'ff:ff:ff:ff:ff:ff', -0.01, '{}', '{}', '("(0,0)",2)', 'empty'),
 (3, '11111111', '1111111111111111', '[,5)', '[2024-01-01,)', '(2024-01-01 00:00:00+00,)', '{(,0],[10,)}',
  '(0,0)', '(2,0.5),(0,0)', '<(0,0),2>', '((1,1),(2,2),(3,1))', '[(0,0),(1,1),(2,2)]', '{1,1,0}', '[(0,0),(2,2)]',
  '<r/>', 'a:* | !(b <-> c)', '30 days', 'ff:ff:ff:ff:ff:ff:ff:ff', 'other', 'FFFFFFFF/FFFFFFFF', '10:10:',
  '192.168.1.5/24', '192.168.0.0/16', '00:00:00:00:00:00', 1234567.89, '{NULL,111}', '{NULL}', NULL, '[2,4)'),
 (4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
  NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
 (5, '10100101', '0', '[1,10)', 'empty', '(,)', '{[1,3),[5,7)}', '(1,2)', '(0.5,2),(0,0)', '<(0,0),1>', '((0,0))',
  '[(0,0),(1,1)]', '{1,-1,0}', '[(1,1),(1,1)]', '<r/>', 'b & a', '1 mon', '08:00:2b:01:02:03:04:05', 'mixed',
  '0/0', '1:1:', '10.0.0.1/32', '10.0.0.0/8', '08:00:2B:01:02:03', 10, '{101,000}', '{}', '("(1,2)",1)', '[1,3)');
CREATE VIEW v_value AS SELECT * FROM f_value;
"""
PG_COLUMNS = ["b", "vb", "r", "dr", "tr", "mr", "p", "bx", "ci", "pg", "pa", "li", "ls", "x", "q", "iv", "m8", "c",
              "lsn", "snap", "ip", "cd", "mac", "cash", "bits", "pts", "pair", "sr"]

MARIA_DDL = """
CREATE TABLE f_value (id BIGINT PRIMARY KEY, i4 INET4, i6 INET6, u UUID, p POINT, g GEOMETRY);
INSERT INTO f_value VALUES
 (1, '10.0.0.1', '::1', '123e4567-e89b-12d3-a456-426614174000', ST_GeomFromText('POINT(1 2)'),
  ST_GeomFromText('LINESTRING(0 0,1 1)', 4326)),
 (2, '0.0.0.0', '::ffff:10.0.0.1', '00000000-0000-0000-0000-000000000000', ST_GeomFromText('POINT(-1.5 0)'),
  ST_GeomFromText('POINT(0 0)')),
 (3, '255.255.255.255', '2001:db8::1', 'FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF', ST_GeomFromText('POINT(1 2)'),
  ST_GeomFromText('POLYGON((0 0,1 0,0 1,0 0))')),
 (4, NULL, NULL, NULL, NULL, NULL),
 (5, '10.0.0.1', '0::1', '123E4567-E89B-12D3-A456-426614174000', ST_GeomFromText('POINT(0 0)'),
  ST_GeomFromText('LINESTRING(0 0,1 1)'))
"""
MARIA_COLUMNS = ["i4", "i6", "u", "p", "g"]
# what MariaDB writes of a value: a spatial one's WKT, its reference system in front when not 0
MARIA_TEXT = {"p": "IF(ST_SRID(p) = 0, ST_AsText(p), CONCAT('SRID=', ST_SRID(p), ';', ST_AsText(p)))",
              "g": "IF(ST_SRID(g) = 0, ST_AsText(g), CONCAT('SRID=', ST_SRID(g), ';', ST_AsText(g)))"}

IDS = [1, 2, 3, 4, 5]

# Runs in the served interpreter: reads, conditions and orderings, then the writes.
FLOW = """
T = P["table"]

def ask(verb, path, body=None):
    answer = client.request(verb, f"/v1/{P['schema']}/{T}/" + path, headers=admin, json=body)
    return [answer.status_code, answer.json()]

def ids(query):
    status, answer = ask("POST", "query", dict({"format": "list", "size": 1000, "fields": ["id"]}, **query))
    return [status, [int(row["id"]) for row in answer["data"]] if status == 200 else answer.get("error")]

reads = {i: ask("GET", f"read/{i}") for i in P["ids"]}
listed = ask("POST", "query", {"format": "list", "size": 1000})
view = None
if P.get("view"):  # a view over the table: its columns are the same text
    answer = client.post(f"/v1/{P['schema']}/{P['view']}/query", headers=admin, json={"format": "list", "size": 1000})
    view = [answer.status_code, answer.json()]
equal = {}
for i, (status, answer) in reads.items():
    for column in P["columns"]:
        value = answer["data"][column] if status == 200 else None
        if value is not None:
            equal[f"{column} {i}"] = [value, ids({"conditions": [{"field": column, "op": "=", "val": value}]})]
conditions = {name: ids({"conditions": [condition]}) for name, condition in P["conditions"].items()}
orders = {column: ids({"orderby": [{"field": column, "order": "asc"}, {"field": "id", "order": "asc"}]})
          for column in P["columns"]}
emit(reads=reads, listed=listed, view=view, equal=equal, conditions=conditions, orders=orders)

refused = {}
for name, body in P["refused_writes"].items():
    refused[name] = [ask("POST", "create", body), ask("PUT", "update/1", body)]
emit(refused=refused)

# the answered text, sent back
updated = {i: ask("PUT", f"update/{i}", {k: v for k, v in answer["data"].items() if k != "id"})
           for i, (status, answer) in reads.items()}
created = {i: ask("POST", "create", {k: v for k, v in answer["data"].items() if k != "id"})
           for i, (status, answer) in reads.items()}
numbers = {name: ask("POST", "create", body) for name, body in P["number_writes"].items()}
number_conditions = {name: ids({"conditions": [condition]}) for name, condition in P["number_conditions"].items()}
emit(updated=updated, created=created, numbers=numbers, number_conditions=number_conditions)
"""


def serve(tmp_path, gen_entry, schema, params):
    """The generated package served as it is, in production mode at the level production runs
    at; the flow's observations, with the child's standard error (its log) as "_stderr"."""
    result = serve_code(tmp_path, gen_entry, schema, dict(params, table="f_value", ids=IDS), FLOW,
                        settings={"environment": {"logging_level": "ERROR"}}, whole=True)
    return dict(result.data, _stderr=result.stderr)


def c(field, op, val):
    return {"field": field, "op": op, "val": val}


# conditions beside `=` with each answered value: {name: (condition, SQL's where)}
PG_CONDITIONS = {
    # citext compares without letter case, as SQL does
    "c = mixed": (c("c", "=", "mixed"), "c = 'mixed'"),
    "c in MIXED": (c("c", "IN", ["MIXED", "nope"]), "c IN ('MIXED', 'nope')"),
    "c > m": (c("c", ">", "m"), "c > 'm'"),
    "c != MIXED": (c("c", "!=", "MIXED"), "c <> 'MIXED'"),
    "c not in": (c("c", "NOT_IN", ["OTHER"]), "c NOT IN ('OTHER')"),
    # an interval keeps its months; a number is seconds
    "iv = 1 mon": (c("iv", "=", "1 mon"), "iv = '1 mon'"),
    "iv < 0": (c("iv", "<", 0), "iv < '0'"),
    "iv >= 1 day": (c("iv", ">=", 86400), "iv >= '86400'"),
    "iv in": (c("iv", "IN", ["-1 day", "14 mons 3 days 04:05:06.789"]),
              "iv IN ('-1 day', '14 mons 3 days 04:05:06.789')"),
    # bit strings of another length are other strings: compared, not padded
    "b = short": (c("b", "=", "101"), "b = '101'"),
    "b >": (c("b", ">", "1"), "b > '1'"),
    "vb <=": (c("vb", "<=", "1"), "vb <= '1'"),
    "vb in": (c("vb", "IN", ["", "0", "101"]), "vb IN ('', '0', '101')"),
    "r = range": (c("r", "=", "[1,9]"), "r = '[1,9]'"),
    "r <": (c("r", "<", "[1,10)"), "r < '[1,10)'"),
    "mr =": (c("mr", "=", "{[1,2],[5,6]}"), "mr = '{[1,2],[5,6]}'"),
    "dr = empty": (c("dr", "=", "empty"), "dr = 'empty'"),
    # box, circle: equal and ordered by area, as SQL compares them
    "bx = area": (c("bx", "=", "(0,0),(1,1)"), "bx = '(0,0),(1,1)'"),
    "bx !=": (c("bx", "!=", "(1,1),(0,0)"), "NOT (bx = '(1,1),(0,0)')"),
    "bx <": (c("bx", "<", "(1,1),(0,0)"), "bx < '(1,1),(0,0)'"),
    "bx not in": (c("bx", "NOT_IN", ["(0,0),(0,0)"]), "NOT (bx IN ('(0,0),(0,0)'))"),
    "ci >=": (c("ci", ">=", "<(5,5),1>"), "ci >= '<(5,5),1>'"),
    "li !=": (c("li", "!=", "{1,-1,0}"), "NOT (li = '{1,-1,0}')"),
    "q =": (c("q", "=", "'b' & 'a'"), "q = '''b'' & ''a'''"),
    "ip = host": (c("ip", "=", "10.0.0.1"), "ip = '10.0.0.1'"),
    "mac = upper": (c("mac", "=", "08:00:2B:01:02:03"), "mac = '08:00:2B:01:02:03'"),
    "cash >": (c("cash", ">", "9.99"), "cash > '9.99'"),
    "m8 in": (c("m8", "IN", ["0800.2b01.0203.0405"]), "m8 IN ('0800.2b01.0203.0405')"),
    "lsn >": (c("lsn", ">", "0/1"), "lsn > '0/1'"),
    "bits =": (c("bits", "=", "{101,000}"), "bits = '{101,000}'"),
    "like": (c("iv", "LIKE", "mon"), "CAST(iv AS TEXT) LIKE '%mon%'"),
}
# comparisons the type has no operator for, as in SQL: refused
PG_REFUSED_CONDITIONS = {"p <": c("p", "<", "(1,2)"), "x >": c("x", ">", "<r/>"), "li <=": c("li", "<=", "{1,-1,0}"),
                         "pts >": c("pts", ">", "{}"), "p !=": c("p", "!=", "(1,2)"), "x in": c("x", "IN", ["<r/>"]),
                         "snap not in": c("snap", "NOT_IN", ["1:1:"]), "pts =": c("pts", "=", "{}")}
# values of no shape such a column takes, and text its type can't read
WRONG_SHAPES = {"b": True, "iv": False, "r": [1, 10], "c": {"a": 1}, "x": ["<r/>"], "p": None}
PG_BAD_TEXT = {"iv": MARK, "b": 987654321, "vb": "1" * 17, "x": "<a>" + MARK, "r": "[" + MARK, "ip": MARK + ".1",
               "q": "'" + MARK, "c": "\x00" + MARK}


def pg_params():
    shapes = {f"{column} {type(value).__name__}": {column: value} for column, value in WRONG_SHAPES.items()
              if value is not None}
    bad = {f"{column} bad": {column: value} for column, value in PG_BAD_TEXT.items()}
    conditions = {name: condition for name, (condition, _) in PG_CONDITIONS.items()}
    conditions.update(PG_REFUSED_CONDITIONS)
    for column, value in WRONG_SHAPES.items():
        if value is not None:
            conditions[f"shape {column}"] = c(column, "=", value)
            conditions[f"shape in {column}"] = c(column, "IN", ["x", value])
    conditions["shape object"] = c("iv", "!=", {"a": 1})
    return {"columns": PG_COLUMNS, "view": "v_value", "conditions": conditions, "refused_writes": dict(shapes, **bad),
            "number_writes": {"seconds": {"iv": 90061, "c": 7}, "fraction": {"iv": 1.5}},
            "number_conditions": {"iv = 90061": c("iv", "=", 90061), "iv in 1.5": c("iv", "IN", [1.5, "25:01:01"]),
                                  "c = 7": c("c", "=", 7)}}


@pytest.fixture(scope="module")
def pg_flow(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("pg_text_form")
    with scratch_database("postgresql", "vx_textform") as database:
        entry, schema = generate_on(tmp_path, "postgresql", PG_DDL, database)
        dsn = PG_DSN.replace("dbname=test", f"dbname={database}")
        before = pg_texts(dsn)
        source = (tmp_path / "out" / schema / "generate" / "entity_table" / "f_value.py").read_text()
        data = serve(tmp_path, entry, schema, pg_params())
        with psycopg.connect(dsn) as connection:
            yield {"data": data, "before": before, "after": pg_texts(dsn), "connection": connection,
                   "source": source}


def pg_texts(dsn, ids=None):
    """{id: {column: SQL's CAST(column AS TEXT)}} of the rows."""
    texts = ", ".join(f"CAST({column} AS TEXT)" for column in PG_COLUMNS)
    with psycopg.connect(dsn) as connection:
        rows = connection.execute(f"SELECT id, {texts} FROM f_value ORDER BY id").fetchall()
    return {row[0]: dict(zip(PG_COLUMNS, row[1:])) for row in rows if ids is None or row[0] in ids}


def pg_ids(connection, where, params=None):
    """The ids of the rows SQL finds (of those written by SQL), or its refusal (None)."""
    try:
        with connection.transaction():
            return [r[0] for r in connection.execute(f"SELECT id FROM f_value WHERE ({where}) AND id <= 5 ORDER BY id",
                                                     params)]
    except psycopg.errors.UndefinedFunction:
        return None


# the SQL types of PG_COLUMNS that have no `=` of their own
TYPES = {"p": "point", "pg": "polygon", "x": "xml", "snap": "pg_snapshot", "pts": "point[]", "pair": "public.pt_pair"}


def test_postgresql_columns_are_generated_as_their_catalog_types(pg_flow):
    source = pg_flow["source"]
    for column, arguments in [("b", "'bit(8)'"), ("vb", "'bit varying(16)'"), ("c", "'public.citext'"),
                              ("bits", "'bit(3)[]'"), ("pts", "'point[]'"), ("iv", "'interval'"),
                              ("snap", "'pg_snapshot'"), ("sr", "'public.small_range'"),
                              # PostgreSQL can't order a composite of a point: asked, and written
                              ("pair", "'public.pt_pair', ordered=False")]:
        # (the field lines are wrapped at commas)
        assert f"{column}: Optional[str] = Field(default=None, nullable=True, " \
               f"sa_type=_varnolt_types.DbText({arguments}))" in " ".join(source.split()), column


def test_postgresql_reads_answer_the_databases_text(pg_flow):
    data, before = pg_flow["data"], pg_flow["before"]
    for i in IDS:
        status, answer = data["reads"][str(i)]
        assert status == 200, answer
        assert {column: answer["data"][column] for column in PG_COLUMNS} == before[i], i
    # a list answers the same
    status, listed = data["listed"]
    assert status == 200 and {int(row["id"]): {k: row[k] for k in PG_COLUMNS} for row in listed["data"]} == before


def test_postgresql_a_view_answers_the_same_text(pg_flow):
    # a view's columns of such types are generated as the table's are, and answer alike
    status, listed = pg_flow["data"]["view"]
    assert status == 200 and {int(row["id"]): {k: row[k] for k in PG_COLUMNS} for row in listed["data"]} == \
        pg_flow["before"]


def test_postgresql_answered_text_sent_back_keeps_and_stores_the_value(pg_flow):
    data, connection = pg_flow["data"], pg_flow["connection"]
    assert all(status == 200 for status, _ in data["updated"].values()), data["updated"]
    # an update with the answered text leaves SQL's value as it was, every refused write too
    assert {i: pg_flow["after"][i] for i in IDS} == pg_flow["before"]
    assert all(status == 200 for status, _ in data["created"].values()), data["created"]
    for i, (status, answer) in data["created"].items():
        made = int(answer["data"]["id"])
        assert {column: answer["data"][column] for column in PG_COLUMNS} == pg_flow["before"][int(i)]
        for column in PG_COLUMNS:
            # the same value: SQL's text of it, and SQL's `=` where the type has one
            same_text = connection.execute(
                f"SELECT CAST(n.{column} AS TEXT) IS NOT DISTINCT FROM CAST(o.{column} AS TEXT)"
                " FROM f_value n, f_value o WHERE n.id = %s AND o.id = %s", (made, int(i))).fetchone()[0]
            assert same_text, (i, column)
            try:
                with connection.transaction():
                    same = connection.execute(f"SELECT n.{column} IS NOT DISTINCT FROM o.{column}"
                                              " FROM f_value n, f_value o WHERE n.id = %s AND o.id = %s",
                                              (made, int(i))).fetchone()[0]
            except psycopg.errors.UndefinedFunction:  # no `=` for the type (point, xml, snapshots)
                assert column in ("p", "pg", "x", "snap", "pts", "pair"), column
                continue
            assert same, (i, column)


def test_postgresql_equal_conditions_find_the_rows_sql_finds(pg_flow):
    data, connection = pg_flow["data"], pg_flow["connection"]
    assert len(data["equal"]) > 80
    for name, (value, (status, found)) in data["equal"].items():
        # the rows SQL finds holding the row's value
        column, i = name.split()
        expected = pg_ids(connection, f"{column} = (SELECT {column} FROM f_value WHERE id = {i})")
        if expected is None:  # SQL has no `=` for the type: refused, as SQL refuses it
            assert status == 422 and found[0]["msg"] == f"{column} 的类型 {TYPES[column]} 不能比较是否相等", name
            continue
        assert (status, found) == (200, expected), name
    # SQL's `=` finds other texts of the same value: 1 mon and 30 days, boxes of one area
    assert data["equal"]["iv 3"][1][1] == [3, 5] and data["equal"]["bx 1"][1][1] == [1, 3, 5]
    assert data["equal"]["c 1"][1][1] == [1, 2, 5]


def test_postgresql_conditions_compare_as_sql(pg_flow):
    data, connection = pg_flow["data"], pg_flow["connection"]
    for name, (_, where) in PG_CONDITIONS.items():
        assert data["conditions"][name] == [200, pg_ids(connection, where)], name
    assert data["conditions"]["c = mixed"][1] == [1, 2, 5] and data["conditions"]["b = short"][1] == []
    for name, condition in PG_REFUSED_CONDITIONS.items():
        status, (error,) = data["conditions"][name]
        assert (status, error["loc"]) == (422, ["query", "conditions"]), name
        assert error["msg"].startswith(condition["field"] + " 的类型 ") and "不能比较" in error["msg"], error
    for name, (status, errors) in data["conditions"].items():
        if name.startswith("shape"):
            assert (status, errors[0]["loc"]) == (422, ["query", "conditions"]), (name, errors)


def test_postgresql_orderby_sorts_as_sql_or_is_refused(pg_flow):
    data, connection = pg_flow["data"], pg_flow["connection"]
    refused = []
    for column in PG_COLUMNS:
        status, found = data["orders"][column]
        try:
            with connection.transaction():
                expected = [r[0] for r in connection.execute(
                    f"SELECT id FROM f_value WHERE id <= 5 ORDER BY {column}, id")]
        except psycopg.errors.UndefinedFunction:  # the database can't order the type
            assert status == 422 and found[0]["loc"] == ["query", "orderby"], (column, found)
            assert found[0]["msg"].startswith(f"{column} 的类型 ") and found[0]["msg"].endswith(" 不能排序")
            refused.append(column)
            continue
        assert (status, found) == (200, expected), column
    assert refused == ["p", "bx", "ci", "pg", "pa", "li", "ls", "x", "snap", "pts", "pair"]


def test_postgresql_wrong_shapes_and_unreadable_text_are_refused(pg_flow):
    data = pg_flow["data"]
    for name, answers in data["refused"].items():
        column = name.split()[0]
        for status, answer in answers:
            assert status == 422, (name, answer)
            if not name.endswith(" bad") or column == "c":
                # the value's shape (or a NUL) is refused naming the field
                assert answer["error"][0]["loc"] == ["body", column], (name, answer)
            text = str(answer)
            assert MARK not in text and "987654321" not in text, answer
    # nothing stored: no row beyond those SQL wrote and the flow made later
    assert set(pg_flow["after"]) - set(IDS) == {int(a["data"]["id"]) for _, a in data["created"].values()} | \
        {int(a["data"]["id"]) for _, a in data["numbers"].values()}
    log = data["_stderr"]
    assert MARK not in log and "987654321" not in log
    assert 'invalid input syntax for type interval: "***"' in log


def test_postgresql_numbers_are_their_text_in_bodies_and_conditions_alike(pg_flow):
    data = pg_flow["data"]
    (status, seconds), (status2, fraction) = data["numbers"]["seconds"], data["numbers"]["fraction"]
    assert (status, status2) == (200, 200)
    assert (seconds["data"]["iv"], seconds["data"]["c"], fraction["data"]["iv"]) == ("25:01:01", "7", "00:00:01.5")
    made = int(seconds["data"]["id"])
    assert data["number_conditions"]["iv = 90061"] == [200, [made]]
    assert data["number_conditions"]["c = 7"] == [200, [made]]
    assert data["number_conditions"]["iv in 1.5"] == [200, sorted([made, int(fraction["data"]["id"])])]


# ---------------------------------------------------------------------------------------
# MariaDB
# ---------------------------------------------------------------------------------------

MARIA_CONDITIONS = {
    "i6 = other text": (c("i6", "=", "0:0::1"), "i6 = '0:0::1'"),
    "i6 >": (c("i6", ">", "::1"), "i6 > '::1'"),
    "i4 in": (c("i4", "IN", ["10.0.0.1", "0.0.0.0"]), "i4 IN ('10.0.0.1', '0.0.0.0')"),
    "u = upper": (c("u", "=", "123E4567-E89B-12D3-A456-426614174000"), "u = '123E4567-E89B-12D3-A456-426614174000'"),
    "u not in": (c("u", "NOT_IN", ["ffffffff-ffff-ffff-ffff-ffffffffffff"]),
                 "u NOT IN ('ffffffff-ffff-ffff-ffff-ffffffffffff')"),
    "i6 like": (c("i6", "LIKE", "ffff"), "CAST(i6 AS CHAR) LIKE '%ffff%'"),
    "p = wkt": (c("p", "=", "POINT(1.0 2)"), "p = ST_GeomFromText('POINT(1 2)')"),
    "g = srid": (c("g", "=", "SRID=4326;LINESTRING(0 0,1 1)"), "g = ST_GeomFromText('LINESTRING(0 0,1 1)', 4326)"),
    "g in": (c("g", "IN", ["POINT(0 0)", "not wkt"]), "g IN (ST_GeomFromText('POINT(0 0)'))"),
    "g like": (c("g", "LIKE", "LINE"), "ST_AsText(g) LIKE '%LINE%'"),
}


def maria_params():
    conditions = {name: condition for name, (condition, _) in MARIA_CONDITIONS.items()}
    conditions.update({f"shape {column}": c(column, "=", value)
                       for column, value in (("i4", True), ("u", [1]), ("i6", {"a": 1}))})
    return {"columns": MARIA_COLUMNS, "conditions": conditions,
            "refused_writes": {"i4 bool": {"i4": True}, "u list": {"u": ["x"]}, "i6 dict": {"i6": {"a": 1}},
                               "i6 bad": {"i6": MARK}, "u bad": {"u": MARK}, "g bad": {"g": "POINT(" + MARK},
                               "p bad": {"p": "LINESTRING(0 0,1 1)"}},
            "number_writes": {}, "number_conditions": {}}


def maria_texts(database):
    texts = ", ".join(MARIA_TEXT.get(column, f"CAST({column} AS CHAR)") for column in MARIA_COLUMNS)
    connection = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=database)
    try:
        with connection.cursor() as cursor:
            cursor.execute(f"SELECT id, {texts} FROM f_value ORDER BY id")
            return {row[0]: dict(zip(MARIA_COLUMNS, row[1:])) for row in cursor.fetchall()}
    finally:
        connection.close()


def test_mariadb_columns_are_the_databases_text(tmp_path, maria_database):
    entry, schema = generate_on(tmp_path, "mariadb", MARIA_DDL, maria_database)
    before = maria_texts(maria_database)
    source = (tmp_path / "out" / schema / "generate" / "entity_table" / "f_value.py").read_text()
    for column, text in [("i4", "inet4"), ("i6", "inet6"), ("u", "uuid"), ("p", "point"),
                         ("g", "geometry")]:
        assert f"sa_type=_varnolt_types.DbText({text!r})" in source, column
    data = serve(tmp_path, entry, schema, maria_params())
    after = maria_texts(maria_database)
    connection = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database)
    try:
        with connection.cursor() as cursor:
            def found(where, params=None):
                cursor.execute(f"SELECT id FROM f_value WHERE ({where}) AND id <= 5 ORDER BY id", params)
                return [r[0] for r in cursor.fetchall()]

            # reads answer CAST(col AS CHAR), a spatial value its WKT (with its reference system)
            assert before[1]["g"] == "SRID=4326;LINESTRING(0 0,1 1)" and before[2]["p"] == "POINT(-1.5 0)"
            for i in IDS:
                status, answer = data["reads"][str(i)]
                assert status == 200 and {k: answer["data"][k] for k in MARIA_COLUMNS} == before[i], answer
            # `=` with each answered value, and the other conditions, find SQL's rows
            assert len(data["equal"]) == 20
            for name, (value, answer) in data["equal"].items():
                # the rows SQL finds holding the row's value
                column, i = name.split()
                assert answer == [200, found(f"{column} = (SELECT {column} FROM f_value WHERE id = {i})")], name
            for name, (_, where) in MARIA_CONDITIONS.items():
                assert data["conditions"][name] == [200, found(where)], name
            assert data["conditions"]["u = upper"][1] == [1, 5]
            assert data["conditions"]["g = srid"][1] == [1] and data["conditions"]["p = wkt"][1] == [1, 3]
            for column in ("i4", "u", "i6"):
                status, errors = data["conditions"][f"shape {column}"]
                assert (status, errors[0]["loc"]) == (422, ["query", "conditions"]), errors
            # every type is ordered, as SQL orders it
            for column in MARIA_COLUMNS:
                cursor.execute(f"SELECT id FROM f_value WHERE id <= 5 ORDER BY {column}, id")
                assert data["orders"][column] == [200, [r[0] for r in cursor.fetchall()]], column
            # the answered text sent back: kept by an update, stored by a create
            assert all(status == 200 for status, _ in data["updated"].values()), data["updated"]
            assert {i: after[i] for i in IDS} == before
            for i, (status, answer) in data["created"].items():
                assert status == 200, answer
                cursor.execute("SELECT " + " AND ".join(f"n.{k} <=> o.{k}" for k in MARIA_COLUMNS) +
                               " FROM f_value n, f_value o WHERE n.id = %s AND o.id = %s",
                               (int(answer["data"]["id"]), int(i)))
                assert cursor.fetchone()[0] == 1, i
    finally:
        connection.close()
    # wrong shapes and text the type can't read: refused, nothing stored, the value never shown
    for name, answers in data["refused"].items():
        for status, answer in answers:
            assert status == 422 and MARK not in str(answer), (name, answer)
            if not name.endswith(" bad"):
                assert answer["error"][0]["loc"] == ["body", name.split()[0]], answer
    assert len(after) == len(IDS) + len(data["created"])
    assert MARK not in data["_stderr"]
