"""Fixtures of the service tests: one engine per backend, tables per test; scenario roots."""
import uuid

import pytest
import pytest_asyncio
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel.ext.asyncio.session import AsyncSession

from engine_scenario import maria_database, pg_database, root  # noqa: F401  (fixtures)
from record_models import BACKENDS, database_url, declare_models


@pytest.fixture(params=BACKENDS)
def backend(request) -> str:
    return request.param


@pytest_asyncio.fixture
async def engine(backend, tmp_path):
    engine = create_async_engine(database_url(backend, tmp_path))
    yield engine
    await engine.dispose()


@pytest_asyncio.fixture
async def models(engine):
    models = declare_models(uuid.uuid4().hex[:10])
    async with engine.begin() as conn:
        await conn.run_sync(models.metadata.create_all)
    yield models
    async with engine.begin() as conn:
        await conn.run_sync(models.metadata.drop_all)


@pytest.fixture
def session_factory(engine):
    """Sessions as the application's requests get them: the caller opens and closes them."""
    return lambda: AsyncSession(engine, expire_on_commit=False)
