"""The outermost ASGI layer of the web application, around Starlette's own stack.

It does two things the inner layers cannot:

- A request body larger than the limit is refused with 413 before it is read: a
  declared ``Content-Length`` over the limit is answered at once (and the connection
  closed, so the rest of the upload is not read), and a body without a length is counted
  as it streams, the chunk that crosses the limit raising the 413 in whatever reads it.
  Both answers come from the application's own handler for ``HTTPException``, so they
  carry the usual envelope.
- An exception that reaches the server after the answer was sent in full (the error
  layer re-raises every exception it has answered with a 500, so that the server can log
  it) is logged here and kept from the server, which would otherwise close the
  keep-alive connection without saying so and reset the client's next request on it.
  An exception before or during the answer still reaches the server.
"""

from __future__ import annotations

import traceback
from typing import Any, Awaitable, Callable, MutableMapping

from fastapi import FastAPI, HTTPException, Request
from starlette.exceptions import HTTPException as StarletteHTTPException

from varnolt_core.logger.logging_ import logging

Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


def _too_large(limit: int) -> HTTPException:
    return HTTPException(status_code=413, detail=f"请求体不能超过 {limit} 字节")


def _declared_length(scope: Message) -> int | None:
    for name, value in scope["headers"]:
        if name == b"content-length":
            return int(value) if value.isdigit() else None
    return None


class _CountedReceive:
    """The server's ``receive``, raising the 413 once the body passes the limit."""

    __slots__ = ("_receive", "_left", "_limit")

    def __init__(self, receive: Receive, limit: int) -> None:
        self._receive = receive
        self._left = limit
        self._limit = limit

    async def __call__(self) -> Message:
        message = await self._receive()
        if message["type"] == "http.request":
            self._left -= len(message.get("body", b""))
            if self._left < 0:
                raise _too_large(self._limit)
        return message


class _WatchedSend:
    """The server's ``send``, noting when the answer has been sent in full."""

    __slots__ = ("_send", "complete")

    def __init__(self, send: Send) -> None:
        self._send = send
        self.complete = False

    async def __call__(self, message: Message) -> None:
        await self._send(message)
        if message["type"] == "http.response.body" and not message.get("more_body", False):
            self.complete = True


class HttpEdge:
    """Wraps the built middleware stack ``app`` of the web application ``fastapi``."""

    def __init__(self, app: Callable, fastapi: FastAPI, max_body_size: int) -> None:
        self.app = app
        self.fastapi = fastapi
        self.max_body_size = max_body_size

    async def __call__(self, scope: Message, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        length = _declared_length(scope)
        if length is not None and length > self.max_body_size:
            await self._refuse(scope, receive, send)
            return
        if length is None:
            receive = _CountedReceive(receive, self.max_body_size)
        watched = _WatchedSend(send)
        try:
            await self.app(scope, receive, watched)
        except Exception as exc:
            if not watched.complete:
                raise
            # The error handler has logged the exception's text, masked; the frames are
            # logged here without it.
            frames = "".join(traceback.format_tb(exc.__traceback__))
            logging.error(f"请求处理异常 ({Request(scope).url}): {type(exc).__name__}\n{frames}")

    async def _refuse(self, scope: Message, receive: Receive, send: Send) -> None:
        exc = _too_large(self.max_body_size)
        handlers = self.fastapi.exception_handlers
        handler = next(handlers[cls] for cls in type(exc).__mro__ if cls in handlers)
        response = await handler(Request(scope, receive), exc)
        response.headers["connection"] = "close"
        await response(scope, receive, send)


def install_http_edge(fastapi: FastAPI, max_body_size: int) -> None:
    """Puts ``HttpEdge`` around the middleware stack that ``fastapi`` builds when it
    first serves (middleware added before then stays inside it), and answers the HTTP
    errors the framework raises itself (Starlette's class, for a body it cannot parse)
    with the handler of FastAPI's ``HTTPException``, so they carry the envelope too."""
    handlers = fastapi.exception_handlers
    if HTTPException in handlers:
        handlers[StarletteHTTPException] = handlers[HTTPException]
    build = fastapi.build_middleware_stack

    def build_middleware_stack() -> Callable:
        return HttpEdge(build(), fastapi, max_body_size)

    fastapi.build_middleware_stack = build_middleware_stack
