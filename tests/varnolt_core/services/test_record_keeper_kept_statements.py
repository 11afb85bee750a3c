"""RecordKeeper keeps the statements of common shapes: same SQL, parameters and rows as
statements built anew, the request's own values every time, replacements honoured."""
import pytest
from sqlalchemy import event, or_
from sqlalchemy.orm import Session
from sqlmodel import select

from record_models import act_as
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.services import record_keeper
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.tenant_guard import TenantManager


class Built(RecordKeeper):
    """Builds every statement anew: its own builders are not the inherited ones."""

    @classmethod
    def _get_select(cls, query, *, model_class):
        return super()._get_select(query, model_class=model_class)

    @classmethod
    def _get_select_count(cls, query, model_class):
        return super()._get_select_count(query, model_class)


class Recorder:
    """The SQL text and parameters sent to the driver, and the ORM statement objects run."""

    def __init__(self, engine):
        self.engine, self.sent, self.statements = engine.sync_engine, [], []
        event.listen(self.engine, "before_cursor_execute", self._sent)
        event.listen(Session, "do_orm_execute", self._run)

    def _sent(self, conn, cursor, statement, parameters, context, executemany):
        self.sent.append((statement, parameters))

    def _run(self, state):
        self.statements.append(state.statement)

    def close(self):
        event.remove(self.engine, "before_cursor_execute", self._sent)
        event.remove(Session, "do_orm_execute", self._run)


@pytest.fixture
async def books(session_factory, models):
    """12 books of tenant 7 (pages 0..11) and 4 of tenant 8 (pages 100..103)."""
    async with session_factory() as db:
        for n in range(12):
            db.add(models.Book(title=f"b{n}", pages=n, tenant_id=7))
        for n in range(4):
            db.add(models.Book(title=f"x{n}", pages=100 + n, tenant_id=8))
        await db.commit()


# (tenant, request): two rounds of these, so every shape is met again with other values
REQUESTS = [
    (7, {"page": 1, "size": 5}),
    (7, {"page": 3, "size": 5}),
    (8, {"page": 2, "size": 3}),
    (None, {"page": 2, "size": 4}),
    (8, {"format": "list", "size": 2}),
    (7, {"format": "list"}),
]


async def run(keeper, session_factory, engine, models):
    recorder = Recorder(engine)
    answers = []
    try:
        for tenant, body in REQUESTS * 2:
            act_as(tenant)
            async with session_factory() as db:
                result = await keeper.query(db, QueryRequest(**body), model_class=models.Book,
                                            response_class=models.BookResponse)
            answers.append(result.model_dump() if hasattr(result, "model_dump") else result)
    finally:
        recorder.close()
    return answers, recorder


async def test_kept_statements_send_the_sql_and_values_of_new_ones(session_factory, engine, models, books):
    kept, kept_log = await run(RecordKeeper, session_factory, engine, models)
    built, built_log = await run(Built, session_factory, engine, models)
    assert kept == built
    assert kept_log.sent == built_log.sent
    assert [page["total"] for page in kept[:4]] == [12, 12, 4, 16]
    assert [row["title"] for row in kept[1]["rows"]] == ["b10", "b11"]
    # the second round ran the statements of the first, one object per shape (4 pages of
    # two statements and 2 lists of one a round)
    assert len(kept_log.statements) == len(built_log.statements) == 20
    first, second = kept_log.statements[:10], kept_log.statements[10:]
    assert all(a is b for a, b in zip(first, second))
    assert first[0] is first[2] is first[4] and first[1] is first[3] is first[5]  # tenants 7 and 8 alike
    shapes = [first[0], first[1], first[6], first[7], first[8]]  # with and without the tenant; a list
    assert len({id(statement) for statement in shapes}) == 5
    assert first[9] is first[8]  # a list of the default size
    assert not any(a is b for a, b in zip(built_log.statements[:10], built_log.statements[10:]))


async def test_lookup_by_one_column_binds_each_request_values(session_factory, engine, models, books):
    Book = models.Book
    recorder = Recorder(engine)
    found = []
    for tenant, title in [(7, "b3"), (8, "x1"), (7, "x1"), (None, "x2"), (7, "b4")]:
        act_as(tenant)
        async with session_factory() as db:
            row = await RecordKeeper.query_columns(db, model_class=Book, condition=Book.title == title)
        found.append(row and row.title)
    recorder.close()
    assert found == ["b3", "x1", None, "x2", "b4"]
    assert recorder.statements[0] is recorder.statements[4] is not recorder.statements[3]


async def test_replaced_select_and_tenant_filter_are_used_every_time(session_factory, models, books, monkeypatch):
    Book = models.Book
    calls = []

    def counting_select(*entities):
        calls.append(entities)
        return select(*entities)

    monkeypatch.setattr(record_keeper, "select", counting_select)
    act_as(7)
    for _ in range(2):
        async with session_factory() as db:
            await RecordKeeper.query(db, QueryRequest(page=1, size=2), model_class=Book, response_class=None)
            await RecordKeeper.query_columns(db, model_class=Book, condition=Book.title == "b1")
    assert len(calls) == 6  # rows, count (select(func.count())), lookup; twice
    monkeypatch.undo()

    totals = []
    for wide in (False, True, False):
        if wide:
            monkeypatch.setattr(TenantManager, "get_tenant_condition",
                                classmethod(lambda cls, *, db_model: or_(db_model.tenant_id == 7, db_model.tenant_id == 8)))
        else:
            monkeypatch.undo()
        act_as(7)
        async with session_factory() as db:
            page = await RecordKeeper.query(db, QueryRequest(page=1, size=2), model_class=Book, response_class=None)
        totals.append(page.total)
    assert totals == [12, 16, 12]
