"""What a start of the example says about its settings, on a copy of the example: a key the
settings don't know once per start whatever the number of workers, and the file and key of
its start-up warnings and errors. Also the copy itself: the example as the checkout ships
it, whatever the README had an operator change."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

import support
from support import copy_example, free_port
from test_example_service import edit, prepare_root, serve
from test_example_startup import error_lines, on_sqlite, start


def warnings(output: str) -> list[str]:
    """The warning lines of a run, without the logger's prefix and development's frame."""
    lines = []
    for line in output.splitlines():
        if line.startswith("Ambervale:WARNING: "):
            lines.append(line.removeprefix("Ambervale:WARNING: ").removeprefix("❗").removesuffix(" ❗"))
        elif line.startswith("WARNING:root:"):
            lines.append(line.removeprefix("WARNING:root:"))
    return lines


def test_an_unknown_key_is_said_once_by_a_start_of_four_workers(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "project", port, workers=4)
    edit(root / "config" / "dev.yaml", ("  auth:\n    rebuild_auth_rule: true", "  auth:\n    rebuild_auth_rules: true"))
    with serve(root, port) as server:
        pass
    output = server["output"]
    assert output.count("Application startup complete.") == 4, output
    assert [line for line in warnings(output) if "unknown setting" in line] == [
        "dev.yaml: Ambervale.auth.rebuild_auth_rules: unknown setting, ignored; did you mean rebuild_auth_rule?"]


SIGNING_KEY = ("secrets/dev.yaml: Ambervale.auth.token_jwt_secret_key is a placeholder shipped with the example: "
               "production start-up refuses it")
SHIPPED = "the account admin (auth.default_admin_users) accepts a password the example ships: production start-up " \
          "refuses it"


def test_development_warnings_name_the_file_and_the_key(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "project", port)
    with serve(root, port) as first:
        pass
    with serve(root, port) as second:
        pass
    created, existing = warnings(first["output"]), warnings(second["output"])
    # the account made with the configured password: that setting; an account found: its entry
    assert created == [SIGNING_KEY, f"secrets/dev.yaml: Ambervale.auth.default_admin_password: {SHIPPED}"]
    assert existing == [SIGNING_KEY, f"base.yaml: Ambervale.auth.default_admin_users: {SHIPPED}"]


@pytest.mark.parametrize("workers", [1, 4])
def test_a_storage_folder_blocked_by_a_file_is_one_line(tmp_path, workers):
    root = on_sqlite(tmp_path / "project", workers)
    (root / "storage").write_text("not a folder", encoding="utf-8")
    code, output, _ = start(root, timeout=60)
    assert code == 1, output
    assert error_lines(output) == [
        f"base.yaml: Ambervale.storage.disk[name=upload].path: storage/upload: NotADirectoryError: [Errno 20] "
        f"Not a directory: '{root / 'storage' / 'upload'}'"], output
    assert "Traceback" not in output and "Started server process" not in output


# ---------------------------------------------------------------------------------------
# The copy of the example
# ---------------------------------------------------------------------------------------

def git(repo: Path, *args: str) -> None:
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True,
                   capture_output=True)


@pytest.fixture
def checkout(tmp_path, monkeypatch):
    """A scratch checkout whose example folder is committed and then changed as the README
    has an operator change it; the copy helper pointed at it."""
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path / "checkout"
    copy_example(repo / "examples")
    git(repo, "init", "-q")
    git(repo, "add", "examples")
    git(repo, "commit", "-q", "-m", "example")
    monkeypatch.setattr(support, "REPO", repo)
    monkeypatch.setattr(support, "EXAMPLE_DIR", repo / "examples")
    return repo


def operate(examples: Path) -> None:
    """The README's changes: the port, the workers, the generated package listed and
    written, the PostgreSQL alias; and what a run leaves behind."""
    edit(examples / "config" / "base.yaml", ("port: 8000", "port: 8123"), ("workers: 1", "workers: 4"),
         ("    - name: notebook          # the example's own package (examples/notebook)\n      enabled: true\n",
          "    - name: notebook          # the example's own package (examples/notebook)\n      enabled: true\n"
          "    - name: demo\n      enabled: true\n"))
    edit(examples / "config" / "dev.yaml", ("database: *sqlite", "database: *postgresql"))
    (examples / "generated" / "demo").mkdir(parents=True)
    (examples / "generated" / "demo" / "__init__.py").write_text("", encoding="utf-8")
    (examples / "main.db").write_bytes(b"")
    (examples / "config" / "environment.yaml").write_text("{}\n", encoding="utf-8")
    (examples / "storage" / "upload").mkdir(parents=True)


def files(root: Path) -> dict[str, bytes]:
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def test_the_copy_is_the_example_as_committed_after_the_readme_changes(tmp_path, checkout):
    pristine = files(checkout / "examples")
    operate(checkout / "examples")
    # a change to the example's code that is not committed yet is tested as it is
    start_py = checkout / "examples" / "start.py"
    start_py.write_text(start_py.read_text(encoding="utf-8") + "# changed\n", encoding="utf-8")
    copied = files(copy_example(tmp_path / "copy"))
    assert copied == {**pristine, "start.py": start_py.read_bytes()}
    assert (tmp_path / "copy" / "run.sh").stat().st_mode & 0o111


def test_outside_a_checkout_the_working_folder_is_copied_without_what_runs_leave(tmp_path, checkout, monkeypatch):
    names = set(files(checkout / "examples"))
    operate(checkout / "examples")
    monkeypatch.setattr(support, "_git", lambda *args, **kwargs: None)
    copied = files(copy_example(tmp_path / "copy"))
    # no databases, dump, storage or generated packages; the configuration as it is
    assert set(copied) == names
    assert b"port: 8123" in copied["config/base.yaml"]
