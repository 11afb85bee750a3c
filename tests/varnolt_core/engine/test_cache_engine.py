"""Redis connection-pool registry against the real Redis server."""

import uuid

from engine_scenario import run, write_config

REDIS = {"host": "127.0.0.1", "port": 6379}


def test_pools_clients_and_messages(root):
    secret = "s3cr3t-" + uuid.uuid4().hex[:8]
    write_config(root, redis=[
        {"name": "off", "enabled": False, **REDIS, "db": 0, "kwargs": {}},
        {"name": "main", "enabled": False, **REDIS, "db": 0, "kwargs": {}},
        {"name": "main", **REDIS, "db": 1, "kwargs": {"socket_timeout": 5}},
        {"name": "main", **REDIS, "db": 2, "kwargs": {}},
        {"name": "kw", **REDIS, "db": 3, "kwargs": {"host": "bogus.invalid", "port": 1, "db": 9,
                                                    "username": "default", "password": secret}},
    ], logging_level="DEBUG")
    result = run(root, """
        from varnolt_core.config.host_config import HostConfig
        from varnolt_core.engine.cache_engine import CacheEngine
        cache = CacheEngine()
        a, b = cache.get_connection("main"), cache.get_connection(pool_name="main")
        kw_pool = cache.get_connection("kw").connection_pool.connection_kwargs
        emit(same=CacheEngine() is cache, ping=a.ping(), distinct=a is not b,
             shared=a.connection_pool is b.connection_pool is cache._pools["main"],
             names=list(cache._pools), main_db=a.connection_pool.connection_kwargs["db"],
             main_timeout=a.connection_pool.connection_kwargs.get("socket_timeout"),
             kw=[kw_pool["host"], kw_pool["port"], kw_pool["db"]],
             entry_kwargs=[e.kwargs for e in HostConfig.storage.redis if e.name == "kw"][0]["host"])
        try:
            cache.get_connection("off")
        except KeyError as e:
            emit(message=e.args[0], context=type(e.__context__).__name__, context_key=e.__context__.args[0])
        errors = []
        for call in (lambda: cache.get_connection(None), lambda: CacheEngine(1), lambda: CacheEngine(x=1)):
            try:
                call()
            except TypeError as e:
                errors.append(str(e))
        emit(type_errors=len(errors))
    """).check()
    d = result.data
    assert d["same"] is True and d["ping"] is True and d["distinct"] is True and d["shared"] is True
    assert d["names"] == ["main", "kw"]
    assert d["main_db"] == 1 and d["main_timeout"] == 5
    assert d["kw"] == ["127.0.0.1", 6379, 3] and d["entry_kwargs"] == "bogus.invalid"
    assert d["message"] == "Redis 配置 'off' 未启用或不存在，请检查 host_config.yaml 中 storage.redis 配置"
    assert d["context"] == "KeyError" and d["context_key"] == "off"
    assert d["type_errors"] == 3

    log = result.log
    sep = "Ambervale:DEBUG  : " + "-" * 60
    assert log[:3] == [sep, "Ambervale:DEBUG  : 加载: .yaml - storage - redis", sep]
    assert log[3:] == [
        "Ambervale:WARNING: [WARN] redis 禁用 name: off 如需启用，请设置 enabled: true",
        "Ambervale:WARNING: [WARN] redis 禁用 name: main 如需启用，请设置 enabled: true",
        "Ambervale:DEBUG  : redis 载入 name: main -> host=127.0.0.1, port=6379, db=1",
        "Ambervale:DEBUG  : redis 载入 name: kw -> host=127.0.0.1, port=6379, db=3",
    ]
    assert secret not in result.stderr


def test_empty_list(root):
    write_config(root, redis=[])
    result = run(root, """
        from varnolt_core.engine.cache_engine import CacheEngine
        try:
            CacheEngine().get_connection("main")
        except KeyError as e:
            emit(message=e.args[0], pools=CacheEngine()._pools)
    """).check()
    assert result.data["pools"] == {}
    assert "'main'" in result.data["message"]
    assert len(result.log) == 3


def test_close_survives_failing_pool_and_destructor(root):
    marker = f"vx_{uuid.uuid4().hex[:10]}"
    write_config(root, redis=[{"name": "main", **REDIS, "db": 0, "kwargs": {"client_name": marker}}])
    result = run(root, f"""
        import time
        import redis
        from varnolt_core.engine.cache_engine import CacheEngine

        def clients(expected):
            # the server notices a closed socket a moment later
            for _ in range(50):
                count = sum(c["name"] == "{marker}" for c in redis.Redis(**{REDIS!r}).client_list())
                if count == expected:
                    break
                time.sleep(0.02)
            return count

        class FailingPool:
            def disconnect(self):
                raise RuntimeError("disconnect failed")

        class InterruptingPool:
            def disconnect(self):
                raise KeyboardInterrupt()

        cache = CacheEngine()
        cache.get_connection("main").ping()
        emit(before=clients(1))
        real = cache._pools["main"]
        cache._pools = {{"bad": FailingPool(), "main": real}}
        emit(closed=cache.close(), after=clients(0), still=cache.get_connection("main").ping())
        print("-- destructor --", file=sys.stderr, flush=True)
        cache._pools = None
        emit(del_returned=cache.__del__(), pools_after_del=cache._pools)
        cache._pools = {{"stop": InterruptingPool(), "main": real}}
        try:
            cache.__del__()
        except KeyboardInterrupt:
            emit(interrupt_passes=True, pools_after_interrupt=cache._pools)
        cache._pools = dict()  # nothing left for the destructor at exit
    """).check()
    d = result.data
    assert d["before"] == 1 and d["closed"] is None and d["after"] == 0 and d["still"] is True
    assert d["del_returned"] is None and d["pools_after_del"] is None
    assert d["interrupt_passes"] is True and d["pools_after_interrupt"] is None
    before, after = result.stderr.split("-- destructor --")
    assert [line for line in before.splitlines() if "WARN" in line] == [
        "Ambervale:WARNING: [WARN] 关闭 Redis 连接池时发生异常: disconnect failed"]
    assert [line for line in after.splitlines() if "WARN" in line] == [
        "Ambervale:WARNING: [WARN] CacheEngine.__del__ 清理异常: 'NoneType' object has no attribute 'values'"]
