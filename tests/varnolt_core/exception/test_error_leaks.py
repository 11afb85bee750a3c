"""The error paths run 100k times with flat memory."""
import asyncio
import logging

import pytest
import sqlalchemy.exc
from fastapi import FastAPI
from fastapi.exceptions import RequestValidationError

from leak_check import measure, sanitized
from varnolt_core.exception import error_types as et
from varnolt_core.exception.error_mapping import register_exception_handlers


@pytest.fixture(autouse=True)
def quiet_error_log():
    """The handlers log the full text of what they answer with a 500. The native paths
    that build those lines are measured; the records are not: the test run keeps them
    (log capture, captured standard error), which would read as growth."""
    logger = logging.getLogger("Ambervale")
    saved, logger.disabled = logger.disabled, True
    yield
    logger.disabled = saved


class Req:
    url = "http://testserver/items?page=1"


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

    grown = measure(
        lambda: asyncio.run(churn(handlers, middleware, 10_000)),  # ~100k native calls and awaits
        warm=lambda: asyncio.run(churn(handlers, middleware, 1_000)),
    )
    assert grown.heap < 256 * 1024, f"python heap grew by {grown.heap} bytes"
    if not sanitized():
        assert grown.rss_kb < 16 * 1024, f"RSS grew by {grown.rss_kb} kB"
