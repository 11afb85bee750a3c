"""Conditions and tree keys on columns of PostgreSQL's own types: a text search vector (no
Python type), an enum, an array, JSON and bytes. Each request is built into SQL the database
runs, or refused before it gets there."""

import uuid
from decimal import Decimal
from typing import Any, List, Optional

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import postgresql
from sqlalchemy.orm import registry
from sqlmodel import Field, Session, SQLModel

from varnolt_core.schemas.query_request import QueryRequest, QuerySimpleCondition
from varnolt_core.tools.select_composer import SelectComposer


class CmpTyped(SQLModel, table=True):
    __tablename__ = "cmp_typed"
    id: Optional[int] = Field(default=None, primary_key=True)
    words: Any = Field(default=None, sa_type=postgresql.TSVECTOR())
    rating: Optional[str] = Field(default=None, sa_type=postgresql.ENUM("G", "PG-13", name="cmp_rating"))
    tags: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(sa.Text()))
    extra: Optional[dict] = Field(default=None, sa_type=sa.JSON())
    picture: Optional[bytes] = None


T = CmpTyped
PG = postgresql.dialect()


def where(field, op, val):
    return SelectComposer.get_where(QuerySimpleCondition(field=field, op=op, val=val), T)


def sql(expr):
    return str(expr.compile(dialect=PG, compile_kwargs={"literal_binds": True}))


@pytest.mark.parametrize("field, op, val, expected", [
    # a column of no known Python type takes the value as text, compared in the column's type;
    # LIKE matches its text
    ("words", "=", "a", "cmp_typed.words = CAST('a' AS TSVECTOR)"),
    ("words", ">=", 5, "cmp_typed.words >= CAST('5' AS TSVECTOR)"),
    ("words", "not_in", ["a", 1], "(cmp_typed.words NOT IN (CAST('a' AS TSVECTOR), CAST('1' AS TSVECTOR)))"),
    ("words", "in", [], "cmp_typed.words IN (NULL) AND (1 != 1)"),
    ("words", "=", None, "cmp_typed.words IS NULL"),
    ("words", "like", "a", "CAST(cmp_typed.words AS VARCHAR) LIKE '%%a%%'"),
    ("words", "is_null", None, "cmp_typed.words IS NULL"),
    # an enum is compared as itself, and matched with LIKE by its text
    ("rating", "=", "G", "cmp_typed.rating = 'G'"),
    ("rating", "like", "PG", "CAST(cmp_typed.rating AS VARCHAR) LIKE '%%PG%%'"),
    ("rating", "ilike", "g", "CAST(cmp_typed.rating AS VARCHAR) ILIKE '%%g%%'"),
])
def test_conditions_on_typed_columns(field, op, val, expected):
    assert sql(where(field, op, val)) == expected


@pytest.mark.parametrize("val, text", [
    # bytes(n) would make n zero bytes: a number is refused, whatever its size
    (2**40, "不能将'1099511627776'(type int)转换为'picture'type bytes"),
    (["AQI=", 3], "不能将'3'(type int)转换为'picture'type bytes"),
])
def test_a_number_is_no_byte_string(val, text):
    with pytest.raises(ValueError) as info:
        where("picture", "in" if isinstance(val, list) else "=", val)
    assert str(info.value) == text
    # nor is a list of byte values: a byte string is given as its base64 text, as in a body
    with pytest.raises(ValueError) as info:
        where("picture", "in", [[104, 105]])
    assert str(info.value) == "不能将'[104, 105]'(type list)转换为'picture'type bytes"


class ShapeBase(SQLModel, registry=registry()):  # a metadata of its own: no database makes this table
    pass


class CmpShape(ShapeBase, table=True):
    __tablename__ = "cmp_shape"
    id: Optional[int] = Field(default=None, primary_key=True)
    shape: Any = Field(default=None, sa_type=sa.types.NullType())  # a type SQLAlchemy doesn't know
    words: Any = Field(default=None, sa_type=postgresql.TSVECTOR())


@pytest.mark.parametrize("dialect, field, op, val, expected", [
    # a type that can't be named in a cast (PostgreSQL's point, say) is compared by its text
    ("postgresql", "shape", "=", "(1,2)", "CAST(cmp_shape.shape AS VARCHAR) = '(1,2)'"),
    ("postgresql", "shape", "in", ["(1,2)"], "CAST(cmp_shape.shape AS VARCHAR) IN ('(1,2)')"),
    (None, "shape", "!=", "x", "CAST(cmp_shape.shape AS VARCHAR) != 'x'"),
    ("postgresql", "words", "<", "a", "cmp_shape.words < CAST('a' AS TSVECTOR)"),
    # MySQL/MariaDB and SQLite read the text in the column's own terms: compared as it is
    ("mariadb", "shape", "=", "::1", "cmp_shape.shape = '::1'"),
    ("mysql", "words", "in", ["a", "b"], "cmp_shape.words IN ('a', 'b')"),
    # a SQLite column of no declared type holds numbers and texts alike: a number is compared
    # as the number, as SQL compares it with the same literal (the values below)
    ("sqlite", "shape", ">", 5, "cmp_shape.shape > 5"),
])
def test_how_a_column_of_no_known_type_is_compared(dialect, field, op, val, expected):
    from varnolt_core.tools.column_probe import statement_dialect

    token = statement_dialect.set(dialect)
    try:
        built = SelectComposer.get_where(QuerySimpleCondition(field=field, op=op, val=val), CmpShape)
    finally:
        statement_dialect.reset(token)
    assert sql(built) == expected


def test_a_sqlite_column_of_no_declared_type_compares_scalars_as_sql_literals():
    from varnolt_core.tools.column_probe import statement_dialect

    token = statement_dialect.set("sqlite")
    try:
        built = SelectComposer.get_where(QuerySimpleCondition(
            field="shape", op="in", val=[5, "5", Decimal("2.5"), True, 2**64, None]), CmpShape)
        for val in ({"a": 1}, [[1]], ["x", {}]):
            with pytest.raises(ValueError, match="^shape 只能是文本、数字或布尔值$"):
                SelectComposer.get_where(QuerySimpleCondition(
                    field="shape", op="in" if isinstance(val, list) else "=", val=val), CmpShape)
    finally:
        statement_dialect.reset(token)
    # a decimal (as a JSON number with a fraction reads) is SQLite's float, an integer beyond
    # 64 bits too; the others as given
    # each bound as itself: a list bound as one would take the type of its first value
    values = [getattr(v, "value", None) for v in built.right.element.clauses]
    assert values == [5, "5", 2.5, True, float(2**64), None]
    assert [type(v) for v in values] == [int, str, float, bool, float, type(None)]


def test_text_for_a_column_of_no_known_type_is_checked_as_text():
    from varnolt_core.tools.column_probe import statement_dialect

    token = statement_dialect.set("postgresql")
    try:
        with pytest.raises(ValueError, match="^words 不能包含 NUL 字符$"):
            where("words", "in", ["a", "b\x00"])
    finally:
        statement_dialect.reset(token)


@pytest.mark.parametrize("key, refused", [("tags", True), ("extra", True), ("id", False), ("words", False)])
def test_tree_keys_are_columns_whose_values_are_keys(key, refused):
    q = QueryRequest(format="tree", tree={"field_tag": "t", "field_id": key, "field_pid": "id"})
    if not refused:
        assert SelectComposer._check_shaping(q, T) is None
        return
    with pytest.raises(ValueError) as info:
        SelectComposer._check_shaping(q, T)
    assert str(info.value) == f"CmpTyped的'{key}'字段的值不能作为树节点的键"


@pytest.fixture
def pg_session():
    schema = f"cmp_{uuid.uuid4().hex[:10]}"
    url = "postgresql+psycopg://postgres@127.0.0.1:5432/test"
    admin = sa.create_engine(url)
    with admin.begin() as c:
        c.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    engine = sa.create_engine(url, connect_args={"options": f"-csearch_path={schema}"})
    try:
        SQLModel.metadata.create_all(engine, tables=[T.__table__])
        with Session(engine) as s:
            s.add_all([T(id=1, words="cat dog", rating="G"), T(id=2, words="x", rating="PG-13")])
            s.commit()
            yield s
    finally:
        engine.dispose()
        with admin.begin() as c:
            c.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
        admin.dispose()


@pytest.mark.parametrize("field, op, val, ids", [
    ("words", "=", "'cat' 'dog'", [1]),  # the vector's own text
    ("words", "=", "dog cat", [1]),  # read as a vector: the same one
    ("words", "in", ["'x'", "(", 7], [2]),
    ("words", "like", "dog", [1]),
    ("rating", "like", "PG", [2]),
    ("rating", "ilike", "g", [1, 2]),
    ("rating", "!=", "G", [2]),
])
def test_typed_conditions_run_on_postgresql(pg_session, field, op, val, ids):
    assert sorted(pg_session.exec(sa.select(T.id).where(where(field, op, val))).scalars()) == ids


def test_a_value_the_type_cannot_read_is_the_database_s_refusal(pg_session):
    with pytest.raises(sa.exc.DBAPIError) as info:
        pg_session.exec(sa.select(T.id).where(where("words", "=", "'")))
    assert info.value.orig.sqlstate == "42601"  # no vector: a syntax error of its text


class ArrayBase(SQLModel, registry=registry()):  # a metadata of its own: no database makes this table
    pass


class CmpArrays(ArrayBase, table=True):
    __tablename__ = "cmp_arrays"
    id: Optional[int] = Field(default=None, primary_key=True)
    ints: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(sa.Integer()))
    names: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(sa.VARCHAR(3)))
    codes: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(sa.CHAR(3)))
    amounts: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(sa.Numeric(5, 2)))
    stamps: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(postgresql.TIMESTAMP(precision=0)))
    moods: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(
        postgresql.ENUM("sad", "ok", name="cmp_mood", create_type=False)))
    docs: Optional[list] = Field(default=None, sa_type=postgresql.ARRAY(postgresql.JSONB()))


@pytest.mark.parametrize("field, val, expected", [
    # the array is bound as the column's array type, without its elements' length or precision,
    # which a cast would apply to the value (cut, rounded): as SQL compares '{abcd}'
    ("ints", [1, 2], "cmp_arrays.ints = $1::INTEGER[]"),
    ("names", ["abcd"], "cmp_arrays.names = $1"),
    ("codes", ["abcd"], "cmp_arrays.codes = $1"),
    ("amounts", [1], "cmp_arrays.amounts = $1::NUMERIC[]"),
    ("stamps", ["2020-01-01 10:00:00.4"], "cmp_arrays.stamps = $1::TIMESTAMP WITHOUT TIME ZONE[]"),
    ("moods", ["ok"], "cmp_arrays.moods = $1::cmp_mood[]"),
])
def test_an_array_is_bound_without_its_elements_modifiers(field, val, expected):
    from sqlalchemy.dialects.postgresql import asyncpg

    built = SelectComposer.get_where(QuerySimpleCondition(field=field, op="=", val=val), CmpArrays)
    assert str(built.compile(dialect=asyncpg.dialect())) == expected


@pytest.mark.parametrize("field, val, expected", [
    # one level or more, regular; the elements by their type's rules
    ("ints", [1.0, None, "3"], [1, None, 3]),
    ("ints", [[1, 2], [3.0, None]], [[1, 2], [3, None]]),
    ("ints", [[[1], [2]], [[3], [4]]], [[[1], [2]], [[3], [4]]]),
    ("ints", [], []),
    ("ints", [[], []], []),  # levels of nothing: the empty array, as PostgreSQL reads it
    ("names", [5, "a"], ["5", "a"]),
    # an array of documents holds documents, whatever their shape
    ("docs", [[1, 2], {"a": [3]}, "x"], [[1, 2], {"a": [3]}, "x"]),
])
def test_an_array_value_is_one_value(field, val, expected):
    def bound(element):  # the value of a bound parameter (in a type_coerce or not); None for NULL
        return getattr(getattr(element, "clause", element), "value", None)

    built = SelectComposer.get_where(QuerySimpleCondition(field=field, op="=", val=val), CmpArrays)
    assert bound(built.right) == expected
    listed = SelectComposer.get_where(QuerySimpleCondition(field=field, op="in", val=[val, None]), CmpArrays)
    assert [bound(v) for v in listed.right.clauses] == [expected, None]
