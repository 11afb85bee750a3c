import datetime as dt
from decimal import Decimal
from types import SimpleNamespace
from typing import Optional

import pytest
import sqlalchemy as sa
from sqlalchemy import BigInteger, Integer
from sqlalchemy.dialects import mysql, postgresql
from sqlmodel import AutoString, Field, SQLModel

from varnolt_core.models.column_types import SetText, SingleFloat
from varnolt_core.tools.column_probe import (
    convert_datetime_iso_to_standard,
    fit_column_value,
    fit_column_values,
    get_class_fields_with_sa_type,
    statement_dialect,
)

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context


@pytest.mark.parametrize(
    "text",
    [
        "2025-09-22T10:30:00",
        "2025-09-22T10:30:00Z",
        "2025-09-22T10:30:00+08:00",
        "2025-09-22T10:30:00.123456",
        "2025-09-22T10:30:00 and more",
    ],
)
def test_iso_rewrite(text):
    assert convert_datetime_iso_to_standard(text) == "2025-09-22 10:30:00"


def test_iso_rewrite_copies_other_digits_as_written():
    # "\d" is any Unicode decimal digit: Arabic-Indic and full-width digits match too.
    text = "٢٠٢٥-٠٩-٢٢T１０:３０:００"
    assert convert_datetime_iso_to_standard(dt_str=text) == "٢٠٢٥-٠٩-٢٢ １０:３０:００"


@pytest.mark.parametrize(
    "text",
    [
        "2025-09-22 10:30:00",
        "2025-09-22",
        "2025-9-22T10:30:00",
        "2025-09-22t10:30:00",
        " 2025-09-22T10:30:00",
        "2025-09-22T10:30:0",
        "",
        "²⁰²⁵-09-22T10:30:00",  # superscripts are digits but not decimal digits
    ],
)
def test_iso_rewrite_refuses(text):
    with pytest.raises(ValueError) as info:
        convert_datetime_iso_to_standard(text)
    assert str(info.value) == "无法解析时间格式: " + text


@pytest.mark.parametrize("value", [20250922, b"2025-09-22T10:30:00", None])
def test_iso_rewrite_non_text_is_refused_like_re(value):
    import re

    with pytest.raises(TypeError) as ours:
        convert_datetime_iso_to_standard(value)
    with pytest.raises(TypeError) as theirs:
        re.match(r"^(\d{4})", value)
    assert str(ours.value) == str(theirs.value)


class CtxProbeNode(SQLModel, table=True):
    __tablename__ = "ctx_probe_node"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = ""
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class CtxAuditColumns(SQLModel):
    created: Optional[int] = Field(default=None, sa_type=BigInteger)
    note: Optional[str] = None


class CtxMixin:
    """No metadata: skipped, the walk goes on behind it."""


class CtxProbeDoc(CtxMixin, CtxAuditColumns, table=True):
    __tablename__ = "ctx_probe_doc"
    id: Optional[int] = Field(default=None, primary_key=True)
    # redeclared without the type: the visited ancestor still contributes it
    created: Optional[int] = Field(default=None, sa_type=Integer)


class Plain:
    pass


# The walk ends at a class named BaseModel: its own fields are never read.
StopHere = type("BaseModel", (), {"metadata": 1, "model_fields": {"hidden": SimpleNamespace(sa_type=BigInteger)}})
BehindStop = type("BehindStop", (StopHere,), {"model_fields": {"a": SimpleNamespace(sa_type=BigInteger), "b": SimpleNamespace()}})


@pytest.mark.parametrize(
    "model, expected",
    [
        (CtxProbeNode, (["id", "name", "parent_id"], ["id", "parent_id"])),
        (CtxProbeDoc, (["created", "note", "id"], ["created"])),
        (CtxAuditColumns, (["created", "note"], ["created"])),
        (Plain, ([], [])),
        (BehindStop, (["a", "b"], ["a"])),
        (SQLModel, ([], [])),
        (type("BaseModel", (), {"metadata": 1, "model_fields": {"a": None}}), ([], [])),
    ],
)
def test_fields_with_sa_type(model, expected):
    assert get_class_fields_with_sa_type(model, BigInteger) == expected


def test_fields_with_sa_type_results_are_new_lists():
    first = get_class_fields_with_sa_type(model_class=CtxProbeNode, sa_type=BigInteger)
    first[0].append("x")
    assert get_class_fields_with_sa_type(CtxProbeNode, BigInteger)[0] == ["id", "name", "parent_id"]


@pytest.mark.parametrize("model", [5, type("M", (), {"metadata": 1, "model_fields": None})])
def test_fields_with_sa_type_attribute_errors(model):
    with pytest.raises(AttributeError):
        get_class_fields_with_sa_type(model, BigInteger)


# ---- fit_column_value: what a column holds ---------------------------------------------

def assert_range(column_type, dialect, low, high, *more_beyond):
    """The column holds low and high unchanged and refuses low - 1, high + 1 and each of
    ``more_beyond``, naming the range."""
    for edge in (low, high):
        assert fit_column_value("n", column_type, edge, dialect=dialect) == edge
    for beyond in (low - 1, high + 1, *more_beyond):
        with pytest.raises(ValueError) as info:
            fit_column_value("n", column_type, beyond, dialect=dialect)
        assert str(info.value) == f"n 必须在 {low} 到 {high} 之间"


@pytest.mark.parametrize("column_type, bits", [
    (sa.SmallInteger(), 16), (postgresql.SMALLINT(), 16), (sa.Integer(), 32), (sa.INTEGER(), 32),
    (mysql.INTEGER(), 32), (sa.BigInteger(), 64), (postgresql.BIGINT(), 64),
])
@pytest.mark.parametrize("dialect", ["postgresql", "mysql", "sqlite", None])
def test_integer_width_follows_the_column_type_off_sqlite(column_type, bits, dialect):
    if dialect in ("sqlite", None):  # SQLite keeps every integer in 64 bits; unknown: what all share
        bits = 64
    assert_range(column_type, dialect, -(2 ** (bits - 1)), 2 ** (bits - 1) - 1, 10**20)


@pytest.mark.parametrize("column_type, dialect, low, high", [
    (mysql.TINYINT(), "mysql", -128, 127),
    (mysql.TINYINT(display_width=1), "mariadb", -128, 127),
    (mysql.TINYINT(unsigned=True), "mariadb", 0, 255),
    (mysql.SMALLINT(unsigned=True), "mysql", 0, 2**16 - 1),
    (mysql.MEDIUMINT(), "mysql", -(2**23), 2**23 - 1),
    (mysql.MEDIUMINT(unsigned=True), "mariadb", 0, 2**24 - 1),
    (mysql.INTEGER(unsigned=True), "mysql", 0, 2**32 - 1),
    (mysql.BIGINT(unsigned=True), "mariadb", 0, 2**64 - 1),
    # SQLite keeps every integer in 64 bits whatever the declaration; unknown: what all share
    (mysql.TINYINT(unsigned=True), "sqlite", -(2**63), 2**63 - 1),
    (mysql.INTEGER(unsigned=True), None, -(2**63), 2**63 - 1),
])
def test_mysql_integer_ranges(column_type, dialect, low, high):
    assert_range(column_type, dialect, low, high)


@pytest.mark.parametrize("column_type, value", [
    (sa.Numeric(), 10**30), (sa.String(), 10**30), (sa.Float(), 1e300), (sa.Boolean(), True), (None, 10**30),
    (sa.Integer(), "2147483648"),  # not an integer: the input schemas judge the type
])
def test_other_types_and_values_pass_unchanged(column_type, value):
    assert fit_column_value("n", column_type, value, dialect="postgresql") is value


@pytest.mark.parametrize("column_type, value, fitted", [
    (sa.Numeric(5, 2), Decimal("999.994"), Decimal("999.99")),
    (sa.Numeric(5, 2), Decimal("-1.005"), Decimal("-1.01")),  # half away from zero, as the databases round
    (sa.Numeric(5, 2), Decimal("0.001"), Decimal("0.00")),
    (sa.Numeric(5), Decimal("99999.4"), Decimal("99999")),  # no scale: none
    (sa.Numeric(2, 2), Decimal("0.994"), Decimal("0.99")),
    (sa.Numeric(), Decimal("1E+40"), Decimal("1E+40")),  # no precision: nothing to hold it to
])
def test_decimals_are_rounded_to_the_scale(column_type, value, fitted):
    result = fit_column_value("p", column_type, value, stored=True)
    assert result == fitted and result.as_tuple().exponent == fitted.as_tuple().exponent


@pytest.mark.parametrize("dialect", ["postgresql", "mysql", "mariadb", None])
@pytest.mark.parametrize("value", [Decimal("4.995"), Decimal("0.001"), Decimal("1000"), Decimal("-1E+40"),
                                   Decimal("1E-1000")])
def test_a_decimal_to_compare_is_never_rounded_nor_refused_for_its_size(dialect, value):
    assert fit_column_value("p", sa.Numeric(5, 2), value, dialect=dialect) is value
    assert fit_column_values("p", sa.Numeric(5, 2), [value], dialect=dialect)[0] is value


@pytest.mark.parametrize("value, compared", [
    # SQLite reads an integer literal as an integer while 64 bits hold it, any other as a float
    (Decimal("5"), 5), (Decimal("-0"), 0), (Decimal("5.0"), 5.0), (Decimal("4.995"), 4.995),
    (Decimal("5E+1"), 50.0), (Decimal(2**63), float(2**63)), (Decimal(2**53 + 1), 2**53 + 1),
])
def test_a_decimal_to_compare_on_sqlite_is_what_sqlite_reads_for_the_same_literal(value, compared):
    result = fit_column_value("p", sa.Numeric(5, 2), value, dialect="sqlite")
    assert result == compared and type(result) is type(compared)


@pytest.mark.parametrize("column_type", [sa.Numeric(5, 2), sa.types.NullType()])
@pytest.mark.parametrize("value", [10**400, -10**309, Decimal("1E+400"), Decimal("-2E+308")])
def test_a_number_beyond_a_double_is_refused_on_sqlite(column_type, value):
    # SQLite would read the literal as an infinity: no value to compare or store
    with pytest.raises(ValueError) as info:
        fit_column_value("p", column_type, value, dialect="sqlite")
    assert str(info.value) == "p 超出双精度浮点数的范围"


@pytest.mark.parametrize("value", [Decimal("1E+1000"), Decimal("1E-1001"), Decimal("0E-1001")])
def test_a_decimal_to_compare_stays_within_1000_places(value):
    with pytest.raises(ValueError) as info:
        fit_column_value("p", sa.Numeric(5, 2), value, dialect="mysql")
    assert str(info.value) == "p 的值超出可比较的范围（小数点前后最多 1000 位）"


@pytest.mark.parametrize("column_type, value", [
    (sa.Numeric(5, 2), Decimal("1000")), (sa.Numeric(5, 2), Decimal("999.995")),  # rounds up past the digits
    (sa.Numeric(5, 2), Decimal("1E+1000000")), (sa.Numeric(5, 2), Decimal("NaN")),
    (sa.Numeric(5, 2), Decimal("-Infinity")), (sa.Numeric(2, 2), Decimal("1")),
])
def test_decimals_beyond_precision_are_refused(column_type, value):
    with pytest.raises(ValueError) as info:
        fit_column_value("price", column_type, value, dialect="sqlite", stored=True)
    assert str(info.value) == f"price 最多 {column_type.precision} 位数字，其中小数 {column_type.scale or 0} 位"


@pytest.mark.parametrize("column_type", [sa.String(20), sa.Text(), AutoString(), sa.Unicode()])
def test_nul_in_text_is_refused_where_postgresql_stores_it(column_type):
    with pytest.raises(ValueError) as info:
        fit_column_value("title", column_type, "a\x00b", dialect="postgresql")
    assert str(info.value) == "title 不能包含 NUL 字符"
    for dialect in ("sqlite", "mysql", None):
        assert fit_column_value("title", column_type, "a\x00b", dialect=dialect) == "a\x00b"


@pytest.mark.parametrize("dialect", ["postgresql", "sqlite", "mysql", None])
def test_an_offset_is_converted_to_local_time_for_a_column_without_zone(dialect):
    aware = dt.datetime(2024, 3, 1, 8, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))
    local = fit_column_value("at", sa.DateTime(), aware, dialect=dialect)
    assert local.tzinfo is None and local == aware.astimezone().replace(tzinfo=None)
    assert local.astimezone() == aware  # the same instant
    for kept in (aware.replace(tzinfo=None), dt.date(2024, 3, 1)):
        assert fit_column_value("at", sa.DateTime(), kept, dialect=dialect) is kept
    assert fit_column_value("at", sa.DateTime(timezone=True), aware, dialect=dialect) is aware


@pytest.mark.parametrize("column_type, given, fitted", [
    # a time of day without time zone drops an offset, as PostgreSQL and MariaDB read one
    (sa.Time(), dt.time(10, 11, 12, tzinfo=dt.timezone(dt.timedelta(hours=2))), dt.time(10, 11, 12)),
    (mysql.TIME(fsp=6), dt.time(1, 2, 3, 250000, tzinfo=dt.timezone.utc), dt.time(1, 2, 3, 250000)),
    (sa.Time(), dt.time(10, 11), dt.time(10, 11)),
    # with time zone it keeps its own, or takes the server's local one
    (sa.Time(timezone=True), dt.time(10, 11, tzinfo=dt.timezone.utc), dt.time(10, 11, tzinfo=dt.timezone.utc)),
    (sa.Time(timezone=True), dt.time(10, 11),
     dt.time(10, 11, tzinfo=dt.datetime.now().astimezone().tzinfo)),
])
def test_times_of_day_take_their_column_s_zone(column_type, given, fitted):
    for stored in (False, True):
        result = fit_column_value("t", column_type, given, dialect="postgresql", stored=stored)
        assert result == fitted and result.tzinfo == fitted.tzinfo


@pytest.mark.parametrize("column_type, low, high", [
    (mysql.BIT(), 0, 1), (mysql.BIT(1), 0, 1), (mysql.BIT(8), 0, 255), (mysql.BIT(64), 0, 2**64 - 1),
])
@pytest.mark.parametrize("dialect", ["mariadb", "mysql", None])
def test_mysql_bit_holds_the_numbers_of_its_bits(column_type, low, high, dialect):
    assert_range(column_type, dialect, low, high, -(2**70), 2**70)
    assert fit_column_value("n", column_type, True, dialect=dialect) == 1


SET = mysql.SET("red", "green", "blue ")


@pytest.mark.parametrize("value", ["red,blue", "blue,red", "BLUE,Red,red", "green", "", "red ,blue", "blue"])
def test_a_set_stores_any_combination_of_its_members(value):
    for column_type in (SET, SetText("red", "green", "blue ")):
        assert fit_column_value("s", column_type, value, dialect="mariadb", stored=True) is value


@pytest.mark.parametrize("value", ["red,purple", "red,,blue", "red,", ",red", " red", "re", "red,blue,x"])
def test_a_set_refuses_what_is_not_its_members(value):
    with pytest.raises(ValueError) as info:
        fit_column_value("s", SetText("red", "green", "blue "), value, dialect="mariadb", stored=True)
    assert str(info.value) == "s 只能是这些成员的组合（以逗号分隔）: red, green, blue "
    # a condition compares the column's text, as SQL does: no value is refused there
    assert fit_column_value("s", SET, value, dialect="mariadb") is value


def test_an_offset_time_the_local_clock_cannot_show_is_refused():
    earliest = dt.datetime(1, 1, 1, tzinfo=dt.timezone(dt.timedelta(hours=14)))
    with pytest.raises(ValueError) as info:
        fit_column_value("at", sa.DateTime(), earliest)
    assert str(info.value) == "at 超出可表示的时间范围"


def test_none_passes_and_the_dialect_is_a_name():
    assert fit_column_value("n", sa.Integer(), None, dialect="postgresql") is None
    assert fit_column_value("n", sa.Boolean(), True, dialect="postgresql") is True
    with pytest.raises(TypeError):
        fit_column_value("n", sa.Integer(), 1, dialect=1)
    assert statement_dialect.get(None) is None  # unset outside a query of the record service


# An integer column (and each element of an array of integers) takes integers: a float or a
# decimal without a fraction is the integer it stands for, one with a fraction is refused,
# never cut, and true and false are no integers. (column type, value, the integer taken or
# the refusal's text)
INTEGER_RULE = [
    (sa.Integer(), 7, 7),
    (sa.Integer(), 1.0, 1),
    (sa.Integer(), Decimal("2.000"), 2),
    (sa.Integer(), Decimal("-0.0"), 0),
    (sa.BigInteger(), Decimal("9223372036854775807"), 2**63 - 1),
    (sa.Integer(), True, "n 必须是整数，不能是 true 或 false"),
    (sa.SmallInteger(), False, "n 必须是整数，不能是 true 或 false"),
    (sa.Integer(), 1.5, "n 必须是整数，不能有小数部分"),
    (sa.Integer(), -0.9, "n 必须是整数，不能有小数部分"),
    (sa.Integer(), Decimal("2.7"), "n 必须是整数，不能有小数部分"),
    (sa.Integer(), Decimal("1E+2000"), "n 超出整数的范围"),
    (sa.Integer(), 3.0e9, "n 必须在 -2147483648 到 2147483647 之间"),
    (postgresql.ARRAY(sa.Integer()), [1, None, 2.0, Decimal("3")], [1, None, 2, 3]),
    (postgresql.ARRAY(sa.Integer(), dimensions=2), [[1, 2.0], [Decimal("4"), None]], [[1, 2], [4, None]]),
    (postgresql.ARRAY(sa.Integer()), [1.5, 2.7, -0.9], "n 的元素必须是整数，不能有小数部分"),
    (postgresql.ARRAY(sa.Integer()), [1, True], "n 的元素必须是整数，不能是 true 或 false"),
    (postgresql.ARRAY(sa.Integer(), dimensions=2), [[1], [Decimal("0.5")]], "n 的元素必须是整数，不能有小数部分"),
    (postgresql.ARRAY(sa.SmallInteger()), [2**15], "n 的元素必须在 -32768 到 32767 之间"),
    (postgresql.ARRAY(sa.String()), [1.5, True], [1.5, True]),  # not integers: the rule does not apply
]


@pytest.mark.parametrize("column_type, value, expected", INTEGER_RULE)
def test_integer_columns_take_integers_only(column_type, value, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError) as info:
            fit_column_value("n", column_type, value, dialect="postgresql", stored=True)
        assert str(info.value) == expected
        return
    fitted = fit_column_value("n", column_type, value, dialect="postgresql", stored=True)
    assert fitted == expected
    kinds = (lambda v: [kinds(i) for i in v] if isinstance(v, list) else type(v))
    assert kinds(fitted) == kinds(expected)
    if fitted == value and kinds(fitted) == kinds(value):
        assert fitted is value  # nothing to change: the value itself


def test_an_array_holding_itself_ends_in_recursion_error():
    value = [1]
    value.append(value)
    with pytest.raises(RecursionError):
        fit_column_value("n", postgresql.ARRAY(sa.Integer()), value, dialect="postgresql")


# ---- fit_column_values: the values bound to one column ----------------------------------

@pytest.mark.parametrize("column_type, values, dialect", [
    (sa.Integer(), [1, None, 2.0, Decimal("3"), -(2**31)], "postgresql"),
    (sa.Numeric(5, 2), [Decimal("1.005"), None, Decimal("-999.99")], "sqlite"),
    (sa.DateTime(), [dt.datetime(2024, 3, 1, 8, 30, tzinfo=dt.timezone.utc), dt.datetime(2024, 3, 1)], "mysql"),
    (sa.String(), ["a", "b"], "postgresql"),
    (sa.Boolean(), [True, False], None),
    (sa.Integer(), [], "postgresql"),
])
def test_a_list_is_fitted_as_each_value_would_be(column_type, values, dialect):
    given = list(values)
    fitted = fit_column_values("f", column_type, values, dialect=dialect)
    assert fitted == [fit_column_value("f", column_type, v, dialect=dialect) for v in values]
    assert [type(v) for v in fitted] == [type(fit_column_value("f", column_type, v, dialect=dialect)) for v in values]
    assert fitted is not values and values == given


def test_a_list_value_the_column_cannot_hold_is_refused():
    with pytest.raises(ValueError) as info:
        fit_column_values("n", sa.SmallInteger(), [1, 2**15, -(2**20)], dialect="postgresql")
    assert str(info.value) == "n 必须在 -32768 到 32767 之间"
    with pytest.raises(TypeError):
        fit_column_values("n", sa.Integer(), (1, 2))  # a list only


# column type, dialect, value, refusal (None: stored as given)
TEXT_LENGTHS = [
    (sa.String(5), "postgresql", "abcde", None),
    (sa.String(5), "postgresql", "abcdef", "note 最多 5 个字符"),
    (sa.String(5), "mariadb", "ééééé", None),  # characters, not bytes
    (sa.String(5), "mysql", "ééééé!", "note 最多 5 个字符"),
    (sa.String(5), "sqlite", "abcdef", None),  # SQLite keeps any text
    (sa.Text(), "mariadb", "é" * 32767, None),  # 65,534 bytes
    (sa.Text(), "mariadb", "é" * 32768, "note 最多 65535 字节"),
    (mysql.TEXT(), "mysql", "a" * 65536, "note 最多 65535 字节"),
    (mysql.TINYTEXT(), "mariadb", "a" * 256, "note 最多 255 字节"),
    (mysql.MEDIUMTEXT(), "mariadb", "a" * 70000, None),
    (mysql.LONGTEXT(), "mariadb", "a" * 70000, None),
    (sa.Text(), "postgresql", "a" * 70000, None),
]


@pytest.mark.parametrize("column_type, dialect, value, refusal", TEXT_LENGTHS)
def test_a_stored_text_is_held_to_its_columns_length(column_type, dialect, value, refusal):
    if refusal is None:
        assert fit_column_value("note", column_type, value, dialect=dialect, stored=True) is value
    else:
        with pytest.raises(ValueError) as info:
            fit_column_value("note", column_type, value, dialect=dialect, stored=True)
        assert str(info.value) == refusal
    # a value compared with the column (a condition) is not held to it
    assert fit_column_value("note", column_type, value, dialect=dialect) is value


@pytest.mark.parametrize("dialect", ["postgresql", None])
def test_a_time_for_a_column_with_a_zone_gets_the_local_offset(dialect):
    naive = dt.time(12, 30)
    fitted = fit_column_value("at", sa.Time(timezone=True), naive, dialect=dialect)
    local = dt.datetime.now().astimezone().tzinfo
    assert fitted == naive.replace(tzinfo=local) and fitted.utcoffset() is not None
    aware = dt.time(12, 30, tzinfo=dt.timezone(dt.timedelta(hours=-3)))
    assert fit_column_value("at", sa.Time(timezone=True), aware, dialect=dialect) is aware
    assert fit_column_value("at", sa.Time(), naive, dialect=dialect) is naive


SINGLE_TYPES = [(mysql.FLOAT(), "mysql"), (mysql.FLOAT(), "mariadb"), (mysql.FLOAT(7, 2), "mysql"),
                (sa.REAL(), "postgresql"), (sa.Float(precision=24), "postgresql"), (sa.Float(precision=10), "mysql"),
                (SingleFloat(), "mariadb"), (SingleFloat(sa.REAL()), "postgresql"),
                (SingleFloat(mysql.FLOAT(7, 2)), "mysql")]


@pytest.mark.parametrize("column_type, dialect", SINGLE_TYPES)
@pytest.mark.parametrize("value", [1e300, -3.5e38, 1.5e-300, -1e-46, 10**39])
def test_a_single_precision_column_refuses_what_a_4_byte_float_cannot_hold(column_type, dialect, value):
    # past the range the databases refuse it; too small for it they store 0
    with pytest.raises(ValueError) as info:
        fit_column_value("f", column_type, value, dialect=dialect, stored=True)
    assert str(info.value) == "f 超出单精度浮点数的范围"


@pytest.mark.parametrize("column_type, dialect", SINGLE_TYPES)
@pytest.mark.parametrize("value", [0.5, -3.4e38, 1.2e-38, 1e-40, 0.0, -0.0, 7])
def test_a_single_precision_column_takes_what_it_holds(column_type, dialect, value):
    assert fit_column_value("f", column_type, value, dialect=dialect, stored=True) is value


@pytest.mark.parametrize("value", [3.4028235e38, -3.4028235e38, 3.4028235677973e38])
def test_a_single_float_column_takes_what_rounds_to_its_largest_float(value):
    # SingleFloat binds the nearest 4-byte float: the largest one's shortest text (above the
    # float itself) is that float; a plain FLOAT sends the number, which MariaDB refuses
    for column_type, dialect in [(SingleFloat(), "mariadb"), (SingleFloat(sa.REAL()), "postgresql")]:
        assert fit_column_value("f", column_type, value, dialect=dialect, stored=True) is value
    with pytest.raises(ValueError):
        fit_column_value("f", mysql.FLOAT(), value, dialect="mariadb", stored=True)


@pytest.mark.parametrize("column_type, dialect", [
    # 8-byte floats, whatever the model names: any finite value fits
    (sa.Double(), "mysql"), (mysql.DOUBLE(asdecimal=False), "mariadb"), (mysql.REAL(), "mysql"),
    (sa.REAL(), "mysql"), (postgresql.DOUBLE_PRECISION(), "postgresql"), (sa.Float(precision=53), "postgresql"),
    (sa.REAL(), "sqlite"), (mysql.FLOAT(), "sqlite"), (sa.REAL(), None), (SingleFloat(), "sqlite"),
    # a Float of no stated precision may map a DOUBLE column: left to the database
    (sa.Float(), "mysql"), (sa.Float(), "postgresql"),
])
@pytest.mark.parametrize("value", [1e300, 1.5e-300, 5e-324])
def test_a_double_column_takes_every_finite_float(column_type, dialect, value):
    assert fit_column_value("d", column_type, value, dialect=dialect, stored=True) is value


def test_a_condition_on_a_single_precision_column_compares_with_any_float_it_does_not_keep_as_0():
    assert fit_column_value("f", mysql.FLOAT(), 1e300, dialect="mysql") == 1e300
    assert fit_column_value("f", SingleFloat(), -1e300, dialect="mariadb") == -1e300
    assert fit_column_values("f", sa.REAL(), [1e300, 1e-40, 0.0], dialect="postgresql") == [1e300, 1e-40, 0.0]
    with pytest.raises(ValueError) as info:
        fit_column_values("f", sa.REAL(), [1e300, 1.5e-300], dialect="postgresql")
    assert str(info.value) == "f 超出单精度浮点数的范围"


@pytest.mark.parametrize("column_type, dialect, text", [
    (sa.Double(), "postgresql", "双"), (sa.REAL(), "sqlite", "双"), (mysql.DOUBLE(asdecimal=False), "mariadb", "双"),
    (sa.REAL(), "postgresql", "单"), (mysql.FLOAT(), "mariadb", "单"), (sa.Float(), None, "双"),
    (SingleFloat(), "mariadb", "单"), (SingleFloat(), "sqlite", "双"),
])
@pytest.mark.parametrize("value", [Decimal("1E-400"), "1e-400", "-1e-400", Decimal("-1E-999999999")])
@pytest.mark.parametrize("stored", [True, False])
def test_a_nonzero_number_a_float_column_would_keep_as_0_is_refused(column_type, dialect, text, value, stored):
    with pytest.raises(ValueError) as info:
        fit_column_value("f", column_type, value, dialect=dialect, stored=stored)
    assert str(info.value) == f"f 超出{text}精度浮点数的范围"


@pytest.mark.parametrize("column_type, dialect", [(sa.Double(), "postgresql"), (sa.REAL(), "postgresql"),
                                                  (mysql.FLOAT(), "mariadb"), (sa.REAL(), "sqlite")])
@pytest.mark.parametrize("value", [0, 0.0, -0.0, Decimal("0E+5"), Decimal("-0.000"), "0", "0e5", "-0.0"])
@pytest.mark.parametrize("stored", [True, False])
def test_zero_in_any_form_is_taken_by_a_float_column(column_type, dialect, value, stored):
    assert fit_column_value("f", column_type, value, dialect=dialect, stored=stored) is value
