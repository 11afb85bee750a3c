"""Inputs the fuzz suite found crashing native modules, each kept as a plain test."""

from __future__ import annotations

import pytest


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
