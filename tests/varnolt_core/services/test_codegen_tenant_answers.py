"""A generated package served with tenancy on, two tenants, on SQLite and PostgreSQL:
credential columns never reach an answer and, named in a query, get the answer of an
unknown field; a view whose first column repeats across tenants is read within the
caller's tenant; a foreign key may not name another tenant's row.

Each database is generated from (package "demo" on SQLite, "public" on PostgreSQL), then
served as it is through Application; "admin" lives in
tenant 1 and "other" in tenant 2, both administrators.
"""

from __future__ import annotations

import json

import pytest

from service_scenario import pg_entry, run, sqlite_entry, write_config
from test_codegen_end_to_end import PG_ADMIN_URL, generate, project_on
from varnolt_core._testing.scratch_database import scratch_pg_database

DDL = """
CREATE TABLE t_team (id BIGINT PRIMARY KEY, pid BIGINT, name VARCHAR(50), pass_word VARCHAR(80),
                     secret VARCHAR(40), token_hash VARCHAR(80), tenant_id INTEGER);
CREATE TABLE t_member (id BIGINT PRIMARY KEY, code VARCHAR(20), name VARCHAR(50),
                       team_id BIGINT REFERENCES t_team(id), api_key VARCHAR(40), otp_seed VARCHAR(40),
                       tenant_id INTEGER);
CREATE TABLE t_badge (code VARCHAR(20) PRIMARY KEY, member_id BIGINT REFERENCES t_member(id), tenant_id INTEGER);
CREATE VIEW v_member AS SELECT code, name, tenant_id FROM t_member;
"""

AUTH = {"default_admin_users": ["admin", "other"], "default_admin_roles": ["admin"],
        "default_admin_password": "admin-pw-1", "rebuild_auth_rule": True,
        "tenant": {"enabled": True, "default_tenant_id": 1}}

SET_UP = """
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi):
    pass
"""

# Every stored credential value starts with this: no answer may hold it.
MARK = "SECRET-"

SERVE = """
import sys
sys.path.insert(0, "out")
import sqlalchemy as sa, sqlalchemy.orm
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application
from varnolt_core.portal_auth.entity_table.auth_user import AuthUser
from varnolt_core.services.session_service import SessionService

MARK, SCHEMA = %(mark)r, %(schema)r
users = AuthUser.__table__
with SessionService.get_engine("Auth").begin() as connection:
    connection.execute(sa.update(users).where(users.c.user_name == "other").values(tenant_id=2))

application = Application()
application.run()
sqlalchemy.orm.configure_mappers()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    def login(name):
        answer = client.post("/auth/token", data={"username": name, "password": "admin-pw-1"})
        assert answer.status_code == 200, answer.text
        return {"Authorization": "Bearer " + answer.json()["data"]["token"]}

    A, B = login("admin"), login("other")
    leaks = []

    def call(who, verb, path, body=None):
        answer = client.request(verb, f"/v1/{SCHEMA}/" + path, headers=who, json=body)
        if MARK in answer.text:
            leaks.append([verb, path, answer.text])
        return [answer.status_code, answer.json()]

    def made(who, table, body):
        status, answer = call(who, "POST", f"{table}/create", body)
        assert status == 200, (table, answer)
        return answer["data"]

    def secrets(tenant):
        return {"pass_word": MARK + "pw-" + tenant, "secret": MARK + "s-" + tenant,
                "token_hash": MARK + "tok-" + tenant}

    # the credentials sort against the order of the rows, so that an order by them would show
    team_a = made(A, "t_team", {"name": "a", **secrets("a2")})
    sub_a = made(A, "t_team", {"name": "a-sub", "pid": team_a["id"], **secrets("a1")})
    team_b = made(B, "t_team", {"name": "b", **secrets("b")})
    member_a = made(A, "t_member", {"code": "shared", "name": "a-shared", "team_id": team_a["id"],
                                    "api_key": MARK + "ak-a", "otp_seed": MARK + "otp-a"})
    made(A, "t_member", {"code": "a-sub", "name": "a-sub-member", "team_id": sub_a["id"],
                         "api_key": MARK + "ak-a2", "otp_seed": MARK + "otp-a2"})
    member_b = made(B, "t_member", {"code": "shared", "name": "b-shared", "team_id": team_b["id"],
                                    "api_key": MARK + "ak-b", "otp_seed": MARK + "otp-b"})
    made(B, "t_member", {"code": "b-only", "name": "b-only", "team_id": team_b["id"], "api_key": MARK + "ak-b2"})
    made(A, "t_badge", {"code": "a-badge", "member_id": member_a["id"]})
    emit(created=[sorted(team_a), sorted(member_a)])

    # trees: main nodes, children and children_fields
    tree = {"field_tag": "team", "field_children": "t_member_list", "children_tag": "member",
            "field_id": "id", "field_pid": "pid"}
    emit(tree=call(A, "POST", "t_team/query", {"tree": tree}))
    emit(children_fields={name: call(A, "POST", "t_team/query",
                                     {"tree": dict(tree, children_fields=["id", "name", name])})
                          for name in ("api_key", "otp_seed", "nope")})

    # a credential named in a query, next to an unknown name
    def asked(name):
        return {
            "condition": call(A, "POST", "t_team/query",
                              {"type": "AND", "conditions": [{"field": name, "op": "LIKE", "val": MARK}]}),
            "orderby": call(A, "POST", "t_team/query", {"format": "list", "orderby": [{"field": name}]}),
            "fields": call(A, "POST", "t_team/query", {"format": "list", "fields": ["id", name]}),
            "field_id": call(A, "POST", "t_team/query", {"tree": dict(tree, field_id=name)}),
            "field_pid": call(A, "POST", "t_team/query", {"tree": dict(tree, field_pid=name)}),
            "children_id": call(A, "POST", "t_team/query", {"tree": dict(tree, children_id=name, children_pid="id")}),
        }
    emit(asked={name: asked(name) for name in ("pass_word", "secret", "token_hash", "nope")})
    emit(asked_child={name: call(A, "POST", "t_member/query",
                                 {"type": "AND", "conditions": [{"field": name, "op": "=", "val": "x"}]})
                      for name in ("otp_seed", "nope")})

    # the view's first column repeats across the tenants
    emit(view={who_name: {code: call(who, "GET", f"v_member/read/{code}") for code in ("shared", "b-only")}
               for who_name, who in (("A", A), ("B", B))})

    # references across tenants: create and update, on a single-key and a text-keyed table
    emit(foreign={
        "create": call(A, "POST", "t_member/create", {"code": "x", "name": "x", "team_id": team_b["id"]}),
        "update": call(A, "PUT", f"t_member/update/{member_a['id']}", {"team_id": team_b["id"]}),
        "badge_create": call(A, "POST", "t_badge/create", {"code": "x-badge", "member_id": member_b["id"]}),
        "badge_update": call(A, "PUT", "t_badge/update/a-badge", {"member_id": member_b["id"]}),
        "own_update": call(A, "PUT", f"t_member/update/{member_a['id']}", {"team_id": sub_a["id"], "name": "moved"}),
        "unchanged_key": call(A, "PUT", "t_badge/update/a-badge", {"member_id": member_a["id"]}),
    })
    emit(after={
        "members_a": call(A, "POST", "t_member/query", {"format": "list", "fields": ["code", "team_id"],
                                                        "orderby": [{"field": "code"}]}),
        "members_b": call(B, "POST", "t_member/query", {"format": "list", "fields": ["code", "team_id"],
                                                        "orderby": [{"field": "code"}]}),
        "badges": call(A, "POST", "t_badge/query", {"format": "list", "fields": ["code", "member_id"]}),
        "team_b": team_b["id"], "team_a": team_a["id"], "sub_a": sub_a["id"],
        "member_a": member_a["id"], "member_b": member_b["id"],
    })
    emit(leaks=leaks)
"""


def serve(tmp_path, gen_entry, schema):
    write_config(tmp_path, {"environment": {"model": "dev"}, "auth": AUTH})
    run(tmp_path, SET_UP).check()
    write_config(tmp_path, {"routers": [{"name": schema, "enabled": True}], "auth": AUTH},
                 database=[sqlite_entry("Auth", tmp_path / "auth.db"), gen_entry])
    return run(tmp_path, SERVE % {"mark": MARK, "schema": schema}, timeout=300).check().data


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def served(request, tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp(request.param)
    if request.param == "sqlite":
        config = project_on(tmp_path, DDL)
        generate(tmp_path, config, "service.generator_schema('')")
        yield serve(tmp_path, sqlite_entry("Gen", tmp_path / "gen.db"), "demo")
        return
    with scratch_pg_database("vx_cg_tenant") as database:
        url = PG_ADMIN_URL.format(database=database)
        config = project_on(tmp_path, DDL, url, url.replace("+psycopg", "+asyncpg"))
        generate(tmp_path, config, "service.generator_schema('public')")
        yield serve(tmp_path, pg_entry("Gen", database), "public")


def without(answer, name):
    """An answer as text with a field name replaced, to compare it with an unknown name's."""
    return json.dumps(answer, ensure_ascii=False).replace(name, "nope")


def test_no_answer_carries_a_credential(served):
    assert served["leaks"] == []
    team, member = served["created"]
    assert "pass_word" not in team and "api_key" not in member
    status, answer = served["tree"]
    assert status == 200, answer
    (root,) = answer["data"]
    assert list(root) == ["tag", "id", "pid", "name", "children"]
    members = [node for node in root["children"] if node["tag"] == "member"]
    assert [sorted(node) for node in members] == [["code", "id", "name", "tag", "team_id", "tenant_id"]]
    sub = [node for node in root["children"] if node["tag"] == "team"]
    assert [node["name"] for node in sub] == ["a-sub"]
    assert [sorted(node) for node in sub[0]["children"]] == [["code", "id", "name", "tag", "team_id", "tenant_id"]]
    # a credential in children_fields selects what an unknown name selects: nothing
    answers = served["children_fields"]
    assert answers["api_key"] == answers["otp_seed"] == answers["nope"]
    assert [list(node) for node in answers["nope"][1]["data"][0]["children"][:1]] == [["tag", "id", "name"]]


@pytest.mark.parametrize("credential", ["pass_word", "secret", "token_hash"])
@pytest.mark.parametrize("place", ["condition", "orderby", "fields", "field_id", "field_pid", "children_id"])
def test_a_credential_in_a_query_is_answered_as_an_unknown_field(served, credential, place):
    asked = served["asked"]
    assert without(asked[credential][place], credential) == without(asked["nope"][place], "nope")


def test_a_credential_in_a_child_condition_is_answered_as_an_unknown_field(served):
    asked = served["asked_child"]
    assert without(asked["otp_seed"], "otp_seed") == without(asked["nope"], "nope")
    status, answer = asked["otp_seed"]
    assert status != 200 and "TMember中没有'otp_seed'字段" in json.dumps(answer, ensure_ascii=False)


def test_a_credential_in_a_condition_is_refused_with_422(served):
    assert served["asked"]["pass_word"]["condition"][0] == 422


def test_a_view_row_is_read_within_the_tenant(served):
    view = served["view"]
    assert view["A"]["shared"][0] == 200 and view["A"]["shared"][1]["data"]["name"] == "a-shared"
    assert view["B"]["shared"][0] == 200 and view["B"]["shared"][1]["data"]["name"] == "b-shared"
    assert view["B"]["b-only"][0] == 200 and view["B"]["b-only"][1]["data"]["name"] == "b-only"
    # another tenant's row is not found, not refused: nothing tells that it exists
    status, answer = view["A"]["b-only"]
    assert status == 404 and answer["name"].startswith("DataNotFoundError"), answer


def test_a_reference_to_another_tenants_row_is_refused(served):
    foreign, after = served["foreign"], served["after"]
    for case in ("create", "update", "badge_create", "badge_update"):
        status, answer = foreign[case]
        assert (status, answer["message"]) == (403, "无权操作其他租户数据"), (case, answer)
    # references within the tenant are kept as they are
    assert foreign["own_update"][0] == 200 and foreign["own_update"][1]["data"]["name"] == "moved"
    assert foreign["unchanged_key"][0] == 200
    # nothing of the refused changes was stored
    assert after["members_a"][1]["data"] == [{"code": "a-sub", "team_id": str(after["sub_a"])},
                                             {"code": "shared", "team_id": str(after["sub_a"])}]
    assert after["members_b"][1]["data"] == [{"code": "b-only", "team_id": str(after["team_b"])},
                                             {"code": "shared", "team_id": str(after["team_b"])}]
    assert after["badges"][1]["data"] == [{"code": "a-badge", "member_id": str(after["member_a"])}]

