"""`column == value` kept for the filters that recur on every request."""

from typing import Optional

import pytest
from sqlmodel import Field, SQLModel

from varnolt_core._testing import interop_probe as probe


class EqualityItem(SQLModel, table=True):
    __tablename__ = "interop_equality_item"
    id: Optional[int] = Field(default=None, primary_key=True)
    name: str = ""
    code: Optional[int] = None


class EqualityOther(SQLModel, table=True):
    __tablename__ = "interop_equality_other"
    id: Optional[int] = Field(default=None, primary_key=True)
    code: Optional[int] = None


class Name(str):
    pass


def same_as_built(column, value):
    kept, built = probe.equality(column, value), column == value
    assert str(kept) == str(built) and kept.left is built.left
    params = [kept.compile().params, built.compile().params]
    assert params[0] == params[1] and [list(map(type, p.values())) for p in params] in ([[type(value)]] * 2, [[]] * 2)
    return kept


@pytest.mark.parametrize("column, value", [
    (EqualityItem.code, 1), (EqualityItem.code, 2**63 - 1), (EqualityItem.code, -(2**63)),
    (EqualityItem.name, "ann"), (EqualityItem.name, "n" * 256),
])
def test_a_recurring_pair_gets_the_expression_built_first(column, value):
    assert same_as_built(column, value) is same_as_built(column, value)


@pytest.mark.parametrize("first, second", [
    ((EqualityItem.code, 1), (EqualityItem.code, True)),     # equal values of other types
    ((EqualityItem.code, 1), (EqualityItem.code, 1.0)),
    ((EqualityItem.name, "1"), (EqualityItem.name, Name("1"))),
    ((EqualityItem.code, 1), (EqualityOther.code, 1)),       # another model's column
    ((EqualityItem.code, 1), (EqualityItem.code, 2)),
])
def test_no_expression_is_lent_to_another_pair(first, second):
    kept = same_as_built(*first)
    assert same_as_built(*second) is not kept


@pytest.mark.parametrize("value", [None, True, 1.5, Name("ann"), "n" * 257, 2**63, -(2**63) - 1])
def test_other_values_are_compared_anew(value):
    assert same_as_built(EqualityItem.code, value) is not same_as_built(EqualityItem.code, value)


def test_the_kept_expressions_stay_bounded():
    first = same_as_built(EqualityItem.code, 0)
    for value in range(1, 600):
        same_as_built(EqualityItem.code, value)
    assert same_as_built(EqualityItem.code, 0) is not first


def test_a_plain_object_is_compared_as_it_compares():
    class Odd:
        def __eq__(self, other):
            return ("compared", other)

    assert probe.equality(Odd(), "x") == ("compared", "x")
