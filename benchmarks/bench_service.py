"""Benchmark: the example service's guarded query route against the same route by hand.

    PYTHONPATH=src python benchmarks/bench_service.py [--duration 5] [--rounds 2]
                                                      [--backends sqlite,postgresql]

Ours: examples/start.py (Application, uvicorn, 1 worker), POST /v1/nb_note/query as the
administrator: bearer token, account lookup, permission check, one session, 20 rows.
Peer: benchmarks/service_peer.py (FastAPI, SQLModel, PyJWT, pycasbin) under uvicorn with
the same defaults, on the same databases and token. Floor: GET /floor of the peer
process, a constant answer; "ours floor": the same constant route added to an
Application built from the example's configuration (what the application's own
middleware and error handlers cost before any route work). The load comes from wrk (1 thread; 1 and 32 connections);
ours and the peer alternate run by run (ABAB); each figure is the median of the rounds.
Speed-up = our requests per second / the peer's (goal >= 1), p99 in milliseconds (goal:
ours no higher). PostgreSQL: 127.0.0.1:5432, user postgres, a database of its own.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from contextlib import contextmanager
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
EXAMPLES = REPO / "examples"
ADMIN_PASSWORD = "dev-placeholder-admin-password"
PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextmanager
def pg_database():
    import psycopg

    name = f"vx_bench_{uuid.uuid4().hex[:10]}"
    with psycopg.connect(PG_DSN, autocommit=True) as conn:
        conn.execute(f'CREATE DATABASE "{name}"')
    try:
        yield name
    finally:
        with psycopg.connect(PG_DSN, autocommit=True) as conn:
            conn.execute(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')


def env_with_path(**extra):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    env.pop("VARNOLT_CONFIG_DIR", None)
    env.update(extra)
    return env


@contextmanager
def process(argv, env, url, cwd):
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 90
        while True:
            if proc.poll() is not None:
                raise RuntimeError(f"{argv} exited: {proc.stderr.read().decode()[-3000:]}")
            try:
                httpx.get(url, timeout=2)
                break
            except httpx.HTTPError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"{argv} not ready")
                time.sleep(0.3)
        yield proc
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()


def wrk(url, connections, duration, script=None):
    argv = ["wrk", "-t1", f"-c{connections}", f"-d{duration}s", "--latency"]
    if script:
        argv += ["-s", script]
    out = subprocess.run(argv + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    value, unit = re.search(r"99%\s+([\d.]+)(us|ms|s)", out).groups()
    p99 = float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise RuntimeError(f"{url}: {non2xx.group(1)} failed answers")
    return rps, p99


OURS_FLOOR = """
import sys
import uvicorn
sys.path.insert(0, {examples!r})
from varnolt_core.app.service_host import Application
application = Application()
application.run()

@application.fastapi.get("/floor")
async def floor():
    return {{"ok": 1}}

uvicorn.run(application.fastapi, host="127.0.0.1", port={port})
"""


def bench_backend(backend, duration, rounds):
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-service-"))
    shutil.copytree(EXAMPLES / "config", root / "config")
    ours_port, peer_port, floor_port = free_port(), free_port(), free_port()
    base = (root / "config" / "base.yaml").read_text(encoding="utf-8")
    base = base.replace("port: 8000", f"port: {ours_port}").replace("logging_level: DEBUG", "logging_level: INFO")
    (root / "config" / "base.yaml").write_text(base, encoding="utf-8")
    database = None
    with contextlib_nullcontext() if backend == "sqlite" else pg_database() as database:
        if database:
            dev = (root / "config" / "dev.yaml").read_text(encoding="utf-8")
            dev = dev.replace("database: *sqlite", "database: *postgresql").replace("varnolt_example", database)
            (root / "config" / "dev.yaml").write_text(dev, encoding="utf-8")
            auth_url = main_url = f"postgresql+asyncpg://postgres@127.0.0.1:5432/{database}"
        else:
            auth_url = f"sqlite+aiosqlite:///{root / 'auth.db'}"
            main_url = f"sqlite+aiosqlite:///{root / 'main.db'}"
        ours_url = f"http://127.0.0.1:{ours_port}"
        with process([sys.executable, str(EXAMPLES / "start.py")], env_with_path(VARNOLT_ROOT=str(root)),
                     ours_url + "/openapi.json", root):
            token = httpx.post(ours_url + "/auth/token", data={"username": "admin", "password": ADMIN_PASSWORD}
                               ).json()["data"]["token"]
            headers = {"Authorization": f"Bearer {token}"}
            for i in range(20):
                httpx.post(ours_url + "/v1/nb_note/create", headers=headers,
                           json={"title": f"note {i}", "content": "x" * 40}).raise_for_status()
            secret = re.search(r"token_jwt_secret_key: (\S+)",
                               (root / "config" / "secrets" / "dev.yaml").read_text()).group(1)
            peer_env = env_with_path(PEER_AUTH_URL=auth_url, PEER_MAIN_URL=main_url, PEER_SECRET=secret,
                                     PEER_MODEL=str(root / "config" / "casbin" / "model.conf"))
            peer_url = f"http://127.0.0.1:{peer_port}"
            ours_floor_url = f"http://127.0.0.1:{floor_port}"
            ours_floor = [sys.executable, "-c", OURS_FLOOR.format(examples=str(EXAMPLES), port=floor_port)]
            with process([sys.executable, "-m", "uvicorn", "service_peer:app", "--app-dir", str(HERE),
                          "--host", "127.0.0.1", "--port", str(peer_port)], peer_env, peer_url + "/floor", root), \
                    process(ours_floor, env_with_path(VARNOLT_ROOT=str(root)), ours_floor_url + "/floor", root):
                check = [httpx.post(u + "/v1/nb_note/query", headers=headers, json={}) for u in (ours_url, peer_url)]
                assert [r.status_code for r in check] == [200, 200], [r.text for r in check]
                assert len(check[0].json()["data"]) == len(check[1].json()["data"]) == 20
                script = root / "query.lua"
                script.write_text(
                    'wrk.method = "POST"\nwrk.body = "{}"\n'
                    'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["Authorization"] = "Bearer {token}"\n')
                results = {}
                for connections in (1, 32):
                    wrk(ours_url + "/v1/nb_note/query", connections, 1, str(script))  # warm-up
                    wrk(peer_url + "/v1/nb_note/query", connections, 1, str(script))
                    runs = {"ours": [], "peer": [], "floor": [], "ours floor": []}
                    for _ in range(rounds):
                        runs["ours"].append(wrk(ours_url + "/v1/nb_note/query", connections, duration, str(script)))
                        runs["peer"].append(wrk(peer_url + "/v1/nb_note/query", connections, duration, str(script)))
                        runs["floor"].append(wrk(peer_url + "/floor", connections, duration))
                        runs["ours floor"].append(wrk(ours_floor_url + "/floor", connections, duration))
                    results[connections] = {
                        name: (statistics.median(r for r, _ in values), statistics.median(p for _, p in values))
                        for name, values in runs.items()}
    shutil.rmtree(root, ignore_errors=True)
    return results


class contextlib_nullcontext:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--backends", default="sqlite,postgresql")
    args = parser.parse_args()
    print("guarded query route, uvicorn 1 worker, wrk 1 thread; req/s and p99 (ms)")
    print(f"{'backend':<11}{'conn':>5}{'ours rps':>10}{'peer rps':>10}{'floor rps':>11}"
          f"{'speed-up':>10}{'ours p99':>10}{'peer p99':>10}{'floor p99':>11}{'ours floor rps':>16}")
    for backend in args.backends.split(","):
        results = bench_backend(backend, args.duration, args.rounds)
        for connections, r in results.items():
            (ours, ours_p), (peer, peer_p), (floor, floor_p) = r["ours"], r["peer"], r["floor"]
            print(f"{backend:<11}{connections:>5}{ours:>10.0f}{peer:>10.0f}{floor:>11.0f}"
                  f"{ours / peer:>10.2f}{ours_p:>10.2f}{peer_p:>10.2f}{floor_p:>11.2f}"
                  f"{r['ours floor'][0]:>16.0f}", flush=True)


if __name__ == "__main__":
    main()
