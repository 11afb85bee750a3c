"""The guarded flow end to end, in a fresh interpreter with tenancy switched on.

``write_config`` writes a configuration whose "Auth" data source is the given database
(SQLite file or a PostgreSQL database of the test's own); ``run()`` (executed in the child
process) builds the application from the account router and generic table controllers
over a tenant-aware table, rebuilds the policy from the routers' grants and walks the
flow with real requests. Every check is an assertion; the last line printed is "@@done".
"""


import uuid
from pathlib import Path

import yaml

from support import run_snippet

MODEL_CONF = Path(__file__).resolve().parents[2] / "config" / "casbin" / "model.conf"
PG_DSN = "host=127.0.0.1 port=5432 user=postgres dbname=test"


def write_config(config_dir: Path, auth_entry: dict) -> None:
    settings = {
        "Ambervale": {
            "webapp": {"name": "controller-tests", "version": "1.0", "host": "127.0.0.1", "reload": False,
                       "workers": 1},
            "environment": {"model": "prod", "model_desc": "prod", "logging_level": "WARNING",
                            "logging_level_desc": "warning", "show_merge_yaml": False},
            "routers": [],
            "storage": {"database": [dict(auth_entry, name="Auth", enabled=True)], "redis": [], "disk": []},
            "auth": {
                "tenant": {"enabled": True, "default_tenant_id": 1},
                "default_admin_users": [],
                "default_admin_roles": ["admin"],
                "rebuild_auth_rule": True,
                "token_jwt_secret_key": "controller-tests-signing-key-0123456789",
                "token_jwt_expire_minutes": 30,
            },
        }
    }
    files = {
        "base.yaml": yaml.safe_dump(settings, allow_unicode=True),
        "prod.yaml": "{}\n",
        "secrets/prod.yaml": "{}\n",
        "casbin/model.conf": MODEL_CONF.read_text(encoding="utf-8"),
    }
    for name, text in files.items():
        (config_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (config_dir / name).write_text(text, encoding="utf-8")


def run_in_child(root: Path, auth_entry: dict):
    write_config(root / "config", auth_entry)
    return run_snippet("import controller_scenario; controller_scenario.run()", config={}, tmp_path=root,
                       timeout=240)


# ---- what the child process runs --------------------------------------------------------

def declare_table(suffix: str):
    from datetime import datetime
    from typing import Optional

    from sqlalchemy.orm import registry
    from sqlmodel import Field, SQLModel

    reg = registry()

    class Base(SQLModel, registry=reg):
        pass

    class Book(Base, table=True):
        __tablename__ = f"ctl_book_{suffix}"
        id: Optional[int] = Field(default=None, primary_key=True)
        name: str = Field(max_length=50)
        pages: int = Field(default=0)
        pid: Optional[int] = Field(default=None)
        tenant_id: Optional[int] = Field(default=None)
        create_by: Optional[str] = Field(default=None, max_length=64)
        update_by: Optional[str] = Field(default=None, max_length=64)
        update_at: Optional[datetime] = Field(default=None)

    class BookCreate(SQLModel):
        name: str
        pages: int = 0
        pid: Optional[int] = None

    class BookUpdate(SQLModel):
        name: Optional[str] = None
        pages: Optional[int] = None

    class BookResponse(SQLModel):
        id: int
        name: str
        pages: int
        pid: Optional[int] = None
        tenant_id: Optional[int] = None
        update_by: Optional[str] = None

    class Line(Base, table=True):  # rows found by two key columns, one of them text
        __tablename__ = f"ctl_line_{suffix}"
        doc_no: str = Field(primary_key=True, max_length=20)
        line_no: int = Field(primary_key=True)
        qty: int = Field(default=0)
        tenant_id: Optional[int] = Field(default=None)
        update_by: Optional[str] = Field(default=None, max_length=64)

    class LineCreate(SQLModel):
        doc_no: str
        line_no: int
        qty: int = 0

    class LineUpdate(SQLModel):
        qty: Optional[int] = None

    class LineResponse(SQLModel):
        doc_no: str
        line_no: int
        qty: int
        tenant_id: Optional[int] = None
        update_by: Optional[str] = None

    keyed = (Line, LineCreate, LineUpdate, LineResponse)
    return reg.metadata, Book, BookCreate, BookUpdate, BookResponse, keyed


def run():
    from fastapi.testclient import TestClient

    from varnolt_core.auth.secure_router import SecureRouter
    from varnolt_core.controller.router_config import RouterConfig
    from varnolt_core.controller.table_controller import AuthController
    from varnolt_core.engine.policy_engine import PermissionEngine
    from varnolt_core.engine.sql_engine import SqlEngine
    from varnolt_core.exception.error_mapping import register_exception_handlers
    from varnolt_core.portal_auth import auth_registry
    from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
    from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
    from varnolt_core.services.identity_service import IdentityService
    from varnolt_core.services.policy_service import PermissionService
    from varnolt_core.services.session_service import SessionService
    from fastapi import FastAPI

    suffix = uuid.uuid4().hex[:8]
    metadata, Book, BookCreate, BookUpdate, BookResponse, keyed = declare_table(suffix)
    Line, LineCreate, LineUpdate, LineResponse = keyed
    table = Book.__tablename__
    SqlEngine()
    PermissionEngine()
    sync_engine = SessionService.get_engine("Auth")
    auth_registry.metadata.create_all(sync_engine)
    metadata.create_all(sync_engine)

    books = AuthController.create(db_config_name="Auth", table_name=table, model_class=Book,
                                  create_schema=BookCreate, update_schema=BookUpdate, response_schema=BookResponse)
    limited = AuthController.create(db_config_name="Auth", table_name=table, model_class=Book,
                                    create_schema=BookCreate, update_schema=BookUpdate,
                                    response_schema=BookResponse, prefix="/v1/limited",
                                    read_router=RouterConfig(enabled=False),
                                    update_router=RouterConfig(enabled=False))
    assert isinstance(books, SecureRouter) and books.prefix == f"/v1/{table}" and books.tags == [table]
    assert SecureRouter.permission_rules["default"][table] == ["create", "read", "update", "delete", "query"]

    lines = AuthController.create(db_config_name="Auth", table_name=Line.__tablename__, model_class=Line,
                                  create_schema=LineCreate, update_schema=LineUpdate, response_schema=LineResponse)

    reports = SecureRouter(prefix="/reports")

    @reports.get("/summary", auth_role="admin")
    async def summary():
        return {"summary": True}

    app = FastAPI()
    for router in (Auth_Controller, books, limited, lines, reports):
        app.include_router(router)
    register_exception_handlers(app)

    with TestClient(app, raise_server_exceptions=False) as client:
        async def policy():
            service = PermissionService()
            await service.initialize(SecureRouter.permission_rules)
            for user in ("alice", "carol"):
                await service.add_role_for_user(user=user, role="admin")

        # accounts: alice and bob register (default tenant 1); carol lives in tenant 2; then
        # alice and carol get their role (a name the policy links to a role can't be registered)
        for name in ("alice", "bob"):
            answer = client.post("/auth/register", json={"user_name": name, "pass_word": "pw-" + name})
            assert answer.status_code == 200, answer.text
            assert answer.json()["data"]["tenant_id"] == 1
        with sync_engine.begin() as conn:
            conn.execute(AuthUser.__table__.insert().values(
                user_name="carol", pass_word=IdentityService.hash_password("pw-carol"), is_active=True, tenant_id=2))
        client.portal.call(policy)

        def login(name):
            answer = client.post("/auth/token", data={"username": name, "password": "pw-" + name})
            assert answer.status_code == 200, answer.text
            assert answer.json()["data"]["tenant"] == "启用"
            return {"Authorization": "Bearer " + answer.json()["data"]["token"]}

        alice, bob, carol = login("alice"), login("bob"), login("carol")
        base = f"/v1/{table}"

        # create: stamped with the caller's tenant and name
        made = []
        for i in range(12):
            answer = client.post(f"{base}/create", headers=alice, json={"name": f"b{i:02d}", "pages": i})
            assert answer.status_code == 200, answer.text
            body = answer.json()
            assert (body["code"], body["message"]) == (200, "新增成功")
            assert body["data"]["tenant_id"] == 1
            made.append(body["data"]["id"])
        answer = client.post(f"{base}/create", headers=carol, json={"name": "theirs", "pages": 99})
        theirs = answer.json()["data"]["id"]
        assert answer.json()["data"]["tenant_id"] == 2

        # read / update / delete, own row and another tenant's row
        answer = client.get(f"{base}/read/{made[0]}", headers=alice)
        assert answer.status_code == 200 and answer.json()["data"]["name"] == "b00", answer.text
        for method, path, body in (("GET", f"read/{theirs}", None), ("PUT", f"update/{theirs}", {"name": "x"}),
                                   ("DELETE", f"delete/{theirs}", None)):
            answer = client.request(method, f"{base}/{path}", headers=alice, json=body)
            assert answer.status_code == 403, (method, answer.text)
            assert answer.json()["message"] == "无权操作其他租户数据"
        answer = client.put(f"{base}/update/{made[1]}", headers=alice, json={"name": "renamed"})
        assert answer.status_code == 200 and answer.json()["message"] == "更新成功", answer.text
        assert (answer.json()["data"]["name"], answer.json()["data"]["update_by"]) == ("renamed", "alice")
        assert client.get(f"{base}/read/{theirs}", headers=carol).json()["data"]["name"] == "theirs"

        # query: page 2 of 10, a list with projection, a tree
        answer = client.post(f"{base}/query", headers=alice,
                             json={"format": "page", "page": 2, "size": 10, "orderby": [{"field": "id"}]})
        assert answer.status_code == 200, answer.text
        page = answer.json()["data"]
        assert (page["page"], page["size"], page["total"]) == (2, 10, 12)
        assert [row["id"] for row in page["rows"]] == made[10:]
        answer = client.post(f"{base}/query", headers=alice,
                             json={"format": "list", "fields": ["id", "name"], "size": 3,
                                   "orderby": [{"field": "id", "order": "desc"}]})
        rows = answer.json()["data"]
        assert rows == [{"id": made[i], "name": f"b{i:02d}"} for i in (11, 10, 9)], rows
        parent = client.post(f"{base}/create", headers=alice, json={"name": "root", "pages": 0}).json()["data"]["id"]
        child = client.post(f"{base}/create", headers=alice,
                            json={"name": "leaf", "pages": 0, "pid": parent}).json()["data"]["id"]
        answer = client.post(f"{base}/query", headers=alice,
                             json={"type": "AND", "conditions": [{"field": "id", "op": "IN", "val": [parent, child]}],
                                   "fields": ["id", "name"], "orderby": [{"field": "id"}],
                                   "tree": {"field_tag": "book", "field_id": "id", "field_pid": "pid"}})
        assert answer.status_code == 200, answer.text
        assert answer.json()["data"] == [{"tag": "book", "id": parent, "name": "root",
                                          "children": [{"tag": "book", "id": child, "name": "leaf"}]}]

        # delete, then the row is gone
        answer = client.delete(f"{base}/delete/{made[2]}", headers=alice)
        assert (answer.status_code, answer.json()["message"]) == (200, "删除成功")
        assert client.get(f"{base}/read/{made[2]}", headers=alice).status_code == 404

        # a key the 32-bit column can't hold: refused on PostgreSQL, looked up (and not
        # found) on SQLite, whose integers are 64-bit; the 32-bit edges are looked up
        beyond = 422 if sync_engine.dialect.name == "postgresql" else 404
        for key, expected in ((2**31, beyond), (-(2**31) - 1, beyond), (2**31 - 1, 404), (-(2**31), 404)):
            for method, path, body in (("GET", "read", None), ("PUT", "update", {"name": "x"}),
                                       ("DELETE", "delete", None)):
                answer = client.request(method, f"{base}/{path}/{key}", headers=alice, json=body)
                assert answer.status_code == expected, (method, key, answer.text)
                if expected == 422:
                    assert answer.json()["error"][0]["loc"] == ["path", "primary_id"], answer.text
                answer = client.request(method, f"/v1/{Line.__tablename__}/{path}/A-1/{key}", headers=alice,
                                        json=body and {"qty": 1})
                assert answer.status_code == expected, (method, key, answer.text)
                if expected == 422:
                    assert answer.json()["error"][0]["loc"] == ["path", "line_no"], answer.text

        # a user without the grant
        for method, path in (("POST", "query"), ("GET", f"read/{made[0]}")):
            answer = client.request(method, f"{base}/{path}", headers=bob, json={} if method == "POST" else None)
            assert answer.status_code == 403 and answer.json()["message"] == "非法访问，没有权限授权", answer.text

        # a role guard: alice holds "admin", bob holds nothing
        assert client.get("/reports/summary", headers=alice).json() == {"summary": True}
        answer = client.get("/reports/summary", headers=bob)
        assert answer.status_code == 403 and answer.json()["message"] == "非法访问，没有角色授权", answer.text

        # switched-off routes: not declared, not documented
        paths = app.openapi()["paths"]
        assert set(p for p in paths if p.startswith("/v1/limited")) == {
            "/v1/limited/create", "/v1/limited/delete/{primary_id}", "/v1/limited/query"}
        assert client.get(f"/v1/limited/read/{made[0]}", headers=alice).status_code == 404
        assert client.put(f"/v1/limited/update/{made[0]}", headers=alice, json={}).status_code == 404
        assert client.post("/v1/limited/query", headers=alice, json={"format": "list"}).status_code == 200

        # a composite key: the row is addressed by both columns, under the same tenant rules
        lines_base = f"/v1/{Line.__tablename__}"
        for who, doc in ((alice, "A-1"), (carol, "C-1")):
            answer = client.post(f"{lines_base}/create", headers=who, json={"doc_no": doc, "line_no": 1, "qty": 2})
            assert answer.status_code == 200, answer.text
        assert "/v1/" + Line.__tablename__ + "/read/{doc_no}/{line_no}" in app.openapi()["paths"]
        answer = client.get(f"{lines_base}/read/A-1/1", headers=alice)
        assert answer.status_code == 200 and answer.json()["data"]["tenant_id"] == 1, answer.text
        for method, body in (("GET", None), ("PUT", {"qty": 9}), ("DELETE", None)):
            path = {"GET": "read", "PUT": "update", "DELETE": "delete"}[method]
            answer = client.request(method, f"{lines_base}/{path}/C-1/1", headers=alice, json=body)
            assert answer.status_code == 403 and answer.json()["message"] == "无权操作其他租户数据", answer.text
            answer = client.request(method, f"{lines_base}/{path}/A-1/2", headers=alice, json=body)
            assert answer.status_code == 404, answer.text
        answer = client.put(f"{lines_base}/update/A-1/1", headers=alice, json={"qty": 5})
        assert answer.status_code == 200 and answer.json()["message"] == "更新成功", answer.text
        assert (answer.json()["data"]["qty"], answer.json()["data"]["update_by"]) == (5, "alice")
        assert client.get(f"{lines_base}/read/A-1/x", headers=alice).status_code == 422
        assert client.get(f"{lines_base}/read/A-1/1", headers=bob).status_code == 403
        assert client.delete(f"{lines_base}/delete/A-1/1", headers=alice).json()["message"] == "删除成功"
        assert client.get(f"{lines_base}/read/A-1/1", headers=alice).status_code == 404
        assert client.get(f"{lines_base}/read/C-1/1", headers=carol).json()["data"]["qty"] == 2

    metadata.drop_all(sync_engine)
    print("@@done", flush=True)
