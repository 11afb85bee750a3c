"""A real application around guarded routers, for the routing and portal tests.

In the test process the "Auth" data source is the SQLite file of the shared test
configuration; the account, enumeration and policy tables are created there once (checked
first, never dropped: other tests share the file) and every test works with user, role and
object names of its own. The policy is the real Casbin enforcer of ``PermissionEngine``;
grants are added through ``PermissionService`` on the application's own event loop.
"""

from __future__ import annotations

import threading
import uuid
from contextlib import contextmanager
from typing import Iterable, Optional, Tuple

import bcrypt
from fastapi import FastAPI
from fastapi.testclient import TestClient
from sqlalchemy import inspect


def unique(prefix: str) -> str:
    return f"{prefix}_{uuid.uuid4().hex[:10]}"


@contextmanager
def stores():
    """``open_stores`` for the tests of one module; afterwards the policy adapter library's
    shared ``Base.metadata``, which the adapter of ``PermissionEngine`` replaces by the
    account registry's for the whole process, is given back to the library."""
    from casbin_async_sqlalchemy_adapter import adapter

    saved = adapter.Base.metadata
    open_stores()
    try:
        yield
    finally:
        adapter.Base.metadata = saved


def open_stores() -> None:
    """Engines of the configuration, and the portal tables in the "Auth" database."""
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.engine.sql_engine import SqlEngine
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_enum import enum_registry
    from varnolt_core.services.session_service import SessionService

    SqlEngine()
    PermissionEngine()
    engine = SessionService.get_engine("Auth")
    # by name: PermissionEngine gives the policy table the schema "", which defeats the
    # existence check of create_all on SQLite
    existing = set(inspect(engine).get_table_names())
    for metadata in (auth_registry.metadata, enum_registry.metadata):
        missing = [t for t in metadata.sorted_tables if t.name not in existing]
        metadata.create_all(engine, tables=missing, checkfirst=False)


def build_app(*mounts: Tuple[object, str]) -> FastAPI:
    """A FastAPI app with the error mapping and the given (router, prefix) mounts."""
    from varnolt_core.exception.error_mapping import register_exception_handlers

    app = FastAPI()
    for router, prefix in mounts:
        app.include_router(router, prefix=prefix)
    register_exception_handlers(app)
    return app


def grant(client: TestClient, *, user: Optional[str] = None, roles: Iterable[str] = (),
          permissions: Iterable[Tuple[str, str, str]] = (), role_links: Iterable[Tuple[str, str]] = ()) -> None:
    """Adds policy: the user's roles, (role, obj, act) permissions, (parent, child) links."""
    from varnolt_core.services.policy_service import PermissionService

    async def add():
        service = PermissionService()
        for role, obj, act in permissions:
            await service.add_permission(role=role, obj=obj, act=act)
        for parent, child in role_links:
            await service.add_role_for_role(parent_role=parent, child_role=child)
        for role in roles:
            await service.add_role_for_user(user=user, role=role)

    client.portal.call(add)


def register(client: TestClient, name: str, password: str = "secret-pw") -> None:
    answer = client.post("/auth/register", json={"user_name": name, "pass_word": password})
    assert answer.status_code == 200, answer.text


def login(client: TestClient, name: str, password: str = "secret-pw") -> dict:
    """The Authorization header of a fresh login."""
    answer = client.post("/auth/token", data={"username": name, "password": password})
    assert answer.status_code == 200, answer.text
    return {"Authorization": "Bearer " + answer.json()["data"]["token"]}


def new_user(client: TestClient, prefix: str = "user") -> Tuple[str, dict]:
    name = unique(prefix)
    register(client, name)
    return name, login(client, name)


class HeldBcrypt:
    """bcrypt whose hashes and checks each wait for `release`, counting how many run at once."""

    def __init__(self, bound):
        self.bound = bound
        self.lock = threading.Lock()
        self.running = self.most = 0
        self.threads = set()
        self.full = threading.Event()      # `bound` calls are running
        self.release = threading.Event()

    def __getattr__(self, name):
        return getattr(bcrypt, name)

    def _held(self, real, *args):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
            self.threads.add(threading.current_thread().name)
            if self.running == self.bound:
                self.full.set()
        try:
            self.release.wait(60)
            return real(*args)
        finally:
            with self.lock:
                self.running -= 1

    def hashpw(self, *args):
        return self._held(bcrypt.hashpw, *args)

    def checkpw(self, *args):
        return self._held(bcrypt.checkpw, *args)
