"""The column record: construction, defaults, equality, printable form."""

from __future__ import annotations

import pytest

from varnolt_core.generate.column_blueprint import ColumnBlueprint

FIELDS = ("name", "type", "sa_type", "nullable", "default", "is_primary",
          "comment", "max_length", "precision", "scale", "foreign_key")
REQUIRED = dict(name="id", type="int", sa_type="BigInteger", nullable=False, default=None, is_primary=True)


def test_defaults_of_optional_fields():
    column = ColumnBlueprint(**REQUIRED)
    assert [getattr(column, f) for f in FIELDS] == ["id", "int", "BigInteger", False, None, True,
                                                   "", None, None, None, None]


def test_positional_and_keyword_construction_agree():
    values = ["amount", "Decimal", "Numeric", True, "-1", False, "a-b", 12, 10, 2, object()]
    by_position = ColumnBlueprint(*values)
    by_name = ColumnBlueprint(**dict(zip(FIELDS, values)))
    assert [getattr(by_position, f) for f in FIELDS] == values
    assert by_position == by_name


@pytest.mark.parametrize("missing", FIELDS[:6])
def test_each_required_field_is_required(missing):
    kwargs = {k: v for k, v in REQUIRED.items() if k != missing}
    with pytest.raises(TypeError, match=missing):
        ColumnBlueprint(**kwargs)


def test_values_are_stored_unconverted():
    marker = object()
    column = ColumnBlueprint(name=1, type=int, sa_type=marker, nullable="yes", default=10, is_primary=None)
    assert (column.name, column.type, column.sa_type, column.nullable, column.default, column.is_primary) == \
        (1, int, marker, "yes", 10, None)


@pytest.mark.parametrize("field,value", [("default", "-1"), ("is_primary", False), ("comment", "x - y")])
def test_fields_stay_writable(field, value):
    column = ColumnBlueprint(**REQUIRED)
    setattr(column, field, value)
    assert getattr(column, field) == value
    assert column != ColumnBlueprint(**REQUIRED)


@pytest.mark.parametrize("field", FIELDS)
def test_equality_is_field_wise(field):
    a = ColumnBlueprint(**REQUIRED)
    b = ColumnBlueprint(**REQUIRED)
    assert a == b
    setattr(b, field, "changed")
    assert a != b


def test_not_equal_to_other_kinds_and_unhashable():
    column = ColumnBlueprint(**REQUIRED)
    assert column != tuple(getattr(column, f) for f in FIELDS)
    with pytest.raises(TypeError):
        hash(column)
    with pytest.raises(TypeError):
        {column}


def test_printable_form_lists_fields_and_survives_a_cycle():
    column = ColumnBlueprint(**REQUIRED)
    assert repr(column) == ("ColumnBlueprint(name='id', type='int', sa_type='BigInteger', nullable=False, "
                            "default=None, is_primary=True, comment='', max_length=None, precision=None, "
                            "scale=None, foreign_key=None)")
    column.foreign_key = column
    assert "foreign_key=...)" in repr(column)
    other = ColumnBlueprint(**REQUIRED)
    other.foreign_key = other
    with pytest.raises(RecursionError):
        column == other


def test_documentation_text():
    assert ColumnBlueprint.__doc__ == " 列 元数据"


def chain(length):
    head = current = ColumnBlueprint(**REQUIRED)
    for _ in range(length):
        current.foreign_key = ColumnBlueprint(**REQUIRED)
        current = current.foreign_key
    return head


@pytest.mark.parametrize("operation", [lambda a, b: a == b, lambda a, b: repr(a)])
def test_deep_chains_raise_recursion_error_instead_of_crashing(operation):
    with pytest.raises(RecursionError):
        operation(chain(100000), chain(100000))
