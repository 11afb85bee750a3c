"""A hand-written model's columns held as the database's own text (DbText): what the SQL of a
read, a write and every condition operator becomes on each database, which values the
conditions and the bodies take, and which orderings are refused where the database can't
order the type."""

from decimal import Decimal
from typing import Any, List, Optional

import pytest
import sqlalchemy as sa
from pydantic import ValidationError
from sqlalchemy.dialects import mysql, postgresql, sqlite
from sqlalchemy.orm import registry
from sqlmodel import Field, SQLModel

from varnolt_core.controller.table_controller import _body_schema
from varnolt_core.models.column_types import DbText, text_form, unordered_type
from varnolt_core.schemas.query_request import QueryRequest, QuerySimpleCondition
from varnolt_core.tools.column_probe import statement_dialect
from varnolt_core.tools.select_composer import SelectComposer


class TextBase(SQLModel, registry=registry()):  # a metadata of its own: no database makes this table
    pass


class TxtRow(TextBase, table=True):
    __tablename__ = "txt_row"
    id: Optional[int] = Field(default=None, primary_key=True)
    bits: Optional[str] = Field(default=None, sa_type=DbText("bit(8)"))
    span: Optional[str] = Field(default=None, sa_type=DbText("interval"))
    name: Optional[str] = Field(default=None, sa_type=DbText("public.citext"))
    spot: Optional[str] = Field(default=None, sa_type=DbText("point"))
    area: Optional[str] = Field(default=None, sa_type=DbText("box"))
    bit_list: Optional[str] = Field(default=None, sa_type=DbText("bit(3)[]"))
    own: Optional[str] = Field(default=None, sa_type=DbText('other."Pair"', ordered=False))
    addr: Optional[str] = Field(default=None, sa_type=DbText("inet6"))
    shape: Optional[str] = Field(default=None, sa_type=DbText("geometry"))
    doc: Any = Field(default=None, sa_type=postgresql.JSON())
    docb: Any = Field(default=None, sa_type=postgresql.JSONB())
    docs: Optional[List[Any]] = Field(default=None, sa_type=postgresql.ARRAY(postgresql.JSON()))


DIALECTS = {"postgresql": postgresql.dialect(), "mariadb": mysql.dialect(is_mariadb=True),
            "sqlite": sqlite.dialect()}


def sql(expression, dialect="postgresql"):
    return str(expression.compile(dialect=DIALECTS[dialect], compile_kwargs={"literal_binds": True}))


def where(field, op, val, dialect="postgresql"):
    token = statement_dialect.set(dialect)
    try:
        built = SelectComposer.get_where(QuerySimpleCondition(field=field, op=op, val=val), TxtRow)
    finally:
        statement_dialect.reset(token)
    return sql(built, dialect)


def test_values_are_read_as_text_and_written_through_the_columns_type():
    select = sa.select(TxtRow.bits, TxtRow.span, TxtRow.addr)
    assert sql(select).startswith("SELECT CAST(txt_row.bits AS TEXT) AS bits, CAST(txt_row.span AS TEXT) AS span,")
    assert sql(select, "mariadb").startswith("SELECT CAST(txt_row.bits AS CHAR) AS bits, ")
    insert = sa.insert(TxtRow).values(bits="101", span=3600, name="Mixed", addr="::1")
    # a bound value is read by the column's type without its modifiers: the column holds it to
    # its length (a cast to bit(8) would pad it), a number is its text
    assert sql(insert) == ("INSERT INTO txt_row (bits, span, name, addr) VALUES (CAST('101' AS bit varying), "
                           "CAST('3600' AS interval), CAST('Mixed' AS public.citext), CAST('::1' AS inet6))"
                           " RETURNING txt_row.id")
    # MariaDB casts to INET4, INET6 and UUID, and takes the text for other types; SQLite as it is
    assert sql(insert, "mariadb") == ("INSERT INTO txt_row (bits, span, name, addr) "
                                      "VALUES ('101', '3600', 'Mixed', CAST('::1' AS INET6))")
    assert sql(insert, "sqlite").endswith("VALUES ('101', '3600', 'Mixed', '::1')")


@pytest.mark.parametrize("field, op, val, expected", [
    # compared in the column's own type
    ("name", "=", "mixed", "txt_row.name = CAST('mixed' AS public.citext)"),
    ("name", "in", ["A", "b"], "txt_row.name IN (CAST('A' AS public.citext), CAST('b' AS public.citext))"),
    ("name", "not_in", ["A"], "(txt_row.name NOT IN (CAST('A' AS public.citext)))"),
    ("span", "<", 0, "txt_row.span < CAST('0' AS interval)"),
    ("span", ">=", Decimal("1.50"), "txt_row.span >= CAST('1.50' AS interval)"),
    ("span", "!=", Decimal("1E+2"), "txt_row.span != CAST('100' AS interval)"),
    ("span", "=", None, "txt_row.span IS NULL"),
    ("span", "!=", None, "txt_row.span IS NOT NULL"),
    # of the column's type without modifiers, both sides (an array of bit(3) compares with no
    # array of bit varying)
    ("bits", "=", "101", "CAST(txt_row.bits AS bit varying) = CAST('101' AS bit varying)"),
    ("bit_list", "in", ["{101}"], "CAST(txt_row.bit_list AS bit varying[]) IN (CAST('{101}' AS bit varying[]))"),
    # null is null, whatever the type compares with
    ("spot", "=", None, "txt_row.spot IS NULL"),
    ("own", "!=", None, "txt_row.own IS NOT NULL"),
    # an `=` but no `<>` of its own (box): NOT (... = ...), and its ordering by area
    ("area", "!=", "(1,1),(0,0)", "NOT (txt_row.area = CAST('(1,1),(0,0)' AS box))"),
    ("area", "not_in", ["(1,1),(0,0)"], "NOT (txt_row.area IN (CAST('(1,1),(0,0)' AS box)))"),
    ("area", "<", "(1,1),(0,0)", "txt_row.area < CAST('(1,1),(0,0)' AS box)"),
    # LIKE matches the column's text, with the value as given
    ("span", "like", "mon", "CAST(txt_row.span AS TEXT) LIKE '%%mon%%'"),
    ("name", "ilike", "MIX", "CAST(txt_row.name AS TEXT) ILIKE '%%MIX%%'"),
])
def test_conditions_on_postgresql(field, op, val, expected):
    assert where(field, op, val) == expected


SPATIAL = ("(SELECT IFNULL(ST_GeomFromText(SUBSTRING_INDEX(v, ';', -1), IF(v LIKE 'SRID=%%;%%', "
           "CAST(SUBSTRING_INDEX(SUBSTRING(v, 6), ';', 1) AS UNSIGNED), 0)), v) FROM (SELECT {} AS v) AS varnolt_text)")


def test_spatial_values_are_their_wkt_on_mysql_and_mariadb():
    # read as their WKT, with the reference system in front where it is not 0 (EWKT)
    assert sql(sa.select(TxtRow.shape), "mariadb") == (
        "SELECT IF(ST_SRID(txt_row.shape) = 0, ST_AsText(txt_row.shape), CONCAT('SRID=', ST_SRID(txt_row.shape), "
        "';', ST_AsText(txt_row.shape))) AS shape \nFROM txt_row")
    insert = sa.insert(TxtRow).values(shape="SRID=4326;POINT(1 2)")
    assert sql(insert, "mariadb") == "INSERT INTO txt_row (shape) VALUES (" + SPATIAL.format(
        "'SRID=4326;POINT(1 2)'") + ")"
    # the value named once: an IN list's values each in its place
    assert where("shape", "in", ["POINT(0 0)", "x"], "mariadb") == "txt_row.shape IN ({}, {})".format(
        SPATIAL.format("'POINT(0 0)'"), SPATIAL.format("'x'"))
    assert where("shape", "like", "LINE", "mariadb").endswith(" LIKE '%%LINE%%'")


@pytest.mark.parametrize("dialect, field, op, val, expected", [
    # MariaDB and SQLite compare every type, in the column's own terms
    ("mariadb", "addr", "=", "::1", "txt_row.addr = CAST('::1' AS INET6)"),
    ("mariadb", "area", "<", "x", "txt_row.area < 'x'"),
    ("mariadb", "bits", "not_in", [5], "(txt_row.bits NOT IN ('5'))"),
    ("sqlite", "area", "!=", "x", "txt_row.area != 'x'"),
])
def test_conditions_on_other_databases(dialect, field, op, val, expected):
    assert where(field, op, val, dialect) == expected


@pytest.mark.parametrize("field, op, val, message", [
    # no ordering of its own, no `=` of its own: as SQL, which has no operator for them
    ("spot", ">", "(1,2)", "spot 的类型 point 不能比较大小"),
    ("own", "<=", "x", 'own 的类型 other."Pair" 不能比较大小'),
    ("spot", "=", "(1,2)", "spot 的类型 point 不能比较是否相等"),
    ("spot", "!=", "(1,2)", "spot 的类型 point 不能比较是否相等"),
    ("spot", "not_in", ["(1,2)"], "spot 的类型 point 不能比较是否相等"),
    ("own", "in", ["(1,a)"], 'own 的类型 other."Pair" 不能比较是否相等'),
    # a text or a number, nothing else
    ("span", "=", True, "不能将'True'(type bool)转换为'span'type str"),
    ("span", "in", ["1 day", [1]], "不能将'[1]'(type list)转换为'span'type str"),
    ("name", "=", {"a": 1}, "不能将'{'a': 1}'(type dict)转换为'name'type str"),
    ("name", "=", ["a"], '运算符"="的值不能是list类型'),
    ("name", "in", "a", '运算符"IN"的值必须是list类型'),
    ("name", "=", "a\x00", "name 不能包含 NUL 字符"),
])
def test_conditions_refused(field, op, val, message):
    with pytest.raises(ValueError) as info:
        where(field, op, val)
    assert str(info.value) == message
    # MariaDB orders and compares every type
    if "比较" in message:
        assert where(field, op, val, "mariadb")


def test_what_postgresql_compares_each_type_with():
    assert DbText("bit(3)[]").comparisons("postgresql") == (True, True, True)
    assert DbText("point[]").comparisons("postgresql") == (False, False, False)
    assert DbText("box").comparisons("postgresql") == (True, True, False)
    assert DbText("line").comparisons("postgresql") == (True, False, False)
    assert DbText("public.citext").comparisons("postgresql") == (True, True, True)
    assert DbText("public.box_domain", ordered=False).comparisons("postgresql") == (False, False, False)
    assert DbText("point", ordered=True).comparisons("postgresql") == (True, True, True)
    assert DbText("point").comparisons("mariadb") == (True, True, True)


@pytest.mark.parametrize("field, dialect, refused", [
    ("spot", "postgresql", "point"), ("area", "postgresql", "box"), ("own", "postgresql", 'other."Pair"'),
    ("doc", "postgresql", "json"), ("docs", "postgresql", "json[]"), ("docb", "postgresql", None),
    ("bits", "postgresql", None), ("name", "postgresql", None), ("bit_list", "postgresql", None),
    ("spot", "mariadb", None), ("doc", "sqlite", None), ("spot", None, None),
])
def test_an_order_the_database_cant_make_is_refused(field, dialect, refused):
    assert unordered_type(getattr(TxtRow, field).type, dialect) == refused
    query = QueryRequest(orderby=[{"field": "id", "order": "desc"}, {"field": field, "order": "asc"}])
    token = statement_dialect.set(dialect)
    try:
        if refused is None:
            assert len(SelectComposer.get_order_by(query, TxtRow)) == 2
        else:
            with pytest.raises(ValueError) as info:
                SelectComposer.get_order_by(query, TxtRow)
            assert str(info.value) == f"{field} 的类型 {refused} 不能排序"
    finally:
        statement_dialect.reset(token)


@pytest.mark.parametrize("value, text", [
    ("10.0.0.1", "10.0.0.1"), ("", ""), (3600, "3600"), (-7, "-7"), (Decimal("1.50"), "1.50"),
    (Decimal("1E+2"), "100"), (Decimal("-1E-7"), "-0.0000001"), (2.5, "2.5"), (1e16, "10000000000000000"),
    (Decimal("1E-999999"), "1E-999999"),  # beyond a thousand characters: its exponent form
])
def test_text_form(value, text):
    assert text_form(value) == text


@pytest.mark.parametrize("value, error", [(True, TypeError), (None, TypeError), ([1], TypeError), ({}, TypeError),
                                          (b"1", TypeError), (float("nan"), ValueError), (Decimal("Inf"), ValueError)])
def test_text_form_refuses(value, error):
    with pytest.raises(error):
        text_form(value)


@pytest.mark.parametrize("text", ["inet; DROP TABLE x", "bit(8) ) OR (1", "a%b", '"a""b"', "x::text", ""])
def test_a_type_text_that_could_change_the_sql_is_refused(text):
    with pytest.raises(ValueError, match="^not an SQL type name: "):
        DbText(text)


class TxtCreate(SQLModel):
    span: Optional[str] = None
    name: str = "x"
    docb: Any = None


@pytest.mark.parametrize("given, taken", [
    ({"span": 3600, "name": Decimal("1.50")}, {"span": "3600", "name": "1.50"}),
    ({"span": Decimal("1E+2"), "docb": True}, {"span": "100", "docb": True}),  # JSON is no text column
    ({"span": None, "name": "Mixed"}, {"span": None, "name": "Mixed"}),
])
def test_bodies_take_a_number_as_its_text(given, taken):
    model = _body_schema(TxtCreate, TxtRow, update=False)
    assert model.model_validate(given).model_dump(exclude_unset=True) == taken


@pytest.mark.parametrize("given, field, message", [
    ({"span": True}, "span", "span 必须是文本或数字，不能是 true 或 false"),
    ({"name": [1]}, "name", "name 必须是文本或数字，不能是列表或对象"),
    ({"span": {"a": 1}}, "span", "span 必须是文本或数字，不能是列表或对象"),
])
def test_bodies_refuse_other_shapes_naming_the_field(given, field, message):
    with pytest.raises(ValidationError) as info:
        _body_schema(TxtCreate, TxtRow, update=False).model_validate(given)
    (error,) = info.value.errors()
    assert (error["loc"], error["msg"]) == ((field,), message)
