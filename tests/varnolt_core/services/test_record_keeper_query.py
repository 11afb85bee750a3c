"""RecordKeeper.query: pages, lists and trees from generic query requests."""
import pytest
from fastapi.exceptions import RequestValidationError
from sqlalchemy import event
from sqlmodel import select

from support import cond
from varnolt_core.schemas.element import Paging
from varnolt_core.schemas.query_request import INT64_MAX, QueryRequest
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.tools.column_probe import statement_dialect
from varnolt_core.tools.tenant_guard import TenantManager

TENANT = {"on": 7, "off": None}


def act_as(tenancy):
    tenant_id = TENANT[tenancy]
    TenantManager.set_from_token(user_name="alice", tenant_id=tenant_id, tenant_enabled=tenant_id is not None)


class Captured:
    """The statements a session runs: the SQL text sent to the driver (with its
    parameters) and each ORM statement rendered with its literal values."""

    def __init__(self, db):
        self.raw, self.literal = [], []
        self.dialect = db.bind.dialect
        event.listen(db.bind.sync_engine, "before_cursor_execute", self._raw)
        event.listen(db.sync_session, "do_orm_execute", self._orm)
        self._db = db

    def _raw(self, conn, cursor, statement, parameters, context, executemany):
        self.raw.append((" ".join(statement.split()), parameters))

    def _orm(self, state):
        if state.is_relationship_load:
            return
        compiled = state.statement.compile(dialect=self.dialect, compile_kwargs={"literal_binds": True})
        self.literal.append(" ".join(str(compiled).split()))

    def close(self):
        event.remove(self._db.bind.sync_engine, "before_cursor_execute", self._raw)


@pytest.fixture
async def books(session_factory, models):
    """40 books: 35 of tenant 7 (pages 0..34) and 5 of tenant 8 (pages 100..104)."""
    Book = models.Book
    async with session_factory() as db:
        for n in range(35):
            db.add(Book(title=f"b{n}", pages=n, tenant_id=7))
        for n in range(5):
            db.add(Book(title=f"x{n}", pages=100 + n, tenant_id=8))
        await db.commit()
        return {b.title: b.id for b in (await db.exec(select(Book))).all()}


@pytest.mark.parametrize("tenancy", ["on", "off"])
async def test_page_three_of_ten(session_factory, models, books, tenancy):
    Book = models.Book
    act_as(tenancy)
    request = QueryRequest(page=3, size=10, orderby=[{"field": "pages", "order": "asc"}])
    async with session_factory() as db:
        captured = Captured(db)
        result = await RecordKeeper.query(db, request, model_class=Book, response_class=models.BookResponse)
        captured.close()
    assert request.format == "page"  # the checks' default stays on the caller's request
    assert isinstance(result, Paging)
    assert (result.page, result.size, result.total) == (3, 10, 35 if tenancy == "on" else 40)
    assert result.rows == [{"id": books[f"b{n}"], "title": f"b{n}"} for n in range(20, 30)]

    row_sql, count_sql = captured.literal
    limit = "LIMIT 20, 10" if captured.dialect.name == "mysql" else "LIMIT 10 OFFSET 20"
    assert row_sql.endswith(limit) and "ORDER BY" in row_sql
    assert "count(*)" in count_sql.lower()
    for absent in ("ORDER BY", "LIMIT", "OFFSET"):
        assert absent not in count_sql
    for sql in (row_sql, count_sql):
        assert ("tenant_id = 7" in sql) == (tenancy == "on")


async def test_list_with_projection_and_aliases(session_factory, models, books):
    Book = models.Book
    act_as("on")
    request = QueryRequest(format="list", fields=["id", "title as name"], size=3,
                           orderby=[{"field": "pages", "order": "DESC"}])
    async with session_factory() as db:
        rows = await RecordKeeper.query(db, request, model_class=Book, response_class=None)
    assert rows == [{"id": books[f"b{n}"], "name": f"b{n}"} for n in (34, 33, 32)]
    assert [list(row) for row in rows] == [["id", "name"]] * 3


@pytest.mark.parametrize("fields", [["title as t"], ["title"]])
async def test_one_column_projection_gives_mappings(session_factory, models, books, fields):
    act_as("on")
    request = QueryRequest(fields=fields, page=2, size=5, orderby=[{"field": "id", "order": "asc"}])
    request.format = "list"
    async with session_factory() as db:
        rows = await RecordKeeper.query(db, request, model_class=models.Book, response_class=models.Book)
    key = fields[0].split()[-1]
    assert rows == [{key: f"b{n}"} for n in range(5, 10)]  # page 2 of a list skips 5 rows


async def test_whole_rows_and_value_shaping(session_factory, models):
    from datetime import datetime

    Note = models.Note
    act_as("off")
    big = 2**62 + 1
    async with session_factory() as db:
        db.add(Note(text="n", code=big, seen_at=datetime(2025, 9, 22, 10, 30, 0, 123456)))
        await db.commit()
        rows = await RecordKeeper.query(db, QueryRequest(), model_class=Note, response_class=None)
    assert rows == [{"id": rows[0]["id"], "text": "n", "code": str(big), "seen_at": "2025-09-22 10:30:00"}]


async def test_ordering_by_several_keys(session_factory, models):
    Book = models.Book
    act_as("on")
    async with session_factory() as db:
        for title, pages in [("c", 2), ("a", 1), ("b", 2), ("d", 1)]:
            db.add(Book(title=title, pages=pages, tenant_id=7))
        await db.commit()
        request = QueryRequest(format="list", fields=["title"],
                               orderby=[{"field": "pages", "order": "desc"}, {"field": "title", "order": "asc"}])
        rows = await RecordKeeper.query(db, request, model_class=Book, response_class=None)
    assert [r["title"] for r in rows] == ["b", "c", "a", "d"]


@pytest.mark.parametrize("tenancy", ["on", "off"])
async def test_nested_conditions(session_factory, models, books, tenancy):
    Book = models.Book
    act_as(tenancy)
    request = QueryRequest(
        type="and",
        conditions=[
            {"field": "pages", "op": ">=", "val": 30},
            {"type": "OR", "conditions": [
                {"field": "title", "op": "in", "val": ["b31", "b33", "x1"]},
                {"field": "pages", "op": ">", "val": 102},
            ]},
        ],
        format="page", page=1, size=50, fields=["title"], orderby=[{"field": "pages", "order": "asc"}],
    )
    async with session_factory() as db:
        page = await RecordKeeper.query(db, request, model_class=Book, response_class=None)
    expected = ["b31", "b33"] if tenancy == "on" else ["b31", "b33", "x1", "x3", "x4"]
    assert [r["title"] for r in page.rows] == expected
    assert page.total == len(expected)


@pytest.fixture
async def categories(session_factory, models):
    """Categories 1 > 2 > 3 and 4 (all tenant 7) with items of tenants 7 and 8."""
    Category, Item = models.Category, models.Item
    async with session_factory() as db:
        made = {}
        for name, parent in [("root", None), ("mid", "root"), ("leaf", "mid"), ("other", None)]:
            row = Category(name=name, tenant_id=7, pid=made[parent].id if parent else None)
            db.add(row)
            await db.flush()
            made[name] = row
        for name, category, tenant in [("i1", "root", 7), ("i2", "root", 8), ("i3", "leaf", 7), ("i4", "other", 8)]:
            db.add(Item(name=name, category_id=made[category].id, tenant_id=tenant))
        await db.commit()
        return {name: row.id for name, row in made.items()}


@pytest.mark.parametrize("tenancy", ["on", "off"])
async def test_tree_with_children(session_factory, models, categories, tenancy):
    act_as(tenancy)
    request = QueryRequest(
        fields=["id", "name as title"],
        orderby=[{"field": "id", "order": "asc"}],
        tree={"field_tag": "cat", "field_children": "items", "children_tag": "item",
              "field_id": "id", "field_pid": "pid", "children_fields": ["name"]},
    )
    async with session_factory() as db:
        captured = Captured(db)
        tree = await RecordKeeper.query(db, request, model_class=models.Category, response_class=None)
        captured.close()
    assert (request.format, request.page, request.size) == ("tree", 1, 100)

    def item(name):
        return {"tag": "item", "name": name}

    mine = tenancy == "on"
    root_items = [item("i1")] if mine else [item("i1"), item("i2")]
    other = {"tag": "cat", "id": categories["other"], "title": "other"}
    if not mine:
        other["children"] = [item("i4")]
    assert tree == [
        {"tag": "cat", "id": categories["root"], "title": "root", "children": root_items + [
            {"tag": "cat", "id": categories["mid"], "title": "mid", "children": [
                {"tag": "cat", "id": categories["leaf"], "title": "leaf", "children": [item("i3")]},
            ]},
        ]},
        other,
    ]
    row_sql = captured.literal[0]
    # SQLite's compiler writes "OFFSET 0" after every LIMIT; the statement itself has no offset
    assert row_sql.endswith(" LIMIT 100 OFFSET 0" if captured.dialect.name == "sqlite" else " LIMIT 100")
    child_sql = [(sql, params) for sql, params in captured.raw if models.Item.__tablename__ in sql.split("FROM")[1]]
    assert len(child_sql) == 1  # one select-in load for all fetched categories
    sql, params = child_sql[0]
    assert ("tenant_id" in sql.split("WHERE")[1]) == mine
    assert (7 in tuple(params)) == mine


async def test_tree_relation_missing_on_the_model_loads_nothing(session_factory, models, categories):
    act_as("on")
    request = QueryRequest(tree={"field_tag": "cat", "field_children": "nothing", "children_tag": "x"})
    selected, statement = RecordKeeper._get_select(request, model_class=models.Category)
    assert selected == [] and not statement._with_options


@pytest.mark.parametrize(
    "request_fields, expected_offset, expected_limit, expects_where",
    [
        ({"format": "list", "page": 2, "size": 5}, 5, 5, True),
        ({"format": "list", "size": 5}, None, 5, True),
        ({"type": "AND", "conditions": []}, None, 20, True),  # empty conditions: the tenant filter alone
        ({"fields": ["nothing"], "size": 3}, None, 3, True),  # no known field: the whole model
        ({"tree": {"field_tag": "t"}, "fields": ["id"], "page": 4, "size": 7}, None, 7, True),
    ],
)
def test_row_statement(models, request_fields, expected_offset, expected_limit, expects_where):
    from contextvars import Context

    def build():
        act_as("on")
        request = QueryRequest(**request_fields)
        selected, statement = RecordKeeper._get_select(request, model_class=models.Book)
        count = RecordKeeper._get_select_count(request, model_class=models.Book)
        return request, selected, statement, count

    request, selected, statement, count = Context().run(build)
    assert selected == []
    assert statement.column_descriptions[0]["entity"] is models.Book
    offset = statement._offset_clause.value if statement._offset_clause is not None else None
    assert (offset, statement._limit_clause.value) == (expected_offset, expected_limit)
    assert (statement.whereclause is not None) == expects_where
    assert str(statement.whereclause) == str(count.whereclause)
    assert request.conditions is None


def test_model_without_tenant_column_needs_no_context_and_gets_no_where(models):
    from contextvars import Context

    def build():  # nothing stored in this context
        request = QueryRequest(format="page", page=1)
        return (RecordKeeper._get_select(request, model_class=models.Note)[1],
                RecordKeeper._get_select_count(request, model_class=models.Note))

    statement, count = Context().run(build)
    assert statement.whereclause is None and count.whereclause is None


async def test_query_uses_the_subclass_statement_builders(session_factory, models, books):
    Book = models.Book
    seen = []

    class Narrow(RecordKeeper):
        @classmethod
        def _get_select(cls, query, *, model_class):
            seen.append("rows")
            selected, statement = super()._get_select(query, model_class=model_class)
            return selected, statement.where(model_class.pages < 5)

        @classmethod
        def _get_select_count(cls, query, model_class):
            seen.append("count")
            return super()._get_select_count(query, model_class).where(model_class.pages < 5)

    act_as("on")
    async with session_factory() as db:
        page = await Narrow.query(db, QueryRequest(page=1, size=3, fields=["pages"]), model_class=Book,
                                  response_class=None)
    assert seen == ["rows", "count"]
    assert (page.total, len(page.rows)) == (5, 3)


# ---- the composer's refusals are the caller's mistakes --------------------------------

@pytest.mark.parametrize("request_fields, loc, message, caused", [
    (cond("nope", "=", 1), "conditions", "{Book}中没有'nope'字段", True),
    (cond("pages", "=", "abc"), "conditions", "不能将'abc'(type str)转换为'pages'type int", True),
    ({"fields": ["title as"], "format": "page", "page": 1}, "fields", "无法解析字段表达式: title as", True),
    ({"tree": {"field_tag": "t"}, "fields": [""]}, "tree", "无法解析字段表达式: ", True),
    ({"tree": {"field_tag": "t", "field_id": "id", "field_pid": "nope"}}, "tree", "{Book}中没有'nope'字段", True),
    ({"format": "Tree"}, "format", "format 只能是 list、page 或 tree", False),
], ids=["field", "conversion", "fields", "tree-fields", "tree-key", "format"])
async def test_composer_refusals_answer_as_invalid_requests(session_factory, models, books, request_fields, loc,
                                                            message, caused):
    act_as("on")
    async with session_factory() as db:
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper.query(db, QueryRequest(**request_fields), model_class=models.Book,
                                     response_class=None)
    text = message.format(Book=models.Book.__name__)
    assert info.value.errors() == [{"loc": ("query", loc), "msg": text, "type": "value_error"}]
    # the composer's own error stays attached
    assert isinstance(info.value.__cause__, ValueError) == caused
    if caused:
        assert str(info.value.__cause__) == text


@pytest.mark.parametrize("value", [2**31, -(2**31) - 1])
async def test_condition_values_are_checked_for_the_session_database(session_factory, models, books, backend,
                                                                      value):
    act_as("on")
    for request in (QueryRequest(**cond("pages", ">", value)),
                    QueryRequest(format="page", page=1, **cond("pages", "IN", [1, value]))):
        async with session_factory() as db:
            if backend == "sqlite":  # SQLite's integers are 64-bit
                result = await RecordKeeper.query(db, request, model_class=models.Book, response_class=None)
                assert result is not None
            else:
                with pytest.raises(RequestValidationError) as info:
                    await RecordKeeper.query(db, request, model_class=models.Book, response_class=None)
                assert info.value.errors()[0]["msg"] == "pages 必须在 -2147483648 到 2147483647 之间"
        # the database is named for the statements of the query only
        assert statement_dialect.get(None) is None
    # a statement built outside a query holds the values to what every database takes: 64
    # bits, so this value is bound as it is, and one beyond 64 bits is refused
    _, statement = RecordKeeper._get_select(QueryRequest(**cond("pages", ">", value)), model_class=models.Book)
    assert value in statement.whereclause.compile().params.values()
    with pytest.raises(RequestValidationError) as info:
        RecordKeeper._get_select(QueryRequest(**cond("pages", ">", value * 2**32)), model_class=models.Book)
    assert info.value.errors()[0]["msg"] == "pages 必须在 -9223372036854775808 到 9223372036854775807 之间"


# ---- paging: OFFSET and LIMIT are 64-bit values --------------------------------------

PAGING_SHAPES = {"plain": {}, "ordered": {"orderby": [{"field": "pages", "order": "asc"}]}}


@pytest.mark.parametrize("shape", PAGING_SHAPES)
async def test_a_far_page_after_a_near_one(session_factory, models, books, shape):
    # the first page's statement is kept (plain) or cached by SQLAlchemy (ordered): a later
    # page's offset, beyond 32 bits, must still bind
    from varnolt_core.config.host_config import HostConfig

    widest = HostConfig.webapp.max_query_size
    last_page = INT64_MAX // widest  # the largest page a request takes
    act_as("on")
    answers = []
    for page, size in [(2, 10), (200_000_000, 10), (last_page, widest), (4, 10)]:
        request = QueryRequest(page=page, size=size, **PAGING_SHAPES[shape])
        async with session_factory() as db:
            result = await RecordKeeper.query(db, request, model_class=models.Book, response_class=None)
        answers.append((result.total, len(result.rows)))
    assert answers == [(35, 10), (35, 0), (35, 0), (35, 5)]


@pytest.mark.parametrize("shape", PAGING_SHAPES)
@pytest.mark.parametrize("page, size, loc", [
    (2**62, 20, "page"),  # (page - 1) * size beyond 64 bits
    (-1, 20, "page"),  # a negative offset
    (1, 2**63, "size"),
], ids=["offset-beyond", "offset-negative", "limit-beyond"])
async def test_paging_beyond_what_a_database_takes_is_refused(session_factory, models, books, shape, page, size,
                                                              loc):
    act_as("on")
    request = QueryRequest(page=1, **PAGING_SHAPES[shape])
    request.page, request.size = page, size  # set past the schema's bounds, as code may
    async with session_factory() as db:
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper.query(db, request, model_class=models.Book, response_class=None)
    assert [error["loc"] for error in info.value.errors()] == [("query", loc)]
    assert "9223372036854775807" in info.value.errors()[0]["msg"]


# ---- request-side refusals before the fetch; shaping faults after it -----------------

@pytest.mark.parametrize("tree, fields, message", [
    ({"field_children": "nope", "children_tag": "c"}, None, "{Category}中没有'nope'字段"),
    ({"field_children": "items", "children_tag": "c", "children_id": "id", "children_pid": "nope"}, None,
     "{Item}中没有'nope'字段"),
    ({}, ["name as"], "无法解析字段表达式: name as"),
    ({"field_children": "items", "children_tag": "c", "children_fields": ["id", "name as"]}, None,
     "无法解析字段表达式: name as"),
], ids=["relation", "child-key", "fields", "children-fields"])
async def test_tree_requests_are_refused_before_any_row_is_fetched(session_factory, models, tree, fields, message):
    # the table is empty: the refusal is the request's, whatever rows there are
    act_as("on")
    request = QueryRequest(tree={"field_tag": "cat", **tree}, fields=fields)
    async with session_factory() as db:
        captured = Captured(db)
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper.query(db, request, model_class=models.Category, response_class=None)
        captured.close()
    text = message.format(Category=models.Category.__name__, Item=models.Item.__name__)
    assert info.value.errors() == [{"loc": ("query", "tree"), "msg": text, "type": "value_error"}]
    assert captured.raw == []


def unreadable(*args, **kwargs):
    raise ValueError("a stored value the shaping can't read")


def invalid(*args, **kwargs):
    from pydantic import TypeAdapter

    TypeAdapter(int).validate_python("stored text")


@pytest.mark.parametrize("failure", [unreadable, invalid])
@pytest.mark.parametrize("body", [{"page": 1}, {"format": "list", "fields": ["title"]}, {"tree": {"field_tag": "t"}}],
                         ids=["page", "list", "tree"])
async def test_shaping_errors_after_the_fetch_stay_server_faults(session_factory, models, books, monkeypatch,
                                                                   failure, body):
    from varnolt_core.services import record_keeper
    from varnolt_core.tools.select_composer import SelectComposer

    class Failing(SelectComposer):
        build_list = classmethod(failure)
        build_tree = classmethod(failure)

    monkeypatch.setattr(record_keeper, "SelectComposer", Failing)
    act_as("on")
    async with session_factory() as db:
        with pytest.raises(ValueError) as info:
            await RecordKeeper.query(db, QueryRequest(**body), model_class=models.Book, response_class=None)
    assert not isinstance(info.value, RequestValidationError) and info.value.__cause__ is None
