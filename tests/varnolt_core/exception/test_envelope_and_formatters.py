import json

import pytest
from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ValidationError, field_validator

from varnolt_core.exception.error_types import shown_value
from varnolt_core.exception.format_valid_error import (
    format_pydantic_validation_error,
    format_request_validation_error,
)
from varnolt_core.utils.response_utils import ResponseUtil


class Account(BaseModel):
    user_name: str
    pass_word: str
    ages: list[int] = []

    @field_validator("pass_word")
    @classmethod
    def long_enough(cls, value):
        if len(value) < 8:
            raise ValueError("密码太短")
        return value


def test_pydantic_errors_are_json_and_never_echo_input():
    with pytest.raises(ValidationError) as info:
        Account.model_validate({"pass_word": "s3cr", "ages": [1, "x"]})
    entries = format_pydantic_validation_error(info.value)
    assert entries == [
        {"loc": ["user_name"], "msg": "Field required", "type": "missing"},
        {"loc": ["pass_word"], "msg": "Value error, 密码太短", "type": "value_error"},
        {"loc": ["ages", 1], "msg": entries[2]["msg"], "type": "int_parsing"},
    ]
    assert "s3cr" not in json.dumps(entries, ensure_ascii=False)


def test_request_validation_entries_keep_their_location():
    exc = RequestValidationError(
        [
            {"loc": ("query", "tree"), "msg": "树形查询需要 tree 参数", "type": "value_error"},
            {"loc": ("body", "pass_word"), "msg": "bad", "type": "value_error",
             "input": "s3cr", "ctx": {"error": ValueError("bad")}},
        ]
    )
    assert format_request_validation_error(exc) == [
        {"loc": ["query", "tree"], "msg": "树形查询需要 tree 参数", "type": "value_error"},
        {"loc": ["body", "pass_word"], "msg": "bad", "type": "value_error"},
    ]


@pytest.mark.parametrize("value, shown", [
    ("", ""), ("a" * 100, "a" * 100), ("中" * 101, "中" * 100 + "…"), ("b" * 1_000_000, "b" * 100 + "…"),
    (12345, "12345"), (10**150, "1" + "0" * 99 + "…"), ([["x" * 200]], "[['" + "x" * 97 + "…"),
    ("\ud800" * 101, "\ud800" * 100 + "…"),  # no surrogate pair is split
])
def test_a_value_is_shown_by_its_first_100_characters(value, shown):
    assert shown_value(value) == shown


def test_caller_keys_in_a_location_are_shortened():
    key = "k" * 10_000
    exc = RequestValidationError([{"loc": ("body", "settings", key, 3), "msg": "bad", "type": "value_error"}])
    assert format_request_validation_error(exc) == [
        {"loc": ["body", "settings", "k" * 100 + "…", 3], "msg": "bad", "type": "value_error"}]


def test_envelopes():
    error = ResponseUtil.error(code=404, name="N (u)", message="未找到", error={"k": (1, 2)})
    assert error.status_code == 404
    assert json.loads(error.body) == {"code": 404, "name": "N (u)", "message": "未找到", "error": {"k": [1, 2]}}

    ok = ResponseUtil.success(data=Account(user_name="a", pass_word="12345678"), name="AuthRegister",
                              message="用户 a 注册成功")
    assert ok.status_code == 200
    assert json.loads(ok.body) == {
        "code": 200,
        "name": "AuthRegister",
        "message": "用户 a 注册成功",
        "data": {"user_name": "a", "pass_word": "12345678", "ages": []},
    }
    assert json.loads(ResponseUtil.success().body) == {"code": 200, "name": None, "message": None, "data": None}
