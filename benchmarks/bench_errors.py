"""Error types and error mapping against a plain-Python peer, in one process.

Peer: the same classes, raise function, handler and middleware written as ordinary
Python (exact-type checks with `type(x) is T`, `super().__init__`, `async def`).

    PYTHONPATH=src python benchmarks/bench_errors.py
"""

import asyncio
import timeit
from typing import Any, Optional

from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError

from varnolt_core.exception import error_types
from varnolt_core.exception.error_mapping import register_exception_handlers
from varnolt_core.utils.response_utils import ResponseUtil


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


async def py_exception_handler(request, exc):
    error = ResponseUtil.error
    return error(code=500, name=f"Exception ({request.url})", message="服务器内部错误", error=str(exc))


async def py_middleware(request, call_next):
    return await call_next(request)


# ---- harness ------------------------------------------------------------------------------

def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def report(label, ours, peer):
    print(f"{label:<44} ours {ours * 1e6:8.2f} us   peer {peer * 1e6:8.2f} us   peer/ours {peer / ours:5.2f}")


def drive(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("suspended")


class Req:
    url = "http://testserver/items?page=1"


def main():
    n = 100_000
    report("AuthException(message=...)",
           best(lambda: error_types.AuthException(message="令牌无效"), n),
           best(lambda: PyAuthException(message="令牌无效"), n))
    report("DataNotFoundException(model_class, primary_id)",
           best(lambda: error_types.DataNotFoundException(model_class="User", primary_id=7), n),
           best(lambda: PyDataNotFoundException(model_class="User", primary_id=7), n))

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

    report("raise_request_validation_error", best(ours_raise, n), best(peer_raise, n))

    app = FastAPI()
    register_exception_handlers(app)
    handler = app.exception_handlers[Exception]
    middleware = app.user_middleware[0].kwargs["dispatch"]
    exc = ValueError("bad")
    request = Req()
    n = 20_000
    report("exception handler (ValueError -> envelope)",
           best(lambda: drive(handler(request, exc)), n),
           best(lambda: drive(py_exception_handler(request, exc)), n))

    response = object()

    async def call_next(req):
        return response

    async def many(mw, count):
        for _ in range(count):
            await mw(request, call_next)

    def run(mw):
        return lambda: asyncio.run(many(mw, 10_000))

    ours = min(timeit.repeat(run(middleware), number=1, repeat=5)) / 10_000
    peer = min(timeit.repeat(run(py_middleware), number=1, repeat=5)) / 10_000
    report("middleware pass-through (awaited in a loop)", ours, peer)


if __name__ == "__main__":
    main()
