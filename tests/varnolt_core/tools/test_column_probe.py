from types import SimpleNamespace
from typing import Optional

import pytest
from sqlalchemy import BigInteger, Integer
from sqlmodel import Field, SQLModel

from varnolt_core.tools.column_probe import (
    convert_datetime_iso_to_standard,
    get_class_fields_with_sa_type,
)

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context


@pytest.mark.parametrize(
    "text",
    [
        "2025-09-22T10:30:00",
        "2025-09-22T10:30:00Z",
        "2025-09-22T10:30:00+08:00",
        "2025-09-22T10:30:00.123456",
        "2025-09-22T10:30:00 and more",
    ],
)
def test_iso_rewrite(text):
    assert convert_datetime_iso_to_standard(text) == "2025-09-22 10:30:00"


def test_iso_rewrite_copies_other_digits_as_written():
    # "\d" is any Unicode decimal digit: Arabic-Indic and full-width digits match too.
    text = "٢٠٢٥-٠٩-٢٢T１０:３０:００"
    assert convert_datetime_iso_to_standard(dt_str=text) == "٢٠٢٥-٠٩-٢٢ １０:３０:００"


@pytest.mark.parametrize(
    "text",
    [
        "2025-09-22 10:30:00",
        "2025-09-22",
        "2025-9-22T10:30:00",
        "2025-09-22t10:30:00",
        " 2025-09-22T10:30:00",
        "2025-09-22T10:30:0",
        "",
        "²⁰²⁵-09-22T10:30:00",  # superscripts are digits but not decimal digits
    ],
)
def test_iso_rewrite_refuses(text):
    with pytest.raises(ValueError) as info:
        convert_datetime_iso_to_standard(text)
    assert str(info.value) == "无法解析时间格式: " + text


@pytest.mark.parametrize("value", [20250922, b"2025-09-22T10:30:00", None])
def test_iso_rewrite_non_text_is_refused_like_re(value):
    import re

    with pytest.raises(TypeError) as ours:
        convert_datetime_iso_to_standard(value)
    with pytest.raises(TypeError) as theirs:
        re.match(r"^(\d{4})", value)
    assert str(ours.value) == str(theirs.value)


class CtxProbeNode(SQLModel, table=True):
    __tablename__ = "ctx_probe_node"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=BigInteger)
    name: str = ""
    parent_id: Optional[int] = Field(default=None, sa_type=BigInteger)


class CtxAuditColumns(SQLModel):
    created: Optional[int] = Field(default=None, sa_type=BigInteger)
    note: Optional[str] = None


class CtxMixin:
    """No metadata: skipped, the walk goes on behind it."""


class CtxProbeDoc(CtxMixin, CtxAuditColumns, table=True):
    __tablename__ = "ctx_probe_doc"
    id: Optional[int] = Field(default=None, primary_key=True)
    # redeclared without the type: the visited ancestor still contributes it
    created: Optional[int] = Field(default=None, sa_type=Integer)


class Plain:
    pass


# The walk ends at a class named BaseModel: its own fields are never read.
StopHere = type("BaseModel", (), {"metadata": 1, "model_fields": {"hidden": SimpleNamespace(sa_type=BigInteger)}})
BehindStop = type("BehindStop", (StopHere,), {"model_fields": {"a": SimpleNamespace(sa_type=BigInteger), "b": SimpleNamespace()}})


@pytest.mark.parametrize(
    "model, expected",
    [
        (CtxProbeNode, (["id", "name", "parent_id"], ["id", "parent_id"])),
        (CtxProbeDoc, (["created", "note", "id"], ["created"])),
        (CtxAuditColumns, (["created", "note"], ["created"])),
        (Plain, ([], [])),
        (BehindStop, (["a", "b"], ["a"])),
        (SQLModel, ([], [])),
        (type("BaseModel", (), {"metadata": 1, "model_fields": {"a": None}}), ([], [])),
    ],
)
def test_fields_with_sa_type(model, expected):
    assert get_class_fields_with_sa_type(model, BigInteger) == expected


def test_fields_with_sa_type_results_are_new_lists():
    first = get_class_fields_with_sa_type(model_class=CtxProbeNode, sa_type=BigInteger)
    first[0].append("x")
    assert get_class_fields_with_sa_type(CtxProbeNode, BigInteger)[0] == ["id", "name", "parent_id"]


@pytest.mark.parametrize("model", [5, type("M", (), {"metadata": 1, "model_fields": None})])
def test_fields_with_sa_type_attribute_errors(model):
    with pytest.raises(AttributeError):
        get_class_fields_with_sa_type(model, BigInteger)
