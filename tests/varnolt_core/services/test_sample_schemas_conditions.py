"""Query conditions on packages generated from the two public sample databases (see
test_codegen_sample_schemas: read from ../shared/realschema or $VARNOLT_REALSCHEMA, skipped
when absent, required in CI), served on the database they were generated from. Each answer
of a query route is compared with SQL on the same rows: date-times by their instants on
SQLite (whatever text form a row holds), decimals given as JSON numbers, and LIKE on columns
that are not text."""

from __future__ import annotations

import sqlite3

import psycopg

from service_scenario import PG_DSN, pg_entry, sqlite_entry
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate
from test_codegen_sample_schemas import chinook_project, pagila_project

# Runs in the served interpreter: the rows the route finds for each named request body (one
# condition, or an AND group), by the table's key.
QUERIES = """
for table, key, creations in P["creations"]:
    for body in creations:
        status, row = call("POST", f"{table}/create", body)
        assert status == 200, (status, row)
found = {}
for name, (table, key, conditions) in P["queries"].items():
    body = {"format": "list", "size": 1000, "fields": [key], "conditions": conditions}
    status, rows = call("POST", f"{table}/query", body)
    assert status == 200, (name, status, rows)
    found[name] = sorted(row[key] for row in rows)
emit(found=found)
"""


def served_answers(tmp_path, gen_entry, schema, queries, creations=()):
    data = serve_code(tmp_path, gen_entry, schema, {"queries": queries, "creations": list(creations)}, QUERIES)
    return data["found"]


def c(field, op, val):
    return {"field": field, "op": op, "val": val}


# (condition(s) on InvoiceDate, the same on the instants: julianday of the stored text)
INVOICE_DATES = {
    "equal": ([c("InvoiceDate", "=", "2021-01-01T00:00:00")], "julianday(InvoiceDate) = julianday('2021-01-01')"),
    "equal bare date": ([c("InvoiceDate", "=", "2021-01-03")], "julianday(InvoiceDate) = julianday('2021-01-03')"),
    "in": ([c("InvoiceDate", "IN", ["2021-01-01T00:00:00", "2021-01-03 00:00:00", "2021-01-06"])],
           "julianday(InvoiceDate) IN (julianday('2021-01-01'), julianday('2021-01-03'), julianday('2021-01-06'))"),
    "not in": ([c("InvoiceDate", "NOT_IN", ["2021-01-01T00:00:00", "2021-02-01"])],
               "julianday(InvoiceDate) NOT IN (julianday('2021-01-01'), julianday('2021-02-01'))"),
    "not equal": ([c("InvoiceDate", "!=", "2021-01-02T00:00:00")],
                  "julianday(InvoiceDate) <> julianday('2021-01-02')"),
    "range": ([c("InvoiceDate", ">=", "2021-01-03T00:00:00"), c("InvoiceDate", "<", "2021-01-06T00:00:00")],
              "julianday(InvoiceDate) >= julianday('2021-01-03') AND julianday(InvoiceDate) < julianday('2021-01-06')"),
    "open range": ([c("InvoiceDate", ">", "2021-01-04T12:00:00"), c("InvoiceDate", "<=", "2021-01-11")],
                   "julianday(InvoiceDate) > julianday('2021-01-04 12:00:00')"
                   " AND julianday(InvoiceDate) <= julianday('2021-01-11')"),
    "fraction": ([c("InvoiceDate", "=", "2021-01-04T12:00:00.250")],
                 "julianday(InvoiceDate) = julianday('2021-01-04 12:00:00.250')"),
}


def test_chinook_date_times_compare_by_instant_on_sqlite(tmp_path):
    database, config = chinook_project(tmp_path)
    with sqlite3.connect(database) as connection:
        # one column, several text forms, as rows written by other programs hold them
        connection.execute("UPDATE Invoice SET InvoiceDate = replace(InvoiceDate, ' ', 'T') WHERE InvoiceId % 3 = 0")
        connection.execute("UPDATE Invoice SET InvoiceDate = InvoiceDate || '.000000' WHERE InvoiceId % 3 = 1")
        # minutes only, as SQLite's date functions read it too
        connection.execute("UPDATE Invoice SET InvoiceDate = substr(InvoiceDate, 1, 16) WHERE InvoiceId % 3 = 2"
                           " AND InvoiceId % 2 = 0")
        connection.execute("UPDATE Employee SET HireDate = replace(HireDate, ' ', 'T') WHERE EmployeeId % 2 = 1")
    generate(tmp_path, config, "service.generator_all()")
    queries = {name: ("Invoice", "InvoiceId", conditions) for name, (conditions, _) in INVOICE_DATES.items()}
    queries["hired"] = ("Employee", "EmployeeId", [c("HireDate", ">=", "2002-08-14T00:00:00")])
    # rows the service writes: a whole second and a fraction of one
    creations = [("Invoice", "InvoiceId", [{"CustomerId": 2, "InvoiceDate": "2021-01-03T00:00:00", "Total": 1.98},
                                           {"CustomerId": 4, "InvoiceDate": "2021-01-04T12:00:00.250", "Total": 3.96}])]
    found = served_answers(tmp_path, sqlite_entry("Gen", database), "demo", queries, creations)

    with sqlite3.connect(database) as connection:
        def ids(sql):
            return sorted(key for (key,) in connection.execute(sql))

        expected = {name: ids(f"SELECT InvoiceId FROM Invoice WHERE {where}")
                    for name, (_, where) in INVOICE_DATES.items()}
        expected["hired"] = ids("SELECT EmployeeId FROM Employee WHERE julianday(HireDate) >= julianday('2002-08-14')")
        written = connection.execute("SELECT InvoiceDate FROM Invoice ORDER BY InvoiceId DESC LIMIT 2").fetchall()
    assert found == expected
    # the boundary rows the issue met: invoice 3 (2021-01-03) is in the range, 4 (2021-01-06)
    # is not; employee 1, hired 2002-08-14, is found; the new rows count too
    assert 3 in found["range"] and 4 not in found["range"] and found["range"][-1] > 412
    assert 1 in found["hired"] and len(found["fraction"]) == 1
    # written in the form the loaded rows have, the fraction only when there is one
    assert written == [("2021-01-04 12:00:00.250000",), ("2021-01-03 00:00:00",)]


def test_pagila_decimals_and_like_on_postgresql(tmp_path):
    conditions = {
        "amount": ("payment", "payment_id", [c("amount", "=", 2.99)], "amount = 2.99"),
        "amounts": ("payment", "payment_id", [c("amount", "IN", [0.01, 2.99, 999.99, 5.99])],
                    "amount IN (0.01, 2.99, 999.99, 5.99)"),
        "amount range": ("payment", "payment_id", [c("amount", ">", 0.99), c("amount", "<=", 3.99)],
                         "amount > 0.99 AND amount <= 3.99"),
        "rate": ("film", "film_id", [c("rental_rate", "!=", 0.99)], "rental_rate <> 0.99"),
        "features": ("film", "film_id", [c("special_features", "LIKE", "Trailers")],
                     "CAST(special_features AS TEXT) LIKE '%Trailers%'"),
        "deleted": ("film", "film_id", [c("special_features", "LIKE", "Deleted")],
                    "CAST(special_features AS TEXT) LIKE '%Deleted%'"),
        "created": ("customer", "customer_id", [c("create_date", "LIKE", "2022-01-03")],
                    "CAST(create_date AS TEXT) LIKE '%2022-01-03%'"),
        "active": ("customer", "customer_id", [c("activebool", "ILIKE", "TRU")],
                   "CAST(activebool AS TEXT) ILIKE '%TRU%'"),
    }
    with pagila_project(tmp_path, "vx_cond_pagila") as (database, _url, config):
        generate(tmp_path, config, "service.generator_all()")
        queries = {name: (table, key, conds) for name, (table, key, conds, _) in conditions.items()}
        found = served_answers(tmp_path, pg_entry("Gen", database), "public", queries)
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}")) as connection:
            expected = {name: sorted(r[0] for r in connection.execute(f"SELECT {key} FROM {table} WHERE {where}"))
                        for name, (table, key, _, where) in conditions.items()}
    assert found == expected
    assert all(expected[name] for name in conditions if name != "created") and expected["amount"] == [1]
