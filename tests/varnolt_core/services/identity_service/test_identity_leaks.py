"""The per-request paths of the identity and permission services keep memory flat."""

import asyncio
import gc
import tracemalloc
from types import SimpleNamespace

from support import account_claims
from varnolt_core.exception.error_types import AuthException, PermissionException
from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
from varnolt_core.services.identity_service import IdentityService
from varnolt_core.services.policy_service import PermissionService

ROW = AuthUser(user_id=1, user_name="ann", pass_word="x", is_active=True)
TOKEN = IdentityService.token_encode({"sub": "ann", "tenant_id": None, **account_claims(ROW)})
BAD = TOKEN[:-4]
NO_SUB = IdentityService.token_encode({"tenant_id": 1})
NAME_ONLY = IdentityService.token_encode({"sub": "ann", "tenant_id": None})
OTHER_ACCOUNT = IdentityService.token_encode({"sub": "ann", "tenant_id": None, **account_claims(ROW), "user_id": 2})


class Session:
    bind = SimpleNamespace(dialect=SimpleNamespace(name="postgresql"))

    def __init__(self, row):
        self.row = row

    async def exec(self, statement):
        return self

    def first(self):
        return self.row


async def hot_paths(service):
    IdentityService.token_decode(IdentityService.token_encode({"sub": "ann"}))
    for token in (BAD, NO_SUB, NAME_ONLY, OTHER_ACCOUNT):
        try:
            await IdentityService.get_current_user(token, Session(ROW))
        except AuthException:
            pass
    await IdentityService.get_current_user(TOKEN, Session(ROW))
    try:
        await IdentityService.get_current_user(TOKEN, Session(None))
    except AuthException:
        pass
    try:
        service.has_permission("ann", "/items", "DELETE")
    except PermissionException:
        pass
    try:
        await service.has_role("ann", "nobody")
    except PermissionException:
        pass


def permission_service():
    """A PermissionService on a real enforcer of its own (no adapter): constructing the
    shared PermissionEngine here would build the policy adapter in this process."""
    import casbin

    from support import SHARED_CONFIG_DIR

    service = object.__new__(PermissionService)
    service._enforcer = casbin.AsyncEnforcer(str(SHARED_CONFIG_DIR / "casbin" / "model.conf"))
    return service


def test_hot_paths_keep_memory_flat():
    """A fixed amount of memory (caches filled once) is fine; growth with the number of
    requests is a leak: compare 1,000 requests with 3,000."""
    service = permission_service()

    async def run(n):
        for _ in range(n):
            await hot_paths(service)

    def growth(loop, n):
        gc.collect()
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            loop.run_until_complete(run(n))
            gc.collect()
            return tracemalloc.get_traced_memory()[0] - base
        finally:
            tracemalloc.stop()

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(run(1_000))
        few = growth(loop, 1_000)
        many = growth(loop, 3_000)
    finally:
        loop.close()
    assert many - few < 32 * 1024, (few, many)
