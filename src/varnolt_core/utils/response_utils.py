"""The response envelope shared by endpoints and error handlers.

Every answer of the service is a JSON object with the same four keys:
``code`` (also the HTTP status), ``name``, ``message`` and either ``data``
(success) or ``error`` (failure).
"""

import contextlib
import json
import math
import types
import typing
import weakref
from decimal import Decimal
from typing import Any, Optional

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from pydantic_core import to_jsonable_python

from varnolt_core.schemas.element import Paging
from varnolt_core.utils.answer_json import encode
from varnolt_core.utils.base64_bytes import base64_text, bytes_fields


class _Encoded(bytes):
    """JSON text written already (a page's rows), copied into the answer as it is."""


def _unknown(value: Any) -> Any:
    """A value that no JSON form is known for, made plain as ``jsonable_encoder`` makes it,
    or else answered as its text: a driver's own type that a row may hold (asyncpg's bit
    string, for a column the service has no Python type for) never fails an answer, least
    of all that of a write already committed."""
    try:
        return jsonable_encoder(value)
    except (TypeError, ValueError):
        return str(value)


def _inferred(value: Any) -> Any:
    """A value of a page's rows made plain as the page model's own dump makes it (its byte
    strings, also those of a model, left to the writer: base64 text)."""
    if isinstance(value, BaseModel) and bytes_fields(type(value)):
        return _model_json(value)
    return to_jsonable_python(value, by_alias=True, fallback=_unknown)


def _model_json(value: BaseModel, *, plain_bytes: bool = False) -> dict:
    """A model's JSON-mode dump, its byte strings kept as bytes for the JSON writer, which
    writes them as standard base64 text (``plain_bytes``: as that text already). The dump
    of pydantic would write them as UTF-8 text, and fail on any other bytes."""
    names = bytes_fields(type(value))
    # a field may hold what its type doesn't declare (a value as stored: stored_answers),
    # written as it is held, without a warning
    if not names:
        return value.model_dump(mode="json", by_alias=True, fallback=_unknown, warnings=False)
    shown = value.model_dump(mode="json", by_alias=True, exclude=set(names), fallback=_unknown, warnings=False)
    every = value.model_dump(mode="python", by_alias=True, warnings=False)
    if plain_bytes:
        return {key: shown[key] if key in shown else _jsonable(item) for key, item in every.items()}
    return {key: shown.get(key, item) for key, item in every.items()}


def _may_hold_json(annotation: Any) -> bool:
    """Whether a field of this annotation may hold a JSON value: ``Any``, a dict or a list
    (of anything), alone or in a union."""
    if annotation is Any or annotation in (dict, list):
        return True
    origin = typing.get_origin(annotation)
    if origin in (dict, list):
        return True
    if origin in (typing.Union, types.UnionType):
        return any(_may_hold_json(member) for member in typing.get_args(annotation))
    return False


# model class -> ((attribute, key in the dump), ...) of its fields that may hold JSON values,
# kept while the class lives
_JSON_FIELDS: "weakref.WeakKeyDictionary[type, tuple]" = weakref.WeakKeyDictionary()


def _json_fields(model_class: type) -> tuple:
    known = _JSON_FIELDS.get(model_class)
    if known is None:
        known = tuple((name, field.serialization_alias or field.alias or name)
                      for name, field in model_class.model_fields.items()
                      if not field.exclude and _may_hold_json(field.annotation))
        _JSON_FIELDS[model_class] = known
    return known


def _holds_decimal(value: Any) -> bool:
    if isinstance(value, Decimal):
        return True
    if isinstance(value, dict):
        return any(_holds_decimal(item) for item in value.values())
    if isinstance(value, (list, tuple)):
        return any(_holds_decimal(item) for item in value)
    return False


def _plain(value: Any) -> Any:
    """What the JSON writer can't write itself, made plain as ``jsonable_encoder`` would.

    A model becomes its JSON-mode dump, which holds plain values only, so the writer goes
    on from there without a second walk over the rows. A page's rows are written as the
    rows of a list are, so their decimals keep their digits too; their other values are
    made plain as the page model's own dump does. A JSON value of a model (a field of
    ``Any``, a dict or a list) keeps its numbers as numbers: one holding decimals (a JSON
    column read with every digit) is written as it is, where the dump would make text of
    them."""
    if type(value) is Paging:
        page = value.model_dump(mode="json", by_alias=True, exclude={"rows"})
        page["rows"] = _Encoded(encode(value.rows, _inferred, _Encoded))
        return page
    if isinstance(value, BaseModel):
        dumped = _model_json(value)
        # a JSON value's decimals stay numbers with their digits (the dump makes them text)
        for name, key in _json_fields(type(value)):
            held = value.__dict__.get(name)
            if key in dumped and _holds_decimal(held):
                dumped[key] = held
        return dumped
    return _unknown(value)


def _plain_model(value: BaseModel) -> dict:
    if type(value) is Paging:
        # the rows as the page model's own dump makes them, their byte strings as text first
        page = value.model_dump(mode="json", by_alias=True, exclude={"rows"})
        page["rows"] = to_jsonable_python(_bytes_as_text(value.rows), by_alias=True, fallback=_unknown)
        return page
    return _model_json(value, plain_bytes=True)


def _bytes_as_text(value: Any) -> Any:
    """``value`` with its byte strings (also those of models) as their base64 text."""
    if isinstance(value, (bytes, bytearray, memoryview)):
        return base64_text(bytes(value))
    if isinstance(value, BaseModel):
        return _model_json(value, plain_bytes=True) if bytes_fields(type(value)) else value
    if isinstance(value, dict):
        return {key: _bytes_as_text(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_bytes_as_text(item) for item in value]
    return value


def _jsonable(value: Any) -> Any:
    """``jsonable_encoder`` with byte strings as their standard base64 text, as the JSON
    writer writes them, in models too."""
    return jsonable_encoder(value, custom_encoder={bytes: base64_text, bytearray: base64_text,
                                                   BaseModel: _plain_model})


_LAYOUT = {"ensure_ascii": False, "allow_nan": False, "indent": None, "separators": (",", ":")}


def _finite(value: Any) -> Any:
    """``value`` (plain JSON data) with every NaN or infinite number as null: JSON has no
    such number, and a row may hold one that some other writer stored."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: _finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite(item) for item in value]
    return value


_OWN_RENDER = JSONResponse.render


def _answer(content: dict, status_code: int) -> JSONResponse:
    """An ordinary ``JSONResponse`` whose body is written in one pass by the native JSON
    writer (``answer_json.encode``): the bytes that ``jsonable_encoder`` followed by
    ``JSONResponse``'s own encoding would give, except that decimals keep their own digits,
    NaN and infinities are null, byte strings are their standard base64 text (also in models,
    whose own dump would write them as UTF-8 text), and nesting has no depth limit (a tree of
    any depth). A
    response class or ``render`` replaced since start-up (by a test or an application)
    renders the encoded envelope itself, as it always did.

    A value no JSON form is known for is answered as its text (``_unknown``). An answer
    that can't be written otherwise (data that contains itself) raises, marked
    ``answer_failure``: the error handlers answer it in the envelope,
    and the edge logs its frames at debug level only (varnolt_core.app.http_edge)."""
    try:
        if JSONResponse.render is _OWN_RENDER:
            try:
                body = encode(content, _plain, _Encoded)
            except TypeError:
                # a mapping key the writer can't write (a date, a tuple): made plain first
                body = encode(_jsonable(content), _plain, _Encoded)
            except UnicodeEncodeError:
                # text UTF-8 can't carry (a lone surrogate): fails as the standard encoder
                # fails, naming the place in the whole text
                body = json.dumps(_finite(_jsonable(content)), **_LAYOUT).encode("utf-8")
            response = JSONResponse(status_code=status_code, content=None)
            response.body = body
            response.init_headers()  # the content-length of the real body
            return response
        encoded = _jsonable(content)
        try:
            return JSONResponse(status_code=status_code, content=encoded)
        except ValueError:
            return JSONResponse(status_code=status_code, content=_finite(encoded))
    except Exception as exc:
        with contextlib.suppress(AttributeError):
            exc.answer_failure = True
        raise


class ResponseUtil:
    """Builds the JSON envelope of successful and failed answers."""

    @classmethod
    def success(
        cls,
        *,
        data: Any = None,
        name: Optional[str] = None,
        message: Optional[str] = None,
    ) -> JSONResponse:
        content = {
            "code": 200,
            "name": name,
            "message": message,
            "data": data,
        }
        return _answer(content, 200)

    @classmethod
    def error(
        cls,
        *,
        code: int,
        name: str,
        message: str,
        error: Any = None,
    ) -> JSONResponse:
        content = {
            "code": code,
            "name": name,
            "message": message,
            "error": error,
        }
        return _answer(content, code)
