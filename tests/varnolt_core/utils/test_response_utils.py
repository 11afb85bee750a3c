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
     "amount": decimal.Decimal("2.25"), "whole": decimal.Decimal("3"), "set": {5}},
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


class Opaque:
    """A value no JSON form is known for (a driver's own type, say), with a text of its own."""

    __slots__ = ()

    def __str__(self):
        return "<opaque 1010>"


class Loose(BaseModel):
    value: Any = None


def test_a_value_no_json_form_is_known_for_is_answered_as_its_text():
    # jsonable_encoder can't make it plain (no mapping, no attributes), nor can the model's dump
    with pytest.raises((ValueError, TypeError)):
        jsonable_encoder([Opaque()])
    for value, shown in [([Opaque(), {"k": Opaque()}], ["<opaque 1010>", {"k": "<opaque 1010>"}]),
                         (Loose(value=Opaque()), {"value": "<opaque 1010>"}),
                         (Paging(page=1, size=1, rows=[{"v": Opaque()}, Loose(value=[Opaque()])]),
                          {"page": 1, "size": 1, "total": 0, "rows": [{"v": "<opaque 1010>"}, {"value": ["<opaque 1010>"]}]})]:
        assert json.loads(ResponseUtil.success(data=value).body)["data"] == shown


class Blob(BaseModel):
    data: Optional[bytes] = None
    many: List[bytes] = []
    price: decimal.Decimal = decimal.Decimal("1.50")
    alias_field: str = Field(default="a", alias="aliasField")


RAW = b"\x00\xff\x80"


@pytest.mark.parametrize("value, shown", [
    ({"data": RAW, "empty": b"", "text": b"hello", "array": bytearray(b"\xfb\xff")},
     {"data": "AP+A", "empty": "", "text": "aGVsbG8=", "array": "+/8="}),
    (Blob(data=RAW, many=[b"", b"\xfb\xff"]), {"data": "AP+A", "many": ["", "+/8="], "price": "1.50", "aliasField": "a"}),
    (Blob(), {"data": None, "many": [], "price": "1.50", "aliasField": "a"}),
    (Paging(page=1, size=2, total=2, rows=[{"data": RAW}, Blob(data=b"hello")]),
     {"page": 1, "size": 2, "total": 2,
      "rows": [{"data": "AP+A"}, {"data": "aGVsbG8=", "many": [], "price": "1.50", "aliasField": "a"}]}),
    ([{"id": 1, "children": [{"id": 2, "data": RAW}]}], [{"id": 1, "children": [{"id": 2, "data": "AP+A"}]}]),
    ({WHEN: RAW, "model": Blob(data=RAW)},
     {WHEN.isoformat(): "AP+A", "model": {"data": "AP+A", "many": [], "price": "1.50", "aliasField": "a"}}),
], ids=["values", "model", "empty model", "page", "tree", "date key"])
def test_byte_strings_are_answered_as_standard_base64(value, shown, monkeypatch):
    # any bytes (the JSON text of UTF-8 could carry none of these), in rows and models alike
    assert json.loads(ResponseUtil.success(data=value).body)["data"] == shown
    # a response class rendered its own way gets the same plain data
    monkeypatch.setattr(JSONResponse, "render", lambda self, content: json.dumps(content).encode("utf-8"))
    assert json.loads(ResponseUtil.success(data=value).body)["data"] == shown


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
    # a NaN or an infinity, no JSON number, as its text (PostgreSQL's numeric gives 'NaN')
    ([{"amount": DIGITS, "none": decimal.Decimal("NaN")}], b'[{"amount":12345678901234567890.1234567891,"none":"NaN"}]'),
    ({"children": [{"amount": decimal.Decimal("0E-10")}]}, b'{"children":[{"amount":0.0000000000}]}'),
    (Paging(page=1, size=1, total=1, rows=[{"amount": DIGITS, "inf": decimal.Decimal("-Infinity")}]),
     b'{"page":1,"size":1,"total":1,"rows":[{"amount":12345678901234567890.1234567891,"inf":"-Infinity"}]}'),
], ids=["list", "tree", "page"])
def test_decimals_are_answered_with_their_own_digits(data, shown):
    body = ResponseUtil.success(data=data, name="t", message="m").body
    assert body == b'{"code":200,"name":"t","message":"m","data":' + shown + b"}"


SPAN = datetime.timedelta(days=1, seconds=5)


@pytest.mark.parametrize("rows", [
    [{"span": SPAN, "id": uuid.UUID(int=7), "when": WHEN.replace(tzinfo=datetime.timezone.utc), "colour": Colour.RED,
      "f": float("nan"), "nested": [{"set": {5}}]}],
    [Row(note_id=1, title="一", when=WHEN, tag=Colour.RED), {"model": Row(note_id=2, title="x", aliasField="y")}],
], ids=["values", "models"])
def test_page_rows_other_than_decimals_are_written_as_the_page_model_writes_them(rows):
    page = Paging(page=2, size=5, total=9, rows=rows)
    expected = JSONResponse({"code": 200, "name": "t", "message": "m", "data": jsonable_encoder(page)}).body
    assert ResponseUtil.success(data=page, name="t", message="m").body == expected


@pytest.mark.parametrize("value, error", [
    ((lambda a: (a.append(a), a)[1])([]), ValueError), ("\ud800", UnicodeEncodeError),
], ids=["cycle", "surrogate"])
def test_an_answer_that_cannot_be_written_is_marked(value, error):
    for build in (lambda: ResponseUtil.success(data=value), lambda: ResponseUtil.error(code=409, name="n", message="m",
                                                                                         error=value)):
        with pytest.raises(error) as failed:
            build()
        assert failed.value.answer_failure is True
