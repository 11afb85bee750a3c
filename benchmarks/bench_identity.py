"""The per-request authentication path against the same steps hand-written in Python.

    PYTHONPATH=src python benchmarks/bench_identity.py [--quick] [--backends sqlite,postgresql]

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

Requests alternate between ours and the peer one by one (who goes first alternates too);
each round gives the mean time per request of each side. The printed speed-up is peer
time / our time from the best rounds (above 1: we are faster), the median of the
per-round ratios beside it. Each backend runs in a process of its own (the
configuration is loaded once per process); PostgreSQL gets a database of its own, dropped
at the end.
"""
import argparse
import asyncio
import contextvars
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"
SECRET = "bench-identity-signing-key-0123456789abcdef"
GRANTS = {"editor": {"/items": ["GET", "POST"], "/orders": ["GET"]}, "viewer": {"/items": ["GET"]}}


# ------------------------------------------------------------------------------------
# Timing: interleaved runs, ABBA
# ------------------------------------------------------------------------------------

def interleaved(loop, ours, peer, number, repeat):
    """Alternates the two sides call by call (who goes first alternates too); per round the
    mean time of each side. Returns the best means, their ratio and the median ratio."""
    clock = time.perf_counter

    async def round_(first_is_ours):
        spent = {"ours": 0.0, "peer": 0.0}
        gc.collect()
        gc.disable()
        try:
            for i in range(number):
                order = (("ours", ours), ("peer", peer)) if (i % 2 == 0) == first_is_ours else (("peer", peer), ("ours", ours))
                for side, fn in order:
                    start = clock()
                    await fn()
                    spent[side] += clock() - start
        finally:
            gc.enable()
        return spent["ours"] / number, spent["peer"] / number

    loop.run_until_complete(round_(True))  # warm-up
    rounds = [loop.run_until_complete(round_(r % 2 == 0)) for r in range(repeat)]
    best_ours = min(o for o, _ in rounds)
    best_peer = min(p for _, p in rounds)
    return best_ours, best_peer, best_peer / best_ours, statistics.median(p / o for o, p in rounds)


def fmt(seconds):
    return f"{seconds * 1e6:9.1f} us"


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


def run_backend(backend, quick):
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-identity-"))
    pg_name = None
    try:
        if backend == "sqlite":
            write_config(root, f"sqlite:///{root / 'auth.db'}", f"sqlite+aiosqlite:///{root / 'auth.db'}")
        else:
            import psycopg

            pg_name = f"bench_identity_{uuid.uuid4().hex[:12]}"
            with psycopg.connect(PG_DSN, autocommit=True) as conn:
                conn.execute(f'CREATE DATABASE "{pg_name}"')
            write_config(root, f"postgresql+psycopg://postgres@127.0.0.1:5432/{pg_name}",
                         f"postgresql+asyncpg://postgres@127.0.0.1:5432/{pg_name}")
        os.environ["VARNOLT_ROOT"] = str(root)
        os.environ["VARNOLT_CONFIG_DIR"] = str(root / "config")
        return measure(backend, quick)
    finally:
        if pg_name:
            import psycopg

            with psycopg.connect(PG_DSN, autocommit=True) as conn:
                conn.execute(f'DROP DATABASE IF EXISTS "{pg_name}" WITH (FORCE)')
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
    token = IdentityService.token_encode({"sub": "ann", "tenant": False, "tenant_id": None})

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
        if sub is None:
            raise AuthException(message="用户token不合法")
        info = PeerUserInfo(str(sub), payload.get("tenant_id"), payload.get("tenant_enabled"))
        user_info.set(info)
        return info

    async def peer_current_user(token, db):
        info = peer_decode(token)
        statement = select(AuthUser).where(AuthUser.user_name == info.user_name)
        if info.tenant_enabled:
            if not info.tenant_id:
                raise AuthException(message="用户token不合法")
            statement = statement.where(AuthUser.tenant_id == info.tenant_id)
        row = (await db.exec(statement)).first()
        if row is None or row.is_active is False:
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
            if sub is None:
                raise AuthException(message="用户token不合法")
            user_name = str(sub)
            TenantManager.set_from_token(tenant_enabled=payload.get("tenant_enabled"), user_name=user_name,
                                         tenant_id=payload.get("tenant_id"))
            row = await RecordKeeper.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == user_name)
            if row is None or row.is_active is False:
                raise AuthException(message="用户token不合法")
            return AuthUserResponse.model_validate(row)
        except AuthException:
            raise
        except Exception as e:
            raise AuthException(message="用户token不合法", errors=str(e))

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

    repeat = 5 if quick else 15
    rows = []
    rows.append(("current user + permission", *interleaved(loop, ours_request, peer_request,
                                                          100 if quick else 300, repeat)))
    rows.append(("current user, shared steps", *interleaved(loop, ours_current_user, steps_current_user,
                                                           100 if quick else 300, repeat)))
    rows.append(("token decode + context", *interleaved(loop, ours_token, peer_token,
                                                       1000 if quick else 5000, repeat)))
    loop.run_until_complete(async_engine.dispose())
    loop.close()
    return [{"backend": backend, "case": case, "ours": o, "peer": p, "speedup": s, "median": m}
            for case, o, p, s, m in rows]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--backends", default="sqlite,postgresql")
    parser.add_argument("--one", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print("@@" + json.dumps(run_backend(args.one, args.quick)))
        return

    print(f"{'backend':<11} {'case':<28} {'ours':>12} {'peer':>12} {'speed-up':>9} {'(median)':>9}")
    for backend in args.backends.split(","):
        cmd = [sys.executable, __file__, "--one", backend] + (["--quick"] if args.quick else [])
        proc = subprocess.run(cmd, capture_output=True, text=True)
        lines = [line for line in proc.stdout.splitlines() if line.startswith("@@")]
        if proc.returncode != 0 or not lines:
            print(f"{backend:<11} failed:\n{proc.stderr}")
            continue
        for row in json.loads(lines[-1][2:]):
            print(f"{row['backend']:<11} {row['case']:<28} {fmt(row['ours']):>12} {fmt(row['peer']):>12} "
                  f"{row['speedup']:8.2f}x {row['median']:8.2f}x")
    print("speed-up = peer time / our time (above 1: ours is faster)")


if __name__ == "__main__":
    main()
