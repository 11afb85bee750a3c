"""Same-named tables and views of two PostgreSQL schemas, generated and served: each
schema's controllers are granted to the schema's role under permission objects that name
the schema, so an account holding only the role "sales" may use sales.pr_parent and not
public.pr_parent.

A development start writes the tables, the administrator and the policy; the operator
then links the account to its role in the policy table, and a production start (no
rebuild) loads that policy and serves both packages."""

from __future__ import annotations

import pytest
import sqlalchemy as sa

from service_scenario import pg_entry, run, sqlite_entry, write_config
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project_on
from varnolt_core._testing.scratch_database import scratch_pg_database

DDL = """
CREATE SCHEMA sales;
CREATE TABLE public.pr_parent (id BIGINT PRIMARY KEY, name VARCHAR(50));
CREATE TABLE sales.pr_parent (id BIGINT PRIMARY KEY, name VARCHAR(50));
CREATE VIEW public.v_parent AS SELECT id, name FROM public.pr_parent;
CREATE VIEW sales.v_parent AS SELECT id, name FROM sales.pr_parent;
INSERT INTO public.pr_parent VALUES (1, 'public row');
INSERT INTO sales.pr_parent VALUES (1, 'sales row');
"""

AUTH = {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
        "default_admin_password": "admin-pw-1", "tenant": {"enabled": False}}
ROUTERS = [{"name": "public", "enabled": True}, {"name": "sales", "enabled": True}]

SET_UP = """
import sys
sys.path.insert(0, "out")
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi) as client:
    # the account first: a name the policy links to a role can't be registered
    answer = client.post("/auth/register", json={"user_name": "seller", "pass_word": "seller-pw-1"})
    assert answer.status_code == 200, answer.text
"""

SERVE = """
import sys
sys.path.insert(0, "out")
import sqlalchemy as sa
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application
from varnolt_core.services.session_service import SessionService

with SessionService.get_engine("Auth").connect() as connection:
    rules = connection.execute(sa.text("select ptype, v0, v1, v2 from auth_rule")).all()
emit(rules=sorted([list(row) for row in rules], key=str))

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    def login(name, password):
        answer = client.post("/auth/token", data={"username": name, "password": password})
        assert answer.status_code == 200, answer.text
        return {"Authorization": "Bearer " + answer.json()["data"]["token"]}

    answers = {}
    for who, headers in (("seller", login("seller", "seller-pw-1")), ("admin", login("admin", "admin-pw-1"))):
        for schema in ("public", "sales"):
            query = client.post(f"/v1/{schema}/pr_parent/query", headers=headers, json={"format": "list"})
            created = client.post(f"/v1/{schema}/pr_parent/create", headers=headers,
                                  json={"id": 2 if who == "seller" else 3, "name": f"by {who}"})
            view = client.post(f"/v1/{schema}/v_parent/query", headers=headers, json={"format": "list"})
            answers[f"{who} {schema}"] = {
                "query": [query.status_code, query.json().get("data")],
                "create": [created.status_code, created.json().get("message")],
                "view": [view.status_code, view.json().get("data")],
            }
    emit(answers=answers)
"""


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("schemas")
    with scratch_pg_database("vx_cg_schemas") as database:
        url = PG_ADMIN_URL.format(database=database)
        config = project_on(tmp_path, DDL, url, url.replace("+psycopg", "+asyncpg"))
        generate(tmp_path, config, "service.generator_schema('public')\nservice.generator_schema('sales')")
        databases = [sqlite_entry("Auth", tmp_path / "auth.db"), pg_entry("Gen", database)]

        write_config(tmp_path, {"environment": {"model": "dev"}, "routers": ROUTERS,
                                "auth": dict(AUTH, rebuild_auth_rule=True)}, database=databases)
        run(tmp_path, SET_UP, timeout=300).check()
        # the operator's role link, in the policy table
        auth = sa.create_engine(f"sqlite:///{tmp_path / 'auth.db'}")
        with auth.begin() as connection:
            connection.execute(sa.text("insert into auth_rule (ptype, v0, v1) values ('g', 'user::seller', 'role::sales')"))
        auth.dispose()

        write_config(tmp_path, {"routers": ROUTERS, "auth": dict(AUTH, rebuild_auth_rule=False)}, database=databases)
        yield run(tmp_path, SERVE, timeout=300).check().data


def test_each_schema_grants_its_own_permission_objects(served):
    granted = {(v0, v1) for ptype, v0, v1, _ in served["rules"] if ptype == "p" and v0 != "role::default"}
    assert granted == {("role::public", "public.pr_parent"), ("role::public", "public.v_parent"),
                       ("role::sales", "sales.pr_parent"), ("role::sales", "sales.v_parent")}
    actions = {(v1, v2) for ptype, _, v1, v2 in served["rules"] if ptype == "p"}
    assert {act for obj, act in actions if obj == "sales.pr_parent"} == {"create", "read", "update", "delete", "query"}
    assert {act for obj, act in actions if obj == "sales.v_parent"} == {"read", "query"}
    # a controller without a schema (the enumeration package) keeps the table name alone
    assert ("p", "role::default", "t_choice_field", "query") in [tuple(rule) for rule in served["rules"]]


def names(answer):
    status, rows = answer
    return [status, [row["name"] for row in rows]]


def test_a_role_of_one_schema_does_not_reach_the_other(served):
    seller_public, seller_sales = served["answers"]["seller public"], served["answers"]["seller sales"]
    assert seller_public == {"query": [403, None], "create": [403, "非法访问，没有权限授权"], "view": [403, None]}
    # (each account queries, then creates, then queries the view)
    assert names(seller_sales["query"]) == [200, ["sales row"]]
    assert seller_sales["create"] == [200, "新增成功"]
    assert names(seller_sales["view"]) == [200, ["sales row", "by seller"]]


def test_the_administrator_reaches_both(served):
    admin_public, admin_sales = served["answers"]["admin public"], served["answers"]["admin sales"]
    assert names(admin_public["query"]) == [200, ["public row"]]
    assert names(admin_sales["query"]) == [200, ["sales row", "by seller"]]
    assert admin_public["create"] == admin_sales["create"] == [200, "新增成功"]
    assert names(admin_public["view"]) == [200, ["public row", "by admin"]]
    assert names(admin_sales["view"]) == [200, ["sales row", "by seller", "by admin"]]
