"""Table blueprints for every table of a SQLite schema of 50 and of 500 tables: ours
against the pure-Python peer (benchmarks/blueprint_peer.py) doing the same reflection
calls, interleaved (ABAB); "cold" rounds use a fresh inspector (every reflection call goes
to SQLite), "warm" rounds one inspector whose cache answers them (our own work). Garbage
collection is paused while a round is timed, as timeit does.

    PYTHONPATH=src python benchmarks/bench_blueprints.py

Prints the time per table of each and speed-up = peer time / our time; the time per table
should stay flat from 50 to 500 tables (no walk of the whole foreign-key list per column).
"""
import gc
import statistics
import sys
import tempfile
import time
from pathlib import Path

import sqlalchemy as sa

sys.path.insert(0, str(Path(__file__).resolve().parent))
from blueprint_peer import PyTableBlueprint  # noqa: E402

from varnolt_core.generate.table_blueprint import TableBlueprint  # noqa: E402

ROUNDS = 7


def make_schema(path, tables):
    engine = sa.create_engine(f"sqlite:///{path}")
    with engine.begin() as conn:
        for i in range(tables):
            keys = ""
            if i:
                keys = (f", parent_id BIGINT REFERENCES t_{i - 1:04d}(id)"
                        f", owner_id BIGINT REFERENCES t_{i // 2:04d}(id)"
                        f", editor_id BIGINT REFERENCES t_{i // 2:04d}(id)")
            conn.exec_driver_sql(
                f"CREATE TABLE t_{i:04d} (id BIGINT PRIMARY KEY, name VARCHAR(50) NOT NULL, amount NUMERIC(10, 2), "
                f"created DATETIME, note TEXT, sort_order INTEGER, tenant_id INTEGER{keys})")
    return engine


def entries_of(inspector):
    entries = []
    for table in inspector.get_table_names():
        for record in inspector.get_foreign_keys(table):
            entries.append(dict(record, table_name=table, alias_index=""))
    return entries


def build_all(cls, engine, names, entries, inspector=None):
    if inspector is None:
        inspector = sa.inspect(engine)  # fresh: nothing cached from the other side's round
    return [cls(inspector=inspector, table_or_view_name=n, schema_name=None, default_schema_name="main",
                support_schema=False, parent_foreign_keys=entries) for n in names]


def same(a, b):
    fields = ["file_name", "class_name", "schema_name", "comment", "entity_imports", "table_args"]
    assert [getattr(a, f) for f in fields] == [getattr(b, f) for f in fields]
    def fields_of(column):
        values = dict(vars(column))
        values["foreign_key"] = vars(column.foreign_key) if column.foreign_key else None
        return values

    assert [fields_of(c) for c in a._columns] == [fields_of(c) for c in b._columns]
    for x, y in zip(a.parent_columns + a.child_columns, b.parent_columns + b.child_columns):
        assert vars(x) == vars(y)


def run(tables):
    with tempfile.TemporaryDirectory() as tmp:
        engine = make_schema(Path(tmp) / "bench.db", tables)
        inspector = sa.inspect(engine)
        names = inspector.get_table_names()
        entries = entries_of(inspector)
        for a, b in zip(build_all(TableBlueprint, engine, names, entries),
                        build_all(PyTableBlueprint, engine, names, entries)):
            same(a, b)
        results = []
        # cold: a fresh inspector per round, every reflection call goes to SQLite;
        # warm: one inspector whose cache answers the reflection calls, leaving our own work
        warm = sa.inspect(engine)
        build_all(TableBlueprint, engine, names, entries, warm)
        for label, inspector in (("cold", None), ("warm", warm)):
            ours, peer = [], []
            for _ in range(ROUNDS):
                for cls, times in ((TableBlueprint, ours), (PyTableBlueprint, peer)):
                    gc.collect()
                    gc.disable()  # as timeit does: a collection's cost depends on the heap, not on us
                    try:
                        start = time.perf_counter()
                        build_all(cls, engine, names, entries, inspector)
                        times.append((time.perf_counter() - start) / tables)
                    finally:
                        gc.enable()
            o, p = statistics.median(ours), statistics.median(peer)
            print(f"{tables:4d} tables ({len(entries)} foreign keys), {label} inspector: ours {o * 1e6:7.1f} "
                  f"us/table, peer {p * 1e6:7.1f} us/table, speed-up {p / o:.2f}x")
            results.append((o, p))
        engine.dispose()
    return results


if __name__ == "__main__":
    small = run(50)
    large = run(500)
    for label, (s_, l_) in zip(("cold", "warm"), zip(small, large)):
        print(f"growth of the time per table 50 -> 500 ({label}): ours x{l_[0] / s_[0]:.2f}, "
              f"peer x{l_[1] / s_[1]:.2f}")
