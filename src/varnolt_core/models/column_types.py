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
"""

from __future__ import annotations

import datetime
import re
from typing import Any, Optional

from pydantic_core import core_schema
from sqlalchemy.dialects import mysql
from sqlalchemy.types import TypeDecorator

__all__ = ["MysqlTime", "MysqlTimeType", "SetText"]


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
