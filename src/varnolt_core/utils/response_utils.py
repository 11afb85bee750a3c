"""The response envelope shared by endpoints and error handlers.

Every answer of the service is a JSON object with the same four keys:
``code`` (also the HTTP status), ``name``, ``message`` and either ``data``
(success) or ``error`` (failure).
"""

import json
import math
from typing import Any, Optional

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from pydantic import BaseModel


def _plain(value: Any) -> Any:
    """What the JSON encoder can't write itself, made plain as ``jsonable_encoder`` would.

    A model becomes its JSON-mode dump, which holds plain values only, so the encoder goes
    on from there without a second walk over the rows."""
    if isinstance(value, BaseModel):
        return value.model_dump(mode="json", by_alias=True)
    return jsonable_encoder(value)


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
    """An ordinary ``JSONResponse`` whose body is encoded in one pass, with the bytes that
    ``jsonable_encoder`` followed by ``JSONResponse``'s own encoding would give. A response
    class or ``render`` replaced since start-up (by a test or an application) renders the
    encoded envelope itself, as it always did."""
    body = None
    if JSONResponse.render is _OWN_RENDER:
        try:
            body = json.dumps(content, default=_plain, **_LAYOUT).encode("utf-8")
        except TypeError:
            pass  # a mapping key the encoder can't write (a date, a tuple): the encoded way below
        except ValueError:
            # a NaN or an infinity somewhere in the data: answered as null
            body = json.dumps(_finite(jsonable_encoder(content)), **_LAYOUT).encode("utf-8")
    if body is None:
        encoded = jsonable_encoder(content)
        try:
            return JSONResponse(status_code=status_code, content=encoded)
        except ValueError:
            return JSONResponse(status_code=status_code, content=_finite(encoded))
    response = JSONResponse(status_code=status_code, content=None)
    response.body = body
    response.init_headers()  # the content-length of the real body
    return response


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
