"""The outermost ASGI layer of the web application, around Starlette's own stack.

It does two things the inner layers cannot:

- A request body larger than the limit is refused with 413 before it is read: a
  declared ``Content-Length`` over the limit is answered at once, and a body without a
  length is counted as it streams and answered when it crosses the limit (unless the
  answer has begun). The answer comes from the application's own handler for
  ``HTTPException``, so it carries the usual envelope, and closes the connection, so
  the rest of the upload is not read.
- An exception that reaches the server after the answer was sent in full (the error
  layer re-raises every exception it has answered with a 500, so that the server can log
  it) is logged here and kept from the server, which would otherwise close the
  keep-alive connection without saying so and reset the client's next request on it.
  An exception before or during the answer still reaches the server. The frames of one
  the error handler answered as an outage (the database down, or a connection it dropped:
  noted ``database_unreachable`` on it) are not logged: the handler's line says it all.
  Those of an answer that could not be written as JSON (``answer_failure``, noted by
  ``ResponseUtil``) go to the debug log only: the handler has logged its one line.
- A start-up that fails because a data source cannot be reached is reported as the one
  line naming the data source and its host (``data_source_failure``, noted by the SQL
  engines on the error), and one that a start-up check refuses (production without its
  tables, a default administrator with a shipped password) as the line the check noted
  (``startup_failure``): the server gets the failure without the traceback, which goes
  to the debug log. Any other start-up failure reaches the server as it is.

``open_listeners`` binds the address the service listens on (``webapp.host`` and
``webapp.port``) before any start-up work, so that a start script can hand the sockets to
the server and an address that can't be used stops the start before anything is made.
"""

from __future__ import annotations

import errno
import socket
import traceback
from typing import Any, Awaitable, Callable, MutableMapping

from fastapi import FastAPI, HTTPException, Request
from starlette.exceptions import HTTPException as StarletteHTTPException

from varnolt_core.exception.error_types import shown_value
from varnolt_core.logger.logging_ import _masked_text, logging

Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]


def _declared_length(scope: Message) -> int | None:
    """The body's declared length; None when there is none or it is not a plain count
    (such a body is counted as it streams)."""
    for name, value in scope["headers"]:
        if name == b"content-length":
            return int(value) if value.isdigit() and len(value) < 20 else None
    return None


class _Exchange:
    """One request's ``receive`` and ``send`` as the edge hands them on: the body counted
    as it streams, and the state of the answer noted."""

    __slots__ = ("_edge", "_scope", "_receive", "_send", "_left", "started", "complete", "refused")

    def __init__(self, edge: HttpEdge, scope: Message, receive: Receive, send: Send) -> None:
        self._edge = edge
        self._scope = scope
        self._receive = receive
        self._send = send
        self._left = edge.max_body_size
        self.started = self.complete = self.refused = False

    async def receive(self) -> Message:
        if self.refused:
            return {"type": "http.disconnect"}
        message = await self._receive()
        if message["type"] == "http.request":
            self._left -= len(message.get("body", b""))
            if self._left < 0:
                # Answered here, not raised: an exception raised in a receive can reach
                # the error layer wrapped in a task group's exception group. The
                # application then sees the client gone and its answer is dropped.
                if not self.started:
                    await self._edge.refuse(self._scope, self._receive, self._send)
                    self.started = self.complete = self.refused = True
                return {"type": "http.disconnect"}
        return message

    async def send(self, message: Message) -> None:
        if self.refused:
            return
        await self._send(message)
        if message["type"] == "http.response.start":
            self.started = True
        elif message["type"] == "http.response.body" and not message.get("more_body", False):
            self.complete = True


def _data_source_failure(exc: BaseException) -> str | None:
    """The line a failed connection, or a start-up check that refuses to start, noted on
    ``exc`` or on an error it was raised from."""
    seen: set[int] = set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        for name in ("startup_failure", "data_source_failure"):
            line = getattr(exc, name, None)
            if isinstance(line, str):
                return line
        exc = exc.__cause__ or exc.__context__
    return None


class HttpEdge:
    """Wraps the built middleware stack ``app`` of the web application ``fastapi``."""

    def __init__(self, app: Callable, fastapi: FastAPI, max_body_size: int) -> None:
        self.app = app
        self.fastapi = fastapi
        self.max_body_size = max_body_size

    async def __call__(self, scope: Message, receive: Receive, send: Send) -> None:
        kind = scope["type"]
        if kind != "http":
            if kind == "lifespan":
                await self._lifespan(scope, receive, send)
            else:
                await self.app(scope, receive, send)
            return
        length = _declared_length(scope)
        if length is not None and length > self.max_body_size:
            await self.refuse(scope, receive, send)
            return
        exchange = _Exchange(self, scope, receive, send)
        try:
            # a declared length is held to by the server; only other bodies are counted
            await self.app(scope, receive if length is not None else exchange.receive, exchange.send)
        except Exception as exc:
            if not exchange.complete:
                raise
            if not exchange.refused and getattr(exc, "database_unreachable", False) is not True:
                # The error handler has logged the exception's text, masked; the frames
                # are logged here without it.
                frames = "".join(traceback.format_tb(exc.__traceback__))
                url = shown_value(_masked_text(str(Request(scope).url)))
                line = f"请求处理异常 ({url}): {type(exc).__name__}\n{frames}"
                if getattr(exc, "answer_failure", False):
                    # an answer that could not be written: the data's fault, not the code's;
                    # the handler's one line says so, the frames are for debugging
                    logging.debug(line)
                else:
                    logging.error(line)

    async def _lifespan(self, scope: Message, receive: Receive, send: Send) -> None:
        # The framework reports a failed start-up, then raises the failure: the report is
        # held until the failure shows whether it can be told in one line.
        held: list[Message] = []

        async def hold_failure(message: Message) -> None:
            if message["type"] == "lifespan.startup.failed":
                held.append(message)
            else:
                await send(message)

        try:
            await self.app(scope, receive, hold_failure)
        except BaseException as exc:
            if held:
                line = _data_source_failure(exc)
                if line is not None:
                    logging.error(line)
                    logging.debug(held[0].get("message", ""))
                    held[0] = {**held[0], "message": ""}
                await send(held.pop())
            raise
        if held:
            await send(held.pop())

    async def refuse(self, scope: Message, receive: Receive, send: Send) -> None:
        """Answers 413 through the application's handler of ``HTTPException`` and closes
        the connection, so the rest of the body is never read."""
        exc = HTTPException(status_code=413, detail=f"请求体不能超过 {self.max_body_size} 字节")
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


# What an operator can do about the usual reasons an address can't be listened on.
_LISTEN_HINTS = {
    errno.EADDRINUSE: "another program (or another start of this service) listens there",
    errno.EADDRNOTAVAIL: "no network interface of this machine has that address",
}


def _listen_failure(error: OSError, host: str, port: int) -> str:
    """The one line of an address that can't be listened on: where webapp.host and
    webapp.port are set, their values, and why."""
    from varnolt_core.config.host_config import HostConfigLoader

    where_host = HostConfigLoader.locate(("webapp", "host"))
    where_port = HostConfigLoader.locate(("webapp", "port"))
    if isinstance(error, socket.gaierror):
        why = f"the host name can't be resolved: {error.strerror}"
    else:
        why = f"[Errno {error.errno}] {error.strerror}" if error.errno is not None else str(error)
        hint = _LISTEN_HINTS.get(error.errno)
        if error.errno == errno.EACCES and port < 1024:
            hint = "a port below 1024 needs the privilege to bind it"
        if hint:
            why = f"{why}: {hint}"
    return f"{where_host}: {host or repr(host)}, {where_port}: {port}: can't listen there: {why}"


def open_listeners(backlog: int = 2048) -> list[socket.socket]:
    """Binds and listens on ``webapp.host``:``webapp.port`` as the server would (every
    address the host name gives, as asyncio's ``create_server`` does) and returns the
    sockets, to be handed to uvicorn (``Server.run(sockets=...)``, or the supervisor of
    several workers). The address is held from here on, so nothing can take it between
    this check and the serving.

    An address that can't be listened on (in use, a privileged port, a host that is not
    on this machine or can't be resolved) raises the ``OSError`` with the one line that
    reports it noted as ``startup_failure`` (``Application.describe_failure`` gives it):
    the files that set the two settings, their values and why."""
    from varnolt_core.config.host_config import HostConfig

    host, port = HostConfig.webapp.host, HostConfig.webapp.port
    sockets: list[socket.socket] = []
    try:
        infos = socket.getaddrinfo(host or None, port, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_PASSIVE)
        unavailable: OSError | None = None
        for family, kind, proto, _, address in dict.fromkeys(infos):
            try:
                sock = socket.socket(family, kind, proto)
            except OSError:
                continue  # a family this machine does not offer
            sockets.append(sock)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                sock.bind(address)
            except OSError as error:
                if error.errno != errno.EADDRNOTAVAIL:
                    raise
                # one family of the name without an interface (as asyncio skips it)
                sockets.pop().close()
                unavailable = error
                continue
            # listening at once: bound only, the port could still be taken by another
            # program that binds with SO_REUSEADDR and listens first
            sock.listen(backlog)
            sock.set_inheritable(True)
        if not sockets:
            raise unavailable or OSError(errno.EADDRNOTAVAIL, "no address to listen on")
    except OSError as error:
        for sock in sockets:
            sock.close()
        error.startup_failure = _listen_failure(error, host, port)
        raise
    return sockets
