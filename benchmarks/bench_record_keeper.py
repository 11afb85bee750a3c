"""RecordKeeper against hand-written async SQLModel code, in one process.

    python benchmarks/bench_record_keeper.py [--quick] [--backends sqlite,postgresql]
    (or: benchmarks/run record_keeper)

The peer runs the same statements the way a service would write them by hand: the tenant
filter in the WHERE clause, the tenant and audit stamps on a new row, the tenant check
after a read by key, and the page rows shaped into dicts (big integers and dates as text,
converters chosen once per column) followed by the COUNT. Both sides open one session per
operation on the same engine and table (100k rows, tenancy on); a time includes opening and
closing that session. Operations alternate between ours and the peer one by one (who goes
first alternates too); each time is the median over the rounds of the mean per operation,
the speed-up the median of the rounds' peer / ours ratios. The table has a name of its own
(dropped at the end), so runs never touch other tables of the shared database.
"""
import argparse
import asyncio
import statistics
import sys
import time
import uuid
from datetime import datetime
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

harness.temp_project()  # importing the record service loads the package configuration

from sqlalchemy import BigInteger, func, insert  # noqa: E402
from sqlalchemy.ext.asyncio import create_async_engine  # noqa: E402
from sqlmodel import Field, SQLModel, select  # noqa: E402
from sqlmodel.ext.asyncio.session import AsyncSession  # noqa: E402
from operator import itemgetter  # noqa: E402

from varnolt_core.exception.error_types import DataNotFoundException, PermissionException  # noqa: E402
from varnolt_core.schemas.element import Paging  # noqa: E402
from varnolt_core.schemas.query_request import QueryRequest  # noqa: E402
from varnolt_core.services.record_keeper import RecordKeeper  # noqa: E402
from varnolt_core.tools.tenant_guard import TenantManager  # noqa: E402

TENANT, USER = 7, "bench"
URLS = {
    "sqlite": None,  # a file in a temporary folder
    "postgresql": "postgresql+asyncpg://postgres@127.0.0.1:5432/test",
}


class BenchBook(SQLModel, table=True):
    __tablename__ = f"bench_record_keeper_{uuid.uuid4().hex[:12]}"
    id: Optional[int] = Field(default=None, primary_key=True)
    isbn: Optional[int] = Field(default=None, sa_type=BigInteger)
    title: str = Field(max_length=60)
    pages: int = 0
    price: float = 0.0
    tenant_id: Optional[int] = None
    create_by: Optional[str] = Field(default=None, max_length=30)
    update_by: Optional[str] = Field(default=None, max_length=30)
    update_at: Optional[datetime] = None


FIELDS = list(BenchBook.model_fields)


# ------------------------------------------------------------------------------------
# The hand-written peer
# ------------------------------------------------------------------------------------

def _text_or_none(v):
    return v if v is None else str(v)


def _stamp(v):
    return v if v is None else v.isoformat(" ", "seconds")


# converters decided once per column, from the model's declarations
_CONVERTERS = [(i, _text_or_none if name == "isbn" else _stamp) for i, name in enumerate(FIELDS)
               if name in ("isbn", "update_at")]


def peer_shape(row, get=itemgetter(*FIELDS)):
    values = list(get(row.__dict__))
    for i, f in _CONVERTERS:
        values[i] = f(values[i])
    return dict(zip(FIELDS, values))


async def peer_read(db, primary_id):
    row = await db.get(BenchBook, primary_id)
    if row is None:
        raise DataNotFoundException(message="要读取的数据不存在", model_class="BenchBook",
                                    primary_field="id", primary_id=primary_id)
    if row.tenant_id != TENANT:
        raise PermissionException(message="无权操作其他租户数据")
    return row


async def peer_create(db, data):
    row = BenchBook.model_validate(data)
    row.tenant_id = TENANT
    row.create_by = USER
    row.update_by = USER
    row.update_at = datetime.now()
    db.add(row)
    await db.commit()
    await db.refresh(row)
    return row


async def peer_page(db, page, size):
    tenant = BenchBook.tenant_id == TENANT
    statement = select(BenchBook).where(tenant).order_by(BenchBook.id).offset((page - 1) * size).limit(size)
    rows = [peer_shape(row) for row in (await db.exec(statement)).all()]
    result = Paging(page=page, size=size, rows=rows)
    result.set_total((await db.exec(select(func.count()).select_from(BenchBook).where(tenant))).one())
    return result


# ------------------------------------------------------------------------------------
# Ours
# ------------------------------------------------------------------------------------

async def ours_read(db, primary_id):
    return await RecordKeeper.read(db, primary_id, model_class=BenchBook)


async def ours_create(db, data):
    return await RecordKeeper.create(db, model_class=BenchBook, create_model=data)


async def ours_page(db, page, size):
    request = QueryRequest(page=page, size=size, orderby=[{"field": "id", "order": "asc"}])
    return await RecordKeeper.query(db, request, model_class=BenchBook, response_class=None)


# ------------------------------------------------------------------------------------

async def seed(engine, rows):
    async with engine.begin() as conn:
        await conn.run_sync(BenchBook.__table__.drop, checkfirst=True)
        await conn.run_sync(BenchBook.__table__.create)
        stamp = datetime(2025, 9, 22, 10, 30, 0)
        chunk = 5000
        for start in range(0, rows, chunk):
            await conn.execute(insert(BenchBook), [
                {"isbn": 9780000000000 + n, "title": f"book {n}", "pages": n % 900, "price": n / 7, "tenant_id": TENANT if n % 10 else 8,
                 "create_by": "seed", "update_by": "seed", "update_at": stamp}
                for n in range(start, min(start + chunk, rows))
            ])


async def bench_backend(backend, url, rounds, scale):
    engine = create_async_engine(url)
    await seed(engine, 100_000)
    TenantManager.set_from_token(user_name=USER, tenant_id=TENANT, tenant_enabled=True)
    async with AsyncSession(engine) as db:
        ids = (await db.exec(select(BenchBook.id).where(BenchBook.tenant_id == TENANT).limit(500))).all()

    async def timed(function, args):
        started = time.perf_counter()
        async with AsyncSession(engine, expire_on_commit=False) as db:
            await function(db, *args)
        return time.perf_counter() - started

    async def round_of(ours_fn, peer_fn, make_args, count):
        # operation by operation, alternating who goes first, so drift of the machine
        # (other processes, file growth) falls on both sides alike
        ours_total = peer_total = 0.0
        for n in range(count):
            args = make_args(n)
            if n % 2:
                peer_total += await timed(peer_fn, args)
                ours_total += await timed(ours_fn, args)
            else:
                ours_total += await timed(ours_fn, args)
                peer_total += await timed(peer_fn, args)
        return ours_total / count, peer_total / count

    cases = [
        ("read", ours_read, peer_read, lambda n: (ids[n % len(ids)],), 400),
        ("create", ours_create, peer_create, lambda n: ({"isbn": 9790000000000 + n, "title": f"new {n}", "pages": n, "price": 1.5},), 150),
        ("query page of 20 + COUNT", ours_page, peer_page, lambda n: (1 + n % 50, 20), 60),
        ("query page of 100 + COUNT", ours_page, peer_page, lambda n: (1 + n % 50, 100), 40),
    ]
    # the two sides must agree before they are timed
    async with AsyncSession(engine) as db:
        ours, peer = await ours_page(db, 3, 20), await peer_page(db, 3, 20)
        assert ours.model_dump() == peer.model_dump(), "ours and the peer disagree"

    results = []
    for name, ours_fn, peer_fn, make_args, count in cases:
        count = max(6, int(count * scale))
        await round_of(ours_fn, peer_fn, make_args, max(2, count // 5))  # warm-up
        rounds_of = [await round_of(ours_fn, peer_fn, make_args, count) for _ in range(rounds)]
        ours_t = statistics.median(o for o, _ in rounds_of)
        peer_t = statistics.median(p for _, p in rounds_of)
        speedup = statistics.median(p / o for o, p in rounds_of)
        results.append(harness.Row("record_keeper", f"{backend}: {name}", ours=ours_t, peer=peer_t,
                                   ours_median=ours_t, peer_median=peer_t, speedup=peer_t / ours_t,
                                   speedup_median=speedup, note="times: medians of rounds"))
    async with engine.begin() as conn:
        await conn.run_sync(BenchBook.__table__.drop, checkfirst=True)
    await engine.dispose()
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer rounds and operations")
    parser.add_argument("--backends", default="sqlite,postgresql")
    options = parser.parse_args()
    rounds, scale = (3, 0.25) if options.quick or harness.QUICK else (7, 1.0)
    folder = harness.temp_folder("varnolt-bench-db-")
    results = []
    for backend in options.backends.split(","):
        url = URLS[backend] or f"sqlite+aiosqlite:///{folder / 'bench.db'}"
        results += asyncio.run(bench_backend(backend, url, rounds, scale))
    harness.report(results)


if __name__ == "__main__":
    sys.exit(main())
