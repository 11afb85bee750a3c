"""Benchmark: the example service's page query under load against the same route by hand.

    PYTHONPATH=src python benchmarks/bench_service.py [--duration 5] [--rounds 3]
        [--backends sqlite,postgresql] [--connections 1,32] [--workers 1,4]
        [--baseline CHECKOUT [--baseline-uvicorn plain|standard]] [--quick]
    (or: benchmarks/run service)

The work: POST /v1/nb_note/query {"format": "page", "page": 1, "size": 20} over uvicorn
(httptools and uvloop when installed), tenancy on, 10,000 notes of two tenants, as an
account that is no administrator and reaches its grant through two role links
(user::bench -> role::reader -> role::default, which holds "nb_note query"). Answer: a page
of 20 rows of the account's tenant with the total.

Ours: examples/start.py with a copy of the example's configuration (the database switched
and tenancy on). Peer: benchmarks/service_peer.py (FastAPI, SQLModel, PyJWT, pycasbin) with
the same pool sizes; both answers are checked to hold the same rows first. Base (with
--baseline): the example of another checkout (e.g. a worktree of an earlier commit, built
in place) run on the same databases, to compare a change with what came before. By default
it runs with the server its example installed before uvicorn[standard]: plain uvicorn
(uvloop and httptools hidden from its processes, so uvicorn falls back to asyncio and h11);
--baseline-uvicorn standard lets it use them too.

Every sample starts the side's server (1 or 4 worker processes), warms it up at the
sample's connection count (at least four per worker, so every worker is reached) until its
pools stop growing (a second without a new connection, 7 seconds at most) and then times
it with wrk (keep-alive
connections, 2 threads); the sides alternate in ABBA rounds through harness.interleave.
Printed per case: requests per second (median and range), p50 and p99 in milliseconds
(medians), answers that were no 200 (summed over the timed runs, socket errors included)
and new database sessions per 1,000 requests (a connect hook in every server process
counts the connections its pools open during the timed runs; warm-up excluded). The
harness row gives speed-up = peer time / our time per request (= our requests per second
/ the peer's); with --baseline a second row gives base time / our time.
Without wrk on the PATH the script says so and reports a skipped row.
PostgreSQL: 127.0.0.1:5432, user postgres, a scratch database per run.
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
ROWS = 10_000
QUERY = '{"format": "page", "page": 1, "size": 20}'
BENCH_PASSWORD = "bench-password-1"

# Imported first by every Python process started with this folder on PYTHONPATH (uvicorn's
# worker processes included): counts the connections every SQLAlchemy pool opens.
CONNECT_COUNTER = """
import os
from sqlalchemy import event
from sqlalchemy.pool import Pool

def _opened(*_):
    fd = os.open(os.environ["BENCH_CONNECT_LOG"], os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    os.write(fd, b".")
    os.close(fd)

event.listen(Pool, "connect", _opened)
"""
# Put on the path of a process, makes uvicorn find neither of its optional speed-ups.
HIDDEN = 'raise ImportError("hidden: the server runs as plain uvicorn")\n'


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def python_env(src, hook_dir, **extra):
    """The environment of a server process: `src` first on the path, then the connect hook."""
    env = dict(os.environ)
    rest = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p and Path(p).resolve() != REPO / "src"]
    env["PYTHONPATH"] = os.pathsep.join([str(src), str(hook_dir)] + rest)
    env.pop("VARNOLT_CONFIG_DIR", None)
    env.update(extra)
    return env


@contextmanager
def process(argv, env, url, cwd):
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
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
                time.sleep(0.2)
        yield proc
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def wrk(url, connections, duration, script):
    argv = ["wrk", f"-t{min(2, connections)}", f"-c{connections}", f"-d{duration}s", "--latency", "-s", script, url]
    out = subprocess.run(argv, capture_output=True, text=True, check=True, timeout=duration + 60).stdout

    def millis(label):
        value, unit = re.search(label + r"\s+([\d.]+)(us|ms|s)\b", out).groups()
        return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]

    requests = int(re.search(r"(\d+) requests in", out).group(1))
    failed = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
        "p50": millis("50%"),
        "p99": millis("99%"),
        "requests": requests,
        "failed": (int(failed.group(1)) if failed else 0) + (sum(map(int, errors.groups())) if errors else 0),
    }


class Side:
    """One service under test: how to start it, and what its timed runs measured."""

    def __init__(self, name, argv, env, cwd, port, check_url, connect_log, workers):
        self.name, self.argv, self.env, self.cwd, self.workers = name, argv, env, cwd, workers
        self.url = f"http://127.0.0.1:{port}"
        self.check_url = self.url + check_url
        self.connect_log = connect_log
        self.runs = []

    def opened(self):
        return self.connect_log.stat().st_size if self.connect_log.exists() else 0

    @contextmanager
    def serving(self):
        with process(self.argv, self.env, self.check_url, self.cwd):
            yield

    def sample(self, connections, duration, script):
        # the warm-up reaches every worker process (one connection lands on one of them)
        warm = max(connections, 4 * self.workers)
        with self.serving():
            # warm-up until the pools stop growing (a second that opens no connection), at
            # most 7 seconds: what is timed then is the steady state
            wrk(self.url + "/v1/nb_note/query", warm, 2, script)
            for _ in range(5):
                before = self.opened()
                wrk(self.url + "/v1/nb_note/query", warm, 1, script)
                if self.opened() == before:
                    break
            before = self.opened()
            run = wrk(self.url + "/v1/nb_note/query", connections, duration, script)
            run["opened"] = self.opened() - before
        self.runs.append(run)
        return 1.0 / run["rps"]

    def summary(self):
        rps = [r["rps"] for r in self.runs]
        requests = sum(r["requests"] for r in self.runs)
        return (f"{self.name} {statistics.median(rps):.0f} req/s ({min(rps):.0f}-{max(rps):.0f}), "
                f"p50 {statistics.median(r['p50'] for r in self.runs):.2f} ms, "
                f"p99 {statistics.median(r['p99'] for r in self.runs):.2f} ms, "
                f"non-200 {sum(r['failed'] for r in self.runs)}, "
                f"sessions/1k {1000 * sum(r['opened'] for r in self.runs) / max(1, requests):.2f}")


def project(checkout, root, backend, database, workers, port, *, rebuild):
    """A project root for the example of `checkout`: database, port, workers, tenancy on."""
    shutil.copytree(checkout / "examples" / "config", root / "config")
    base = root / "config" / "base.yaml"
    text = base.read_text(encoding="utf-8")
    for old, new in (("port: 8000", f"port: {port}"), ("workers: 1", f"workers: {workers}"),
                     ("logging_level: DEBUG", "logging_level: WARNING"),
                     ("tenant:\n      enabled: false", "tenant:\n      enabled: true")):
        assert old in text, old
        text = text.replace(old, new)
    base.write_text(text, encoding="utf-8")
    dev = root / "config" / "dev.yaml"
    text = dev.read_text(encoding="utf-8")
    if database:
        text = text.replace("database: *sqlite", "database: *postgresql").replace("varnolt_example", database)
    else:
        # every side on the same files, beside the project roots
        text = text.replace("///auth.db", f"///{root.parent / 'auth.db'}").replace("///main.db", f"///{root.parent / 'main.db'}")
    text = text.replace("rebuild_auth_rule: true", f"rebuild_auth_rule: {str(rebuild).lower()}")
    dev.write_text(text, encoding="utf-8")
    return root


def seed(auth_url, main_url):
    """The bench account with its two role links, and the notes of two tenants."""
    import datetime

    import bcrypt
    from sqlalchemy import DateTime, Integer, String, column, create_engine, insert, table, text

    hashed = bcrypt.hashpw(BENCH_PASSWORD.encode(), bcrypt.gensalt(4)).decode()
    auth = create_engine(auth_url)
    with auth.begin() as conn:
        conn.execute(text("INSERT INTO auth_user (user_name, pass_word, is_active, tenant_id) "
                          "VALUES ('bench', :p, true, 1)"), {"p": hashed})
        conn.execute(text("INSERT INTO auth_rule (ptype, v0, v1) VALUES ('g', 'user::bench', 'role::reader'), "
                          "('g', 'role::reader', 'role::default')"))
    auth.dispose()
    main = create_engine(main_url)
    notes = table("nb_note", column("title", String), column("content", String), column("tenant_id", Integer),
                  column("create_by", String), column("create_at", DateTime))
    now = datetime.datetime.now()
    with main.begin() as conn:
        conn.execute(insert(notes), [{"title": f"note {i}", "content": f"content of note {i} " + "x" * 40,
                                      "tenant_id": 1 + i % 2, "create_by": "bench", "create_at": now}
                                     for i in range(ROWS)])
    main.dispose()


def bench_backend(backend, args, baseline):
    folder = harness.temp_folder("varnolt-bench-service-")
    hook = folder / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(CONNECT_COUNTER, encoding="utf-8")
    plain = folder / "plain"
    plain.mkdir()
    for name in ("uvloop", "httptools"):
        (plain / f"{name}.py").write_text(HIDDEN, encoding="utf-8")
    rows = []
    with nullcontext() if backend == "sqlite" else harness.pg_database() as database:
        if database:
            sync_url = f"postgresql+psycopg://postgres@127.0.0.1:5432/{database}"
            auth_url = main_url = f"postgresql+asyncpg://postgres@127.0.0.1:5432/{database}"
            sync_auth = sync_main = sync_url
        else:
            sync_auth, sync_main = f"sqlite:///{folder / 'auth.db'}", f"sqlite:///{folder / 'main.db'}"
            auth_url, main_url = f"sqlite+aiosqlite:///{folder / 'auth.db'}", f"sqlite+aiosqlite:///{folder / 'main.db'}"

        # first start: tables, administrators and the route grants; then the bench data
        port = free_port()
        first = project(REPO, folder / "first", backend, database, 1, port, rebuild=True)
        env = python_env(REPO / "src", hook, VARNOLT_ROOT=str(first), BENCH_CONNECT_LOG=str(folder / "first.log"))
        with process([sys.executable, str(REPO / "examples" / "start.py")], env, f"http://127.0.0.1:{port}/openapi.json",
                     first):
            pass
        seed(sync_auth, sync_main)
        secret = re.search(r"token_jwt_secret_key: (\S+)",
                           (first / "config" / "secrets" / "dev.yaml").read_text()).group(1)
        pools = pool_sizes(first, database)

        for workers in args.workers:
            checkouts = [("ours", REPO)] + ([("base", baseline)] if baseline else [])
            sides = []
            for name, checkout in checkouts:
                port = free_port()
                root = project(checkout, folder / f"{name}-{workers}", backend, database, workers, port, rebuild=False)
                log = folder / f"{name}-{workers}.log"
                env = python_env(checkout / "src", hook, VARNOLT_ROOT=str(root), BENCH_CONNECT_LOG=str(log))
                if name == "base" and args.baseline_uvicorn == "plain":
                    env["PYTHONPATH"] = os.pathsep.join([str(plain), env["PYTHONPATH"]])
                sides.append(Side(name, [sys.executable, str(checkout / "examples" / "start.py")], env, root, port,
                                  "/openapi.json", log, workers))
            port = free_port()
            log = folder / f"peer-{workers}.log"
            env = python_env(REPO / "src", hook, PEER_AUTH_URL=auth_url, PEER_MAIN_URL=main_url, PEER_SECRET=secret,
                             PEER_MODEL=str(first / "config" / "casbin" / "model.conf"), BENCH_CONNECT_LOG=str(log),
                             PEER_POOL=pools)
            peer = Side("peer", [sys.executable, "-m", "uvicorn", "service_peer:app", "--app-dir", str(HERE),
                                 "--host", "127.0.0.1", "--port", str(port), "--workers", str(workers),
                                 "--log-level", "warning"], env, folder, port, "/floor", log, workers)
            sides.insert(1, peer)

            script = folder / f"query-{workers}.lua"
            token = check_same_rows(sides)
            script.write_text(f'wrk.method = "POST"\nwrk.body = [[{QUERY}]]\n'
                              'wrk.headers["Content-Type"] = "application/json"\n'
                              f'wrk.headers["Authorization"] = "Bearer {token}"\n')
            for connections in args.connections:
                for side in sides:
                    side.runs = []
                times = harness.interleave(sides, args.rounds, 0,
                                           lambda side: side.sample(connections, args.duration, str(script)))
                case = f"{backend}, {workers} worker{'s' * (workers > 1)}, {connections} conn: page query"
                print(f"{case}\n  " + "\n  ".join(side.summary() for side in sides), flush=True)
                rows.append(harness.row_from(case, times[:2], note=sides[0].summary().removeprefix("ours ")))
                if baseline:
                    rows.append(harness.row_from(case + " vs base", [times[0], times[2]],
                                                 note=sides[2].summary()))
    return rows


def pool_sizes(root, database):
    """The pool keys of the example's data source, handed to the peer as "key=value,..."."""
    import yaml

    dev = yaml.safe_load((root / "config" / "dev.yaml").read_text(encoding="utf-8"))
    entry = dev["x-postgresql" if database else "x-sqlite"][-1]
    return ",".join(f"{key}={value}" for key, value in entry.items() if key.startswith("pool_") or key == "max_overflow")


def check_same_rows(sides):
    """Logs in on our side and checks every side answers the same page."""
    ours = sides[0]
    with ours.serving():
        reply = httpx.post(ours.url + "/auth/token", data={"username": "bench", "password": BENCH_PASSWORD})
        token = reply.json()["data"]["token"]
        headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        first = httpx.post(ours.url + "/v1/nb_note/query", headers=headers, content=QUERY)
    answers = [first]
    for side in sides[1:]:
        with side.serving():
            answers.append(httpx.post(side.url + "/v1/nb_note/query", headers=headers, content=QUERY))
    assert [a.status_code for a in answers] == [200] * len(answers), [a.text[:500] for a in answers]
    data = [a.json()["data"] for a in answers]
    assert data[0]["total"] == ROWS // 2 and len(data[0]["rows"]) == 20, data[0]
    assert all(d == data[0] for d in data), ("the sides answer different pages", [str(d)[:600] for d in data])
    return token


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--backends", default="sqlite,postgresql")
    parser.add_argument("--connections", default="1,32")
    parser.add_argument("--workers", default="1,4")
    parser.add_argument("--baseline", type=Path, help="a checkout (built in place) whose example is also measured")
    parser.add_argument("--baseline-uvicorn", choices=("plain", "standard"), default="plain",
                        help="the baseline without (plain) or with uvloop and httptools")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        print("bench_service: wrk is not installed (not on the PATH); the load test is skipped.")
        harness.report([harness.skipped("page query under load", "skipped: wrk not installed")])
        return 0
    if args.quick or harness.QUICK:
        args.duration, args.rounds = 1, 2
    args.connections = [int(c) for c in args.connections.split(",")]
    args.workers = [int(w) for w in args.workers.split(",")]
    baseline = args.baseline.resolve() if args.baseline else None
    rows = []
    for backend in args.backends.split(","):
        rows += bench_backend(backend, args, baseline)
    harness.report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
