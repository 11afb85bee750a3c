"""The outermost layer that Application.run installs, against a real uvicorn server and a
raw HTTP/1.1 client: the body size limit, and keep-alive connections after a 500.

The server runs in a fresh interpreter (its own configuration: the shared test one) on a
thread beside the client, which prints what it saw as one JSON line.
"""
import json

import pytest

from support import run_snippet

SNIPPET = r'''
import json, socket, threading, time

import uvicorn
from fastapi import Request

from varnolt_core.app.service_host import Application

application = Application()


@application.startup
def routes(app):
    @app.get("/boom")
    async def boom():
        raise ValueError("boom")

    @app.get("/ok")
    async def ok():
        return {"ok": True}

    @app.post("/echo")
    async def echo(request: Request):
        return {"size": len(await request.body())}


application.run()
server = uvicorn.Server(uvicorn.Config(application.fastapi, host="127.0.0.1", port=0, log_level="warning"))
threading.Thread(target=server.run, daemon=True).start()
while not server.started:
    time.sleep(0.05)
PORT = server.servers[0].sockets[0].getsockname()[1]
MB = 1024 * 1024


def read_answer(sock):
    """One response: (status, headers, body); None when the connection ends first."""
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.lower().split(": ", 1) for line in lines[1:])
    while len(body) < int(headers["content-length"]):
        body += sock.recv(65536)
    return int(lines[0].split()[1]), headers, json.loads(body)


def connect():
    sock = socket.create_connection(("127.0.0.1", PORT))
    sock.settimeout(30)
    return sock


def get(sock, path):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: edge\r\n\r\n".encode())
    return read_answer(sock)


def post_head(sock, **headers):
    lines = "".join(f"{name.replace('_', '-')}: {value}\r\n" for name, value in headers.items())
    sock.sendall(f"POST /echo HTTP/1.1\r\nHost: edge\r\n{lines}\r\n".encode())


def chunked(sock, total, size=MB):
    try:
        while total > 0:
            piece = b"x" * min(size, total)
            sock.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            total -= len(piece)
        sock.sendall(b"0\r\n\r\n")
    except (BrokenPipeError, ConnectionResetError):
        pass  # the server answered and closed before the whole body was sent
    return read_answer(sock)


seen = {}
with connect() as sock:
    seen["boom"] = get(sock, "/boom")
    seen["after_boom"] = get(sock, "/ok")  # the same keep-alive connection
    seen["boom_again"] = get(sock, "/boom?token=tok-SeCrEt&password=pw-SeCrEt")
    seen["after_again"] = get(sock, "/ok")
with connect() as sock:
    post_head(sock, content_length=60 * MB)  # not one byte of the body is sent
    seen["declared"] = read_answer(sock)
with connect() as sock:
    post_head(sock, transfer_encoding="chunked")
    seen["streamed"] = chunked(sock, 11 * MB)
with connect() as sock:
    post_head(sock, content_length=10 * MB)
    sock.sendall(b"x" * (10 * MB))
    seen["at_limit"] = read_answer(sock)
    post_head(sock, transfer_encoding="chunked")
    seen["streamed_small"] = chunked(sock, 3000, size=1000)
print(json.dumps(seen, ensure_ascii=False))
'''


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    result = run_snippet(SNIPPET, tmp_path=tmp_path_factory.mktemp("edge"), timeout=180)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def test_a_500_leaves_the_keep_alive_connection_usable(seen):
    answers, log = seen
    for key in ("boom", "boom_again"):
        status, headers, body = answers[key]
        assert status == 500 and body["message"] == "服务器内部错误" and body["error"] == "boom"
        assert headers.get("connection") != "close"
    for key in ("after_boom", "after_again"):
        assert answers[key] is not None, "the next request on the connection was reset"
        assert answers[key][0] == 200 and answers[key][2] == {"ok": True}
    # the server no longer logs it: the error handler logs the text, the edge the frames
    assert "Exception in ASGI application" not in log
    for url in ("/boom", "/boom?token=***&password=***"):
        assert log.count(f"{url}): boom") == 1 and log.count(f"{url}): ValueError") == 1
    assert 'line 16, in boom' in log  # the frames of the snippet's route


def test_the_logged_request_url_is_masked(seen):
    log = seen[1]
    assert "/boom?token=" in log and "SeCrEt" not in log


def test_a_declared_length_over_the_limit_is_refused_before_the_body(seen):
    status, headers, body = seen[0]["declared"]
    assert status == 413 and headers["connection"] == "close"
    assert body["code"] == 413 and body["name"].startswith("HTTPException (")
    assert body["message"] == "请求异常" and body["error"] == "请求体不能超过 10485760 字节"


def test_a_streamed_body_is_counted_as_it_arrives(seen):
    status, headers, body = seen[0]["streamed"]
    assert status == 413 and headers["connection"] == "close"
    assert body["code"] == 413 and body["error"] == "请求体不能超过 10485760 字节"
    # the route saw the client gone; what it did about that is not answered or logged
    assert "请求处理异常 (http://edge/echo)" not in seen[1]


@pytest.mark.parametrize("key, size", [("at_limit", 10 * 1024 * 1024), ("streamed_small", 3000)])
def test_bodies_within_the_limit_are_served(seen, key, size):
    assert seen[0][key][0] == 200 and seen[0][key][2] == {"size": size}


# ---- a start-up that fails -------------------------------------------------------------


class _Recorder:
    def __init__(self):
        self.lines = []

    def error(self, message):
        self.lines.append(("error", message))

    def debug(self, message):
        self.lines.append(("debug", message))


def _start(failure):
    """Drives the lifespan of an edge-wrapped application whose start-up raises `failure`;
    returns what the server was sent and the exception that reached it."""
    import asyncio
    from contextlib import asynccontextmanager

    from fastapi import FastAPI

    from varnolt_core.app.http_edge import install_http_edge

    @asynccontextmanager
    async def lifespan(app):
        raise failure
        yield

    app = FastAPI(lifespan=lifespan)
    install_http_edge(app, 1000)
    sent = []

    async def receive():
        return {"type": "lifespan.startup"}

    async def send(message):
        sent.append(message)

    async def main():
        try:
            await app({"type": "lifespan", "asgi": {"version": "3.0"}, "state": {}}, receive, send)
        except BaseException as exc:  # noqa: BLE001 - what the server sees
            return exc

    return sent, asyncio.run(main())


def test_a_data_source_that_cannot_be_reached_at_start_up_is_one_line(monkeypatch):
    from varnolt_core.app import http_edge

    recorder = _Recorder()
    monkeypatch.setattr(http_edge, "logging", recorder)
    driver = ConnectionRefusedError(111, "Connect call failed ('127.0.0.1', 5999)")
    driver.data_source_failure = "数据源 Auth (127.0.0.1:5999) 无法连接: ConnectionRefusedError: ..."
    try:
        raise RuntimeError("wrapped") from driver  # found along the chain
    except RuntimeError as wrapped:
        failure = wrapped
    sent, raised = _start(failure)
    assert raised is failure
    assert sent == [{"type": "lifespan.startup.failed", "message": ""}]
    assert recorder.lines[0] == ("error", driver.data_source_failure)
    kind, traceback = recorder.lines[1]
    assert kind == "debug" and "Traceback (most recent call last):" in traceback
    assert traceback.endswith("RuntimeError: wrapped\n")
    assert len(recorder.lines) == 2


def test_any_other_start_up_failure_reaches_the_server_as_it_is(monkeypatch):
    from varnolt_core.app import http_edge

    recorder = _Recorder()
    monkeypatch.setattr(http_edge, "logging", recorder)
    failure = ValueError("a bug in a start-up step")
    sent, raised = _start(failure)
    assert raised is failure
    (message,) = sent
    assert message["type"] == "lifespan.startup.failed"
    assert message["message"].startswith("Traceback") and "ValueError: a bug in a start-up step" in message["message"]
    assert recorder.lines == []


# ---- the listening address -------------------------------------------------------------

LISTEN = r"""
import asyncio, errno, socket
from varnolt_core.app.http_edge import open_listeners
from varnolt_core.app.service_host import Application
from varnolt_core.config.host_config import HostConfig

webapp = HostConfig.webapp
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen()
busy = taken.getsockname()[1]
free = socket.socket()
free.bind(("127.0.0.1", 0))
idle = free.getsockname()[1]
free.close()


def attempt(host, port):
    webapp.host, webapp.port = host, port
    try:
        sockets = open_listeners()
    except OSError as error:
        return {"errno": error.errno, "line": Application.describe_failure(error)}
    # listening at once: a client connects before anything serves
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    families = sorted(sock.family.name for sock in sockets)
    for sock in sockets:
        sock.close()
    return {"families": families}


async def served_by_asyncio(host, port):
    server = await asyncio.get_running_loop().create_server(asyncio.Protocol, host=host, port=port)
    families = sorted(sock.family.name for sock in server.sockets)
    server.close()
    await server.wait_closed()
    return families


cases = {
    "asyncio_every_interface": asyncio.run(served_by_asyncio("", idle)),
    "in_use": attempt("127.0.0.1", busy),
    "not_here": attempt("192.0.2.7", idle),
    "unresolved": attempt("no-such-host.invalid", idle),
    "served": attempt("127.0.0.1", idle),
    "every_interface": attempt("", idle),
}
# a port below 1024 as an unprivileged process meets it
real_bind = socket.socket.bind
def refuse(sock, address):
    raise PermissionError(errno.EACCES, "Permission denied")
socket.socket.bind = refuse
cases["privileged"] = attempt("127.0.0.1", 80)
socket.socket.bind = real_bind
emit(busy=busy, idle=idle, cases=cases)
"""


def test_the_listening_address_is_bound_before_the_start_or_named_in_one_line(tmp_path):
    from service_scenario import run, write_config

    write_config(tmp_path)
    result = run(tmp_path, LISTEN).check()
    busy, idle, cases = result.data["busy"], result.data["idle"], result.data["cases"]

    def line(host, port, why):
        return (f"base.yaml: Ambervale.webapp.host: {host}, base.yaml: Ambervale.webapp.port: {port}: "
                f"can't listen there: {why}")

    # every interface of each family this machine offers, as the server binds them itself
    assert "AF_INET" in cases["asyncio_every_interface"]
    assert cases == {
        "asyncio_every_interface": cases["asyncio_every_interface"],
        "every_interface": {"families": cases["asyncio_every_interface"]},
        "in_use": {"errno": 98, "line": line("127.0.0.1", busy, "[Errno 98] Address already in use: another "
                                             "program (or another start of this service) listens there")},
        "not_here": {"errno": 99, "line": line("192.0.2.7", idle, "[Errno 99] Cannot assign requested address: "
                                               "no network interface of this machine has that address")},
        "unresolved": {"errno": cases["unresolved"]["errno"],
                       "line": line("no-such-host.invalid", idle, "the host name can't be resolved: "
                                    "Name or service not known")},
        "privileged": {"errno": 13, "line": line("127.0.0.1", 80, "[Errno 13] Permission denied: a port below "
                                                 "1024 needs the privilege to bind it")},
        "served": {"families": ["AF_INET"]},
    }
