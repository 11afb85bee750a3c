"""The per-request authentication path against the same steps hand-written in Python.

    PYTHONPATH=src python benchmarks/bench_identity.py [--quick] [--backends sqlite,postgresql]
    (or: benchmarks/run identity)

One guarded request costs `IdentityService.get_current_user` (token decode, request
context, account lookup on a session of the "Auth" data source, response model) plus
`IdentityService.get_permission().has_permission(...)` (one policy check through two role
links). The peer does the same steps as a strong engineer would write them in Python:
PyJWT decode with its error mapping, a contextvar holding a small user-info object, the
account SELECT on an AsyncSession, `AuthUserResponse.model_validate`, and `enforce` on the
same shared enforcer. Both sides open and close one AsyncSession per request on the same
engine, account table and policy. Two more rows: the token step alone (decode and
context, no database), and `get_current_user` against the same steps written in Python
over the same shared services (`TenantManager.set_from_token`,
`RecordKeeper.query_columns`), which shows what this module itself adds.

Timed by harness.py (compare_async: interleaved rounds, each the mean time per request of
a batch; speed-up = peer time / our time, above 1: we are faster). Each backend runs in a
process of its own (the configuration is loaded once per process), which reports its rows
through the harness; PostgreSQL gets a database of its own, dropped at the end.
"""
import argparse
import asyncio
import contextlib
import contextvars
import logging
import os
import shutil
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

REPO = harness.REPO
SECRET = "bench-identity-signing-key-0123456789abcdef"
GRANTS = {"editor": {"/items": ["GET", "POST"], "/orders": ["GET"]}, "viewer": {"/items": ["GET"]}}


# ------------------------------------------------------------------------------------
# One backend, in this process
# ------------------------------------------------------------------------------------

def write_config(root, url, async_url):
    import yaml

    settings = {"Ambervale": {
        "webapp": {"name": "bench-identity", "version": "1.0", "host": "127.0.0.1", "reload": False, "workers": 1},
        "environment": {"model": "prod", "model_desc": "prod", "logging_level": "warning",
                        "logging_level_desc": "warning", "show_merge_yaml": False},
        "routers": [],
        "storage": {"database": [{"name": "Auth", "url": url, "async_url": async_url}], "redis": [], "disk": []},
        "auth": {"tenant": {"enabled": False}, "default_admin_users": ["ann"], "default_admin_roles": ["admin"],
                 "rebuild_auth_rule": True, "token_jwt_secret_key": SECRET, "token_jwt_expire_minutes": 30},
    }}
    config = root / "config"
    (config / "casbin").mkdir(parents=True)
    (config / "secrets").mkdir()
    (config / "base.yaml").write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    (config / "prod.yaml").write_text("{}\n", encoding="utf-8")
    (config / "secrets" / "prod.yaml").write_text("{}\n", encoding="utf-8")
    shutil.copy(REPO / "tests" / "config" / "casbin" / "model.conf", config / "casbin" / "model.conf")


def creation_stamp(created):
    """An account's creation time as a token carries it: whole microseconds since the epoch."""
    if created is None:
        return None
    epoch = datetime(1970, 1, 1, tzinfo=timezone.utc if created.tzinfo else None)
    return (created - epoch) // timedelta(microseconds=1)


def run_backend(backend, quick):
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-identity-"))
    try:
        with contextlib.nullcontext() if backend == "sqlite" else harness.pg_database("bench_identity") as pg_name:
            if pg_name is None:
                write_config(root, f"sqlite:///{root / 'auth.db'}", f"sqlite+aiosqlite:///{root / 'auth.db'}")
            else:
                write_config(root, f"postgresql+psycopg://postgres@127.0.0.1:5432/{pg_name}",
                             f"postgresql+asyncpg://postgres@127.0.0.1:5432/{pg_name}")
            os.environ["VARNOLT_ROOT"] = str(root)
            os.environ["VARNOLT_CONFIG_DIR"] = str(root / "config")
            return measure(backend, quick)
    finally:
        shutil.rmtree(root, ignore_errors=True)


def measure(backend, quick):
    import bcrypt
    import jwt
    from sqlmodel import Session, select
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolt_core.config.host_config import HostConfig
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.exception.error_types import AuthException, PermissionException
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser, AuthUserResponse
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.policy_service import PermissionService
    from varnolt_core.services.session_service import SessionService

    engine = SessionService.get_auth_engine()
    auth_registry.metadata.create_all(engine, tables=[AuthUser.__table__])
    with Session(engine) as session:
        for i in range(200):
            session.add(AuthUser(user_name=f"user{i}", pass_word=bcrypt.hashpw(b"x", bcrypt.gensalt(rounds=4)).decode()))
        session.add(AuthUser(user_name="ann", pass_word=bcrypt.hashpw(b"x", bcrypt.gensalt(rounds=4)).decode()))
        session.commit()

    loop = asyncio.new_event_loop()
    loop.run_until_complete(PermissionService().initialize(GRANTS))
    async_engine = SessionService.get_auth_async_engine()
    # the claims of a login: the name, tenancy, and the account it stands for (its id and
    # its creation time in microseconds since the epoch, as stored)
    with Session(engine) as session:
        ann = session.exec(select(AuthUser).where(AuthUser.user_name == "ann")).one()
        ann_id, ann_created = ann.user_id, creation_stamp(ann.create_at)
    token = IdentityService.token_encode({"sub": "ann", "tenant": False, "tenant_id": None,
                                          "user_id": ann_id, "created": ann_created})

    # ---- ours ----------------------------------------------------------------------
    get_current_user = IdentityService.get_current_user
    get_permission = IdentityService.get_permission

    async def ours_request():
        async with AsyncSession(async_engine) as db:
            user = await get_current_user(token, db)
            get_permission().has_permission(user.user_name, "/items", "GET")

    async def ours_token():
        IdentityService.token_decode(token)

    # ---- the hand-written peer -----------------------------------------------------
    user_info = contextvars.ContextVar("peer_user_info")

    class PeerUserInfo:
        __slots__ = ("user_name", "tenant_id", "tenant_enabled")

        def __init__(self, user_name, tenant_id, tenant_enabled):
            if user_name is not None and type(user_name) is not str:
                raise TypeError("user_name must be str or None")
            if tenant_id is not None and type(tenant_id) is not int:
                raise TypeError("tenant_id must be int or None")
            if tenant_enabled is None:
                tenant_enabled = HostConfig.auth.tenant.enabled
            self.user_name = user_name
            self.tenant_enabled = tenant_enabled
            self.tenant_id = tenant_id if tenant_enabled else None

    def peer_decode(token):
        try:
            payload = jwt.decode(token, SECRET, algorithms=["HS256"])
        except Exception:
            raise AuthException(message="用户token已失效，请重新登录") from None
        sub = payload.get("sub")
        if sub is None or payload.get("user_id") is None or "created" not in payload:
            raise AuthException(message="用户token不合法")
        info = PeerUserInfo(str(sub), payload.get("tenant_id"), payload.get("tenant_enabled"))
        user_info.set(info)
        return info, payload

    async def peer_current_user(token, db):
        info, payload = peer_decode(token)
        statement = select(AuthUser).where(AuthUser.user_name == info.user_name)
        if info.tenant_enabled:
            if not info.tenant_id:
                raise AuthException(message="用户token不合法")
            statement = statement.where(AuthUser.tenant_id == info.tenant_id)
        row = (await db.exec(statement)).first()
        if (row is None or row.is_active is False or row.user_id != payload["user_id"]
                or creation_stamp(row.create_at) != payload["created"]):
            raise AuthException(message="用户token不合法")
        return AuthUserResponse.model_validate(row)

    async def peer_request():
        async with AsyncSession(async_engine) as db:
            user = await peer_current_user(token, db)
            enforcer = PermissionEngine().get_async_enforcer()
            if not enforcer.enforce("user::" + user.user_name, "/items", "GET"):
                raise PermissionException(message="非法访问，没有权限授权")

    async def peer_token():
        peer_decode(token)

    # the same steps through the shared services the dependency is built on (request
    # context, record service), in Python: isolates what this module itself costs
    from varnolt_core.services.record_keeper import RecordKeeper
    from varnolt_core.tools.tenant_guard import TenantManager

    async def python_steps(token, db):
        try:
            payload = IdentityService.token_decode(token)
            sub = payload.get("sub")
            if sub is None or payload.get("user_id") is None or "created" not in payload:
                raise AuthException(message="用户token不合法")
            user_name = str(sub)
            TenantManager.set_from_token(tenant_enabled=payload.get("tenant_enabled"), user_name=user_name,
                                         tenant_id=payload.get("tenant_id"))
            row = await RecordKeeper.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == user_name)
            if (row is None or row.is_active is False or row.user_id != payload["user_id"]
                    or creation_stamp(row.create_at) != payload["created"]):
                raise AuthException(message="用户token不合法")
            return AuthUserResponse.model_validate(row)
        except AuthException:
            raise
        except Exception as e:
            logging.debug(f"用户token校验失败: {type(e).__name__}: {e}")
            raise AuthException(message="用户token不合法") from None

    async def ours_current_user():
        async with AsyncSession(async_engine) as db:
            await get_current_user(token, db)

    async def steps_current_user():
        async with AsyncSession(async_engine) as db:
            await python_steps(token, db)

    # both sides answer the same
    async def check():
        async with AsyncSession(async_engine) as db:
            a = await get_current_user(token, db)
            b = await peer_current_user(token, db)
        assert a == b, (a, b)

    loop.run_until_complete(check())

    repeat = 15  # the harness halves it in quick mode
    requests, decodes = (100, 1000) if quick else (300, 5000)
    rows = [
        harness.compare_async(f"{backend}: current user + permission", ours_request, peer_request,
                              number=requests, repeat=repeat, loop=loop),
        harness.compare_async(f"{backend}: current user, shared steps", ours_current_user, steps_current_user,
                              number=requests, repeat=repeat, loop=loop, note="peer: the same steps in Python"),
        harness.compare_async(f"{backend}: token decode + context", ours_token, peer_token,
                              number=decodes, repeat=repeat, loop=loop),
    ]
    loop.run_until_complete(async_engine.dispose())
    loop.close()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--backends", default="sqlite,postgresql")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    quick = args.quick or harness.QUICK
    if args.one:
        harness.report(run_backend(args.one, quick))
        return 0
    failed = []
    for backend in args.backends.split(","):
        cmd = [sys.executable, __file__, "--one", backend] + (["--quick"] if quick else [])
        if subprocess.call(cmd):
            failed.append(backend)
    if failed:
        print(f"failed backends: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
