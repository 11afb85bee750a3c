"""Hot paths of the engine registries and the session service against plain-Python peers.

    python benchmarks/bench_engines.py      (or: benchmarks/run engines)

The peers are the same classes written in Python: singleton construction with a
threading.Lock taken only on first use (double-checked), one dict look-up per name, exact
type checks with `type(x) is str`, the session as an async generator. Writes its own
configuration (SQLite, one Redis pool, one storage directory) into a temporary project root.
"""
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

ROOT = harness.temp_project("")
(ROOT / "config" / "secrets").mkdir(parents=True)
(ROOT / "config" / "base.yaml").write_text(f"""
Ambervale:
  environment: {{model: prod, logging_level: WARNING, show_merge_yaml: false}}
  webapp: {{host: 127.0.0.1}}
  routers: []
  storage:
    database:
      - {{name: main, url: "sqlite:///{ROOT}/main.db", async_url: "sqlite+aiosqlite:///{ROOT}/main.db"}}
    redis:
      - {{name: cache, host: 127.0.0.1, port: 6379, db: 0, kwargs: {{}}}}
    disk:
      - {{name: upload, path: upload}}
  auth: {{rebuild_auth_rule: false, token_jwt_secret_key: bench-engines-signing-key-0123456789}}
""", encoding="utf-8")
(ROOT / "config" / "prod.yaml").write_text("{}\n", encoding="utf-8")
(ROOT / "config" / "secrets" / "prod.yaml").write_text("{}\n", encoding="utf-8")

import redis  # noqa: E402
from sqlmodel.ext.asyncio.session import AsyncSession  # noqa: E402

from varnolt_core.engine.cache_engine import CacheEngine  # noqa: E402
from varnolt_core.engine.file_store import FileStore  # noqa: E402
from varnolt_core.engine.sql_engine import SqlEngine  # noqa: E402
from varnolt_core.services.session_service import SessionService  # noqa: E402


class PySqlEngine:
    _instance = None
    _lock = threading.Lock()

    def __new__(cls, name=None, async_engine=True):
        if name is not None and type(name) is not str:
            raise TypeError("name must be str")
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = object.__new__(cls)
                    cls._instance._async_pools = dict(SqlEngine()._async_pools)
                    cls._instance._pools = dict(SqlEngine()._pools)
        if name is not None:
            return cls._instance.get_async_engine(name) if async_engine else cls._instance.get_engine(name)
        return cls._instance

    def get_async_engine(self, name):
        if type(name) is not str:
            raise TypeError("name must be str")
        return self._async_pools[name]

    def get_engine(self, name):
        if type(name) is not str:
            raise TypeError("name must be str")
        return self._pools[name]


class PySessionService:
    @classmethod
    def get_async_engine(cls, database_config_name):
        if type(database_config_name) is not str:
            raise TypeError("database_config_name must be str")
        return PySqlEngine(database_config_name, async_engine=True)

    @classmethod
    async def _session(cls, database_config_name):
        engine = cls.get_async_engine(database_config_name)
        async with AsyncSession(engine) as session:
            yield session

    @classmethod
    def get_async_session(cls, database_config_name):
        if type(database_config_name) is not str:
            raise TypeError("database_config_name must be str")
        return cls._session(database_config_name)


class PyCacheEngine:
    _instance = None
    _lock = threading.Lock()

    def __new__(cls):
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = object.__new__(cls)
                    cls._instance._pools = dict(CacheEngine()._pools)
        return cls._instance

    def get_connection(self, pool_name):
        if type(pool_name) is not str:
            raise TypeError("pool_name must be str")
        try:
            pool = self._pools[pool_name]
        except KeyError:
            raise KeyError(f"Redis 配置 '{pool_name}' 未启用或不存在")
        return redis.Redis(connection_pool=pool)


class PyFileStore:
    _instance = None
    _lock = threading.Lock()

    def __new__(cls):
        if cls._instance is None:
            with cls._lock:
                if cls._instance is None:
                    cls._instance = object.__new__(cls)
                    cls._instance._pools = dict(FileStore()._pools)
        return cls._instance

    def get_path(self, name, child_path=""):
        if type(name) is not str or type(child_path) is not str:
            raise TypeError("name and child_path must be str")
        try:
            base = self._pools[name]
        except KeyError:
            raise KeyError(f"磁盘存储配置 '{name}' 未启用或不存在")
        if child_path == "":
            return base
        if Path(child_path).is_absolute():
            raise ValueError(child_path)
        joined = base / child_path
        target, root = joined.resolve(), Path(base).resolve()
        if target != root and not target.is_relative_to(root):
            raise ValueError(child_path)
        joined.mkdir(parents=True, exist_ok=True)
        return joined


def main():
    n = 20_000
    assert SqlEngine("main") is PySqlEngine("main")
    assert FileStore().get_path("upload", "a/b") == PyFileStore().get_path("upload", "a/b")
    rows = [
        harness.compare("SqlEngine(name)", lambda: SqlEngine("main"), lambda: PySqlEngine("main"), number=n),
        harness.compare("SessionService.get_async_engine", lambda: SessionService.get_async_engine("main"),
                        lambda: PySessionService.get_async_engine("main"), number=n),
        harness.compare("CacheEngine().get_connection", lambda: CacheEngine().get_connection("cache"),
                        lambda: PyCacheEngine().get_connection("cache"), number=n // 10),
        harness.compare("FileStore().get_path(name)", lambda: FileStore().get_path("upload"),
                        lambda: PyFileStore().get_path("upload"), number=n),
        harness.compare("FileStore().get_path(name, child)", lambda: FileStore().get_path("upload", "a/b"),
                        lambda: PyFileStore().get_path("upload", "a/b"), number=n // 10),
    ]

    async def cycle(service):
        gen = service.get_async_session("main")
        await gen.__anext__()
        try:
            await gen.__anext__()
        except StopAsyncIteration:
            pass

    rows.append(harness.compare_async("session generator open+close", lambda: cycle(SessionService),
                                      lambda: cycle(PySessionService), number=2_000))
    harness.report(rows)


if __name__ == "__main__":
    main()
