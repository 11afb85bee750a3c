"""Building blueprints many times leaves traced memory flat: the native steps hold no
references they should not (the key-list index included)."""

from __future__ import annotations

import gc
import tracemalloc

import pytest
import sqlalchemy as sa

from blueprint_support import foreign_key_entries
from test_table_blueprint import CHAIN
from varnolt_core.generate.table_blueprint import TableBlueprint
from varnolt_core.generate.view_blueprint import ViewBlueprint


def blueprint(cls, inspector, name, entries):
    return cls(inspector=inspector, table_or_view_name=name, schema_name=None, default_schema_name="main",
               support_schema=False, parent_foreign_keys=entries)


def refused(inspector, entries):
    try:
        blueprint(TableBlueprint, inspector, "class", entries)
    except ValueError:
        pass


@pytest.mark.parametrize("kind", ["indexed", "walked", "refused", "view"])
def test_memory_stays_flat(sqlite_db, kind):
    inspector = sqlite_db(*CHAIN, "CREATE VIEW v_1 AS SELECT id, up_id FROM t_1")
    entries = foreign_key_entries(inspector)
    work = {
        "indexed": lambda: blueprint(TableBlueprint, inspector, "t_3", entries),
        "walked": lambda: blueprint(TableBlueprint, inspector, "t_3", entries[:10]),
        "refused": lambda: refused(inspector, entries),
        "view": lambda: blueprint(ViewBlueprint, inspector, "v_1", []),
    }[kind]
    rounds = 100 if kind == "view" else 400
    for _ in range(rounds // 2):
        work()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in range(rounds):
            work()
        gc.collect()
        first = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds * 2):
            work()
        gc.collect()
        second = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    assert second - first < 64_000
