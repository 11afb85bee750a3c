"""The seven names generated code imports from the package root, loaded lazily, and the
primary-key factory."""

from __future__ import annotations

import threading
import time

import pytest

from support import run_snippet


def test_importing_the_root_loads_no_configuration(tmp_path):
    result = run_snippet(
        """
        import sys
        import varnolt_core
        assert [m for m in sys.modules if m.startswith("varnolt_core")] == ["varnolt_core"], sys.modules
        from varnolt_core import SQLModel, Field, Relationship, get_primary_id, BaseResponse
        loaded = [m for m in sys.modules if m.startswith("varnolt_core.config") or m.startswith("varnolt_core.engine")]
        assert loaded == [], loaded
        from varnolt_core import SqlEngine, RuntimeConfig
        print("ok")
        """,
        tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_the_seven_names():
    import sqlmodel

    import varnolt_core
    from varnolt_core.config.runtime_config import RuntimeConfig
    from varnolt_core.engine.sql_engine import SqlEngine
    from varnolt_core.sqlmodel_ext.field import Field

    assert varnolt_core.SQLModel is sqlmodel.SQLModel
    assert varnolt_core.Relationship is sqlmodel.Relationship
    assert varnolt_core.Field is Field
    assert varnolt_core.SqlEngine is SqlEngine
    assert varnolt_core.RuntimeConfig is RuntimeConfig
    assert issubclass(varnolt_core.BaseResponse, sqlmodel.SQLModel)
    assert isinstance(varnolt_core.get_primary_id(), int)
    with pytest.raises(AttributeError):
        varnolt_core.NotAName  # noqa: B018


def test_generated_style_model_uses_the_names():
    from sqlalchemy import BigInteger
    from sqlmodel import Session, create_engine, select
    from sqlalchemy.orm import registry

    from varnolt_core import BaseResponse, Field, SQLModel, get_primary_id

    class Base(SQLModel, registry=registry()):
        pass

    class TItem(Base, table=True):
        __tablename__ = "t_item"
        id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, description="key")
        name: str = Field(max_length=20, description="name")

    class TItemResponse(BaseResponse):
        id: int
        name: str

    engine = create_engine("sqlite://")
    Base.metadata.create_all(engine)
    with Session(engine) as session:
        session.add_all([TItem(name="a"), TItem(name="b")])
        session.commit()
        rows = session.exec(select(TItem).order_by(TItem.id)).all()
        assert [r.name for r in rows] == ["a", "b"] and rows[0].id < rows[1].id
        assert TItemResponse.model_validate(rows[0]).name == "a"
    assert TItem.__table__.c.name.comment == "name"


def test_primary_ids_from_eight_threads_are_distinct_and_increasing():
    from varnolt_core import get_primary_id

    per_thread = 20000
    start = threading.Barrier(8)
    results = [None] * 8

    def work(i):
        start.wait()
        results[i] = [get_primary_id() for _ in range(per_thread)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    everything = [key for keys in results for key in keys]
    assert len(set(everything)) == 8 * per_thread
    for keys in results:
        assert all(a < b for a, b in zip(keys, keys[1:]))
    assert all(0 < key < 2 ** 63 for key in everything)


@pytest.mark.parametrize("clock", ["frozen", "backwards"])
def test_primary_ids_keep_increasing_when_the_clock_stalls_or_steps_back(monkeypatch, clock):
    from varnolt_core.models import entity_base

    now = time.time_ns()
    ticks = iter(range(10 ** 9))
    fake = (lambda: now) if clock == "frozen" else (lambda: now - next(ticks) * 1_000_000)
    first = entity_base.get_primary_id()
    monkeypatch.setattr(entity_base.time, "time_ns", fake)
    keys = [entity_base.get_primary_id() for _ in range(10000)]  # more than one millisecond's sequence
    assert first < keys[0] and all(a < b for a, b in zip(keys, keys[1:]))
