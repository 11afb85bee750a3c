"""Helpers for tests that need a configuration of their own.

The configuration is loaded once per process, so a scenario with another configuration
runs its code in a fresh interpreter::

    from support import run_snippet

    def test_prod_warning(tmp_path):
        result = run_snippet("import varnolt_core.config.host_config",
                             config={"base.yaml": BASE, "prod.yaml": "", ...},
                             tmp_path=tmp_path)
        assert result.returncode == 0, result.stderr
"""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path
from typing import Mapping, Optional

SHARED_CONFIG_DIR = Path(__file__).resolve().parent / "config"
REPO = Path(__file__).resolve().parents[1]
EXAMPLE_DIR = REPO / "examples"
# what the example writes while it runs, and what its README has the operator write
EXAMPLE_PRODUCTS = ("__pycache__", "*.db", "*.db.lock", "environment.yaml", "generated", "storage")


def write_config(config_dir: Path, config: Mapping[str, str]) -> Path:
    """Writes ``config`` (file name relative to ``config_dir`` -> YAML text) as UTF-8."""
    config_dir.mkdir(parents=True, exist_ok=True)
    for name, text in config.items():
        path = config_dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text), encoding="utf-8")
    return config_dir


def run_snippet(
    code: str,
    config: Optional[Mapping[str, str]] = None,
    env: Optional[Mapping[str, Optional[str]]] = None,
    tmp_path: Optional[Path] = None,
    timeout: float = 120,
) -> subprocess.CompletedProcess:
    """Runs ``python -c code`` in a fresh interpreter with its own configuration.

    - ``tmp_path`` becomes the project root (VARNOLT_ROOT) and the working directory; a
      new temporary directory when not given.
    - ``config`` is written into ``<tmp_path>/config`` (VARNOLT_CONFIG_DIR); when it is
      None the shared test configuration (tests/config) is copied there instead.
    - The interpreter is this one, with this process's ``sys.path`` as PYTHONPATH.
    - ``env`` entries override the environment last; a None value removes the variable.

    ``code`` is dedented first. Output is captured as UTF-8 text; nothing is checked.
    """
    root = Path(tmp_path) if tmp_path is not None else Path(tempfile.mkdtemp(prefix="varnolt-snippet-"))
    root.mkdir(parents=True, exist_ok=True)
    config_dir = root / "config"
    if config is None:
        shutil.copytree(SHARED_CONFIG_DIR, config_dir, dirs_exist_ok=True)
    else:
        write_config(config_dir, config)

    child_env = dict(os.environ)
    child_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    child_env["PYTHONIOENCODING"] = "utf-8"
    child_env["VARNOLT_ROOT"] = str(root)
    child_env["VARNOLT_CONFIG_DIR"] = str(config_dir)
    for key, value in (env or {}).items():
        if value is None:
            child_env.pop(key, None)
        else:
            child_env[key] = value

    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        cwd=root,
        env=child_env,
        capture_output=True,
        encoding="utf-8",
        timeout=timeout,
    )


def account_claims(row) -> dict:
    """The claims that tie a token to the stored account `row`, as a login writes them: its
    id, and its creation time in whole microseconds since the epoch (of UTC when it has a
    zone)."""
    from datetime import datetime, timedelta, timezone

    created = row.create_at
    if created is not None:
        created = (created - datetime(1970, 1, 1, tzinfo=timezone.utc if created.tzinfo else None)) // timedelta(
            microseconds=1)
    return {"user_id": row.user_id, "created": created}


def account_token(name: str, expires_delta=None, **claims) -> str:
    """A token for the account `name` of the "Auth" data source (read on a connection of its
    own) as a login issues it, with `claims` added or replacing its own; a name without an
    account gets claims that name no account."""
    from sqlmodel import Session, select

    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.session_service import SessionService

    with Session(SessionService.get_auth_engine()) as session:
        row = session.exec(select(AuthUser).where(AuthUser.user_name == name)).first()
        own = account_claims(row) if row is not None else {"user_id": 0, "created": None}
    return IdentityService.token_encode({"sub": name, **own, **claims}, expires_delta)


def cond(field: str, op: str, val, type_: str = "AND") -> dict:
    """The body of a query request with one condition: ``type_`` over ``field op val``."""
    return {"type": type_, "conditions": [{"field": field, "op": op, "val": val}]}


def free_port() -> int:
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TcpProxy:
    """Forwards 127.0.0.1:``port`` to ``upstream`` until stopped; stopping drops every
    connection, so a database behind it goes away as in an outage (start a new proxy on
    the same port to bring it back). ``stall()`` holds every byte in both directions,
    on open and new connections alike, without closing anything: the database hangs
    until ``resume()``."""

    def __init__(self, port: int, upstream=("127.0.0.1", 5432)):
        self.upstream = upstream
        self.listener = socket.create_server(("127.0.0.1", port))
        self.sockets = []
        self.flowing = threading.Event()
        self.flowing.set()
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self):
        self.flowing.clear()

    def resume(self):
        self.flowing.set()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.upstream)
            self.sockets += [client, upstream]
            for a, b in ((client, upstream), (upstream, client)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    def _pipe(self, a, b):
        try:
            while data := a.recv(65536):
                self.flowing.wait()
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def stop(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept()
        self.listener.close()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        self.flowing.set()  # held data meets closed sockets: the pipes end


def _git(*args: str, stdin: Optional[bytes] = None) -> Optional[bytes]:
    """The output of a git command in the checkout; None when there is no checkout (an
    exported tree) or no git."""
    try:
        done = subprocess.run(["git", "-C", str(REPO), *args], input=stdin, capture_output=True, timeout=60)
    except OSError:
        return None
    return done.stdout if done.returncode == 0 else None


def copy_example(destination: Path) -> Path:
    """A copy of the example folder (``examples/``) at ``destination``, as the checkout ships
    it, whatever an operator did to the working folder by the README: the files git tracks
    there, the configuration (``config/``) as committed (staged, that is: the index), the
    rest as in the working tree; no databases, storage, dump or generated packages. Outside a
    git checkout: the working folder without what the example writes while it runs."""
    listed = _git("ls-files", "-z", "--", "examples")
    tracked = [name for name in (listed or b"").decode("utf-8", "surrogateescape").split("\0") if name]
    config = [name for name in tracked if name.startswith("examples/config/")]
    if not config:
        shutil.copytree(EXAMPLE_DIR, destination, ignore=shutil.ignore_patterns(*EXAMPLE_PRODUCTS))
        return destination
    destination.mkdir(parents=True, exist_ok=True)
    for name in tracked:
        source = REPO / name
        if name in config or not source.is_file():
            continue
        target = destination / Path(name).relative_to("examples")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    with tempfile.TemporaryDirectory(prefix="varnolt-example-config-") as staged:
        written = _git("checkout-index", f"--prefix={staged}/", "-z", "--stdin",
                       stdin="\0".join(config).encode("utf-8", "surrogateescape"))
        assert written is not None, "git checkout-index of the example's configuration"
        shutil.copytree(Path(staged) / "examples" / "config", destination / "config", dirs_exist_ok=True)
    return destination
