"""The lifespan: start-up order, hand-over, shut-down order, failures on either side."""

import asyncio
import contextlib

import pytest
from fastapi import FastAPI


@pytest.fixture
def trail(sh, monkeypatch):
    """Records the lifespan's outside calls: lock, policy, engines."""
    seen = Seen()

    class Policy:
        def __init__(self):
            seen.append("PermissionService()")

        async def initialize(self, rules):
            seen.append(("initialize", rules))
            if getattr(Policy, "fail", None):
                raise Policy.fail

    class Cache:
        def close(self):
            seen.append("cache.close")
            if getattr(Cache, "fail", None):
                raise Cache.fail

    class Sql:
        async def async_close(self):
            seen.append("sql.async_close")

    class Checker:
        @staticmethod
        @contextlib.asynccontextmanager
        async def exclusive(name):
            seen.append(("lock", name))
            try:
                yield
            finally:
                seen.append("unlock")

    monkeypatch.setattr(sh, "PermissionService", Policy)
    monkeypatch.setattr(sh, "CacheEngine", Cache)
    monkeypatch.setattr(sh, "SqlEngine", Sql)
    monkeypatch.setattr(sh, "DatabaseChecker", Checker)
    seen.Policy, seen.Cache = Policy, Cache
    return seen


class Seen(list):
    pass


@pytest.fixture
def app(sh, trail):
    class Recorded(sh.Application):
        @staticmethod
        async def _lifespan_check_database():
            trail.append("check_database")

        @staticmethod
        async def _lifespan_check_admin_user():
            trail.append("check_admin_user")

    return Recorded()


def messages(log):
    return [line.replace("❗", "").strip() for line in log.lines]


async def test_start_and_stop_in_order(sh, app, trail, log):
    app.shutdown(lambda: trail.append("A"))

    async def b():
        await asyncio.sleep(0)
        trail.append("B")

    app.shutdown(b)
    app.shutdown(lambda: trail.append("C"))
    web = FastAPI(title="标题")
    async with app._lifespan(web) as entered:
        assert entered is None
        trail.append("serving")
    assert trail == [
        ("lock", "Auth"), "check_database", "check_admin_user", "PermissionService()",
        ("initialize", sh.SecureRouter.permission_rules), "unlock", "serving", "C", "B", "A",
        "cache.close", "sql.async_close",
    ]
    assert trail[4][1] is sh.SecureRouter.permission_rules
    line = "-" * 60
    assert log.lines == [line, line, "启动结束: 标题", line, line, "应用正在关闭...", line]


async def test_failed_policy_runs_cleanup_and_reraises(app, trail, log):
    failure = RuntimeError("policy store down")
    trail.Policy.fail = failure
    app.shutdown(lambda: trail.append("first"))
    app.shutdown(lambda: trail.append("second"))
    with pytest.raises(RuntimeError) as info:
        async with app._lifespan(FastAPI()):
            trail.append("serving")
    assert info.value is failure
    assert trail[-5:] == ["unlock", "second", "first", "cache.close", "sql.async_close"]
    assert "serving" not in trail
    assert not any(text.startswith("启动结束") for text in log.lines)
    assert log.lines[-3:] == ["-" * 60, "应用正在关闭...", "-" * 60]


async def test_exception_thrown_in_at_handover_is_raised_again(app, trail):
    thrown = KeyError("in flight")
    with pytest.raises(KeyError) as info:
        async with app._lifespan(FastAPI()):
            raise thrown
    assert info.value is thrown
    assert trail[-2:] == ["cache.close", "sql.async_close"]


async def test_plain_handler_returning_a_coroutine_is_not_awaited(app, trail):
    ran = []

    async def body():
        ran.append(True)

    app.shutdown(lambda: body())
    with pytest.warns(RuntimeWarning, match="never awaited"):
        async with app._lifespan(FastAPI()):
            pass
        import gc
        gc.collect()
    assert ran == [] and trail[-2:] == ["cache.close", "sql.async_close"]


async def test_raising_coroutine_handler_stops_the_shutdown(app, trail):
    boom = ValueError("handler")

    async def bad():
        raise boom

    app.shutdown(lambda: trail.append("registered-before"))
    app.shutdown(bad)
    app.shutdown(lambda: trail.append("registered-after"))
    with pytest.raises(ValueError) as info:
        async with app._lifespan(FastAPI()):
            pass
    assert info.value is boom
    assert trail[-1] == "registered-after"
    assert "cache.close" not in trail and "registered-before" not in trail


async def test_cleanup_failure_after_start_failure_carries_it(app, trail):
    first = RuntimeError("start")
    second = OSError("redis")
    trail.Policy.fail = first
    trail.Cache.fail = second
    with pytest.raises(OSError) as info:
        async with app._lifespan(FastAPI()):
            pass
    assert info.value is second and info.value.__context__ is first
    assert "sql.async_close" not in trail


@pytest.mark.parametrize("hook, outcome", [("none", "ok"), ("coroutine", "ok"), ("raising", "fail")])
async def test_persistence_hook(sh, trail, hook, outcome):
    ran = []

    class Hooked(sh.Application):
        @staticmethod
        async def _lifespan_check_database():
            pass

        @staticmethod
        async def _lifespan_check_admin_user():
            pass

        def _service_persistence(self):
            if hook == "none":
                return None

            async def work():
                ran.append(trail[-1])
                if hook == "raising":
                    raise LookupError("persist")
            return work()

    app = Hooked()
    if outcome == "ok":
        async with app._lifespan(FastAPI()):
            pass
    else:
        with pytest.raises(LookupError):
            async with app._lifespan(FastAPI()):
                pass
        assert trail[-2:] == ["cache.close", "sql.async_close"]
    # the hook starts only after the policy was initialised
    assert ran == ([] if hook == "none" else [trail[trail.index("PermissionService()") + 1]])


async def test_title_missing_from_the_app_dict(app, log):
    class Bare:
        pass

    async with app._lifespan(Bare()):
        pass
    assert "启动结束: None" in log.lines


async def test_steps_are_looked_up_on_the_instance(sh, trail):
    order = []

    class Custom(sh.Application):
        @staticmethod
        async def _lifespan_check_database():
            order.append("db")

        @staticmethod
        async def _lifespan_check_admin_user():
            order.append("admin")

        async def _lifespan_services(self):
            order.append("services")

        async def _event_shutdown(self):
            order.append("shutdown")

        @staticmethod
        async def _unload_engine():
            order.append("unload")

    async with Custom()._lifespan(FastAPI()):
        order.append("serving")
    assert order == ["db", "admin", "services", "serving", "shutdown", "unload"]


async def test_prepared_application_loads_the_stored_policy_and_writes_nothing(sh, trail, log, monkeypatch):
    class Policy:
        async def load(self):
            trail.append("load")

    class Untouched(sh.Application):
        @staticmethod
        async def _lifespan_check_database():
            raise AssertionError("the start-up work was done by another process")

    monkeypatch.setattr(sh, "PermissionService", Policy)
    app = Untouched(prepared=True)
    assert app.prepared is True and sh.Application().prepared is False
    async with app._lifespan(FastAPI(title="t")):
        trail.append("serving")
    # no start-up lock, no tables or administrators, no rebuild
    assert trail == ["load", "serving", "cache.close", "sql.async_close"]
    assert "启动结束: t" in log.lines


async def test_the_framework_drives_the_lifespan(app, trail):
    from asgi_lifespan import LifespanManager

    web = FastAPI(lifespan=app._lifespan, title="t")
    app.shutdown(lambda: trail.append("handler"))
    async with LifespanManager(web):
        trail.append("serving")
    assert trail[trail.index("unlock"):] == ["unlock", "serving", "handler", "cache.close", "sql.async_close"]

    trail.clear()
    trail.Policy.fail = RuntimeError("no policy")
    with pytest.raises(RuntimeError, match="no policy"):
        async with LifespanManager(FastAPI(lifespan=app._lifespan)):
            trail.append("serving")
    assert "serving" not in trail and trail[-3:] == ["handler", "cache.close", "sql.async_close"]
