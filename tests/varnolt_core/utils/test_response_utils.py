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


DIGITS = decimal.Decimal("12345678901234567890.1234567891")


@pytest.mark.parametrize("data, shown", [
    ([{"amount": DIGITS, "none": decimal.Decimal("NaN")}], b'[{"amount":12345678901234567890.1234567891,"none":null}]'),
    ({"children": [{"amount": decimal.Decimal("0E-10")}]}, b'{"children":[{"amount":0.0000000000}]}'),
    (Paging(page=1, size=1, total=1, rows=[{"amount": DIGITS, "inf": decimal.Decimal("-Infinity")}]),
     b'{"page":1,"size":1,"total":1,"rows":[{"amount":12345678901234567890.1234567891,"inf":null}]}'),
], ids=["list", "tree", "page"])
def test_decimals_are_answered_with_their_own_digits(data, shown):
    body = ResponseUtil.success(data=data, name="t", message="m").body
    assert body == b'{"code":200,"name":"t","message":"m","data":' + shown + b"}"


SPAN = datetime.timedelta(days=1, seconds=5)


@pytest.mark.parametrize("rows", [
    [{"span": SPAN, "id": uuid.UUID(int=7), "when": WHEN.replace(tzinfo=datetime.timezone.utc), "colour": Colour.RED,
      "f": float("nan"), "blob": b"x", "nested": [{"set": {5}}]}],
    [Row(note_id=1, title="一", when=WHEN, tag=Colour.RED), {"model": Row(note_id=2, title="x", aliasField="y")}],
], ids=["values", "models"])
def test_page_rows_other_than_decimals_are_written_as_the_page_model_writes_them(rows):
    page = Paging(page=2, size=5, total=9, rows=rows)
    expected = JSONResponse({"code": 200, "name": "t", "message": "m", "data": jsonable_encoder(page)}).body
    assert ResponseUtil.success(data=page, name="t", message="m").body == expected


@pytest.mark.parametrize("value, error", [
    ((lambda a: (a.append(a), a)[1])([]), ValueError), ([object()], ValueError), ("\ud800", UnicodeEncodeError),
], ids=["cycle", "object", "surrogate"])
def test_an_answer_that_cannot_be_written_is_marked(value, error):
    for build in (lambda: ResponseUtil.success(data=value), lambda: ResponseUtil.error(code=409, name="n", message="m",
                                                                                         error=value)):
        with pytest.raises(error) as failed:
            build()
        assert failed.value.answer_failure is True
