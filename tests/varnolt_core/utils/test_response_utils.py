"""The envelope is encoded once and gives the bytes of jsonable_encoder + JSONResponse."""

import datetime
import decimal
import enum
import json
import uuid
from pathlib import PurePosixPath
from typing import Any, List, Optional

import pytest
from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse
from pydantic import BaseModel, Field

from varnolt_core.schemas.element import Paging
from varnolt_core.utils.response_utils import ResponseUtil


class Colour(enum.Enum):
    RED = "红"


class Level(int, enum.Enum):
    HIGH = 3


class Row(BaseModel):
    note_id: int
    title: str
    when: Optional[datetime.datetime] = None
    tag: Optional[Colour] = None
    price: decimal.Decimal = decimal.Decimal("1.50")
    alias_field: str = Field(default="a", alias="aliasField")
    extra: Any = None


WHEN = datetime.datetime(2026, 1, 2, 3, 4, 5, 678901)
VALUES = [
    None,
    "文本 \"quoted\"",
    [1, 2.5, True, None, (3, 4)],
    {"when": WHEN, "day": WHEN.date(), "tz": WHEN.replace(tzinfo=datetime.timezone.utc), "span": datetime.timedelta(1)},
    {"colour": Colour.RED, "level": Level.HIGH, "id": uuid.UUID(int=7), "path": PurePosixPath("/a/b"),
     "amount": decimal.Decimal("2.25"), "whole": decimal.Decimal("3"), "set": {5}, "bytes": b"x"},
    {1: "int key", None: "none key", 2.5: "float key", True: "bool key"},
    {WHEN: "date key", Colour.RED: "enum key"},
    Row(note_id=1, title="一", when=WHEN, tag=Colour.RED, extra={"nested": WHEN, "list": [Colour.RED]}),
    Paging(page=1, size=2, total=9, rows=[Row(note_id=i, title=str(i), when=WHEN) for i in range(2)]),
    Paging(page=1, size=2, rows=[{"note_id": 1, "create_at": WHEN}, {"note_id": 2, "create_at": None}]),
    [Row(note_id=2, title="x", aliasField="y"), {"inner": Row(note_id=3, title="z")}],
]


@pytest.mark.parametrize("value", VALUES, ids=range(len(VALUES)))
def test_success_and_error_bytes_equal_the_two_pass_encoding(value):
    expected = JSONResponse({"code": 200, "name": "t", "message": "查询成功", "data": jsonable_encoder(value)}).body
    assert ResponseUtil.success(data=value, name="t", message="查询成功").body == expected
    failed = ResponseUtil.error(code=409, name="t", message="失败", error=value)
    assert failed.status_code == 409
    assert failed.body == JSONResponse({"code": 409, "name": "t", "message": "失败", "error": jsonable_encoder(value)}).body


def test_values_json_cannot_hold_fail_as_before():
    value = [object()]
    with pytest.raises((ValueError, TypeError)) as before:
        JSONResponse({"data": jsonable_encoder(value)})
    with pytest.raises(before.type):
        ResponseUtil.success(data=value)


@pytest.mark.parametrize("value, shown", [
    (float("nan"), None), ({"x": float("inf"), "y": 1.5}, {"x": None, "y": 1.5}),
    ([1, [float("-inf")], Row(note_id=1, title="t", extra={"k": float("nan")})],
     [1, [None], jsonable_encoder(Row(note_id=1, title="t", extra={"k": None}))]),
], ids=["nan", "inf", "model"])
def test_nan_and_infinity_are_answered_as_null(value, shown):
    # JSON has no such number; a row may hold one that another writer stored
    for answer in (ResponseUtil.success(data=value), ResponseUtil.error(code=409, name="t", message="m", error=value)):
        key = "data" if answer.status_code == 200 else "error"
        assert json.loads(answer.body)[key] == shown


def test_a_model_is_not_walked_a_second_time(monkeypatch):
    import varnolt_core.utils.response_utils as module

    calls = []
    monkeypatch.setattr(module, "jsonable_encoder", lambda value, **kw: calls.append(value) or jsonable_encoder(value))
    page = Paging(page=1, size=20, rows=[Row(note_id=i, title=str(i), when=WHEN) for i in range(20)])
    ResponseUtil.success(data=page, name="t", message="m")
    assert calls == []


def test_the_answer_is_an_ordinary_json_response_with_its_own_length():
    answer = ResponseUtil.success(data=Paging(page=1, size=1, rows=["长"]), name="t", message="m")
    reference = JSONResponse({"code": 200, "name": "t", "message": "m",
                              "data": {"page": 1, "size": 1, "total": 0, "rows": ["长"]}})
    assert type(answer) is JSONResponse
    assert list(vars(answer).items()) == list(vars(reference).items())
