"""Inputs the fuzz suite found crashing native modules, each kept as a plain test."""

from __future__ import annotations

import pytest

from support import run_snippet


class _Row:
    def __init__(self, **values):
        self.__dict__.update(values)


# --- varnolt_core._testing.bench_floor --------------------------------------------------

@pytest.fixture
def bench_floor():
    return pytest.importorskip("varnolt_core._testing.bench_floor")


@pytest.mark.parametrize(
    "rows, names, keys, error",
    [
        ([(1,)], ["a", "b", "c"], ["a", "b", "c"], IndexError),  # read past the tuple's end
        ([()], ["a"], ["a"], IndexError),
        ([_Row(a=1)], ["a"], ["a", "b"], ValueError),  # read past the names
    ],
)
def test_bench_floor_rows_shorter_than_keys_raise(bench_floor, rows, names, keys, error):
    with pytest.raises(error):
        bench_floor.build_list(rows, names, keys)


def test_bench_floor_takes_names_and_keys_from_iterators(bench_floor):
    # the items of a generator are fresh objects: they must be held while the rows are read
    names = (f"n{i}" for i in range(3))
    keys = (f"k{i}" for i in range(3))
    assert bench_floor.build_list([_Row(n0=1, n1=2, n2=3)], names, keys) == [{"k0": 1, "k1": 2, "k2": 3}]


def test_bench_floor_tree_reports_a_missing_parent_field(bench_floor):
    with pytest.raises(KeyError):
        bench_floor.build_tree([_Row(id=1)], [], [], "t", "id", "pid")
    roots = bench_floor.build_tree([_Row(id=1, pid=None), _Row(id=2, pid=1)], ["id"], ["id"], "t", "id", "pid")
    assert roots == [{"tag": "t", "id": 1, "children": [{"tag": "t", "id": 2}]}]


def test_bench_floor_tree_stops_when_an_id_empties_the_rows(bench_floor):
    # an id's __hash__ runs while the tree is built; the list it empties is never read past
    rows = []

    class EmptiesTheRows(int):
        def __hash__(self):
            rows.clear()
            return int.__hash__(self)

    rows.extend(_Row(id=EmptiesTheRows(i), pid=None, a=i) for i in range(20))
    with pytest.raises(RuntimeError):
        bench_floor.build_tree(rows, ["a"], ["a"], "t", "id", "pid")


# --- varnolt_core.generate.table_blueprint ----------------------------------------------

_CHANGING_KEY_LIST = """
from varnolt_core.generate.table_blueprint import TableBlueprint

keys = []


class ClearsTheList:
    # hashes like "table_name", so looking that key up compares with this one
    armed = False

    def __hash__(self):
        return hash("table_name")

    def __eq__(self, other):
        if ClearsTheList.armed:
            ClearsTheList.armed = False
            keys.clear()  # frees the entries, the one being read included
        return False


for i in range(40):  # long enough for the indexed lookup
    entry = {ClearsTheList(): 1} if i == 5 else {}
    entry.update({"table_name": "t_order", "referred_table": "t_user", "constrained_columns": ["user_id"],
                  "referred_columns": ["user_id"], "alias_index": ""})
    keys.append(entry)
    del entry


class Blueprint:
    table_or_view_name = "t_order"


ClearsTheList.armed = True

found = TableBlueprint._get_child_foreign_keys(Blueprint(), keys)
print("entries", len(found))
"""


def test_blueprint_foreign_keys_survive_a_list_changed_by_a_key_comparison(tmp_path):
    # the debug allocator fills freed memory, so reading a freed entry crashes for sure
    proc = run_snippet(_CHANGING_KEY_LIST, tmp_path=tmp_path, env={"PYTHONMALLOC": "debug"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert "entries " in proc.stdout, proc.stdout
