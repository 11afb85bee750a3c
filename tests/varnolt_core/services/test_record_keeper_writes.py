"""RecordKeeper's writes against what the database does, on SQLite, PostgreSQL and MariaDB: a
delete changes no row but its own beyond the schema's foreign-key rules, even when the
model declares the relationship both ways; a create or update reads its row back in its own
transaction, and one whose commit succeeded is answered with what was stored although
reloading the row fails."""

from typing import List, Optional

import pytest
from sqlalchemy import event
from sqlalchemy.exc import OperationalError, StatementError
from sqlalchemy.orm import registry
from sqlmodel import Field, Relationship, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

from record_models import act_as
from varnolt_core.exception.error_types import VarnoltException
from varnolt_core.services.record_keeper import RecordKeeper


@pytest.fixture
async def family(engine, backend):
    """A parent table with a child whose key says RESTRICT and one whose key says SET NULL,
    both related both ways as generated models are; SQLite connections enforce the keys."""
    import uuid

    suffix = uuid.uuid4().hex[:8]
    if backend == "sqlite":
        @event.listens_for(engine.sync_engine, "connect")
        def enforce(connection, record):
            cursor = connection.cursor()
            cursor.execute("PRAGMA foreign_keys=ON")
            cursor.close()

    class Base(SQLModel, registry=registry()):
        pass

    class Parent(Base, table=True):
        __tablename__ = f"rw_parent_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(max_length=20)
        keeps: List["Keep"] = Relationship(back_populates="parent")
        looses: List["Loose"] = Relationship(back_populates="parent")

    class Keep(Base, table=True):
        __tablename__ = f"rw_keep_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        parent_id: int = Field(foreign_key=f"rw_parent_{suffix}.id", ondelete="RESTRICT")
        parent: Optional[Parent] = Relationship(back_populates="keeps")

    class Loose(Base, table=True):
        __tablename__ = f"rw_loose_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        parent_id: Optional[int] = Field(default=None, foreign_key=f"rw_parent_{suffix}.id", ondelete="SET NULL")
        parent: Optional[Parent] = Relationship(back_populates="looses")

    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.create_all)
    act_as(None)
    yield Parent, Keep, Loose
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


async def stored(engine, model):
    async with AsyncSession(engine) as db:
        return sorted((row.id, row.parent_id if hasattr(row, "parent_id") else row.name)
                      for row in (await db.exec(select(model))).all())


async def test_a_delete_leaves_referencing_rows_to_the_schema(engine, family):
    Parent, Keep, Loose = family
    async with AsyncSession(engine, expire_on_commit=False) as db:
        parent = await RecordKeeper.create(db, model_class=Parent, create_model={"name": "p"})
        kept = await RecordKeeper.create(db, model_class=Keep, create_model={"parent_id": parent.id})
        loose = await RecordKeeper.create(db, model_class=Loose, create_model={"parent_id": parent.id})
        # the children are loaded in the session, as a tree query would leave them
        await db.refresh(parent, ["keeps", "looses"])
    before = [await stored(engine, m) for m in (Parent, Keep, Loose)]
    async with AsyncSession(engine) as db:
        with pytest.raises(VarnoltException) as caught:
            await RecordKeeper.delete(db, parent.id, model_class=Parent)
    assert caught.value.code == 409 and Keep.__tablename__ in caught.value.message
    assert caught.value.errors["table"] == Keep.__tablename__
    assert [await stored(engine, m) for m in (Parent, Keep, Loose)] == before
    async with AsyncSession(engine) as db:
        assert await RecordKeeper.delete(db, kept.id, model_class=Keep) is True
        assert await RecordKeeper.delete(db, parent.id, model_class=Parent) is True
    assert await stored(engine, Parent) == [] and await stored(engine, Keep) == []
    assert await stored(engine, Loose) == [(loose.id, None)]  # SET NULL, as declared


class ReloadFails(AsyncSession):
    """A session whose reload of a row after the commit fails, as with a database that drops
    the connection right after committing."""

    async def refresh(self, *args, **kwargs):
        raise OperationalError("SELECT ...", {}, ConnectionResetError("connection reset by peer"))


async def test_a_committed_write_is_answered_when_the_reload_fails(engine, family):
    Parent = family[0]
    async with ReloadFails(engine) as db:
        created = await RecordKeeper.create(db, model_class=Parent, create_model={"name": "stored"})
    assert created.id is not None and created.name == "stored"
    assert await stored(engine, Parent) == [(created.id, "stored")]
    async with ReloadFails(engine) as db:
        updated = await RecordKeeper.update(db, created.id, model_class=Parent, update_model={"name": "changed"})
    assert (updated.id, updated.name) == (created.id, "changed")
    assert await stored(engine, Parent) == [(created.id, "changed")]


@pytest.fixture
async def documents(engine):
    import uuid

    from sqlalchemy import JSON, Column

    class Base(SQLModel, registry=registry()):
        pass

    class Document(Base, table=True):
        __tablename__ = f"rw_doc_{uuid.uuid4().hex[:8]}"
        id: Optional[int] = Field(default=None, primary_key=True)
        body: Optional[dict] = Field(default=None, sa_column=Column(JSON))

    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.create_all)
    act_as(None)
    yield Document
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


def nested(depth, leaf):
    value = leaf
    for _ in range(depth):
        value = {"k": [value]}
    return value


@pytest.mark.parametrize("leaf, refusal", [
    (float("nan"), "body 不能是 NaN 或无穷大"), (float("-inf"), "body 不能是 NaN 或无穷大"),
    ("a\udfffb", "body 不能包含单独的代理字符(lone surrogate)"),
])
async def test_unstorable_values_are_refused_at_any_depth(engine, documents, leaf, refusal):
    from fastapi.exceptions import RequestValidationError

    async with AsyncSession(engine, expire_on_commit=False) as db:
        row = await RecordKeeper.create(db, model_class=documents, create_model={"body": {"ok": 1}})
    # deep in a document; as a mapping key (text) or a list item (numbers)
    for body in (nested(50, leaf), {leaf: 1} if isinstance(leaf, str) else [leaf]):
        async with AsyncSession(engine) as db:
            with pytest.raises(RequestValidationError) as caught:
                await RecordKeeper.update(db, row.id, model_class=documents, update_model={"body": body})
        assert caught.value.errors() == [{"loc": ("body", "body"), "msg": refusal, "type": "value_error"}]
    async with AsyncSession(engine) as db:
        assert (await db.get(documents, row.id)).body == {"ok": 1}


async def test_the_value_check_survives_deep_and_self_containing_values(engine, documents):
    async with AsyncSession(engine, expire_on_commit=False) as db:
        row = await RecordKeeper.create(db, model_class=documents, create_model={"body": {"ok": 1}})
    looped = {"a": []}
    looped["a"].append(looped)
    async with AsyncSession(engine) as db:
        # the walk ends; the encoder then refuses the cycle itself
        with pytest.raises(StatementError, match="Circular reference"):
            await RecordKeeper.update(db, row.id, model_class=documents, update_model={"body": looped})
    async with AsyncSession(engine) as db:
        with pytest.raises(RecursionError):
            await RecordKeeper.update(db, row.id, model_class=documents, update_model={"body": nested(100_000, 1)})


def note_model(suffix, digits):
    """A model of one table whose amount column holds decimals of `digits` digits, one of
    them after the point (the column's rule only: the model itself checks no precision)."""
    from decimal import Decimal

    from sqlalchemy import Numeric

    class Base(SQLModel, registry=registry()):
        pass

    class Note(Base, table=True):
        __tablename__ = f"rw_note_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        amount: Decimal = Field(sa_type=Numeric(digits, 1))

    return Note


async def test_what_a_create_learns_of_a_model_belongs_to_that_class(engine):
    """A create looks at a model's columns once per class: a class made anew for the same
    table is held to its own columns, and no class is kept alive by what was learned (the
    rows are prepared without a commit, which would leave statements in the engine's cache)."""
    import gc
    import uuid
    import weakref

    from fastapi.exceptions import RequestValidationError

    suffix = uuid.uuid4().hex[:8]
    wide = note_model(suffix, 10)
    act_as(None)
    async with AsyncSession(engine) as db:
        created = await RecordKeeper.create(db, model_class=wide, create_model={"amount": "12345.5"},
                                            auto_commit=False)
        assert str(created.amount) == "12345.5" and created in db.new
    gone = weakref.ref(wide)
    del wide, created
    gc.collect()
    assert gone() is None
    narrow = note_model(suffix, 3)
    async with AsyncSession(engine) as db:
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper.create(db, model_class=narrow, create_model={"amount": "12345.5"}, auto_commit=False)
        assert [tuple(e["loc"]) for e in info.value.errors()] == [("body", "amount")]
        assert not db.new


@pytest.fixture
async def tagged(engine):
    """A tag table whose kind the database fills by default, and a label table whose tag is
    loaded eagerly with it (selectin)."""
    import uuid

    suffix = uuid.uuid4().hex[:8]

    class Base(SQLModel, registry=registry()):
        pass

    class Tag(Base, table=True):
        __tablename__ = f"rw_tag_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(max_length=20)
        kind: Optional[str] = Field(default=None, max_length=20, sa_column_kwargs={"server_default": "plain"})

    class Label(Base, table=True):
        __tablename__ = f"rw_label_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        tag_id: int = Field(foreign_key=f"rw_tag_{suffix}.id")
        tag: Optional[Tag] = Relationship(sa_relationship_kwargs={"lazy": "selectin"})

    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.create_all)
    act_as(None)
    yield Tag, Label
    async with engine.begin() as conn:
        await conn.run_sync(Base.metadata.drop_all)


def transactions_begun(engine):
    """The list that gets one entry per transaction begun on the engine's connections."""
    begun = []
    event.listen(engine.sync_engine, "begin", lambda conn: begun.append(1))
    return begun


@pytest.mark.parametrize("expire_on_commit", [False, True])
async def test_a_write_is_reloaded_in_its_own_transaction(engine, tagged, expire_on_commit):
    """Create and update answer what the database stored (its default included) from one
    transaction each, and the row stays loaded after its session closes, whether or not the
    session expires rows on commit."""
    Tag = tagged[0]
    begun = transactions_begun(engine)
    async with AsyncSession(engine, expire_on_commit=expire_on_commit) as db:
        created = await RecordKeeper.create(db, model_class=Tag, create_model={"name": "a"})
    assert (created.name, created.kind) == ("a", "plain") and len(begun) == 1
    async with AsyncSession(engine, expire_on_commit=expire_on_commit) as db:
        updated = await RecordKeeper.update(db, created.id, model_class=Tag, update_model={"name": "b"})
    assert (updated.id, updated.name, updated.kind) == (created.id, "b", "plain") and len(begun) == 2
    assert await stored(engine, Tag) == [(created.id, "b")]


def fail_reload(engine, error):
    """Makes the first SELECT after an INSERT or UPDATE on the engine raise `error`."""
    after_write = []

    def before(conn, cursor, statement, parameters, context, executemany):
        verb = statement.lstrip().split(None, 1)[0].upper()
        if verb in ("INSERT", "UPDATE"):
            after_write.append(1)
        elif verb == "SELECT" and after_write:
            after_write.clear()
            raise error

    event.listen(engine.sync_engine, "before_cursor_execute", before)


async def test_a_database_error_while_reloading_fails_the_write(engine, tagged):
    Tag = tagged[0]
    async with AsyncSession(engine, expire_on_commit=False) as db:
        kept = await RecordKeeper.create(db, model_class=Tag, create_model={"name": "kept"})
    fail_reload(engine, OperationalError("SELECT ...", {}, ConnectionResetError("connection reset by peer")))
    async with AsyncSession(engine) as db:
        with pytest.raises(OperationalError):
            await RecordKeeper.create(db, model_class=Tag, create_model={"name": "lost"})
    async with AsyncSession(engine) as db:
        with pytest.raises(OperationalError):
            await RecordKeeper.update(db, kept.id, model_class=Tag, update_model={"name": "lost"})
    assert await stored(engine, Tag) == [(kept.id, "kept")]


@pytest.mark.parametrize("expire_on_commit", [False, True])
async def test_a_row_that_cant_be_read_back_is_answered_as_written(engine, tagged, expire_on_commit, caplog):
    from sqlalchemy.exc import InvalidRequestError

    Tag = tagged[0]
    fail_reload(engine, InvalidRequestError("the row can't be read back"))
    async with AsyncSession(engine, expire_on_commit=expire_on_commit) as db:
        created = await RecordKeeper.create(db, model_class=Tag, create_model={"name": "written"})
    assert created.id is not None and created.name == "written"
    assert await stored(engine, Tag) == [(created.id, "written")]
    assert "InvalidRequestError" in caplog.text


async def test_a_row_with_an_eager_relationship_is_reloaded_with_it(engine, tagged):
    """A session that expires rows on commit: the tag a new label loads with it is loaded
    too, as a reload after the commit leaves it."""
    Tag, Label = tagged
    async with AsyncSession(engine, expire_on_commit=False) as db:
        tag = await RecordKeeper.create(db, model_class=Tag, create_model={"name": "t"})
    async with AsyncSession(engine) as db:
        label = await RecordKeeper.create(db, model_class=Label, create_model={"tag_id": tag.id})
    assert (label.tag.id, label.tag.name, label.tag.kind) == (tag.id, "t", "plain")
