"""A view answers the rows the database returns, on packages generated from SQLite,
PostgreSQL and MariaDB schemas and served as they are.

A generated view model takes its first column as its key, and that column may repeat (or be
NULL): rows sharing it stay rows of their own in lists, pages, trees and `fields` selections,
with and without conditions and order, each compared with SQL's rows of the same query; a
read by such a key answers one of SQL's rows for it.
"""

from __future__ import annotations

from collections import Counter

import pytest

from test_codegen_column_cases import ROUTE_TOOLS, serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

# order_id repeats (1 three times, two of them whole rows alike) and is NULL once
DDL = """
CREATE TABLE order_line (line_id BIGINT PRIMARY KEY, order_id BIGINT, qty INTEGER, note VARCHAR(10));
INSERT INTO order_line VALUES (1, 1, 2, 'a'), (2, 1, 999, 'b'), (3, 2, 1, 'c'), (4, NULL, 5, 'd'), (5, 1, 2, 'a');
CREATE VIEW v_line AS SELECT order_id, qty, note FROM order_line;
CREATE VIEW v_order AS SELECT order_id FROM order_line
"""

ORDER = [{"field": "qty"}, {"field": "note", "order": "desc"}]


def c(field, op, val):
    return {"field": field, "op": op, "val": val}


# name -> (view, request, the same query in SQL, whether its order counts)
QUERIES = {
    "list": ("v_line", {"format": "list"}, "SELECT order_id, qty, note FROM v_line", False),
    "page": ("v_line", {"format": "page", "page": 1, "size": 10}, "SELECT order_id, qty, note FROM v_line", False),
    "page ordered": ("v_line", {"format": "page", "page": 2, "size": 2, "orderby": ORDER},
                     "SELECT order_id, qty, note FROM v_line ORDER BY qty, note DESC LIMIT 2 OFFSET 2", True),
    "list ordered": ("v_line", {"format": "list", "orderby": ORDER},
                     "SELECT order_id, qty, note FROM v_line ORDER BY qty, note DESC", True),
    "condition": ("v_line", {"format": "list", "conditions": [c("order_id", "=", 1)]},
                  "SELECT order_id, qty, note FROM v_line WHERE order_id = 1", False),
    "conditions or": ("v_line", {"format": "page", "page": 1, "size": 10, "type": "OR",
                                 "conditions": [c("order_id", "=", 1), c("qty", ">", 4)]},
                      "SELECT order_id, qty, note FROM v_line WHERE order_id = 1 OR qty > 4", False),
    "fields": ("v_line", {"format": "list", "fields": ["order_id", "note as n"]},
               "SELECT order_id, note FROM v_line", False),
    "tree": ("v_line", {"format": "tree", "tree": {"field_tag": "x", "field_id": "order_id", "field_pid": "note"}},
             "SELECT order_id, qty, note FROM v_line", False),
    "one column": ("v_order", {"format": "list"}, "SELECT order_id FROM v_order", False),
    "one column condition": ("v_order", {"format": "page", "page": 1, "size": 10,
                                         "conditions": [c("order_id", "IN", [1, 2])]},
                             "SELECT order_id FROM v_order WHERE order_id IN (1, 2)", False),
}

FLOW = ROUTE_TOOLS + r"""

def flat(nodes, out):
    for node in nodes:
        out.append(node)
        flat(node.get("children", []), out)
    return out

found = {}
for name, (view, body, query, _) in P["queries"].items():
    status, answer = call("POST", f"{view}/query", body)
    data = answer.get("data")
    total = None
    if body["format"] == "page" and status == 200:
        total, data = data["total"], data["rows"]
    if body["format"] == "tree" and status == 200:
        data = flat(data, [])
    found[name] = {"status": status, "rows": data, "total": total, "sql": sql(query),
                   "sql_total": sql(f"SELECT COUNT(*) FROM ({query.split(' ORDER BY ')[0]}) AS q")[0][0]}
emit(found=found)
emit(read=call("GET", "v_line/read/1"), read_missing=call("GET", "v_line/read/7"),
     read_sql=sql("SELECT order_id, qty, note FROM v_line WHERE order_id = 1"))
"""


def text(value):
    return None if value is None else str(value)


def answered(rows, names):
    """The rows of an answer as SQL gives them: each row's values of `names`, as text."""
    return [[text(row[name]) for name in names] for row in rows]


def run_flow(tmp_path, kind, database):
    entry, schema = generate_on(tmp_path, kind, DDL, database)
    return serve_code(tmp_path, entry, schema, {"queries": QUERIES}, FLOW)


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def flow(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    with scratch_database(request.param, "vx_view_rows") as database:
        return request.param, run_flow(tmp_path, request.param, database)


def test_views_answer_every_row_sql_returns(flow):
    _, data = flow
    for name, (_, body, query, ordered) in QUERIES.items():
        seen = data["found"][name]
        assert seen["status"] == 200, (name, seen)
        names = ["order_id"] if "v_order" in query else ["order_id", "qty", "note"]
        if body.get("fields"):
            names = ["order_id", "n"]
        rows = answered(seen["rows"], names)
        expected = [[text(v) for v in row] for row in seen["sql"]]
        if ordered:
            assert rows == expected, name
        else:
            assert Counter(map(tuple, rows)) == Counter(map(tuple, expected)), name
        if body["format"] == "page":
            assert seen["total"] == seen["sql_total"], name
    # the cases hold rows sharing the key, a NULL key, and whole rows alike
    all_rows = Counter(tuple(r) for r in data["found"]["list"]["sql"])
    assert all_rows[(1, 2, "a")] == 2 and sum(1 for r in all_rows.elements() if r[0] == 1) == 3
    assert any(r[0] is None for r in all_rows)


def test_a_read_by_a_repeated_key_answers_one_of_sql_rows(flow):
    _, data = flow
    status, answer = data["read"]
    assert status == 200, answer
    row = answer["data"]
    assert [row["order_id"], row["qty"], row["note"]] in data["read_sql"]
    assert data["read_missing"][0] == 404, data["read_missing"]
