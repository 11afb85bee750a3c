"""Condition values as a query request brings them (a JSON body: numbers arrive as floats),
on columns that are not text, on SQLite, PostgreSQL and MariaDB. Every answer of
RecordKeeper.query is compared with hand-written SQL over the same rows, which the database
itself stored (inserted as SQL text, not through the service)."""
import json
import uuid
from datetime import date
from decimal import Decimal
from typing import Any, Optional

import pytest
import sqlalchemy as sa
from fastapi.exceptions import RequestValidationError
from sqlalchemy.dialects import postgresql
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from record_models import act_as
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.services.record_keeper import RecordKeeper

# the column types as each database declares them; the model states no precision for the
# decimal, as a model generated from a database may not
DDL = {
    "sqlite": "id INTEGER PRIMARY KEY, amount NUMERIC(5,2), born DATE, active BOOLEAN, doc JSON, n INTEGER",
    "postgresql": "id INTEGER PRIMARY KEY, amount NUMERIC(5,2), born DATE, active BOOLEAN, doc JSON, n INTEGER,"
                  " features TEXT[]",
    "mariadb": "id INTEGER PRIMARY KEY, amount DECIMAL(5,2), born DATE, active BOOLEAN, doc JSON, n INTEGER",
}
# (id, amount, born, active, doc, n, features) as SQL literals
ROWS = [
    ("1", "2.99", "'2022-01-15'", "TRUE", """'{"tags": ["red", "blue"]}'""", "15", """'{Trailers,"Deleted Scenes"}'"""),
    ("2", "0.01", "'2021-12-31'", "FALSE", """'{"tags": ["green"]}'""", "5", "'{Commentaries}'"),
    ("3", "999.99", "'2022-02-01'", "TRUE", """'{"k": 1}'""", "25", "'{Trailers}'"),
    ("4", "3.00", "NULL", "NULL", "NULL", "NULL", "NULL"),
    ("5", "2.98", "'2020-01-22'", "FALSE", """'{"note": "2.99"}'""", "299", "'{}'"),
]


def declare(suffix: str, backend: str):
    class Base(SQLModel, registry=registry()):
        pass

    annotations = {"id": Optional[int], "amount": Optional[Decimal], "born": Optional[date],
                   "active": Optional[bool], "doc": Optional[Any], "n": Optional[int]}
    namespace = {"__tablename__": f"rk_cv_{suffix}", "id": Field(default=None, primary_key=True),
                 "amount": Field(default=None, sa_type=sa.Numeric), "born": None, "active": None,
                 "doc": Field(default=None, sa_type=sa.JSON), "n": None}
    if backend == "postgresql":
        annotations["features"] = Optional[list]
        namespace["features"] = Field(default=None, sa_type=postgresql.ARRAY(sa.Text()))
    namespace["__annotations__"] = annotations
    return type("CondValues", (Base,), namespace, table=True)


@pytest.fixture
async def table(engine, backend):
    model = declare(uuid.uuid4().hex[:10], backend)
    name = model.__tablename__
    async with engine.begin() as conn:
        await conn.execute(sa.text(f"CREATE TABLE {name} ({DDL[backend]})"))
        columns = "id, amount, born, active, doc, n" + (", features" if backend == "postgresql" else "")
        for row in ROWS:
            values = ", ".join(row if backend == "postgresql" else row[:-1])
            await conn.execute(sa.text(f"INSERT INTO {name} ({columns}) VALUES ({values})"))
    yield model
    async with engine.begin() as conn:
        await conn.execute(sa.text(f"DROP TABLE {name}"))


async def answer(session_factory, model, body: str):
    """The ids RecordKeeper.query finds for the JSON request ``body`` (one condition)."""
    act_as(None)
    request = QueryRequest.model_validate_json(
        '{"format": "list", "size": 100, "fields": ["id"], "conditions": [' + body + "]}")
    async with session_factory() as db:
        rows = await RecordKeeper.query(db, request, model_class=model, response_class=None)
    return sorted(row["id"] for row in rows)


async def by_sql(engine, model, where: str):
    async with engine.connect() as conn:
        return sorted((await conn.execute(sa.text(f"SELECT id FROM {model.__tablename__} WHERE {where}"))).scalars())


@pytest.mark.parametrize("condition, where", [
    ('{"field": "amount", "op": "=", "val": 2.99}', "amount = 2.99"),
    ('{"field": "amount", "op": "!=", "val": 2.99}', "amount <> 2.99"),
    ('{"field": "amount", "op": "IN", "val": [0.01, 2.99, 999.99]}', "amount IN (0.01, 2.99, 999.99)"),
    ('{"field": "amount", "op": "NOT_IN", "val": [0.01, 2.99]}', "amount NOT IN (0.01, 2.99)"),
    ('{"field": "amount", "op": ">", "val": 2.98}', "amount > 2.98"),
    ('{"field": "amount", "op": ">=", "val": 2.99}', "amount >= 2.99"),
    ('{"field": "amount", "op": "<", "val": 3.0}', "amount < 3.00"),
    ('{"field": "amount", "op": "<=", "val": 2.99}', "amount <= 2.99"),
    ('{"field": "amount", "op": "=", "val": 3}', "amount = 3"),
    ('{"field": "amount", "op": "=", "val": "2.99"}', "amount = 2.99"),
])
async def test_a_number_means_the_decimal_as_written(engine, session_factory, table, condition, where):
    expected = await by_sql(engine, table, where)
    assert expected  # each condition finds rows: the comparison is not an empty one
    assert await answer(session_factory, table, condition) == expected


def text_of(backend: str, column: str) -> str:
    return f"CAST({column} AS {'CHAR' if backend == 'mariadb' else 'TEXT'})"


@pytest.mark.parametrize("field, op, val, pattern", [
    ("born", "LIKE", "2022-01", "%2022-01%"),  # part of a date
    ("born", "LIKE", "-01-", "%-01-%"),
    ("active", "ILIKE", "tru", "%tru%"),  # part of a boolean's text (PostgreSQL's true)
    ("active", "LIKE", "1", "%1%"),  # SQLite and MariaDB keep 1
    ("doc", "LIKE", "blue", "%blue%"),  # text inside a JSON document
    ("doc", "LIKE", '"tags"', '%"tags"%'),
    ("n", "LIKE", "5", "%5%"),
    ("n", "LIKE", "05", "%05%"),  # as given, not made the integer 5
    ("n", "LIKE", 29, "%29%"),
    ("amount", "LIKE", "2.9", "%2.9%"),
    ("amount", "LIKE", 2.99, "%2.99%"),
    ("features", "LIKE", "Trailers", "%Trailers%"),  # a PostgreSQL array's text: {Trailers,...}
])
async def test_like_on_a_column_that_is_not_text_matches_its_text(engine, session_factory, table, backend,
                                                                  field, op, val, pattern):
    if field == "features" and backend != "postgresql":
        pytest.skip("arrays are PostgreSQL's")

    column = text_of(backend, field)
    if op == "ILIKE" and backend != "postgresql":  # ILIKE is lower-cased LIKE there
        where = f"LOWER({column}) LIKE LOWER('{pattern}')"
    else:
        where = f"{column} {op} '{pattern}'"
    expected = await by_sql(engine, table, where)
    body = json.dumps({"field": field, "op": op, "val": val})
    assert await answer(session_factory, table, body) == expected


@pytest.mark.parametrize("field, val, message", [
    ("born", "x" * 49999, '运算符"LIKE"的值不能超过 49998 字节（UTF-8）'),
    ("n", "é" * 25000, '运算符"LIKE"的值不能超过 49998 字节（UTF-8）'),
    ("n", "5\x00", "n 不能包含 NUL 字符"),  # PostgreSQL's text holds no NUL
])
async def test_like_values_a_database_cannot_take_are_refused(session_factory, table, backend, field, val, message):
    act_as(None)
    request = QueryRequest(conditions=[{"field": field, "op": "like", "val": val}])
    async with session_factory() as db:
        if "NUL" in message and backend != "postgresql":  # taken where text holds one
            assert isinstance(await RecordKeeper.query(db, request, model_class=table, response_class=None), list)
            return
        with pytest.raises(RequestValidationError) as info:
            await RecordKeeper.query(db, request, model_class=table, response_class=None)
    assert info.value.errors()[0]["loc"] == ("query", "conditions")
    assert info.value.errors()[0]["msg"] == message
