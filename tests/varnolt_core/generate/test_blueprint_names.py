"""Names from the database become Python source and file names of the generated package:
a table, view or schema name that is not a plain identifier is refused with an error naming
the object, a column gets a safe attribute name and keeps its database name for the SQL,
and valid identifiers (Chinese ones included) are generated as they are."""

from __future__ import annotations

import ast

import pytest

from blueprint_support import build
from varnolt_core.generate.meta_foreign import MetaForeignColumn, is_safe_name
from varnolt_core.generate.table_blueprint import TableBlueprint
from varnolt_core.generate.source_emitter import SourceEmitter
from varnolt_core.generate.view_blueprint import ViewBlueprint

BAD_NAMES = [
    'a"b',                 # a quote
    "a\nb",                # a line break
    "__import__('os')",    # code
    "../x",                # a path
    "class",               # a keyword
    "None",                # a keyword that is also a value
    "1abc",                # a leading digit
    "a b",                 # a blank
    "ﬁeld",                # changed by NFKC: Python would read it as "field"
    "__init__",            # a module name that would replace a package marker
    "x{get()}",            # braces: would run inside an f-string
]
# fine as table names, but as fields they would shadow the generated module's import
# aliases or be taken for private attributes
UNDERSCORE_NAMES = ["_version", "_sa", "_sa_postgresql"]


def quoted(name):
    return '"' + name.replace('"', '""') + '"'


@pytest.mark.parametrize("name", BAD_NAMES)
def test_bad_table_name_is_refused_and_others_still_build(sqlite_db, name):
    inspector = sqlite_db(f"CREATE TABLE {quoted(name)} (id INTEGER PRIMARY KEY)",
                          "CREATE TABLE t_good (id INTEGER PRIMARY KEY)")
    with pytest.raises(ValueError) as info:
        build(TableBlueprint, inspector, name)
    assert repr(name) in str(info.value) and "table" in str(info.value)
    assert build(TableBlueprint, inspector, "t_good").class_name == "TGood"


def assert_safe_attribute(column, name):
    """The column is generated under a checked identifier and keeps its database name,
    which reaches the field line only as a string literal."""
    assert is_safe_name(column.name) and column.name != name and column.db_name == name
    line = SourceEmitter.format_column(column)
    call = ast.parse(line.replace("\n", " ")).body[0]
    assert isinstance(call, ast.AnnAssign) and call.target.id == column.name
    kwargs = {k.arg: k.value for k in call.value.keywords}
    assert ast.literal_eval(kwargs["sa_column_kwargs"]) == {"name": name}


@pytest.mark.parametrize("name", BAD_NAMES + UNDERSCORE_NAMES)
def test_bad_column_name_gets_a_safe_attribute(sqlite_db, name):
    inspector = sqlite_db(f"CREATE TABLE t_x (id INTEGER PRIMARY KEY, {quoted(name)} TEXT, x TEXT, class_ TEXT)")
    blueprint = build(TableBlueprint, inspector, "t_x")
    column = blueprint._columns[1]
    assert_safe_attribute(column, name)
    names = [c.name for c in blueprint._columns]
    assert len(set(names)) == len(names) and names[2:] == ["x", "class_"]


@pytest.mark.parametrize("name", BAD_NAMES)
def test_bad_view_name_is_refused_and_bad_view_column_names_renamed(sqlite_db, name):
    inspector = sqlite_db("CREATE TABLE t_x (id INTEGER PRIMARY KEY)",
                          f"CREATE VIEW {quoted(name)} AS SELECT id FROM t_x",
                          f"CREATE VIEW v_x AS SELECT id AS {quoted(name)}, id AS ok FROM t_x")
    with pytest.raises(ValueError, match="view"):
        build(ViewBlueprint, inspector, name, entries=[])
    assert_safe_attribute(build(ViewBlueprint, inspector, "v_x", entries=[])._columns[0], name)


@pytest.mark.parametrize("name", BAD_NAMES)
def test_bad_schema_name_is_refused_before_reflection(sqlite_db, name):
    inspector = sqlite_db("CREATE TABLE t_x (id INTEGER PRIMARY KEY)")
    with pytest.raises(ValueError, match="schema name"):
        build(TableBlueprint, inspector, "t_x", schema=name, entries=[])
    with pytest.raises(ValueError, match="schema name"):
        build(TableBlueprint, inspector, "t_x", schema=None, default_schema=name, entries=[])


@pytest.mark.parametrize("table", ["_1x", "none", "true_"])
def test_class_name_that_is_no_identifier_is_refused(sqlite_db, table):
    inspector = sqlite_db(f"CREATE TABLE {quoted(table)} (id INTEGER PRIMARY KEY)")
    with pytest.raises(ValueError, match="class name"):
        build(TableBlueprint, inspector, table)


@pytest.mark.parametrize("referred", ["User Id", 'a"b{c}\\', "class"])
def test_foreign_key_between_columns_that_are_no_identifiers(sqlite_db, referred):
    inspector = sqlite_db(f"CREATE TABLE t_user ({quoted(referred)} INTEGER PRIMARY KEY)",
                          f'CREATE TABLE t_bad (id INTEGER PRIMARY KEY, "x{{y}}" INTEGER '
                          f"REFERENCES t_user({quoted(referred)}))")
    user, bad = build(TableBlueprint, inspector, "t_user"), build(TableBlueprint, inspector, "t_bad")
    (key,) = user._columns
    column = bad._columns[1]
    assert_safe_attribute(column, "x{y}")
    for record in (column.foreign_key, *user.parent_columns):
        assert (record.constrained_column, record.referred_column) == ("x_y", key.name)
    # the database names reach the foreign key's target only inside the f-string's text
    line = SourceEmitter.format_column(column).replace("\n", " ")
    target = {k.arg: k.value for k in ast.parse(line).body[0].value.keywords}["foreign_key"]
    assert isinstance(target, ast.JoinedStr)
    assert "".join(p.value for p in target.values if isinstance(p, ast.Constant)) == "t_user." + referred


def test_chinese_and_other_valid_names_are_generated_as_they_are(sqlite_db):
    inspector = sqlite_db("CREATE TABLE 部门 (编号 INTEGER PRIMARY KEY, 名称 TEXT)",
                          "CREATE TABLE 员工_表 (id INTEGER PRIMARY KEY, 部门_id INTEGER REFERENCES 部门(编号), "
                          "match TEXT, _private TEXT)")
    dept = build(TableBlueprint, inspector, "部门")
    staff = build(TableBlueprint, inspector, "员工_表")
    assert (dept.file_name, dept.class_name) == ("部门", "部门")
    assert [c.name for c in dept._columns] == ["编号", "名称"]
    assert (staff.file_name, staff.class_name) == ("员工_表", "员工表")
    # a leading underscore would make a private attribute, not a field
    assert [c.name for c in staff._columns] == ["id", "部门_id", "match", "private"]
    assert staff._columns[3].db_name == "_private"
    (parent,) = dept.parent_columns
    assert (parent.constrained_class, parent.get_property_name(parent.constrained_column),
            parent.get_plural_name(parent.constrained_name)) == ("员工表", "部门", "员工_表_list")
    assert staff.entity_imports[-1] == "\nif TYPE_CHECKING:\n    from .部门 import 部门"


@pytest.mark.parametrize("name,safe", [("t_user", True), ("用户", True), ("_x", True), ("match", True),
                                       ("type", True), ("if", False), ("", False), (None, False), (3, False),
                                       ("a-b", False), ("__x__", False)])
def test_is_safe_name(name, safe):
    assert is_safe_name(name) is safe


RECORD = dict(schema_name=None, constrained_table="t_order", constrained_class="TOrder",
              constrained_column="buyer_id", constrained_name="t_order", referred_table="t_user",
              referred_class="TUser", referred_column="id", referred_name="t_user", alias_index="")


@pytest.mark.parametrize("field,value", [(f, v) for f in MetaForeignColumn._name_fields for v in ("x.y", "def")]
                         + [("alias_index", "1; x"), ("alias_index", 1), ("referred_schema", "s-1")])
def test_relationship_record_refuses_unsafe_names(field, value):
    with pytest.raises(ValueError, match=field):
        MetaForeignColumn(**dict(RECORD, **{field: value}))


@pytest.mark.parametrize("column,prop", [("buyer_id", "buyer"), ("id", "id_ref"), ("_id", "_id_ref"),
                                         ("class_id", "class_id_ref"), ("owner", "owner_ref"), ("部门_id", "部门")])
def test_property_names(column, prop):
    assert MetaForeignColumn(**RECORD).get_property_name(column) == prop


def test_foreign_key_targets():
    assert MetaForeignColumn(**RECORD).get_foreign_key_target() == "{get_foreign_schema()}t_user.id"
    other = MetaForeignColumn(**dict(RECORD, referred_schema="sales"))
    assert other.get_foreign_key_target() == "sales.t_user.id"
    assert other.cross_schema and not other.self_referencing


def test_file_name_of_a_replaced_operation_is_checked_too(sqlite_db):
    class Pathy(TableBlueprint):
        @staticmethod
        def _get_file_name(name):
            return "../" + name

    inspector = sqlite_db("CREATE TABLE t_x (id INTEGER PRIMARY KEY)")
    with pytest.raises(ValueError, match="file name '../t_x'"):
        build(Pathy, inspector, "t_x")
