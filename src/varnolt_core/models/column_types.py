"""Column types that generated entity modules name beside SQLAlchemy's own; hand-written
models may use them too.

``SetText`` is MySQL/MariaDB's SET read and written as the text the database itself gives
for a value: its members joined by commas ("red,blue"; "" for none). SQLAlchemy's own SET
reads a Python set, which neither a response model's text field nor a JSON answer takes.
The column's members stay on the type (``values``): a value to store is checked against
them before the database sees it (any combination, in any order and letter case), and a
condition compares the column's text, as SQL does.

MySQL/MariaDB ``TIME``: a duration, not a time of day.

A ``TIME`` column there holds -838:59:59.999999 to 838:59:59.999999, and the driver reads a
value as a ``timedelta``. SQLAlchemy's own ``TIME`` turns that into a time of day and drops
the days, so 838:59:59 would read as 22:59:59 and -01:00:00 as 23:00:00. The field type here
keeps the value the column holds:

- ``MysqlTime``, the value: text in MySQL's own form ``[-]HH:MM:SS[.ffffff]`` (hours at
  least two digits, up to 838; six digits of fraction when there is one): "838:59:59",
  "-01:00:00", "10:11:12.500000". It is what a row holds, what an answer shows, and what a
  body or a query condition may send back. Taken as well: one digit of hours, a fraction
  of 1 to 6 digits, and no seconds ("10:11" is 10:11:00); a ``timedelta`` or a time of day.
  Other text, or a value beyond the column's range, is refused with ``ValueError``, a value
  of another type with ``TypeError`` (a validation error in a model either way).
- ``MysqlTimeType``, the column type: SQL's ``TIME`` (with its fractional digits, ``fsp``),
  whose values are read as ``MysqlTime`` and bound as MySQL's text, which the server
  compares and stores as a ``TIME`` (so ``=``, ranges and ``IN`` give SQL's rows).

``SingleFloat``: a single-precision (4-byte) float column, MySQL/MariaDB's ``FLOAT`` (up to
24 bits of precision) and PostgreSQL's ``real``, whose values have one form:

- a row's value is answered as the shortest decimal that names the stored float, PostgreSQL's
  own text of a real: ``0.1``, ``3.1415927`` (the float nearest pi), ``-3.4028235e+38``,
  ``1e-45``, a ``float`` (the double of that decimal). PostgreSQL's drivers hand over the
  float's exact value (``0.10000000149011612``); MySQL/MariaDB write six significant digits
  (``3.14159``, another float), so the column is read there as a ``DOUBLE``, exactly;
- a number bound to the column (stored, or compared by ``=``, ``!=``, ``<`` ..., ``IN``) is
  the 4-byte float nearest to it, as the column's type holds it: an answered value sent back
  is the stored float, ``= 0.1`` finds the rows holding the float nearest 0.1 (SQL's
  ``v = 0.1`` compares with the double 0.1, which no such column holds). A number the column
  can't hold is bound as it is: beyond the column's range a condition compares with it, as
  SQL compares the same literal, and a value to store is refused.

NaN and the infinities are read as they are (answers write them as null). On SQLite, whose
``REAL`` holds 8 bytes, the type is a plain float. ``SingleFloat(mysql.FLOAT(precision=7,
scale=2))`` names the column's own SQL type (for a table made from the model); without one it
is ``FLOAT`` on MySQL/MariaDB and ``REAL`` elsewhere.

``DbText``: a column whose values have no Python form, held as the database's own text.

PostgreSQL's bit strings, ranges, intervals, geometric types, xml, tsquery, network addresses,
money, citext ..., MariaDB's INET4, INET6, UUID and spatial types: the service has no
Python value that means what such a value means (a bit string of a given length, an interval
of months and days, a text compared without letter case). ``DbText("bit varying(16)")``
names the column's SQL type as the database writes it, and its values are ``str``:

- a row's value is read as the database's text of it, ``CAST(col AS TEXT)`` (MySQL/MariaDB:
  ``CAST(col AS CHAR)``): ``"101"``, ``"[1,10)"``, ``"1 year 2 mons 3 days 04:05:06.789"``;
  a spatial value of MySQL/MariaDB, which has no cast to text, as its WKT with its reference
  system in front when that is not 0 (``"SRID=4326;POINT(1 2)"``, as PostGIS writes it);
- a value bound to the column (stored, or compared by ``=``, ``!=``, ``<`` ..., ``IN``) is
  that text read by the column's own type, ``CAST(:value AS bit varying)`` (its modifiers
  left to the column, as for a literal: a cast to ``bit(8)`` would pad ``101``), so the
  database stores and compares it as it would the same literal: a citext compares without
  letter case, an interval keeps its months, a bit string of another length is refused.
  MariaDB casts to INET4, INET6 and UUID, reads a spatial value with ST_GeomFromText, and
  takes the plain text for its other types, which it reads in the column's terms. A
  text the type can't read is the database's refusal of bad data;
- a number stands for its text (``3600`` is ``"3600"``, which an interval reads as seconds);
  true, false, lists and mappings are no value of such a column (``TypeError``).

The type text is checked against a strict form (names, optionally quoted and
schema-qualified, words, numeric or name modifiers in parentheses, array brackets), so it
can't change the statement it is written into (``ValueError`` otherwise).

``ordered`` says whether the database orders the type (a default btree operator class), when
the type text alone doesn't tell: PostgreSQL's own types are known by name (``point``,
``json``, ``xml`` ... and arrays of them can't be ordered); another type is taken as ordered
unless ``ordered=False`` (the generator asks the database). ``comparisons(dialect)`` tells
what the database compares values of the type with; a condition the type has no operator
for (``=`` on a point, ``<`` on a line) is refused, as SQL refuses it.
"""

from __future__ import annotations

import datetime
import math
import re
from decimal import Decimal
from typing import Any, NamedTuple, Optional

from pydantic_core import core_schema
from sqlalchemy import types as sa_types
from sqlalchemy.dialects import mysql
from sqlalchemy.engine import processors
from sqlalchemy.ext.compiler import compiles
from sqlalchemy.sql import operators
from sqlalchemy.sql.elements import Grouping, UnaryExpression
from sqlalchemy.sql.expression import ColumnElement
from sqlalchemy.sql.visitors import InternalTraversal
from sqlalchemy.types import TypeDecorator

from varnolt_core.models import single_float

__all__ = ["Comparisons", "DbText", "MysqlTime", "MysqlTimeType", "SetText", "SingleFloat", "check_type_text",
           "text_form"]


class SetText(mysql.SET):
    """MySQL/MariaDB's SET as the text the database writes: ``SetText("red", "green", "blue")``."""

    def result_processor(self, dialect, coltype):
        return None  # the driver's text, as the database writes it


# [-]H[H[H]]:MM[:SS[.f{1,6}]]
_FORM = re.compile(r"(-)?(\d{1,3}):([0-5]\d)(?::([0-5]\d)(?:\.(\d{1,6}))?)?", re.ASCII)
_PATTERN = r"^-?\d{1,3}:[0-5]\d(:[0-5]\d(\.\d{1,6})?)?$"
_LIMIT_US = (838 * 3600 + 59 * 60 + 59) * 1_000_000 + 999_999


class MysqlTime(str):
    """A MySQL/MariaDB ``TIME`` value as text: ``[-]HH:MM:SS[.ffffff]``."""

    __slots__ = ()

    def __new__(cls, value: Any = "00:00:00") -> "MysqlTime":
        if type(value) is cls:
            return value
        return str.__new__(cls, _text_of(_microseconds_of(value)))

    @classmethod
    def now(cls) -> "MysqlTime":
        """The current local time of day (the default of a generated field)."""
        return cls(datetime.datetime.now().time())

    @property
    def microseconds(self) -> int:
        """The signed number of microseconds the value stands for."""
        return _microseconds_of(str(self))

    def to_timedelta(self) -> datetime.timedelta:
        return datetime.timedelta(microseconds=self.microseconds)

    @classmethod
    def __get_pydantic_core_schema__(cls, source: Any, handler: Any) -> core_schema.CoreSchema:
        return core_schema.no_info_plain_validator_function(
            cls._validate,
            json_schema_input_schema=core_schema.str_schema(pattern=_PATTERN),
            serialization=core_schema.to_string_ser_schema(),
        )

    @classmethod
    def _validate(cls, value: Any) -> "MysqlTime":
        try:
            return cls(value)
        except TypeError as error:  # a value of another type is a validation error too
            raise ValueError(str(error)) from None


_FORM_TEXT = "[-]HH:MM:SS[.ffffff]"
_OUT_OF_RANGE = "时间应在 -838:59:59.999999 到 838:59:59.999999 之间"


def _microseconds_of(value: Any) -> int:
    """The signed microseconds of a value a ``MysqlTime`` may be made of."""
    if isinstance(value, str):
        match = _FORM.fullmatch(value)
        if match is None:
            raise ValueError(f"时间应为 {_FORM_TEXT} 形式")
        sign, hours, minutes, seconds, fraction = match.groups()
        total = ((int(hours) * 60 + int(minutes)) * 60 + int(seconds or 0)) * 1_000_000
        total += int((fraction or "").ljust(6, "0"))
        total = -total if sign else total
    elif isinstance(value, datetime.timedelta):
        total = (value.days * 86_400 + value.seconds) * 1_000_000 + value.microseconds
    elif isinstance(value, datetime.time):
        if value.utcoffset() is not None:
            raise ValueError("时间不能带时区")
        total = ((value.hour * 60 + value.minute) * 60 + value.second) * 1_000_000 + value.microsecond
    else:
        raise TypeError(f"时间应为 {_FORM_TEXT} 形式的文本，不是 {type(value).__name__}")
    if abs(total) > _LIMIT_US:
        raise ValueError(_OUT_OF_RANGE)
    return total


def _text_of(microseconds: int) -> str:
    sign = "-" if microseconds < 0 else ""
    seconds, fraction = divmod(abs(microseconds), 1_000_000)
    minutes, second = divmod(seconds, 60)
    hour, minute = divmod(minutes, 60)
    text = f"{sign}{hour:02d}:{minute:02d}:{second:02d}"
    return f"{text}.{fraction:06d}" if fraction else text


class MysqlTimeType(TypeDecorator):
    """SQL ``TIME`` of MySQL/MariaDB whose values are ``MysqlTime`` (see the module). Not a
    time of day to the rules for those: it is no ``sqlalchemy.Time``."""

    impl = mysql.TIME
    cache_ok = True

    def __init__(self, fsp: Optional[int] = None):
        super().__init__(fsp=fsp)
        self.fsp = fsp

    @property
    def python_type(self) -> type:
        return MysqlTime

    def process_bind_param(self, value: Any, dialect: Any) -> Any:
        return None if value is None else str(MysqlTime(value))

    def result_processor(self, dialect: Any, coltype: Any):
        # the driver's timedelta as it is: SQLAlchemy's TIME would make it a time of day
        def process(value: Any) -> Any:
            if value is None or isinstance(value, MysqlTime):
                return value
            try:
                return MysqlTime(value)
            except (TypeError, ValueError):
                # a value the driver could not read as a TIME (it hands over the text)
                return value

        return process


# ---- SingleFloat: 4-byte floats ----------------------------------------------------------

# the databases whose FLOAT / real holds 4 bytes (SQLite's REAL holds 8)
_SINGLE_PRECISION_DIALECTS = frozenset({"mysql", "mariadb", "postgresql"})


class _ExactFloat(ColumnElement):
    """A 4-byte float column's value read exactly: ``CAST(col AS DOUBLE)`` on MySQL/MariaDB,
    whose own text of a FLOAT has six significant digits; the column itself elsewhere."""

    __visit_name__ = "varnolt_exact_float"
    _traverse_internals = [("column", InternalTraversal.dp_clauseelement),
                           ("column_type", InternalTraversal.dp_type)]
    inherit_cache = True

    def __init__(self, column, column_type: "SingleFloat"):
        clause = getattr(column, "__clause_element__", None)
        self.column = clause() if clause is not None else column
        self.column_type = column_type
        self.type = column_type


@compiles(_ExactFloat)
def _compile_exact_float(element, compiler, **kw):
    column = compiler.process(element.column, **kw)
    return f"CAST({column} AS DOUBLE)" if _mysql(compiler) else column


def _chained(first, then):
    """``then`` after ``first`` (a driver's processor), or ``then`` alone."""
    if first is None:
        return then

    def process(value):
        return then(first(value))

    return process


class SingleFloat(TypeDecorator):
    """A single-precision float column (MySQL/MariaDB's FLOAT, PostgreSQL's real) whose values
    are answered as the shortest decimal naming the stored float and bound as 4-byte floats
    (see the module). ``float_type`` is the column's own SQL type, when it must be named."""

    impl = sa_types.REAL
    cache_ok = True

    def __init__(self, float_type: Any = None):
        super().__init__()
        if float_type is not None:
            if isinstance(float_type, type):
                float_type = float_type()
            if not isinstance(float_type, sa_types.Float) or isinstance(float_type, sa_types.Double):
                raise ValueError(f"a single-precision float type, not {float_type!r}")
            self.impl = float_type
        self.float_type = float_type

    def __repr__(self) -> str:
        return "SingleFloat()" if self.float_type is None else f"SingleFloat({self.float_type!r})"

    @property
    def python_type(self) -> type:
        return float

    def load_dialect_impl(self, dialect: Any) -> Any:
        own = self.float_type
        if dialect.name in ("mysql", "mariadb"):
            # REAL is a DOUBLE there
            chosen = own if own is not None and not isinstance(own, sa_types.REAL) else mysql.FLOAT()
        else:
            chosen = own if own is not None and not isinstance(own, mysql.FLOAT) else sa_types.REAL()
        return chosen

    def bind_processor(self, dialect: Any):
        inner = self.impl_instance.bind_processor(dialect)
        if dialect.name not in _SINGLE_PRECISION_DIALECTS:
            return inner
        return single_float.bound if inner is None else _chained(single_float.bound, inner)

    def result_processor(self, dialect: Any, coltype: Any):
        inner = self.impl_instance.result_processor(dialect, coltype)
        if dialect.name not in _SINGLE_PRECISION_DIALECTS:
            return inner
        if inner is None or inner is processors.to_float:  # `shortest` reads numbers as floats itself
            return single_float.shortest
        return _chained(inner, single_float.shortest)

    def column_expression(self, column):
        return _ExactFloat(column, self)


# ---- DbText: the database's own text ----------------------------------------------------

# A name, unquoted or double-quoted (no quote, no percent sign, no backslash and no control
# character inside: nothing a driver or the server would read as more than the name); a
# type's modifiers, numbers or names in parentheses (bit(8), geometry(Point,4326)); the
# words of a type (bit varying, interval day to second); array brackets.
_NAME = r'(?:[A-Za-z_][A-Za-z0-9_$]*|"[^"%\\\x00-\x1f\x7f]+")'
_MODIFIERS = r"\(\s*(?:\d+|[A-Za-z_][A-Za-z0-9_]*)(?:\s*,\s*(?:\d+|[A-Za-z_][A-Za-z0-9_]*))*\s*\)"
_TYPE_TEXT = re.compile(rf"{_NAME}(?:\.{_NAME})?(?:{_MODIFIERS})?(?: {_NAME}(?:{_MODIFIERS})?)*(?:\[\d*\])*")
_TYPE_TEXT_LIMIT = 256


def check_type_text(type_text: Any) -> str:
    """``type_text`` when it is an SQL type as a database's catalog writes it, and nothing
    more: ``bit varying(16)``, ``public.citext[]``, ``interval day to second(3)``,
    ``other."My Type"``. ``ValueError`` for anything else."""
    if not isinstance(type_text, str):
        raise ValueError(f"the SQL type must be text, not {type(type_text).__name__}")
    if len(type_text) > _TYPE_TEXT_LIMIT or _TYPE_TEXT.fullmatch(type_text) is None:
        shown = type_text if len(type_text) <= 100 else type_text[:100] + "…"
        raise ValueError(f"not an SQL type name: {shown!r}")
    return type_text


# The longest plain text a number is written as; beyond it (1e-999999) its exponent form.
_PLAIN_NUMBER_LIMIT = 1000


def text_form(value: Any) -> str:
    """The text a value of a ``DbText`` column stands for: a text as it is, a number as its
    text without an exponent (``3600``, ``1.50``, ``1e2`` is ``100``). ``TypeError`` for
    anything else: true and false, lists, mappings; ``ValueError`` for NaN and infinities."""
    if isinstance(value, str):
        return str(value)
    if isinstance(value, bool) or not isinstance(value, (int, float, Decimal)):
        raise TypeError(f"a text or a number, not {type(value).__name__}")
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise ValueError("NaN and infinities are no value")
        value = Decimal(repr(value))  # the float as written (2.99), not its binary expansion
    if not value.is_finite():
        raise ValueError("NaN and infinities are no value")
    # the plain text's length, known before it is written: 1e-900000000 is no billion digits
    digits, exponent = len(value.as_tuple().digits), value.as_tuple().exponent
    if max(digits + exponent, -exponent, digits) > _PLAIN_NUMBER_LIMIT:
        return str(value)
    return format(value, "f")


class Comparisons(NamedTuple):
    """What a database compares values of a type with."""

    equal: bool  # =, and so IN
    less: bool  # <, <=, >, >=
    order: bool  # ORDER BY (a default btree operator class)


_EVERY = Comparisons(True, True, True)
_NONE = Comparisons(False, False, False)

# PostgreSQL's own types without a default btree operator class, with the comparisons they
# do have: box, circle, lseg and path compare by area or length, line, xid, cid and aclitem
# for equality only, the others not at all. Every other type of PostgreSQL's catalog has one.
_POSTGRESQL_UNORDERED = {
    "box": Comparisons(True, True, False), "circle": Comparisons(True, True, False),
    "lseg": Comparisons(True, True, False), "path": Comparisons(True, True, False),
    "line": Comparisons(True, False, False), "xid": Comparisons(True, False, False),
    "cid": Comparisons(True, False, False), "aclitem": Comparisons(True, False, False),
    "point": _NONE, "polygon": _NONE, "json": _NONE, "jsonpath": _NONE, "xml": _NONE,
    "pg_snapshot": _NONE, "txid_snapshot": _NONE, "refcursor": _NONE, "gtsvector": _NONE,
}

# MariaDB's types a value may be cast to; its other types take the plain text.
_MARIADB_CASTS = {"inet4", "inet6", "uuid"}

# MySQL/MariaDB's spatial types, which have no cast from or to text: their text is their WKT
# (ST_AsText), with "SRID=<n>;" in front for a reference system other than 0, the form
# PostGIS writes (EWKT), and a text is read by ST_GeomFromText
_MYSQL_SPATIAL = {"geometry", "point", "linestring", "polygon", "multipoint", "multilinestring", "multipolygon",
                  "geometrycollection", "geomcollection"}


def _type_name(type_text: str) -> tuple:
    """(the name of a type text without modifiers, lower case, whether it names an array):
    ``("bit varying", False)`` for ``bit varying(16)``, ``("point", True)`` for
    ``point[]``."""
    array = type_text.endswith("]")
    name = type_text[:type_text.index("[")] if array else type_text
    name = re.sub(_MODIFIERS, "", name).lower()
    if name.startswith("pg_catalog."):
        name = name[len("pg_catalog."):]
    return name, array


class _ColumnTypeOf(ColumnElement):
    """A bound value read by the column's type: ``CAST(:value AS <type>)``."""

    __visit_name__ = "varnolt_column_type_of"
    inherit_cache = False  # made while a statement compiles, never part of one's cache key

    def __init__(self, value, column_type: "DbText"):
        self.value = value
        self.column_type = column_type
        self.type = column_type


class _ValueTypeOf(ColumnElement):
    """A column compared with bound values: on PostgreSQL, when the values are read as the
    column's type without its modifiers (``bit varying`` for ``bit(3)``), the column's value
    as that type too, ``CAST(col AS bit varying[])``, since an array of bit(3) has no
    comparison with an array of bit varying; the column itself otherwise."""

    __visit_name__ = "varnolt_value_type_of"
    # part of a query's condition: its statement is cached like any, by the column and type
    _traverse_internals = [("column", InternalTraversal.dp_clauseelement),
                           ("column_type", InternalTraversal.dp_type)]
    inherit_cache = True

    def __init__(self, column, column_type: "DbText"):
        clause = getattr(column, "__clause_element__", None)  # a mapped attribute: its column
        self.column = clause() if clause is not None else column
        self.column_type = column_type
        self.type = column_type


class _TextOf(ColumnElement):
    """A column's value as the database's text: ``CAST(col AS TEXT)``."""

    __visit_name__ = "varnolt_text_of"
    # also a part of a query's condition (LIKE): cached by the column and type
    _traverse_internals = [("column", InternalTraversal.dp_clauseelement),
                           ("column_type", InternalTraversal.dp_type)]
    inherit_cache = True

    def __init__(self, column, column_type: "DbText"):
        clause = getattr(column, "__clause_element__", None)
        self.column = clause() if clause is not None else column
        self.column_type = column_type
        self.type = sa_types.Text()


def _mysql(compiler) -> bool:
    return compiler.dialect.name in ("mysql", "mariadb")


@compiles(_ColumnTypeOf)
def _compile_column_type_of(element, compiler, **kw):
    value = compiler.process(element.value, **kw)
    type_text = element.column_type.type_text
    if compiler.dialect.name == "postgresql":
        return f"CAST({value} AS {element.column_type.value_type_text})"
    if _mysql(compiler) and type_text.lower() in _MARIADB_CASTS:
        return f"CAST({value} AS {type_text.upper()})"
    if _mysql(compiler) and type_text.lower() in _MYSQL_SPATIAL:
        # a text ST_GeomFromText can't read (MariaDB makes it NULL) stays the text, which a
        # spatial column refuses and no row equals; the value is named once (an IN list's
        # values are bound in its place)
        srid_form = compiler.post_process_text("'SRID=%;%'")
        srid = "IF(v LIKE " + srid_form + ", CAST(SUBSTRING_INDEX(SUBSTRING(v, 6), ';', 1) AS UNSIGNED), 0)"
        return (f"(SELECT IFNULL(ST_GeomFromText(SUBSTRING_INDEX(v, ';', -1), {srid}), v)"
                f" FROM (SELECT {value} AS v) AS varnolt_text)")
    return value  # read in the column's terms (MariaDB's other types, SQLite)


@compiles(_ValueTypeOf)
def _compile_value_type_of(element, compiler, **kw):
    column = compiler.process(element.column, **kw)
    value_type = element.column_type.value_type_text
    if compiler.dialect.name == "postgresql" and value_type != element.column_type.type_text:
        return f"CAST({column} AS {value_type})"
    return column


@compiles(_TextOf)
def _compile_text_of(element, compiler, **kw):
    column = compiler.process(element.column, **kw)
    if not _mysql(compiler):
        return f"CAST({column} AS TEXT)"
    if element.column_type.type_text.lower() in _MYSQL_SPATIAL:
        return (f"IF(ST_SRID({column}) = 0, ST_AsText({column}),"
                f" CONCAT('SRID=', ST_SRID({column}), ';', ST_AsText({column})))")
    return f"CAST({column} AS CHAR)"


def _value_type_text(type_text: str) -> str:
    """The type a bound value is read as on PostgreSQL: the column's type without its
    modifiers (``bit varying`` for ``bit varying(16)``), as SQL reads a literal compared with
    or stored in the column. Cast to ``bit(8)`` or ``bit varying(16)`` themselves, a value
    would be padded or cut to the length, where the literal is compared as it is and refused
    by the column as too long; ``bit`` alone is one bit long, so a bit string is read as
    ``bit varying``."""
    text = re.sub(_MODIFIERS, "", type_text)
    name, brackets = (text[:text.index("[")], text[text.index("["):]) if text.endswith("]") else (text, "")
    if name.lower() in ("bit", "pg_catalog.bit"):
        name = "bit varying"
    return name + brackets


class DbText(TypeDecorator):
    """A column of the SQL type ``type_text`` (as the database's catalog writes it), whose
    values are the database's own text of them (see the module)."""

    impl = sa_types.Text
    cache_ok = True

    def __init__(self, type_text: str, *, ordered: Optional[bool] = None):
        super().__init__()
        self.type_text = check_type_text(type_text)
        if ordered is not None and type(ordered) is not bool:
            raise ValueError(f"ordered must be True, False or None, not {ordered!r}")
        self.ordered = ordered
        self.value_type_text = _value_type_text(self.type_text)

    def __repr__(self) -> str:
        flag = "" if self.ordered is None else f", ordered={self.ordered!r}"
        return f"DbText({self.type_text!r}{flag})"

    @property
    def python_type(self) -> type:
        return str

    def process_bind_param(self, value: Any, dialect: Any) -> Any:
        return None if value is None else text_form(value)

    def process_result_value(self, value: Any, dialect: Any) -> Any:
        if value is None or isinstance(value, str):
            return value
        if isinstance(value, (bytes, bytearray, memoryview)):
            return bytes(value).decode("utf-8", "replace")
        return str(value)

    def bind_expression(self, bindvalue):
        return _ColumnTypeOf(bindvalue, self)

    def column_expression(self, column):
        return _TextOf(column, self)

    def text_of(self, column):
        """The expression of ``column``'s values as the database's text, as answers give it
        (what ``LIKE`` matches)."""
        return _TextOf(column, self)

    def comparisons(self, dialect_name: Optional[str]) -> Comparisons:
        """What the database ``dialect_name`` compares values of the type with. MySQL,
        MariaDB and SQLite compare and order every type."""
        if dialect_name != "postgresql" or self.ordered is True:
            return _EVERY
        name, array = _type_name(self.type_text)
        known = _POSTGRESQL_UNORDERED.get(name)
        if self.ordered is False:
            return _NONE if array or known is None else known
        if known is None:
            return _EVERY
        # an array compares and orders by its elements' btree operator class
        return _NONE if array else known

    def compare(self, column, operator: str, value: Any, dialect_name: Optional[str]):
        """The condition ``column <operator> value`` (``=``, ``!=``, ``>``, ``>=``, ``<``,
        ``<=``, ``IN``, ``NOT_IN``; a list for the last two) as the database compares values
        of the type: in the type itself, a value read by it. ``ValueError`` for a comparison
        the type has no operator for, as SQL has none (PostgreSQL's point, xml, snapshots
        have no ``=``; line, xid no ``<``); ``= null`` and ``!= null`` are IS NULL and IS NOT
        NULL on any type."""
        can = self.comparisons(dialect_name)
        name = getattr(column, "key", None) or self.type_text
        if operator in ("=", "!=") and value is None:
            return column.is_(None) if operator == "=" else column.is_not(None)
        if self.value_type_text != self.type_text:
            column = _ValueTypeOf(column, self)
        if can.order:
            if operator == "IN":
                return column.in_(value)
            if operator == "NOT_IN":
                return column.not_in(value)
            return _OPERATORS[operator](column, value)
        if operator in (">", ">=", "<", "<="):
            if not can.less:
                raise ValueError(f"{name} 的类型 {self.type_text} 不能比较大小")
            return _OPERATORS[operator](column, value)
        if not can.equal:
            raise ValueError(f"{name} 的类型 {self.type_text} 不能比较是否相等")
        # `=` of the type itself; its negation as NOT (...), since some such types (box, line)
        # have no `<>`
        found = column.in_(value) if operator in ("IN", "NOT_IN") else column == value
        if operator in ("=", "IN"):
            return found
        # NOT (...) as written: SQLAlchemy would make NOT (x IN ...) x NOT IN ..., whose `<>`
        # such a type may lack
        return UnaryExpression(Grouping(found), operator=operators.inv, type_=sa_types.Boolean())


_OPERATORS = {
    "=": lambda column, value: column == value,
    "!=": lambda column, value: column != value,
    ">": lambda column, value: column > value,
    ">=": lambda column, value: column >= value,
    "<": lambda column, value: column < value,
    "<=": lambda column, value: column <= value,
}


def unordered_type(column_type: Any, dialect_name: Optional[str]) -> Optional[str]:
    """The SQL name of ``column_type`` when the database ``dialect_name`` can't order its
    values (ORDER BY), None when it can: on PostgreSQL a ``DbText`` type it can't order,
    ``json`` (not ``jsonb``) and arrays of it. Other databases order every type."""
    if dialect_name != "postgresql":
        return None
    if isinstance(column_type, DbText):
        return None if column_type.comparisons(dialect_name).order else column_type.type_text
    brackets = ""
    depth = 0
    while isinstance(column_type, sa_types.ARRAY) and depth < 32:
        column_type, brackets, depth = column_type.item_type, brackets + "[]", depth + 1
    from sqlalchemy.dialects import postgresql

    if isinstance(column_type, sa_types.JSON) and not isinstance(column_type, postgresql.JSONB):
        return "json" + brackets
    return None
