"""The routers of the three enumeration tables, mounted in a real application on SQLite."""
import importlib
import json

import pytest
from fastapi.testclient import TestClient
from sqlalchemy import delete

from guarded_app import build_app, grant, new_user, stores, unique
from support import run_snippet
from varnolt_core.auth.secure_router import SecureRouter
from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
from varnolt_core.services.session_service import SessionService

MODULES = {
    "t_choice_value": ("TChoiceValue", "/v1/t_choice_value", ["read/{primary_id}", "query"]),
    "t_choice_schema": ("TChoiceSchema", "/v1/enums/schema",
                        ["create", "read/{primary_id}", "update/{primary_id}", "delete/{primary_id}", "query"]),
    "t_choice_field": ("TChoiceField", "/v1/t_choice_field",
                       ["create", "read/{primary_id}", "update/{primary_id}", "delete/{primary_id}", "query"]),
}


def module(name):
    return importlib.import_module(f"varnolt_core.portal_enum.controller_table.{name}")


@pytest.fixture(scope="module", autouse=True)
def opened_stores():
    with stores():
        yield


@pytest.mark.parametrize("name", MODULES)
def test_router_of_each_table(name):
    cls, prefix, routes = MODULES[name]
    mod = module(name)
    router = getattr(mod, f"{cls}_Router")
    assert isinstance(router, SecureRouter)
    assert router.prefix == prefix and router.db_config == "Auth"
    assert [r.path for r in router.routes] == [f"{prefix}/{r}" for r in routes]
    assert {rule.data_obj for rule in router.data_rules} == {name}
    assert SecureRouter.permission_rules["default"][name] == [r.split("/")[0] for r in routes]
    # the module binds what it imported and its router, nothing of its own
    entity = importlib.import_module(f"varnolt_core.portal_enum.entity_table.{name}")
    for suffix in ("", "Create", "Update", "Response"):
        assert getattr(mod, cls + suffix) is getattr(entity, cls + suffix)
    assert callable(mod.get_engine_name) and callable(mod.get_schema_name)
    assert hasattr(mod, "RouterConfig") == (name == "t_choice_value")


def test_names_are_asked_once_per_module_engine_first():
    result = run_snippet("""
        import json
        import varnolt_core.portal_enum as package
        calls = []
        package.get_engine_name = lambda: calls.append("engine") or "Auth"
        package.get_schema_name = lambda: calls.append("schema") or "enum_schema"
        from varnolt_core.portal_enum.controller_table import t_choice_value, t_choice_schema, t_choice_field
        routers = [t_choice_value.TChoiceValue_Router, t_choice_schema.TChoiceSchema_Router,
                   t_choice_field.TChoiceField_Router]
        print(json.dumps({"calls": calls, "schemas": [r.schema_name for r in routers]}))
    """)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert seen == {"calls": ["engine", "schema"] * 3, "schemas": ["enum_schema"] * 3}


@pytest.fixture
def admin_client():
    routers = [(Auth_Controller, "")] + [
        (getattr(module(name), f"{MODULES[name][0]}_Router"), "") for name in MODULES]
    with TestClient(build_app(*routers), raise_server_exceptions=False) as client:
        yield client


def test_enumeration_through_the_mounted_routers(admin_client):
    from varnolt_core.portal_enum.entity_table.t_choice_schema import TChoiceSchema
    from varnolt_core.portal_enum.entity_table.t_choice_value import TChoiceValue

    client = admin_client
    admin, auth = new_user(client, "enum_admin")
    role = unique("enum_admin_role")
    grant(client, user=admin, roles=[role], role_links=[(role, "default")],
          permissions=[("default", name, act) for name in MODULES for act in
                       ("create", "read", "update", "delete", "query")])
    code = unique("gender")
    answer = client.post("/v1/enums/schema/create", headers=auth, json={"schema_code": code, "schema_name": "性别"})
    assert answer.status_code == 200, answer.text
    schema_id = answer.json()["data"]["schema_id"]
    answer = client.post("/v1/t_choice_field/create", headers=auth,
                         json={"table_name": "person", "field_name": unique("gender"), "schema_code": code})
    assert answer.status_code == 200 and answer.json()["data"]["create_by"] == admin

    # the value table is written elsewhere; here it is only read
    with SessionService.get_engine("Auth").begin() as conn:
        conn.execute(TChoiceValue.__table__.insert(), [
            {"schema_code": code, "value": "1", "label": "男", "sort_order": 1},
            {"schema_code": code, "value": "2", "label": "女", "sort_order": 2}])
    answer = client.post("/v1/t_choice_value/query", headers=auth, json={
        "format": "list", "fields": ["value", "label"], "orderby": [{"field": "sort_order"}],
        "type": "AND", "conditions": [{"field": "schema_code", "op": "=", "val": code}]})
    assert answer.status_code == 200, answer.text
    assert answer.json()["data"] == [{"value": "1", "label": "男"}, {"value": "2", "label": "女"}]
    assert client.post("/v1/t_choice_value/create", headers=auth,
                       json={"schema_code": code, "value": "3", "label": "?"}).status_code == 404
    assert client.put("/v1/t_choice_value/update/1", headers=auth, json={}).status_code == 404
    assert client.delete("/v1/t_choice_value/delete/1", headers=auth).status_code == 404

    answer = client.put(f"/v1/enums/schema/update/{schema_id}", headers=auth, json={"schema_name": "性别(新)"})
    assert answer.json()["data"]["schema_name"] == "性别(新)"
    _, stranger = new_user(client)
    assert client.get(f"/v1/enums/schema/read/{schema_id}", headers=stranger).status_code == 403
    assert client.delete(f"/v1/enums/schema/delete/{schema_id}", headers=auth).status_code == 200
    assert client.get(f"/v1/enums/schema/read/{schema_id}", headers=auth).status_code == 404
    with SessionService.get_engine("Auth").begin() as conn:
        conn.execute(delete(TChoiceValue).where(TChoiceValue.schema_code == code))
        conn.execute(delete(TChoiceSchema).where(TChoiceSchema.schema_code == code))

    paths = client.app.openapi()["paths"]
    assert [p for p in paths if p.startswith("/v1/t_choice_value")] == [
        "/v1/t_choice_value/read/{primary_id}", "/v1/t_choice_value/query"]
