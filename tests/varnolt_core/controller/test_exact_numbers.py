"""Bodies of the table controllers' routes, read with exact numbers: as json.loads reads
them, except that a number with a fraction or an exponent is a decimal (an infinity beyond a
float's range); integer fields of their bodies refuse booleans."""

import json
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any, List, Optional

import pytest
from pydantic import BaseModel, ValidationError
from sqlmodel import Field, SQLModel

from varnolt_core.controller.exact_numbers import loads
from varnolt_core.controller.table_controller import _body_schema

PLAIN = [b'{"a": 1, "b": [true, null, "x"], "c": {}}', b"12345678901234567890", b'"\\ud800"',
         '{"t": "中文"}'.encode("utf-16"), '{"t": 1}'.encode("utf-8-sig"), '[1, "é"]', b"  [] "]


@pytest.mark.parametrize("body", PLAIN)
def test_bodies_without_fractions_read_as_json_reads_them(body):
    assert loads(body) == json.loads(body)


@pytest.mark.parametrize("body", [b"", b"{", b'{"a": NaNx}', b"[1,]", "\ufeff[]", b"\xff"])
def test_malformed_bodies_fail_as_json_loads_fails(body):
    with pytest.raises(Exception) as expected:
        json.loads(body)
    with pytest.raises(type(expected.value)) as got:
        loads(body)
    assert str(got.value) == str(expected.value)


def test_numbers_with_a_fraction_or_an_exponent_are_decimals():
    read = loads(b'{"n": 12345678901234567890.123456789012345678, "s": 1.10, "e": 1e2, "i": 7, '
                 b'"big": 1e400, "small": -1e-400, "nan": NaN}')
    assert read["n"] == Decimal("12345678901234567890.123456789012345678") and str(read["s"]) == "1.10"
    assert read["e"] == Decimal("1E+2") and type(read["i"]) is int
    assert read["big"] == float("inf")  # refused wherever infinities are
    assert read["small"] == Decimal("-1E-400")
    assert read["nan"] != read["nan"]


def body_model(schema):
    """The create body a table controller reads for ``schema``."""
    return _body_schema(schema, schema, update=False)


class Body(BaseModel):
    qty: Optional[int] = None
    counts: Optional[List[int]] = None
    flag: Optional[bool] = None
    ratio: Optional[float] = None
    price: Optional[Decimal] = None
    doc: Any = None


@pytest.mark.parametrize("given, taken", [
    ({"qty": Decimal("1.0"), "counts": [Decimal("2"), 3]}, {"qty": 1, "counts": [2, 3]}),
    ({"flag": True, "ratio": Decimal("0.1")}, {"flag": True, "ratio": 0.1}),
    ({"price": Decimal("12345678901234567890.123456789012345678")},
     {"price": Decimal("12345678901234567890.123456789012345678")}),
    ({"doc": {"a": Decimal("1.10"), "b": True}}, {"doc": {"a": Decimal("1.10"), "b": True}}),
])
def test_integer_bodies_take_numbers_as_their_fields_do(given, taken):
    model = body_model(Body)
    assert model.__name__ == "Body" and issubclass(model, Body)
    assert model.model_validate(given).model_dump(exclude_unset=True) == taken


@pytest.mark.parametrize("given, field, message", [
    ({"qty": True}, "qty", "qty 必须是整数，不能是 true 或 false"),
    ({"qty": False}, "qty", "qty 必须是整数，不能是 true 或 false"),
    ({"counts": [1, True]}, "counts", "counts 的元素必须是整数，不能是 true 或 false"),
    ({"qty": Decimal("1.5")}, "qty", None),
    ({"counts": [Decimal("-0.9")]}, "counts", None),
])
def test_integer_fields_refuse_booleans_and_fractions(given, field, message):
    with pytest.raises(ValidationError) as info:
        body_model(Body).model_validate(given)
    error = info.value.errors()[0]
    assert error["loc"][0] == field
    if message:
        assert error["msg"] == message
    # the schema as declared still takes a boolean for an integer: what the controller wraps
    if isinstance(given.get("qty"), bool):
        assert Body.model_validate(given).qty == int(given["qty"])


def test_a_body_without_integer_fields_is_its_own_schema():
    class Note(BaseModel):
        title: str = ""

    assert body_model(Note) is Note and body_model(dict) is dict


def test_a_table_model_as_body_is_read_by_a_model_of_its_fields():
    # a subclass of a table model can't validate a body (its attributes are the mapper's):
    # the body model mirrors the fields, and still refuses booleans and takes base64
    class Gadget(SQLModel, table=True):
        __tablename__ = "exact_numbers_gadget"
        id: Optional[int] = Field(default=None, primary_key=True)
        qty: int = 0
        blob: Optional[bytes] = None

    model = body_model(Gadget)
    assert model.__name__ == "Gadget" and not hasattr(model, "__table__")
    taken = model.model_validate({"qty": Decimal("3.0"), "blob": "AP+A"})
    assert (taken.qty, taken.blob) == (3, b"\x00\xff\x80")
    for given in ({"qty": True}, {"blob": "AP-A"}):
        with pytest.raises(ValidationError):
            model.model_validate(given)


class Stamped(BaseModel):
    at: Optional[datetime] = None
    day: Optional[date] = None
    clock: Optional[time] = None
    note: Optional[str] = None


@pytest.mark.parametrize("field, given", [
    ("at", 1700000000), ("at", "1700000000"), ("at", Decimal("1.5e9")), ("at", " -12.5 "), ("at", True),
    ("day", 19000), ("day", "19000"), ("clock", 3600), ("clock", "3600.5"),
])
def test_date_and_time_fields_take_no_number(field, given):
    # pydantic would read each as seconds since the epoch (or midnight): another value
    with pytest.raises(ValidationError) as info:
        body_model(Stamped).model_validate({field: given})
    (error,) = info.value.errors()
    assert (error["loc"], error["msg"]) == ((field,), f"{field} 应为 ISO 8601 格式的日期或时间，不能是数字")
    if given in (1700000000, "1700000000", 3600):  # the declared schema alone reads another value
        assert Stamped.model_validate({field: given}).model_dump()[field] is not None


def test_date_and_time_fields_take_their_iso_text():
    taken = body_model(Stamped).model_validate({"at": "2030-05-05T10:00:00", "day": "2030-05-05",
                                                "clock": "10:11:12.5", "note": "1700000000"})
    assert (taken.at, taken.day, taken.clock, taken.note) == (
        datetime(2030, 5, 5, 10), date(2030, 5, 5), time(10, 11, 12, 500000), "1700000000")
