"""Error types and error mapping against a plain-Python peer, in one process.

Peer: the same classes, raise function, handler and middleware written as ordinary
Python: exact-type checks with `type(x) is T` (no isinstance walk), `super().__init__`,
`async def`, the envelope function looked up once per call.

    python benchmarks/bench_errors.py      (or: benchmarks/run errors)
"""

import sys
from pathlib import Path
from typing import Any, Optional

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

from fastapi import FastAPI  # noqa: E402
from fastapi.exceptions import RequestValidationError  # noqa: E402
from sqlalchemy.exc import StatementError  # noqa: E402

from varnolt_core.exception import error_types  # noqa: E402
from varnolt_core.exception.error_mapping import register_exception_handlers  # noqa: E402
from starlette.responses import JSONResponse  # noqa: E402


# ---- the peer -----------------------------------------------------------------------------

def _exact(func, name, value, t, none_ok=False):
    if (none_ok and value is None) or type(value) is t:
        return
    raise TypeError(f"{func}() argument '{name}' must be {t.__name__}, not {type(value).__name__}")


class PyVarnoltException(Exception):
    def __init__(self, code: int, name: str, message: str, errors: Optional[Any] = None):
        _exact("__init__", "code", code, int)
        _exact("__init__", "name", name, str)
        _exact("__init__", "message", message, str)
        self.code = code
        self.name = name
        self.errors = errors
        self.message = message
        super().__init__(self.message)


class PyAuthException(PyVarnoltException):
    def __init__(self, *, message: str, errors: Optional[str] = None):
        _exact("__init__", "message", message, str)
        _exact("__init__", "errors", errors, str, True)
        super().__init__(401, "AuthError", message, errors)


class PyDataNotFoundException(PyVarnoltException):
    def __init__(self, *, message: str = "数据未找到", model_class: Optional[str] = None,
                 primary_id: Optional[int] = None, primary_field=None):
        _exact("__init__", "message", message, str)
        _exact("__init__", "model_class", model_class, str, True)
        _exact("__init__", "primary_id", primary_id, int, True)
        errors = {"model_class": model_class, "primary_field": primary_field, "primary_id": primary_id}
        super().__init__(404, "DataNotFoundError", message, errors)


def py_raise_request_validation_error(*, loc_type: str, msg: str):
    _exact("raise_request_validation_error", "loc_type", loc_type, str)
    _exact("raise_request_validation_error", "msg", msg, str)
    raise RequestValidationError([{"loc": ("query", loc_type), "msg": msg, "type": "value_error"}])


def _client_text(exc):
    """str(exc), without the "[SQL: ...]" and "[parameters: ...]" lines of a statement error."""
    text = str(exc)
    if isinstance(exc, StatementError) and exc.statement:
        start = text.find(f"\n[SQL: {exc.statement}]")
        if start < 0:
            start = text.find("\n[SQL: ")
        if start >= 0:
            last = text.rfind("\n", start + 1)
            tail = text[last:] if exc.code and last > start else ""
            text = text[:start] + (tail if tail.startswith("\n(Background on this ") else "")
    return text


async def py_exception_handler(request, exc):
    """The generic handler: the envelope ResponseUtil.error makes, built in place (the client
    text is a str, which jsonable_encoder would return as it is), one f-string for the name,
    the client text with statement errors redacted (one isinstance for other errors)."""
    return JSONResponse(status_code=500, content={"code": 500, "name": f"Exception ({request.url})",
                                                  "message": "服务器内部错误", "error": _client_text(exc)})


async def py_middleware(request, call_next):
    return await call_next(request)


# ---- cases -------------------------------------------------------------------------------

def drive(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("suspended")


class Req:
    url = "http://testserver/items?page=1"


def main():
    n = 20_000
    rows = [
        harness.compare("AuthException(message=...)", lambda: error_types.AuthException(message="令牌无效"),
                        lambda: PyAuthException(message="令牌无效"), number=n),
        harness.compare("DataNotFoundException(model_class, primary_id)",
                        lambda: error_types.DataNotFoundException(model_class="User", primary_id=7),
                        lambda: PyDataNotFoundException(model_class="User", primary_id=7), number=n),
    ]

    def ours_raise():
        try:
            error_types.raise_request_validation_error(loc_type="page", msg="m")
        except RequestValidationError:
            pass

    def peer_raise():
        try:
            py_raise_request_validation_error(loc_type="page", msg="m")
        except RequestValidationError:
            pass

    rows.append(harness.compare("raise_request_validation_error", ours_raise, peer_raise, number=n))

    app = FastAPI()
    register_exception_handlers(app)
    handler = app.exception_handlers[Exception]
    middleware = app.user_middleware[0].kwargs["dispatch"]
    exc = ValueError("bad")
    request = Req()
    ours_env = drive(handler(request, exc))
    peer_env = drive(py_exception_handler(request, exc))
    assert ours_env.body == peer_env.body and ours_env.status_code == peer_env.status_code
    rows.append(harness.compare_async("exception handler (ValueError -> envelope)", lambda: handler(request, exc),
                                      lambda: py_exception_handler(request, exc), number=5_000,
                                      note="awaited, as Starlette does"))

    response = object()

    async def call_next(req):
        return response

    rows.append(harness.compare_async("middleware pass-through (awaited)", lambda: middleware(request, call_next),
                                      lambda: py_middleware(request, call_next), number=10_000,
                                      note="body is a single await"))
    harness.report(rows)


if __name__ == "__main__":
    main()
