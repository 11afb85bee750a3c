"""RecordKeeper across tenants: a view's keyed row is looked up within the caller's tenant,
and a foreign key set by create or update may not name another tenant's row. On SQLite,
PostgreSQL and MariaDB."""

from typing import Optional

import pytest
from sqlalchemy import event, text
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel, select

from record_models import act_as
from varnolt_core.exception.error_types import DataNotFoundException, PermissionException
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.database_checker import VIEW_MARK


async def add(session_factory, *rows):
    async with session_factory() as db:
        db.add_all(rows)
        await db.commit()
        for row in rows:
            await db.refresh(row)
    return rows


# ---- a view whose key repeats across tenants ---------------------------------------------

@pytest.fixture
async def book_view(engine, models):
    """Makes views over the books, whose key repeats across tenants: ``await
    book_view(suffix, *key)`` creates the view "rk_v_<suffix>" and returns its model, keyed
    by the columns ``key``. Every view made is dropped after the test."""
    names = []

    async def make(suffix, *key):
        name = models.Book.__tablename__.replace("rk_book", f"rk_v_{suffix}")
        async with engine.begin() as conn:
            await conn.execute(
                text(f"CREATE VIEW {name} AS SELECT pages, title, tenant_id FROM {models.Book.__tablename__}"))
        names.append(name)

        class Base(SQLModel, registry=registry()):
            pass

        class BookView(Base, table=True):
            __tablename__ = name
            __table_args__ = {"info": {VIEW_MARK: True}}
            pages: int = Field(primary_key="pages" in key)
            title: str = Field(primary_key="title" in key)
            tenant_id: Optional[int] = None

        return BookView

    yield make
    async with engine.begin() as conn:
        for name in reversed(names):
            await conn.execute(text(f"DROP VIEW {name}"))


async def test_a_view_row_is_looked_up_within_the_tenant(session_factory, models, book_view):
    """A view keyed by the books' page count."""
    Book, page_view = models.Book, await book_view("pages", "pages")
    # another tenant's row with the same key comes first
    await add(session_factory, Book(title="theirs", pages=5, tenant_id=8), Book(title="mine", pages=5, tenant_id=7),
              Book(title="only theirs", pages=6, tenant_id=8))
    for tenant, title in ((7, "mine"), (8, "theirs")):
        act_as(tenant)
        async with session_factory() as db:
            assert (await RecordKeeper.read(db, 5, model_class=page_view)).title == title
            assert (await RecordKeeper.db_get(db, 5, db_model_class=page_view)).title == title
    act_as(7)
    async with session_factory() as db:
        # another tenant's row is not found, never refused: nothing tells that it exists
        assert await RecordKeeper.db_get(db, 6, db_model_class=page_view) is None
        with pytest.raises(DataNotFoundException) as caught:
            await RecordKeeper.read(db, 6, model_class=page_view)
    assert caught.value.code == 404
    # a table's key is unique across tenants: its other tenant's row is still refused
    theirs = (await add(session_factory, Book(title="t", pages=1, tenant_id=8)))[0]
    async with session_factory() as db:
        with pytest.raises(PermissionException):
            await RecordKeeper.read(db, theirs.id, model_class=Book)


# ---- foreign keys across tenants ---------------------------------------------------------

@pytest.fixture
async def categories(session_factory, models):
    Category = models.Category
    mine, theirs = await add(session_factory, Category(name="mine", tenant_id=7), Category(name="theirs", tenant_id=8))
    return mine.id, theirs.id


class Selects:
    """The SELECT statements run on the category table while the block runs."""

    def __init__(self, engine, table):
        self.engine, self.table, self.seen = engine.sync_engine, table, []

    def _record(self, conn, cursor, statement, parameters, context, executemany):
        if statement.lstrip().upper().startswith("SELECT") and self.table in statement.split("WHERE")[0]:
            self.seen.append(statement)

    def __enter__(self):
        event.listen(self.engine, "before_cursor_execute", self._record)
        return self

    def __exit__(self, *exc):
        event.remove(self.engine, "before_cursor_execute", self._record)


async def stored_items(session_factory, models):
    async with session_factory() as db:
        return sorted((i.name, i.category_id) for i in (await db.exec(select(models.Item))).all())


@pytest.mark.parametrize("auto_commit", [True, False])
async def test_create_refuses_a_reference_to_another_tenants_row(engine, session_factory, models, categories,
                                                               auto_commit):
    mine, theirs = categories
    act_as(7)
    async with session_factory() as db:
        with Selects(engine, models.Category.__tablename__) as selects:
            with pytest.raises(PermissionException) as caught:
                await RecordKeeper.create(db, model_class=models.Item, auto_commit=auto_commit,
                                          create_model={"name": "x", "category_id": theirs})
        assert len(selects.seen) == 1  # one query for the one foreign key
    assert (caught.value.code, caught.value.message) == (403, "无权操作其他租户数据")
    async with session_factory() as db:
        with Selects(engine, models.Category.__tablename__) as selects:
            await RecordKeeper.create(db, model_class=models.Item, create_model={"name": "ok", "category_id": mine})
        assert len(selects.seen) == 1
    assert await stored_items(session_factory, models) == [("ok", mine)]


async def test_update_refuses_a_changed_reference_to_another_tenants_row(engine, session_factory, models, categories):
    mine, theirs = categories
    Item = models.Item
    own, legacy = await add(session_factory, Item(name="own", category_id=mine, tenant_id=7),
                            Item(name="legacy", category_id=theirs, tenant_id=7))
    act_as(7)
    for operation in ("update", "db_update"):
        async with session_factory() as db:
            with Selects(engine, models.Category.__tablename__) as selects:
                with pytest.raises(PermissionException):
                    await getattr(RecordKeeper, operation)(db, own.id, model_class=Item,
                                                           update_model={"category_id": theirs})
            assert len(selects.seen) == 1
    assert await stored_items(session_factory, models) == [("legacy", theirs), ("own", mine)]
    # a key this change leaves as it was is not judged again, and costs no query
    async with session_factory() as db:
        with Selects(engine, models.Category.__tablename__) as selects:
            await RecordKeeper.update(db, legacy.id, model_class=Item,
                                      update_model={"name": "renamed", "category_id": theirs})
        assert selects.seen == []
    assert await stored_items(session_factory, models) == [("own", mine), ("renamed", theirs)]


async def test_references_are_not_judged_without_a_tenant_filter(session_factory, models, categories):
    mine, theirs = categories
    act_as(None)
    async with session_factory() as db:
        await RecordKeeper.create(db, model_class=models.Item, create_model={"name": "x", "category_id": theirs})
    assert await stored_items(session_factory, models) == [("x", theirs)]


async def test_a_view_row_of_several_key_columns_is_looked_up_within_the_tenant(session_factory, models, book_view):
    """A view keyed by (pages, title)."""
    Book, pair_view = models.Book, await book_view("pair", "pages", "title")
    await add(session_factory, Book(title="same", pages=5, tenant_id=8), Book(title="same", pages=5, tenant_id=7),
              Book(title="theirs", pages=6, tenant_id=8))
    for tenant in (7, 8):
        act_as(tenant)
        async with session_factory() as db:
            row = await RecordKeeper._get_by_key(db, (5, "same"), model_class=pair_view)
            assert (row.title, row.tenant_id) == ("same", tenant)
    act_as(7)
    async with session_factory() as db:
        # another tenant's row is not found, never refused
        assert await RecordKeeper._get_by_key(db, (6, "theirs"), model_class=pair_view) is None


# ---- foreign keys the database enforces --------------------------------------------------

@pytest.mark.parametrize("pragma", [True, False])
async def test_a_key_the_database_enforces_is_left_to_it_with_the_same_answer(engine, backend, session_factory,
                                                                            models, categories, pragma):
    """Without a tenant to check, a write the record service commits itself leaves a foreign
    key the database enforces to the database (no look-up before it); a key naming no row is
    still refused with the look-up's 422, and nothing is written. SQLite enforces keys only
    with the foreign_keys pragma on: without it, the key is looked up first."""
    from fastapi.exceptions import RequestValidationError

    if backend != "sqlite" and not pragma:
        pytest.skip("the pragma is SQLite's")
    if backend == "sqlite" and pragma:
        @event.listens_for(engine.sync_engine, "connect")
        def enforce(connection, record):
            cursor = connection.cursor()
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.close()
        await engine.dispose()
    enforced = pragma
    mine, _ = categories
    Item = models.Item
    act_as(None)
    refusal = [{"loc": ("body", "category_id"), "msg": "category_id 引用的数据不存在", "type": "value_error"}]
    for auto_commit in (True, False):
        async with session_factory() as db:
            with Selects(engine, models.Category.__tablename__) as selects:
                made = await RecordKeeper.create(db, model_class=Item, auto_commit=auto_commit,
                                                 create_model={"name": f"ok {auto_commit}", "category_id": mine})
                await db.commit()
                made_id = made.id
            # a caller that commits itself still gets the look-up first
            assert len(selects.seen) == (0 if enforced and auto_commit else 1), selects.seen
            with pytest.raises(RequestValidationError) as caught:
                await RecordKeeper.create(db, model_class=Item, auto_commit=auto_commit,
                                          create_model={"name": "x", "category_id": mine + 1000})
            assert caught.value.errors() == refusal
            await db.rollback()
            with pytest.raises(RequestValidationError) as caught:
                await RecordKeeper.update(db, made_id, model_class=Item, auto_commit=auto_commit,
                                          update_model={"name": "changed", "category_id": mine + 1000})
            assert caught.value.errors() == refusal
    # nothing refused was written, not even the other values of the refused update
    assert await stored_items(session_factory, models) == [("ok False", mine), ("ok True", mine)]
