"""RecordKeeper under cancellation and sustained load."""
import asyncio
import uuid

import pytest
from sqlalchemy import text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import select
from sqlmodel.ext.asyncio.session import AsyncSession

from record_models import MARIADB_URL, POSTGRES_URL, database_url, declare_models
from varnolt_core.exception.error_types import DataNotFoundException
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.tenant_guard import TenantManager

URLS = {"postgresql": POSTGRES_URL, "mariadb": MARIADB_URL}


@pytest.mark.asyncio
@pytest.mark.parametrize("backend", sorted(URLS))
@pytest.mark.parametrize("operation", ["create", "update", "delete"])
async def test_cancel_during_commit(backend, operation):
    engine = create_async_engine(URLS[backend])
    models = declare_models(uuid.uuid4().hex[:10])
    Book = models.Book
    table = Book.__tablename__
    async with engine.begin() as conn:
        await conn.run_sync(models.metadata.create_all)
    try:
        TenantManager.set_from_token(user_name="alice", tenant_id=7, tenant_enabled=True)
        async with AsyncSession(engine, expire_on_commit=False) as db:
            seed = await RecordKeeper.create(db, model_class=Book, create_model={"title": "seed"})
        fresh_id = seed.id + 1000
        # another transaction holds what the operation's commit needs: the new row's key
        # (inserted, not committed) or the existing row (locked for update)
        blockers = {
            "create": (f"INSERT INTO {table} (id, title, pages) VALUES ({fresh_id}, 'other', 0)",
                       lambda db: RecordKeeper.create(db, model_class=Book, create_model={"id": fresh_id, "title": "new"})),
            "update": (f"SELECT id FROM {table} WHERE id = {seed.id} FOR UPDATE",
                       lambda db: RecordKeeper.update(db, seed.id, model_class=Book, update_model={"title": "new"})),
            "delete": (f"SELECT id FROM {table} WHERE id = {seed.id} FOR UPDATE",
                       lambda db: RecordKeeper.delete(db, seed.id, model_class=Book)),
        }
        blocker, call = blockers[operation]
        db = AsyncSession(engine, expire_on_commit=False)
        async with engine.connect() as locker:
            await locker.execute(text(blocker))
            task = asyncio.ensure_future(call(db))
            await asyncio.sleep(0.5)
            assert not task.done()  # waiting for the other transaction inside commit
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            await locker.rollback()
        await asyncio.wait_for(db.close(), 10)  # the caller's session still closes cleanly

        async with AsyncSession(engine) as check:
            titles = (await check.exec(select(Book.title))).all()
        assert titles == ["seed"]
    finally:
        async with engine.begin() as conn:
            await conn.run_sync(models.metadata.drop_all)
        await engine.dispose()


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


@pytest.mark.asyncio
async def test_memory_stays_flat_over_100k_operations(tmp_path):
    engine = create_async_engine(database_url("sqlite", tmp_path))
    models = declare_models("mem")
    Book = models.Book
    async with engine.begin() as conn:
        await conn.run_sync(models.metadata.create_all)
    TenantManager.set_from_token(user_name="alice", tenant_id=7, tenant_enabled=True)
    async with AsyncSession(engine, expire_on_commit=False) as db:
        ids = [(await RecordKeeper.create(db, model_class=Book, create_model={"title": f"b{n}"})).id for n in range(50)]

    async def run(count):
        done = 0
        while done < count:
            async with AsyncSession(engine, expire_on_commit=False) as db:
                for n in range(100):
                    key = ids[n % len(ids)]
                    kind = n % 6
                    if kind == 0:
                        await RecordKeeper.read(db, key, model_class=Book, response_class=models.BookResponse)
                    elif kind == 1:
                        await RecordKeeper.query_columns(db, model_class=Book, condition=[Book.id == key])
                    elif kind == 2:
                        await RecordKeeper.update(db, key, model_class=Book, update_model={"pages": n}, auto_commit=False)
                    elif kind == 3:
                        try:
                            await RecordKeeper.read(db, 10**6, model_class=Book)
                        except DataNotFoundException:
                            pass
                    elif kind == 4:
                        RecordKeeper.db_insert(db, db_model_class=Book, create_model={"title": "x"})
                    else:
                        request = QueryRequest(page=1 + n % 3, size=5, fields=["id", "title as name"],
                                               orderby=[{"field": "id", "order": "desc"}])
                        await RecordKeeper.query(db, request, model_class=Book, response_class=None)
                await db.rollback()
            done += 100

    try:
        await run(10_000)
        before = rss_kib()
        await run(90_000)
        grown = rss_kib() - before
        assert grown < 8 * 1024, f"resident memory grew by {grown} KiB over 90k operations"
    finally:
        await engine.dispose()
