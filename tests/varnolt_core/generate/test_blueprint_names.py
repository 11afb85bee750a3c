"""Names from the database become Python source and file names of the generated package:
a table, view or schema name that is not a plain identifier is refused with an error naming
the object, a column gets a safe attribute name and keeps its database name for the SQL
(also one named like a name the generated module imports or defines), and valid
identifiers (Chinese ones included) are generated as they are."""

from __future__ import annotations

import ast
import builtins
import shutil
from pathlib import Path

import pytest
import sqlalchemy as sa

from blueprint_support import PG_URL, build
from varnolt_core._testing.scratch_database import scratch_pg_database
from varnolt_core.generate.config import GeneratorConfig
from varnolt_core.generate.meta_foreign import (MODULE_CLASS_SUFFIXES, MODULE_IMPORTS, MetaForeignColumn,
                                                UnsafeNameError, is_safe_name, module_names)
from varnolt_core.generate.table_blueprint import TableBlueprint
from varnolt_core.generate.source_emitter import SourceEmitter
from varnolt_core.generate.view_blueprint import ViewBlueprint

SHIPPED_TEMPLATES = Path(__file__).resolve().parents[3] / "src" / "varnolt_core" / "generate" / "templates"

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


# ---------------------------------------------------------------------------------------
# Names of the generated module
# ---------------------------------------------------------------------------------------

# Names the entity module of t_x binds or takes from the builtins: as a field, each would
# shadow the module's name for the later lines of its class body.
SHADOWING = ["Field", "Optional", "Relationship", "SQLModel", "datetime", "date", "time", "Decimal", "BigInteger",
             "TYPE_CHECKING", "get_primary_id", "BaseResponse", "RegistryModel", "get_foreign_schema", "VIEW_MARK",
             "Any", "UUID", "int", "str", "list", "TX", "TXBase", "TXCreate", "TXUpdate", "TXResponse"]


@pytest.mark.parametrize("name", SHADOWING)
def test_column_named_like_a_name_of_the_generated_module_gets_another_attribute(sqlite_db, name):
    in_view = "VX" + name[2:] if name.startswith("TX") else name  # the view's classes are VX ...
    inspector = sqlite_db(f"CREATE TABLE t_x (id INTEGER PRIMARY KEY, {quoted(name)} TEXT, Column TEXT, type TEXT)",
                          f"CREATE VIEW v_x AS SELECT id, {quoted(name)} AS {quoted(in_view)} FROM t_x")
    table = build(TableBlueprint, inspector, "t_x")
    assert_safe_attribute(table._columns[1], name)
    assert table._columns[1].name == name + "_"
    # names the module does not bind stay as they are
    assert [c.name for c in table._columns[2:]] == ["Column", "type"]
    assert_safe_attribute(build(ViewBlueprint, inspector, "v_x", entries=[])._columns[1], in_view)


def test_both_ends_of_a_foreign_key_name_a_renamed_column_alike(sqlite_db):
    # t_x's key is named like t_x's class, t_y's foreign key column like t_y's class
    inspector = sqlite_db('CREATE TABLE t_x ("TX" INTEGER PRIMARY KEY)',
                          'CREATE TABLE t_y (id INTEGER PRIMARY KEY, "TY" INTEGER REFERENCES t_x("TX"))')
    x, y = build(TableBlueprint, inspector, "t_x"), build(TableBlueprint, inspector, "t_y")
    assert [c.name for c in x._columns] == ["TX_"] and [c.name for c in y._columns] == ["id", "TY_"]
    for record in (y._columns[1].foreign_key, *x.parent_columns):
        assert (record.constrained_column, record.referred_column, record.referred_db_column) == ("TY_", "TX_", "TX")


@pytest.mark.parametrize("column,prop", [("Relationship_id", "Relationship_id_ref"), ("list_id", "list_id_ref"),
                                         ("TOrderBase_id", "TOrderBase_id_ref"), ("List_id", "List")])
def test_relationship_attribute_shadows_no_module_name(column, prop):
    assert MetaForeignColumn(**RECORD).get_property_name(column) == prop


@pytest.mark.parametrize("cls, kind", [(TableBlueprint, "table"), (ViewBlueprint, "view")])
@pytest.mark.parametrize("name, schema, default, what", [
    ('x"y', None, "main", "name"), ("a b", "sales", "main", "name"), ("none", None, "main", "class name"),
    ("t_x", "a-b", "main", "schema name"), ("t_x", None, "a-b", "schema name"), ("t_x", "", "class", "schema name")])
def test_check_name_refuses_what_the_constructor_refuses(sqlite_db, cls, kind, name, schema, default, what):
    inspector = sqlite_db(f"CREATE TABLE {quoted(name)} (id INTEGER PRIMARY KEY)")
    with pytest.raises(UnsafeNameError) as constructing:
        build(cls, inspector, name, schema=schema or None, default_schema=default, entries=[])
    with pytest.raises(UnsafeNameError) as checking:
        cls.check_name(name, schema, default)
    assert str(checking.value) == str(constructing.value)
    assert f"cannot generate code for {kind} " in str(checking.value) and f"{what} " in str(checking.value)


def test_check_name_takes_good_names_and_the_operations_of_a_derived_class():
    assert TableBlueprint.check_name("t_x", None, "main") is None
    assert ViewBlueprint.check_name("部门", "sales", None) is None

    class Pathy(TableBlueprint):
        @staticmethod
        def _get_file_name(name):
            return "../" + name

    with pytest.raises(UnsafeNameError, match="file name '../t_x'"):
        Pathy.check_name("t_x", None, "main")


def bound_names(source: str):
    """(names bound at module level, classes defined, builtins named in the class bodies)
    of a generated module; the TYPE_CHECKING block binds nothing when the module runs."""
    bound, classes, used = set(), set(), set()
    for node in ast.parse(source).body:
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            bound |= {(alias.asname or alias.name).split(".")[0] for alias in node.names}
        elif isinstance(node, ast.ClassDef):
            classes.add(node.name)
            used |= {n.id for n in ast.walk(node)
                     if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Load) and n.id in vars(builtins)}
        elif isinstance(node, ast.Assign):
            bound |= {target.id for target in node.targets}
    return bound, classes, used


def test_module_names_are_what_the_generated_modules_bind(tmp_path, monkeypatch):
    """The reserved names equal what the entity modules of tables and views of every kind
    really import, define and take from the builtins (the module's underscore aliases
    aside, which no column keeps). `timedelta` stays reserved for the templates' line of a
    field of that type, which reflection no longer makes: an interval is held as the
    database's own text."""
    shutil.copytree(SHIPPED_TEMPLATES, tmp_path / "templates")
    monkeypatch.chdir(tmp_path)
    sqlite_engine = sa.create_engine(f"sqlite:///{tmp_path / 'kinds.db'}")
    with sqlite_engine.begin() as connection:
        for statement in SQLITE_KINDS:
            connection.exec_driver_sql(statement)
    seen = set()
    with scratch_pg_database("vx_gen_names") as database:
        pg_engine = sa.create_engine(PG_URL.replace("/test", f"/{database}"))
        with pg_engine.begin() as connection:
            for statement in PG_KINDS:
                connection.exec_driver_sql(statement)
        for engine in (sqlite_engine, pg_engine):
            emitter = SourceEmitter(config=GeneratorConfig(sql_engine_name="Main", output_path=str(tmp_path / "out")))
            emitter._inspector, emitter.support_schema = sa.inspect(engine), engine.dialect.name != "sqlite"
            emitter._foreign_keys = []
            for kind, meta, template in (("table", emitter.get_table_meta, "table_entity.txt"),
                                         ("view", emitter.get_view_meta, "view_entity.txt")):
                for name in getattr(emitter, f"get_{kind}_names")(schema_name=None):
                    blueprint = meta(name, None, engine.dialect.name)
                    emitter.render_template(meta_model=blueprint, template_name=template,
                                            child_path=f"entity_{kind}")
                    # (PostgreSQL: the package of its default schema)
                    path = tmp_path / "out" / blueprint.schema_name / "generate" / f"entity_{kind}" / f"{name}.py"
                    bound, classes, used = bound_names(path.read_text(encoding="utf-8"))
                    names = {n for n in bound | used if not n.startswith("_")}
                    assert names | classes <= module_names(blueprint.class_name), name
                    assert classes - MODULE_IMPORTS <= {blueprint.class_name + s for s in MODULE_CLASS_SUFFIXES}
                    seen |= names
        pg_engine.dispose()
    sqlite_engine.dispose()
    assert seen == MODULE_IMPORTS - {"timedelta"}


SQLITE_KINDS = [
    "CREATE TABLE t_kind (kind_id BIGINT PRIMARY KEY, code SMALLINT NOT NULL, label NVARCHAR, note TEXT, "
    "ratio DOUBLE, flag BOOLEAN, price NUMERIC(10, 2), born DATE, at TIME, seen DATETIME, raw BLOB, score REAL, "
    "doc JSON, n INTEGER, name VARCHAR(10))",
    "CREATE TABLE t_item (item_id BIGINT PRIMARY KEY, kind_id BIGINT REFERENCES t_kind(kind_id))",
    "CREATE TABLE t_day (day DATE PRIMARY KEY)",
    "CREATE VIEW v_kind AS SELECT kind_id, label, born, at, seen FROM t_kind",
]
PG_KINDS = ["CREATE TABLE t_rich (id UUID PRIMARY KEY, span INTERVAL, words TEXT[])"]
