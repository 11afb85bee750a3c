"""Account package: its lazy initialiser, the account table and the request models."""

import json
from datetime import datetime

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from pydantic import ValidationError

from support import run_snippet
from varnolt_core.portal_auth.entity_table.auth_user import (
    AuthLogin,
    AuthPassword,
    AuthRegister,
    AuthUser,
    AuthUserResponse,
)


def test_package_import_is_lazy_and_names_the_auth_source():
    result = run_snippet("""
        import json, sys
        import varnolt_core.portal_auth as pkg
        before = sorted(m for m in sys.modules if m.startswith("varnolt_core."))
        name = pkg.get_engine_name()
        registry = pkg.auth_registry
        print(json.dumps({
            "before": before,
            "name": name, "name_type": type(name).__name__,
            "engine_name": registry.engine_name,
            "tables": sorted(registry.metadata.tables),
            "config_loaded": "varnolt_core.config.host_config" in sys.modules,
        }))
    """)
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout)
    assert data["before"] == ["varnolt_core.portal_auth"]
    assert data["name"] == "Auth" and data["name_type"] == "str"
    assert data["engine_name"] == "Auth"
    assert data["tables"] == ["auth_rule", "auth_user"]
    assert data["config_loaded"] is False


def test_unknown_package_attribute_is_an_attribute_error():
    import varnolt_core.portal_auth as pkg

    with pytest.raises(AttributeError):
        pkg.no_such_member


def test_account_table_layout():
    from sqlmodel import SQLModel

    from varnolt_core.portal_auth import auth_registry

    table = AuthUser.__table__
    assert table is auth_registry.metadata.tables["auth_user"]
    assert "auth_user" not in SQLModel.metadata.tables
    assert [c.name for c in table.primary_key.columns] == ["user_id"]
    unique = [index for index in table.indexes if index.unique]
    assert [[c.name for c in index.columns] for index in unique] == [["user_name"]]
    for name in ("user_name", "pass_word", "is_active", "tenant_id", "last_login"):
        assert name in table.columns
    assert table.columns["is_active"].nullable and table.columns["tenant_id"].nullable


def test_response_never_carries_the_password_hash():
    row = AuthUser(user_id=3, user_name="ann", pass_word="$2b$12$" + "x" * 53, is_active=None,
                   tenant_id=7, last_login=datetime(2026, 1, 2, 3, 4, 5))
    response = AuthUserResponse.model_validate(row)
    assert "pass_word" not in AuthUserResponse.model_fields
    assert "pass_word" not in response.model_dump()
    assert "$2b$" not in response.model_dump_json()
    assert (response.user_id, response.user_name, response.is_active, response.tenant_id) == (3, "ann", None, 7)


def test_register_body_sets_only_name_and_password():
    body = {"user_name": "ann", "pass_word": "secret", "user_id": 1, "tenant_id": 9, "is_active": False,
            "create_by": "x", "last_login": "2020-01-01T00:00:00"}
    model = AuthRegister.model_validate(body)
    assert model.model_dump(exclude_unset=True) == {"user_name": "ann", "pass_word": "secret"}
    assert set(AuthRegister.model_fields) == {"user_name", "pass_word"}
    # what the registration does with it: the hash replaces the password, then it becomes a row
    model.pass_word = "$2b$12$" + "h" * 53
    row = AuthUser.model_validate(model.model_dump(exclude_unset=True))
    assert (row.user_id, row.tenant_id, row.is_active) == (None, None, True)


def test_login_model_takes_keywords():
    login = AuthLogin(user_name="ann", pass_word="p" * 100)  # a long password simply fails later
    assert (login.user_name, login.pass_word) == ("ann", "p" * 100)


@pytest.mark.parametrize(
    "password, accepted",
    [
        ("a" * 72, True),
        ("a" * 73, False),
        ("密" * 24, True),        # 72 bytes in UTF-8
        ("密" * 24 + "a", False),  # 73 bytes, only 25 characters
    ],
)
@pytest.mark.parametrize("build", [
    lambda pw: AuthRegister(user_name="ann", pass_word=pw),
    lambda pw: AuthPassword(old_password="anything", new_password=pw),
], ids=["register", "password-change"])
def test_bcrypt_limit_of_72_bytes(build, password, accepted):
    if accepted:
        build(password)
        return
    with pytest.raises(ValidationError) as info:
        build(password)
    assert "72" in str(info.value)


def test_old_password_is_not_limited():
    assert AuthPassword(old_password="o" * 200, new_password="n").old_password == "o" * 200


def test_73_byte_password_is_a_request_validation_answer():
    from varnolt_core.exception.error_mapping import register_exception_handlers

    app = FastAPI()

    @app.post("/register")
    async def register(body: AuthRegister):
        return {"reached": True}

    @app.patch("/password")
    async def password(body: AuthPassword):
        return {"reached": True}

    register_exception_handlers(app)
    client = TestClient(app)
    for method, path, body in [
        ("post", "/register", {"user_name": "ann", "pass_word": "a" * 73}),
        ("patch", "/password", {"old_password": "a", "new_password": "密" * 25}),
    ]:
        response = getattr(client, method)(path, json=body)
        assert response.status_code == 422, response.text
        assert "reached" not in response.text
        assert "72" in json.dumps(response.json()["error"], ensure_ascii=False)
    ok = client.post("/register", json={"user_name": "ann", "pass_word": "a" * 72})
    assert ok.json() == {"reached": True}


@pytest.mark.parametrize("new_password", ["", " ", "\t\u3000\n"])
def test_password_change_refuses_a_blank_new_password(new_password):
    with pytest.raises(ValidationError) as info:
        AuthPassword(old_password="old", new_password=new_password)
    assert [error["loc"] for error in info.value.errors()] == [("new_password",)]
    assert "密码不能为空白" in str(info.value)


def test_password_change_keeps_a_new_password_with_blanks_around_it():
    assert AuthPassword(old_password="", new_password=" new pw ").new_password == " new pw "


@pytest.mark.parametrize("name, password, field", [
    (" ", "secret", "user_name"),
    ("\t\u3000\n", "secret", "user_name"),
    ("", "secret", "user_name"),
    ("ann", "", "pass_word"),
    ("ann", " ", "pass_word"),
    ("ann", "\t\u3000\n", "pass_word"),
])
def test_register_refuses_a_blank_name_or_a_blank_password(name, password, field):
    with pytest.raises(ValidationError) as info:
        AuthRegister(user_name=name, pass_word=password)
    assert [error["loc"] for error in info.value.errors()] == [(field,)]


@pytest.mark.parametrize("name", ["ann\nb", "ann\tb", "ann\x00", "\x1b[31mann", "ann\x7f", "ann\x85", "\x9f"])
def test_register_refuses_a_name_with_a_control_character(name):
    with pytest.raises(ValidationError) as info:
        AuthRegister(user_name=name, pass_word="secret")
    assert [error["loc"] for error in info.value.errors()] == [("user_name",)]
    assert "用户名不能包含控制字符" in str(info.value)


@pytest.mark.parametrize("name", ["ann b", "安妮", "ann\u00a0b", "ann\u200db", "émile"])
def test_register_keeps_a_name_without_control_characters(name):
    assert AuthRegister(user_name=name, pass_word="secret").user_name == name


def test_register_keeps_a_name_with_inner_or_outer_blanks():
    assert AuthRegister(user_name=" ann b ", pass_word=" pw ").user_name == " ann b "
