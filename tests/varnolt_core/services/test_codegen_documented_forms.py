"""Forms the README states for generated packages, shown on each database: list answers
write 64-bit integer fields as JSON text; a key sent in a create body is passed over where
the id factory fills the key; with tenancy turned off, rows that carry a tenant id (accounts
included) are refused until an operator clears their tenant ids.
"""

from __future__ import annotations

import sqlite3

import pytest

from service_scenario import run, write_config
from test_codegen_column_cases import serve_code
from test_codegen_end_to_end import generate_on
from varnolt_core._testing.scratch_database import scratch_database

DDL = "CREATE TABLE t_big (id BIGINT PRIMARY KEY, qty INTEGER, big BIGINT)"

FLOW = """
status, answer = ask("POST", "t_big/create", {"id": 5, "qty": 7, "big": 9007199254740993})
emit(created=[status, answer.get("data")])
assert status == 200, answer
key = answer["data"]["id"]
emit(read=ask("GET", f"t_big/read/{key}")[1]["data"])
for form in ("list", "page"):
    status, answer = ask("POST", "t_big/query", {"format": form, "page": 1, "size": 10})
    rows = answer["data"] if form == "list" else answer["data"]["rows"]
    emit(**{form: rows})
"""

ASK = """
def ask(verb, path, body=None):
    answer = client.request(verb, f"/v1/{P['schema']}/" + path, headers=admin, json=body)
    return answer.status_code, answer.json()
"""


def served(tmp_path, kind, database):
    entry, schema = generate_on(tmp_path, kind, DDL, database)
    return serve_code(tmp_path, entry, schema, {}, ASK + FLOW)


@pytest.mark.parametrize("kind", ["sqlite", "postgresql", "mariadb"])
def test_list_answers_write_64_bit_integers_as_text_and_a_given_key_is_passed_over(tmp_path, kind):
    with scratch_database(kind, "vx_forms") as database:
        data = served(tmp_path, kind, database)
    status, created = data["created"]
    assert status == 200
    # the id factory fills the key: the 5 of the body is passed over
    assert created["id"] != 5 and created["id"] > 2**32
    # create and read answer numbers; list and page answers write the BIGINT columns as
    # text (their digits beyond a double's 53 bits), other integer columns as numbers
    assert created["big"] == data["read"]["big"] == 9007199254740993
    for form in ("list", "page"):
        (row,) = data[form]
        assert row == {"id": str(created["id"]), "qty": 7, "big": "9007199254740993"}, (form, row)


LOGIN = """
from fastapi.testclient import TestClient
from varnolt_core.app.service_host import Application

application = Application()
application.run()
with TestClient(application.fastapi, raise_server_exceptions=False) as client:
    answer = client.post("/auth/token", data={"username": "admin", "password": "admin-pw-1"})
    emit(login=[answer.status_code, answer.json()["message"]])
"""

OWNED = """
CREATE TABLE t_owned (id BIGINT PRIMARY KEY, tenant_id INTEGER, label VARCHAR(10));
INSERT INTO t_owned VALUES (1, 1, 'a'), (2, NULL, 'b');
"""

ROWS = """
emit(read=[client.get(f"/v1/demo/t_owned/read/{key}", headers=admin).status_code for key in (1, 2)])
answer = client.post("/v1/demo/t_owned/query", headers=admin, json={"format": "list"})
emit(listed=sorted(int(row["id"]) for row in answer.json()["data"]))
"""


def test_tenancy_turned_off_refuses_rows_with_a_tenant_id_until_they_are_cleared(tmp_path):
    entry, schema = generate_on(tmp_path, "sqlite", OWNED)
    auth = {"default_admin_users": ["admin"], "default_admin_roles": ["admin"],
            "default_admin_password": "admin-pw-1", "rebuild_auth_rule": True}
    # the accounts are made with tenancy on: they carry the default tenant id
    write_config(tmp_path, {"environment": {"model": "dev"},
                            "auth": {**auth, "tenant": {"enabled": True, "default_tenant_id": 1}}})
    run(tmp_path, LOGIN).check()
    with sqlite3.connect(tmp_path / "auth.db") as connection:
        assert connection.execute("SELECT tenant_id FROM auth_user WHERE user_name = 'admin'").fetchone() == (1,)
    write_config(tmp_path, {"auth": {**auth, "tenant": {"enabled": False, "default_tenant_id": 1}}})
    assert run(tmp_path, LOGIN).check().data["login"] == [401, "登录失败"]
    # what the README tells an operator to do before turning tenancy off, for the accounts;
    # a table's row that still carries a tenant id is listed, but refused by key
    with sqlite3.connect(tmp_path / "auth.db") as connection:
        connection.execute("UPDATE auth_user SET tenant_id = NULL")
    assert run(tmp_path, LOGIN).check().data["login"][0] == 200
    data = serve_code(tmp_path, entry, schema, {}, ROWS)
    assert data == {"read": [403, 200], "listed": [1, 2]}
