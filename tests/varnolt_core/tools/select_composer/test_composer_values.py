import datetime as dt
import decimal
import logging
from contextlib import contextmanager

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql
from sqlmodel import AutoString

from varnolt_core.tools.column_probe import statement_dialect
from varnolt_core.tools.select_composer import SelectComposer

convert = SelectComposer.get_condition_python_value
WARN = "的类型判断出现异常，请联系管理员处理该隐患"


class Shy(sa.types.TypeEngine):
    """A column type that does not report its Python type."""

    @property
    def python_type(self):
        raise NotImplementedError


class Odd(sa.types.TypeEngine):
    @property
    def python_type(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    "field_type, value, expected",
    [
        (sa.Integer(), "42", 42),
        (sa.Integer(), ["1", "2"], [1, 2]),
        (sa.Integer(), [], []),
        (sa.Integer(), None, None),
        (sa.Integer(), [None, "3"], [None, 3]),
        (sa.Integer(), 1.0, 1),  # a float without a fraction is that integer
        (sa.BigInteger(), [-4.0, "5", 6], [-4, 5, 6]),
        # a JSON number with a fraction is read as a decimal: taken as it is for a decimal
        # column, and by its value for any other
        (sa.Integer(), decimal.Decimal("1.0"), 1),
        (sa.BigInteger(), [decimal.Decimal("-4.000"), decimal.Decimal("9223372036854775807")], [-4, 2**63 - 1]),
        (sa.Numeric(), decimal.Decimal("12345678901234567890.123456789012345678"),
         decimal.Decimal("12345678901234567890.123456789012345678")),
        (sa.Float(), decimal.Decimal("0.1"), 0.1),
        (sa.String(), decimal.Decimal("1.10"), "1.10"),
        (sa.Float(), 1e308, 1e308),
        (AutoString(), "\U0001F600", "\U0001F600"),  # a character beyond U+FFFF is no lone surrogate
        (sa.Boolean(), 7, True),
        (sa.Boolean(), 0, False),
        (sa.Boolean(), ["Yes", "ON", "1", "TRUE", "true"], [True] * 5),
        (sa.Boolean(), ["no", "Off", "0", "", "FALSE"], [False] * 5),
        (sa.DateTime(), "2024-03-01", dt.datetime(2024, 3, 1)),
        (sa.DateTime(), "2024-03-01 08:30:00", dt.datetime(2024, 3, 1, 8, 30)),
        (sa.DateTime(), "2024-03-01T08:30:00", dt.datetime(2024, 3, 1, 8, 30)),
        (sa.Date(), "2024-03-01", dt.date(2024, 3, 1)),
        (sa.Date(), dt.datetime(2024, 3, 1, 8), dt.datetime(2024, 3, 1, 8)),
        (sa.Time(), "08:30", dt.time(8, 30)),
        (sa.Time(), "08:30:05", dt.time(8, 30, 5)),
        (sa.Time(), ["08:30:05.25", "23:59:59.999999"], [dt.time(8, 30, 5, 250000), dt.time(23, 59, 59, 999999)]),
        # without time zone, an offset is dropped, as PostgreSQL and MariaDB read it
        (sa.Time(), "08:30:05+02:00", dt.time(8, 30, 5)),
        (sa.Time(timezone=True), "08:30:05+02:00",
         dt.time(8, 30, 5, tzinfo=dt.timezone(dt.timedelta(hours=2)))),
        (sa.Time(timezone=True), "08:30Z", dt.time(8, 30, tzinfo=dt.timezone.utc)),
        (sa.Numeric(), "1.50", decimal.Decimal("1.50")),
        (mysql.BIT(8), ["165", 0, 255.0], [165, 0, 255]),
        (mysql.BIT(64), str(2**64 - 1), 2**64 - 1),
        (AutoString(), 5, "5"),
        (AutoString(), (1, 2), "(1, 2)"),
        (sa.String(), 5, "5"),
    ],
)
def test_conversion(field_type, value, expected):
    result = convert("f", field_type, value)
    assert result == expected and type(result) is type(expected)
    if isinstance(value, list):
        assert result is not value and all(type(r) is type(e) for r, e in zip(result, expected))


def test_given_list_is_left_alone():
    given = ["1", "2"]
    convert(field="age", field_type=sa.Integer(), field_value=given)
    assert given == ["1", "2"]


@pytest.mark.parametrize(
    "field_type, value, text, cause_type, cause_text",
    [
        (sa.Integer(), "abc", "不能将'abc'(type str)转换为'age'type int", ValueError,
         "invalid literal for int() with base 10: 'abc'"),
        (sa.Boolean(), " true", "不能将' true'(type str)转换为'age'type bool", ValueError, "不能将' true'转成bool"),
        (sa.Boolean(), "2", "不能将'2'(type str)转换为'age'type bool", ValueError, "不能将'2'转成bool"),
        (sa.DateTime(), "2024/03/01", "不能将'2024/03/01'(type str)转换为'age'type datetime", ValueError, None),
        (sa.DateTime(), 20240301, "不能将'20240301'(type int)转换为'age'type datetime", TypeError, None),
        (sa.Date(), "2024-03-01T08:30:00", "不能将'2024-03-01T08:30:00'(type str)转换为'age'type date", ValueError, None),
        (sa.Time(), 830, "不能将'830'(type int)转换为'age'type time", TypeError, None),
        (sa.Time(), "8:30", "不能将'8:30'(type str)转换为'age'type time", ValueError, None),
        (sa.Time(), "24:00:00", "不能将'24:00:00'(type str)转换为'age'type time", ValueError, None),
        (sa.Integer(), ["1", "x", "y"], "不能将'x'(type str)转换为'age'type int", ValueError, None),
        # a number for an integer column is one, or is refused: never cut to one
        (sa.Integer(), 1.5, "不能将'1.5'(type float)转换为'age'type int", ValueError, "1.5 不是整数"),
        (sa.BigInteger(), [1, -0.25], "不能将'-0.25'(type float)转换为'age'type int", ValueError, "-0.25 不是整数"),
        (sa.SmallInteger(), 1e-300, "不能将'1e-300'(type float)转换为'age'type int", ValueError, "1e-300 不是整数"),
        (sa.Integer(), "1.0", "不能将'1.0'(type str)转换为'age'type int", ValueError, None),
        (sa.Integer(), True, "不能将'True'(type bool)转换为'age'type int", ValueError, "布尔值不是整数"),
        (sa.Integer(), [1, False], "不能将'False'(type bool)转换为'age'type int", ValueError, "布尔值不是整数"),
        (sa.Integer(), decimal.Decimal("1.5"), "不能将'1.5'(type Decimal)转换为'age'type int", ValueError,
         "1.5 不是整数"),
        (sa.Integer(), [1, decimal.Decimal("-0.9")], "不能将'-0.9'(type Decimal)转换为'age'type int", ValueError,
         "-0.9 不是整数"),
        (sa.BigInteger(), decimal.Decimal("1E+401"), "不能将'1E+401'(type Decimal)转换为'age'type int", ValueError,
         "1E+401 超出整数的范围"),
    ],
)
def test_conversion_errors_chain_the_cause(field_type, value, text, cause_type, cause_text):
    with pytest.raises(ValueError) as info:
        convert("age", field_type, value)
    assert str(info.value) == text
    assert type(info.value.__cause__) is cause_type
    if cause_text is not None:
        assert str(info.value.__cause__) == cause_text


def test_a_malformed_decimal_is_a_conversion_error():
    # the decimal type refuses it with an arithmetic error of its own, not a ValueError
    with pytest.raises(ValueError) as info:
        convert("price", sa.Numeric(), "1,5")
    assert str(info.value) == "不能将'1,5'(type str)转换为'price'type Decimal"
    assert type(info.value.__cause__) is decimal.InvalidOperation


class Boom:
    def __init__(self, value):
        raise RuntimeError("boom")


class Exploding(sa.types.TypeEngine):
    @property
    def python_type(self):
        return Boom


def test_other_errors_pass_unchanged():
    with pytest.raises(RuntimeError, match="boom") as info:
        convert("f", Exploding(), "1")
    assert info.value.__cause__ is None


@contextmanager
def statement_for(dialect):
    token = statement_dialect.set(dialect)
    try:
        yield
    finally:
        statement_dialect.reset(token)


@pytest.mark.parametrize("dialect, field_type, value, text", [
    (None, sa.Integer(), 2**63, "age 必须在 -9223372036854775808 到 9223372036854775807 之间"),
    (None, sa.Integer(), str(10**20), "age 必须在 -9223372036854775808 到 9223372036854775807 之间"),
    ("sqlite", sa.Integer(), ["1", str(2**63)], "age 必须在 -9223372036854775808 到 9223372036854775807 之间"),
    ("postgresql", sa.Integer(), "2147483648", "age 必须在 -2147483648 到 2147483647 之间"),
    ("mysql", sa.SmallInteger(), [1, -32769], "age 必须在 -32768 到 32767 之间"),
    # a decimal is compared as written, but within 1000 places either side of the point
    ("postgresql", sa.Numeric(4, 1), "1e-1001", "age 的值超出可比较的范围（小数点前后最多 1000 位）"),
    ("mysql", sa.Numeric(4, 1), ["1", "1e1000"], "age 的值超出可比较的范围（小数点前后最多 1000 位）"),
    ("postgresql", AutoString(), "a\x00", "age 不能包含 NUL 字符"),
    ("postgresql", AutoString(), 1, None),  # converted to text first: no NUL in it
    # MySQL/MariaDB's BIT(n): the numbers its bits make
    ("mariadb", mysql.BIT(8), 256, "age 必须在 0 到 255 之间"),
    ("mysql", mysql.BIT(), ["1", "-1"], "age 必须在 0 到 1 之间"),
    (None, mysql.BIT(64), 2**64, "age 必须在 0 到 18446744073709551615 之间"),
])
def test_converted_values_are_checked_against_the_column(dialect, field_type, value, text):
    """Condition values are checked for the database of the statement being built, as the
    record service names it; without it, against what every database holds."""
    with statement_for(dialect):
        if text is None:
            assert convert("age", field_type, value) == "1"
            return
        with pytest.raises(ValueError) as info:
            convert("age", field_type, value)
    assert str(info.value) == text and info.value.__cause__ is None


def test_values_within_the_column_pass_and_offsets_become_local_time():
    with statement_for("sqlite"):
        assert convert("age", sa.Integer(), str(2**31)) == 2**31  # SQLite holds 64 bits
    with statement_for("postgresql"):
        assert convert("age", sa.Integer(), ["2147483647", "-2147483648"]) == [2**31 - 1, -(2**31)]
        at = convert("at", sa.DateTime(), "2024-03-01T08:30:00+08:00")
    aware = dt.datetime(2024, 3, 1, 8, 30, tzinfo=dt.timezone(dt.timedelta(hours=8)))
    assert at.tzinfo is None and at == aware.astimezone().replace(tzinfo=None)
    with statement_for("sqlite"):
        assert convert("t", AutoString(), "a\x00") == "a\x00"  # SQLite stores it


@pytest.mark.parametrize("field_type", [Shy(), object()])
def test_undeterminable_type_warns_once_and_converts_to_text(field_type, caplog):
    caplog.set_level(logging.WARNING)
    assert convert("flag", field_type, [1, None, 2.5]) == ["1", None, "2.5"]
    records = [(r.name, r.levelno, r.getMessage()) for r in caplog.records]
    assert records == [("root", logging.WARNING, "flag" + WARN)]


def test_other_errors_while_choosing_the_type_propagate():
    with pytest.raises(RuntimeError, match="boom"):
        convert("f", Odd(), "1")


@pytest.mark.parametrize("values, text", [
    ([str(2**63), "x"], "age 必须在 -9223372036854775808 到 9223372036854775807 之间"),
    (["1", "x", str(2**63)], "不能将'x'(type str)转换为'age'type int"),
])
def test_a_list_fails_on_its_first_wrong_value(values, text):
    # converted and checked value by value, whichever check a value fails
    with pytest.raises(ValueError) as info:
        convert("age", sa.Integer(), values)
    assert str(info.value) == text


def test_a_replaced_column_rule_sees_every_list_value(monkeypatch):
    from varnolt_core.tools import select_composer

    seen = []

    def fit(field, column_type, value, *, dialect=None):
        seen.append((field, value, dialect))
        return value * 10

    monkeypatch.setattr(select_composer, "fit_column_value", fit)
    with statement_for("postgresql"):
        assert convert("age", sa.Integer(), ["1", None, 2]) == [10, None, 20]
        assert convert("age", sa.Integer(), "3") == 30
    assert seen == [("age", 1, "postgresql"), ("age", 2, "postgresql"), ("age", 3, "postgresql")]


NOT_FINITE = "age 的值不能是 NaN、Infinity 或超出浮点数范围的数"
SURROGATE = "age 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）"


@pytest.mark.parametrize("field_type, value, text", [
    # as given, whatever the column (a boolean column would take NaN for true)
    (sa.Float(), float("nan"), NOT_FINITE),
    (sa.Float(), float("inf"), NOT_FINITE),
    (sa.Float(), [1.0, float("-inf")], NOT_FINITE),
    (sa.Integer(), float("nan"), NOT_FINITE),
    (sa.Boolean(), float("nan"), NOT_FINITE),
    (AutoString(), [["x", float("inf")]], NOT_FINITE),
    # as converted: texts that become NaN or an infinity
    (sa.Float(), "nan", NOT_FINITE),
    (sa.Float(), "1e400", NOT_FINITE),
    (sa.Float(), ["1", "-Infinity"], NOT_FINITE),
    (sa.Numeric(), "NaN", NOT_FINITE),
    (sa.Numeric(), ["1", "Infinity"], NOT_FINITE),
    # text holding a lone surrogate, alone or paired up by hand
    (AutoString(), "a\ud800", SURROGATE),
    (sa.String(), ["ok", "\udfff"], SURROGATE),
    (sa.String(), "\ud83d\ude00", SURROGATE),
    (sa.Integer(), ["\ud800"], SURROGATE),
    (sa.JSON(), {"k\ud800": 1}, SURROGATE),
])
def test_values_no_database_or_answer_can_carry_are_refused(field_type, value, text):
    with pytest.raises(ValueError) as info:
        convert("age", field_type, value)
    assert str(info.value) == text
