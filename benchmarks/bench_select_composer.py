"""Benchmark: SelectComposer (native) against its pure-Python peer, in one process.

    PYTHONPATH=src python benchmarks/bench_select_composer.py [--quick]

Row shaping (build_list, build_tree) is compared with benchmarks/select_composer_peer.py,
an idiomatic Python implementation of the same shaping; condition building (get_where of a
nested 20-condition request) with the same expression written by hand in SQLAlchemy.
Times are the best of several runs with the garbage collector paused (as timeit does);
peak memory is tracemalloc's peak during one call. Ratios: peer time / our time (higher is
better for us), and our peak / peer peak.
"""
import datetime as dt
import gc
import os
import shutil
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
if "VARNOLT_CONFIG_DIR" not in os.environ:
    # importing the composer loads the package configuration: use the test one
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-"))
    shutil.copytree(HERE.parent / "tests" / "config", root / "config")
    os.environ["VARNOLT_ROOT"] = str(root)
    os.environ["VARNOLT_CONFIG_DIR"] = str(root / "config")

import sqlalchemy as sa  # noqa: E402
from sqlalchemy.dialects import sqlite  # noqa: E402
from sqlmodel import Field, SQLModel  # noqa: E402

from select_composer_peer import PeerComposer  # noqa: E402
from varnolt_core.schemas.query_request import QueryRequest  # noqa: E402
from varnolt_core.tools.select_composer import SelectComposer  # noqa: E402


class BenchRow(SQLModel, table=True):
    __tablename__ = "bench_row"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=sa.BigInteger)
    pid: Optional[int] = Field(default=None, sa_type=sa.BigInteger)
    created_at: Optional[dt.datetime] = Field(default=None, sa_type=sa.DateTime)
    updated_at: Optional[dt.datetime] = Field(default=None, sa_type=sa.DateTime)
    name: str = ""
    code: str = ""
    title: str = ""
    note: str = ""
    email: str = ""
    city: str = ""
    n1: int = 0
    n2: int = 0
    n3: int = 0
    n4: int = 0
    n5: int = 0
    f1: float = 0.0
    f2: float = 0.0
    active: bool = False
    flag: bool = False
    level: int = 0


FIELDS = list(BenchRow.model_fields)
assert len(FIELDS) == 20


def make_rows(n, parent):
    """ORM-like rows: instances of the model whose attribute mapping holds the values."""
    base = dt.datetime(2024, 3, 1, 8, 30, 15, 123456)
    rows = []
    for i in range(1, n + 1):
        row = object.__new__(BenchRow)
        row.__dict__.update(
            _sa_instance_state=None, id=i, pid=parent(i), created_at=base + dt.timedelta(seconds=i),
            updated_at=base, name=f"name{i}", code=f"C{i:06d}", title="title", note="", email=f"u{i}@x.org",
            city="Xi'an", n1=i, n2=i * 2, n3=7, n4=-i, n5=0, f1=i / 3, f2=1.5, active=bool(i & 1), flag=False,
            level=i % 5,
        )
        rows.append(row)
    return rows


def balanced(i):
    return None if i == 1 else i // 2


def chain(i):
    return None if i == 1 else i - 1


def flatten(nodes):
    """(depth, node without children) in walk order, without recursion (chains are deep)."""
    out, stack = [], [(0, n) for n in reversed(nodes)]
    while stack:
        depth, node = stack.pop()
        out.append((depth, [(k, v) for k, v in node.items() if k != "children"]))
        stack.extend((depth + 1, c) for c in reversed(node.get("children", [])))
    return out


def best_time(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        gc.collect()
        gc.disable()
        try:
            t = time.perf_counter()
            result = fn()
            best = min(best, time.perf_counter() - t)
        finally:
            gc.enable()
        del result
    return best


def peak_memory(fn):
    gc.collect()
    tracemalloc.start()
    tracemalloc.reset_peak()
    result = fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    del result
    return peak


def tree_query(fields=None):
    return QueryRequest(tree={"field_tag": "node", "field_id": "id", "field_pid": "pid"}, fields=fields)


def shaping_cases(quick):
    sizes = [10_000] if quick else [10_000, 100_000]
    for n in sizes:
        rows = make_rows(n, balanced)
        yield f"build_list ORM rows {n // 1000}k", lambda c, r=rows: c.build_list(None, r, BenchRow)
        tuples = [tuple(r.__dict__[f] for f in FIELDS[:10]) for r in rows]
        entries = [f"{f} as k_{f}" for f in FIELDS[:10]]
        yield (f"build_list projected {n // 1000}k (10 aliased)",
               lambda c, r=tuples: c.build_list(entries, r, BenchRow))
        yield (f"build_tree balanced {n // 1000}k",
               lambda c, r=rows: c.build_tree(r, query=tree_query(), model_class=BenchRow, response_class=None))
        yield (f"build_tree balanced {n // 1000}k, 5 fields selected",
               lambda c, r=rows: c.build_tree(r, query=tree_query(["id", "pid", "name as label", "code", "level"]),
                                              model_class=BenchRow, response_class=None))
    n = sizes[-1]
    rows = make_rows(n, chain)
    yield (f"build_tree chain {n // 1000}k deep",
           lambda c, r=rows: c.build_tree(r, query=tree_query(), model_class=BenchRow, response_class=None))


def condition_request():
    def c(field, op, val):
        return {"field": field, "op": op, "val": val}

    return QueryRequest(type="AND", conditions=[
        c("name", "=", "ann"), c("n1", ">", 5), c("level", "in", [1, 2, 3]), c("code", "like", "C00"),
        c("created_at", ">=", "2024-03-01"),
        {"type": "OR", "conditions": [
            c("city", "=", "Xi'an"), c("n2", "<=", 100), c("email", "ilike", "x.org"), c("note", "is_null", None),
            c("flag", "=", True),
            {"type": "AND", "conditions": [
                c("n3", "!=", 0), c("f1", "<", 2.5), c("title", "not_in", ["a", "b"]), c("active", "=", "yes"),
                c("n4", ">=", -10),
                {"type": "OR", "conditions": [
                    c("n5", "=", 0), c("pid", "is_not_null", None), c("id", "in", [1, 2]), c("updated_at", "<", "2025-01-01"),
                    c("f2", ">", 1),
                ]},
            ]},
        ]},
    ])


def hand_written():
    M = BenchRow
    return sa.and_(
        M.name == "ann", M.n1 > 5, M.level.in_([1, 2, 3]), M.code.like("%C00%"),
        M.created_at >= dt.datetime(2024, 3, 1),
        sa.or_(
            M.city == "Xi'an", M.n2 <= 100, M.email.ilike("%x.org%"), M.note.is_(None), M.flag == True,  # noqa: E712
            sa.and_(
                M.n3 != 0, M.f1 < 2.5, M.title.not_in(["a", "b"]), M.active == True, M.n4 >= -10,  # noqa: E712
                sa.or_(M.n5 == 0, M.pid.is_not(None), M.id.in_([1, 2]), M.updated_at < dt.datetime(2025, 1, 1),
                       M.f2 > 1.0),
            ),
        ),
    )


def main():
    quick = "--quick" in sys.argv
    print(f"{'case':<44} {'ours':>10} {'peer':>10} {'speed':>7} {'mem ours/peer':>14}")
    for name, run in shaping_cases(quick):
        ours = peer = float("inf")
        for _ in range(5 if "10k" in name else 3):  # interleaved, best of each
            ours = min(ours, best_time(lambda: run(SelectComposer), 1))
            peer = min(peer, best_time(lambda: run(PeerComposer), 1))
        # same result from both
        assert flatten(run(SelectComposer)) == flatten(run(PeerComposer)), name
        mem_ours = peak_memory(lambda: run(SelectComposer))
        mem_peer = peak_memory(lambda: run(PeerComposer))
        print(f"{name:<44} {ours * 1e3:>8.1f}ms {peer * 1e3:>8.1f}ms {peer / ours:>6.1f}x {mem_ours / mem_peer:>13.2f}x")

    q = condition_request()
    SelectComposer.check_query_request(q)
    dialect = sqlite.dialect()
    ours_sql = str(SelectComposer.get_where(q, BenchRow).compile(dialect=dialect))
    assert ours_sql == str(hand_written().compile(dialect=dialect)), "condition trees differ"
    # Interleaved rounds, best of each: the two sides see the same machine conditions.
    loops, rounds = 50, 40
    ours = peer = float("inf")
    for _ in range(rounds):
        ours = min(ours, best_time(lambda: [SelectComposer.get_where(q, BenchRow) for _ in range(loops)], 1) / loops)
        peer = min(peer, best_time(lambda: [hand_written() for _ in range(loops)], 1) / loops)
    print(f"{'get_where nested 20 conditions':<44} {ours * 1e6:>8.1f}us {peer * 1e6:>8.1f}us "
          f"{'':>7} {'time ours/hand':>14}: {ours / peer:.2f}x")


if __name__ == "__main__":
    main()
