"""What a generated field needs beyond its Python value type, per reflected column type.

SQLModel picks the column type of a field from its annotation. That works for numbers,
texts, dates and times, bytes and UUIDs; anything else (arrays, enums, JSON, intervals,
network addresses, full-text vectors, ranges ...) must name the reflected SQL type
itself, or the model cannot even be declared, or binds its values as the wrong type. So
must an integer column of MySQL/MariaDB whose range is not its generic type's (TINYINT,
MEDIUMINT, UNSIGNED): the values a request may bring are checked against the range of the
type the model names. A single-precision float column (MySQL's FLOAT, PostgreSQL's real) is
of the column type ``SingleFloat`` (varnolt_core.models.column_types) over its own type
(``SingleFloat(_sa.REAL())``): its values are checked against a 4-byte float's range, bound
as 4-byte floats and answered as the shortest decimal naming the stored float. Every
floating-point column is a ``float`` field, whatever decimal flag its reflected type carries. MySQL/MariaDB's
BIT(n) is an ``int`` field (the number its bits make, as it is read), its length no text
length; a SET is a ``str`` field of the package's ``SetText``, which reads the database's
text ("red,blue") and keeps the members a value is checked against.
MySQL/MariaDB's YEAR is an ``int`` field naming the type ``YEAR``: its values are numbers
(0 is the year 0000), bound as numbers, which the database reads as SQL reads ``y = 0``
(the text '0' would be the year 2000).
MySQL/MariaDB's TIME holds durations beyond a day and below zero: its field is a
``MysqlTime`` of the column type ``MysqlTimeType`` (varnolt_core.models.column_types),
never a time of day.
A column whose values have no Python form (PostgreSQL's bit strings, ranges, intervals,
geometric types, xml, tsquery, tsvector, network addresses, money, citext, pg_lsn, any type
SQLAlchemy doesn't know and arrays of such types; MariaDB's INET4, INET6, UUID and types
SQLAlchemy doesn't know) is a ``str`` field of the column type ``DbText``, named with
the column's full SQL type as the database's catalog writes it (``bit varying(16)``,
``public.citext[]``): its values are the database's own text, read and written through a
cast to that type (MySQL/MariaDB's spatial types: their WKT). Enums, domains over known
types, JSON, arrays of known types, numbers, texts, dates, times, byte strings and
PostgreSQL's UUID keep their forms.
This module writes that type as source text. Everything written comes from SQLAlchemy's
own type classes (checked to be what the named module offers) or is a Python literal
(``repr`` of a text or a number), so nothing from the database reaches the generated
source unescaped; a type text from the catalog is checked against a strict form first
(``check_type_text``), and a column whose type text fails it stops the run (``UnsafeNameError``).
"""

from __future__ import annotations

import contextlib
import functools
import importlib
import inspect
import re
from types import MappingProxyType
from typing import Mapping, NamedTuple, Optional

import sqlalchemy
from sqlalchemy import exc as sa_exc
from sqlalchemy import types as sa_types

from varnolt_core.models.column_types import DbText, check_type_text

# Types whose value type SQLModel maps back to a matching column type. Enum derives from
# String, so it is tested first.
_INFERRED = (sa_types.Integer, sa_types.String, sa_types.Numeric, sa_types.Boolean, sa_types.Date,
             sa_types.DateTime, sa_types.Time, sa_types.LargeBinary, sa_types.Uuid)

# Constructor arguments copied from a reflected leaf type, when its class takes them.
_LEAF_ARGUMENTS = ("length", "precision", "scale", "timezone", "fsp", "unsigned")

# Module aliases in generated source; a leading underscore keeps them apart from field names.
GENERIC_ALIAS = "_sa"
OWN_ALIAS = "_varnolt_types"
OWN_IMPORT = f"from varnolt_core.models import column_types as {OWN_ALIAS}"


# (type class, dialect, time zone, decimal flag, unsigned flag) -> the rest of a plain type's
# ColumnType
_PLAIN: dict = {}


class ColumnType(NamedTuple):
    base: object  # the reflected type, a domain replaced by its base type
    value_type: str  # the annotation of the generated field
    sa_type: Optional[str]  # source of the SQL type the field names, or None
    sa_import: Optional[str]  # the import line that source needs
    wide_integer: bool  # an integer column that holds 64-bit values
    # the field names `sa_type` whatever the type's text maps to: an integer column whose
    # range its generic type (the name a type's text maps to, or the one SQLModel infers)
    # does not give, or a column held as the database's own text
    own_range: bool = False
    # whether the type's `length` is the most characters a value holds (the field's
    # max_length): not a BIT's number of bits, nor a SET's longest member
    text_length: bool = True


def _own_range(column_type, dialect_name: Optional[str]) -> bool:
    """Whether an integer column of MySQL/MariaDB holds another range than its generic type:
    TINYINT (8 bits), MEDIUMINT (24), or any UNSIGNED one (0 to 2^bits - 1)."""
    if dialect_name not in ("mysql", "mariadb") or not isinstance(column_type, sa_types.Integer):
        return False
    from sqlalchemy.dialects import mysql

    return isinstance(column_type, (mysql.TINYINT, mysql.MEDIUMINT)) or getattr(column_type, "unsigned", False) is True


def _single_precision(column_type, dialect_name: Optional[str]) -> bool:
    """Whether a floating-point column holds 4-byte floats: MySQL/MariaDB's FLOAT (FLOAT(p)
    up to 24 bits, FLOAT(M, D)) and PostgreSQL's real. The field names ``SingleFloat`` over
    that type, so a value it can't hold (1e300) is refused by the column check instead of
    being stored as something else, and its values have one form; a double (and SQLite's
    REAL, always 8 bytes) is what a float holds."""
    if not isinstance(column_type, sa_types.Float) or isinstance(column_type, sa_types.Double):
        return False
    if dialect_name in ("mysql", "mariadb"):
        from sqlalchemy.dialects import mysql

        if isinstance(column_type, mysql.REAL):  # MySQL's REAL is a DOUBLE
            return False
        precision = column_type.precision
        return type(precision) is not int or precision <= 24
    return dialect_name == "postgresql" and isinstance(column_type, sa_types.REAL)


# MySQL/MariaDB's TIME holds durations (-838:59:59 to 838:59:59): its field holds them as
# they are, not as a time of day (varnolt_core.models.column_types)
_MYSQL_TIME_IMPORT = "from varnolt_core.models.column_types import MysqlTime, MysqlTimeType"


def _mysql_time(base, dialect_name: Optional[str]) -> Optional[ColumnType]:
    if dialect_name not in ("mysql", "mariadb") or not isinstance(base, sa_types.Time):
        return None
    fsp = getattr(base, "fsp", None)
    source = f"MysqlTimeType(fsp={fsp!r})" if type(fsp) is int and fsp else "MysqlTimeType()"
    return ColumnType(base, "MysqlTime", source, _MYSQL_TIME_IMPORT, False)


# ---- columns held as the database's own text -------------------------------------------

# Value types a field keeps: the service has a Python form for them. Enum derives from String;
# every byte string type (BLOB, VARBINARY, bytea) from _Binary.
_PYTHON_FORMS = (sa_types.Integer, sa_types.Numeric, sa_types.String, sa_types.Boolean, sa_types.Date,
                 sa_types.DateTime, sa_types.Time, sa_types._Binary, sa_types.Uuid, sa_types.JSON)


def _has_python_form(base, dialect_name: Optional[str], depth: int = 0) -> bool:
    """Whether the service has a Python form for the values of ``base`` (a domain's base
    type already): numbers, texts, enums, booleans, dates and times, byte strings, JSON,
    PostgreSQL's UUID, MySQL/MariaDB's BIT, SET and YEAR, and arrays of these. A citext is text to
    SQLAlchemy, but compares without letter case: the database's own text it is. MariaDB's
    UUID is its own type there, not a text of 32 digits."""
    if depth > 16:
        raise RecursionError("type nesting too deep")
    if isinstance(base, sa_types.ARRAY):
        return _has_python_form(_base_type(base.item_type), dialect_name, depth + 1)
    if dialect_name in ("mysql", "mariadb"):
        if _mysql_type(base, "BIT") or _mysql_type(base, "SET") or _mysql_type(base, "YEAR"):
            return True
        if isinstance(base, sa_types.Uuid):
            return False
    from sqlalchemy.dialects import postgresql

    if isinstance(base, postgresql.CITEXT):
        return False
    return isinstance(base, _PYTHON_FORMS)


_CATALOG_KEY = ("varnolt_core.generate.column_types", "catalog")


class Catalog:
    """The column types of one database as its catalog writes them (PostgreSQL's
    ``format_type``, schema-qualified beyond ``pg_catalog``; MySQL/MariaDB's
    ``COLUMN_TYPE``; SQLite's declared type), read once per table through an inspector's
    connection, and whether PostgreSQL can order a type (asked once per type)."""

    def __init__(self, inspector):
        self.inspector = inspector
        self._tables: dict = {}
        self._ordered: dict = {}

    def _connection(self):
        bind = getattr(self.inspector, "bind", None)
        if isinstance(bind, sqlalchemy.engine.Engine):
            return bind.connect()
        if isinstance(bind, sqlalchemy.engine.Connection):
            return contextlib.nullcontext(bind)
        raise NotImplementedError("the inspector has no connection to read the catalog with")

    def type_text(self, schema: Optional[str], table: str, column: str, dialect_name: str) -> Optional[str]:
        """The SQL type of ``schema.table.column`` as the catalog writes it; None when the
        catalog lists no such column."""
        if not schema:
            schema = getattr(self.inspector, "default_schema_name", None)
        key = (schema, table)
        if key not in self._tables:
            self._tables[key] = self._read(schema, table, dialect_name)
        return self._tables[key].get(column)

    def _read(self, schema, table, dialect_name) -> dict:
        with self._connection() as connection:
            if dialect_name == "postgresql":
                # with pg_catalog alone on the search path, format_type qualifies every other
                # type with its schema; the setting ends with the savepoint
                with connection.begin_nested() as savepoint:
                    connection.execute(
                        sqlalchemy.text("SELECT pg_catalog.set_config('search_path', 'pg_catalog', true)"))
                    rows = connection.execute(sqlalchemy.text(
                        "SELECT a.attname, pg_catalog.format_type(a.atttypid, a.atttypmod)"
                        " FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid"
                        " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
                        " WHERE n.nspname = :schema AND c.relname = :table AND a.attnum > 0 AND NOT a.attisdropped"),
                        {"schema": schema, "table": table}).all()
                    savepoint.rollback()
            elif dialect_name == "sqlite":
                # the type each column was declared with, as written
                rows = connection.execute(sqlalchemy.text("SELECT name, type FROM pragma_table_info(:table)"),
                                          {"table": table}).all()
            else:
                rows = connection.execute(sqlalchemy.text(
                    "SELECT COLUMN_NAME, COLUMN_TYPE FROM information_schema.COLUMNS"
                    " WHERE TABLE_SCHEMA = COALESCE(:schema, DATABASE()) AND TABLE_NAME = :table"),
                    {"schema": schema, "table": table}).all()
        return {str(name): str(text) for name, text in rows}

    def ordered(self, type_text: str) -> bool:
        """Whether PostgreSQL orders values of the (checked) type ``type_text``: whether it
        finds an ordering operator for it, asked once per type."""
        if type_text not in self._ordered:
            with self._connection() as connection:
                try:
                    with connection.begin_nested():
                        # as the driver takes it: a quoted name may hold what text() reads as a
                        # parameter (`"a:b"`)
                        connection.exec_driver_sql(f"EXPLAIN SELECT CAST(NULL AS {type_text}) ORDER BY 1")
                    self._ordered[type_text] = True
                except sa_exc.DBAPIError:
                    self._ordered[type_text] = False
        return self._ordered[type_text]


def catalog_of(inspector) -> Catalog:
    """The catalog of the database ``inspector`` reflects, one per inspector (kept in its
    reflection cache)."""
    cache = getattr(inspector, "info_cache", None)
    if not isinstance(cache, dict):
        return Catalog(inspector)
    found = cache.get(_CATALOG_KEY)
    if not isinstance(found, Catalog):
        found = cache[_CATALOG_KEY] = Catalog(inspector)
    return found


def _read_as_bytes(base, dialect_name: Optional[str], where: tuple, catalog) -> bool:
    """Whether a column of a text type to SQLAlchemy is PostgreSQL's one-byte ``"char"``, which
    the asynchronous driver reads and binds as bytes: no text form of the service's. Its
    reflection is a plain ``String``, as for ``name``; the catalog tells them apart."""
    if dialect_name != "postgresql" or type(base) is not sa_types.String or catalog is None:
        return False
    schema, table, column = where
    return catalog.type_text(schema, table, column, dialect_name) == '"char"'


def _text_form(base, dialect_name: Optional[str], where: tuple, catalog) -> Optional["ColumnType"]:
    """The description of a column held as the database's own text (``DbText``), or None
    for a column whose values have a Python form (or on SQLite, whose columns hold any
    value)."""
    if dialect_name not in ("postgresql", "mysql", "mariadb"):
        return None
    if _has_python_form(base, dialect_name) and not _read_as_bytes(base, dialect_name, where, catalog):
        return None
    column_name = ".".join(str(part) for part in where if part is not None)
    if catalog is None:
        raise ValueError(f"cannot generate code for column {column_name} of type {base!r}: "
                         "no catalog names its SQL type")
    schema, table, column = where
    type_text = catalog.type_text(schema, table, column, dialect_name)
    if type_text is None:
        raise ValueError(f"cannot generate code for column {column_name} of type {base!r}: "
                         "the database's catalog does not list it")
    try:
        check_type_text(type_text)
    except ValueError as error:
        from varnolt_core.generate.meta_foreign import UnsafeNameError

        raise UnsafeNameError(f"cannot generate code for column {column_name}: {error}") from None
    # the literal holds no comma: the field lines are wrapped at commas
    arguments = [repr(type_text).replace(",", "\\x2c")]
    if dialect_name == "postgresql":
        ordered = catalog.ordered(type_text)
        if DbText(type_text).comparisons(dialect_name).order != ordered:
            arguments.append(f"ordered={ordered!r}")
    return ColumnType(base, "str", f"{OWN_ALIAS}.DbText({', '.join(arguments)})", OWN_IMPORT, False,
                      own_range=True, text_length=False)


def _base_type(column_type):
    seen = 0
    while hasattr(column_type, "data_type") and type(column_type).__name__ == "DOMAIN":
        column_type = column_type.data_type
        seen += 1
        if seen > 32:
            raise RecursionError("domain nesting too deep")
    return column_type


def _mysql_type(column_type, name: str) -> bool:
    """Whether ``column_type`` is the MySQL/MariaDB type ``name`` (BIT, SET)."""
    from sqlalchemy.dialects import mysql

    return isinstance(column_type, getattr(mysql, name))


def _value_type(column_type) -> str:
    if _mysql_type(column_type, "BIT"):
        return "int"  # read as the number its bits make
    if _mysql_type(column_type, "YEAR"):
        return "int"  # the year's number, bound as one: 0 is the year 0000, as SQL's `y = 0`
    if isinstance(column_type, sa_types.Float):
        # bound and answered as a float: MySQL's DOUBLE reflects as a decimal type, and a
        # decimal bound to it is sent as a DECIMAL literal (1e300 clamped to 65 digits)
        return "float"
    if isinstance(column_type, sa_types.JSON):
        return "Any"  # objects, arrays, numbers, texts alike
    try:
        return column_type.python_type.__name__
    except NotImplementedError:
        return "Any"  # whatever the driver returns (text for a tsvector, a range object ...)


class _Writer:
    """Writes a type as a constructor call; collects the modules it names."""

    def __init__(self, dialect_name: Optional[str]):
        self.dialect_name = dialect_name
        self.modules: dict = {}

    def alias(self, cls) -> str:
        if getattr(sqlalchemy, cls.__name__, None) is cls:
            self.modules[GENERIC_ALIAS] = "import sqlalchemy as " + GENERIC_ALIAS
            return GENERIC_ALIAS
        if getattr(sa_types, cls.__name__, None) is cls:  # NullType: a type reflection did not know
            self.modules[GENERIC_ALIAS] = "import sqlalchemy as " + GENERIC_ALIAS
            return GENERIC_ALIAS + ".types"
        parts = cls.__module__.split(".")
        if parts[:2] == ["sqlalchemy", "dialects"] and len(parts) > 2:
            module = importlib.import_module("sqlalchemy.dialects." + parts[2])
            if getattr(module, cls.__name__, None) is cls:
                name = f"{GENERIC_ALIAS}_{parts[2]}"
                self.modules[name] = f"from sqlalchemy.dialects import {parts[2]} as {name}"
                return name
        raise NotImplementedError(f"no importable SQLAlchemy type {cls.__module__}.{cls.__name__}")

    def write(self, column_type, depth: int = 0) -> str:
        if depth > 16:
            raise RecursionError("type nesting too deep")
        column_type = _base_type(column_type)
        cls = type(column_type)
        if isinstance(column_type, sa_types.Enum):
            return self._enum(column_type)
        if isinstance(column_type, sa_types.ARRAY):
            args = [self.write(column_type.item_type, depth + 1)]
            if column_type.dimensions:
                args.append(f"dimensions={int(column_type.dimensions)!r}")
            return f"{self.alias(cls)}.{cls.__name__}({', '.join(args)})"
        return f"{self.alias(cls)}.{cls.__name__}({', '.join(self._leaf_arguments(column_type))})"

    def _enum(self, column_type) -> str:
        values = [repr(str(value)) for value in column_type.enums]
        if self.dialect_name == "postgresql":
            # the existing type: the model never creates, alters or drops it
            from sqlalchemy.dialects import postgresql

            options = [f"name={str(column_type.name)!r}"] if column_type.name else []
            if column_type.schema:
                options.append(f"schema={str(column_type.schema)!r}")
            options.append("create_type=False")
            return f"{self.alias(postgresql.ENUM)}.ENUM({', '.join(values + options)})"
        return f"{self.alias(sa_types.Enum)}.Enum({', '.join(values + ['native_enum=True', 'create_constraint=False'])})"

    @staticmethod
    def _leaf_arguments(column_type) -> list:
        accepted = _accepted_arguments(type(column_type))
        args = []
        for name in _LEAF_ARGUMENTS:
            value = getattr(column_type, name, None)
            if name not in accepted or type(value) not in (int, bool):
                continue
            default = accepted[name]
            if type(default) is bool and value is default:
                continue  # a flag left as it is: `unsigned=False` says nothing
            args.append(f"{name}={value!r}")
        return args


@functools.lru_cache(maxsize=None)
def _accepted_arguments(cls) -> Mapping:
    """The keyword arguments the constructor of ``cls`` takes by name, with their defaults,
    including those it hands on through ``**kw`` to the constructors of its bases (MySQL's
    ``unsigned``). Depends on the class only, so it is worked out once per class; read-only,
    as every caller shares it."""
    accepted: dict = {}
    for klass in cls.__mro__:
        if "__init__" not in vars(klass):
            continue
        try:
            parameters = inspect.signature(klass.__init__).parameters.values()
        except (TypeError, ValueError):
            break
        for p in parameters:
            if p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY):
                accepted.setdefault(p.name, p.default)
        if not any(p.kind is p.VAR_KEYWORD for p in parameters):
            break
    return MappingProxyType(accepted)


def _sqlite_decimal(column_type, dialect_name: Optional[str]):
    """SQLite has one decimal type, NUMERIC: a column declared DECIMAL(10, 2), DEC(5, 1) or
    NUMERIC(10, 2) holds the same values, but its reflection names DECIMAL apart from the
    other names. Such a column is described as the NUMERIC of its precision and scale, so
    every name gets the same field (its precision and scale stated, as the values are held
    to them)."""
    if (dialect_name != "sqlite" or not isinstance(column_type, sa_types.Numeric)
            or isinstance(column_type, (sa_types.Float, sa_types.NUMERIC))):
        return column_type
    return sa_types.NUMERIC(precision=column_type.precision, scale=column_type.scale,
                            asdecimal=column_type.asdecimal)


# Declared names SQLite gives NUMERIC affinity that mean a decimal number; SQLAlchemy reflects
# every other name it knows no better (UUID, GEOMETRY, DATETIME2 ...) as NUMERIC too.
_SQLITE_DECIMAL_NAMES = frozenset({"NUMERIC", "DECIMAL", "DEC", "NUMBER", "MONEY", "SMALLMONEY"})
_FIRST_WORD = re.compile(r"\s*([A-Za-z_]+)")


def _sqlite_affinity_only(column_type, dialect_name: Optional[str], where: tuple, catalog):
    """A SQLite column declared with a name that only SQLite's last affinity rule makes
    NUMERIC (``UUID``, ``GEOMETRY``): its values are what was stored, texts and numbers
    alike, as in a column declared without a type, which it is described as. A decimal's
    name (``NUMERIC(10,2)``, ``DEC(5,1)``) stays a decimal."""
    if dialect_name != "sqlite" or type(column_type) is not sa_types.NUMERIC or catalog is None:
        return column_type
    schema, table, column = where
    declared = catalog.type_text(schema, table, column, dialect_name)
    word = _FIRST_WORD.match(declared or "")
    if word is None or word.group(1).upper() in _SQLITE_DECIMAL_NAMES:
        return column_type
    return sa_types.NullType()


def describe(column_type, dialect_name: Optional[str], where: tuple, catalog: Optional[Catalog] = None) -> ColumnType:
    """The value type and, where SQLModel can't infer it, the SQL type source of a column.

    ``where`` is (schema or None, table, column), named in the error raised for a type
    that can't be written. ``catalog`` (``catalog_of`` an inspector of the database) names
    the SQL type of a column held as the database's own text; without it such a column is
    refused.
    """
    column_type = _sqlite_affinity_only(_sqlite_decimal(column_type, dialect_name), dialect_name, where, catalog)
    # most columns are of a few plain types: their description depends on the class and
    # the few options read below only
    key = (type(column_type), dialect_name, getattr(column_type, "timezone", None),
           getattr(column_type, "asdecimal", None), getattr(column_type, "unsigned", None),
           column_type.precision if isinstance(column_type, sa_types.Float) else None)
    plain = _PLAIN.get(key)
    if plain is not None:
        return ColumnType(column_type, *plain)
    base = _base_type(column_type)
    text_form = _text_form(base, dialect_name, where, catalog)
    if text_form is not None:
        return text_form
    if _mysql_type(base, "SET"):
        members = ", ".join(repr(str(value)) for value in base.values)
        return ColumnType(base, "str", f"{OWN_ALIAS}.SetText({members})", OWN_IMPORT, False, text_length=False)
    mysql_time = _mysql_time(base, dialect_name)
    if mysql_time is not None:
        return mysql_time
    value_type = _value_type(base)
    wide = isinstance(base, sa_types.Integer) and (
        dialect_name == "sqlite" or isinstance(base, sa_types.BigInteger))
    # time zones: the inferred type binds naive values, which a driver refuses to mix
    zoned = isinstance(base, (sa_types.DateTime, sa_types.Time)) and bool(getattr(base, "timezone", False))
    own_range = _own_range(base, dialect_name)
    single = _single_precision(base, dialect_name)
    if (isinstance(base, _INFERRED) and not isinstance(base, sa_types.Enum) and not zoned and not own_range
            and not single):
        # a plain String of PostgreSQL may be a "char", which only the catalog tells
        if base is column_type and len(_PLAIN) < 1024 and not (
                dialect_name == "postgresql" and type(base) is sa_types.String):
            _PLAIN[key] = (value_type, None, None, wide)
        return ColumnType(base, value_type, None, None, wide)
    writer = _Writer(dialect_name)
    try:
        source = writer.write(base)
    except (NotImplementedError, AttributeError, ImportError) as error:
        column = ".".join(str(part) for part in where if part is not None)
        raise ValueError(f"cannot generate code for column {column} of type {base!r}: {error}") from error
    if single:
        # answered as the shortest decimal naming the stored float, bound as a 4-byte float
        source = f"{OWN_ALIAS}.SingleFloat({source})"
        writer.modules[OWN_ALIAS] = OWN_IMPORT
    return ColumnType(base, value_type, source, "\n".join(sorted(writer.modules.values())), wide,
                      own_range or single, text_length=not _mysql_type(base, "BIT"))


def generated_expression(computed) -> Optional[tuple]:
    """(expression, stored) of a generated column as reflection describes it (its
    ``computed`` entry), or None when it describes none. ``stored`` is True for a stored
    column, False for a virtual one, None when not said.

    The expression is cut where its parentheses close: SQLite's reflection may run past
    the column into the next ones ("a*b) stored, c int generated always as (a*2").
    Parentheses inside quoted text or names don't count."""
    if not isinstance(computed, Mapping):
        return None
    text = computed.get("sqltext")
    if not isinstance(text, str):
        text = "" if text is None else str(text)
    depth, quote = 0, None
    for at, char in enumerate(text):
        if quote:
            if char == quote:
                quote = None
        elif char in "'\"`":
            quote = char
        elif char == "(":
            depth += 1
        elif char == ")":
            if depth == 0:
                text = text[:at]
                break
            depth -= 1
    text = text.strip()
    if not text:
        return None
    persisted = computed.get("persisted")
    return text, persisted if type(persisted) is bool else None
