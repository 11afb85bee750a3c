"""Benchmark: the example service's guarded query route against the same route by hand.

    PYTHONPATH=src python benchmarks/bench_service.py [--duration 5] [--rounds 2]
                                                      [--backends sqlite,postgresql] [--quick]
    (or: benchmarks/run service)

Ours: examples/start.py (Application, uvicorn, 1 worker), POST /v1/nb_note/query as the
administrator: bearer token, account lookup, permission check, one session, 20 rows.
Peer: benchmarks/service_peer.py (FastAPI, SQLModel, PyJWT, pycasbin) under uvicorn with
the same defaults, on the same databases and token. Floor: GET /floor of the peer
process, a constant answer; "ours floor": the same constant route added to an
Application built from the example's configuration (what the application's own
middleware and error handlers cost before any route work). The load comes from wrk (1 thread; 1 and 32 connections);
the runs alternate in rounds through harness.py's interleave (ABBA). Each run's time per
request is 1 / its requests per second, so speed-up = peer time / our time = our requests
per second / the peer's (goal >= 1); the note gives the median p99 in milliseconds (goal:
ours no higher) and the median requests per second of the ours-floor app. Quick mode: runs
of 1 second. Without wrk on the PATH the script says so and reports a skipped row.
PostgreSQL: 127.0.0.1:5432, user postgres, a database of its own.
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
import time
from contextlib import contextmanager, nullcontext
from pathlib import Path

import httpx

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

REPO = HERE.parent
EXAMPLES = REPO / "examples"
ADMIN_PASSWORD = "dev-placeholder-admin-password"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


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
    root = harness.temp_folder("varnolt-bench-service-")
    shutil.copytree(EXAMPLES / "config", root / "config")
    ours_port, peer_port, floor_port = free_port(), free_port(), free_port()
    base = (root / "config" / "base.yaml").read_text(encoding="utf-8")
    base = base.replace("port: 8000", f"port: {ours_port}").replace("logging_level: DEBUG", "logging_level: INFO")
    (root / "config" / "base.yaml").write_text(base, encoding="utf-8")
    database = None
    with nullcontext() if backend == "sqlite" else harness.pg_database() as database:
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
                query = ours_url + "/v1/nb_note/query", peer_url + "/v1/nb_note/query"
                sides = [(query[0], str(script)), (query[1], str(script)), (peer_url + "/floor", None),
                         (ours_floor_url + "/floor", None)]
                rows = []
                for connections in (1, 32):
                    wrk(query[0], connections, 1, str(script))  # warm-up
                    wrk(query[1], connections, 1, str(script))
                    p99 = {url: [] for url, _ in sides}
                    rps = {url: [] for url, _ in sides}

                    def sample(side):
                        url, lua = side
                        r, p = wrk(url, connections, duration, lua)
                        rps[url].append(r)
                        p99[url].append(p)
                        return 1.0 / r

                    times = harness.interleave(sides, rounds, 0, sample)
                    median_p99 = [statistics.median(p99[url]) for url, _ in sides]
                    note = (f"p99 ms ours {median_p99[0]:.2f} / peer {median_p99[1]:.2f} / floor {median_p99[2]:.2f}; "
                            f"ours floor {statistics.median(rps[sides[3][0]]):.0f} req/s")
                    rows.append(harness.row_from(f"{backend}, {connections} conn: guarded query, per request",
                                                 times[:3], note=note, has_floor=True))
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--backends", default="sqlite,postgresql")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        print("bench_service: wrk is not installed (not on the PATH); the load test is skipped.")
        harness.report([harness.skipped("guarded query route", "skipped: wrk not installed")])
        return 0
    duration = 1 if args.quick or harness.QUICK else args.duration
    rows = []
    for backend in args.backends.split(","):
        rows += bench_backend(backend, duration, args.rounds)
    harness.report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
