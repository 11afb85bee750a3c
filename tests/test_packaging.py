"""The installed package and its pinned dependencies work together."""

import base64
import hashlib
import importlib.machinery
import importlib.metadata
import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap
import uuid
from pathlib import Path

import pytest
import sqlalchemy
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.orm import registry
from sqlmodel import Field, Session, SQLModel, create_engine, select
from sqlmodel.ext.asyncio.session import AsyncSession

import varnolt_core

REPO = Path(__file__).resolve().parents[1]
SOURCE_PACKAGE = REPO / "src" / "varnolt_core"
INSTALLED_PACKAGE = Path(varnolt_core.__path__[0])
SOURCE_ONLY_SUFFIXES = {".cpp", ".hpp", ".h", ".so", ".pyc"}


def _source_files():
    for path in sorted(SOURCE_PACKAGE.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts:
            yield path.relative_to(SOURCE_PACKAGE)


def _run(code):
    """Runs code in a fresh interpreter (same sys.path rules as this one)."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120,
    )


# --- the package itself ------------------------------------------------------------


@pytest.mark.skipif(os.environ.get("VARNOLT_TEST_INSTALLED") != "1",
                    reason="only the test command runs against the installed package")
def test_tests_import_the_installed_package_not_the_work_tree():
    site_packages = Path(sysconfig.get_paths()["platlib"]).resolve()
    assert INSTALLED_PACKAGE.resolve().parent == site_packages, INSTALLED_PACKAGE


def test_every_module_and_data_file_of_the_tree_is_importable():
    sources = list(_source_files())
    # "record_keeper.writes.cpp" is a part of the module record_keeper, not a module
    modules = [p for p in sources if p.suffix == ".cpp" and "." not in p.stem]
    data = [p for p in sources if p.suffix not in SOURCE_ONLY_SUFFIXES]
    assert Path("__init__.py") in data

    missing_data = [str(p) for p in data if not (INSTALLED_PACKAGE / p).is_file()]
    assert missing_data == []

    not_native = []
    for rel in modules:
        dotted = ".".join(("varnolt_core", *rel.with_suffix("").parts))
        spec = importlib.util.find_spec(dotted)
        if spec is None or not isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            not_native.append(dotted)
    assert not_native == []


# Modules whose import reads the configuration or creates engines and pools.
SIDE_EFFECT_MODULES = (
    "varnolt_core.config.runtime_config",
    "varnolt_core.config.loader",
    "varnolt_core.config.host_config",
    "varnolt_core.logger.logging_",
    "varnolt_core.services.session_service",
)


def test_importing_every_package_loads_no_configuration_or_engine():
    packages = sorted(
        ".".join(("varnolt_core", *p.parent.parts))
        for p in _source_files() if p.name == "__init__.py"
    )
    result = _run(f"""
        import importlib, sys
        for name in {packages!r}:
            importlib.import_module(name)
        print(sorted(n for n, m in sys.modules.items()
                     if n in {SIDE_EFFECT_MODULES!r}
                     or (n.startswith("varnolt_core.engine.") and not hasattr(m, "__path__"))))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[]"


def test_attribute_access_imports_the_submodule_once():
    result = _run("""
        import sys, varnolt_core
        assert "varnolt_core.exception" not in sys.modules
        sub = varnolt_core.exception
        assert sys.modules["varnolt_core.exception"] is sub
        assert varnolt_core.__dict__["exception"] is sub
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


@pytest.fixture
def lazy_package(tmp_path):
    """A throwaway package using the package root's lazy __init__ as it is."""
    pkg = tmp_path / "lazy_probe"
    pkg.mkdir()
    (pkg / "__init__.py").write_text((INSTALLED_PACKAGE / "__init__.py").read_text())
    (pkg / "present.py").write_text("VALUE = 42\n")
    (pkg / "broken.py").write_text("import lazy_probe_no_such_dependency\n")
    return tmp_path


@pytest.mark.parametrize("expression, expected", [
    ("pkg.present.VALUE", "42"),
    ("hasattr(pkg, 'absent')", "False"),
    ("type(_catch(lambda: pkg.absent)).__name__", "AttributeError"),
    # A missing dependency of an existing submodule must not be disguised as a missing attribute.
    ("_catch(lambda: pkg.broken).name", "lazy_probe_no_such_dependency"),
    # Dunder probes (copy, inspect, pickle) never trigger an import.
    ("(hasattr(pkg, '__wrapped__'), 'lazy_probe.__wrapped__' in sys.modules)", "(False, False)"),
    ("sorted(n for n in sys.modules if n.startswith('lazy_probe'))", "['lazy_probe']"),
])
def test_lazy_init_behaviour(lazy_package, expression, expected):
    result = _run(f"""
        import sys
        sys.path.insert(0, {str(lazy_package)!r})
        import lazy_probe as pkg
        def _catch(f):
            try:
                f()
            except Exception as exc:
                return exc
        print({expression})
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


# --- pinned dependencies -------------------------------------------------------


def test_casbin_import_package_is_the_adapters_pycasbin():
    import casbin
    import casbin_async_sqlalchemy_adapter  # noqa: F401

    requires = importlib.metadata.requires("casbin-async-sqlalchemy-adapter") or []
    assert any(r.startswith("pycasbin") for r in requires)

    site = Path(casbin.__file__).parents[1]
    mismatched = []
    for record in importlib.metadata.files("pycasbin"):
        if record.parts[0] != "casbin" or record.hash is None:
            continue
        digest = hashlib.sha256((site / record).read_bytes()).digest()
        if base64.urlsafe_b64encode(digest).rstrip(b"=").decode() != record.hash.value:
            mismatched.append(str(record))
    assert mismatched == []


async def test_async_enforcer_with_sqlalchemy_adapter_on_sqlite(tmp_path):
    import casbin
    from casbin_async_sqlalchemy_adapter import Adapter

    model = tmp_path / "model.conf"
    model.write_text(textwrap.dedent("""\
        [request_definition]
        r = sub, obj, act
        [policy_definition]
        p = sub, obj, act
        [role_definition]
        g = _, _
        [policy_effect]
        e = some(where (p.eft == allow))
        [matchers]
        m = g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act
    """))
    engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'policy.db'}")
    try:
        adapter = Adapter(engine)
        await adapter.create_table()
        enforcer = casbin.AsyncEnforcer(str(model), adapter)
        await enforcer.load_policy()
        assert await enforcer.add_policy("admin", "/users", "GET")
        assert await enforcer.add_grouping_policy("alice", "admin")

        reloaded = casbin.AsyncEnforcer(str(model), adapter)
        await reloaded.load_policy()
        assert reloaded.enforce("alice", "/users", "GET")
        assert not reloaded.enforce("alice", "/users", "DELETE")
        assert not reloaded.enforce("bob", "/users", "GET")
    finally:
        await engine.dispose()


def _item_model():
    """A table model on its own registry, with a table name no other test uses."""
    table = f"pkg_item_{uuid.uuid4().hex[:12]}"

    class Base(SQLModel, registry=registry()):
        pass

    class Item(Base, table=True):
        __tablename__ = table
        id: int | None = Field(default=None, primary_key=True)
        title: str = Field(max_length=40, index=True)
        qty: int = 0

    return Item


ASYNC_URLS = {
    "sqlite+aiosqlite": "sqlite+aiosqlite:///{tmp}/items.db",
    "postgresql+asyncpg": "postgresql+asyncpg://postgres@127.0.0.1:5432/test",
    "postgresql+psycopg": "postgresql+psycopg://postgres@127.0.0.1:5432/test",
    "mysql+aiomysql": "mysql+aiomysql://root@127.0.0.1:3306/test",
}
SYNC_URLS = {
    "sqlite": "sqlite:///{tmp}/items.db",
    "postgresql+psycopg": "postgresql+psycopg://postgres@127.0.0.1:5432/test",
    "mysql+pymysql": "mysql+pymysql://root@127.0.0.1:3306/test",
}


@pytest.mark.parametrize("url", ASYNC_URLS.values(), ids=ASYNC_URLS.keys())
async def test_sqlmodel_async_round_trip(url, tmp_path):
    Item = _item_model()
    engine = create_async_engine(url.format(tmp=tmp_path))
    try:
        async with engine.begin() as conn:
            await conn.run_sync(Item.metadata.create_all)
        try:
            async with AsyncSession(engine) as session:
                session.add_all([Item(title="bolt", qty=3), Item(title="nut", qty=0)])
                await session.commit()
            async with AsyncSession(engine) as session:
                rows = (await session.exec(select(Item).where(Item.qty > 0))).all()
                assert [(r.title, r.qty) for r in rows] == [("bolt", 3)]
                assert isinstance(rows[0].id, int)
        finally:
            async with engine.begin() as conn:
                await conn.run_sync(Item.metadata.drop_all)
    finally:
        await engine.dispose()


@pytest.mark.parametrize("url", SYNC_URLS.values(), ids=SYNC_URLS.keys())
def test_sqlmodel_sync_round_trip(url, tmp_path):
    Item = _item_model()
    engine = create_engine(url.format(tmp=tmp_path))
    try:
        Item.metadata.create_all(engine)
        try:
            with Session(engine) as session:
                session.add(Item(title="washer", qty=7))
                session.commit()
            with Session(engine) as session:
                row = session.exec(select(Item).where(Item.title == "washer")).one()
                assert (row.title, row.qty) == ("washer", 7)
            assert sqlalchemy.inspect(engine).has_table(Item.__tablename__)
        finally:
            Item.metadata.drop_all(engine)
    finally:
        engine.dispose()


async def test_redis_round_trip():
    import redis.asyncio as redis

    client = redis.Redis(host="127.0.0.1", port=6379)
    key = f"pkg-test:{uuid.uuid4().hex}"
    try:
        assert await client.set(key, "v", ex=60)
        assert await client.get(key) == b"v"
    finally:
        await client.delete(key)
        await client.aclose()
