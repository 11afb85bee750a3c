"""The native loops hold no references they should not: driving them many times leaves
traced memory flat."""
import datetime as dt
from types import SimpleNamespace

import pytest

from composer_models import CmpDept, CmpUser
from leak_check import measure, repeat
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.tools.select_composer import SelectComposer


def rows():
    return [CmpUser(id=i, user_name=f"u{i}", big=i, seen_at=dt.datetime(2024, 1, 1, 0, 0, i), born=dt.date(2020, 1, 1),
                    wake=dt.time(1, 2, 3, 4)) for i in range(1, 21)]


USERS = rows()
TUPLES = [(u.id, u.user_name, u.big, u.seen_at) for u in USERS]
NODES = [SimpleNamespace(id=i, pid=i // 2 or None, name=f"n{i}") for i in range(1, 41)]
WHERE = QueryRequest(type="or", conditions=[
    {"field": "age", "op": "in", "val": ["1", "2"]}, {"field": "seen_at", "op": ">=", "val": "2024-01-01"},
    {"type": "and", "conditions": [{"field": "user_name", "op": "like", "val": "a"}, {"field": "active", "op": "=", "val": "on"}]},
])
TREE = QueryRequest(tree={"field_tag": "d", "field_id": "id", "field_pid": "pid"}, fields=["id", "name as title"])
BAD = QueryRequest(type="and", conditions=[{"field": "age", "op": "=", "val": "x"}])


def failing(fn):
    try:
        fn()
    except ValueError:
        pass


@pytest.mark.parametrize(
    "work",
    [
        lambda: SelectComposer.build_list(None, USERS, CmpUser),
        lambda: SelectComposer.build_list(["id as k", "user_name", "big", "seen_at"], TUPLES, CmpUser),
        lambda: SelectComposer.build_tree(NODES, query=TREE, model_class=CmpDept, response_class=None),
        lambda: SelectComposer.get_where(WHERE, CmpUser),
        lambda: failing(lambda: SelectComposer.get_where(BAD, CmpUser)),
        lambda: failing(lambda: SelectComposer._get_fields_and_alias("a b")),
    ],
    ids=["list", "projection", "tree", "where", "conversion-error", "parse-error"],
)
def test_memory_stays_flat(work):
    grown = measure(lambda: repeat(work, 2000), warm=lambda: repeat(work, 700))
    # a leak of one small object per call would add well over 100 kB here
    assert grown.heap < 64_000
