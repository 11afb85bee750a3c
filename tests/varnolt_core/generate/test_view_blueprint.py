"""View blueprints built from real SQLite views: first column as key, no relationships,
the view's own import lines, reflection through a fresh MetaData."""

from __future__ import annotations

import pytest
import sqlalchemy as sa

from blueprint_support import build
from varnolt_core.generate.table_blueprint import TableBlueprint
from varnolt_core.generate.view_blueprint import ViewBlueprint

NO_KEY = "无主键-第一个为主键"
BASE = ("CREATE TABLE t_item (id INTEGER PRIMARY KEY, amount NUMERIC(10, 2), label VARCHAR(40), made DATETIME, "
        "price DECIMAL(12, 3), rate DEC(5, 1))")


def view(sqlite_db, select):
    inspector = sqlite_db(BASE, f"CREATE VIEW v_item AS {select}")
    return build(ViewBlueprint, inspector, "v_item", entries=[])


def test_is_a_table_blueprint_with_three_operations_replaced():
    assert issubclass(ViewBlueprint, TableBlueprint)
    assert {k for k in vars(ViewBlueprint) if callable(vars(ViewBlueprint)[k])} == \
        {"get_columns", "get_import_sqlmodel", "get_import_varnolt_core"}


def test_single_column_is_the_key(sqlite_db):
    blueprint = view(sqlite_db, "SELECT label FROM t_item")
    (column,) = blueprint._columns
    assert (column.name, column.is_primary, column.comment) == ("label", True, NO_KEY)


# a decimal's precision and scale are the field's, as a table's, under every name SQLite
# takes for a decimal (DECIMAL reflects apart from NUMERIC and DEC)
@pytest.mark.parametrize("name,fields", [
    ("amount", dict(type="Decimal", sa_type=None, is_primary=True, comment=NO_KEY, precision=10, scale=2)),
    ("amount2", dict(type="Decimal", sa_type="Numeric", is_primary=False, comment=None, precision=10, scale=2)),
    ("price", dict(type="Decimal", sa_type="Numeric", is_primary=False, precision=12, scale=3)),
    ("rate", dict(type="Decimal", sa_type="Numeric", is_primary=False, precision=5, scale=1)),
    ("label", dict(type="str", sa_type=None, is_primary=False, comment=None, precision=None, scale=None)),
    ("made", dict(type="datetime", sa_type=None, is_primary=False, precision=None, scale=None)),
    ("id", dict(type="int", sa_type=None, is_primary=False, precision=None, scale=None)),
])
def test_view_columns(sqlite_db, name, fields):
    blueprint = view(sqlite_db, "SELECT amount, amount AS amount2, price, rate, label, made, id FROM t_item")
    column = {c.name: c for c in blueprint._columns}[name]
    for field, value in fields.items():
        assert getattr(column, field) == value, field
    assert (column.max_length, column.default, column.foreign_key) == (None, None, None)


def test_view_imports_relationships_and_schema(sqlite_db):
    blueprint = view(sqlite_db, "SELECT id, amount, made FROM t_item")
    assert blueprint.entity_imports == [
        "from datetime import datetime", "from decimal import Decimal", "from typing import Optional", "",
        "from sqlalchemy import Numeric", "", "from varnolt_core import Field", "from varnolt_core import BaseResponse",
        "from ... import RegistryModel, get_table_schema"]
    assert blueprint.child_columns == [] and blueprint.parent_columns == [] and blueprint._child_foreign_keys == []
    assert blueprint.schema_name == "main" and blueprint.init_file.schema_name is None
    assert blueprint.table_args == '{"schema": get_table_schema()}'
    assert [c.name for c in blueprint.database_columns] == ["id", "amount", "made"]


def test_view_comments_replace_commas_and_keep_none_text(sqlite_db, monkeypatch):
    from varnolt_core.generate import view_blueprint

    real_table = sa.Table

    def table_with_comments(*args, **kwargs):
        table = real_table(*args, **kwargs)
        for column, comment in zip(table.columns, ["key, comment", "a,b None", None]):
            column.comment = comment
        return table

    monkeypatch.setattr(view_blueprint, "Table", table_with_comments)
    blueprint = view(sqlite_db, "SELECT id, label, made FROM t_item")
    assert [c.comment for c in blueprint._columns] == [NO_KEY, "a-b None", None]


def test_missing_view_raises(sqlite_db):
    inspector = sqlite_db(BASE)
    with pytest.raises(sa.exc.NoSuchTableError):
        build(ViewBlueprint, inspector, "v_missing", entries=[])
