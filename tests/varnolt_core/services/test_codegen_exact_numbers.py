"""Numbers as written, on packages generated from PostgreSQL, MariaDB and SQLite schemas and
served on the database they came from; every answer is compared with SQL on the same rows.

- A JSON number in a body keeps every digit it was written with: a decimal column stores it
  as written (PostgreSQL numeric(38,18), MariaDB DECIMAL(65,30)), a jsonb value keeps its
  numbers' digits and is answered with them, a float column gets the float nearest to it.
- A decimal condition value finds SQL's rows, for every operator.
- Integer fields (and the elements of an integer[]) refuse true, false and numbers with a
  fraction, in bodies as in conditions (422, nothing stored); 1.0 is the integer 1.
- A SQLite decimal is answered with its column's scale (99999999.99, not its float's
  expansion), in every answer: create, read, update, list, page, tree and fields, and so is
  every Chinook Total (skipped, saying why, where the sample is absent)."""

from __future__ import annotations

import json
import sqlite3
from decimal import Decimal

import sqlalchemy as sa

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL
from service_scenario import pg_entry, sqlite_entry
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project_on
from test_codegen_sample_schemas import chinook_project
from varnolt_core._testing.scratch_database import scratch_pg_database

# Runs in the served interpreter: every write (create, read, update) and every query of P, each
# answer as its status and text, with the row as SQL reads it after each write.
EXERCISE = """
import json
import sqlalchemy as sa

engine = sa.create_engine(P["url"])


def sql_row(key):
    with engine.connect() as connection:
        row = connection.execute(sa.text(P["row_sql"]), {"id": key}).first()
    return None if row is None else list(row)


def count():
    with engine.connect() as connection:
        return connection.execute(sa.text(f"SELECT COUNT(*) FROM {P['table']}")).scalar()


def send(verb, path, text=None):
    headers = dict(admin, **{"content-type": "application/json"})
    answer = client.request(verb, f"/v1/{P['schema']}/{P['table']}/{path}", headers=headers, content=text)
    return [answer.status_code, answer.text]


writes = {}
for name, create, update in P["writes"]:
    before = count()
    made = send("POST", "create", create)
    entry = writes[name] = {"create": made, "added": count() - before}
    if made[0] == 200:
        key = json.loads(made[1])["data"]["id"]
        entry["created"] = sql_row(key)
        entry["read"] = send("GET", f"read/{key}")
        if update is not None:
            entry["update"] = send("PUT", f"update/{key}", update)
            entry["updated"] = sql_row(key)
refused = {}
for name, key, update in P["refused_updates"]:
    before = sql_row(key)
    refused[name] = [send("PUT", f"update/{key}", update), before, sql_row(key)]
queries = {name: send("POST", "query", body) for name, body in P["queries"].items()}
emit(writes=writes, refused=refused, queries=queries)
"""


def data_of(answer):
    """The answer's data, its numbers with a fraction read as decimals (a quoted number stays text)."""
    return json.loads(answer[1], parse_float=Decimal)["data"]


def error_of(answer):
    return json.loads(answer[1])["error"][0]


def condition_query(field, op, literal, fields=("id",)):
    """A list query of one condition whose value is the JSON text `literal`, as written."""
    return ('{"format": "list", "size": 1000, "fields": %s, "conditions": [{"field": "%s", "op": "%s", "val": %s}]}'
            % (json.dumps(list(fields)), field, op, literal))


def check_conditions(data, conditions, sql_ids):
    """Each condition query finds SQL's rows (`sql_ids(where)`: the ids SQL finds), by id."""
    for name, (_, _, _, where) in conditions.items():
        answer = data["queries"][name]
        assert answer[0] == 200, (name, answer)
        assert sorted(str(row["id"]) for row in data_of(answer)) == sql_ids(where), name


def check_refusals(data, refusals, fields):
    for name in refusals:
        entry = data["writes"][name]
        assert entry["create"][0] == 422 and entry["added"] == 0, (name, entry)
        assert error_of(entry["create"])["loc"] == ["body", fields[name]], name
    for name, (answer, before, after) in data["refused"].items():
        assert answer[0] == 422 and after == before, (name, answer)


def serve(tmp_path, entry, schema, table, row_sql, writes, refused_updates, queries):
    return serve_code(tmp_path, entry, schema, {"url": entry["url"], "table": table, "row_sql": row_sql,
                                                "writes": writes, "refused_updates": refused_updates,
                                                "queries": queries}, EXERCISE)


# ---- PostgreSQL ----------------------------------------------------------------------------

PG_DDL = """
CREATE TABLE t_exact (id BIGINT PRIMARY KEY, n3818 NUMERIC(38, 18), doc JSONB, qty INTEGER, qtys INTEGER[],
                      d DOUBLE PRECISION);
INSERT INTO t_exact (id, n3818, doc, qty, qtys) VALUES
    (1, 12345678901234567890.123456789012345678, '{"a": 12345678901234567890.123456789012345678}', 1, '{1,2}'),
    (2, 12345678901234567890.123456789012345679, NULL, 2, NULL),
    (3, 12345678901234567000, NULL, 3, NULL),
    (4, 0.000000000000000001, NULL, NULL, NULL),
    (5, -12345678901234567890.123456789012345678, NULL, NULL, NULL)
"""
LONG = "12345678901234567890.123456789012345678"

# (name, create body, update body or None), bodies as JSON text
PG_WRITES = [
    ("decimal", '{"n3818": 99999999999999999999.999999999999999999}', '{"n3818": -0.000000000000000001}'),
    ("json", '{"doc": {"a": %s, "b": [1.10, 0.1, 1e2, 7], "c": "%s"}}' % (LONG, LONG),
     '{"doc": [0.30000000000000000001, -%s]}' % LONG),
    ("float", '{"d": 0.1}', '{"d": %s}' % LONG),
    ("integers", '{"qty": 1.0, "qtys": [1.0, 2, -3]}', '{"qty": 2.0, "qtys": [[1.0]]}'),
    ("true", '{"qty": true}', None),
    ("false", '{"qty": false}', None),
    ("fraction", '{"qty": 1.5}', None),
    ("array fractions", '{"qtys": [1.5, 2.7, -0.9]}', None),
    ("array boolean", '{"qtys": [1, true]}', None),
]
PG_REFUSED = {"true": "qty", "false": "qty", "fraction": "qty", "array fractions": "qtys", "array boolean": "qtys"}
PG_REFUSED_UPDATES = [("update true", 1, '{"qty": true}'), ("update fraction", 1, '{"qty": 2.5}'),
                      ("update array fraction", 1, '{"qtys": [0.5]}'), ("update array false", 1, '{"qtys": [false]}')]
# name -> (field, operator, value as JSON text, the same condition in SQL)
PG_CONDITIONS = {
    "=": ("n3818", "=", LONG, f"n3818 = {LONG}"),
    "!=": ("n3818", "!=", LONG, f"n3818 <> {LONG}"),
    ">": ("n3818", ">", LONG, f"n3818 > {LONG}"),
    ">=": ("n3818", ">=", LONG, f"n3818 >= {LONG}"),
    "<": ("n3818", "<", "12345678901234567890.123456789012345679", "n3818 < 12345678901234567890.123456789012345679"),
    "<=": ("n3818", "<=", "0.000000000000000001", "n3818 <= 0.000000000000000001"),
    "IN": ("n3818", "IN", f"[{LONG}, 0.000000000000000001]", f"n3818 IN ({LONG}, 0.000000000000000001)"),
    "NOT_IN": ("n3818", "NOT_IN", f"[{LONG}, -{LONG}]", f"n3818 NOT IN ({LONG}, -{LONG})"),
    "integer 1.0": ("qty", "=", "1.0", "qty = 1"),
    "integers IN": ("qty", "IN", "[1.0, 3, 2e0]", "qty IN (1, 3, 2)"),
}
# conditions every table here refuses on its integer column qty
BAD_QTY_CONDITIONS = {"integer true": ("qty", "=", "true"), "integer fraction": ("qty", ">", "2.5"),
                      "integers IN fraction": ("qty", "IN", "[1, 1.5]"), "integers IN false": ("qty", "IN", "[false]")}


def check_bad_conditions(data, bad):
    for name, (field, _, _) in bad.items():
        answer = data["queries"][name]
        assert answer[0] == 422, (name, answer)
        assert field in json.dumps(json.loads(answer[1])["error"], ensure_ascii=False), (name, answer)


def test_postgresql_numbers_as_written(tmp_path):
    queries = {name: condition_query(*c[:3]) for name, c in {**PG_CONDITIONS, **BAD_QTY_CONDITIONS}.items()}
    queries["list"] = '{"format": "list", "size": 1000, "orderby": [{"field": "id"}]}'
    row_sql = "SELECT n3818::text, doc::text, qty, qtys::text, d FROM t_exact WHERE id = :id"
    with scratch_pg_database("vx_exact") as database:
        url = PG_ADMIN_URL.format(database=database)
        config = project_on(tmp_path, PG_DDL, url, url.replace("+psycopg", "+asyncpg"))
        generate(tmp_path, config, "service.generator_all()")
        data = serve(tmp_path, pg_entry("Gen", database), "public", "t_exact", row_sql, PG_WRITES,
                     PG_REFUSED_UPDATES, queries)
        engine = sa.create_engine(url)
        with engine.connect() as connection:
            def sql_ids(where):
                return sorted(str(i) for (i,) in connection.execute(sa.text(f"SELECT id FROM t_exact WHERE {where}")))

            check_conditions(data, PG_CONDITIONS, sql_ids)
            stored_docs = {str(i): json.loads(doc, parse_float=Decimal) for i, doc in connection.execute(
                sa.text("SELECT id, doc::text FROM t_exact WHERE doc IS NOT NULL"))}
        engine.dispose()
    writes = data["writes"]
    # a decimal column: every digit, created, read and updated, as SQL reads it
    entry = writes["decimal"]
    assert data_of(entry["create"])["n3818"] == entry["created"][0] == "99999999999999999999.999999999999999999"
    assert data_of(entry["read"])["n3818"] == entry["created"][0]
    # (a create or read answer writes a decimal as text, in exponent form where Python's does)
    assert Decimal(data_of(entry["update"])["n3818"]) == Decimal(entry["updated"][0])
    assert entry["updated"][0] == "-0.000000000000000001"
    assert Decimal(data_of(entry["update"])["n3818"]).as_tuple().exponent == -18
    # a jsonb value keeps its numbers' digits, stored and answered: the numbers are numbers
    entry = writes["json"]
    created = json.loads(entry["created"][1], parse_float=Decimal)
    assert created == {"a": Decimal(LONG), "b": [Decimal("1.10"), Decimal("0.1"), 100, 7], "c": LONG}
    assert str(created["b"][0]) == "1.10"
    assert data_of(entry["create"])["doc"] == data_of(entry["read"])["doc"] == created
    assert data_of(entry["update"])["doc"] == json.loads(entry["updated"][1], parse_float=Decimal)
    assert data_of(entry["update"])["doc"] == [Decimal("0.30000000000000000001"), Decimal("-" + LONG)]
    # list answers: every jsonb value as SQL reads it, a seeded one included
    listed = {row["id"]: row["doc"] for row in data_of(data["queries"]["list"]) if row["doc"] is not None}
    assert listed == stored_docs and listed["1"] == {"a": Decimal(LONG)}
    # a float column gets the float nearest to the number as written
    entry = writes["float"]
    assert float(data_of(entry["create"])["d"]) == entry["created"][4] == 0.1
    assert float(data_of(entry["update"])["d"]) == entry["updated"][4] == float(LONG)
    # integers: 1.0 is 1, in a column and in an array
    entry = writes["integers"]
    assert (data_of(entry["create"])["qty"], data_of(entry["create"])["qtys"]) == (1, [1, 2, -3])
    assert entry["created"][2:4] == [1, "{1,2,-3}"]
    assert entry["update"][0] == 200 and entry["updated"][2:4] == [2, "{{1}}"]
    check_refusals(data, PG_REFUSED, PG_REFUSED)
    assert error_of(writes["true"]["create"])["msg"] == "qty 必须是整数，不能是 true 或 false"
    assert error_of(writes["array fractions"]["create"])["msg"] == "qtys 的元素必须是整数，不能有小数部分"
    check_bad_conditions(data, BAD_QTY_CONDITIONS)


# ---- MariaDB -------------------------------------------------------------------------------

MARIA_LONG = "12345678901234567890.123456789012345678901234567890"
MARIA_DDL = f"""
CREATE TABLE t_exact (id BIGINT PRIMARY KEY, n6530 DECIMAL(65, 30), js JSON, qty INT, d DOUBLE);
INSERT INTO t_exact (id, n6530, js, qty) VALUES
    (1, {MARIA_LONG}, '{{"a": {LONG}}}', 1),
    (2, 12345678901234567890.123456789012345678901234567891, NULL, 2),
    (3, 12345678901234567000, NULL, 3),
    (4, 0.000000000000000000000000000001, NULL, NULL),
    (5, -{MARIA_LONG}, NULL, NULL)
"""
MARIA_WRITES = [
    ("decimal", '{"n6530": %s}' % MARIA_LONG,
     '{"n6530": 99999999999999999999999999999999999.999999999999999999999999999999}'),
    # MariaDB's JSON is text to its model: the text keeps its numbers as written
    ("json", json.dumps({"js": '{"a": %s, "b": 1.10}' % LONG}), None),
    ("float", '{"d": 0.1}', '{"d": %s}' % MARIA_LONG),
    ("integers", '{"qty": 1.0}', '{"qty": 2e0}'),
    ("true", '{"qty": true}', None),
    ("false", '{"qty": false}', None),
    ("fraction", '{"qty": -0.5}', None),
]
MARIA_REFUSED = {"true": "qty", "false": "qty", "fraction": "qty"}
MARIA_CONDITIONS = {
    "=": ("n6530", "=", MARIA_LONG, f"n6530 = {MARIA_LONG}"),
    "!=": ("n6530", "!=", MARIA_LONG, f"n6530 <> {MARIA_LONG}"),
    ">": ("n6530", ">", MARIA_LONG, f"n6530 > {MARIA_LONG}"),
    "<=": ("n6530", "<=", MARIA_LONG, f"n6530 <= {MARIA_LONG}"),
    "IN": ("n6530", "IN", f"[{MARIA_LONG}, 0.000000000000000000000000000001]",
           f"n6530 IN ({MARIA_LONG}, 0.000000000000000000000000000001)"),
    "NOT_IN": ("n6530", "NOT_IN", f"[-{MARIA_LONG}]", f"n6530 NOT IN (-{MARIA_LONG})"),
    "integer 1.0": ("qty", "=", "1.0", "qty = 1"),
}
MARIA_BAD_CONDITIONS = {"integer true": ("qty", "=", "true"), "integers IN fraction": ("qty", "IN", "[2, 2.5]")}


def test_mariadb_numbers_as_written(tmp_path, maria_database):
    url, async_url = MARIA_URL.format(db=maria_database), MARIA_ASYNC_URL.format(db=maria_database)
    config = project_on(tmp_path, MARIA_DDL, url, async_url)
    generate(tmp_path, config, f"service.generator_schema({maria_database!r})")
    queries = {name: condition_query(*c[:3]) for name, c in {**MARIA_CONDITIONS, **MARIA_BAD_CONDITIONS}.items()}
    row_sql = "SELECT CAST(n6530 AS CHAR), js, qty, d FROM t_exact WHERE id = :id"
    data = serve(tmp_path, {"name": "Gen", "url": url, "async_url": async_url}, maria_database, "t_exact", row_sql,
                 MARIA_WRITES, [("update true", 1, '{"qty": true}'), ("update fraction", 1, '{"qty": 1.25}')],
                 queries)
    engine = sa.create_engine(url)
    with engine.connect() as connection:
        def sql_ids(where):
            return sorted(str(i) for (i,) in connection.execute(sa.text(f"SELECT id FROM t_exact WHERE {where}")))

        check_conditions(data, MARIA_CONDITIONS, sql_ids)
    engine.dispose()
    writes = data["writes"]
    entry = writes["decimal"]
    assert data_of(entry["create"])["n6530"] == entry["created"][0] == MARIA_LONG
    assert data_of(entry["read"])["n6530"] == MARIA_LONG
    assert data_of(entry["update"])["n6530"] == entry["updated"][0] == \
        "99999999999999999999999999999999999.999999999999999999999999999999"
    entry = writes["json"]
    assert data_of(entry["create"])["js"] == entry["created"][1] == '{"a": %s, "b": 1.10}' % LONG
    entry = writes["float"]
    assert float(data_of(entry["create"])["d"]) == entry["created"][3] == 0.1
    assert float(data_of(entry["update"])["d"]) == entry["updated"][3] == float(MARIA_LONG)
    entry = writes["integers"]
    assert data_of(entry["create"])["qty"] == entry["created"][2] == 1
    assert data_of(entry["update"])["qty"] == entry["updated"][2] == 2
    check_refusals(data, MARIA_REFUSED, MARIA_REFUSED)
    check_bad_conditions(data, MARIA_BAD_CONDITIONS)


# ---- SQLite --------------------------------------------------------------------------------

SQLITE_DDL = """
CREATE TABLE t_amount (id INTEGER PRIMARY KEY, pid INTEGER, amount NUMERIC(10, 2), qty INTEGER, d REAL);
INSERT INTO t_amount VALUES (1, NULL, 99999999.99, 1, NULL), (2, 1, 1.98, 2, NULL), (3, 1, 0.1, 3, NULL),
                            (4, 2, 100, NULL, NULL), (5, NULL, -0.07, NULL, NULL);
"""
SQLITE_WRITES = [
    ("decimal", '{"amount": 99999999.99}', '{"amount": 1.98}'),
    ("float", '{"d": 0.1}', None),
    ("integers", '{"qty": 1.0}', None),
    ("true", '{"qty": true}', None),
    ("false", '{"qty": false}', None),
    ("fraction", '{"qty": 0.5}', None),
]
SQLITE_CONDITIONS = {
    "=": ("amount", "=", "99999999.99", "amount = 99999999.99"),
    "!=": ("amount", "!=", "100", "amount <> 100"),
    ">": ("amount", ">", "1.98", "amount > 1.98"),
    "<=": ("amount", "<=", "0.10", "amount <= 0.1"),
    "IN": ("amount", "IN", "[1.98, 0.10, -0.07]", "amount IN (1.98, 0.1, -0.07)"),
    "NOT_IN": ("amount", "NOT_IN", "[99999999.99]", "amount NOT IN (99999999.99)"),
}


def amounts_at_scale(value):
    """Every decimal (not null) of an answer's rows, nodes and children: (id, its text)."""
    found = []
    if isinstance(value, dict):
        amount = value.get("amount", value.get("money"))
        if amount is not None:
            found.append((str(value.get("id")), str(amount)))
        for item in value.values():
            found += amounts_at_scale(item)
    elif isinstance(value, list):
        for item in value:
            found += amounts_at_scale(item)
    return found


def test_sqlite_decimals_are_answered_with_their_scale(tmp_path):
    config = project_on(tmp_path, SQLITE_DDL)
    generate(tmp_path, config, "service.generator_schema('')")
    queries = {name: condition_query(*c[:3]) for name, c in {**SQLITE_CONDITIONS, **BAD_QTY_CONDITIONS}.items()}
    queries.update({
        "list": '{"format": "list", "size": 1000}',
        "page": '{"format": "page", "page": 1, "size": 1000}',
        "fields": '{"format": "list", "size": 1000, "fields": ["id", "amount as money"]}',
        "tree": '{"format": "tree", "size": 1000, "tree": {"field_tag": "node", "field_id": "id", "field_pid": "pid"}}',
    })
    database = tmp_path / "gen.db"
    data = serve(tmp_path, sqlite_entry("Gen", database), "demo", "t_amount",
                 "SELECT CAST(amount AS TEXT), qty, d FROM t_amount WHERE id = :id", SQLITE_WRITES, [], queries)
    with sqlite3.connect(database) as connection:
        def sql_ids(where):
            return sorted(str(i) for (i,) in connection.execute(f"SELECT id FROM t_amount WHERE {where}"))

        check_conditions(data, SQLITE_CONDITIONS, sql_ids)
        # SQL's values at the column's scale
        expected = {str(i): f"{Decimal(text):.2f}" for i, text in
                    connection.execute("SELECT id, CAST(amount AS TEXT) FROM t_amount WHERE amount IS NOT NULL")}
    entry = data["writes"]["decimal"]
    assert data_of(entry["create"])["amount"] == f"{Decimal(entry['created'][0]):.2f}" == "99999999.99"
    assert data_of(entry["read"])["amount"] == "99999999.99"
    assert data_of(entry["update"])["amount"] == "1.98"
    for kind in ("list", "page", "fields", "tree"):
        answer = data["queries"][kind]
        assert answer[0] == 200, (kind, answer)
        found = amounts_at_scale(data_of(answer))
        assert sorted(found) == sorted(expected.items()), kind
    assert float(data_of(data["writes"]["float"]["create"])["d"]) == data["writes"]["float"]["created"][2] == 0.1
    assert data_of(data["writes"]["integers"]["create"])["qty"] == data["writes"]["integers"]["created"][1] == 1
    refused = {"true": "qty", "false": "qty", "fraction": "qty"}
    check_refusals(data, refused, refused)
    check_bad_conditions(data, BAD_QTY_CONDITIONS)


CHINOOK = """
import json

def ask(path, body=None):
    answer = client.request("POST" if body else "GET", f"/v1/demo/{path}", headers=admin, json=body)
    return [answer.status_code, answer.text]

emit(invoices=ask("Invoice/query", {"format": "list", "size": 1000, "fields": ["InvoiceId", "Total"]}),
     lines=ask("InvoiceLine/query", {"format": "page", "page": 1, "size": 1000}),
     read=ask("Invoice/read/1"),
     found=ask("Invoice/query", {"format": "list", "size": 1000, "fields": ["InvoiceId"],
                                 "conditions": [{"field": "Total", "op": "IN", "val": [1.98, 13.86]}]}))
"""


def test_chinook_totals_are_answered_with_their_scale(tmp_path):
    database, config = chinook_project(tmp_path)
    generate(tmp_path, config, "service.generator_all()")
    data = serve_code(tmp_path, sqlite_entry("Gen", database), "demo", {}, CHINOOK)
    with sqlite3.connect(database) as connection:
        totals = {i: f"{Decimal(t):.2f}" for i, t in connection.execute(
            "SELECT InvoiceId, CAST(Total AS TEXT) FROM Invoice")}
        prices = {i: f"{Decimal(p):.2f}" for i, p in connection.execute(
            "SELECT InvoiceLineId, CAST(UnitPrice AS TEXT) FROM InvoiceLine ORDER BY InvoiceLineId LIMIT 1000")}
        found = sorted(i for (i,) in connection.execute("SELECT InvoiceId FROM Invoice WHERE Total IN (1.98, 13.86)"))
    invoices = {row["InvoiceId"]: str(row["Total"]) for row in data_of(data["invoices"])}
    assert invoices == totals and invoices[1] == "1.98"
    lines = {row["InvoiceLineId"]: str(row["UnitPrice"]) for row in data_of(data["lines"])["rows"]}
    assert lines == prices
    assert data_of(data["read"])["Total"] == "1.98"
    assert sorted(row["InvoiceId"] for row in data_of(data["found"])) == found and found


# Every name SQLite takes for a decimal of stated precision and scale, in a table and a view
NAMES_DDL = """
CREATE TABLE t_named (id INTEGER PRIMARY KEY, d DECIMAL(10, 2), n NUMERIC(10, 2), e DEC(5, 1));
INSERT INTO t_named VALUES (1, 99999999.99, 99999999.99, 1234.5), (2, 1.98, 0.07, -0.1), (3, NULL, NULL, NULL);
CREATE VIEW v_named AS SELECT id, d, n, e FROM t_named;
"""
SCALES = {"d": 2, "n": 2, "e": 1}

NAMES_FLOW = """
def ask(verb, path, text=None):
    headers = dict(admin, **{"content-type": "application/json"})
    answer = client.request(verb, f"/v1/demo/{path}", headers=headers, content=text)
    return [answer.status_code, answer.text]

answers = {}
for source in ("t_named", "v_named"):
    answers[source] = {
        "list": ask("POST", f"{source}/query", '{"format": "list", "size": 100}'),
        "page": ask("POST", f"{source}/query", '{"format": "page", "page": 1, "size": 100}'),
        "read": ask("GET", f"{source}/read/1"),
        "found": ask("POST", f"{source}/query", '{"format": "list", "fields": ["id"], "conditions": '
                                                '[{"field": "d", "op": "=", "val": 99999999.99}]}'),
    }
writes = {name: ask("POST", "t_named/create", body) for name, body in P["writes"].items()}
emit(answers=answers, writes=writes)
"""
NAMES_WRITES = {
    "widest": '{"d": 99999999.99, "n": 99999999.99, "e": 9999.9}',
    "d beyond": '{"d": 123456789012.5}',
    "n beyond": '{"n": 123456789012.5}',
    "e beyond": '{"e": 12345.6}',
}


def test_sqlite_decimals_of_every_name_hold_their_precision_in_tables_and_views(tmp_path):
    config = project_on(tmp_path, NAMES_DDL)
    generate(tmp_path, config, "service.generator_schema('')")
    database = tmp_path / "gen.db"
    data = serve_code(tmp_path, sqlite_entry("Gen", database), "demo", {"writes": NAMES_WRITES}, NAMES_FLOW)
    with sqlite3.connect(database) as connection:
        # SQL's values at their column's scale
        expected = {str(row[0]): {name: None if value is None else f"{Decimal(value):.{SCALES[name]}f}"
                                  for name, value in zip(SCALES, row[1:])}
                    for row in connection.execute("SELECT id, CAST(d AS TEXT), CAST(n AS TEXT), CAST(e AS TEXT) "
                                                  "FROM t_named WHERE id <= 3")}
        found = sorted(str(i) for (i,) in connection.execute("SELECT id FROM t_named WHERE d = 99999999.99 AND id <= 3"))
        stored = [list(r) for r in connection.execute("SELECT CAST(d AS TEXT), CAST(n AS TEXT), CAST(e AS TEXT) "
                                                      "FROM t_named WHERE id > 3")]

    def shown(rows):
        return {str(r["id"]): {name: None if r[name] is None else str(r[name]) for name in SCALES} for r in rows}

    assert expected["1"] == {"d": "99999999.99", "n": "99999999.99", "e": "1234.5"}
    for source, answers in data["answers"].items():
        assert shown(data_of(answers["list"])) == expected, source
        assert shown(data_of(answers["page"])["rows"]) == expected, source
        assert shown([data_of(answers["read"])]) == {"1": expected["1"]}, source
        assert sorted(str(r["id"]) for r in data_of(answers["found"])) == found == ["1"], source
    widest = data["writes"]["widest"]
    assert widest[0] == 200, widest
    assert {name: data_of(widest)[name] for name in SCALES} == {"d": "99999999.99", "n": "99999999.99", "e": "9999.9"}
    assert stored == [["99999999.99", "99999999.99", "9999.9"]]
    # beyond the precision: refused naming the field, nothing stored
    for name in ("d", "n", "e"):
        answer = data["writes"][f"{name} beyond"]
        assert answer[0] == 422 and error_of(answer)["loc"] == ["body", name], answer
