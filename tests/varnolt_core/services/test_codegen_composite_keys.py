"""Keys of several columns on packages generated from SQLite, PostgreSQL and MariaDB
schemas, served as they are: every column of such a key is the caller's to give (the id
factory fills single-column keys only), so a create stores the row under the key it names,
which a read then finds; a key column left out is refused naming it, nothing stored, unless
the column takes a value of its own (the database's numbering, the default of a tree's parent
column). Each answer is compared with what SQL reads of the table.
"""

from __future__ import annotations

import pytest

from test_codegen_column_cases import ROUTE_TOOLS, serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

COMMON = """
CREATE TABLE k_pair (a BIGINT, b VARCHAR(10), note VARCHAR(10), PRIMARY KEY (a, b));
CREATE TABLE k_tree (node_id BIGINT, node_pid BIGINT, name VARCHAR(10), PRIMARY KEY (node_id, node_pid));
CREATE TABLE k_single (id BIGINT PRIMARY KEY, note VARCHAR(10))
"""
# a key column the database numbers, beside one the caller gives
NUMBERED = {
    "sqlite": "",
    "postgresql": ";CREATE TABLE k_numbered (id BIGSERIAL, b VARCHAR(10), PRIMARY KEY (id, b))",
    "mariadb": ";CREATE TABLE k_numbered (id BIGINT AUTO_INCREMENT, b VARCHAR(10), PRIMARY KEY (id, b))",
}

# name -> (table, create body, the table's rows by SQL afterwards, the status); "refused"
# names the field the 422 names
WRITES = [
    ("given", "k_pair", {"a": 7, "b": "k", "note": "n"}, 200),
    ("given widest", "k_pair", {"a": 9223372036854775807, "b": "w"}, 200),
    ("first left out", "k_pair", {"b": "m", "note": "x"}, "a"),
    ("second left out", "k_pair", {"a": 8}, "b"),
    ("first null", "k_pair", {"a": None, "b": "m"}, "a"),
    ("tree parent left out", "k_tree", {"node_id": 5, "name": "root"}, 200),
    ("tree parent given", "k_tree", {"node_id": 6, "node_pid": 5, "name": "leaf"}, 200),
    ("tree id left out", "k_tree", {"node_pid": 5, "name": "lost"}, "node_id"),
    ("single left out", "k_single", {"note": "s"}, 200),
]
NUMBERED_WRITES = [
    ("numbered left out", "k_numbered", {"b": "s"}, 200),
    ("numbered given", "k_numbered", {"id": 40, "b": "t"}, 200),
]

FLOW = ROUTE_TOOLS + r"""

written = {}
for name, table, body, _ in P["writes"]:
    before = sql_text(f"SELECT * FROM {table}")
    status, answer = call("POST", f"{table}/create", body)
    written[name] = {"status": status, "answer": answer, "before": before, "after": sql_text(f"SELECT * FROM {table}")}
emit(written=written)
emit(read=call("GET", "k_pair/read/7/k"), read_tree=call("GET", "k_tree/read/5/-1"),
     read_sql=sql_text("SELECT a, b, note FROM k_pair WHERE a = 7 AND b = 'k'"))
"""


def run_flow(tmp_path, kind, database):
    entry, schema = generate_on(tmp_path, kind, COMMON + NUMBERED[kind], database)
    writes = WRITES + (NUMBERED_WRITES if NUMBERED[kind] else [])
    return writes, serve_code(tmp_path, entry, schema, {"writes": writes}, FLOW)


@pytest.fixture(scope="module", params=["sqlite", "postgresql", "mariadb"])
def flow(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    with scratch_database(request.param, "vx_keys") as database:
        return request.param, *run_flow(tmp_path, request.param, database)


def added(seen):
    """The rows a write added, as SQL reads them."""
    return [row for row in seen["after"] if row not in seen["before"]]


def test_a_create_stores_the_key_the_caller_gives_and_answers_it(flow):
    kind, writes, data = flow
    for name, _, body, outcome in writes:
        seen = data["written"][name]
        if outcome != 200:
            continue
        assert seen["status"] == 200, (name, seen["answer"])
        (row,) = added(seen)
        answer = seen["answer"]["data"]
        # each value the body gives is stored and answered as given
        for column, value in body.items():
            assert str(answer[column]) == str(value), (name, column, answer)
        assert row == [None if v is None else str(v) for v in answer.values()], (name, row, answer)
    assert added(data["written"]["given"]) == [["7", "k", "n"]]
    assert added(data["written"]["given widest"]) == [["9223372036854775807", "w", None]]
    # a tree's parent column keeps its default when left out
    assert added(data["written"]["tree parent left out"]) == [["5", "-1", "root"]]
    # a key of one column still takes the id factory's 64-bit values
    assert int(data["written"]["single left out"]["answer"]["data"]["id"]) > 2 ** 40
    if kind != "sqlite":
        # the database numbers its key column when it is left out
        assert int(added(data["written"]["numbered left out"])[0][0]) < 100
        assert added(data["written"]["numbered given"]) == [["40", "t"]]
    status, answer = data["read"]
    assert status == 200 and [[str(v) for v in answer["data"].values()]] == data["read_sql"], answer
    assert data["read_tree"][0] == 200 and data["read_tree"][1]["data"]["name"] == "root"


def test_a_key_column_left_out_is_refused_naming_it_and_nothing_is_stored(flow):
    _, writes, data = flow
    for name, _, _, outcome in writes:
        if outcome == 200:
            continue
        seen = data["written"][name]
        assert seen["status"] == 422, (name, seen["answer"])
        assert [e["loc"] for e in seen["answer"]["error"]] == [["body", outcome]], (name, seen["answer"])
        assert seen["after"] == seen["before"], name
