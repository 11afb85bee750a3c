"""A start of the example that cannot succeed ends with a non-zero exit and one line that
says why: a data source that can't be reached (down, or hung past the connect timeout the
example sets), with one worker or several, or an error in the configuration."""

from __future__ import annotations

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from support import TcpProxy, free_port
from test_example_service import edit, prepare_root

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


@pytest.mark.parametrize("workers", [1, 4])
def test_a_database_that_is_down(tmp_path, workers):
    port = free_port()  # nothing listens there
    code, output, _ = start(on_postgresql(tmp_path / "project", port, workers))
    assert code == STARTUP_FAILURE, output
    lines = failure_lines(output)
    expected = (f"Ambervale:ERROR  : ❌ 数据源 Auth (127.0.0.1:{port}) 无法连接: ConnectionRefusedError: "
                f"[Errno 111] Connect call failed ('127.0.0.1', {port}) ❌")
    # one line from each worker that tried before the server stopped
    assert 1 <= len(lines) <= workers and set(lines) == {expected}, output
    assert "Traceback" not in output and "pw-start-secret" not in output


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
