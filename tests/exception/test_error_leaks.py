"""The error paths run 100k times with flat memory."""
import asyncio
import gc
import os
import resource
import tracemalloc

import sqlalchemy.exc
from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError

from varnolt_core.exception import error_types as et
from varnolt_core.exception.error_mapping import register_exception_handlers


class Req:
    url = "http://testserver/items?page=1"


def rss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def churn(handlers, middleware, rounds):
    request = Req()
    statement_error = sqlalchemy.exc.OperationalError(
        "SELECT 1 FROM t WHERE pw = ?", ("secret",), Exception("no such table: t")
    )
    failure = ValueError("bad")

    async def call_next(req):
        return req

    async def failing(req):
        raise failure

    for _ in range(rounds):
        errors = [
            et.AuthException(message="m"),
            et.DataNotFoundException(model_class="User", primary_id=1, primary_field=["a"]),
            statement_error,
            failure,
        ]
        for exc in errors:
            await handlers[type(exc) if type(exc) in handlers else Exception](request, exc)
        for call in (
            lambda: et.raise_request_validation_error(loc_type="page", msg="m"),
            lambda: et.raise_permission_exception(message="m", errors="e"),
            lambda: et.LoginException(message=None),
        ):
            try:
                call()
            except (RequestValidationError, et.PermissionException, TypeError):
                pass
        await middleware(request, call_next)
        try:
            await middleware(request, failing)
        except ValueError:
            pass


def test_100k_error_paths_keep_memory_flat():
    app = FastAPI()
    register_exception_handlers(app)
    handlers = dict(app.exception_handlers)
    middleware = app.user_middleware[0].kwargs["dispatch"]

    asyncio.run(churn(handlers, middleware, 1_000))
    gc.collect()
    tracemalloc.start()
    before_rss = rss_kb()
    before, _ = tracemalloc.get_traced_memory()
    asyncio.run(churn(handlers, middleware, 10_000))  # ~100k native calls and awaits
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    grown_rss = rss_kb() - before_rss
    assert after - before < 256 * 1024, f"python heap grew by {after - before} bytes"
    if not os.environ.get("VARNOLT_SANITIZED"):
        assert grown_rss < 16 * 1024, f"RSS grew by {grown_rss} kB"
