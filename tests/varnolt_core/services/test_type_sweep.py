"""A sweep over every column type of each database: one generated table per type, its rows
written by SQL (edge values, and values of another type where the database lets a column
hold them), served as generated and compared with SQL on the same rows.

Per table and row, what a read answers must be what every answer says (list and page,
`fields` selections), and must go back as it came: as an update (SQL's value unchanged), as
a create (the same value stored), as an `=` condition (the rows SQL finds for the row's
value). An update of another column leaves the value as it is. `orderby` sorts as SQL sorts,
or is 422 where SQL itself can't order the type. Values of every JSON shape are taken or
refused 4xx, nothing stored when refused, never 5xx; a refusal quotes no more than a short
piece of a value, and no log line carries a value sent.

A value the model's field can't take (``Kind.foreign``) is answered all the same; sent
back, it may be refused (4xx), never stored as something else.

The failures of all tables are gathered and asserted at once, so one run shows the whole
gap; the few documented forms that differ on purpose are in ``DOCUMENTED``.
"""

from __future__ import annotations

import json
import re
import sqlite3
from datetime import datetime, timezone
from decimal import Decimal

import psycopg
import pymysql
import pytest

from service_scenario import PG_DSN
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from type_sweep_kinds import MARIADB, MARIADB_SETUP, POSTGRESQL, POSTGRESQL_SETUP, SQLITE
from varnolt_core._testing.scratch_database import scratch_pg_database

# A text no stored value holds: no log line may carry it, whatever a request sends it as.
MARK = "zq\u2691mark"
LONG = MARK + "x" * 5000

# Values of every JSON shape, sent as a body field and as an `=` condition.
SHAPES = {"text": MARK, "integer": 12345, "fraction": 1.5, "tiny": "1e-400", "true": True,
          "list": [1, MARK], "object": {MARK: 1}, "long": LONG}

# Runs in the served interpreter (see test_codegen_column_cases.PRELUDE): the observations
# of every table. Numbers are read and sent with every digit: a decimal is tagged {"#": text}.
FLOW = """
import decimal, json as _json, re as _re
LIST_DATE_TIME = _re.compile(r"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")

def exact(value):
    if isinstance(value, decimal.Decimal):
        return {"#": str(value)}
    if isinstance(value, list):
        return [exact(v) for v in value]
    if isinstance(value, dict):
        return {k: exact(v) for k, v in value.items()}
    return value

def text_of(value):  # JSON text with a decimal written as its digits
    if isinstance(value, dict) and set(value) == {"#"}:
        return value["#"]
    if isinstance(value, list):
        return "[" + ", ".join(text_of(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ", ".join(_json.dumps(k) + ": " + text_of(v) for k, v in value.items()) + "}"
    return _json.dumps(value)

def ask(verb, path, body=None):
    content = None if body is None else text_of(body).encode()
    answer = client.request(verb, f"/v1/{P['schema']}/" + path, headers={**admin, "content-type": "application/json"},
                            content=content)
    try:
        payload = exact(_json.loads(answer.content, parse_float=decimal.Decimal))
    except ValueError:
        payload = {"raw": answer.text[:300]}
    return [answer.status_code, payload.get("data") if answer.status_code == 200 else payload, len(answer.content)]

def rows(table, **request):
    request = {"format": "list", "size": 1000, **request}
    return ask("POST", f"{table}/query", request)

def ids_of(seen):
    status, data, size = seen
    return [status, [int(r["id"]) for r in data] if status == 200 else data, size]

def eq(value):
    return [{"field": "v", "op": "=", "val": value}]

for table, ids in P["tables"].items():
    seen = {"read": {}, "eq": {}, "update": {}, "other": {}, "create": {}, "shape": {}, "shape_eq": {}}
    for i in ids:
        seen["read"][i] = ask("GET", f"{table}/read/{i}")[:2]
    seen["list"] = rows(table)[:2]
    seen["fields"] = rows(table, fields=["id", "v"])[:2]
    seen["page"] = ask("POST", f"{table}/query", {"format": "page", "page": 1, "size": 1000})[:2]
    seen["order"] = {order: ids_of(rows(table, fields=["id"], orderby=[{"field": "v", "order": order}]))[:2]
                     for order in ("asc", "desc")}
    answered = {i: data["v"] for i, (status, data) in seen["read"].items() if status == 200}
    listed = {}
    if seen["list"][0] == 200:
        listed = {int(r["id"]): r.get("v") for r in seen["list"][1]}
    for i, value in answered.items():
        if value is not None:
            seen["eq"][i] = ids_of(rows(table, fields=["id"], conditions=eq(value)))[:2]
            # a list's date-time names its second (README, Queries): not sent back here
            if listed.get(i) is not None and listed[i] != value and not (
                    isinstance(listed[i], str) and LIST_DATE_TIME.fullmatch(listed[i])):
                seen["eq"][f"{i}/list"] = ids_of(rows(table, fields=["id"], conditions=eq(listed[i])))[:2]
    for i, value in answered.items():
        seen["update"][i] = ask("PUT", f"{table}/update/{i}", {"v": value})[:2]
        seen["other"][i] = ask("PUT", f"{table}/update/{i}", {"n": 7})[:2]
    for i, value in answered.items():
        status, data, _ = ask("POST", f"{table}/create", {"v": value})
        seen["create"][i] = [status, data["id"] if status == 200 else data]
    for name, value in P["shapes"].items():
        status, data, size = ask("POST", f"{table}/create", {"v": value})
        seen["shape"][name] = [status, data["id"] if status == 200 else data, size]
        seen["shape_eq"][name] = ids_of(rows(table, fields=["id"], conditions=eq(value)))
    emit(**{table: seen})
"""


# ---------------------------------------------------------------------------------------
# The databases: DDL, and SQL's view of the rows
# ---------------------------------------------------------------------------------------

def table_of(kind) -> str:
    return f"s_{kind.name}"


def ddl_of(kinds, setup: str, key: str = "BIGINT") -> tuple[str, dict]:
    """The statements that make and fill every kind's table, and {table: (value ids, foreign
    ids, null id)}."""
    statements, layout = [setup], {}
    for kind in kinds:
        table = table_of(kind)
        literals = list(kind.values) + list(kind.foreign)
        rows = ", ".join(f"({i}, {literal})" for i, literal in enumerate(literals, 1))
        null_id = len(literals) + 1
        statements.append(f"CREATE TABLE {table} (id {key} PRIMARY KEY, n INTEGER, v {kind.sql_type});\n"
                          f"INSERT INTO {table} (id, v) VALUES {rows}, ({null_id}, NULL);")
        layout[table] = (list(range(1, len(kind.values) + 1)),
                         list(range(len(kind.values) + 1, null_id)), null_id)
    return "\n".join(statements), layout


class Sql:
    """SQL's view of a table's rows on one database: ``same`` is the expression whose value is
    equal for two rows holding the same value; ``query`` runs a statement and returns its rows
    or the error it raised."""

    def same(self, kind) -> str:
        raise NotImplementedError

    def equal_rows(self, table: str, kind, row: int, among: list) -> str:
        listed = ", ".join(str(i) for i in among)
        return f"SELECT id FROM {table} WHERE id IN ({listed}) AND v = (SELECT v FROM {table} WHERE id = {row})"

    def ranks(self, table: str, among: list, order: str) -> str:
        listed = ", ".join(str(i) for i in among)
        return f"SELECT id, DENSE_RANK() OVER (ORDER BY v {order}) FROM {table} WHERE id IN ({listed})"

    def values(self, table: str, kind) -> dict:
        return dict(self.query(f"SELECT id, {self.same(kind)} FROM {table}"))

    def query(self, sql: str):
        raise NotImplementedError


class PostgresSql(Sql):
    def __init__(self, connection):
        self.connection = connection

    def same(self, kind):
        return "CAST(CAST(v AS jsonb) AS text)" if kind.sql_type == "json" else "CAST(v AS text)"

    def query(self, sql):
        try:
            with self.connection.transaction():
                return self.connection.execute(sql).fetchall()
        except psycopg.Error as error:
            return error


class MariaSql(Sql):
    def __init__(self, connection):
        self.connection = connection

    def same(self, kind):
        t = kind.sql_type.split("(")[0].split(" ")[0]
        if t == "BIT":
            return "CAST(v + 0 AS CHAR)"
        if t in ("BINARY", "VARBINARY") or t.endswith("BLOB"):
            return "HEX(v)"
        if t in ("POINT", "GEOMETRY"):
            return "ST_AsText(v)"
        if t == "FLOAT":  # every bit of a single-precision float: its own text has 6 digits
            return "CAST(CAST(v AS DOUBLE) AS CHAR)"
        return "CAST(v AS CHAR)"

    def query(self, sql):
        try:
            with self.connection.cursor() as cur:
                cur.execute(sql)
                return [tuple(r) for r in cur.fetchall()]
        except pymysql.Error as error:
            return error


class SqliteSql(Sql):
    def __init__(self, connection):
        self.connection = connection

    def same(self, kind):
        # the service writes its own text of a date or time (README: Values): the same
        # instant is the same value; JSON kept as text is the same document
        t = kind.sql_type
        if t in ("DATE", "DATETIME", "TIMESTAMP"):
            return "coalesce(julianday(v), quote(v))"
        if t == "TIME":
            return "coalesce(julianday('2000-01-01 ' || v), quote(v))"
        if t == "JSON":
            return "coalesce(json(v), quote(v))"
        if t == "BLOB":  # a byte string's bytes, also of text another program stored there
            return "hex(v)"
        return "quote(v)"

    def equal_rows(self, table, kind, row, among):
        t = kind.sql_type
        if t in ("DATE", "DATETIME", "TIMESTAMP"):
            listed = ", ".join(str(i) for i in among)
            return (f"SELECT id FROM {table} WHERE id IN ({listed}) AND "
                    f"julianday(v) = (SELECT julianday(v) FROM {table} WHERE id = {row})")
        if t == "TIME":
            listed = ", ".join(str(i) for i in among)
            return (f"SELECT id FROM {table} WHERE id IN ({listed}) AND julianday('2000-01-01 ' || v) = "
                    f"(SELECT julianday('2000-01-01 ' || v) FROM {table} WHERE id = {row})")
        return super().equal_rows(table, kind, row, among)

    def query(self, sql):
        try:
            return [tuple(r) for r in self.connection.execute(sql).fetchall()]
        except sqlite3.Error as error:
            return error


# ---------------------------------------------------------------------------------------
# What the answers must show
# ---------------------------------------------------------------------------------------

LIST_DATE_TIME = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def listed_form(read):
    """The value a list answer writes for a value a read answers (README, Queries): a
    date-time to the second without offset (in UTC where it has one), a number as itself
    where the read writes its text (decimals; 64-bit integers on PostgreSQL)."""
    if isinstance(read, str):
        try:
            moment = datetime.fromisoformat(read)
        except ValueError:
            return read
        if "T" in read:
            if moment.tzinfo is not None:
                moment = moment.astimezone(timezone.utc).replace(tzinfo=None)
            return moment.isoformat(sep=" ", timespec="seconds")
    return read


def same_answer(read, listed) -> bool:
    if read == listed:
        return True
    if isinstance(listed, str) and LIST_DATE_TIME.fullmatch(listed):
        return listed_form(read) == listed
    number = (int, dict)  # a decimal is tagged {"#": digits}
    if isinstance(read, str) and isinstance(listed, number) and not isinstance(listed, bool):
        return read == (listed["#"] if isinstance(listed, dict) and set(listed) == {"#"} else str(listed))
    if isinstance(listed, str) and isinstance(read, int) and not isinstance(read, bool):
        return listed == str(read)
    return False


def is_error(status: int) -> bool:
    return 400 <= status < 500


# Forms that differ on purpose, each in the README: (database, kind, the row's SQL literal,
# what) -> why.
_NAN = "a stored NaN or infinity in a float is answered null (Values: Numbers); null sent back stores NULL"
_INFINITY = ("a stored infinity date is answered as the extreme date (Values: Dates and times), which is "
             "what it sends back and finds")
DOCUMENTED: dict = {
    **{("postgresql", kind, literal, what): _NAN
       for kind, literals in (("float4", ("'NaN'", "'Infinity'")), ("float8", ("'NaN'", "'-Infinity'")))
       for literal in literals for what in ("value after the updates", "create with the read value")},
    **{("sqlite", "untyped", "X'00'", what): ("a column without a type takes text and numbers: a byte string it "
                                               "holds is answered as base64 text (Values), which is text sent back")
       for what in ("=", "value after the updates", "create with the read value")},
    **{("postgresql", kind, literal, what): _INFINITY
       for kind, literals in (("timestamp", ("'infinity'", "'-infinity'")), ("timestamptz", ("'infinity'",)),
                              ("date", ("'infinity'", "'-infinity'")))
       for literal in literals for what in ("=", "create with the read value")},
}


def sql_answers(sql: Sql, kind, layout) -> dict:
    """What SQL says of a table's rows before the service touches them: each row's value (as
    ``Sql.same`` compares it), the ranks of each order, the rows equal to each row's value
    (the rows, or the error SQL raised)."""
    table = table_of(kind)
    value_ids, foreign_ids, null_id = layout
    originals = value_ids + foreign_ids + [null_id]
    return {"values": sql.values(table, kind),
            "ranks": {order: sql.query(sql.ranks(table, originals, order.upper())) for order in ("asc", "desc")},
            "equal": {row: sql.query(sql.equal_rows(table, kind, row, originals)) for row in value_ids + foreign_ids}}


def check_table(db: str, sql: Sql, kind, layout, answers: dict, seen: dict, failures: list) -> None:
    table = table_of(kind)
    value_ids, foreign_ids, null_id = layout
    originals = value_ids + foreign_ids + [null_id]
    before = answers["values"]
    after = sql.values(table, kind)

    literals = list(kind.values) + list(kind.foreign)

    def fail(row, what, detail):
        literal = literals[row - 1] if isinstance(row, int) and row <= len(literals) else None
        if (db, kind.name, literal, what) in DOCUMENTED:
            return
        failures.append(f"{db} {kind.sql_type} ({table}) row {row}: {what}: {detail}")

    reads = {int(i): answer for i, answer in seen["read"].items()}
    for i in originals:
        status, data = reads[i]
        if status != 200:
            fail(i, "read", f"{status} {data}")
    for what in ("list", "fields"):
        status, data = seen[what]
        if status != 200:
            fail("-", what, f"{status} {data}")
            continue
        got = {int(r["id"]): r.get("v") for r in data}
        if sorted(got) != sorted(originals):
            fail("-", what, f"rows {sorted(got)} where SQL has {sorted(originals)}")
        for i, value in got.items():
            status, read = reads.get(i, (None, None))
            if status == 200 and not same_answer(read["v"], value):
                fail(i, what, f"answers {value!r}, the read {read['v']!r}")
    status, data = seen["page"]
    if status != 200 or data.get("total") != len(originals):
        fail("-", "page", f"{status} {data if status != 200 else data.get('total')}")

    for order, (status, got) in seen["order"].items():
        expected = answers["ranks"][order]
        if isinstance(expected, Exception):
            if status != 422:
                fail("-", f"orderby {order}", f"{status} {got} where SQL can't order: {expected}")
            continue
        if status != 200:
            fail("-", f"orderby {order}", f"{status} {got}")
            continue
        rank = dict(expected)
        ranks = [rank.get(i) for i in got]
        if ranks != sorted(ranks):
            fail("-", f"orderby {order}", f"ids {got}, SQL's ranks {ranks}")

    for key, (status, got) in seen["eq"].items():
        row = int(str(key).split("/")[0])
        foreign = row in foreign_ids
        expected = answers["equal"][row]
        what = "= list value" if "/" in str(key) else "="
        if isinstance(expected, Exception):
            if status != 422:
                fail(row, what, f"{status} {got} where SQL can't compare: {expected}")
            continue
        expected = sorted(r[0] for r in expected)
        if status == 200 and sorted(got) == expected:
            continue
        if foreign and is_error(status):
            continue
        fail(row, what, f"{status} {got} where SQL finds {expected}")

    for i, (status, data) in ((int(k), v) for k, v in seen["update"].items()):
        if status != 200 and not (i in foreign_ids and is_error(status)):
            fail(i, "update with the read value", f"{status} {data}")
    for i, (status, data) in ((int(k), v) for k, v in seen["other"].items()):
        if status != 200:
            fail(i, "update of another column", f"{status} {data}")
    for i in originals:
        if after.get(i) != before.get(i):
            fail(i, "value after the updates", f"SQL holds {after.get(i)!r}, held {before.get(i)!r}")

    created = {}
    for i, (status, data) in ((int(k), v) for k, v in seen["create"].items()):
        if status == 200:
            created[int(data)] = i
        elif not (i in foreign_ids and is_error(status)):
            fail(i, "create with the read value", f"{status} {data}")
    for new, i in created.items():
        if after.get(new) != before.get(i):
            fail(i, "create with the read value", f"stored {after.get(new)!r}, the row holds {before.get(i)!r}")

    for name, (status, data, size) in seen["shape"].items():
        if status == 200:
            created[int(data)] = name
        elif not is_error(status):
            fail("-", f"create with {name}", f"{status} {data}")
        elif size > 2000:
            fail("-", f"create with {name}", f"a refusal of {size} bytes")
    for name, (status, data, size) in seen["shape_eq"].items():
        if status != 200 and status != 422:
            fail("-", f"= {name}", f"{status} {data}")
        elif status == 422 and size > 2000:
            fail("-", f"= {name}", f"a refusal of {size} bytes")
    stored = sorted(after)
    if stored != sorted(originals + list(created)):
        fail("-", "rows stored", f"SQL has {stored}, answered {sorted(originals + list(created))}")


def check_log(stderr: str, failures: list) -> None:
    for line in stderr.splitlines():
        if MARK in line:
            failures.append(f"a log line carries a value sent: {line[:200]}")


def sweep(tmp_path, db: str, kinds, ddl_layout, database, sql_of):
    ddl, layout = ddl_layout
    entry, schema = generate_on(tmp_path, db, ddl, database)
    with sql_of() as sql:  # SQL's answers on the rows as written
        before = {table_of(kind): sql_answers(sql, kind, layout[table_of(kind)]) for kind in kinds}
    tables = {table_of(kind): [*layout[table_of(kind)][0], *layout[table_of(kind)][1], layout[table_of(kind)][2]]
              for kind in kinds}
    result = serve_code(tmp_path, entry, schema, {"tables": tables, "shapes": SHAPES}, FLOW, whole=True,
                        timeout=900, env={"TZ": "UTC"})
    failures: list = []
    with sql_of() as sql:
        for kind in kinds:
            table = table_of(kind)
            if table not in result.data:
                failures.append(f"{db} {table}: no observations")
                continue
            check_table(db, sql, kind, layout[table], before[table], result.data[table], failures)
    check_log(result.stderr, failures)
    assert not failures, f"{len(failures)} failures:\n" + "\n".join(failures)


class _Opened:
    def __init__(self, make):
        self.make = make

    def __enter__(self):
        self.connection, self.sql = self.make()
        return self.sql

    def __exit__(self, *exc):
        self.connection.close()


def test_postgresql_every_type(tmp_path):
    with scratch_pg_database("vx_sweep") as database:
        def opened():
            connection = psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}"), autocommit=True)
            return connection, PostgresSql(connection)

        sweep(tmp_path, "postgresql", POSTGRESQL, ddl_of(POSTGRESQL, POSTGRESQL_SETUP), database,
              lambda: _Opened(opened))


def test_mariadb_every_type(tmp_path, maria_database):
    def opened():
        connection = pymysql.connect(host="127.0.0.1", port=3306, user="root", database=maria_database,
                                     autocommit=True)
        return connection, MariaSql(connection)

    # zero dates go in as another program writes them: without the strict mode
    ddl, layout = ddl_of(MARIADB, "SET SESSION sql_mode = '';")
    sweep(tmp_path, "mariadb", MARIADB, (ddl, layout), maria_database, lambda: _Opened(opened))


def test_sqlite_every_type(tmp_path):
    def opened():
        connection = sqlite3.connect(tmp_path / "gen.db")
        return connection, SqliteSql(connection)

    sweep(tmp_path, "sqlite", SQLITE, ddl_of(SQLITE, ""), None, lambda: _Opened(opened))
