"""The example service as the README starts it: examples/run.sh under uvicorn, over HTTP."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from contextlib import contextmanager
from pathlib import Path

import httpx
import psycopg
import pytest

from service_scenario import PG_DSN, pg_database
from support import copy_example, free_port

REPO = Path(__file__).resolve().parents[2]


def prepare_root(root: Path, port: int, *, workers: int = 1, pg: str | None = None,
                 tenancy: bool = False) -> Path:
    """A copy of the example folder as the checkout ships it (whatever the README had an
    operator change in examples/config), the project root of a run on its own port: on
    SQLite, or on the PostgreSQL database `pg`, whichever the live configuration chooses."""
    copy_example(root)
    edit(root / "config" / "base.yaml", ("port: 8000", f"port: {port}"), ("workers: 1", f"workers: {workers}"),
         ("tenant:\n      enabled: false", f"tenant:\n      enabled: {str(tenancy).lower()}"))
    dev = root / "config" / "dev.yaml"
    text, switched = re.subn(r"database: \*(sqlite|postgresql)\b",
                             "database: *postgresql" if pg else "database: *sqlite", dev.read_text(encoding="utf-8"))
    assert switched == 1, "the data-source switch of dev.yaml"
    dev.write_text(text.replace("varnolt_example", pg) if pg else text, encoding="utf-8")
    return root


def edit(path: Path, *replacements) -> None:
    text = path.read_text(encoding="utf-8")
    for old, new in replacements:
        assert text.count(old) == 1, old
        text = text.replace(old, new)
    path.write_text(text, encoding="utf-8")


@contextmanager
def serve(root: Path, port: int, timeout: float = 90):
    """Runs the copy's run.sh with this interpreter until the block ends, then SIGTERM."""
    env = dict(os.environ)
    env.update(VARNOLT_PYTHON=sys.executable, VARNOLT_ROOT=str(root),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="utf-8")
    env.pop("VARNOLT_CONFIG_DIR", None)
    log_path = root / "server.log"
    with open(log_path, "wb") as log:
        proc = subprocess.Popen([str(root / "run.sh")], stdout=log, stderr=subprocess.STDOUT,
                                env=env, cwd=root)
    server = {"proc": proc, "log": log_path, "base": f"http://127.0.0.1:{port}"}
    try:
        deadline = time.monotonic() + timeout
        while True:
            if proc.poll() is not None:
                raise AssertionError(f"server exited:\n{log_path.read_text(encoding='utf-8')}")
            try:
                if httpx.get(server["base"] + "/openapi.json", timeout=2).status_code == 200:
                    break
            except httpx.HTTPError:
                pass
            if time.monotonic() > deadline:
                raise AssertionError(f"server not ready:\n{log_path.read_text(encoding='utf-8')}")
            time.sleep(0.3)
        yield server
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        server["output"] = log_path.read_text(encoding="utf-8")
        server["returncode"] = proc.returncode


def readme_curl_block() -> str:
    text = (REPO / "README.md").read_text(encoding="utf-8")
    marker = text.index("<!-- curl-flow")
    match = re.search(r"```sh\n(.*?)```", text[marker:], re.S)
    return match.group(1)


def test_readme_flow_against_the_served_example(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "project", port)
    block = readme_curl_block()
    assert "http://127.0.0.1:8000" in block
    with serve(root, port) as server:
        flow = subprocess.run(["bash", "-euo", "pipefail", "-c",
                               block.replace("http://127.0.0.1:8000", server["base"])],
                              capture_output=True, text=True, timeout=60)
        assert flow.returncode == 0, flow.stderr
        answers = [json.loads(line) for line in flow.stdout.splitlines()]
        docs = httpx.get(server["base"] + "/docs")
    register, me, refused, created, page, report = answers
    assert (register["code"], register["data"]["user_name"]) == (200, "alice")
    assert "pass_word" not in register["data"]
    assert (me["code"], me["data"]["user_name"]) == (200, "alice")
    assert refused["code"] == 403 and refused["name"].startswith("PermissionError")
    assert created["code"] == 200 and created["data"]["create_by"] == "admin"
    assert page["data"]["total"] == 1 and page["data"]["rows"][0]["title"] == "first note"
    assert report["data"] == {"admin": 1}
    assert docs.status_code == 200 and "swagger" in docs.text.lower()

    output = server["output"]
    assert server["returncode"] in (0, -signal.SIGTERM), output  # uvicorn re-raises the signal
    lines = output.splitlines()
    assert lines[0].startswith("┌") and lines[2].startswith("└")
    # the example signs with a key it ships: said once, when the application is built
    assert lines.count("Ambervale:WARNING: ❗secrets/dev.yaml: Ambervale.auth.token_jwt_secret_key is a placeholder "
                       "shipped with the example: "
                       "production start-up refuses it ❗") == 1
    assert any("启动应用: Varnolt 示例服务" in line for line in lines)
    startup = lines.index("Ambervale:DEBUG  : 启动结束: Varnolt 示例服务")
    closing = lines.index("Ambervale:DEBUG  : 应用正在关闭...")
    farewell = lines.index("Ambervale:INFO   : 示例服务已停止")
    assert startup < closing < farewell
    assert "INFO:     Application shutdown complete." in lines[farewell:]
    assert "创建 - admin" in output and "创建数据表: nb_note (Main)" in output
    # at the example's DEBUG level the server logs every request
    assert re.search(r'"POST /auth/token HTTP/1\.1" 200', output), output


def test_restart_keeps_rows_on_sqlite(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "project", port)
    body = {"title": "kept"}
    for round_ in range(2):
        with serve(root, port) as server:
            token = httpx.post(server["base"] + "/auth/token",
                               data={"username": "admin", "password": "dev-placeholder-admin-password"}
                               ).json()["data"]["token"]
            headers = {"Authorization": f"Bearer {token}"}
            created = httpx.post(server["base"] + "/v1/nb_note/create", json=body, headers=headers)
            assert created.status_code == 200
            rows = httpx.post(server["base"] + "/v1/nb_note/query", json={}, headers=headers).json()["data"]
        assert server["returncode"] in (0, -signal.SIGTERM), server["output"]
        assert [row["title"] for row in rows] == ["kept"] * (round_ + 1)
    assert "admin 已存在" in server["output"] and "already exists" not in server["output"]


def test_report_with_tenancy_on(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "project", port, tenancy=True)
    # a quieter level silences the server's line per request too
    edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: warning"))
    with serve(root, port) as server:
        with httpx.Client(base_url=server["base"]) as client:
            token = client.post("/auth/token", data={
                "username": "admin", "password": "dev-placeholder-admin-password"}).json()["data"]["token"]
            headers = {"Authorization": f"Bearer {token}"}
            created = client.post("/v1/nb_note/create", json={"title": "tenant note"}, headers=headers)
            report = client.get("/v1/report/notes", headers=headers)
    assert created.status_code == 200 and created.json()["data"]["tenant_id"] == 1
    assert report.status_code == 200, report.text
    assert report.json()["data"] == {"admin": 1}
    assert "HTTP/1.1" not in server["output"] and "启动结束" not in server["output"], server["output"]


def test_four_workers_on_postgresql_rebuild_the_policy_once(tmp_path):
    port = free_port()
    with pg_database("vx_example") as database:
        root = prepare_root(tmp_path / "project", port, workers=4, pg=database)
        edit(root / "config" / "base.yaml", ("  routers:\n", "  routers:\n    - name: offpkg\n      enabled: false\n"))
        dsn = PG_DSN.replace("dbname=test", f"dbname={database}")
        with serve(root, port, timeout=150) as server:
            statuses = []
            with httpx.Client(base_url=server["base"]) as client:
                for _ in range(40):
                    statuses.append(client.get("/openapi.json").status_code)
                token = client.post("/auth/token", data={
                    "username": "admin", "password": "dev-placeholder-admin-password"}).json()["data"]["token"]
                me = client.get("/auth/me", headers={"Authorization": f"Bearer {token}"})
                # an operator's role link, stored while the service runs
                with psycopg.connect(dsn) as conn:
                    conn.execute("INSERT INTO auth_rule (ptype, v0, v1) VALUES ('g', 'user::operator', 'role::admin')")
                    before = sorted(conn.execute("SELECT ptype, v0, v1, v2 FROM auth_rule").fetchall(), key=repr)
                # a worker dies; uvicorn starts a replacement, which must change nothing

                def started(count):
                    deadline = time.monotonic() + 60
                    while server["log"].read_text(encoding="utf-8").count("Application startup complete.") < count:
                        assert time.monotonic() < deadline, server["log"].read_text(encoding="utf-8")
                        time.sleep(0.3)

                started(4)
                workers = [int(pid) for pid in re.findall(r"Started server process \[(\d+)\]",
                                                          server["log"].read_text(encoding="utf-8"))]
                assert len(workers) == 4
                os.kill(workers[0], signal.SIGKILL)
                started(5)
                after_kill = [client.get("/openapi.json").status_code for _ in range(20)]
        with psycopg.connect(dsn) as conn:
            rules = conn.execute("SELECT ptype, v0, v1, v2 FROM auth_rule").fetchall()
            users = conn.execute("SELECT user_name FROM auth_user").fetchall()
    output = server["output"]
    assert server["returncode"] in (0, -signal.SIGTERM), output  # uvicorn re-raises the signal
    assert output.count("Application startup complete.") == 5, output
    assert output.count("启动结束: Varnolt 示例服务") == 5
    assert set(statuses) == set(after_kill) == {200} and me.status_code == 200
    assert users == [("admin",)]
    # the start-up work ran once, in the process that starts the workers: one rebuild, and
    # the replacement worker loaded the stored policy, the operator's link included
    assert output.count("正在清除规则数据...") + output.count("正在创建数据表...") == 1, output
    assert output.count("正在初始化规则...") == 1
    assert output.count("正在载入规则...") == 5
    assert sorted(rules, key=repr) == before
    assert ("g", "user::operator", "role::admin", None) in rules
    # and said its warnings once
    assert output.count("auth.token_jwt_secret_key is a placeholder shipped with the example") == 1
    assert output.count("the account admin (auth.default_admin_users) accepts a password the example ships") == 1
    assert sum("WARNING" in line and "router 禁用 name: offpkg" in line for line in output.splitlines()) == 1
    assert len(rules) == len(set(rules)), "duplicate policy rows"
    policies = {rule for rule in rules if rule[0] == "p"}
    links = {rule for rule in rules if rule[0] == "g"}
    actions = {"create", "read", "update", "delete", "query"}
    expected = {("p", "role::default", table, act) for table in ("nb_note", "t_choice_schema", "t_choice_field")
                for act in actions}
    expected |= {("p", "role::default", "t_choice_value", act) for act in ("read", "query")}
    assert policies == expected
    assert links == {("g", "role::admin", "role::default", None), ("g", "user::admin", "role::admin", None),
                     ("g", "user::operator", "role::admin", None)}
    counts = re.findall(r": policy : (\d+)", output)
    assert counts == [str(len(expected))] * 6  # the start-up work, four workers, the replacement
