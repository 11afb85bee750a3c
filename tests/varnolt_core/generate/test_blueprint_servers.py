"""Blueprints reflected from PostgreSQL (schemas of this test's own, two of them referring to
each other, with table and column comments) and MariaDB (comments, auto-increment keys)."""

from __future__ import annotations

import pytest
import sqlalchemy as sa

from blueprint_support import build, foreign_key_entries
from varnolt_core.generate.table_blueprint import TableBlueprint
from varnolt_core.generate.view_blueprint import ViewBlueprint

PG_DDL = [
    "CREATE TABLE {s1}.t_account (id INTEGER PRIMARY KEY, owner_id BIGINT)",
    "CREATE TABLE {s1}.t_user (id BIGINT PRIMARY KEY)",
    "CREATE TABLE {s1}.t_dept (dept_id BIGINT PRIMARY KEY)",
    """CREATE TABLE {s0}.t_dept (
        dept_id BIGINT PRIMARY KEY,
        parent_id BIGINT REFERENCES {s0}.t_dept(dept_id),
        name VARCHAR(30) NOT NULL,
        status VARCHAR(8) DEFAULT 'on',
        amount NUMERIC(12, 3),
        sort_order INTEGER)""",
    """CREATE TABLE {s0}.t_user (
        id BIGINT PRIMARY KEY,
        dept_id BIGINT REFERENCES {s0}.t_dept(dept_id),
        account_id INTEGER REFERENCES {s1}.t_account(id))""",
    "ALTER TABLE {s1}.t_account ADD FOREIGN KEY (owner_id) REFERENCES {s0}.t_user(id)",
    "CREATE TABLE {s0}.t_line (order_no INTEGER, line_no INTEGER, note TEXT, PRIMARY KEY (order_no, line_no))",
    "CREATE VIEW {s0}.v_dept AS SELECT name, dept_id, amount FROM {s0}.t_dept",
    """COMMENT ON TABLE {s0}.t_dept IS 'Departments, "all"
second line \\ end'""",
    "COMMENT ON COLUMN {s0}.t_dept.name IS 'name, short, None'",
    "COMMENT ON COLUMN {s0}.t_dept.dept_id IS 'key'",
    "COMMENT ON COLUMN {s0}.v_dept.name IS 'view key comment'",
    "COMMENT ON COLUMN {s0}.v_dept.amount IS 'sum, total'",
]


@pytest.fixture
def pg(pg_engine, pg_schemas):
    s0, s1 = pg_schemas(2, *PG_DDL)
    inspector = sa.inspect(pg_engine)

    def make(table, schema, cls=TableBlueprint):
        entries = [] if cls is ViewBlueprint else foreign_key_entries(inspector, schema)
        return build(cls, inspector, table, schema=schema, default_schema="public", support_schema=True,
                     entries=entries)

    return make, s0, s1


def by_name(blueprint):
    return {c.name: c for c in blueprint._columns}


@pytest.mark.parametrize("column,fields", [
    ("dept_id", dict(type="int", sa_type="BigInteger", is_primary=True, nullable=False, comment="key")),
    ("parent_id", dict(type="int", sa_type="BigInteger", nullable=True, default=None)),
    ("name", dict(type="str", sa_type=None, nullable=False, max_length=30, comment="name- short- ")),
    ("status", dict(type="str", nullable=True, default=None, max_length=8)),
    ("amount", dict(type="Decimal", sa_type="Numeric", precision=12, scale=3)),
    ("sort_order", dict(type="int", default="10")),
])
def test_pg_columns(pg, column, fields):
    make, s0, _ = pg
    record = by_name(make("t_dept", s0))[column]
    for field, value in fields.items():
        assert getattr(record, field) == value, field


def test_pg_table_comment_and_arguments(pg):
    make, s0, _ = pg
    dept = make("t_dept", s0)
    assert dept.comment == 'Departments, "all"\nsecond line \\ end'
    assert dept.table_args == ('{"schema": get_table_schema(), "comment": '
                               '"Departments, \\"all\\"\\nsecond line \\\\ end"}')
    assert eval(dept.table_args, {"get_table_schema": lambda: None})["comment"] == dept.comment  # noqa: S307
    assert dept.schema_name == s0 and dept.init_file.schema_name == s0
    assert make("t_line", s0).comment is None


def test_pg_self_reference_and_parents(pg):
    make, s0, _ = pg
    dept = make("t_dept", s0)
    child = by_name(dept)["parent_id"].foreign_key
    assert child.self_referencing and child.referred_schema is None
    assert child.get_child_options() == 'sa_relationship_kwargs={"remote_side": "[TDept.dept_id]"}'
    assert sorted((p.constrained_table, p.constrained_column) for p in dept.parent_columns) == \
        [("t_dept", "parent_id"), ("t_user", "dept_id")]
    assert all(p.schema_name == s0 for p in dept.parent_columns)


def test_pg_cross_schema_key_keeps_its_target_but_makes_no_relationship(pg):
    make, s0, s1 = pg
    user = make("t_user", s0)
    account_key = by_name(user)["account_id"].foreign_key
    assert account_key.referred_schema == s1 and account_key.cross_schema
    assert account_key.get_foreign_key_target() == f"{s1}.t_account.id"
    assert [c.constrained_column for c in user.child_columns] == ["dept_id"]
    assert user.entity_imports[-1] == "\nif TYPE_CHECKING:\n    from .t_dept import TDept"
    # the key from the other schema's t_account refers to this t_user, but lives in s1
    assert user.parent_columns == []


def test_pg_same_table_names_in_two_schemas_are_kept_apart(pg):
    make, s0, s1 = pg
    # s1.t_account.owner_id refers to s0.t_user, not to s1.t_user
    assert make("t_user", s1).parent_columns == []
    account = make("t_account", s1)
    owner = by_name(account)["owner_id"].foreign_key
    assert owner.referred_schema == s0 and account.child_columns == []
    assert "Relationship" not in account.entity_imports[-3]
    # s0.t_user.dept_id refers to s0.t_dept only
    assert make("t_dept", s1).parent_columns == []


def test_pg_composite_key(pg):
    make, s0, _ = pg
    line = make("t_line", s0)
    assert [c.name for c in line._columns if c.is_primary] == ["order_no", "line_no"]
    assert [c.name for c in line.base_columns] == ["note"]


def test_pg_view_with_comments(pg):
    make, s0, _ = pg
    view = make("v_dept", s0, ViewBlueprint)
    assert [(c.name, c.is_primary, c.comment, c.sa_type) for c in view._columns] == [
        ("name", True, "无主键-第一个为主键", None), ("dept_id", False, None, "BigInteger"),
        ("amount", False, "sum- total", "Numeric")]
    assert view.schema_name == s0


MARIA_DDL = [
    """CREATE TABLE t_account (
        id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY COMMENT 'key, auto',
        enabled TINYINT(1) NOT NULL DEFAULT 1,
        level TINYINT(4),
        hits INT UNSIGNED,
        total BIGINT UNSIGNED,
        title NVARCHAR(20) COMMENT 'say "hi"',
        price DECIMAL(8, 2),
        ratio DOUBLE
    ) COMMENT='Accounts, all'""",
    "CREATE TABLE t_login (id INT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
    "account_id BIGINT NOT NULL, FOREIGN KEY (account_id) REFERENCES t_account(id))",
]


@pytest.mark.parametrize("column,fields", [
    ("id", dict(type="int", sa_type="BigInteger", is_primary=True, nullable=False, comment="key- auto")),
    # SQLAlchemy renders a reflected TINYINT(1) as "TINYINT": only the text form maps to Boolean;
    # an 8-bit column names its own type, so that its range is the one checked
    # its default is the database's: noted, with the import the field line needs for it
    ("enabled", dict(type="int", sa_type="_sa_mysql.TINYINT()", nullable=False, server_default="1",
                     sa_import="from sqlalchemy.dialects import mysql as _sa_mysql\nimport sqlalchemy as _sa")),
    ("level", dict(type="int", sa_type="_sa_mysql.TINYINT()")),
    ("hits", dict(type="int", sa_type="_sa_mysql.INTEGER(unsigned=True)")),
    ("total", dict(type="int", sa_type="_sa_mysql.BIGINT(unsigned=True)")),
    ("title", dict(type="str", sa_type=None, max_length=20, comment='say "hi"')),
    ("price", dict(type="Decimal", sa_type=None, precision=8, scale=2)),
    # a DOUBLE reflects as a decimal type, but holds floats: the field is a float
    ("ratio", dict(type="float", sa_type="Double", server_default=None)),
])
def test_maria_columns_and_comments(maria_db, column, fields):
    inspector, name = maria_db(*MARIA_DDL)
    account = build(TableBlueprint, inspector, "t_account", schema=name, default_schema=name, support_schema=True)
    record = by_name(account)[column]
    for field, value in fields.items():
        assert getattr(record, field) == value, field
    assert account.comment == "Accounts, all"
    assert account.table_args == '{"schema": get_table_schema(), "comment": "Accounts, all"}'
    assert [p.constrained_table for p in account.parent_columns] == ["t_login"]
