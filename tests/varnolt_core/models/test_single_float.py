"""Single-precision float columns (column_types.SingleFloat): a stored 4-byte float is answered
as the shortest decimal naming it, and a number bound to such a column is the 4-byte float
nearest to it.

The shortening is checked against an exact reference (fractions, no float formatting): the
fewest significant digits whose nearest decimal lies within the float's rounding interval
(PostgreSQL's text of a real) and, read as a double as JSON numbers are, rounds back to the
float."""

from __future__ import annotations

import math
import random
import struct
from decimal import ROUND_HALF_EVEN, Context, Decimal
from fractions import Fraction

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql, postgresql, sqlite
from sqlalchemy.dialects.mysql import aiomysql
from sqlalchemy.dialects.postgresql import asyncpg

from varnolt_core.models.column_types import SingleFloat
from varnolt_core.models.single_float import bound, shortest


def of_bits(bits: int) -> float:
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


def single(value: float) -> float:
    """The 4-byte float nearest to a double (ties to even)."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def reference(value: float) -> float:
    """The double of the shortest decimal naming the 4-byte float ``value``, worked out exactly."""
    if value == 0:
        return value
    magnitude = abs(value)
    bits = bits_of(magnitude)
    lower = Fraction(of_bits(bits - 1)) if bits > 1 else Fraction(0)
    upper = Fraction(of_bits(bits + 1)) if bits + 1 < 0x7F800000 else Fraction(2) ** 128
    low, high = (Fraction(magnitude) + lower) / 2, (Fraction(magnitude) + upper) / 2
    even = bits % 2 == 0
    for digits in range(1, 10):
        text = Context(prec=digits, rounding=ROUND_HALF_EVEN).plus(Decimal(magnitude))
        exact = Fraction(text)
        inside = low < exact < high or (even and exact in (low, high))
        if inside and single(float(text)) == magnitude:
            return math.copysign(float(text), value)
    raise AssertionError(f"no text of 9 digits names {value!r}")


# (the float, as SQL writes it, and the number answered for it)
EDGES = [
    (0.0, 0.0), (-0.0, -0.0), (0.1, 0.1), (1.5, 1.5), (3.14159274, 3.1415927),
    (3.4028234663852886e38, 3.4028235e38), (-3.4028234663852886e38, -3.4028235e38),
    (1.1754943508222875e-38, 1.1754944e-38), (1.401298464324817e-45, 1e-45), (-1.401298464324817e-45, -1e-45),
    (123456789.0, 123456790.0), (16777217.0, 16777216.0), (0.3, 0.3), (1e10, 1e10),
    # its shortest text read as a float, 7.038531e-26, is this float, but read as a double it is
    # the midway to the next float, which rounds to that one: eight digits name it both ways
    (of_bits(0x15AE43FD), 7.0385307e-26),
    # ... and for that next float, the shortest text (7.038531e-26 names it only through a double)
    (of_bits(0x15AE43FE), 7.0385313e-26),
]


@pytest.mark.parametrize("stored, answered", EDGES)
def test_a_stored_float_is_answered_as_the_shortest_decimal_naming_it(stored, answered):
    value = single(stored)
    got = shortest(value)
    assert type(got) is float and repr(got) == repr(answered) == repr(reference(value))
    assert single(got) == value and math.copysign(1, got) == math.copysign(1, value)
    # what a driver may hand over instead: the text's double (psycopg), a decimal, an integer
    assert repr(shortest(float(repr(got)))) == repr(got)
    assert repr(shortest(Decimal(value))) == repr(got)


def test_the_shortening_agrees_with_the_exact_reference_over_random_floats():
    generator = random.Random(20240611)
    checked = 0
    while checked < 20000:
        value = of_bits(generator.getrandbits(32))
        if not math.isfinite(value):
            continue
        assert shortest(value) == reference(value), hex(bits_of(value))
        checked += 1


@pytest.mark.parametrize("value", [None, math.nan, math.inf, -math.inf, 1e300, "0.1", b"1", True, [0.1]])
def test_what_is_no_4_byte_float_is_answered_as_it_is(value):
    assert shortest(value) is value


@pytest.mark.parametrize("value, held", [
    (0.1, 0.10000000149011612), (3.1415927, 3.1415927410125732), (-3.4028235e38, -3.4028234663852886e38),
    (1e-45, 1.401298464324817e-45), (16777217, 16777216.0), (1 + 2 ** -24, 1.0), (1 + 3 * 2 ** -24, 1 + 2 ** -22),
    (-0.0, -0.0), (0, 0.0),
])
def test_a_bound_number_is_the_nearest_4_byte_float(value, held):
    got = bound(value)
    assert type(got) is float and repr(got) == repr(held)
    # an answered value sent back is the stored float
    assert bound(shortest(held)) == held


@pytest.mark.parametrize("value", [3.5e38, -1e300, 10 ** 400, 1e-46, -1e-300, math.nan, math.inf, True, None, "0.1"])
def test_what_the_column_cannot_hold_is_bound_as_it_is(value):
    # beyond the range a condition compares with the number itself; refused when stored
    assert bound(value) is value


TABLE = sa.Table("t", sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True), sa.Column("v", SingleFloat()),
                 sa.Column("w", SingleFloat(mysql.FLOAT(precision=7, scale=2))))


def sql_of(statement, dialect) -> str:
    return " ".join(str(statement.compile(dialect=dialect)).split())


@pytest.mark.parametrize("dialect", [mysql.dialect(), mysql.dialect(is_mariadb=True)])
def test_mysql_reads_the_column_as_a_double(dialect):
    statement = sa.select(TABLE).where(TABLE.c.v == 0.1).order_by(TABLE.c.w)
    assert sql_of(statement, dialect) == ("SELECT t.id, CAST(t.v AS DOUBLE) AS v, CAST(t.w AS DOUBLE) AS w "
                                          "FROM t WHERE t.v = %s ORDER BY t.w")
    assert sql_of(sa.schema.CreateTable(TABLE), dialect) == (
        "CREATE TABLE t ( id INTEGER NOT NULL AUTO_INCREMENT, v FLOAT, w FLOAT(7, 2), PRIMARY KEY (id) )")


def test_postgresql_reads_the_column_itself():
    statement = sa.select(TABLE.c.v).where(TABLE.c.v > 0.1)
    assert sql_of(statement, asyncpg.dialect()) == "SELECT t.v AS v FROM t WHERE t.v > $1::FLOAT"
    assert "v REAL" in sql_of(sa.schema.CreateTable(TABLE), postgresql.dialect())


@pytest.mark.parametrize("dialect", [aiomysql.dialect(), asyncpg.dialect()])
def test_the_values_are_shortened_and_bound_as_4_byte_floats(dialect):
    column_type = SingleFloat()
    assert column_type._cached_result_processor(dialect, 700)(0.10000000149011612) == 0.1
    assert column_type._cached_bind_processor(dialect)(0.1) == 0.10000000149011612


def test_on_sqlite_the_column_is_a_plain_double():
    dialect = sqlite.dialect()
    column_type = SingleFloat()
    for processor in (column_type._cached_bind_processor(dialect), column_type._cached_result_processor(dialect, None)):
        assert processor is None or processor(0.1) == 0.1 and processor(0.10000000149011612) == 0.10000000149011612
    assert sql_of(sa.select(TABLE.c.v), dialect) == "SELECT t.v AS v FROM t"


def test_the_type_names_single_precision_types_only():
    assert SingleFloat().python_type is float
    assert SingleFloat(sa.REAL).float_type.__class__ is sa.REAL
    for other in (sa.Double(), mysql.DOUBLE(), sa.Integer(), "REAL"):
        with pytest.raises(ValueError):
            SingleFloat(other)
