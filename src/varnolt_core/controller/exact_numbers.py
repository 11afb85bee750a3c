"""Request bodies of the table controllers, read with every digit of their numbers.

Python's json module reads a JSON number with a fraction or an exponent as a float, so that
``12345678901234567890.123456789012345678`` is 12345678901234567000 before any model sees
it. The routes of the table controllers (``ExactNumberRoute``) read their JSON bodies with
such numbers as ``decimal.Decimal`` instead, and the models take them to their fields'
types: a decimal field (and a JSON value) keeps the number as written, a float field gets
the float nearest to it (the same float json would have read), an integer field takes
``1.0`` as 1 and refuses ``1.5``. Integers, texts and the rest read as json reads them. A
number beyond a float's range (``1e400``) stays the infinity json makes of it, refused
wherever NaN and infinities are.

Integer fields of their create and update bodies also refuse ``true`` and ``false``
(``integer_validators``), which pydantic would take as 1 and 0: a boolean is no integer, in a
body as in a query condition. Their float fields refuse a nonzero number whose float is 0
(``float_validators``: ``1e-400``), which a float column would keep as 0; 0 in any form
(``0``, ``-0.0``, ``0e5``) stays 0. Their date, date-time and time fields refuse a number
(``date_time_validators``), which pydantic would read as seconds since the epoch: their form
is ISO 8601 text."""

from __future__ import annotations

import json
import math
import re
import types
import typing
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

from fastapi import Request
from fastapi.routing import APIRoute
from pydantic import ValidationInfo, field_validator
from pydantic_core import PydanticCustomError


def _number(text: str) -> Any:
    """A JSON number with a fraction or an exponent: its decimal, or the infinity a float
    makes of it beyond a float's range."""
    nearest = float(text)
    if math.isinf(nearest):
        return nearest
    return Decimal(text)


_DECODER = json.JSONDecoder(parse_float=_number)


def loads(body: bytes | bytearray | str) -> Any:
    """``json.loads(body)`` (the same encodings, the same errors), with the numbers above."""
    if isinstance(body, (bytes, bytearray)):
        body = body.decode(json.detect_encoding(body), "surrogatepass")
    elif body.startswith("\ufeff"):
        raise json.JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)", body, 0)
    return _DECODER.decode(body)


class ExactNumberRequest(Request):
    """A request whose JSON body is read by ``loads``."""

    async def json(self) -> Any:
        if not hasattr(self, "_json"):
            self._json = loads(await self.body())
        return self._json


class ExactNumberRoute(APIRoute):
    """A route whose JSON body is read with exact numbers (``loads``); anything else is
    FastAPI's own route. Give it as ``route_class`` of a router."""

    def get_route_handler(self):
        handler = super().get_route_handler()

        async def read_exact_numbers(request: Request):
            if type(request) is Request:
                request.__class__ = ExactNumberRequest
            return await handler(request)

        return read_exact_numbers


# ---- integer fields take no booleans --------------------------------------------------


def _number_kind(annotation: Any, number: type = int) -> str | None:
    """"one" for an annotation of ``number`` (``int``, ``Optional[int]``), "list" for a list of
    them (``list[int]``, ``Optional[List[int]]``), None for anything else."""
    members = [annotation]
    if typing.get_origin(annotation) in (typing.Union, types.UnionType):
        members = [m for m in typing.get_args(annotation) if m is not type(None)]
    if len(members) != 1:
        return None
    (member,) = members
    if member is number:
        return "one"
    if typing.get_origin(member) is list and typing.get_args(member) == (number,):
        return "list"
    return None


def _refuse_booleans(cls, value: Any, info: ValidationInfo) -> Any:
    if isinstance(value, bool):
        raise PydanticCustomError("int_from_bool", "{field} 必须是整数，不能是 true 或 false", {"field": info.field_name})
    if isinstance(value, list) and any(isinstance(item, bool) for item in value):
        raise PydanticCustomError("int_from_bool", "{field} 的元素必须是整数，不能是 true 或 false",
                                  {"field": info.field_name})
    return value


def integer_validators(schema: type) -> dict:
    """The validators that make the integer fields of a request body model refuse ``true``
    and ``false`` (422 naming the field), as ``create_model`` takes them; empty when it has
    no integer field."""
    names = [name for name, field in schema.model_fields.items() if _number_kind(field.annotation)]
    if not names:
        return {}
    return {"_integers_take_no_booleans": field_validator(*names, mode="before")(_refuse_booleans)}


# ---- float fields take no number they would keep as 0 ---------------------------------


def _underflows(value: Any) -> bool:
    """Whether ``value`` (a number as a body gives it, or its text) is not 0 while its float is."""
    if not isinstance(value, (Decimal, str)) or isinstance(value, bool):
        return False
    try:
        if float(value) != 0.0:
            return False
        return not Decimal(value).is_zero()
    except (ArithmeticError, ValueError, TypeError):
        return False  # no number: the field refuses it in its own words


def _refuse_underflow(cls, value: Any, info: ValidationInfo) -> Any:
    items = value if isinstance(value, list) else (value,)
    if any(_underflows(item) for item in items):
        raise PydanticCustomError("float_underflow", "{field} 超出双精度浮点数的范围", {"field": info.field_name})
    return value


def float_validators(schema: type) -> dict:
    """The validators that make the float fields of a request body model (and the elements of
    a list of floats) refuse a nonzero number whose float is 0 (``1e-400``, 422 naming the
    field), as ``create_model`` takes them; empty when it has no float field."""
    names = [name for name, field in schema.model_fields.items() if _number_kind(field.annotation, float)]
    if not names:
        return {}
    return {"_floats_keep_no_nonzero_as_zero": field_validator(*names, mode="before")(_refuse_underflow)}


# ---- date and time fields take their ISO 8601 text, no number -------------------------

# a number's text, as pydantic would read it as one; no part of it can match in two ways
_NUMBER_TEXT = re.compile(r"\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\s*")
# longer than any number a date-time field would take as seconds (pydantic reads no more)
_NUMBER_TEXT_LIMIT = 64


def _number_text(value: str) -> bool:
    return len(value) <= _NUMBER_TEXT_LIMIT and _NUMBER_TEXT.fullmatch(value) is not None


def _refuse_numbers(cls, value: Any, info: ValidationInfo) -> Any:
    if isinstance(value, (bool, int, float, Decimal)) or (isinstance(value, str) and _number_text(value)):
        raise PydanticCustomError("date_time_from_number", "{field} 应为 ISO 8601 格式的日期或时间，不能是数字",
                                  {"field": info.field_name})
    return value


def date_time_validators(schema: type) -> dict:
    """The validator that makes the date, date-time and time fields of a request body model
    refuse a number and a text that is one (``1700000000``): their one form is ISO 8601 text,
    as every answer writes them and every condition takes them, where pydantic would read a
    number as seconds since the epoch (or since midnight). Empty when it has no such field."""
    names = [name for name, field in schema.model_fields.items()
             if any(_number_kind(field.annotation, kind) == "one" for kind in (datetime, date, time))]
    if not names:
        return {}
    return {"_dates_take_no_numbers": field_validator(*names, mode="before")(_refuse_numbers)}
