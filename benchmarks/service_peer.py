"""The example's guarded page query written by hand: FastAPI, SQLModel, PyJWT, pycasbin.

The peer of bench_service.py. It does per request what a careful engineer would write for
the same route: bearer token decoded with PyJWT (HS256, expiry checked), the account
loaded by name on its own session of the account database, the permission asked of an
in-memory Casbin enforcer (policy and role links read once at start-up from the same
policy table), one session on the note database for the page of the account's tenant and
its total, the rows validated into the response model and answered in the same envelope.
Its statements are built once, with bound parameters. GET /floor answers a constant.

Settings come from the environment: PEER_AUTH_URL, PEER_MAIN_URL (async SQLAlchemy URLs),
PEER_SECRET (token key), PEER_MODEL (Casbin model file), PEER_POOL (optional pool keys of
both engines, "pool_size=5,max_overflow=0").
"""

import os
from contextlib import asynccontextmanager
from datetime import datetime
from typing import Any, List, Optional

import casbin
import jwt
from fastapi import Depends, FastAPI, HTTPException
from fastapi.responses import JSONResponse
from fastapi.security import OAuth2PasswordBearer
from pydantic import BaseModel, field_serializer
from sqlalchemy import bindparam, func, text
from sqlalchemy.ext.asyncio import create_async_engine
from sqlmodel import Field, SQLModel, select
from sqlmodel.ext.asyncio.session import AsyncSession

SECRET = os.environ["PEER_SECRET"]


def _pool_options():
    options = {}
    for item in filter(None, os.environ.get("PEER_POOL", "").split(",")):
        key, value = item.split("=")
        options[key] = value == "True" if key == "pool_pre_ping" else float(value) if key == "pool_timeout" else int(value)
    return options


auth_engine = create_async_engine(os.environ["PEER_AUTH_URL"], **_pool_options())
main_engine = create_async_engine(os.environ["PEER_MAIN_URL"], **_pool_options())
enforcer = casbin.Enforcer(os.environ["PEER_MODEL"])
bearer = OAuth2PasswordBearer(tokenUrl="/auth/token")


class Account(SQLModel, table=True):
    __tablename__ = "auth_user"
    user_id: Optional[int] = Field(default=None, primary_key=True)
    user_name: str
    is_active: Optional[bool] = None
    tenant_id: Optional[int] = None


class Note(SQLModel, table=True):
    __tablename__ = "nb_note"
    note_id: Optional[int] = Field(default=None, primary_key=True)
    title: str
    content: Optional[str] = None
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None
    update_by: Optional[str] = None
    update_at: Optional[datetime] = None


class NoteOut(BaseModel):
    title: str
    content: Optional[str] = None
    note_id: int
    tenant_id: Optional[int] = None
    create_by: Optional[str] = None
    create_at: Optional[datetime] = None

    @field_serializer("create_at")
    def _stamp(self, value: Optional[datetime]) -> Optional[str]:
        # the service answers times as "YYYY-MM-DD HH:MM:SS"
        return None if value is None else value.strftime("%Y-%m-%d %H:%M:%S")


class Query(BaseModel):
    conditions: Optional[List[Any]] = None
    fields: Optional[List[str]] = None
    orderby: Optional[List[str]] = None
    format: Optional[str] = None
    page: Optional[int] = None
    size: Optional[int] = None


ACCOUNT = select(Account).where(Account.user_name == bindparam("name"))
PAGE = select(Note).where(Note.tenant_id == bindparam("tenant")).offset(bindparam("offset")).limit(bindparam("limit"))
COUNT = select(func.count()).select_from(Note).where(Note.tenant_id == bindparam("tenant"))


@asynccontextmanager
async def lifespan(app):
    async with auth_engine.connect() as conn:
        rows = (await conn.execute(text("SELECT ptype, v0, v1, v2 FROM auth_rule"))).all()
    for ptype, v0, v1, v2 in rows:
        if ptype == "p":
            enforcer.add_policy(v0, v1, v2)
        else:
            enforcer.add_grouping_policy(v0, v1)
    yield
    await auth_engine.dispose()
    await main_engine.dispose()


app = FastAPI(lifespan=lifespan)


async def auth_session():
    async with AsyncSession(auth_engine) as session:
        yield session


async def main_session():
    async with AsyncSession(main_engine) as session:
        yield session


async def current_user(token: str = Depends(bearer), db: AsyncSession = Depends(auth_session)) -> Account:
    try:
        claims = jwt.decode(token, SECRET, algorithms=["HS256"])
    except jwt.PyJWTError:
        raise HTTPException(401, "invalid token")
    user = (await db.exec(ACCOUNT, params={"name": claims["sub"]})).first()
    if user is None or user.is_active is False:
        raise HTTPException(401, "unknown user")
    return user


@app.post("/v1/nb_note/query")
async def query_notes(query: Query, user: Account = Depends(current_user),
                      db: AsyncSession = Depends(main_session)):
    if not enforcer.enforce("user::" + user.user_name, "nb_note", "query"):
        raise HTTPException(403, "forbidden")
    page, size = query.page or 1, query.size or 20
    params = {"tenant": user.tenant_id, "offset": (page - 1) * size, "limit": size}
    rows = (await db.exec(PAGE, params=params)).all()
    total = (await db.exec(COUNT, params=params)).one()
    data = {"page": page, "size": size, "total": total,
            "rows": [NoteOut.model_validate(row, from_attributes=True).model_dump(mode="json") for row in rows]}
    return JSONResponse({"code": 200, "name": "nb_note", "message": "查询成功", "data": data})


@app.get("/floor")
async def floor():
    return {"ok": 1}
