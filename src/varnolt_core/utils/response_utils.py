"""The response envelope shared by endpoints and error handlers.

Every answer of the service is a JSON object with the same four keys:
``code`` (also the HTTP status), ``name``, ``message`` and either ``data``
(success) or ``error`` (failure).
"""

from typing import Any, Optional

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse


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
            "data": jsonable_encoder(data),
        }
        return JSONResponse(status_code=200, content=content)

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
            "error": jsonable_encoder(error),
        }
        return JSONResponse(status_code=code, content=content)
