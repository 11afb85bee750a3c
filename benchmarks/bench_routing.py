"""Benchmark: a guarded query route of the generic table controller against the same route
written by hand with FastAPI, SQLModel, PyJWT and pycasbin, in one process.

    PYTHONPATH=src python benchmarks/bench_routing.py [--quick] [--backends sqlite,postgresql]
    (or: benchmarks/run routing)

Each request carries a bearer token, loads the current user from the account table, passes
the permission check (user -> administrator role -> table role -> (table, "query")) and
answers a tenant-filtered page of 20 rows with its COUNT, in the response envelope. Both
apps run in this process and are called through httpx's ASGI transport on one event loop;
both read the same account row and table (2,000 rows, half of them the caller's tenant)
through their own engine on the same database.

Peer: what a strong engineer writes by hand for one such route, on an APIRouter included
into the app as ours is: an OAuth2 bearer dependency, PyJWT decode, the user lookup by name and tenant, a synchronous
``casbin.Enforcer.enforce`` on the same model and rules held in memory, the page and COUNT
statements with the tenant filter, rows dumped through the response model.

Timed by harness.py (compare_async: interleaved rounds, each sample the mean over a batch
of requests; speed-up = peer time / our time). Each backend runs in a fresh interpreter,
which reports its rows through the harness: the configuration (tenancy on, the "Auth" data
source on that backend) is loaded once per process. PostgreSQL gets a database of its
own, dropped afterwards.

Where the rest of the time goes: two further peers rebuild our request's shape step by
step (the user loaded on a session of its own, as ours loads it on the account data
source's session while the endpoint uses its router's; then our error mapping installed,
whose pass-through HTTP middleware every request crosses), and a bare FastAPI route through
the same transport is the floor of every row (the framework's own cost).
"""
import argparse
import asyncio
import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

REPO = HERE.parent
TABLE = "bench_routing_book"
ROWS = 2000
TENANT = 1
USER = "bench_user"


# ---- parent: one child process per backend ------------------------------------------------

def write_config(root: Path, url: str, async_url: str) -> None:
    import yaml

    settings = {
        "Ambervale": {
            "webapp": {"name": "bench-routing", "version": "1.0", "host": "127.0.0.1", "reload": False,
                       "workers": 1},
            "environment": {"model": "prod", "model_desc": "prod", "logging_level": "WARNING",
                            "logging_level_desc": "warning", "show_merge_yaml": False},
            "routers": [],
            "storage": {"database": [{"name": "Auth", "enabled": True, "url": url, "async_url": async_url}],
                        "redis": [], "disk": []},
            "auth": {
                "tenant": {"enabled": True, "default_tenant_id": TENANT},
                "default_admin_users": [USER],
                "default_admin_roles": ["admin"],
                "rebuild_auth_rule": True,
                "token_jwt_secret_key": "bench-routing-signing-key-0123456789",
                "token_jwt_expire_minutes": 60,
            },
        }
    }
    config = root / "config"
    (config / "secrets").mkdir(parents=True)
    (config / "casbin").mkdir()
    (config / "base.yaml").write_text(yaml.safe_dump(settings, allow_unicode=True), encoding="utf-8")
    (config / "prod.yaml").write_text("{}\n", encoding="utf-8")
    (config / "secrets" / "prod.yaml").write_text("{}\n", encoding="utf-8")
    shutil.copy(REPO / "tests" / "config" / "casbin" / "model.conf", config / "casbin" / "model.conf")


def run_backend(backend: str, quick: bool) -> bool:
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-routing-"))
    try:
        with contextlib.nullcontext() if backend == "sqlite" else harness.pg_database("vx_bench_routing") as database:
            if database is None:
                path = root / "auth.db"
                write_config(root, f"sqlite:///{path}", f"sqlite+aiosqlite:///{path}")
            else:
                write_config(root, f"postgresql+psycopg://postgres@127.0.0.1:5432/{database}",
                             f"postgresql+asyncpg://postgres@127.0.0.1:5432/{database}")
            env = dict(os.environ, VARNOLT_ROOT=str(root), VARNOLT_CONFIG_DIR=str(root / "config"),
                       PYTHONPATH=os.pathsep.join(str(Path(p).resolve()) for p in sys.path if p))
            args = [sys.executable, __file__, "--child", backend] + (["--quick"] if quick else [])
            return subprocess.call(args, env=env, cwd=root) == 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


# ---- child: both apps, one backend ----------------------------------------------------------

def declare_models():
    from typing import Optional

    from sqlmodel import Field, SQLModel

    class BenchBook(SQLModel, table=True):
        __tablename__ = TABLE
        id: Optional[int] = Field(default=None, primary_key=True)
        title: str = Field(max_length=60)
        pages: int = 0
        tenant_id: Optional[int] = None
        create_by: Optional[str] = Field(default=None, max_length=30)

    class BenchBookIn(SQLModel):
        title: str
        pages: int = 0

    class BenchBookOut(SQLModel):
        id: int
        title: str
        pages: int
        tenant_id: Optional[int] = None

    return BenchBook, BenchBookIn, BenchBookOut


def build_ours(models):
    from fastapi import FastAPI

    from varnolt_core.controller.table_controller import AuthController
    from varnolt_core.exception.error_mapping import register_exception_handlers

    book, book_in, book_out = models
    router = AuthController.create(db_config_name="Auth", table_name=TABLE, model_class=book,
                                   create_schema=book_in, update_schema=book_in, response_schema=book_out)
    app = FastAPI()
    app.include_router(router)
    register_exception_handlers(app)
    return app, f"/v1/{TABLE}/query"


def build_peer(models, async_url: str, secret: str, model_path: str, *, user_session=False, middleware=False):
    """The hand-written route. ``user_session``: the user is loaded on a session of its own
    (as ours loads it on the account data source's session); ``middleware``: the app has our
    error mapping (one pass-through HTTP middleware and the handlers) installed."""
    import casbin
    import jwt
    from fastapi import APIRouter, Depends, FastAPI, HTTPException
    from fastapi.security import OAuth2PasswordBearer
    from sqlalchemy import func
    from sqlalchemy.ext.asyncio import create_async_engine
    from sqlmodel import select
    from sqlmodel.ext.asyncio.session import AsyncSession

    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser, AuthUserResponse
    from varnolt_core.schemas.query_request import QueryRequest

    book, _, book_out = models
    engine = create_async_engine(async_url)
    enforcer = casbin.Enforcer(model_path)
    enforcer.add_policy("role::default", TABLE, "query")
    enforcer.add_grouping_policy("role::admin", "role::default")
    enforcer.add_grouping_policy(f"user::{USER}", "role::admin")
    oauth2 = OAuth2PasswordBearer(tokenUrl="/token")

    async def session():
        async with AsyncSession(engine) as db:
            yield db

    async def own_session():
        async with AsyncSession(engine) as db:
            yield db

    async def current_user(token: str = Depends(oauth2),
                           db: AsyncSession = Depends(own_session if user_session else session)):
        try:
            claims = jwt.decode(token, secret, algorithms=["HS256"])
        except jwt.PyJWTError:
            raise HTTPException(401, "invalid token")
        name, tenant_id = claims.get("sub"), claims.get("tenant_id")
        if name is None or tenant_id is None:
            raise HTTPException(401, "invalid token")
        statement = select(AuthUser).where(AuthUser.user_name == str(name), AuthUser.tenant_id == tenant_id)
        row = (await db.exec(statement)).first()
        if row is None:
            raise HTTPException(401, "invalid token")
        return AuthUserResponse.model_validate(row)

    def may_query(user: AuthUserResponse = Depends(current_user)):
        if not enforcer.enforce(f"user::{user.user_name}", TABLE, "query"):
            raise HTTPException(403, "forbidden")

    router = APIRouter(prefix="/peer")

    @router.post("/query", dependencies=[Depends(may_query)])
    async def query(request: QueryRequest, db: AsyncSession = Depends(session),
                    user: AuthUserResponse = Depends(current_user)):
        page, size = request.page or 1, request.size or 20
        tenant = book.tenant_id == user.tenant_id
        statement = select(book).where(tenant).order_by(book.id).offset((page - 1) * size).limit(size)
        rows = (await db.exec(statement)).all()
        total = (await db.exec(select(func.count()).select_from(book).where(tenant))).one()
        data = {"page": page, "size": size, "total": total,
                "rows": [book_out.model_validate(row).model_dump() for row in rows]}
        return {"code": 200, "name": TABLE, "message": "查询成功", "data": data}

    app = FastAPI()
    app.include_router(router)
    if middleware:
        from varnolt_core.exception.error_mapping import register_exception_handlers

        register_exception_handlers(app)
    return app, "/peer/query", engine


async def seed(models):
    import datetime

    import sqlalchemy as sa
    from sqlalchemy import insert

    from varnolt_core.auth.secure_router import SecureRouter
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.engine.sql_engine import SqlEngine
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.policy_service import PermissionService
    from varnolt_core.services.session_service import SessionService

    book = models[0]
    SqlEngine()
    PermissionEngine()
    engine = SessionService.get_async_engine("Auth")
    async with engine.begin() as conn:
        await conn.run_sync(auth_registry.metadata.create_all)
        await conn.run_sync(book.metadata.create_all, tables=[book.__table__])
        await conn.execute(insert(AuthUser.__table__).values(
            user_name=USER, pass_word=IdentityService.hash_password("bench"), is_active=True, tenant_id=TENANT))
        await conn.execute(insert(book.__table__), [
            {"title": f"book {i}", "pages": i, "tenant_id": TENANT if i % 2 else TENANT + 1, "create_by": USER}
            for i in range(ROWS)])
        account = (await conn.execute(
            sa.select(AuthUser.__table__.c.user_id, AuthUser.__table__.c.create_at)
            .where(AuthUser.__table__.c.user_name == USER))).one()
    await PermissionService().initialize(SecureRouter.permission_rules)
    # a token stands for its account: its id and creation time (microseconds since the epoch)
    created = None
    if account.create_at is not None:
        epoch = datetime.datetime(1970, 1, 1, tzinfo=account.create_at.tzinfo and datetime.timezone.utc)
        created = (account.create_at - epoch) // datetime.timedelta(microseconds=1)
    return IdentityService.token_encode(data={"sub": USER, "tenant": True, "tenant_id": TENANT,
                                              "user_id": account.user_id, "created": created})


async def set_up(backend: str):
    import httpx
    from fastapi import FastAPI

    from varnolt_core.config.host_config import HostConfig
    from varnolt_core.services.identity_service import IdentityService

    models = declare_models()
    ours_app, ours_path = build_ours(models)  # declares the grants the policy is rebuilt from
    token = await seed(models)
    url = HostConfig.storage.database[0].async_url
    model_path = str(Path(os.environ["VARNOLT_CONFIG_DIR"]) / "casbin" / "model.conf")
    secret = IdentityService.TOKEN_SECRET_KEY
    apps = {"ours": (ours_app, ours_path)}
    engines = []
    for name, options in (("peer", {}), ("peer_two_sessions", {"user_session": True}),
                          ("peer_same_shape", {"user_session": True, "middleware": True})):
        app, path, engine = build_peer(models, url, secret, model_path, **options)
        apps[name] = (app, path)
        engines.append(engine)
    bare = FastAPI()

    @bare.post("/bare")
    async def bare_route():
        return {}

    apps["bare"] = (bare, "/bare")

    headers = {"Authorization": f"Bearer {token}"}
    body = {"format": "page", "page": 1, "size": 20, "orderby": [{"field": "id"}]}
    clients = {name: httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://bench")
               for name, (app, _) in apps.items()}

    async def call(name):
        answer = await clients[name].post(apps[name][1], json=body, headers=headers)
        if answer.status_code != 200:
            raise RuntimeError(f"{name}: {answer.status_code} {answer.text}")
        return answer.json()

    ours = await call("ours")
    for name in apps:
        if name not in ("ours", "bare"):
            peer = await call(name)
            assert ours["data"]["total"] == peer["data"]["total"] == ROWS // 2, (ours, peer)
            assert ours["data"]["rows"] == peer["data"]["rows"]

    async def close():
        for client in clients.values():
            await client.aclose()
        for engine in engines:
            await engine.dispose()

    return call, close


LABELS = {
    "peer": "hand-written route",
    "peer_two_sessions": "hand-written, user loaded on its own session",
    "peer_same_shape": "hand-written, own user session + our error mapping",
}


def child(backend: str, quick: bool) -> None:
    loop = asyncio.new_event_loop()
    call, close = loop.run_until_complete(set_up(backend))
    batch, repeat = (10, 6) if quick else (20, 30)
    rows = []
    try:
        for name, label in LABELS.items():
            rows.append(harness.compare_async(f"{backend}: query route vs {label}", lambda: call("ours"),
                                              lambda name=name: call(name), floor=lambda: call("bare"),
                                              number=batch, repeat=repeat, loop=loop,
                                              note="floor: a bare FastAPI route"))
    finally:
        loop.run_until_complete(close())
        loop.close()
    harness.report(rows)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--backends", default="sqlite,postgresql")
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        child(args.child, args.quick or harness.QUICK)
        return 0
    failed = [backend for backend in args.backends.split(",")
              if not run_backend(backend, args.quick or harness.QUICK)]
    if failed:
        print(f"failed backends: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
