"""The answer of a row holding a value its response model's field can't take: that value as
stored, every other one validated as usual, whatever the model declares (aliases, required
fields, byte strings, its own validators)."""

import datetime
import decimal
import json
from types import SimpleNamespace
from typing import Optional

import pytest
from pydantic import BaseModel, ConfigDict, Field, field_validator, model_validator

from varnolt_core.utils.response_utils import ResponseUtil
from varnolt_core.utils.stored_answers import StoredText, answer_of, as_stored


class Answer(BaseModel):
    model_config = ConfigDict(from_attributes=True, populate_by_name=True)

    id: int
    day: datetime.date  # required: None is no date either
    when: Optional[datetime.datetime] = Field(default=None, alias="at")
    amount: Optional[decimal.Decimal] = None
    data: Optional[bytes] = None
    note: Optional[str] = None

    @field_validator("note")
    @classmethod
    def shout(cls, value):
        return value.upper() if value else value


def row(**values):
    base = dict(id=1, day=datetime.date(2030, 5, 5), at=datetime.datetime(2030, 5, 5, 10), amount=None, data=None,
                note="x")
    return SimpleNamespace(**{**base, **values})


def body(model):
    return json.loads(ResponseUtil.success(data=model).body)["data"]


@pytest.mark.parametrize("values, shown", [
    # a value its field refuses: as stored (a decimal as its text, bytes as base64 text)
    ({"day": "0000-00-00"}, {"day": "0000-00-00"}),
    ({"at": "2030-00-01 10:00:00", "amount": decimal.Decimal("NaN")}, {"at": "2030-00-01 10:00:00", "amount": "NaN"}),
    ({"amount": decimal.Decimal("-Infinity")}, {"amount": "-Infinity"}),
    ({"amount": b"\x00\xff"}, {"amount": "AP8="}),
    ({"data": "\ud800"}, {"data": "\ud800"}),
    # a StoredText (a value its column's type couldn't read) as it is, never what the field
    # makes of it ("17" would be a date-time of 1970)
    ({"at": StoredText("17"), "day": StoredText("2030-05-05")}, {"at": "17", "day": "2030-05-05"}),
    # a byte string in a field of another type, which would make text of it: base64, as the
    # lists write it
    ({"note": b"ab"}, {"note": "YWI="}),
], ids=["zero date", "two fields", "infinity", "bytes", "surrogate", "stored text", "bytes in text"])
def test_a_value_the_field_cannot_take_is_answered_as_stored(values, shown):
    for source in (row(**values), vars(row(**values))):
        model = answer_of(Answer, source)
        assert type(model) is Answer
        expected = {"id": 1, "day": "2030-05-05", "at": "2030-05-05T10:00:00", "amount": None, "data": None,
                    "note": "X", **shown}
        if "data" in shown:
            assert model.data == shown["data"]
            continue  # no answer carries a lone surrogate
        assert body(model) == expected
        assert type(model.__dict__["day"]) in (datetime.date, str)  # plain text, not a StoredText


def test_a_row_the_model_takes_is_validated_as_usual():
    source = row(data=b"\x00", amount=decimal.Decimal("1.50"))
    model = answer_of(Answer, source)
    assert model == Answer.model_validate(source)
    assert body(model)["data"] == "AA==" and body(model)["note"] == "X"
    assert as_stored(Answer, source) == model  # nothing to answer as stored


def test_a_refusal_of_the_whole_model_keeps_the_values_as_they_are():
    class Strict(Answer):
        @model_validator(mode="after")
        def never(self):
            raise ValueError("no")

    model = answer_of(Strict, row(day="0000-00-00"))
    assert type(model) is Strict
    assert (model.day, model.when, model.note) == ("0000-00-00", datetime.datetime(2030, 5, 5, 10), "x")
