"""The SQL type a generated field names where SQLModel can't infer it from the value type."""

from __future__ import annotations

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import mysql
from sqlalchemy.dialects import postgresql as pg

from varnolt_core.generate.column_types import describe
from varnolt_core.generate.meta_foreign import UnsafeNameError
from varnolt_core.models.column_types import SingleFloat

PG_IMPORT = "from sqlalchemy.dialects import postgresql as _sa_postgresql"
MYSQL_IMPORT = "from sqlalchemy.dialects import mysql as _sa_mysql"
BOTH_IMPORTS = PG_IMPORT + "\nimport sqlalchemy as _sa"
OWN_IMPORT = "from varnolt_core.models import column_types as _varnolt_types"


@pytest.mark.parametrize("column_type, dialect, value_type, source, imports, wide", [
    (sa.INTEGER(), "sqlite", "int", None, None, True),
    (sa.INTEGER(), "postgresql", "int", None, None, False),
    (sa.BIGINT(), "postgresql", "int", None, None, True),
    (sa.VARCHAR(20), "postgresql", "str", None, None, False),
    (pg.TIMESTAMP(), "postgresql", "datetime", None, None, False),
    (pg.TIMESTAMP(timezone=True), "postgresql", "datetime", "_sa_postgresql.TIMESTAMP(timezone=True)",
     PG_IMPORT, False),
    (pg.ENUM("a", "it's", name="mood"), "postgresql", "str",
     "_sa_postgresql.ENUM('a', \"it's\", name='mood', create_type=False)", PG_IMPORT, False),
    (sa.Enum("a", "b", name="kind"), "mysql", "str",
     "_sa.Enum('a', 'b', native_enum=True, create_constraint=False)", "import sqlalchemy as _sa", False),
    (pg.ARRAY(sa.TEXT()), "postgresql", "list", "_sa_postgresql.ARRAY(_sa.TEXT())", BOTH_IMPORTS, False),
    (pg.ARRAY(pg.INTEGER(), dimensions=2), "postgresql", "list",
     "_sa_postgresql.ARRAY(_sa.INTEGER(), dimensions=2)", BOTH_IMPORTS, False),
    (sa.ARRAY(sa.INTEGER()), "postgresql", "list", "_sa.ARRAY(_sa.INTEGER())", "import sqlalchemy as _sa", False),
    (pg.JSONB(), "postgresql", "Any", "_sa_postgresql.JSONB()", PG_IMPORT, False),
    (sa.JSON(), "sqlite", "Any", "_sa.JSON()", "import sqlalchemy as _sa", False),
    # (a type SQLAlchemy doesn't know is written as such where no database names it)
    (sa.types.NullType(), "sqlite", "Any", "_sa.types.NullType()", "import sqlalchemy as _sa", False),
    # MySQL/MariaDB integers whose range is not their generic type's name their own type
    (mysql.TINYINT(display_width=4), "mysql", "int", "_sa_mysql.TINYINT()", MYSQL_IMPORT, False),
    (mysql.TINYINT(display_width=1), "mariadb", "int", "_sa_mysql.TINYINT()", MYSQL_IMPORT, False),
    (mysql.TINYINT(display_width=3, unsigned=True), "mysql", "int", "_sa_mysql.TINYINT(unsigned=True)",
     MYSQL_IMPORT, False),
    (mysql.MEDIUMINT(display_width=9), "mysql", "int", "_sa_mysql.MEDIUMINT()", MYSQL_IMPORT, False),
    (mysql.SMALLINT(display_width=5, unsigned=True), "mysql", "int", "_sa_mysql.SMALLINT(unsigned=True)",
     MYSQL_IMPORT, False),
    (mysql.INTEGER(display_width=10, unsigned=True), "mysql", "int", "_sa_mysql.INTEGER(unsigned=True)",
     MYSQL_IMPORT, False),
    (mysql.BIGINT(display_width=20, unsigned=True), "mysql", "int", "_sa_mysql.BIGINT(unsigned=True)",
     MYSQL_IMPORT, True),
    # ... and those whose range is their generic type's name none
    (mysql.INTEGER(display_width=11), "mysql", "int", None, None, False),
    (mysql.SMALLINT(display_width=6), "mysql", "int", None, None, False),
    (mysql.BIGINT(display_width=20), "mysql", "int", None, None, True),
    # every floating-point column is a float field, bound as a float: MySQL's DOUBLE reflects
    # as a decimal type (asdecimal); a single-precision one is a SingleFloat over its own type,
    # so its range is the one checked and its values have one form
    (mysql.DOUBLE(asdecimal=True), "mysql", "float", None, None, False),
    (mysql.DOUBLE(precision=10, scale=3, asdecimal=True), "mariadb", "float", None, None, False),
    (mysql.FLOAT(), "mysql", "float", "_varnolt_types.SingleFloat(_sa_mysql.FLOAT())",
     MYSQL_IMPORT + "\n" + OWN_IMPORT, False),
    (mysql.FLOAT(precision=7, scale=2), "mariadb", "float",
     "_varnolt_types.SingleFloat(_sa_mysql.FLOAT(precision=7, scale=2))", MYSQL_IMPORT + "\n" + OWN_IMPORT, False),
    (sa.REAL(), "postgresql", "float", "_varnolt_types.SingleFloat(_sa.REAL())",
     OWN_IMPORT + "\nimport sqlalchemy as _sa", False),
    (pg.DOUBLE_PRECISION(), "postgresql", "float", None, None, False),
    (sa.Float(asdecimal=True), "postgresql", "float", None, None, False),
    (sa.REAL(), "sqlite", "float", None, None, False),
    (sa.FLOAT(), "sqlite", "float", None, None, False),
    # a domain is its base type, nested domains included
    (pg.DOMAIN("d2", pg.DOMAIN("d1", sa.BIGINT())), "postgresql", "int", None, None, True),
    (pg.DOMAIN("tags", pg.ARRAY(sa.TEXT())), "postgresql", "list", "_sa_postgresql.ARRAY(_sa.TEXT())",
     BOTH_IMPORTS, False),
])
def test_describe(column_type, dialect, value_type, source, imports, wide):
    described = describe(column_type, dialect, ("s", "t", "c"))
    assert (described.value_type, described.sa_type, described.sa_import, described.wide_integer) == \
        (value_type, source, imports, wide)
    if source:  # the source is an expression that builds the same kind of type
        namespace = {}
        exec(imports, namespace)
        built = eval(source, namespace)
        if isinstance(built, SingleFloat):
            built = built.float_type
        assert type(built) is type(described.base)
        assert getattr(built, "unsigned", None) == getattr(described.base, "unsigned", None)
        assert getattr(built, "scale", None) == getattr(described.base, "scale", None)
    assert described.own_range == (dialect in ("mysql", "mariadb", "postgresql") and source is not None
                                    and isinstance(column_type, (sa.Integer, sa.Float)))


@pytest.mark.parametrize("column_type, dialect, described", [
    # SQLite has one decimal type: DECIMAL(p, s) is described as the NUMERIC(p, s) it holds
    (sa.DECIMAL(10, 2), "sqlite", sa.NUMERIC(10, 2)),
    (sa.DECIMAL(7), "sqlite", sa.NUMERIC(7)),
    (sa.DECIMAL(), "sqlite", sa.NUMERIC()),
    (sa.NUMERIC(5, 1), "sqlite", sa.NUMERIC(5, 1)),
    # ... while other databases keep their own names
    (sa.DECIMAL(10, 2), "postgresql", sa.DECIMAL(10, 2)),
    (mysql.DECIMAL(10, 2), "mariadb", mysql.DECIMAL(10, 2)),
    (sa.REAL(), "sqlite", sa.REAL()),
])
def test_sqlite_decimals_of_any_name_are_numeric(column_type, dialect, described):
    base = describe(column_type, dialect, ("s", "t", "c")).base
    assert (type(base), base.precision, base.scale) == (type(described), described.precision, described.scale)


def test_enum_values_reach_the_source_only_as_literals():
    hostile = "x', create_type=True) or __import__('os').system('true') #"
    source = describe(pg.ENUM(hostile, name="n\"q"), "postgresql", ("s", "t", "c")).sa_type
    namespace = {}
    exec(PG_IMPORT, namespace)
    built = eval(source, namespace)
    assert built.enums == [hostile] and built.name == 'n"q' and built.create_type is False


def test_a_type_that_cant_be_written_names_the_column_and_the_type():
    class Strange(sa.types.UserDefinedType):
        cache_ok = True

    with pytest.raises(ValueError, match=r"column s\.t\.c of type .*Strange"):
        describe(Strange(), "postgresql", ("s", "t", "c"))
    with pytest.raises(ValueError, match=r"column t\.c of type"):
        describe(Strange(), "sqlite", (None, "t", "c"))


def test_unsigned_and_signed_integers_are_told_apart_after_a_plain_one():
    # the description of plain types is kept per type class: the flag is part of it
    assert describe(mysql.INTEGER(), "mysql", ("s", "t", "a")).sa_type is None
    assert describe(mysql.INTEGER(unsigned=True), "mysql", ("s", "t", "b")).sa_type == "_sa_mysql.INTEGER(unsigned=True)"
    assert describe(mysql.INTEGER(), "mysql", ("s", "t", "c")).sa_type is None


@pytest.mark.parametrize("column_type, value_type, source, imports", [
    # MySQL/MariaDB's BIT(n) is read as the number its bits make: an int field
    (mysql.BIT(1), "int", "_sa_mysql.BIT(length=1)", MYSQL_IMPORT),
    (mysql.BIT(64), "int", "_sa_mysql.BIT(length=64)", MYSQL_IMPORT),
    # a SET is its text, its members kept on the type
    (mysql.SET("red", "green", "blue"), "str", "_varnolt_types.SetText('red', 'green', 'blue')",
     "from varnolt_core.models import column_types as _varnolt_types"),
    (mysql.SET("it's", 'a "b"', "x')"), "str", """_varnolt_types.SetText("it's", 'a "b"', "x')")""",
     "from varnolt_core.models import column_types as _varnolt_types"),
])
def test_bit_and_set_columns(column_type, value_type, source, imports):
    described = describe(column_type, "mariadb", ("s", "t", "c"))
    assert (described.value_type, described.sa_type, described.sa_import) == (value_type, source, imports)
    # their length is no text length: a BIT's bits, a SET's longest member
    assert described.text_length is False
    namespace = {}
    exec(imports, namespace)
    built = eval(source, namespace)
    assert isinstance(built, type(column_type)) and getattr(built, "length", None) == column_type.length
    if isinstance(column_type, mysql.SET):
        assert built.values == column_type.values and built.python_type is str


def test_other_lengths_are_text_lengths():
    for column_type in (sa.VARCHAR(20), mysql.VARCHAR(20), sa.Enum("a", "bb"), sa.INTEGER()):
        assert describe(column_type, "mysql", ("s", "t", "c")).text_length is True


class StubCatalog:
    """The database's catalog as a test gives it: one type text, and whether it orders it."""

    def __init__(self, text, ordered=True):
        self.text, self._ordered, self.asked = text, ordered, []

    def type_text(self, schema, table, column, dialect_name):
        self.asked.append((schema, table, column, dialect_name))
        return self.text

    def ordered(self, type_text):
        return self._ordered


@pytest.mark.parametrize("column_type, dialect, text, ordered, arguments", [
    # PostgreSQL: whatever SQLAlchemy makes of it, named as the catalog writes it
    (pg.INET(), "postgresql", "inet", True, "'inet'"),
    (pg.TSVECTOR(), "postgresql", "tsvector", True, "'tsvector'"),
    (pg.INTERVAL(), "postgresql", "interval", True, "'interval'"),
    (pg.INTERVAL(fields="year to month"), "postgresql", "interval year to month", True, "'interval year to month'"),
    (pg.BIT(16, varying=True), "postgresql", "bit varying(16)", True, "'bit varying(16)'"),
    (pg.MONEY(), "postgresql", "money", True, "'money'"),
    (pg.INT4RANGE(), "postgresql", "int4range", True, "'int4range'"),
    (pg.INT4MULTIRANGE(), "postgresql", "int4multirange", True, "'int4multirange'"),
    (pg.CITEXT(), "postgresql", "public.citext", True, "'public.citext'"),
    (pg.ARRAY(pg.CITEXT()), "postgresql", "public.citext[]", True, "'public.citext[]'"),
    (pg.ARRAY(pg.BIT(3)), "postgresql", "bit(3)[]", True, "'bit(3)[]'"),
    (pg.DOMAIN("zipbits", pg.BIT(1)), "postgresql", "public.zipbits", True, "'public.zipbits'"),
    (sa.types.NullType(), "postgresql", "point", False, "'point'"),  # PostgreSQL's own: known by name
    (sa.types.NullType(), "postgresql", "xml", False, "'xml'"),
    (sa.types.NullType(), "postgresql", 'other."My Pair"', False, "'other.\"My Pair\"', ordered=False"),
    # a modifier's comma is escaped: the field lines are wrapped at commas
    (sa.types.NullType(), "postgresql", "public.geometry(Point,4326)", True, "'public.geometry(Point\\x2c4326)'"),
    # MariaDB
    (sa.types.NullType(), "mariadb", "inet6", True, "'inet6'"),
    (sa.types.NullType(), "mariadb", "inet4", True, "'inet4'"),
    (sa.Uuid(), "mariadb", "uuid", True, "'uuid'"),
    (sa.types.NullType(), "mariadb", "point", True, "'point'"),  # its text is its WKT
    (sa.types.NullType(), "mariadb", "geometry", True, "'geometry'"),
])
def test_columns_without_a_python_form_are_the_databases_text(column_type, dialect, text, ordered, arguments):
    catalog = StubCatalog(text, ordered)
    described = describe(column_type, dialect, ("s", "t", "c"), catalog)
    assert (described.value_type, described.sa_type, described.sa_import) == \
        ("str", f"_varnolt_types.DbText({arguments})", OWN_IMPORT)
    assert catalog.asked == [("s", "t", "c", dialect)]
    # named whatever its type's text maps to; its length (a bit string's) is no text length
    assert described.own_range is True and described.text_length is False and described.wide_integer is False
    namespace = {}
    exec(OWN_IMPORT, namespace)
    built = eval(described.sa_type, namespace)
    assert built.type_text == text and built.python_type is str
    assert built.comparisons(dialect).order is ordered


@pytest.mark.parametrize("column_type, dialect, value_type, source", [
    # forms the service has: kept, the catalog not asked
    (sa.Uuid(), "postgresql", "UUID", None),
    (pg.ARRAY(sa.TEXT()), "postgresql", "list", "_sa_postgresql.ARRAY(_sa.TEXT())"),
    (pg.DOMAIN("posint", sa.INTEGER()), "postgresql", "int", None),
    (pg.JSON(), "postgresql", "Any", "_sa_postgresql.JSON()"),
    (pg.ENUM("a", name="mood"), "postgresql", "str", "_sa_postgresql.ENUM('a', name='mood', create_type=False)"),
    (mysql.BIT(8), "mariadb", "int", "_sa_mysql.BIT(length=8)"),
    # SQLite holds any value in any column
    (sa.types.NullType(), "sqlite", "Any", "_sa.types.NullType()"),
])
def test_columns_with_a_python_form_keep_it(column_type, dialect, value_type, source):
    catalog = StubCatalog("never asked")
    described = describe(column_type, dialect, ("s", "t", "c"), catalog)
    assert (described.value_type, described.sa_type) == (value_type, source) and catalog.asked == []




@pytest.mark.parametrize("text", ["inet); DROP TABLE t; --", "point, text", "point -- x", 'x."a""b"', "int4range(1, 2+3)",
                                  "a.b.c", "'inet'", "bit(8) [", "x" * 300, ""])
def test_a_type_text_that_could_change_the_sql_is_not_generated(text):
    # the generator's one-line error of a name that can't be written
    with pytest.raises(UnsafeNameError, match=r"^cannot generate code for column s\.t\.c: not an SQL type name"):
        describe(pg.INET(), "postgresql", ("s", "t", "c"), StubCatalog(text))


def test_a_column_the_catalog_does_not_name_is_not_generated():
    with pytest.raises(ValueError, match=r"column s\.t\.c of type INET\(\): the database's catalog does not list it"):
        describe(pg.INET(), "postgresql", ("s", "t", "c"), StubCatalog(None))
    with pytest.raises(ValueError, match=r"column t\.c of type INET\(\): no catalog names its SQL type"):
        describe(pg.INET(), "postgresql", (None, "t", "c"))


@pytest.mark.parametrize("declared, value_type, source", [
    # names SQLite makes NUMERIC by its last rule only: values as stored, as without a type
    ("UUID", "Any", "_sa.types.NullType()"),
    ("GEOMETRY", "Any", "_sa.types.NullType()"),
    ("DATETIME2", "Any", "_sa.types.NullType()"),
    # a decimal's names stay decimals
    ("NUMERIC", "Decimal", None),
    ("DEC(5,1)", "Decimal", None),
    ("money", "Decimal", None),
])
def test_sqlite_names_numeric_by_affinity_alone_hold_what_was_stored(declared, value_type, source):
    described = describe(sa.NUMERIC(), "sqlite", (None, "t", "c"), StubCatalog(declared))
    assert (described.value_type, described.sa_type) == (value_type, source)


def test_postgresql_one_byte_char_is_the_databases_text():
    # reflected as a plain String, as `name` is; the driver reads it as bytes
    described = describe(sa.String(), "postgresql", ("s", "t", "c"), StubCatalog('"char"'))
    assert (described.value_type, described.sa_type) == ("str", "_varnolt_types.DbText('\"char\"')")
    assert describe(sa.String(), "postgresql", ("s", "t", "n"), StubCatalog("name")).sa_type is None
