"""RecordKeeper: keyed create/read/update/delete and column lookup on real databases."""
from __future__ import annotations

import asyncio
import gc
import inspect
import warnings
from datetime import datetime

import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import Column, Integer, MetaData, String, Table
from sqlmodel import select

from varnolt_core.exception.error_types import DataNotFoundException, PermissionException
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.tenant_guard import TenantManager

TENANCY = {"on": 7, "off": None}


def act_as(tenancy: str, user: str = "alice") -> None:
    tenant_id = TENANCY[tenancy]
    TenantManager.set_from_token(user_name=user, tenant_id=tenant_id, tenant_enabled=tenant_id is not None)


async def stored(session_factory, model, primary_id):
    """The row as the database holds it, read on a fresh session."""
    async with session_factory() as db:
        return (await db.exec(select(model).where(model.id == primary_id))).first()


async def insert_raw(session_factory, row):
    async with session_factory() as db:
        db.add(row)
        await db.commit()
        await db.refresh(row)
        return row


@pytest.mark.asyncio
@pytest.mark.parametrize("tenancy", ["on", "off"])
async def test_create_read_update_delete(session_factory, models, tenancy):
    Book = models.Book
    act_as(tenancy)
    async with session_factory() as db:
        created = await RecordKeeper.create(db, model_class=Book, create_model={"title": "Dune", "pages": 412})
        assert isinstance(created, Book) and created.id is not None
        assert (created.tenant_id, created.create_by, created.update_by) == (TENANCY[tenancy], "alice", "alice")
        assert isinstance(created.update_at, datetime)
        book_id = created.id

    act_as(tenancy, user="bob")
    async with session_factory() as db:
        row = await RecordKeeper.read(db, book_id, model_class=Book)
        assert (row.title, row.pages) == ("Dune", 412)
        changed = await RecordKeeper.update(db, book_id, model_class=Book, update_model=models.BookUpdate(pages=500))
        assert (changed.title, changed.pages, changed.create_by, changed.update_by) == ("Dune", 500, "alice", "bob")

    row = await stored(session_factory, Book, book_id)
    assert (row.pages, row.update_by, row.tenant_id) == (500, "bob", TENANCY[tenancy])

    async with session_factory() as db:
        assert await RecordKeeper.delete(db, primary_id=book_id, model_class=Book) is True
    assert await stored(session_factory, Book, book_id) is None


@pytest.mark.asyncio
async def test_create_takes_only_fields_set_on_an_input_model(session_factory, models):
    act_as("on")
    async with session_factory() as db:
        # pages is left unset on the input, so the table model's own default applies
        row = await RecordKeeper.create(db, model_class=models.Book, create_model=models.BookCreate(title="Emma"))
    assert (row.title, row.pages) == ("Emma", 0)
    assert (await stored(session_factory, models.Book, row.id)).title == "Emma"


@pytest.mark.asyncio
@pytest.mark.parametrize(
    "operation, prefix",
    [("read", "要读取的数据不存在"), ("update", "要更新的数据不存在"), ("delete", "要删除的数据不存在")],
)
async def test_missing_row_is_not_found(session_factory, models, operation, prefix):
    act_as("on")
    extra = {"update_model": {"title": "x"}} if operation == "update" else {}
    async with session_factory() as db:
        with pytest.raises(DataNotFoundException) as caught:
            await getattr(RecordKeeper, operation)(db, 5, model_class=models.Book, **extra)
        assert not db.new and not db.dirty and not db.deleted
    error = caught.value
    assert error.code == 404 and error.name == "DataNotFoundError"
    assert error.message == str(error) == prefix + "「Book」,请确认 primary_id 真实存在"
    assert error.errors == {"model_class": "Book", "primary_field": "id", "primary_id": 5}


@pytest.mark.asyncio
async def test_keyed_building_blocks_report_a_missing_row(session_factory, models):
    act_as("off")
    async with session_factory() as db:
        assert await RecordKeeper.db_get(db, 99, db_model_class=models.Book) is None
        assert await RecordKeeper.db_update(db, 99, model_class=models.Book, update_model={"title": "x"}) is None
        assert await RecordKeeper.db_delete(db, 99, db_model_class=models.Book) is False


@pytest.mark.asyncio
@pytest.mark.parametrize("tenancy", ["on", "off"])
@pytest.mark.parametrize("operation", ["read", "update", "delete", "db_update", "db_delete"])
async def test_row_of_another_tenant_is_refused(session_factory, models, tenancy, operation):
    Book = models.Book
    foreign = await insert_raw(session_factory, Book(title="theirs", pages=1, tenant_id=8, update_by="carol"))
    act_as(tenancy)
    keyword = "db_model_class" if operation == "db_delete" else "model_class"
    extra = {"update_model": {"title": "mine"}} if "update" in operation else {}
    async with session_factory() as db:
        with pytest.raises(PermissionException) as caught:
            await getattr(RecordKeeper, operation)(db, foreign.id, **{keyword: Book}, **extra)
        await db.commit()  # even a commit by the caller stores nothing
    assert caught.value.code == 403
    assert caught.value.message == "无权操作其他租户数据"
    row = await stored(session_factory, Book, foreign.id)
    assert (row.title, row.tenant_id, row.update_by) == ("theirs", 8, "carol")


@pytest.mark.asyncio
@pytest.mark.parametrize("tenancy", ["on", "off"])
async def test_query_columns(session_factory, models, tenancy):
    Book = models.Book
    await insert_raw(session_factory, Book(title="shared", pages=1, tenant_id=8))
    act_as(tenancy)
    async with session_factory() as db:
        mine = await RecordKeeper.create(db, model_class=Book, create_model={"title": "shared", "pages": 2})
    async with session_factory() as db:
        one = await RecordKeeper.query_columns(db, model_class=Book, condition=[Book.title == "shared", Book.pages == 2])
        assert one.id == mine.id
        single = await RecordKeeper.query_columns(db, model_class=Book, condition=Book.pages == 1)
        if tenancy == "on":
            # the other tenant's row lies outside the tenant filter
            assert single is None
            assert (await RecordKeeper.query_columns(db, model_class=Book, condition=Book.title == "shared")).id == mine.id
        else:
            assert single.tenant_id == 8
        assert await RecordKeeper.query_columns(db, model_class=Book, condition=[Book.title == "nobody"]) is None


@pytest.mark.asyncio
async def test_query_columns_refuses_a_condition_that_is_no_expression_or_list(session_factory, models):
    act_as("off")
    async with session_factory() as db:
        with pytest.raises(TypeError):
            await RecordKeeper.query_columns(db, model_class=models.Book, condition=3)


@pytest.mark.asyncio
async def test_without_auto_commit_the_caller_commits(session_factory, models):
    Book = models.Book
    act_as("on")
    async with session_factory() as db:
        row = await RecordKeeper.create(db, model_class=Book, create_model={"title": "draft"}, auto_commit=False)
        assert row.id is None and row in db.new
        await db.commit()
        book_id = row.id
    assert (await stored(session_factory, Book, book_id)).title == "draft"

    async with session_factory() as db:
        assert await RecordKeeper.delete(db, book_id, model_class=Book, auto_commit=False) is True
        await db.rollback()
    assert await stored(session_factory, Book, book_id) is not None

    async with session_factory() as db:
        await RecordKeeper.update(db, book_id, model_class=Book, update_model={"title": "kept?"}, auto_commit=False)
    assert (await stored(session_factory, Book, book_id)).title == "draft"


@pytest.mark.asyncio
async def test_response_class(session_factory, models):
    Book, BookResponse = models.Book, models.BookResponse
    act_as("on")
    async with session_factory() as db:
        converted = await RecordKeeper.create(db, model_class=Book, create_model={"title": "A"}, response_class=BookResponse)
        assert type(converted) is BookResponse and converted.title == "A"
        same = await RecordKeeper.create(db, model_class=Book, create_model={"title": "B"}, response_class=Book)
        assert same in db  # the added row itself
        for call in (RecordKeeper.read(db, same.id, model_class=Book, response_class=Book),
                     RecordKeeper.update(db, same.id, model_class=Book, update_model={}, response_class=Book)):
            result = await call
            assert type(result) is Book and result is not same and result.id == same.id
        masked = await RecordKeeper.read(db, same.id, model_class=Book, response_class=BookResponse)
        assert masked.model_dump() == {"id": same.id, "title": "B"}


@pytest.mark.asyncio
async def test_db_update_sets_every_key_then_stamps(session_factory, models):
    Book = models.Book
    act_as("on")
    async with session_factory() as db:
        row = await RecordKeeper.create(db, model_class=Book, create_model={"title": "A"})
        # tenant 0 counts as none and is stamped back to the caller's tenant
        changed = await RecordKeeper.db_update(db, row.id, model_class=Book, update_model={"tenant_id": 0, "pages": 3})
        assert (changed.tenant_id, changed.pages) == (7, 3)
        with pytest.raises(PermissionException):
            await RecordKeeper.db_update(db, row.id, model_class=Book, update_model={"tenant_id": 9})


@pytest.mark.asyncio
async def test_without_request_context_keyed_reads_fail_with_401(session_factory, models):
    from fastapi import HTTPException

    async with session_factory() as db:
        # this test's task has no user stored
        with pytest.raises(HTTPException) as caught:
            await RecordKeeper.db_get(db, 1, db_model_class=models.Note)
    assert caught.value.status_code == 401


@pytest.mark.asyncio
async def test_reset_schema_only_on_sqlite(session_factory, models, backend):
    Note = models.Note
    schema = {"sqlite": "elsewhere", "postgresql": "public", "mariadb": "test"}[backend]
    Note.__table__.schema = schema
    act_as("off")
    async with session_factory() as db:
        # on SQLite the statement only runs because the schema was cleared first
        assert await RecordKeeper.query_columns(db, model_class=Note, condition=[Note.id == 1]) is None
        assert Note.__table__.schema == (None if backend == "sqlite" else schema)
        assert RecordKeeper._reset_schema(db, Note) is None
    assert Note.__table__.schema == (None if backend == "sqlite" else schema)


def test_get_primary_key_name():
    meta = MetaData()
    composite = Table("c", meta, Column("a", Integer, primary_key=True), Column("b", String(5), primary_key=True))
    keyless = Table("k", meta, Column("a", Integer))
    single = Table("s", meta, Column("sid", Integer, primary_key=True))
    as_model = lambda table: type("M", (), {"__table__": table})  # noqa: E731
    assert RecordKeeper.get_primary_key_name(as_model(composite)) == ["a", "b"]
    assert RecordKeeper.get_primary_key_name(as_model(keyless)) is None
    assert RecordKeeper.get_primary_key_name(model_class=as_model(single)) == "sid"


@pytest.mark.parametrize(
    "args, text",
    [
        ((5, type("M", (), {"__table__": Table("m", MetaData(), Column("id", Integer, primary_key=True))}), ""),
         "数据不存在「M」,请确认 primary_id 真实存在"),
        ((5, type("M", (), {}), None), "argument 'message' must be str, not NoneType"),
        ((True, type("M", (), {}), None), "argument 'primary_id' must be int, not bool"),
    ],
)
def test_raise_data_not_found_exception(args, text):
    with pytest.raises((DataNotFoundException, TypeError)) as caught:
        RecordKeeper._raise_data_not_found_exception(*args)
    assert text in str(caught.value)


@pytest.mark.parametrize("bad", [True, None, "5", 5.0])
@pytest.mark.parametrize("operation", ["db_get", "read", "db_update", "update", "db_delete", "delete"])
def test_primary_id_is_checked_before_any_coroutine_exists(operation, bad):
    keyword = "db_model_class" if operation in ("db_get", "db_delete") else "model_class"
    extra = {"update_model": {}} if "update" in operation else {}
    function = getattr(RecordKeeper, operation)
    assert inspect.iscoroutinefunction(function)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # an abandoned coroutine would warn "never awaited"
        with pytest.raises(TypeError) as caught:
            function(object(), bad, **{keyword: object()}, **extra)
        gc.collect()
    assert str(caught.value) == f"RecordKeeper.{operation}() argument 'primary_id' must be int, not {type(bad).__name__}"


@pytest.mark.parametrize(
    "call",
    [
        lambda: RecordKeeper.read(object(), 1),  # missing keyword-only model_class
        lambda: RecordKeeper.read(object(), 1, object()),  # model_class is keyword-only
        lambda: RecordKeeper.create(object(), model_class=object(), create_model={}, colour=1),
        lambda: RecordKeeper.query(object(), object(), model_class=object()),  # response_class required
    ],
)
def test_argument_errors_come_at_the_call(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.asyncio
async def test_subclass_companions_are_used(session_factory, models):
    Book = models.Book
    calls = []

    class Audited(RecordKeeper):
        @classmethod
        async def db_get(cls, db, primary_id, *, db_model_class):
            calls.append(("db_get", primary_id))
            return await super().db_get(db, primary_id, db_model_class=db_model_class)

        @classmethod
        def db_insert(cls, db, *, db_model_class, create_model):
            calls.append(("db_insert", create_model["title"]))
            return super().db_insert(db, db_model_class=db_model_class, create_model=create_model)

        @staticmethod
        def _reset_schema(db, db_model_class):
            calls.append(("_reset_schema", db_model_class.__name__))

        @classmethod
        def get_primary_key_name(cls, model_class):
            return "custom"

    act_as("on")
    async with session_factory() as db:
        row = await Audited.create(db, model_class=Book, create_model={"title": "sub"})
        await Audited.update(db, row.id, model_class=Book, update_model={"pages": 2})
        await Audited.delete(db, row.id, model_class=Book)
        with pytest.raises(DataNotFoundException) as caught:
            await Audited.read(db, row.id, model_class=Book)
    assert caught.value.errors["primary_field"] == "custom"
    assert calls == [("db_insert", "sub"), ("_reset_schema", "Book"),
                     ("db_get", row.id), ("_reset_schema", "Book"),
                     ("db_get", row.id), ("_reset_schema", "Book"),
                     ("db_get", row.id), ("_reset_schema", "Book")]


@pytest.mark.asyncio
async def test_gather_of_50_operations_on_one_engine(session_factory, models):
    Book = models.Book
    act_as("on")

    async def create_then_read(n):
        async with session_factory() as db:
            row = await RecordKeeper.create(db, model_class=Book, create_model={"title": f"t{n}", "pages": n})
        async with session_factory() as db:
            return (await RecordKeeper.read(db, row.id, model_class=Book)).pages

    assert await asyncio.gather(*(create_then_read(n) for n in range(50))) == list(range(50))
    async with session_factory() as db:
        assert len((await db.exec(select(Book))).all()) == 50


@pytest.mark.asyncio
async def test_a_not_found_hook_that_returns_lets_the_operation_go_on(session_factory, models):
    class Lenient(RecordKeeper):
        @classmethod
        def _raise_data_not_found_exception(cls, primary_id, model_class, message):
            return None

    act_as("on")
    async with session_factory() as db:
        assert await Lenient.read(db, 404, model_class=models.Book) is None
        assert await Lenient.delete(db, 404, model_class=models.Book) is True


def test_companions_replaced_on_the_class_itself_are_used(tmp_path):
    # in a fresh interpreter: the replacement changes RecordKeeper for the whole process
    from support import run_snippet

    result = run_snippet(
        """
        from sqlalchemy import Column, Integer, MetaData, Table
        from varnolt_core.services.record_keeper import RecordKeeper

        def first(cls, model_class):
            return "first"

        def second(cls, model_class):
            return "second"

        # the original entry is dropped, then a new object may be allocated in its place
        RecordKeeper.get_primary_key_name = classmethod(first)
        RecordKeeper.get_primary_key_name = classmethod(second)
        M = type("M", (), {"__table__": Table("m", MetaData(), Column("id", Integer, primary_key=True))})
        try:
            RecordKeeper._raise_data_not_found_exception(5, M, "x")
        except Exception as error:
            print(error.errors["primary_field"])
        """,
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "second"


# ---- values the columns can't hold ---------------------------------------------------

I32 = "必须在 -2147483648 到 2147483647 之间"


def refusal(info):
    return [(tuple(e["loc"]), e["msg"]) for e in info.value.errors()]


@pytest.mark.asyncio
@pytest.mark.parametrize("data, refused", [
    # (what a body brings, {database: the refusal, where it can't hold the value})
    ({"title": "t", "pages": 2**31}, {"postgresql": [(("body", "pages"), "pages " + I32)],
                                      "mariadb": [(("body", "pages"), "pages " + I32)]}),
    ({"title": "t", "pages": 2**63}, {"sqlite": [(("body", "pages"), "pages 必须在 -9223372036854775808 到 "
                                                  "9223372036854775807 之间")],
                                      "postgresql": [(("body", "pages"), "pages " + I32)],
                                      "mariadb": [(("body", "pages"), "pages " + I32)]}),
    ({"title": "a\x00b", "pages": -(2**31) - 1},
     {"postgresql": [(("body", "title"), "title 不能包含 NUL 字符"), (("body", "pages"), "pages " + I32)],
      "mariadb": [(("body", "pages"), "pages " + I32)]}),
], ids=["int4", "beyond-64-bits", "nul-and-int4"])
async def test_create_and_update_refuse_what_the_column_cannot_hold(session_factory, models, backend, data, refused):
    Book = models.Book
    act_as("on")
    expected = refused.get(backend)
    async with session_factory() as db:
        kept = await RecordKeeper.create(db, model_class=Book, create_model={"title": "kept"})
    for operation in ("create", "update"):
        async with session_factory() as db:
            if operation == "create":
                call = RecordKeeper.create(db, model_class=Book, create_model=dict(data))
            else:
                call = RecordKeeper.update(db, kept.id, model_class=Book, update_model=dict(data))
            if expected is None:  # the database holds it
                row = await call
                assert (row.title, row.pages) == (data["title"], data["pages"])
                continue
            with pytest.raises(RequestValidationError) as info:
                await call
            assert refusal(info) == expected
            # nothing added on create; on update the fetched row is left as it was
            assert not db.new and not db.dirty
    if expected is not None:
        assert (await stored(session_factory, Book, kept.id)).title == "kept"


@pytest.mark.asyncio
async def test_an_offset_time_is_stored_as_the_local_time_of_that_instant(session_factory, models):
    from datetime import timedelta, timezone

    Note = models.Note
    act_as("off")
    aware = datetime(2024, 3, 1, 8, 30, tzinfo=timezone(timedelta(hours=8)))
    local = aware.astimezone().replace(tzinfo=None)
    async with session_factory() as db:
        row = await RecordKeeper.create(db, model_class=Note, create_model={"text": "t", "seen_at": aware})
        assert row.seen_at == local
        later = aware + timedelta(days=1)
        row = await RecordKeeper.update(db, row.id, model_class=Note, update_model={"seen_at": later})
        assert row.seen_at == later.astimezone().replace(tzinfo=None)


# ---- keys: one keyed lookup for every operation -------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("operation", ["read", "update", "delete", "db_get", "db_update", "db_delete"])
async def test_a_key_its_column_cannot_hold_is_refused(session_factory, models, backend, operation):
    act_as("on")
    keyword = "db_model_class" if operation in ("db_get", "db_delete") else "model_class"
    extra = {"update_model": {"title": "x"}} if "update" in operation else {}
    async with session_factory() as db:
        with pytest.raises(RequestValidationError) as info:
            await getattr(RecordKeeper, operation)(db, 2**63, **{keyword: models.Book}, **extra)
        assert not db.new and not db.dirty and not db.deleted
    width = "-9223372036854775808 到 9223372036854775807" if backend == "sqlite" else "-2147483648 到 2147483647"
    assert refusal(info) == [(("path", "primary_id"), f"primary_id 必须在 {width} 之间")]


@pytest.mark.asyncio
async def test_get_by_key_names_the_key_attributes_and_finds_rows(session_factory, models):
    Book = models.Book
    act_as("on")
    async with session_factory() as db:
        row = await RecordKeeper.create(db, model_class=Book, create_model={"title": "keyed"})
        assert (await RecordKeeper._get_by_key(db, (row.id,), model_class=Book)).title == "keyed"
        assert await RecordKeeper._get_by_key(db, (row.id + 1,), model_class=Book) is None
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper._get_by_key(db, (-(2**63) - 1,), model_class=Book)
        assert [loc for loc, _ in refusal(info)] == [("path", "id")]
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper._get_by_key(db, (2**63,), model_class=Book, key_names=("book",))
        assert [loc for loc, _ in refusal(info)] == [("path", "book")]
        with pytest.raises(ValueError):
            await RecordKeeper._get_by_key(db, (row.id,), model_class=Book, key_names=("a", "b"))
        with pytest.raises(TypeError):
            await RecordKeeper._get_by_key(db, [row.id], model_class=Book)


@pytest.mark.asyncio
async def test_keyed_operations_go_through_the_keyed_companions(session_factory, models):
    Book = models.Book
    calls = []

    class Keyed(RecordKeeper):
        @classmethod
        async def _get_by_key(cls, db, key, *, model_class, key_names=None):
            calls.append(("_get_by_key", key, key_names))
            return await super()._get_by_key(db, key, model_class=model_class, key_names=key_names)

        @classmethod
        async def _update_row(cls, db, row, *, model_class, update_model):
            calls.append(("_update_row", dict(update_model)))
            return await super()._update_row(db, row, model_class=model_class, update_model=update_model)

    act_as("on")
    async with session_factory() as db:
        row = await Keyed.create(db, model_class=Book, create_model={"title": "a"})
        await Keyed.read(db, row.id, model_class=Book)
        await Keyed.update(db, row.id, model_class=Book, update_model={"title": "b"})
        await Keyed.delete(db, row.id, model_class=Book)
    key = ((row.id,), ("primary_id",))
    assert calls == [("_get_by_key", *key), ("_get_by_key", *key), ("_update_row", {"title": "b"}),
                     ("_get_by_key", *key)]
