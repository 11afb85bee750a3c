"""The account table and a small web application over IdentityService, for scenarios.

Imported by the snippets of the identity tests (their interpreter gets this process's
``sys.path``), after the scenario's configuration is in place. The routes use the
service the way the account endpoints do: sessions of the "Auth" data source, the
current-user dependency both among the route dependencies and as a parameter.
"""

import asyncio

import bcrypt
import httpx
from fastapi import Depends, FastAPI
from sqlalchemy import event
from sqlmodel import Session, select, update

from varnolt_core.app.request_context import get_current_user_info
from varnolt_core.exception.error_mapping import register_exception_handlers
from varnolt_core.exception.error_types import ServiceErrorException
from varnolt_core.portal_auth import auth_registry
from varnolt_core.portal_auth.entity_table.auth_user import (
    AuthLogin,
    AuthPassword,
    AuthRegister,
    AuthUser,
    AuthUserResponse,
)
from varnolt_core.services.identity_service import IdentityService
from varnolt_core.services.record_keeper import RecordKeeper
from varnolt_core.services.session_service import SessionService
from varnolt_core.tools.tenant_guard import TenantManager

# name, password, is_active, tenant_id
USERS = [("ann", "ann-pw", True, 1), ("bob", "bob-pw", None, 2), ("carl", "carl-pw", False, 1)]


def create_accounts(users=USERS):
    """Creates the account table and the accounts (cheap bcrypt cost: set-up only)."""
    engine = SessionService.get_auth_engine()
    auth_registry.metadata.create_all(engine, tables=[AuthUser.__table__])
    with Session(engine) as session:
        for name, password, active, tenant in users:
            hashed = bcrypt.hashpw(password.encode(), bcrypt.gensalt(rounds=4)).decode()
            session.add(AuthUser(user_name=name, pass_word=hashed, is_active=active, tenant_id=tenant))
        session.commit()
        # the column default would replace a None given above: write the nulls themselves
        nulls = [name for name, _, active, _ in users if active is None]
        if nulls:
            session.exec(update(AuthUser).where(AuthUser.user_name.in_(nulls)).values(is_active=None))
            session.commit()


def account(name):
    """The stored row of an account, read on a connection of its own."""
    with Session(SessionService.get_auth_engine()) as session:
        return session.exec(select(AuthUser).where(AuthUser.user_name == name)).first()


def account_count(name):
    with Session(SessionService.get_auth_engine()) as session:
        return len(session.exec(select(AuthUser).where(AuthUser.user_name == name)).all())


class Statements:
    """Counts the account-table statements run on the asynchronous "Auth" engine."""

    def __init__(self):
        self.count = 0
        engine = SessionService.get_auth_async_engine().sync_engine
        event.listen(engine, "before_cursor_execute", self._seen)

    def _seen(self, conn, cursor, statement, parameters, context, executemany):
        if "auth_user" in statement:
            self.count += 1


def build_app(register_gate=None):
    app = FastAPI()
    app.state.bodies = 0
    current_user = IdentityService.get_current_user
    auth_session = SessionService.get_auth_async_session

    @app.get("/me", dependencies=[Depends(current_user)])
    async def me(user: AuthUserResponse = Depends(current_user)):
        app.state.bodies += 1
        info = get_current_user_info()
        return {"user": user.model_dump(mode="json"), "context": [info.user_name, info.tenant_id]}

    @app.post("/token")
    async def token(body: AuthLogin, db=Depends(auth_session)):
        return {"token": await IdentityService.login(db=db, auth_login=body)}

    @app.patch("/password", dependencies=[Depends(current_user)])
    async def password(body: AuthPassword, db=Depends(auth_session), user: AuthUserResponse = Depends(current_user)):
        return {"result": await IdentityService.modify_password(db, password_model=body, current_user=user)}

    @app.post("/register")
    async def register(body: AuthRegister, db=Depends(auth_session)):
        # the registration steps of the account endpoints, hashing off the event loop
        TenantManager.set(user_name="用户注册", tenant_id=1)
        body.pass_word = await asyncio.to_thread(IdentityService.hash_password, body.pass_word)
        found = await RecordKeeper.query_columns(db, model_class=AuthUser, condition=AuthUser.user_name == body.user_name)
        if register_gate is not None:
            await register_gate()
        if found:
            raise ServiceErrorException(message="注册失败！", errors=f"用户名'{body.user_name}'已被占用")
        created = await RecordKeeper.create(db, model_class=AuthUser, create_model=body, response_class=AuthUserResponse)
        return {"user": created.model_dump(mode="json")}

    @app.get("/ping")
    async def ping():
        return {"pong": True}

    register_exception_handlers(app)
    return app


def client(app):
    return httpx.AsyncClient(transport=httpx.ASGITransport(app=app), base_url="http://auth.test")


def bearer(token):
    return {"Authorization": f"Bearer {token}"}
