"""Field lines of the generated models, byte for byte: wrapping, table, schema, response
and relationship lines."""

from __future__ import annotations

import ast

import pytest

from varnolt_core.generate.column_blueprint import ColumnBlueprint
from varnolt_core.generate.meta_foreign import MetaForeignColumn
from varnolt_core.generate.source_emitter import SourceEmitter

S8 = " " * 8


def col(name, type_, *, nullable=False, default=None, is_primary=False, comment="", sa_type=None,
        max_length=None, precision=None, scale=None, foreign_key=None):
    return ColumnBlueprint(name=name, type=type_, sa_type=sa_type, nullable=nullable, default=default,
                           is_primary=is_primary, comment=comment, max_length=max_length,
                           precision=precision, scale=scale, foreign_key=foreign_key)


def fk(referred_table="t_dept", referred_column="dept_id", *, constrained_table="t_user",
       constrained_column="dept_id", alias_index="", **extra):
    def class_of(name):
        return "".join(piece.capitalize() for piece in name.split("_"))

    return MetaForeignColumn(schema_name="public", constrained_table=constrained_table,
                             constrained_class=class_of(constrained_table),
                             constrained_column=constrained_column, constrained_name=constrained_table,
                             referred_table=referred_table, referred_class=class_of(referred_table),
                             referred_column=referred_column, referred_name=referred_table,
                             alias_index=alias_index, **extra)


@pytest.fixture(autouse=True)
def key_flag_restored():
    saved = SourceEmitter.default_factory
    yield
    SourceEmitter.default_factory = saved


# ---------------------------------------------------------------------------------------
# Wrapping
# ---------------------------------------------------------------------------------------

USER_NAME = 'user_name: Optional[str] = Field(default=None, max_length=50, nullable=True, description="user name")'
CREATE_AT = ('create_at: Optional[datetime] = Field(default_factory=lambda: datetime.now(), nullable=True, '
             'description="created at")')


def exact_width_line(width, prefix):
    # "a" * n + ", " + "b" * m: the first segment, one space, the second; total == width
    first = "a" * 50 + ","
    second = "b" * (width - len(first) - 1)
    return first + " " + second


@pytest.mark.parametrize("source, prefix, expected", [
    (USER_NAME, 37, USER_NAME),
    (CREATE_AT, 42, 'create_at: Optional[datetime] = Field(default_factory=lambda: datetime.now(), nullable=True,\n'
                    + " " * 42 + 'description="created at")'),
    ('dept_id: Optional[int] = Field(\ndefault=None, nullable=True, sa_type=BigInteger, description="department", '
     'foreign_key=f"{get_foreign_schema()}t_dept.dept_id")', 8,
     'dept_id: Optional[int] = Field(\n' + S8 + 'default=None, nullable=True, sa_type=BigInteger, '
     'description="department",\n' + S8 + 'foreign_key=f"{get_foreign_schema()}t_dept.dept_id")'),
    ("alpha,beta,,gamma,", 2, "alpha, beta, , gamma,"),
    ("x\n\n  y, z", 4, "x\n\n    y, z"),
    ("", 5, ""),
    (None, 5, ""),
    ("   ", 5, ""),
    ("  \n  ", 5, "\n"),
    # no indent at all with prefix 0 (and below)
    ("a" * 60 + "," + "b" * 60, 0, "a" * 60 + ",\n" + "b" * 60),
    ("a" * 60 + "," + "b" * 60, -3, "a" * 60 + ",\n" + "b" * 60),
    # whitespace before a comma stays, after a comma it becomes one blank
    ("a ,b,   c", 4, "a , b, c"),
    # a paragraph ending with a comma and blanks: no trailing blank, no extra line
    ("a, b,   ", 4, "a, b,"),
    # a comma inside quoted text is a cut point too
    ('x = Field(description="a,b")', 20, 'x = Field(description="a, b")'),
    # a segment longer than the width stands alone; the next one starts a new line again
    ("s," + "L" * 120 + ",t", 4, "s,\n    " + "L" * 120 + ",\n    t"),
])
def test_wrapping(source, prefix, expected):
    assert SourceEmitter._format_line_output(source, prefix) == expected


@pytest.mark.parametrize("prefix, width", [(10, 110), (11, 113), (0, 110), (37, 113)])
def test_wrapping_fits_exactly_the_width(prefix, width):
    line = exact_width_line(width, prefix)
    assert len(line) == width
    assert SourceEmitter._format_line_output(line.replace(", ", ","), prefix) == line
    longer = line + "b"
    wrapped = SourceEmitter._format_line_output(longer.replace(", ", ","), prefix)
    first, second = wrapped.split("\n")
    assert first == "a" * 50 + ","
    assert second == " " * max(prefix, 0) + "b" * (len(longer) - 52)


def test_wrapping_counts_characters_not_bytes():
    # 100 CJK characters are 300 bytes but 100 characters: they fit with the rest (113)
    text = "名" * 100 + "," + "x" * 10
    assert SourceEmitter._format_line_output(text, 20) == "名" * 100 + ", " + "x" * 10
    text = "名" * 100 + "," + "x" * 12
    assert SourceEmitter._format_line_output(text, 20) == "名" * 100 + ",\n" + " " * 20 + "x" * 12


def test_later_paragraph_is_measured_without_its_indent():
    body = ",".join(["p" * 20] * 5)  # 108 characters when joined with ", "
    result = SourceEmitter._format_line_output("head\n" + body, 10)
    assert result == "head\n" + " " * 10 + ", ".join(["p" * 20] * 5)
    assert len(result.split("\n")[1]) == 118  # over the width (110) by the indent


# ---------------------------------------------------------------------------------------
# Table field lines
# ---------------------------------------------------------------------------------------

TABLE_CASES = [
    (col("id", "int", is_primary=True, sa_type="BigInteger", comment="primary key"), True,
     'id: int = Field(default_factory=get_primary_id, primary_key=True, sa_type=BigInteger, '
     'description="primary key")'),
    (col("id", "int", is_primary=True, comment="view key"), False,
     'id: int = Field(primary_key=True, description="view key")'),
    (col("user_name", "str", nullable=True, max_length=50, comment="user name"), True, USER_NAME),
    (col("create_at", "datetime", nullable=True, comment="created at"), True,
     'create_at: Optional[datetime] = Field(default_factory=lambda: datetime.now(), nullable=True,\n'
     + " " * 42 + 'description="created at")'),
    (col("amount", "Decimal", sa_type="Numeric", precision=10, scale=2, comment="amount"), True,
     'amount: Decimal = Field(max_digits=10, decimal_places=2, sa_type=Numeric, description="amount")'),
    (col("dept_id", "int", nullable=True, sa_type="BigInteger", comment="department", foreign_key=fk()), True,
     'dept_id: Optional[int] = Field(\n' + S8 + 'default=None, nullable=True, sa_type=BigInteger, '
     'description="department",\n' + S8 + 'foreign_key=f"{get_foreign_schema()}t_dept.dept_id")'),
    (col("sort_order", "int", default="10", comment="sort order"), True,
     'sort_order: int = Field(default=10, description="sort order")'),
    (col("state", "str", default="-1", max_length=8), True, 'state: str = Field(default="-1", max_length=8)'),
    (col("flag", "bool"), True, "flag: bool"),
    # edge cases
    (col("note", "str", nullable=True), True, "note: Optional[str] = Field(default=None, nullable=True)"),
    (col("day", "date", nullable=True), True,
     "day: Optional[date] = Field(default_factory=lambda: datetime.now().date(), nullable=True)"),
    (col("at", "time", nullable=True), True,
     "at: Optional[time] = Field(default_factory=lambda: datetime.now().time(), nullable=True)"),
    (col("id", "int", nullable=True, is_primary=True), True,
     "id: Optional[int] = Field(default_factory=get_primary_id, primary_key=True, nullable=True)"),
    (col("id", "int", nullable=True, is_primary=True), False,
     "id: Optional[int] = Field(default=None, primary_key=True, nullable=True)"),
    (col("total", "Decimal", sa_type="Numeric", precision=10, scale=0), True,
     "total: Decimal = Field(max_digits=10, sa_type=Numeric)"),
    (col("owner_id", "int", sa_type="BigInteger"), True, "owner_id: int = Field(sa_type=BigInteger)"),
    (col("code", "str", max_length=0, precision=0, scale=0, default=""), True, "code: str"),
    (col("q", "str", comment='say "hi" \\ bye\r\n'), True, 'q: str = Field(description="say \\"hi\\" \\\\ bye\\r\\n")'),
    (col("q", "str", default='a"b'), True, 'q: str = Field(default="a\\"b")'),
    # a NUL and a lone surrogate are escaped (the module must still load); a tab stands
    (col("q", "str", comment="a\x00b\tc\ud800"), True, 'q: str = Field(description="a\\x00b\tc\\ud800")'),
    (col("fk", "int", foreign_key=fk("t_a", "id")), True,
     'fk: int = Field(\n' + S8 + 'foreign_key=f"{get_foreign_schema()}t_a.id")'),
    # a date factory beside a given default keeps both; a datetime key gets both factories
    (col("d", "date", nullable=True, default="2020-01-01"), True,
     'd: Optional[date] = Field(default="2020-01-01", default_factory=lambda: datetime.now().date(), '
     'nullable=True)'),
]


@pytest.mark.parametrize("column, flag, expected", TABLE_CASES)
def test_table_field_line(column, flag, expected):
    SourceEmitter.default_factory = flag
    assert SourceEmitter.format_column(column) == expected
    assert SourceEmitter.format_column_table(column) == expected


def test_key_flag_is_read_at_every_call():
    key = col("id", "int", is_primary=True)
    SourceEmitter.default_factory = True
    assert SourceEmitter.format_column(key) == "id: int = Field(default_factory=get_primary_id, primary_key=True)"
    SourceEmitter.default_factory = False
    assert SourceEmitter.format_column(key) == "id: int = Field(primary_key=True)"


def test_cjk_comment_is_measured_in_characters():
    comment = "用户名称" * 5  # 20 characters, 60 bytes
    column = col("user_name", "str", nullable=True, max_length=50, comment=comment)
    line = SourceEmitter.format_column(column)
    assert "\n" not in line and len(line) == 112


def test_table_filter_goes_through_the_class():
    class Derived(SourceEmitter):
        @classmethod
        def format_column(cls, column):
            return "derived " + column.name

        @classmethod
        def _format_line_output(cls, source_text, prefix_length):
            return f"<{prefix_length}>{source_text}"

    assert Derived.format_column_table(col("x", "int")) == "derived x"
    assert Derived.format_column_base(col("x", "int", comment="c")) == '<19>x: int = Field(description="c")'


def test_cross_schema_foreign_key_is_left_to_the_database():
    column = col("order_id", "int", nullable=True, foreign_key=fk("t_order", "id", referred_schema="sales"))
    assert SourceEmitter.format_column(column) == "order_id: Optional[int] = Field(default=None, nullable=True)"


# ---------------------------------------------------------------------------------------
# Schema and response field lines
# ---------------------------------------------------------------------------------------

SCHEMA_CASES = [
    (col("user_name", "str", nullable=True, max_length=50, comment="user name"),
     'user_name: Optional[str] = Field(default=None, max_length=50, description="user name")',
     'user_name: Optional[str] = Field(description="user name", default=None)'),
    (col("amount", "Decimal", sa_type="Numeric", precision=10, scale=2, comment="amount"),
     'amount: Decimal = Field(max_digits=10, decimal_places=2, description="amount")',
     'amount: Decimal = Field(description="amount")'),
    (col("owner_id", "int", nullable=True, sa_type="BigInteger", comment="owner"),
     'owner_id: Optional[int] = Field(default=None, sa_type=BigInteger, description="owner")',
     'owner_id: Optional[int] = Field(description="owner", default=None, sa_type=BigInteger)'),
    (col("sort_order", "int", nullable=True, default="10", comment="sort order"),
     'sort_order: Optional[int] = Field(default=10, description="sort order")',
     'sort_order: Optional[int] = Field(description="sort order", default=None)'),
    (col("flag", "bool"), "flag: bool", "flag: bool"),
    # keys, factories, nullable=True and foreign keys never appear
    (col("id", "int", is_primary=True, sa_type="BigInteger", foreign_key=fk()),
     "id: int = Field(sa_type=BigInteger)", "id: int = Field(sa_type=BigInteger)"),
    (col("create_at", "datetime", nullable=True),
     "create_at: Optional[datetime] = Field(default=None)", "create_at: Optional[datetime] = Field(default=None)"),
    (col("body", "str", sa_type="Text", comment="x"), 'body: str = Field(description="x")',
     'body: str = Field(description="x")'),
    (col("state", "str", default="-1", max_length=8), 'state: str = Field(default="-1", max_length=8)', "state: str"),
    (col("q", "str", comment='a"b'), 'q: str = Field(description="a\\"b")', 'q: str = Field(description="a\\"b")'),
]


@pytest.mark.parametrize("column, base, response", SCHEMA_CASES)
def test_schema_and_response_lines(column, base, response):
    SourceEmitter.default_factory = True
    assert SourceEmitter.format_column_base(column) == base
    assert SourceEmitter.format_column_response(column) == response


# The update schema: every field optional, no default but None (the row keeps its value);
# the value's bounds stay.
UPDATE_CASES = [
    (col("title", "str", max_length=128), "title: Optional[str] = Field(default=None, max_length=128)"),
    (col("flag", "bool"), "flag: Optional[bool] = Field(default=None)"),
    (col("sort_order", "int", nullable=True, default="10", comment="sort order"),
     'sort_order: Optional[int] = Field(default=None, description="sort order")'),
    (col("state", "str", default="-1", max_length=8), "state: Optional[str] = Field(default=None, max_length=8)"),
    (col("amount", "Decimal", sa_type="Numeric", precision=10, scale=2),
     "amount: Optional[Decimal] = Field(default=None, max_digits=10, decimal_places=2)"),
    (col("owner_id", "int", sa_type="BigInteger"), "owner_id: Optional[int] = Field(default=None, sa_type=BigInteger)"),
]


@pytest.mark.parametrize("column, line", UPDATE_CASES)
def test_update_lines(column, line):
    assert SourceEmitter.format_column_update(column) == line


def test_update_line_wraps_through_the_class():
    class Derived(SourceEmitter):
        @classmethod
        def _format_line_output(cls, source_text, prefix_length):
            return f"<{prefix_length}>{source_text}"

    assert Derived.format_column_update(col("x", "int")) == "<29>x: Optional[int] = Field(default=None)"


def test_long_schema_line_wraps_with_the_annotation_indent():
    column = col("description_text", "str", nullable=True, max_length=500, comment="描述" * 30)
    lines = SourceEmitter.format_column_base(column).split("\n")
    assert lines == ['description_text: Optional[str] = Field(default=None, max_length=500,',
                     " " * 44 + 'description="' + "描述" * 30 + '")']


# ---------------------------------------------------------------------------------------
# Relationship lines
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("alias", ["", "2"])
def test_relationship_lines_mirror_each_other(alias):
    record = fk("t_user", "id", constrained_table="t_order", constrained_column="buyer_id", alias_index=alias)
    plural = record.get_plural_name("t_order") + alias
    prop = record.get_property_name("buyer_id")
    assert SourceEmitter.format_column_child(record) == f'{prop}: "TUser" = Relationship(back_populates="{plural}")'
    assert SourceEmitter.format_column_parent(column=record) == (
        f'{plural}: list["TOrder"] = Relationship(back_populates="{prop}")')


def test_relationship_lines_from_a_plain_record_and_never_wrapped():
    class Record:
        constrained_name = "t_" + "x" * 150
        constrained_column = "owner_id"
        constrained_class = "TX"
        referred_class = "TOwner"
        alias_index = "3"

        def get_plural_name(self, name):
            return name + "s"

        def get_property_name(self, column):
            return column[:-3]

    plural = Record.constrained_name + "s"
    assert SourceEmitter.format_column_child(Record()) == f'owner: "TOwner" = Relationship(back_populates="{plural}3")'
    assert SourceEmitter.format_column_parent(Record()) == f'{plural}3: list["TX"] = Relationship(back_populates="owner")'


def test_relationship_options_for_self_reference_and_several_paths():
    self_ref = fk("t_dept", "dept_id", constrained_table="t_dept", constrained_column="parent_id")
    assert SourceEmitter.format_column_child(self_ref) == (
        'parent: "TDept" = Relationship(back_populates="t_dept_list", '
        'sa_relationship_kwargs={"remote_side": "[TDept.dept_id]"})')
    assert SourceEmitter.format_column_parent(self_ref) == (
        't_dept_list: list["TDept"] = Relationship(back_populates="parent")')
    two = fk("t_user", "id", constrained_table="t_order", constrained_column="seller_id", alias_index="2",
             multiple_paths=True)
    assert SourceEmitter.format_column_child(two) == (
        'seller: "TUser" = Relationship(back_populates="t_order_list2", '
        'sa_relationship_kwargs={"foreign_keys": "[TOrder.seller_id]"})')
    assert SourceEmitter.format_column_parent(two) == (
        't_order_list2: list["TOrder"] = Relationship(back_populates="seller", '
        'sa_relationship_kwargs={"foreign_keys": "[TOrder.seller_id]"})')


def test_filters_take_exactly_one_argument():
    with pytest.raises(TypeError):
        SourceEmitter.format_column_child()
    with pytest.raises(TypeError):
        SourceEmitter.format_column_parent(fk(), fk())


# ---------------------------------------------------------------------------------------
# Columns the database fills (a default of its own, an identity)
# ---------------------------------------------------------------------------------------

def filled(column, **marks):
    """``column`` with the marks reflection leaves beside the fields."""
    for name, value in marks.items():
        setattr(column, name, value)
    return column


# (column, table line, create line): the table field leaves the column to the database (no
# date factory, None left out of the INSERT) and the create field may be left out
DATABASE_DEFAULT_CASES = [
    (filled(col("created_at", "datetime", comment="made"), server_default="now()"),
     'created_at: datetime = Field(default=None, sa_column_kwargs={"server_default": _sa.text("now()")},\n'
     + " " * 33 + 'description="made")',
     'created_at: Optional[datetime] = Field(default=None, description="made")'),
    # a comma of the default never stands in the line: the wrapping cuts at commas
    (filled(col("label", "str", nullable=True, max_length=10), server_default="'a,  b'::character varying"),
     "label: Optional[str] = Field(default=None, max_length=10, nullable=True,\n" + " " * 33
     + 'sa_column_kwargs={"server_default": _sa.text("\'a\\x2c  b\'::character varying")})',
     "label: Optional[str] = Field(default=None, max_length=10)"),
    (filled(col("day", "date", nullable=True), server_default="CURRENT_DATE"),
     "day: Optional[date] = Field(default=None, nullable=True,\n" + " " * 32
     + 'sa_column_kwargs={"server_default": _sa.text("CURRENT_DATE")})',
     "day: Optional[date] = Field(default=None)"),
    # a default the generator gives keeps its place
    (filled(col("sort_order", "int", default="10"), server_default="0"),
     'sort_order: int = Field(default=10, sa_column_kwargs={"server_default": _sa.text("0")})',
     "sort_order: int = Field(default=10)"),
    (filled(col("serial_no", "int"), filled_by_database=True),
     'serial_no: int = Field(default=None, sa_column_kwargs={"server_default": _sa.FetchedValue()})',
     "serial_no: Optional[int] = Field(default=None)"),
    (filled(col("Zip_Code", "str", max_length=5), server_default="'0'", db_name="Zip Code"),
     'Zip_Code: str = Field(default=None, max_length=5, sa_column_kwargs={"name": "Zip Code",\n' + " " * 26
     + '"server_default": _sa.text("\'0\'")})',
     "Zip_Code: Optional[str] = Field(default=None, max_length=5)"),
]


@pytest.mark.parametrize("column, table, create", DATABASE_DEFAULT_CASES)
def test_database_default_lines(column, table, create):
    SourceEmitter.default_factory = True
    assert SourceEmitter.format_column(column) == table
    assert SourceEmitter.format_column_base(column) == create
    # the answer shows the stored value: the response field is as without the default
    plain = col(column.name, column.type, nullable=column.nullable, default=column.default,
                max_length=column.max_length, comment=column.comment)
    assert SourceEmitter.format_column_response(column) == SourceEmitter.format_column_response(plain)
    # the table line is source whose default text is the database's, to the character
    call = ast.parse("x = Field(" + table.split(" = Field(", 1)[1]).body[0].value
    (kwargs,) = [k.value for k in call.keywords if k.arg == "sa_column_kwargs"]
    default = dict(zip([ast.literal_eval(k) for k in kwargs.keys], kwargs.values))["server_default"]
    if column.server_default:
        assert [ast.literal_eval(a) for a in default.args] == [column.server_default]
