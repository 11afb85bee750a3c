"""Field: SQLModel's field declaration whose description becomes the column comment."""
import uuid
from typing import Optional

import pytest
from sqlalchemy import Column, Integer, String, create_engine, inspect
from sqlalchemy.orm import registry
from sqlmodel import SQLModel
from sqlmodel import Field as SQLModelFieldOriginal
from pydantic_core import PydanticUndefined

from varnolt_core.sqlmodel_ext import field as field_module
from varnolt_core.sqlmodel_ext.field import Field


def test_without_description_it_is_sqlmodels_field():
    ours = Field(5, max_length=9, sa_column_args=[])
    theirs = SQLModelFieldOriginal(5, max_length=9, sa_column_args=[])
    assert repr(ours) == repr(theirs)
    assert ours.sa_column_kwargs is PydanticUndefined
    assert ours.default == 5  # positional arguments go through in order


@pytest.mark.parametrize("description", ["书名", None])
def test_description_becomes_the_comment(description):
    info = Field(default=1, description=description)
    assert info.description == description
    assert info.sa_column_kwargs == {"comment": description}


def test_callers_column_kwargs_are_changed_in_place():
    extra = {"comment": "old", "info": {"k": 1}}
    info = Field(description="新", sa_column_kwargs=extra)
    assert extra == {"comment": "新", "info": {"k": 1}}
    assert info.sa_column_kwargs is extra


def test_caller_keywords_are_not_touched():
    keywords = {"description": "d"}
    Field(**keywords)
    assert keywords == {"description": "d"}


def test_description_with_own_column_is_accepted():
    column = Column(String(20), comment="by hand")
    info = Field(default=None, description="d", sa_column=column)
    assert info.sa_column is column and info.description == "d"
    assert info.sa_column_kwargs is PydanticUndefined


def test_column_kwargs_that_take_no_items_fail_before_sqlmodel(monkeypatch):
    calls = []
    monkeypatch.setattr(field_module, "SQLModelField", lambda *a, **k: calls.append((a, k)))
    with pytest.raises(TypeError):
        Field(description="d", sa_column_kwargs=None)
    assert calls == []
    # the declaration is looked up when Field runs
    Field(3, description="d")
    assert calls == [((3,), {"description": "d", "sa_column_kwargs": {"comment": "d"}})]


def test_sqlmodel_errors_pass_through():
    with pytest.raises(RuntimeError):
        Field(sa_column=Column(Integer), primary_key=True)


@pytest.mark.parametrize("url", ["postgresql+psycopg://postgres@127.0.0.1:5432/test",
                                 "mysql+pymysql://root@127.0.0.1:3306/test"])
def test_table_carries_the_comments(url):
    reg = registry()

    class Base(SQLModel, registry=reg):
        pass

    class Shelf(Base, table=True):
        __tablename__ = f"rk_shelf_{uuid.uuid4().hex[:10]}"
        id: Optional[int] = Field(default=None, primary_key=True, description="主键")
        label: str = Field(max_length=30, description="标签")
        code: Optional[str] = Field(default=None, description="编码", sa_column=Column(String(10), comment="编码"))

    engine = create_engine(url)
    try:
        Base.metadata.create_all(engine)
        comments = {c["name"]: c.get("comment") for c in inspect(engine).get_columns(Shelf.__tablename__)}
        assert comments == {"id": "主键", "label": "标签", "code": "编码"}
        assert Shelf.model_json_schema()["properties"]["label"]["description"] == "标签"
    finally:
        Base.metadata.drop_all(engine)
        engine.dispose()


@pytest.mark.parametrize("given, taken", [
    ("4.995", "5.00"), ("-4.995", "-5.00"), (4.995, "5.00"), ("0.125", "0.13"), ("1.5", "1.5"), (3, "3"),
    ("1e-999999", "0.00"),
])
def test_a_decimal_with_more_places_is_rounded_to_the_declared_scale(given, taken):
    from decimal import Decimal

    class Priced(SQLModel):
        price: Optional[Decimal] = Field(default=None, max_digits=4, decimal_places=2)

    value = Priced.model_validate({"price": given}).price
    assert value == Decimal(taken) and str(value) == taken


@pytest.mark.parametrize("given", ["99.995", "123", "1e999999999", "abc", "NaN"])
def test_a_decimal_beyond_the_precision_after_rounding_is_still_refused(given):
    from decimal import Decimal
    from pydantic import ValidationError

    class Priced(SQLModel):
        price: Decimal = Field(max_digits=4, decimal_places=2)

    with pytest.raises(ValidationError):
        Priced.model_validate({"price": given})


class _OwnNumeric(__import__("sqlalchemy").Numeric):
    def __init__(self):  # takes no size: left as given
        super().__init__()


@pytest.mark.parametrize("options, precision, scale", [
    ({"max_digits": 10, "decimal_places": 2, "sa_type": "Numeric"}, 10, 2),  # what generated models declare
    ({"max_digits": 38, "decimal_places": 18, "sa_type": "DECIMAL"}, 38, 18),
    ({"max_digits": 7, "sa_type": "Numeric"}, 7, None),
    ({"decimal_places": 2, "sa_type": "Numeric"}, None, None),  # no precision: the class as given
    ({"sa_type": "Numeric"}, None, None),
    ({"max_digits": 10, "decimal_places": 2, "sa_type": "own"}, None, None),
    ({"max_digits": 10, "decimal_places": 2, "sa_type": "instance"}, 5, 1),  # a type of its own size stays
])
def test_a_decimal_column_named_by_its_class_gets_the_declared_size(options, precision, scale):
    import sqlalchemy as sa
    from decimal import Decimal as D

    kinds = {"Numeric": sa.Numeric, "DECIMAL": sa.DECIMAL, "own": _OwnNumeric, "instance": sa.Numeric(5, 1)}
    options = dict(options, sa_type=kinds[options["sa_type"]])

    class Base(SQLModel, registry=registry()):
        pass

    class Priced(Base, table=True):
        __tablename__ = f"priced_{uuid.uuid4().hex[:8]}"
        id: Optional[int] = Field(default=None, primary_key=True)
        amount: Optional[D] = Field(default=None, **options)

    column_type = Priced.__table__.c.amount.type
    assert isinstance(column_type, sa.Numeric)
    assert (column_type.precision, column_type.scale) == (precision, scale)
    # a float class is no decimal: never sized
    assert Field(max_digits=10, decimal_places=2, sa_type=sa.Float).sa_type is sa.Float
