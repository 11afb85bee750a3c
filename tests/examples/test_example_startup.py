"""A start of the example that cannot succeed ends with a non-zero exit and one line that
says why: a data source that can't be reached (down, or hung past the connect timeout the
example sets), with one worker or several, an error in the configuration or in building the
application, and a production start that the database refuses (tables missing, an
administrator with the example's password)."""

from __future__ import annotations

import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
from contextlib import closing
from pathlib import Path

import pytest

import bcrypt
import httpx
import psycopg

from service_scenario import PG_DSN, pg_database
from support import TcpProxy, free_port
from test_example_service import edit, prepare_root, serve

STARTUP_FAILURE = 3  # uvicorn's exit status for workers that failed to start


def start(root: Path, timeout: float = 90):
    """Runs the copy's run.sh to its end: (exit status, output, seconds taken)."""
    env = dict(os.environ)
    env.update(VARNOLT_PYTHON=sys.executable, VARNOLT_ROOT=str(root),
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="utf-8")
    env.pop("VARNOLT_CONFIG_DIR", None)
    started = time.monotonic()
    proc = subprocess.run([str(root / "run.sh")], env=env, cwd=root, capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout)
    return proc.returncode, proc.stdout + proc.stderr, time.monotonic() - started


def on_postgresql(root: Path, db_port: int, workers: int = 1) -> Path:
    """A copy on PostgreSQL at 127.0.0.1:`db_port`, with a password in its URLs, at INFO."""
    prepare_root(root, free_port(), workers=workers, pg="varnolt_unreached")
    edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: INFO"))
    dev = root / "config" / "dev.yaml"
    dev.write_text(dev.read_text(encoding="utf-8").replace(
        "postgres@127.0.0.1:5432", f"postgres:pw-start-secret@127.0.0.1:{db_port}"), encoding="utf-8")
    return root


def failure_lines(output: str) -> list[str]:
    return [line for line in output.splitlines() if "无法连接" in line]


def refused_line(port: int) -> re.Pattern:
    # the event loop words the refusal: asyncio's own, or uvloop's (uvicorn[standard])
    return re.compile(re.escape(f"Ambervale:ERROR  : ❌ 数据源 Auth (127.0.0.1:{port}) 无法连接: ConnectionRefusedError: "
                                "[Errno 111] ") + f"(Connect call failed \\('127\\.0\\.0\\.1', {port}\\)|Connection refused) ❌")


@pytest.mark.parametrize("workers", [1, 4])
def test_a_database_that_is_down(tmp_path, workers):
    port = free_port()  # nothing listens there
    code, output, _ = start(on_postgresql(tmp_path / "project", port, workers))
    assert code == STARTUP_FAILURE, output
    lines = failure_lines(output)
    # said once: by the one process that does the start-up work
    assert len(lines) == 1 and refused_line(port).fullmatch(lines[0]), output
    assert "Traceback" not in output and "pw-start-secret" not in output


def test_the_readme_order_example_first_then_the_tests(tmp_path):
    # The README's two commands on one environment: the example served and stopped, then a
    # start-up test; the environment the example runs in is the one the tests run in.
    import tomllib

    project = tomllib.loads((Path(__file__).resolve().parents[2] / "pyproject.toml").read_text(encoding="utf-8"))
    extras = project["project"]["optional-dependencies"]
    assert set(extras["example"]) <= set(extras["test"])
    port = free_port()
    root = prepare_root(tmp_path / "served", port)
    with serve(root, port):
        pass
    down = free_port()
    code, output, _ = start(on_postgresql(tmp_path / "project", down))
    assert code == STARTUP_FAILURE and any(refused_line(down).fullmatch(line) for line in failure_lines(output)), output


def test_a_database_that_hangs_ends_within_the_connect_timeout(tmp_path):
    port = free_port()
    proxy = TcpProxy(port)
    proxy.stall()  # accepts the connection, never answers
    try:
        code, output, seconds = start(on_postgresql(tmp_path / "project", port))
    finally:
        proxy.stop()
    assert code == STARTUP_FAILURE, output
    assert failure_lines(output) == [f"Ambervale:ERROR  : ❌ 数据源 Auth (127.0.0.1:{port}) 无法连接: TimeoutError ❌"]
    assert "Traceback" not in output
    assert 5 <= seconds < 5 + 10  # the example's connect timeout ended it, not the stall


def test_a_sqlite_file_that_cannot_be_opened(tmp_path):
    root = prepare_root(tmp_path / "project", free_port())
    edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: INFO"))
    edit(root / "config" / "dev.yaml", (" url: sqlite:///main.db", " url: sqlite:///missing/main.db"),
         ("sqlite+aiosqlite:///main.db", "sqlite+aiosqlite:///missing/main.db"))
    code, output, _ = start(root)
    assert code == STARTUP_FAILURE, output
    assert failure_lines(output) == [
        f"Ambervale:ERROR  : ❌ 数据源 Main ({root / 'missing' / 'main.db'}) 无法连接: OperationalError: "
        "unable to open database file ❌"]
    assert "Traceback" not in output


@pytest.mark.parametrize("change, line", [
    # production with the signing key the example ships
    (("base.yaml", "model: dev", "model: prod"),
     "secrets/prod.yaml: Ambervale.auth.token_jwt_secret_key: The signing key is a placeholder shipped with the "
     "example; production needs a random key of its own, at least 32 bytes"),
    # the administrator's password left empty in the secrets file, and in the base layer
    (("secrets/dev.yaml", "default_admin_password: dev-placeholder-admin-password", "default_admin_password:"),
     "base.yaml, secrets/dev.yaml: Ambervale.auth.default_admin_password: 暂不支持yaml的 NoneType、NoneType 合并"),
])
def test_a_configuration_error(tmp_path, change, line):
    root = prepare_root(tmp_path / "project", free_port())
    name, old, new = change
    edit(root / "config" / name, (old, new))
    if name.startswith("secrets/"):
        edit(root / "config" / "base.yaml", ("    token_jwt_expire_minutes: 30",
                                             "    token_jwt_expire_minutes: 30\n    default_admin_password:"))
    code, output, _ = start(root)
    assert code == 1, output
    assert output == f"ERROR:root:Failed to load config: {line}\n"


def error_lines(output: str) -> list[str]:
    """The service's error lines of a run (not the server's own "Application startup failed"),
    without the logger's prefix and its decoration (development frames a line in ❌,
    production puts [ERROR] in front)."""
    lines = []
    for line in output.splitlines():
        if line.startswith(("Ambervale:ERROR", "ERROR:root")):
            text = line.split(": ", 1)[1] if line.startswith("Ambervale:") else line
            lines.append(text.removeprefix("[ERROR] ").removeprefix("❌ ").removesuffix(" ❌"))
    return lines


def on_sqlite(root: Path, workers: int) -> Path:
    prepare_root(root, free_port(), workers=workers)
    edit(root / "config" / "base.yaml", ("logging_level: DEBUG", "logging_level: INFO"))
    return root


def broken_router(root: Path) -> str:
    edit(root / "config" / "base.yaml", ("    - name: notebook ", "    - name: notebok "))
    return ("base.yaml: Ambervale.routers[name=notebok].name: notebok: "
            "ModuleNotFoundError: No module named 'notebok'")


def unknown_driver(root: Path) -> str:
    edit(root / "config" / "dev.yaml", ("async_url: sqlite+aiosqlite:///main.db",
                                        "async_url: postgresql+nodrv://app:pw-build-secret@127.0.0.1/x"))
    return ("dev.yaml: Ambervale.storage.database[name=Main].async_url: "
            "postgresql+nodrv://app:***@127.0.0.1/x: NoSuchModuleError: "
            "Can't load plugin: sqlalchemy.dialects:postgresql.nodrv")


def port_not_a_number(root: Path) -> str:
    edit(root / "config" / "dev.yaml", (" url: sqlite:///auth.db", " url: postgresql+psycopg://app:pw-build-secret@h:abc/x"))
    return ("dev.yaml: Ambervale.storage.database[name=Auth].url: "
            "postgresql+psycopg://app:***@h:abc/x: ValueError: invalid literal for int() with base 10: 'abc'")


def no_policy_model(root: Path) -> str:
    (root / "config" / "casbin" / "model.conf").unlink()
    return (f"casbin/model.conf: {root / 'config' / 'casbin' / 'model.conf'}: "
            "the policy model file is missing from the configuration directory")


def source_not_configured(root: Path) -> str:
    dev = root / "config" / "dev.yaml"
    edit(dev, ("  - name: Main\n    enabled: true\n    url: sqlite:///main.db",
               "  - name: Main\n    enabled: false\n    url: sqlite:///main.db"))
    return ("base.yaml: Ambervale.routers[name=notebook].name: notebook: router "
            "notebook.controller_table.nb_note.NbNote_Router uses the data source 'Main', which "
            "Ambervale.storage.database does not configure (or has disabled)")


AUTH_NEEDED = "the data source Auth holds the accounts and the policy table; the service can't start without it"


def auth_missing(root: Path) -> str:
    dev = root / "config" / "dev.yaml"
    text = dev.read_text(encoding="utf-8")
    start = text.index("x-sqlite: &sqlite\n") + len("x-sqlite: &sqlite\n")
    dev.write_text(text[:start] + text[text.index("  - name: Main", start):], encoding="utf-8")
    return f"dev.yaml: Ambervale.storage.database[name=Auth]: missing: {AUTH_NEEDED}"


def auth_disabled(root: Path) -> str:
    edit(root / "config" / "dev.yaml", ("  - name: Auth\n    enabled: true\n    url: sqlite:///auth.db",
                                        "  - name: Auth\n    enabled: false\n    url: sqlite:///auth.db"))
    return f"dev.yaml: Ambervale.storage.database[name=Auth].enabled: false: {AUTH_NEEDED}"


def listening_line(root: Path, host: str, why: str) -> str:
    port = re.search(r"port: (\d+)", (root / "config" / "base.yaml").read_text(encoding="utf-8")).group(1)
    return (f"base.yaml: Ambervale.webapp.host: {host}, base.yaml: Ambervale.webapp.port: {port}: "
            f"can't listen there: {why}")


def host_not_here(root: Path) -> str:
    edit(root / "config" / "base.yaml", ("host: 127.0.0.1", "host: 192.0.2.7"))  # TEST-NET-1: on no machine
    return listening_line(root, "192.0.2.7", "[Errno 99] Cannot assign requested address: "
                                             "no network interface of this machine has that address")


@pytest.mark.parametrize("workers", [1, 4])
@pytest.mark.parametrize("mistake", [broken_router, unknown_driver, port_not_a_number,
                                     no_policy_model, source_not_configured,
                                     auth_missing, auth_disabled, host_not_here])
def test_a_mistake_in_building_the_application_is_one_line(tmp_path, workers, mistake):
    root = on_sqlite(tmp_path / "project", workers)
    line = mistake(root)
    code, output, seconds = start(root, timeout=60)
    assert code == 1, output
    assert error_lines(output) == [line], output
    assert "Traceback" not in output and "pw-build-secret" not in output
    assert "Started server process" not in output  # stopped before any worker
    assert seconds < 20


def tables(path: Path) -> list[str]:
    if not path.exists():
        return []
    with closing(sqlite3.connect(path)) as conn:
        return [name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]


def rows(path: Path, table: str) -> list[tuple]:
    with closing(sqlite3.connect(path)) as conn:
        return conn.execute(f"SELECT * FROM {table} ORDER BY 1").fetchall()


@pytest.mark.parametrize("workers", [1, 4])
def test_an_address_in_use_stops_the_start_before_any_work(tmp_path, workers):
    root = on_sqlite(tmp_path / "project", workers)
    port = int(re.search(r"port: (\d+)", (root / "config" / "base.yaml").read_text(encoding="utf-8")).group(1))
    in_use = listening_line(root, "127.0.0.1", "[Errno 98] Address already in use: another program (or another "
                                               "start of this service) listens there")

    def refused() -> None:
        with socket.create_server(("127.0.0.1", port)):  # another program listens there
            code, output, seconds = start(root, timeout=60)
        assert code == 1, output
        assert error_lines(output) == [in_use], output
        assert "Traceback" not in output and "Started server process" not in output
        assert seconds < 20

    # a fresh project: nothing is made, not even a database file or a storage folder
    refused()
    assert tables(root / "auth.db") == tables(root / "main.db") == [] and not (root / "storage").exists()

    # the address free, the same project serves (and its start-up work makes the tables,
    # the administrator and the policy)
    with serve(root, port, timeout=60) as server:
        login = httpx.post(server["base"] + "/auth/token",
                           data={"username": "admin", "password": "dev-placeholder-admin-password"})
    assert login.status_code == 200, server["output"]
    assert "auth_rule" in tables(root / "auth.db") and "nb_note" in tables(root / "main.db")

    # an existing database: a role link added by hand, which the development start's
    # policy rebuild would drop, and the accounts, stay as they are
    with closing(sqlite3.connect(root / "auth.db")) as conn, conn:
        conn.execute("INSERT INTO auth_rule (ptype, v0, v1) VALUES ('g', 'user::by-hand', 'role::admin')")
    before = {table: rows(root / "auth.db", table) for table in ("auth_rule", "auth_user")}
    refused()
    assert {table: rows(root / "auth.db", table) for table in before} == before
    assert ("g", "user::by-hand", "role::admin") in [row[1:4] for row in before["auth_rule"]]


def on_production(root: Path, database: str, workers: int = 1) -> Path:
    """A copy in production mode on the local PostgreSQL database `database`, with a signing
    key of its own."""
    prepare_root(root, free_port(), workers=workers)
    edit(root / "config" / "base.yaml", ("model: dev", "model: prod"), ("logging_level: DEBUG", "logging_level: INFO"))
    prod = root / "config" / "prod.yaml"
    prod.write_text(prod.read_text(encoding="utf-8").replace(
        "varnolt@db.example.internal:5432/varnolt", f"postgres@127.0.0.1:5432/{database}").replace(
        "host: 0.0.0.0", "host: 127.0.0.1").replace("workers: 4", f"workers: {workers}"), encoding="utf-8")
    (root / "config" / "secrets" / "prod.yaml").write_text(
        "Ambervale: {auth: {token_jwt_secret_key: start-tests-own-key-0123456789-abcdefghij}}\n", encoding="utf-8")
    return root


@pytest.mark.parametrize("workers", [1, 4])
def test_production_on_a_database_without_the_tables(tmp_path, workers):
    with pg_database("vx_prod_empty") as database:
        code, output, _ = start(on_production(tmp_path / "project", database, workers))
    assert code == STARTUP_FAILURE, output
    [line] = error_lines(output)
    assert line.startswith("the database lacks the tables ")
    for table in ("auth_user (Auth)", "auth_rule (Auth)", "t_choice_schema (Auth)", "nb_note (Main)"):
        assert table in line
    assert line.endswith("; production creates no tables: start the service once in development mode "
                         "(environment.model: dev) on these data sources, which creates them")
    assert "Traceback" not in output and "does not exist" not in output


def test_production_refuses_the_administrator_password_the_example_ships(tmp_path):
    with pg_database("vx_prod_admin") as database:
        # the development start creates the tables and `admin` with the example's password
        port = free_port()
        served = prepare_root(tmp_path / "dev", port, pg=database)
        with serve(served, port) as server:
            pass
        assert "accepts a password the example ships" in server["output"]
        root = on_production(tmp_path / "project", database, workers=4)
        code, output, _ = start(root)
        assert code == STARTUP_FAILURE, output
        assert error_lines(output) == [
            "base.yaml: Ambervale.auth.default_admin_users: admin: the account admin "
            "(auth.default_admin_users) accepts a password the example ships; give it a password of its own "
            "before a production start"], output
        # the configured initial password, when it is the example's, is refused as such
        (root / "config" / "secrets" / "prod.yaml").write_text(
            "Ambervale: {auth: {token_jwt_secret_key: start-tests-own-key-0123456789-abcdefghij,\n"
            "                   default_admin_password: dev-placeholder-admin-password}}\n", encoding="utf-8")
        code, output, _ = start(root)
        assert code == STARTUP_FAILURE, output
        assert error_lines(output) == [
            "secrets/prod.yaml: Ambervale.auth.default_admin_password: is a password the "
            "example ships; production needs a password of its own"], output

        # the administrator given a password of its own: production serves, and says once,
        # with 4 workers, that it listens on every interface and where that is set
        (root / "config" / "secrets" / "prod.yaml").write_text(
            "Ambervale: {auth: {token_jwt_secret_key: start-tests-own-key-0123456789-abcdefghij}}\n", encoding="utf-8")
        edit(root / "config" / "prod.yaml", ("host: 127.0.0.1", "host: 0.0.0.0"))
        hashed = bcrypt.hashpw(b"an-own-admin-password", bcrypt.gensalt(4)).decode()
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}")) as conn:
            conn.execute("UPDATE auth_user SET pass_word = %s WHERE user_name = 'admin'", (hashed,))
        port = int(re.search(r"port: (\d+)", (root / "config" / "base.yaml").read_text(encoding="utf-8")).group(1))
        with serve(root, port) as server:
            login = httpx.post(server["base"] + "/auth/token",
                               data={"username": "admin", "password": "an-own-admin-password"})
        assert login.status_code == 200, login.text
        assert server["output"].count(
            "Production environment is listening on every interface: webapp.host '0.0.0.0' (set in prod.yaml)") == 1
        assert error_lines(server["output"]) == []


def test_production_without_the_administrators_account(tmp_path):
    with pg_database("vx_prod_no_admin") as database:
        # the development start creates the tables, `admin` and its role links; then the
        # account is removed, its links stay in the stored policy
        port = free_port()
        with serve(prepare_root(tmp_path / "dev", port, pg=database), port):
            pass
        dsn = PG_DSN.replace("dbname=test", f"dbname={database}")
        with psycopg.connect(dsn) as conn:
            conn.execute("DELETE FROM auth_user WHERE user_name = 'admin'")
        root = on_production(tmp_path / "project", database, workers=4)
        port = int(re.search(r"port: (\d+)", (root / "config" / "base.yaml").read_text(encoding="utf-8")).group(1))
        with serve(root, port) as server:
            taken = httpx.post(server["base"] + "/auth/register",
                               json={"user_name": "admin", "pass_word": "a-strangers-password"})
        # production serves, says once (with 4 workers) which administrator has no account
        # and where it is configured, and nobody can take the name meanwhile
        line = ("base.yaml: Ambervale.auth.default_admin_users: admin: no such account (production creates "
                "none; registration refuses the name): create it by starting once in development mode on "
                "this database")
        assert server["output"].count(line) == 1, server["output"]
        assert error_lines(server["output"]) == []
        assert (taken.status_code, taken.json()["message"], taken.json()["error"]) == (
            500, "注册失败！", "用户名'admin'已被占用")
        with psycopg.connect(dsn) as conn:
            assert conn.execute("SELECT count(*) FROM auth_user WHERE user_name = 'admin'").fetchone() == (0,)


def test_workers_that_fail_to_build_end_the_service(tmp_path):
    # A package that imports in the process that starts the workers but not in the workers
    # (what a missing file or module of their own would do): the service stops after one
    # round of workers, with status 1, instead of starting them again and again.
    root = on_sqlite(tmp_path / "project", 4)
    (root / "flaky").mkdir()
    (root / "flaky" / "__init__.py").write_text(
        "import os\n"
        "from varnolt_core.auth.secure_router import SecureRouter\n"
        "if os.environ.get('VARNOLT_SERVICE_START'):\n"
        "    raise RuntimeError('only in the workers')\n"
        "Flaky_Router = SecureRouter(prefix='/flaky', db_config_name='Main')\n", encoding="utf-8")
    edit(root / "config" / "base.yaml", ("    - name: notebook ", "    - name: flaky "))
    code, output, seconds = start(root, timeout=60)
    assert code == 1, output
    lines = error_lines(output)
    line = "base.yaml: Ambervale.routers[name=flaky].name: flaky: RuntimeError: only in the workers"
    assert line in lines and set(lines) <= {line} and lines.count(line) <= 4, output
    assert output.count("Started server process") <= 4 and "Traceback" not in output
    assert seconds < 30
