"""Table blueprints for every table of a SQLite schema of 50 and of 500 tables: ours
against the pure-Python peer (benchmarks/blueprint_peer.py) doing the same reflection
calls, interleaved (ABAB); "cold" rounds use a fresh inspector (every reflection call goes
to SQLite), "warm" rounds one inspector whose cache answers them (our own work). Timed by
harness.py.

    PYTHONPATH=src python benchmarks/bench_blueprints.py      (or: benchmarks/run blueprints)

Rows give the time per table of each and speed-up = peer time / our time; the time per
table should stay flat from 50 to 500 tables (no walk of the whole foreign-key list per
column): the 500-table rows note the growth against 50 tables.
"""
import sys
from pathlib import Path

import sqlalchemy as sa

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from blueprint_peer import PyTableBlueprint  # noqa: E402

from varnolt_core.generate.table_blueprint import TableBlueprint  # noqa: E402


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
    engine = make_schema(harness.temp_folder() / "bench.db", tables)
    inspector = sa.inspect(engine)
    names = inspector.get_table_names()
    entries = entries_of(inspector)
    for a, b in zip(build_all(TableBlueprint, engine, names, entries),
                    build_all(PyTableBlueprint, engine, names, entries)):
        same(a, b)
    rows = []
    # cold: a fresh inspector per round, every reflection call goes to SQLite;
    # warm: one inspector whose cache answers the reflection calls, leaving our own work
    warm = sa.inspect(engine)
    build_all(TableBlueprint, engine, names, entries, warm)
    for label, inspector in (("cold", None), ("warm", warm)):
        row = harness.compare(f"{tables} tables ({len(entries)} foreign keys), {label} inspector, per table",
                              lambda: build_all(TableBlueprint, engine, names, entries, inspector),
                              lambda: build_all(PyTableBlueprint, engine, names, entries, inspector))
        rows.append(harness.per(row, tables))
    engine.dispose()
    return rows


if __name__ == "__main__":
    small = run(50)
    large = run(500)
    for s_, l_ in zip(small, large):
        l_.note = f"per table vs 50 tables: ours x{l_.ours / s_.ours:.2f}, peer x{l_.peer / s_.peer:.2f}"
    harness.report(small + large)
