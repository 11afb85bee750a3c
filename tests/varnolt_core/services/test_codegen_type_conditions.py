"""Conditions and writes on the column types a real schema holds beside numbers and texts,
on packages generated from a small schema per database and served as they are: times of day
(PostgreSQL time and timetz, MariaDB TIME, SQLite TIME), types with no Python type of their
own (PostgreSQL inet, cidr, macaddr, money, tsvector; MariaDB INET6 and YEAR), MariaDB
BIT(n) and SET, and SQLite date-times held in several written forms. The rows are stored by
SQL; every query answer is compared with hand-written SQL on the same rows (`WHERE t =
'10:11:12'`, `WHERE ip = '10.0.0.1'` ...), and every write with what SQL reads back.
"""

from __future__ import annotations

import sqlite3
from datetime import datetime

import psycopg
import pymysql
import pytest

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL
from service_scenario import PG_DSN, pg_entry, sqlite_entry
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project_on
from varnolt_core._testing.scratch_database import scratch_pg_database

# Runs in the served interpreter: the ids each named query finds (or its refusal), then the
# answers of the named writes.
FLOW = """
def ask(verb, path, body=None):
    answer = client.request(verb, f"/v1/{P['schema']}/" + path, headers=admin, json=body)
    return answer.status_code, answer.json()

found = {}
for name, (table, conditions) in P["queries"].items():
    status, answer = ask("POST", f"{table}/query", {"format": "list", "size": 1000, "fields": ["id"],
                                                    "conditions": conditions})
    if status == 200:
        found[name] = sorted(int(row["id"]) for row in answer["data"])
    else:
        found[name] = [status, answer.get("error")]
emit(found=found)
written, made = {}, {}
for name, verb, path, body in P["writes"]:
    try:
        path = path.format(**made)  # "{name}": the key of the row the write `name` made
    except KeyError:
        written[name] = ["no row to write", None]
        continue
    if body == "READ":  # the row as a read answers it, sent back to create
        status, answer = ask("GET", path)
        body = {k: v for k, v in answer["data"].items() if k != "id"}
        verb, path = "POST", path.split("/")[0] + "/create"
    status, answer = ask(verb, path, body)
    written[name] = [status, answer.get("data") if status == 200 else answer.get("error")]
    if status == 200 and verb == "POST":
        made[name] = answer["data"]["id"]
emit(written=written)
"""


def c(field, op, val):
    return {"field": field, "op": op, "val": val}


def cases(table, table_cases):
    """{name: (table, [condition])} for the served flow, {name: where} for SQL."""
    queries = {name: (table, [c(*condition)]) for name, (condition, _) in table_cases.items()}
    return queries, {name: where for name, (_, where) in table_cases.items()}


def local_offset() -> str:
    """The server's local UTC offset now (+00:00), which a time of day for timetz without
    one takes."""
    text = datetime.now().astimezone().strftime("%z")
    return text[:3] + ":" + text[3:]


# ---------------------------------------------------------------------------------------
# PostgreSQL
# ---------------------------------------------------------------------------------------

PG_DDL = """
CREATE TABLE k_value (id BIGINT PRIMARY KEY, t TIME, ttz TIMETZ, ip INET, net CIDR, mac MACADDR, cash MONEY,
                      words TSVECTOR);
INSERT INTO k_value VALUES
 (1, '10:11:12', '10:11:12+00', '10.0.0.1', '10.0.0.0/8', '08:00:2b:01:02:03', 10.00, 'a b'),
 (2, '10:11:12.5', '10:11:12+02', '10.0.0.1/24', '192.168.0.0/16', '08:00:2b:01:02:04', 10.01, 'b c'),
 (3, '23:59:59.999999', '12:11:12+02', '::1', '10.1.0.0/16', '08:00:2B:01:02:05', 9.99, 'a'),
 (4, '00:00', '08:11:12-00', '192.168.1.5', '2001:db8::/32', '00:00:00:00:00:00', 0, 'c'),
 (5, '10:11', '23:00+05:30', '10.0.0.2', '10.0.0.0/16', 'ff:ff:ff:ff:ff:ff', -1.5, ''),
 (6, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
"""


def pg_cases():
    offset = local_offset()
    table = {
        # time: a time of day in any of its forms; an offset is dropped, as PostgreSQL reads it
        "t =": (("t", "=", "10:11:12"), "t = '10:11:12'"),
        "t = minutes": (("t", "=", "10:11"), "t = '10:11'"),
        "t = fraction": (("t", "=", "10:11:12.5"), "t = '10:11:12.5'"),
        "t = offset": (("t", "=", "10:11:12+02:00"), "t = '10:11:12+02:00'"),
        "t !=": (("t", "!=", "10:11:12"), "t <> '10:11:12'"),
        "t >": (("t", ">", "10:11:12"), "t > '10:11:12'"),
        "t >=": (("t", ">=", "10:11:12.5"), "t >= '10:11:12.5'"),
        "t <": (("t", "<", "10:11:12"), "t < '10:11:12'"),
        "t <=": (("t", "<=", "23:59:59.999999"), "t <= '23:59:59.999999'"),
        "t in": (("t", "IN", ["10:11:12", "00:00", "23:59:59.999999"]), "t IN ('10:11:12', '00:00', '23:59:59.999999')"),
        "t not in": (("t", "NOT_IN", ["10:11:12", "10:11"]), "t NOT IN ('10:11:12', '10:11')"),
        # timetz: with its offset, or the server's local one
        "ttz =": (("ttz", "=", "10:11:12+02:00"), "ttz = '10:11:12+02:00'"),
        "ttz = local": (("ttz", "=", "10:11:12"), f"ttz = '10:11:12{offset}'"),
        "ttz = Z": (("ttz", "=", "08:11:12Z"), "ttz = '08:11:12+00'"),
        "ttz !=": (("ttz", "!=", "10:11:12+00:00"), "ttz <> '10:11:12+00'"),
        "ttz >": (("ttz", ">", "09:00:00+00:00"), "ttz > '09:00:00+00'"),
        "ttz >=": (("ttz", ">=", "10:11:12+02:00"), "ttz >= '10:11:12+02'"),
        "ttz <": (("ttz", "<", "10:11:12"), f"ttz < '10:11:12{offset}'"),
        "ttz <=": (("ttz", "<=", "17:30+00:00"), "ttz <= '17:30+00'"),
        "ttz in": (("ttz", "IN", ["10:11:12+02:00", "23:00:00+05:30"]), "ttz IN ('10:11:12+02', '23:00+05:30')"),
        "ttz not in": (("ttz", "NOT_IN", ["10:11:12+00:00"]), "ttz NOT IN ('10:11:12+00')"),
        # inet / cidr: an address is its /32 (/128) network
        "ip =": (("ip", "=", "10.0.0.1"), "ip = '10.0.0.1'"),
        "ip = masked": (("ip", "=", "10.0.0.1/24"), "ip = '10.0.0.1/24'"),
        "ip = v6": (("ip", "=", "0::1"), "ip = '0::1'"),
        "ip !=": (("ip", "!=", "10.0.0.1"), "ip <> '10.0.0.1'"),
        "ip >": (("ip", ">", "10.0.0.1"), "ip > '10.0.0.1'"),
        "ip >=": (("ip", ">=", "10.0.0.1/24"), "ip >= '10.0.0.1/24'"),
        "ip <": (("ip", "<", "10.0.0.2"), "ip < '10.0.0.2'"),
        "ip <=": (("ip", "<=", "::1"), "ip <= '::1'"),
        "ip in": (("ip", "IN", ["10.0.0.1", "192.168.1.5", "::1"]), "ip IN ('10.0.0.1', '192.168.1.5', '::1')"),
        "ip not in": (("ip", "NOT_IN", ["10.0.0.1", "10.0.0.2"]), "ip NOT IN ('10.0.0.1', '10.0.0.2')"),
        "ip like": (("ip", "LIKE", "10.0.0.1"), "CAST(ip AS TEXT) LIKE '%10.0.0.1%'"),
        "net =": (("net", "=", "10.0.0.0/8"), "net = '10.0.0.0/8'"),
        "net >": (("net", ">", "10.0.0.0/16"), "net > '10.0.0.0/16'"),
        "net in": (("net", "IN", ["10.1/16", "2001:db8::/32"]), "net IN ('10.1/16', '2001:db8::/32')"),
        "net not in": (("net", "NOT_IN", ["10.0.0.0/8"]), "net NOT IN ('10.0.0.0/8')"),
        # macaddr: any case, any of its written forms
        "mac =": (("mac", "=", "08:00:2B:01:02:03"), "mac = '08:00:2B:01:02:03'"),
        "mac = dashes": (("mac", "=", "08-00-2b-01-02-05"), "mac = '08-00-2b-01-02-05'"),
        "mac !=": (("mac", "!=", "08002b:010204"), "mac <> '08002b:010204'"),
        "mac >": (("mac", ">", "08:00:2B:01:02:03"), "mac > '08:00:2B:01:02:03'"),
        "mac in": (("mac", "IN", ["FF:FF:FF:FF:FF:FF", "08:00:2b:01:02:04"]),
                   "mac IN ('FF:FF:FF:FF:FF:FF', '08:00:2b:01:02:04')"),
        "mac not in": (("mac", "NOT_IN", ["00:00:00:00:00:00"]), "mac NOT IN ('00:00:00:00:00:00')"),
        # money: an amount, compared as one
        "cash =": (("cash", "=", "10.01"), "cash = '10.01'"),
        "cash = sign": (("cash", "=", "$10.00"), "cash = '$10.00'"),
        "cash !=": (("cash", "!=", "10"), "cash <> '10'"),
        "cash >": (("cash", ">", "10.00"), "cash > '10.00'"),
        "cash >=": (("cash", ">=", "9.99"), "cash >= '9.99'"),
        "cash <": (("cash", "<", "0"), "cash < '0'"),
        "cash <=": (("cash", "<=", "10.001"), "cash <= '10.001'"),
        "cash in": (("cash", "IN", ["9.99", "10", "-1.50"]), "cash IN ('9.99', '10', '-1.50')"),
        "cash not in": (("cash", "NOT_IN", ["0.00", "10.01"]), "cash NOT IN ('0.00', '10.01')"),
        # tsvector: read as a vector, whatever the order of its lexemes
        "words =": (("words", "=", "b a"), "words = 'b a'"),
        "words !=": (("words", "!=", "a"), "words <> 'a'"),
        "words >": (("words", ">", "a"), "words > 'a'"),
        "words in": (("words", "IN", ["c b", "", "z"]), "words IN ('c b', '', 'z')"),
        "words not in": (("words", "NOT_IN", ["a b"]), "words NOT IN ('a b')"),
    }
    refused = {  # values the column's type can't read: the caller's mistake
        "t bad": ("t", "=", "25:00"), "t number": ("t", "IN", [10]), "ttz bad": ("ttz", "<", "noon"),
        "ip bad": ("ip", "=", "10.0.0.256"), "ip list bad": ("ip", "IN", ["10.0.0.1", "x"]),
        "net bad": ("net", "=", "10.0.0.1/8"), "mac bad": ("mac", "!=", "08:00:2b"),
        "cash bad": ("cash", ">", "ten"), "words bad": ("words", "=", "'"),
    }
    return table, refused


def test_postgresql_time_and_own_type_conditions_match_sql(tmp_path):
    table, refused = pg_cases()
    queries, wheres = cases("k_value", table)
    queries.update({name: ("k_value", [c(*condition)]) for name, condition in refused.items()})
    with scratch_pg_database("vx_types") as database:
        url = PG_ADMIN_URL.format(database=database)
        config = project_on(tmp_path, PG_DDL, url, url.replace("+psycopg", "+asyncpg"))
        generate(tmp_path, config, "service.generator_schema('public')")
        data = serve_code(tmp_path, pg_entry("Gen", database), "public", {"queries": queries, "writes": []}, FLOW)
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}")) as connection:
            expected = {name: sorted(r[0] for r in connection.execute(f"SELECT id FROM k_value WHERE {where}"))
                        for name, where in wheres.items()}
    found = data["found"]
    assert {name: found[name] for name in table} == expected
    # the cases find rows, and not all of them: each compares something
    assert all(0 < len(ids) < 6 for name, ids in expected.items() if name not in ("ip = masked", "cash = sign")), \
        {n: ids for n, ids in expected.items() if not 0 < len(ids) < 6}
    assert expected["ip ="] == [1] and expected["mac ="] == [1] and expected["words ="] == [1]
    for name in refused:
        status, (error,) = found[name]
        assert status == 422, (name, found[name])
        if name.startswith("t"):  # not a time of day: refused before the database sees it
            assert error["loc"] == ["query", "conditions"] and error["msg"].startswith("不能将'"), error
        else:  # the database's refusal of a value its type can't read (bad data), no value quoted
            assert error["msg"] in ("值 超出列的类型或范围(SQLSTATE 22P02)", "值 超出列的类型或范围(SQLSTATE 42601)"), error


# ---------------------------------------------------------------------------------------
# MariaDB
# ---------------------------------------------------------------------------------------

MARIA_DDL = """
CREATE TABLE k_value (id BIGINT PRIMARY KEY, t TIME, t6 TIME(6), b1 BIT(1), b8 BIT(8), b64 BIT(64),
                      s SET('red','green','blue'), ip INET6, y YEAR);
INSERT INTO k_value VALUES
 (1, '10:11:12', '10:11:12.500000', 1, 165, 18446744073709551615, 'red,blue', '::1', 2024),
 (2, '10:11:00', '10:11:12', 0, 3, 0, 'blue', '::ffff:10.0.0.1', 1999),
 (3, '23:59:59', '23:59:59.999999', 0, 255, 9223372036854775808, '', '2001:db8::1', 2000),
 (4, '00:00:00', '00:00:00', 1, 0, 1, 'red,green,blue', 'fe80::1', 2155),
 (5, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
"""

MARIA_TABLE = {
    # TIME: a time of day within the day, in any of its forms (a duration beyond it is
    # tested with the answers of such columns)
    "t =": (("t", "=", "10:11:12"), "t = '10:11:12'"),
    "t = minutes": (("t", "=", "10:11"), "t = '10:11'"),
    "t !=": (("t", "!=", "10:11:12"), "t <> '10:11:12'"),
    "t >": (("t", ">", "10:11"), "t > '10:11'"),
    "t >=": (("t", ">=", "10:11:00"), "t >= '10:11:00'"),
    "t <": (("t", "<", "10:11:12"), "t < '10:11:12'"),
    "t <=": (("t", "<=", "10:11"), "t <= '10:11'"),
    "t in": (("t", "IN", ["10:11:12", "00:00", "23:59:59"]), "t IN ('10:11:12', '00:00', '23:59:59')"),
    "t not in": (("t", "NOT_IN", ["10:11:12", "10:11"]), "t NOT IN ('10:11:12', '10:11')"),
    "t6 = fraction": (("t6", "=", "10:11:12.5"), "t6 = '10:11:12.5'"),
    "t6 >": (("t6", ">", "10:11:12"), "t6 > '10:11:12'"),
    "t6 in": (("t6", "IN", ["23:59:59.999999", "10:11:12"]), "t6 IN ('23:59:59.999999', '10:11:12')"),
    # BIT(n): the number its bits make, as read
    "b1 =": (("b1", "=", 1), "b1 = 1"),
    "b1 = 0": (("b1", "=", 0), "b1 = 0"),
    "b1 !=": (("b1", "!=", 1), "b1 <> 1"),
    "b1 in": (("b1", "IN", [0]), "b1 IN (0)"),
    "b8 =": (("b8", "=", 165), "b8 = 165"),
    "b8 = text": (("b8", "=", "165"), "b8 = 165"),
    "b8 !=": (("b8", "!=", 165), "b8 <> 165"),
    "b8 >": (("b8", ">", 100), "b8 > 100"),
    "b8 >=": (("b8", ">=", 165), "b8 >= 165"),
    "b8 <": (("b8", "<", 165), "b8 < 165"),
    "b8 <=": (("b8", "<=", 3), "b8 <= 3"),
    "b8 in": (("b8", "IN", [3, 165, 7]), "b8 IN (3, 165, 7)"),
    "b8 not in": (("b8", "NOT_IN", [0, 255]), "b8 NOT IN (0, 255)"),
    "b64 =": (("b64", "=", 18446744073709551615), "b64 = 18446744073709551615"),
    "b64 >": (("b64", ">", 9223372036854775807), "b64 > 9223372036854775807"),
    "b64 in": (("b64", "IN", [1, 9223372036854775808]), "b64 IN (1, 9223372036854775808)"),
    # SET: its text, as read and as SQL compares it
    "s =": (("s", "=", "red,blue"), "s = 'red,blue'"),
    "s = none": (("s", "=", ""), "s = ''"),
    "s !=": (("s", "!=", "blue"), "s <> 'blue'"),
    "s in": (("s", "IN", ["blue", "red,green,blue"]), "s IN ('blue', 'red,green,blue')"),
    "s not in": (("s", "NOT_IN", ["red,blue"]), "s NOT IN ('red,blue')"),
    # types with no Python type of their own: compared with the text in the column's terms
    "ip =": (("ip", "=", "0::1"), "ip = '0::1'"),
    "ip in": (("ip", "IN", ["::FFFF:10.0.0.1", "fe80:0::1"]), "ip IN ('::FFFF:10.0.0.1', 'fe80:0::1')"),
    "ip >": (("ip", ">", "2001:db8::"), "ip > '2001:db8::'"),
    # YEAR: the number of its year, compared as SQL compares the number (24 is 2024)
    "y =": (("y", "=", "24"), "y = 24"),
    "y >": (("y", ">", 2000), "y > 2000"),
    "y not in": (("y", "NOT_IN", ["1999", 2155]), "y NOT IN (1999, 2155)"),
}
MARIA_REFUSED = {"t bad": ("t", "=", "10:61"), "t offset": ("t", "=", "10:11:12+02:00"),
                 "b8 beyond": ("b8", "=", 256), "b1 beyond": ("b1", "IN", [0, 2]),
                 "b8 negative": ("b8", ">", -1), "b8 fraction": ("b8", "=", 1.5)}

MARIA_WRITES = [
    ("bits", "POST", "k_value/create", {"b1": 1, "b8": 165, "b64": 18446744073709551615, "s": "red,blue"}),
    ("order", "POST", "k_value/create", {"s": "blue,RED,red", "t": "10:11"}),
    ("none", "POST", "k_value/create", {"s": ""}),
    ("sent_back", "POST", "k_value/read/1", "READ"),
    ("update", "PUT", "k_value/update/{order}", {"b8": 7, "b1": 0, "s": "green", "t6": "01:02:03.25"}),
    ("non_member", "POST", "k_value/create", {"s": "red,purple"}),
    ("empty_member", "POST", "k_value/create", {"s": "red,,blue"}),
    ("update_non_member", "PUT", "k_value/update/{order}", {"s": "Red,Green,Pink"}),
    ("bits_beyond", "POST", "k_value/create", {"b8": 256}),
    ("bit_beyond", "PUT", "k_value/update/{order}", {"b1": 2}),
]


def test_mariadb_time_bit_and_set_conditions_and_writes_match_sql(tmp_path, maria_database):
    queries, wheres = cases("k_value", MARIA_TABLE)
    queries.update({name: ("k_value", [c(*condition)]) for name, condition in MARIA_REFUSED.items()})
    url, async_url = MARIA_URL.format(db=maria_database), MARIA_ASYNC_URL.format(db=maria_database)
    config = project_on(tmp_path, MARIA_DDL, url, async_url)
    generate(tmp_path, config, f"service.generator_schema({maria_database!r})")
    data = serve_code(tmp_path, {"name": "Gen", "url": url, "async_url": async_url}, maria_database,
                      {"queries": queries, "writes": MARIA_WRITES}, FLOW)
    conn = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database)
    try:
        with conn.cursor() as cur:
            expected = {}
            for name, where in wheres.items():
                cur.execute(f"SELECT id FROM k_value WHERE ({where}) AND id <= 5")  # the rows queried
                expected[name] = sorted(r[0] for r in cur.fetchall())
            cur.execute("SELECT id, CAST(t AS CHAR), CAST(t6 AS CHAR), b1 + 0, b8 + 0, b64 + 0, s, CAST(ip AS CHAR),"
                        " y FROM k_value WHERE id > 5 ORDER BY id")
            stored = {r[0]: list(r[1:]) for r in cur.fetchall()}
    finally:
        conn.close()
    found = data["found"]
    assert {name: found[name] for name in MARIA_TABLE} == expected
    assert all(0 < len(ids) < 5 for ids in expected.values()), expected
    for name in MARIA_REFUSED:
        status, (error,) = found[name]
        assert (status, error["loc"]) == (422, ["query", "conditions"]), (name, found[name])
    assert found["b8 beyond"][1][0]["msg"] == "b8 必须在 0 到 255 之间"

    written = data["written"]
    answers = {name: answer for name, (status, answer) in written.items() if status == 200}
    assert sorted(answers) == ["bits", "none", "order", "sent_back", "update"], written
    row = {name: stored[int(answers[name]["id"])] for name in ("bits", "none", "order", "sent_back")}
    assert len(stored) == 4  # nothing of the refused writes
    # stored as those numbers, and answered as stored
    assert row["bits"][2:6] == [1, 165, 18446744073709551615, "red,blue"]
    assert [answers["bits"][k] for k in ("b1", "b8", "b64", "s")] == [1, 165, 18446744073709551615, "red,blue"]
    # members in any order and letter case, as MariaDB takes them; the answer is what it stored
    assert row["none"][5] == "" and answers["none"]["s"] == ""
    assert answers["order"]["s"] == "red,blue" and answers["order"]["t"] == "10:11:00"
    assert row["order"] == ["10:11:00", "01:02:03.250000", 0, 7, None, "green", None, None]  # as updated
    assert [answers["update"][k] for k in ("b1", "b8", "s", "t6")] == [0, 7, "green", "01:02:03.250000"]
    # row 1 as read, sent back to create, is stored as it was
    assert row["sent_back"] == ["10:11:12", "10:11:12.500000", 1, 165, 18446744073709551615, "red,blue", "::1",
                                2024]
    for name, field in (("non_member", "s"), ("empty_member", "s"), ("update_non_member", "s"),
                        ("bits_beyond", "b8"), ("bit_beyond", "b1")):
        status, error = written[name]
        assert (status, error[0]["loc"]) == (422, ["body", field]), (name, written[name])
    assert written["non_member"][1][0]["msg"] == "s 只能是这些成员的组合（以逗号分隔）: red, green, blue"
    assert written["bits_beyond"][1][0]["msg"] == "b8 必须在 0 到 255 之间"


# ---------------------------------------------------------------------------------------
# SQLite
# ---------------------------------------------------------------------------------------

SQLITE_DDL = """
CREATE TABLE k_when (id INTEGER PRIMARY KEY, at DATETIME, t TIME);
INSERT INTO k_when VALUES
 (1, '2030-05-05 10:00:00', '10:11:12.000000'),
 (2, '2030-05-05T10:00', '10:11:12'),
 (3, '2030-05-05 10:00', '10:11'),
 (4, '2030-05-05T10:00:00.000', '10:11:00'),
 (5, '2030-05-05T10:00:00Z', '10:11:12.5'),
 (6, '2030-05-05', '23:00'),
 (7, '2030-05-05T10:00:01', '09:59:59.999'),
 (8, '2030-05-05 09:59:59.999', '00:00'),
 (9, '2030-05-06T00:00', NULL),
 (10, '2030-05-05T12:00:00+02:00', '10:11:12.500'),
 (11, NULL, '23:59:59');
"""

SQLITE_TABLE = {
    # date-times compare as instants: SQLite's own reading of each text (UTC here, as the
    # server's local time in the tests)
    "at =": (("at", "=", "2030-05-05T10:00:00"), "julianday(at) = julianday('2030-05-05 10:00:00')"),
    "at = minutes": (("at", "=", "2030-05-05 10:00"), "julianday(at) = julianday('2030-05-05 10:00')"),
    "at !=": (("at", "!=", "2030-05-05T10:00"), "julianday(at) <> julianday('2030-05-05 10:00')"),
    "at >": (("at", ">", "2030-05-05T10:00"), "julianday(at) > julianday('2030-05-05 10:00')"),
    "at >=": (("at", ">=", "2030-05-05T10:00:01"), "julianday(at) >= julianday('2030-05-05 10:00:01')"),
    "at <": (("at", "<", "2030-05-05 10:00"), "julianday(at) < julianday('2030-05-05 10:00')"),
    "at <=": (("at", "<=", "2030-05-05T09:59:59.999"), "julianday(at) <= julianday('2030-05-05 09:59:59.999')"),
    "at in": (("at", "IN", ["2030-05-05T10:00", "2030-05-06"]),
              "julianday(at) IN (julianday('2030-05-05 10:00'), julianday('2030-05-06'))"),
    "at not in": (("at", "NOT_IN", ["2030-05-05T10:00:00", "2030-05-05"]),
                  "julianday(at) NOT IN (julianday('2030-05-05 10:00'), julianday('2030-05-05'))"),
    "at = offset": (("at", "=", "2030-05-05T12:00:00+02:00"), "julianday(at) = julianday('2030-05-05T10:00:00Z')"),
    # times of day likewise, whatever their text
    "t =": (("t", "=", "10:11:12"), "julianday('2000-01-01 ' || t) = julianday('2000-01-01 10:11:12')"),
    "t = minutes": (("t", "=", "10:11"), "julianday('2000-01-01 ' || t) = julianday('2000-01-01 10:11')"),
    "t !=": (("t", "!=", "10:11:12"), "julianday('2000-01-01 ' || t) <> julianday('2000-01-01 10:11:12')"),
    "t >": (("t", ">", "10:11:12"), "julianday('2000-01-01 ' || t) > julianday('2000-01-01 10:11:12')"),
    "t <=": (("t", "<=", "10:11"), "julianday('2000-01-01 ' || t) <= julianday('2000-01-01 10:11')"),
    "t in": (("t", "IN", ["10:11:12.5", "23:00"]),
             "julianday('2000-01-01 ' || t) IN (julianday('2000-01-01 10:11:12.5'), julianday('2000-01-01 23:00'))"),
    "t not in": (("t", "NOT_IN", ["10:11:12"]),
                 "julianday('2000-01-01 ' || t) NOT IN (julianday('2000-01-01 10:11:12'))"),
}


def test_sqlite_date_times_and_times_compare_by_their_instants_in_every_form(tmp_path, monkeypatch):
    monkeypatch.setenv("TZ", "UTC")  # the served process's local time, as SQLite's own functions read
    queries, wheres = cases("k_when", SQLITE_TABLE)
    config = project_on(tmp_path, SQLITE_DDL)
    generate(tmp_path, config, "service.generator_schema('')")
    data = serve_code(tmp_path, sqlite_entry("Gen", tmp_path / "gen.db"), "demo",
                      {"queries": queries, "writes": []}, FLOW)
    with sqlite3.connect(tmp_path / "gen.db") as connection:
        expected = {name: sorted(r[0] for r in connection.execute(f"SELECT id FROM k_when WHERE {where}"))
                    for name, where in wheres.items()}
    assert data["found"] == expected
    assert all(0 < len(ids) < 10 for ids in expected.values()), expected
    # the rows written without seconds (2, 3), or with a Z (5), are the instant 10:00
    assert {1, 2, 3, 4, 5, 10} == set(expected["at ="]) and not {2, 3, 5} & set(expected["at not in"])
