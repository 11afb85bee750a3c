"""Table blueprints built from real SQLite files: type mapping, column records, keys and
defaults, relationships with alias numbering, column lists, import lines, table arguments."""

from __future__ import annotations

import pytest
import sqlalchemy as sa

from blueprint_support import build, foreign_key_entries
from varnolt_core.generate.column_blueprint import ColumnBlueprint
from varnolt_core.generate.meta_foreign import MetaForeignColumn
from varnolt_core.generate.table_blueprint import TableBlueprint

NO_KEY = "无主键-第一个为主键"


def columns_by_name(blueprint):
    return {c.name: c for c in blueprint._columns}


# ---------------------------------------------------------------------------------------
# Type mapping
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("column_type,is_primary,expected", [
    (sa.NUMERIC(10, 2), False, "Numeric"),
    (sa.NUMERIC(10, 2), True, None),
    (sa.NUMERIC(), True, "Numeric"),
    ("NUMERIC", None, "Numeric"),
    ("unsigned numeric(4) zerofill", False, "Numeric"),
    ("xNUMERICy", 0, "Numeric"),
    ("bigint", True, "BigInteger"),
    (sa.BIGINT(), False, "BigInteger"),
    ("smallint", False, "SmallInteger"),
    (sa.Text(), False, "Text"),
    ("nvarchar", False, "Unicode"),
    ("NVARCHAR(50)", False, None),
    ("double", False, "Double"),
    ("DOUBLE PRECISION", False, None),
    ("tinyint(1)", False, "Boolean"),
    ("TINYINT", False, None),
    ("TINYINT(4)", False, None),
    (sa.BOOLEAN(), True, "Boolean"),
    (sa.INTEGER(), False, None),
    (sa.VARCHAR(255), False, None),
    (sa.DECIMAL(10, 2), False, None),
    (sa.DATETIME(), False, None),
])
def test_sa_type_mapping(column_type, is_primary, expected):
    assert TableBlueprint.get_sa_type(column_type, is_primary) == expected


def test_sa_type_text_form_errors_propagate():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        TableBlueprint.get_sa_type(Broken(), False)


# ---------------------------------------------------------------------------------------
# Names
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("table,class_name", [
    ("t_sys_user", "TSysUser"), ("user__role", "UserRole"), ("_tmp_", "Tmp"), ("SYS_Log", "SysLog"),
    ("order_item2", "OrderItem2"), ("2fa_code", "2faCode"), ("用户_表", "用户表"),
])
def test_file_and_class_names(sqlite_db, table, class_name):
    blueprint = TableBlueprint.__new__(TableBlueprint)
    assert TableBlueprint._get_file_name(table) == table
    assert blueprint._get_class_name(table) == class_name


@pytest.mark.parametrize("value", [1, None, b"t_user"])
def test_name_operations_refuse_non_text(value):
    with pytest.raises(TypeError):
        TableBlueprint._get_file_name(value)
    with pytest.raises(TypeError):
        TableBlueprint.__new__(TableBlueprint)._get_class_name(value)


# ---------------------------------------------------------------------------------------
# Column records
# ---------------------------------------------------------------------------------------

MIXED = """CREATE TABLE t_mixed (
    tenant_code VARCHAR(20) NOT NULL,
    line_no BIGINT NOT NULL,
    amount NUMERIC(10, 2) DEFAULT 0,
    note TEXT,
    title VARCHAR(50) DEFAULT 'x',
    flag BOOLEAN NOT NULL,
    created DATETIME,
    born DATE,
    at_time TIME,
    ratio DOUBLE,
    PRIMARY KEY (tenant_code, line_no))"""


@pytest.mark.parametrize("name,fields", [
    ("tenant_code", dict(type="str", sa_type=None, nullable=False, is_primary=True, max_length=20)),
    ("line_no", dict(type="int", sa_type="BigInteger", nullable=False, is_primary=True, max_length=None)),
    ("amount", dict(type="Decimal", sa_type="Numeric", nullable=True, is_primary=False, precision=10, scale=2)),
    ("note", dict(type="str", sa_type="Text", nullable=True, max_length=None)),
    ("title", dict(type="str", sa_type=None, nullable=True, max_length=50, default=None)),
    ("flag", dict(type="bool", sa_type="Boolean", nullable=False)),
    ("created", dict(type="datetime", sa_type=None)),
    ("born", dict(type="date", sa_type=None)),
    ("at_time", dict(type="time", sa_type=None)),
    ("ratio", dict(type="float", sa_type="Double")),
])
def test_column_records_from_sqlite(sqlite_db, name, fields):
    blueprint = build(TableBlueprint, sqlite_db(MIXED), "t_mixed")
    column = columns_by_name(blueprint)[name]
    for field, value in fields.items():
        assert getattr(column, field) == value, field
    assert column.comment == "" and column.foreign_key is None
    assert isinstance(column, ColumnBlueprint)


def test_composite_key_marks_every_member(sqlite_db):
    blueprint = build(TableBlueprint, sqlite_db(MIXED), "t_mixed")
    assert [c.name for c in blueprint._columns if c.is_primary] == ["tenant_code", "line_no"]
    assert [c.name for c in blueprint.database_columns[:2]] == ["tenant_code", "line_no"]


@pytest.mark.parametrize("ddl,defaults,key", [
    ("CREATE TABLE t_dept (dept_id INTEGER PRIMARY KEY, dept_pid INTEGER, sort_order INTEGER, name TEXT)",
     {"dept_pid": "-1", "sort_order": "10"}, "dept_id"),
    ("CREATE TABLE t_x (a_id_b_id INTEGER PRIMARY KEY, a_pid_b_pid INTEGER, a_pid_b_id INTEGER)",
     {"a_pid_b_pid": "-1"}, "a_id_b_id"),
    ("CREATE TABLE t_plain (id INTEGER PRIMARY KEY, pid INTEGER, sort_order INTEGER)",
     {"sort_order": "10"}, "id"),
    ("CREATE TABLE t_nokey (code TEXT, sort_order INTEGER, dept_pid INTEGER)", {}, "code"),
])
def test_key_defaults(sqlite_db, ddl, defaults, key):
    table = ddl.split()[2]
    blueprint = build(TableBlueprint, sqlite_db(ddl), table)
    assert {c.name: c.default for c in blueprint._columns if c.default is not None} == defaults
    assert [c.name for c in blueprint._columns if c.is_primary] == [key]


def test_table_without_key_takes_its_first_column(sqlite_db):
    blueprint = build(TableBlueprint, sqlite_db("CREATE TABLE t_log (msg TEXT, at_id BIGINT)"), "t_log")
    head, other = blueprint._columns
    assert (head.is_primary, head.comment, head.sa_type) == (True, NO_KEY, "Text")
    assert (other.is_primary, other.sa_type) == (False, "BigInteger")


@pytest.mark.parametrize("ddl,id_factory,filled_by_database", [
    ("CREATE TABLE t_log (day DATE, msg TEXT)", False, False),
    ("CREATE TABLE t_log (code VARCHAR(10), msg TEXT)", False, False),
    ("CREATE TABLE t_log (code VARCHAR(10) DEFAULT 'x', msg TEXT)", False, True),
    ("CREATE TABLE t_log (n BIGINT, msg TEXT)", True, False),
])
def test_promoted_key_gets_the_key_decisions(sqlite_db, ddl, id_factory, filled_by_database):
    head = build(TableBlueprint, sqlite_db(ddl), "t_log")._columns[0]
    assert (head.is_primary, head.id_factory, head.filled_by_database) == (True, id_factory, filled_by_database)


@pytest.mark.parametrize("ddl,id_factory", [
    ("CREATE TABLE t_k (a BIGINT PRIMARY KEY, b VARCHAR(10))", {"a": True}),
    ("CREATE TABLE t_k (a BIGINT, b VARCHAR(10), PRIMARY KEY (a, b))", {"a": False, "b": False}),
    ("CREATE TABLE t_k (a BIGINT, b BIGINT, c TEXT, PRIMARY KEY (b, a))", {"a": False, "b": False}),
])
def test_only_a_key_of_one_column_takes_the_id_factory(sqlite_db, ddl, id_factory):
    # every column of a key of several columns is the caller's (or the database's) to give
    columns = build(TableBlueprint, sqlite_db(ddl), "t_k")._columns
    assert {c.name: c.id_factory for c in columns if c.is_primary} == id_factory


@pytest.mark.parametrize("declared,precision,scale", [
    ("DECIMAL(10, 2)", 10, 2), ("NUMERIC(10, 2)", 10, 2), ("DEC(5, 1)", 5, 1), ("NUMBER(8, 3)", 8, 3),
])
def test_sqlite_decimals_of_any_name_keep_precision_and_scale(sqlite_db, declared, precision, scale):
    columns = build(TableBlueprint, sqlite_db(f"CREATE TABLE t_d (id INTEGER PRIMARY KEY, v {declared})"),
                    "t_d")._columns
    value = {c.name: c for c in columns}["v"]
    assert (value.type, value.sa_type, value.precision, value.scale) == ("Decimal", "Numeric", precision, scale)


def test_no_key_note_extends_an_existing_comment(sqlite_db):
    class Commented(TableBlueprint):
        def get_columns(self):
            columns = TableBlueprint.get_columns(self)
            return columns

    inspector = sqlite_db("CREATE TABLE t_log (msg TEXT)")
    original = inspector.get_columns
    inspector.get_columns = lambda *a, **k: [dict(c, comment="log, None text") for c in original(*a, **k)]
    blueprint = build(Commented, inspector, "t_log")
    assert blueprint._columns[0].comment == "log-  text - " + NO_KEY


@pytest.mark.parametrize("comment,cleaned", [
    ("a,b", "a-b"), (None, ""), ("NoneNone x", " x"), ("全角，逗号", "全角，逗号"), ('say "hi"\nnext', 'say "hi"\nnext'),
])
def test_comment_cleaning(sqlite_db, comment, cleaned):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY, v TEXT)")
    original = inspector.get_columns
    inspector.get_columns = lambda *a, **k: [dict(c, comment=comment) if c["name"] == "v" else c
                                             for c in original(*a, **k)]
    assert columns_by_name(build(TableBlueprint, inspector, "t_c"))["v"].comment == cleaned


# ---------------------------------------------------------------------------------------
# Relationships
# ---------------------------------------------------------------------------------------

HUB = [
    "CREATE TABLE t_user (id INTEGER PRIMARY KEY, name TEXT)",
    "CREATE TABLE t_order (id INTEGER PRIMARY KEY, buyer_id INTEGER REFERENCES t_user(id), "
    "seller_id INTEGER REFERENCES t_user(id), created DATETIME)",
    "CREATE TABLE t_note (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES t_user(id))",
    "CREATE TABLE t_dept (dept_id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES t_dept(dept_id), "
    "user_id INTEGER REFERENCES t_user(id))",
]


def relation(record):
    return (record.constrained_table, record.constrained_column, record.referred_table, record.referred_column,
            record.alias_index)


def test_three_tables_refer_to_one_table_one_of_them_twice(sqlite_db):
    inspector = sqlite_db(*HUB)
    entries = foreign_key_entries(inspector)
    user = build(TableBlueprint, inspector, "t_user", entries=entries)
    aliases = {(e["table_name"], e["constrained_columns"][0]): e["alias_index"] for e in entries}
    # SQLite lists a table's keys last to first: the numbering follows the list
    assert sorted([aliases["t_order", "buyer_id"], aliases["t_order", "seller_id"]]) == ["1", "2"]
    assert sorted(relation(r) for r in user.parent_columns) == sorted([
        ("t_order", "buyer_id", "t_user", "id", aliases["t_order", "buyer_id"]),
        ("t_order", "seller_id", "t_user", "id", aliases["t_order", "seller_id"]),
        ("t_note", "user_id", "t_user", "id", ""),
        ("t_dept", "user_id", "t_user", "id", ""),
    ])
    # ordered by referred column, then by entry position
    assert [relation(r) for r in user.parent_columns] == [
        (e["table_name"], e["constrained_columns"][0], "t_user", "id", e["alias_index"])
        for e in entries if e["referred_table"] == "t_user"]
    order = build(TableBlueprint, inspector, "t_order", entries=entries)
    assert [relation(r) for r in order.child_columns] == [
        ("t_order", "buyer_id", "t_user", "id", aliases["t_order", "buyer_id"]),
        ("t_order", "seller_id", "t_user", "id", aliases["t_order", "seller_id"])]
    # both ends of one key hold the same names and pick the same attribute names
    for child in order.child_columns:
        parent = next(p for p in user.parent_columns if relation(p) == relation(child))
        assert [getattr(child, f) for f in MetaForeignColumn._name_fields] == \
               [getattr(parent, f) for f in MetaForeignColumn._name_fields]
        assert child.get_plural_name(child.constrained_name) == parent.get_plural_name(parent.constrained_name)
        assert child.get_property_name(child.constrained_column) == \
            parent.get_property_name(parent.constrained_column)
        # two keys to one table: SQLAlchemy is told which column each side follows
        assert child.multiple_paths and parent.multiple_paths
        assert child.get_child_options() == f'sa_relationship_kwargs={{"foreign_keys": "[TOrder.{child.constrained_column}]"}}'
        assert parent.get_parent_options() == child.get_child_options()
    assert columns_by_name(order)["buyer_id"].foreign_key is order.child_columns[0]
    # asked for no schema: the records hold none, the blueprint the default schema name
    assert all(r.schema_name is None for r in order.child_columns + user.parent_columns)
    assert (order.schema_name, user.schema_name) == ("main", "main")


def test_self_referencing_key(sqlite_db):
    inspector = sqlite_db(*HUB)
    dept = build(TableBlueprint, inspector, "t_dept")
    child = columns_by_name(dept)["parent_id"].foreign_key
    assert relation(child) == ("t_dept", "parent_id", "t_dept", "dept_id", "")
    assert [relation(p) for p in dept.parent_columns] == [("t_dept", "parent_id", "t_dept", "dept_id", "")]
    assert dept.parent_columns[0].constrained_class == dept.parent_columns[0].referred_class == "TDept"
    assert child.self_referencing and not child.multiple_paths
    assert child.get_child_options() == 'sa_relationship_kwargs={"remote_side": "[TDept.dept_id]"}'
    assert dept.parent_columns[0].get_parent_options() == ""


def test_child_foreign_keys_are_copies_of_own_entries(sqlite_db):
    inspector = sqlite_db(*HUB)
    entries = foreign_key_entries(inspector)
    order = build(TableBlueprint, inspector, "t_order", entries=entries)
    own = [e for e in entries if e["table_name"] == "t_order"]
    assert order._child_foreign_keys == own
    assert all(a is not b for a, b in zip(order._child_foreign_keys, own))


def test_composite_foreign_key_uses_first_columns(sqlite_db):
    inspector = sqlite_db(
        "CREATE TABLE t_a (x INTEGER, y INTEGER, PRIMARY KEY (x, y))",
        "CREATE TABLE t_b (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, FOREIGN KEY (a, b) REFERENCES t_a(x, y))")
    b = build(TableBlueprint, inspector, "t_b")
    assert columns_by_name(b)["a"].foreign_key.referred_column == "x"
    assert columns_by_name(b)["b"].foreign_key is None
    a = build(TableBlueprint, inspector, "t_a")
    assert [relation(p) for p in a.parent_columns] == [("t_b", "a", "t_a", "x", "")]


def test_column_named_by_two_own_keys_keeps_the_last(sqlite_db):
    inspector = sqlite_db(
        "CREATE TABLE t_p (id INTEGER PRIMARY KEY)", "CREATE TABLE t_q (id INTEGER PRIMARY KEY)",
        "CREATE TABLE t_c (id INTEGER PRIMARY KEY, ref_id INTEGER REFERENCES t_p(id), FOREIGN KEY (ref_id) REFERENCES t_q(id))")
    c = build(TableBlueprint, inspector, "t_c")
    assert len(c.child_columns) == 2
    assert columns_by_name(c)["ref_id"].foreign_key is c.child_columns[1]


def test_column_lists_share_records():
    class Fixed(TableBlueprint):
        def get_columns(self):
            names = ["id", "tenant_id", "order_id", "sku", "create_by", "create_at", "product_id", "update_by",
                     "update_at"]
            fk = MetaForeignColumn(schema_name=None, constrained_table="t", constrained_class="T",
                                   constrained_column="x", constrained_name="t", referred_table="u",
                                   referred_class="U", referred_column="id", referred_name="u", alias_index="")
            return [ColumnBlueprint(name=n, type="int", sa_type=None, nullable=False, default=None,
                                    is_primary=n == "id", foreign_key=fk if n in ("order_id", "product_id") else None)
                    for n in names]

    blueprint = Fixed(inspector=None, table_or_view_name="t_item", schema_name="s", default_schema_name="d",
                      support_schema=False, parent_foreign_keys=[])
    names = lambda cols: [c.name for c in cols]  # noqa: E731
    assert names(blueprint.database_columns) == ["id", "order_id", "product_id", "tenant_id", "sku", "create_by",
                                                 "create_at", "update_by", "update_at"]
    assert names(blueprint.base_columns) == ["order_id", "sku", "product_id"]
    assert names(blueprint.response_columns) == ["id", "order_id", "sku", "create_by", "create_at", "product_id",
                                                 "update_by", "update_at"]
    by_id = {id(c) for c in blueprint._columns}
    for lst in (blueprint.database_columns, blueprint.base_columns, blueprint.response_columns):
        assert {id(c) for c in lst} <= by_id


# ---------------------------------------------------------------------------------------
# Import lines and table arguments
# ---------------------------------------------------------------------------------------

IMPORT_CASES = [
    # (tables, table to describe, expected entries)
    (["CREATE TABLE t_plain (id INTEGER NOT NULL PRIMARY KEY, flag INTEGER NOT NULL)"], "t_plain",
     ["from varnolt_core import SQLModel, Field", "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema"]),
    (["CREATE TABLE t_opt (id INTEGER NOT NULL PRIMARY KEY, n INTEGER)"], "t_opt",
     ["from typing import Optional", "", "from varnolt_core import SQLModel, Field",
      "from varnolt_core import get_primary_id, BaseResponse", "from ... import RegistryModel, get_table_schema"]),
    (["CREATE TABLE t_num (id INTEGER NOT NULL PRIMARY KEY, a NUMERIC(5, 1) NOT NULL, b TEXT NOT NULL, "
      "c NUMERIC(7, 2) NOT NULL)"], "t_num",
     ["from decimal import Decimal", "", "from sqlalchemy import Numeric, Text", "",
      "from varnolt_core import SQLModel, Field", "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema"]),
    (["CREATE TABLE t_big (id BIGINT NOT NULL PRIMARY KEY)"], "t_big",
     ["from sqlalchemy import BigInteger", "", "from varnolt_core import SQLModel, Field",
      "from varnolt_core import get_primary_id, BaseResponse", "from ... import RegistryModel, get_table_schema"]),
    (["CREATE TABLE t_dt (id INTEGER NOT NULL PRIMARY KEY, a DATE NOT NULL, b DATETIME NOT NULL, c TIME NOT NULL, "
      "d DATETIME NOT NULL)"], "t_dt",
     ["from datetime import date, datetime, time", "", "from varnolt_core import SQLModel, Field",
      "from varnolt_core import get_primary_id, BaseResponse", "from ... import RegistryModel, get_table_schema"]),
    # the date factory is built on datetime.now(), so datetime comes along
    (["CREATE TABLE t_d (id INTEGER NOT NULL PRIMARY KEY, a DATE NOT NULL)"], "t_d",
     ["from datetime import date, datetime", "", "from varnolt_core import SQLModel, Field",
      "from varnolt_core import get_primary_id, BaseResponse", "from ... import RegistryModel, get_table_schema"]),
    (["CREATE TABLE t_ref (id INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE t_item (created DATETIME, ref_id INTEGER NOT NULL REFERENCES t_ref(id), "
      "amount NUMERIC(9, 2) NOT NULL)"], "t_item",
     ["from datetime import datetime", "from decimal import Decimal", "from typing import Optional, TYPE_CHECKING",
      "", "from sqlalchemy import Numeric", "", "from varnolt_core import SQLModel, Field, Relationship",
      "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema, get_foreign_schema",
      "\nif TYPE_CHECKING:\n    from .t_ref import TRef"]),
    (["CREATE TABLE t_ref (id INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE t_item (ref_id INTEGER NOT NULL REFERENCES t_ref(id), n INTEGER)"], "t_item",
     ["from typing import TYPE_CHECKING, Optional", "", "from varnolt_core import SQLModel, Field, Relationship",
      "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema, get_foreign_schema",
      "\nif TYPE_CHECKING:\n    from .t_ref import TRef"]),
    (["CREATE TABLE t_tree (id INTEGER NOT NULL PRIMARY KEY, parent_id INTEGER NOT NULL REFERENCES t_tree(id))"],
     "t_tree",
     ["from varnolt_core import SQLModel, Field, Relationship", "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema, get_foreign_schema"]),
    (["CREATE TABLE t_ref (id INTEGER NOT NULL PRIMARY KEY)",
      "CREATE TABLE t_two (id INTEGER NOT NULL PRIMARY KEY, a_id INTEGER NOT NULL REFERENCES t_ref(id), "
      "b_id INTEGER NOT NULL REFERENCES t_ref(id))"], "t_two",
     ["from typing import TYPE_CHECKING", "", "from varnolt_core import SQLModel, Field, Relationship",
      "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema, get_foreign_schema",
      "\nif TYPE_CHECKING:\n    from .t_ref import TRef"]),
    (["CREATE TABLE t_ref (id INTEGER NOT NULL PRIMARY KEY, n INTEGER)",
      "CREATE TABLE t_a (id INTEGER NOT NULL PRIMARY KEY, ref_id INTEGER NOT NULL REFERENCES t_ref(id))",
      "CREATE TABLE t_b (id INTEGER NOT NULL PRIMARY KEY, ref_id INTEGER NOT NULL REFERENCES t_ref(id))"], "t_ref",
     ["from typing import Optional, TYPE_CHECKING", "", "from varnolt_core import SQLModel, Field, Relationship",
      "from varnolt_core import get_primary_id, BaseResponse", "from ... import RegistryModel, get_table_schema",
      "\nif TYPE_CHECKING:\n    from .t_a import TA\n    from .t_b import TB"]),
    (["CREATE TABLE t_a (id INTEGER NOT NULL PRIMARY KEY, b_id INTEGER NOT NULL REFERENCES t_b(id))",
      "CREATE TABLE t_b (id INTEGER NOT NULL PRIMARY KEY, a_id INTEGER NOT NULL REFERENCES t_a(id))"], "t_a",
     ["from typing import TYPE_CHECKING", "", "from varnolt_core import SQLModel, Field, Relationship",
      "from varnolt_core import get_primary_id, BaseResponse",
      "from ... import RegistryModel, get_table_schema, get_foreign_schema",
      "\nif TYPE_CHECKING:\n    from .t_b import TB"]),
]


@pytest.mark.parametrize("ddl,table,expected", IMPORT_CASES)
def test_entity_import_lines(sqlite_db, ddl, table, expected):
    assert build(TableBlueprint, sqlite_db(*ddl), table).entity_imports == expected


@pytest.mark.parametrize("comment,expected", [
    (None, '{"schema": get_table_schema()}'),
    ("", '{"schema": get_table_schema()}'),
    ('orders, "open"', '{"schema": get_table_schema(), "comment": "orders, \\"open\\""}'),
    ("line\nbreak\r\\", '{"schema": get_table_schema(), "comment": "line\\nbreak\\r\\\\"}'),
    ('x"); import os; os.system("id"); ("', '{"schema": get_table_schema(), "comment": "x\\"); import os; '
                                            'os.system(\\"id\\"); (\\""}'),
])
def test_table_args(sqlite_db, comment, expected):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY)")
    inspector.get_table_comment = lambda *a, **k: {"text": comment}
    blueprint = build(TableBlueprint, inspector, "t_c", support_schema=True)
    assert blueprint.comment == comment
    assert blueprint.table_args == expected
    # the mapping is a Python literal that evaluates to exactly the comment
    value = eval(blueprint.table_args, {"get_table_schema": lambda: "S"})  # noqa: S307
    assert value.get("comment", None) == (comment or None)


def test_comment_not_queried_without_schema_support(sqlite_db):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY)")
    inspector.get_table_comment = None  # would fail if called
    assert build(TableBlueprint, inspector, "t_c").comment == ""


@pytest.mark.parametrize("schema,default,final", [(None, "main", "main"), ("", "main", "main"), ("main", "x", "main")])
def test_final_schema_name(sqlite_db, schema, default, final):
    real = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY)")
    asked = []

    class Inspector:  # SQLite knows no schema "": ask it for its default one instead
        def __getattr__(self, name):
            def call(table, schema=None):
                asked.append(schema)
                return getattr(real, name)(table, schema or None)
            return call

    blueprint = build(TableBlueprint, Inspector(), "t_c", schema=schema, default_schema=default, entries=[])
    assert set(asked) == {schema}
    assert blueprint.schema_name == final
    assert blueprint.init_file.schema_name == schema


# ---------------------------------------------------------------------------------------
# Construction through the object
# ---------------------------------------------------------------------------------------

def test_constructor_takes_six_required_keywords(sqlite_db):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY)")
    kwargs = dict(inspector=inspector, table_or_view_name="t_c", schema_name=None, default_schema_name="main",
                  support_schema=False, parent_foreign_keys=[])
    with pytest.raises(TypeError):
        TableBlueprint(inspector, "t_c", None, "main", False, [])
    for missing in kwargs:
        with pytest.raises(TypeError, match=missing):
            TableBlueprint(**{k: v for k, v in kwargs.items() if k != missing})
    with pytest.raises(TypeError):
        TableBlueprint(**kwargs, extra=1)


def test_subclass_replacements_run_inside_the_inherited_constructor(sqlite_db):
    inspector = sqlite_db(*HUB)
    calls = []

    class Custom(TableBlueprint):
        def _get_class_name(self, name):
            calls.append(("class", name))
            return "Custom" + TableBlueprint._get_class_name(self, name)

        @staticmethod
        def _get_file_name(name):
            return "m_" + name

        def get_import_sqlmodel(self):
            return "from sqlmodel import SQLModel"

        def _get_table_args(self):
            calls.append(("args", self.schema_name))
            return "{}"

    blueprint = build(Custom, inspector, "t_order")
    assert blueprint.file_name == "m_t_order" and blueprint.class_name == "CustomMTOrder"
    assert "from sqlmodel import SQLModel" in blueprint.entity_imports
    assert blueprint.table_args == "{}" and ("args", None) in calls
    assert blueprint.child_columns[0].referred_class == "CustomMTUser"
    assert blueprint.child_columns[0].referred_name == "m_t_user"
    assert blueprint.child_columns[0].constrained_name == "m_t_order"


def test_instance_attribute_replaces_an_operation(sqlite_db):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY, n INTEGER)")

    class Early(TableBlueprint):
        def __init__(self, **kwargs):
            self._get_import_decimal = lambda: "from decimal import Decimal as D"
            super().__init__(**kwargs)

    blueprint = build(Early, inspector, "t_c")
    assert blueprint.entity_imports[0] == "from decimal import Decimal as D"


def test_errors_leave_the_constructor(sqlite_db):
    inspector = sqlite_db("CREATE TABLE t_c (id INTEGER PRIMARY KEY)")
    with pytest.raises(sa.exc.NoSuchTableError):
        build(TableBlueprint, inspector, "missing")
    with pytest.raises(KeyError):
        build(TableBlueprint, inspector, "t_c", entries=[{"referred_table": "t_c"}])


# ---------------------------------------------------------------------------------------
# A schema's foreign-key list reused by many blueprints
# ---------------------------------------------------------------------------------------

CHAIN = ["CREATE TABLE t_0 (id INTEGER PRIMARY KEY)"] + [
    f"CREATE TABLE t_{i} (id INTEGER PRIMARY KEY, up_id INTEGER REFERENCES t_{i - 1}(id), "
    f"root_id INTEGER REFERENCES t_0(id))" for i in range(1, 30)]


def links(blueprint):
    return ([relation(r) for r in blueprint.child_columns], [relation(r) for r in blueprint.parent_columns])


@pytest.mark.parametrize("change", ["table_name", "referred_table", "referred_column", "drop", "append", "new list"])
def test_changes_to_a_shared_key_list_are_seen(sqlite_db, change):
    inspector = sqlite_db(*CHAIN)
    entries = foreign_key_entries(inspector)
    assert len(entries) > 32
    before = links(build(TableBlueprint, inspector, "t_5", entries=entries))
    assert before[0] and before[1]
    entry = next(e for e in entries if e["table_name"] == "t_6" and e["constrained_columns"] == ["up_id"])
    if change == "table_name":
        entry["table_name"] = "t_5"
    elif change == "referred_table":
        entry["referred_table"] = "t_9"
    elif change == "referred_column":
        entry["referred_columns"][0] = "up_id"
    elif change == "drop":
        entries.remove(entry)
    elif change == "append":
        entries.append(dict(entry, table_name="t_7", constrained_columns=["root_id"], alias_index=""))
    else:
        entries = [dict(e) for e in entries]
        entries[-1]["referred_table"] = "t_5"
    after = links(build(TableBlueprint, inspector, "t_5", entries=entries))
    plain = links(build(TableBlueprint, inspector, "t_5", entries=tuple(entries)))  # never indexed
    assert after == plain and after != before
