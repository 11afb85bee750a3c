"""The example's workers once the service has served: a worker that dies while its database
is down is started again, with growing pauses, until the database is back; the other
workers go on serving and the service never ends itself; a stop signal still ends it at
once. Four workers on PostgreSQL behind a proxy that the test takes down and brings back."""

from __future__ import annotations

import os
import re
import signal
import sqlite3
import time
from pathlib import Path

import httpx

from service_scenario import pg_database
from support import TcpProxy, free_port
from test_example_service import edit, prepare_root, serve

WORKERS = 4
RETRY = re.compile(r"Child process \[\d+\] failed to start \(exit status \d+\); starting another in (\d+) s\.")


def workers_of(parent: int) -> set[int]:
    """The live worker processes (uvicorn spawns them) of the process `parent`."""
    found = set()
    for task in Path(f"/proc/{parent}/task").iterdir():
        for pid in (task / "children").read_text().split():
            try:
                state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
                command = Path(f"/proc/{pid}/cmdline").read_bytes()
            except OSError:
                continue  # ended meanwhile
            if state != "Z" and b"spawn_main" in command:
                found.add(int(pid))
    return found


def wait_for(what, seconds: float, server) -> None:
    deadline = time.monotonic() + seconds
    while not what():
        assert server["proc"].poll() is None, server["log"].read_text(encoding="utf-8")
        assert time.monotonic() < deadline, server["log"].read_text(encoding="utf-8")
        time.sleep(0.2)


def log_of(server) -> str:
    return server["log"].read_text(encoding="utf-8")


def test_a_worker_that_dies_while_the_database_is_down_comes_back_with_it(tmp_path):
    db_port, port = free_port(), free_port()
    proxy = TcpProxy(db_port)
    seen: set[int] = set()
    try:
        with pg_database("varnolt_startup") as database:
            root = prepare_root(tmp_path / "project", port, workers=WORKERS, pg=database)
            edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: INFO"))
            dev = root / "config" / "dev.yaml"
            dev.write_text(dev.read_text(encoding="utf-8").replace(
                "postgres@127.0.0.1:5432/", f"postgres@127.0.0.1:{db_port}/"), encoding="utf-8")
            with serve(root, port, timeout=60) as server, httpx.Client(base_url=server["base"], timeout=5) as client:
                parent = server["proc"].pid
                # the first start is over once the supervisor has seen every worker serve
                wait_for(lambda: f"All {WORKERS} child processes are serving." in log_of(server), 40, server)
                assert len(workers_of(parent)) == WORKERS
                first = workers_of(parent)
                seen |= first

                # the database goes away, and a worker with it
                proxy.stop()
                victim = min(first)
                os.kill(victim, signal.SIGKILL)
                # its replacement can't start: started again, after growing pauses
                wait_for(lambda: len(RETRY.findall(log_of(server))) >= 2, 30, server)
                seen |= workers_of(parent)
                assert all(client.get("/openapi.json").status_code == 200 for _ in range(12))
                assert workers_of(parent) >= first - {victim}

                # the database is back: the service serves again with all its workers
                proxy = TcpProxy(db_port)
                wait_for(lambda: log_of(server).count("Application startup complete.") == WORKERS + 1
                         and len(workers_of(parent)) == WORKERS, 40, server)
                seen |= workers_of(parent)
                assert server["proc"].pid == parent and server["proc"].poll() is None

                def logged_in():
                    answer = client.post("/auth/token", data={"username": "admin",
                                                              "password": "dev-placeholder-admin-password"})
                    return answer.status_code == 200
                wait_for(logged_in, 15, server)

                # down again, a worker killed: a stop signal ends the service while it waits
                proxy.stop()
                os.kill(min(workers_of(parent)), signal.SIGKILL)
                retries = len(RETRY.findall(log_of(server)))
                wait_for(lambda: len(RETRY.findall(log_of(server))) > retries, 30, server)
                seen |= workers_of(parent)
                stopping = time.monotonic()
                server["proc"].send_signal(signal.SIGTERM)
                server["proc"].wait(timeout=20)
                stopped_in = time.monotonic() - stopping
    finally:
        try:
            proxy.stop()
        except OSError:
            pass  # stopped already
        for pid in seen:  # nothing left behind, whatever failed
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    output = server["output"]
    assert server["returncode"] in (0, -signal.SIGTERM), output
    assert stopped_in < 10, output
    assert not [pid for pid in seen if Path(f"/proc/{pid}").exists()], output
    pauses = [int(p) for p in RETRY.findall(output)]
    # each outage: 1 s, then doubling (at most 30 s)
    first_outage = pauses[:pauses.index(1, 1)] if 1 in pauses[1:] else pauses
    assert first_outage == [min(2 ** i, 30) for i in range(len(first_outage))] and len(first_outage) >= 2, output
    assert "stopping the parent process" not in output
    # a request that met a connection the outage dropped was answered as the outage it
    # was: no server failure, and no frames in the log
    assert not re.search(r'HTTP/1\.1" 500', output) and "请求处理异常" not in output, output


def test_a_package_of_models_only_with_four_workers(tmp_path):
    # a routers entry whose package declares a table and no router: its table is created,
    # nothing of it is mounted, and the start says so once, not once per worker
    port = free_port()
    root = prepare_root(tmp_path / "project", port, workers=WORKERS)
    edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: INFO"),
         ("    - name: notebook ", "    - name: archive\n      enabled: true\n    - name: notebook "))
    (root / "archive" / "entity_table").mkdir(parents=True)
    (root / "archive" / "__init__.py").write_text("", encoding="utf-8")
    (root / "archive" / "entity_table" / "__init__.py").write_text("", encoding="utf-8")
    (root / "archive" / "entity_table" / "ar_item.py").write_text(
        "from typing import Optional\n"
        "from sqlalchemy.orm import registry\n"
        "from sqlmodel import Field, SQLModel\n"
        "archive_registry = registry()\n"
        "archive_registry.engine_name = 'Main'\n"
        "class ArchiveModel(SQLModel, registry=archive_registry):\n"
        "    pass\n"
        "class ArItem(ArchiveModel, table=True):\n"
        "    __tablename__ = 'ar_item'\n"
        "    id: Optional[int] = Field(default=None, primary_key=True)\n", encoding="utf-8")
    with serve(root, port, timeout=60) as server:
        wait_for(lambda: f"All {WORKERS} child processes are serving." in log_of(server), 40, server)
        paths = httpx.get(server["base"] + "/openapi.json").json()["paths"]
    output = server["output"]
    assert [line for line in output.splitlines() if "WARNING" in line and "archive" in line] == [
        "Ambervale:WARNING: ❗base.yaml: Ambervale.routers[name=archive].name: archive: the package holds no "
        "SecureRouter; nothing of it is mounted ❗"], output
    with sqlite3.connect(root / "main.db") as conn:
        assert conn.execute("SELECT name FROM sqlite_master WHERE name = 'ar_item'").fetchall() == [("ar_item",)]
    assert "/v1/nb_note/query" in paths and not any("ar_item" in path for path in paths)
