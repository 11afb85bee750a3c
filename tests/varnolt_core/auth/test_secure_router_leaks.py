"""The request-time paths of SecureRouter run 100k times with flat memory."""
import asyncio
import gc
import os
import resource
import tracemalloc

from starlette.requests import Request

from varnolt_core.auth.secure_router import SecureRouter, get_data_rule_from_request


class User:
    user_name = "u"


class Permissions:
    async def has_role(self, user, role):
        return True

    def has_permission(self, user, obj, act):
        return True


class Session:
    async def __aenter__(self):
        return self

    async def __aexit__(self, *exc):
        return False


def make_router():
    router = SecureRouter(auth_obj="o", db_config_name="Main", prefix="/p")

    @router.get("/items/{item_id}", auth_role="r", auth_act="read")
    async def item(item_id: int):
        return item_id

    return router


def request_for(route, path):
    return Request({"type": "http", "method": "GET", "path": path, "query_string": b"", "headers": [],
                    "route": route})


async def churn(router, requests, rounds):
    permissions, user = Permissions(), User()
    for _ in range(rounds):
        for request in requests:
            await router._role_checker(request, permissions, user)
            await router._permission_checker(request, permission_service=permissions, user=user)
            get_data_rule_from_request(request=request, data_rules=router.data_rules)
        try:
            await router._permission_checker(requests[-1], permissions, None)  # no user_name
        except AttributeError:
            pass
        sessions = router.get_async_session()
        await sessions.__anext__()
        await sessions.aclose()


def rss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_guards_and_lookup_keep_memory_flat(monkeypatch):
    from varnolt_core.auth import secure_router

    class Service:
        @staticmethod
        def get_async_engine(name):
            return name

    monkeypatch.setattr(secure_router, "SessionService", Service)
    monkeypatch.setattr(secure_router, "AsyncSession", lambda engine: Session())
    router = make_router()
    route = router.routes[0]
    requests = [request_for(route, "/p/items/1"), request_for(route, "/api/p/items/2"),
                request_for(None, "/p/items/3")]
    asyncio.run(churn(router, requests[:2], 2_000))
    gc.collect()
    tracemalloc.start()
    before_rss = rss_kb()
    before, _ = tracemalloc.get_traced_memory()
    asyncio.run(churn(router, requests[:2], 15_000))  # ~100k guard runs and lookups
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    grown_rss = rss_kb() - before_rss
    assert after - before < 256 * 1024, f"python heap grew by {after - before} bytes"
    if not os.environ.get("VARNOLT_SANITIZED"):
        assert grown_rss < 16 * 1024, f"RSS grew by {grown_rss} kB"
    # a request that no route matched finds no rule: the guard fails, nothing is granted
    try:
        asyncio.run(router._permission_checker(requests[2], Permissions(), User()))
    except AttributeError as error:
        assert "data_obj" in str(error)
    else:
        raise AssertionError("a guard without a rule must not pass")
