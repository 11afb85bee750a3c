"""examples/generate.py as the README runs it, on a copy of the example folder."""

from __future__ import annotations

import json
import os
import re
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

import psycopg
import pytest

from service_scenario import PG_DSN, pg_database
from support import TcpProxy, copy_example, free_port
from test_example_service import prepare_root, serve

REPO = Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"


@pytest.fixture
def example(tmp_path):
    """A copy of the example folder inside a checkout-like tree, its database holding a
    table and a view."""
    root = copy_example(tmp_path / "checkout" / "examples")
    with sqlite3.connect(root / "main.db") as connection:
        connection.executescript("CREATE TABLE t_item (id INTEGER PRIMARY KEY, name TEXT);"
                                 "CREATE VIEW v_item AS SELECT id, name FROM t_item;")
    return root


def script_env() -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="utf-8")
    # the script's own folder is the project root
    env.pop("VARNOLT_ROOT", None)
    env.pop("VARNOLT_CONFIG_DIR", None)
    return env


def generate(root: Path, *args: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "examples/generate.py", *args], cwd=root.parent, env=script_env(),
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


def test_readme_runs_it_with_the_venv_that_run_sh_creates():
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    assert "    .venv/bin/python examples/generate.py " in readme
    assert "python examples/generate.py" not in readme.replace(".venv/bin/python examples/generate.py", "")
    assert 'VENV=${VARNOLT_VENV:-$REPO/.venv}' in (EXAMPLES / "run.sh").read_text(encoding="utf-8")


def readme_generation_blocks() -> list[str]:
    """The README's generation flow: the command, the routers entry, the calls."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    marker = text.index("<!-- generate-flow")
    blocks = re.findall(r"```(\w+)\n(.*?)```", text[marker:], re.S)[:3]
    assert [kind for kind, _ in blocks] == ["sh", "yaml", "sh"]
    return [body for _, body in blocks]


def test_readme_generation_flow_against_the_served_example(tmp_path):
    port = free_port()
    root = prepare_root(tmp_path / "checkout" / "examples", port)
    command, routers, calls = readme_generation_blocks()
    with serve(root, port):
        pass  # the example has run once: its start-up made nb_note

    # from the top of the checkout, with this interpreter for the one in .venv
    assert command.startswith(".venv/bin/python ")
    result = subprocess.run(["bash", "-euo", "pipefail", "-c", command.replace(".venv/bin/python", sys.executable)],
                            cwd=root.parent, env=script_env(), capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stderr) == (0, ""), result.stderr
    package = root / "generated" / "demo" / "generate"
    assert result.stdout.splitlines() == [f"wrote {package / sub / 'nb_note.py'}"
                                          for sub in ("entity_table", "controller_table")]

    # the routers entry where the README puts it: its snippet is the section as shipped, and more
    base = root / "config" / "base.yaml"
    shipped = routers[:routers.index("    - name: demo")]
    assert shipped.startswith("  routers:\n") and base.read_text(encoding="utf-8").count(shipped) == 1
    base.write_text(base.read_text(encoding="utf-8").replace(shipped, routers), encoding="utf-8")

    assert "/v1/demo/nb_note/" in calls
    with serve(root, port) as server:
        flow = subprocess.run(["bash", "-euo", "pipefail", "-c", calls.replace("http://127.0.0.1:8000", server["base"])],
                              capture_output=True, text=True, timeout=60)
    assert flow.returncode == 0, flow.stderr + server["output"]
    updated, read, page = [json.loads(line) for line in flow.stdout.splitlines()]
    assert updated["code"] == 200, updated
    # the update named one field: the other kept its value
    assert {k: updated["data"][k] for k in ("title", "content", "create_by")} == {
        "title": "generated", "content": "changed", "create_by": "admin"}
    assert read["code"] == 200 and read["data"]["note_id"] == updated["data"]["note_id"]
    assert (read["data"]["title"], read["data"]["content"]) == ("generated", "changed")
    assert page["code"] == 200 and page["data"]["total"] == 1
    assert [(row["title"], row["content"]) for row in page["data"]["rows"]] == [("generated", "changed")]
    assert "Traceback" not in server["output"]


@pytest.mark.parametrize("args, written", [
    ((), ["entity_table/t_item.py", "controller_table/t_item.py", "entity_view/v_item.py", "controller_view/v_item.py"]),
    (("--table", "t_item"), ["entity_table/t_item.py", "controller_table/t_item.py"]),
    (("--view", "v_item"), ["entity_view/v_item.py", "controller_view/v_item.py"]),
])
def test_lists_the_modules_it_wrote(example, args, written):
    result = generate(example, *args)
    assert result.returncode == 0, result.stderr
    package = example / "generated" / "demo" / "generate"
    assert result.stdout.splitlines() == [f"wrote {package / path}" for path in written]
    assert all((package / path).is_file() for path in written)
    # neither the configuration's DEBUG lines nor the generator's progress
    assert result.stderr == ""


@pytest.mark.parametrize("args, message", [
    (("--engine", "Nope"), "unknown data source 'Nope' (storage.database holds ['Auth', 'Main'])"),
    (("--schema", "nope"), "unknown schema 'nope' in data source 'Main'"),
    (("--table", "t_nope"), "unknown table 't_nope' in the default schema of 'Main'"),
    (("--table", "v_item"), "unknown table 'v_item' in the default schema of 'Main'"),
    (("--view", "t_item"), "unknown view 't_item' in the default schema of 'Main'"),
    (("--table", "t_item", "--in-schema", "x\ny"), "unknown schema 'x\\ny' in data source 'Main'"),
])
def test_unknown_names_are_a_one_line_error(example, args, message):
    result = generate(example, *args)
    assert result.returncode == 2
    assert result.stderr.splitlines() == [f"generate.py: {message}"]
    assert result.stdout == ""
    assert not (example / "generated").exists()


REFUSED_TABLE = "cannot generate code for table {}: name 'x\"y' is not a valid Python identifier (or is a keyword)"
REFUSED_VIEW = "cannot generate code for view 'v-y': name 'v-y' is not a valid Python identifier (or is a keyword)"


@pytest.mark.parametrize("ddl, args, message", [
    ('CREATE TABLE "x""y" (id INTEGER PRIMARY KEY)', (), REFUSED_TABLE.format("'x\"y'")),
    ('CREATE TABLE "x""y" (id INTEGER PRIMARY KEY)', ("--schema", "main"), REFUSED_TABLE.format("'main.x\"y'")),
    ('CREATE TABLE "x""y" (id INTEGER PRIMARY KEY)', ("--table", 'x"y'), REFUSED_TABLE.format("'x\"y'")),
    ('CREATE VIEW "v-y" AS SELECT id FROM t_item', (), REFUSED_VIEW),
])
def test_a_refused_name_among_good_ones_is_a_one_line_error_before_anything_is_written(example, ddl, args,
                                                                                       message):
    with sqlite3.connect(example / "main.db") as connection:
        connection.execute(ddl)
    result = generate(example, *args)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr.splitlines() == [f"generate.py: {message}"]
    assert not (example / "generated").exists()


@pytest.mark.parametrize("args, said", [
    ((), "nothing generated: data source 'Main' holds no tables or views"),
    (("--schema", ""), "nothing generated: the default schema of 'Main' holds no tables or views"),
    (("--schema", "main"), "nothing generated: schema 'main' holds no tables or views"),
])
def test_an_empty_schema_is_said(example, args, said):
    (example / "main.db").unlink()
    sqlite3.connect(example / "main.db").close()
    result = generate(example, *args)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [said]


# ---------------------------------------------------------------------------------------
# Another project root (VARNOLT_ROOT): its configuration, its data sources
# ---------------------------------------------------------------------------------------

def other_root(example: Path, root: Path, database: str | None) -> Path:
    """A project root of its own beside the example: the example's configuration, whose
    data source Main is `database` (relative to the root) instead of main.db."""
    (root / "config").mkdir(parents=True)
    for path in (example / "config").rglob("*"):
        if path.is_file():
            target = root / "config" / path.relative_to(example / "config")
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(path.read_text(encoding="utf-8").replace("main.db", database or "main.db"),
                              encoding="utf-8")
    return root


def generate_in(example: Path, root: Path, *args: str) -> subprocess.CompletedProcess:
    """The example's script run for the project root `root`: VARNOLT_ROOT set, the
    configuration directory not."""
    env = dict(script_env(), VARNOLT_ROOT=str(root))
    return subprocess.run([sys.executable, str(example / "generate.py"), *args], cwd=root.parent, env=env,
                          capture_output=True, text=True, encoding="utf-8", timeout=120)


def files_under(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_varnolt_root_gives_the_configuration_and_the_data_sources(tmp_path, example):
    root = other_root(example, tmp_path / "project", "own.db")
    with sqlite3.connect(root / "own.db") as connection:
        connection.execute("CREATE TABLE t_own (id INTEGER PRIMARY KEY, label TEXT)")
    # t_own is in the root's database only; the example's t_item is not there
    missing = generate_in(example, root, "--table", "t_item")
    assert (missing.returncode, missing.stderr) == (2, "generate.py: unknown table 't_item' in the default schema "
                                                       "of 'Main'\n")
    result = generate_in(example, root, "--table", "t_own")
    assert result.returncode == 0, result.stderr
    package = root / "generated" / "demo" / "generate"
    assert result.stdout.splitlines() == [f"wrote {package / sub / 't_own.py'}"
                                          for sub in ("entity_table", "controller_table")]
    assert not (example / "generated").exists()


@pytest.mark.parametrize("database, args, status, message", [
    # the configured file is not there: nothing connects, so nothing makes it
    (None, ("--table", "nb_note"), 1, "data source 'Main': no SQLite database at {root}/main.db"),
    (None, (), 1, "data source 'Main': no SQLite database at {root}/main.db"),
    ("gone/main.db", ("--table", "nb_note"), 1, "data source 'Main': no SQLite database at {root}/gone/main.db"),
])
def test_a_root_whose_database_it_cannot_use_is_left_as_it_was(tmp_path, example, database, args, status, message):
    root = other_root(example, tmp_path / "project", database)
    before = files_under(root)
    result = generate_in(example, root, *args)
    assert (result.returncode, result.stdout) == (status, "")
    assert result.stderr == f"generate.py: {message.format(root=root)}\n"
    assert files_under(root) == before


# ---------------------------------------------------------------------------------------
# Failures: one line, a non-zero exit, nothing of a table written without all of it
# ---------------------------------------------------------------------------------------

def modules_under(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*.py") if p.is_file())


@pytest.mark.parametrize("blocked, named, reason", [
    # a file where the output folder goes
    ("generated", "generated/demo", "Not a directory"),
    # a file where the controller folder goes: the entity module is not written either
    ("generated/demo/generate/controller_table", "generated/demo/generate/controller_table",
     "a file stands in the folder's place"),
    # a folder where the controller module goes
    ("generated/demo/generate/controller_table/t_item.py/", "generated/demo/generate/controller_table/t_item.py",
     "Is a directory"),
])
def test_an_output_that_cannot_be_written_is_a_one_line_error(example, blocked, named, reason):
    target = example / blocked
    target.parent.mkdir(parents=True, exist_ok=True)
    target.mkdir() if blocked.endswith("/") else target.write_text("")
    result = generate(example, "--table", "t_item")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr.splitlines() == [f"generate.py: cannot write {example / named}: {reason}"]
    assert modules_under(example / "generated") == []


def test_a_failed_table_keeps_the_tables_written_before_it_whole(example):
    with sqlite3.connect(example / "main.db") as connection:
        connection.execute("CREATE TABLE t_zed (id INTEGER PRIMARY KEY)")
    # t_item comes before t_zed: its modules are written, none of t_zed's
    (example / "generated" / "demo" / "generate" / "controller_table" / "t_zed.py").mkdir(parents=True)
    result = generate(example, "--schema", "")
    assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr
    written = modules_under(example / "generated" / "demo" / "generate")
    assert [m for m in written if not m.endswith("__init__.py")] == ["controller_table/t_item.py",
                                                                     "entity_table/t_item.py"]


@pytest.mark.parametrize("state", ["down", "hung"])  # nothing listens; a proxy that never answers
def test_a_database_down_or_hung_is_a_one_line_error(tmp_path, state):
    port = free_port()
    root = prepare_root(tmp_path / "checkout" / "examples", free_port(), pg="vx_never_reached")
    dev = root / "config" / "dev.yaml"
    dev.write_text(dev.read_text(encoding="utf-8").replace(
        "postgres@127.0.0.1:5432", f"postgres:pw-gen-secret@127.0.0.1:{port}"), encoding="utf-8")
    proxy = TcpProxy(port) if state == "hung" else None
    if proxy:
        proxy.stall()  # every byte held: the server never answers
    try:
        started = time.monotonic()
        result = generate(root, "--table", "t_item")
        took = time.monotonic() - started
    finally:
        if proxy:
            proxy.stop()
    assert (result.returncode, result.stdout) == (1, "")
    (line,) = result.stderr.splitlines()
    # the data source, its host and the driver's reason; within the connect timeout (5 s)
    reason = ("ConnectionTimeout: connection timeout expired" if state == "hung" else
              f'OperationalError: connection failed: connection to server at "127.0.0.1", port {port} failed: '
              "Connection refused")
    assert line == f"generate.py: 数据源 Main (127.0.0.1:{port}) 无法连接: {reason}"
    assert "pw-gen-secret" not in line
    assert took < 5 + 10 if state == "hung" else took < 10  # the connect timeout ended it, not the stall
    assert not (root / "generated").exists()


# ---------------------------------------------------------------------------------------
# A data source with schemas
# ---------------------------------------------------------------------------------------

@pytest.fixture
def pg_example(tmp_path):
    """A copy of the example on a PostgreSQL database of its own, holding a table and a view
    in its default schema."""
    with pg_database("vx_example_gen") as database:
        root = prepare_root(tmp_path / "checkout" / "examples", free_port(), pg=database)
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}"), autocommit=True) as conn:
            conn.execute("CREATE TABLE plain_t (id BIGINT PRIMARY KEY, name TEXT NOT NULL)")
            conn.execute("CREATE VIEW plain_v AS SELECT id, name FROM plain_t")
        yield root


IMPORT_PUBLIC = """
import sys
sys.path.insert(0, "generated")
import public
from public.generate.entity_table.plain_t import PlainT
from public.generate.entity_view.plain_v import PlainV
from public.generate.controller_table.plain_t import PlainT_Router
from public.generate.controller_view.plain_v import PlainV_Router
print(public.get_table_schema(), public.get_schema_name(), PlainT.__table__.fullname, PlainV.__table__.fullname)
print(sorted({"/".join(route.path.split("/")[:4]) for route in PlainT_Router.routes + PlainV_Router.routes}))
"""


def test_a_table_or_view_without_its_schema_is_generated_for_the_default_schema(pg_example):
    package = pg_example / "generated" / "public" / "generate"
    written = {}
    for args in (("--table", "plain_t"), ("--view", "plain_v"), ()):
        result = generate(pg_example, *args)
        assert (result.returncode, result.stderr) == (0, ""), result.stderr
        written[args] = result.stdout.splitlines()
    assert written[("--table", "plain_t")] == [f"wrote {package / sub / 'plain_t.py'}"
                                              for sub in ("entity_table", "controller_table")]
    assert written[("--view", "plain_v")] == [f"wrote {package / sub / 'plain_v.py'}"
                                             for sub in ("entity_view", "controller_view")]
    # the same modules as the whole-database run writes, in the package of the schema
    assert sorted(written[()]) == sorted(written[("--table", "plain_t")] + written[("--view", "plain_v")])
    assert sorted(p.name for p in (pg_example / "generated").iterdir()) == ["public"]

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), PYTHONIOENCODING="utf-8",
               VARNOLT_ROOT=str(pg_example))
    env.pop("VARNOLT_CONFIG_DIR", None)
    result = subprocess.run([sys.executable, "-c", IMPORT_PUBLIC], cwd=pg_example, env=env, capture_output=True,
                            text=True, encoding="utf-8", timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["public public public.plain_t public.plain_v",
                                          "['/v1/public/plain_t', '/v1/public/plain_v']"]



@pytest.fixture
def odd_type_example(tmp_path):
    """The example on a PostgreSQL database of its own, holding a table with a column of a type
    whose name could take a statement's text apart (its percent sign, a driver's placeholder)."""
    with pg_database("vx_example_odd") as database:
        root = prepare_root(tmp_path / "checkout" / "examples", free_port(), pg=database)
        with psycopg.connect(PG_DSN.replace("dbname=test", f"dbname={database}"), autocommit=True) as conn:
            conn.execute('CREATE TYPE "x%y" AS (a INTEGER)')
            conn.execute('CREATE TABLE odd_t (id BIGINT PRIMARY KEY, v "x%y")')
        yield root


def test_a_column_type_that_cant_be_written_is_a_one_line_error(odd_type_example):
    result = generate(odd_type_example, "--table", "odd_t")
    assert (result.returncode, result.stdout) == (2, "")
    # (beside SQLAlchemy's warning that it does not know the type)
    assert [line for line in result.stderr.splitlines() if line.startswith("generate.py: ")] == [
        "generate.py: cannot generate code for column public.odd_t.v: not an SQL type name: 'public.\"x%y\"'"]
    assert "Traceback" not in result.stderr
    assert not (odd_type_example / "generated").exists() or not any((odd_type_example / "generated").rglob("*.py"))
