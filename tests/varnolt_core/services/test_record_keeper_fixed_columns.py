"""RecordKeeper on SQLite, PostgreSQL and MariaDB: a column its model declares the database
writes itself (Computed) is never written and a write naming it is refused; an update may
name the key only with the row's own key. Compared with what SQL reads of the same rows."""

import uuid
from typing import Optional

import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import Computed, text
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel
from sqlmodel.ext.asyncio.session import AsyncSession

from record_models import act_as
from varnolt_core.services.record_keeper import RecordKeeper


@pytest.fixture
async def summed(engine):
    class Base(SQLModel, registry=registry()):
        pass

    class Summed(Base, table=True):
        __tablename__ = f"rf_sum_{uuid.uuid4().hex[:8]}"
        id: Optional[int] = Field(default=None, primary_key=True)
        qty: Optional[int] = None
        total: Optional[int] = Field(default=None, sa_column_args=[Computed("qty * 3", persisted=True)])

    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.create_all)
    act_as(None)
    yield Summed
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


async def rows(engine, model):
    async with engine.connect() as conn:
        found = await conn.execute(text(f"SELECT id, qty, total FROM {model.__tablename__} ORDER BY id"))
        return [tuple(r) for r in found]


def refusal(name, message):
    return [{"loc": ("body", name), "msg": f"{name} {message}", "type": "value_error"}]


GENERATED = "由数据库生成，不能写入"
MOVED = "是主键，不能改为其他值"


async def test_a_generated_column_is_never_written_and_a_key_never_moved(engine, summed):
    async with AsyncSession(engine, expire_on_commit=False) as db:
        made = await RecordKeeper.create(db, model_class=summed, create_model={"qty": 2})
        left = await RecordKeeper.create(db, model_class=summed, create_model={})
    assert (made.qty, made.total, left.total) == (2, 6, None)
    assert await rows(engine, summed) == [(made.id, 2, 6), (left.id, None, None)]
    cases = [
        ("create", {"qty": 1, "total": 3}, refusal("total", GENERATED)),
        ("update", {"qty": 1, "total": 3}, refusal("total", GENERATED)),
        ("update", {"id": made.id + 100, "qty": 1}, refusal("id", MOVED)),
        ("update", {"id": str(made.id + 100), "qty": 1}, refusal("id", MOVED)),
    ]
    for verb, data, errors in cases:
        async with AsyncSession(engine) as db:
            with pytest.raises(RequestValidationError) as refused:
                if verb == "create":
                    await RecordKeeper.create(db, model_class=summed, create_model=data)
                else:
                    await RecordKeeper.update(db, made.id, model_class=summed, update_model=data)
        assert refused.value.errors() == errors, (verb, data)
    # nothing was stored or changed
    assert await rows(engine, summed) == [(made.id, 2, 6), (left.id, None, None)]
    async with AsyncSession(engine, expire_on_commit=False) as db:
        # the row's own key is taken; the generated value is the one the database computes
        kept = await RecordKeeper.update(db, made.id, model_class=summed, update_model={"id": made.id, "qty": 7})
    assert (kept.id, kept.qty, kept.total) == (made.id, 7, 21)
    assert await rows(engine, summed) == [(made.id, 7, 21), (left.id, None, None)]
