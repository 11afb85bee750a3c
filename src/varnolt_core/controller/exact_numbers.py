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
body as in a query condition."""

from __future__ import annotations

import json
import math
import types
import typing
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


def _integer_kind(annotation: Any) -> str | None:
    """"int" for an integer annotation (``int``, ``Optional[int]``), "list" for a list of
    integers (``list[int]``, ``Optional[List[int]]``), None for anything else."""
    members = [annotation]
    if typing.get_origin(annotation) in (typing.Union, types.UnionType):
        members = [m for m in typing.get_args(annotation) if m is not type(None)]
    if len(members) != 1:
        return None
    (member,) = members
    if member is int:
        return "int"
    if typing.get_origin(member) is list and typing.get_args(member) == (int,):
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
    names = [name for name, field in schema.model_fields.items() if _integer_kind(field.annotation)]
    if not names:
        return {}
    return {"_integers_take_no_booleans": field_validator(*names, mode="before")(_refuse_booleans)}
