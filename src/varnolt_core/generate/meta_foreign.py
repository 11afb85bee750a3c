"""The relationship record of one foreign key, as the code templates see it.

Both ends of a foreign key get a record with the same names: the table that holds the key
(constrained side) gets a single attribute pointing at the referred entity, the referred
table gets a list attribute collecting the constrained entities, and each names the other
in ``back_populates``. Every name here ends up in generated Python source (attribute and
class names, module names, strings SQLAlchemy evaluates), so a record refuses any name
that is not a plain Python identifier.
"""

from __future__ import annotations

import functools
import json
import keyword
import unicodedata
from typing import Optional

from sqlmodel import SQLModel


class UnsafeNameError(ValueError):
    """A table, view or schema name that can't become a name of the generated code, or a
    column's SQL type that can't be written into the generated code and its statements."""


def is_safe_name(name: object) -> bool:
    """Whether ``name`` can stand in generated source as an identifier and a module name.

    It must be text (SQLAlchemy's ``quoted_name`` is a str too), a valid identifier, no keyword, no dunder name (``__init__`` as a
    module or ``__table_args__`` as a field would change the generated package), and
    unchanged by NFKC normalisation (Python normalises identifiers, so ``ﬁeld`` would
    silently become the attribute ``field``).
    """
    if not isinstance(name, str) or not name.isidentifier() or keyword.iskeyword(name):
        return False
    if len(name) > 4 and name.startswith("__") and name.endswith("__"):
        return False
    return name.isascii() or unicodedata.normalize("NFKC", name) == name


# Names the model base class uses itself; a field of one of these names would shadow it.
MODEL_NAMES = frozenset(dir(SQLModel))

# The names a generated entity module binds at module level, whichever of its optional
# lines a table calls for, and the builtins its field lines name. A class body looks a
# name up in its own namespace first, so a field of one of these names would shadow it for
# every later line of the class: after "Field: str = Field(...)" the next field calls the
# FieldInfo, and after "date: date = ..." the annotation itself is the field's value.
MODULE_IMPORTS = frozenset({
    # the import lines of the table and view blueprints
    "date", "datetime", "time",  # from datetime
    "Decimal",  # from decimal
    "Optional", "TYPE_CHECKING",  # from typing
    "BigInteger", "Boolean", "Double", "Numeric", "SmallInteger", "Text", "Unicode",  # from sqlalchemy
    "SQLModel", "Field", "Relationship", "get_primary_id", "BaseResponse",  # from varnolt_core / sqlmodel
    "RegistryModel", "get_table_schema", "get_foreign_schema",  # from the schema package
    # the lines the entity templates add themselves
    "timedelta", "UUID", "Any", "VIEW_MARK",
    # builtins the field lines name: value types, and list[...] of a relationship
    "bool", "bytes", "float", "int", "list", "str",
})
# The classes an entity module defines: the table model and its schemas.
MODULE_CLASS_SUFFIXES = ("", "Base", "Create", "Update", "Response")


@functools.lru_cache(maxsize=1024)  # asked per column and relationship of a table
def module_names(class_name: Optional[str] = None) -> frozenset:
    """Every name that the entity module of the class ``class_name`` binds or looks up at
    module level: a field or relationship attribute of one of these names would shadow it."""
    if not isinstance(class_name, str) or not class_name:
        return MODULE_IMPORTS
    return MODULE_IMPORTS | {class_name + suffix for suffix in MODULE_CLASS_SUFFIXES}


def attribute_names(names: list, class_name: Optional[str] = None) -> list:
    """Attribute names for columns named ``names`` of the entity class ``class_name``: a
    safe name stays, any other becomes a safe one made of its letters and digits
    ("zip code" -> zip_code, "class" -> class_, "2fa" -> c_2fa), numbered where it would
    meet a name already taken (zip_code_2). Names the model base uses itself ("metadata",
    "model_config" ...), names of the generated module ("Field" -> Field_, see
    ``module_names``) and names with a leading underscore ("_version" -> version) are
    renamed too."""
    reserved = module_names(class_name)
    taken = {name for name in names if _attribute_safe(name, reserved)}
    result = []
    for name in names:
        if _attribute_safe(name, reserved):
            result.append(name)
            continue
        text = unicodedata.normalize("NFKC", str(name))
        stem = "".join(c if ("a" + c).isidentifier() else "_" for c in text).strip("_") or "column"
        if not stem.isidentifier():
            stem = "c_" + stem
        if not _attribute_safe(stem, reserved):
            stem += "_"
        candidate, number = stem, 2
        while candidate in taken:
            candidate, number = f"{stem}_{number}", number + 1
        taken.add(candidate)
        result.append(candidate)
    return result


def column_attribute(inspector, table: str, schema: Optional[str], column: str,
                     class_name: Optional[str] = None) -> str:
    """The attribute name the column ``column`` of ``table`` (entity class ``class_name``)
    is generated under (its table's other column names decide the numbering of a renamed
    one)."""
    reserved = module_names(class_name)
    if _attribute_safe(column, reserved):
        return column
    names = [c["name"] for c in inspector.get_columns(table, schema)]
    return attribute_names(names, class_name)[names.index(column)]


def f_string_text(text: str) -> str:
    """``text`` escaped for the inside of a double-quoted f-string literal."""
    return json.dumps(text, ensure_ascii=False)[1:-1].replace("{", "{{").replace("}", "}}")


def _attribute_safe(name: object, reserved: frozenset = MODULE_IMPORTS) -> bool:
    # A leading underscore marks the generated module's own names (its import aliases) and
    # names pydantic keeps private, so such a column is renamed like any unsafe one.
    return is_safe_name(name) and not name.startswith("_") and name not in MODEL_NAMES and name not in reserved


# Names already found safe: a schema's table and column names recur in many records.
_known_safe: set = set()


def _safe(name: object) -> bool:
    if type(name) is str and name in _known_safe:
        return True
    if not is_safe_name(name):
        return False
    if type(name) is str:
        if len(_known_safe) >= 65536:
            _known_safe.clear()
        _known_safe.add(name)
    return True


class MetaForeignColumn:
    """One foreign-key relationship between two generated entity classes."""

    _name_fields = (
        "constrained_table",
        "constrained_class",
        "constrained_column",
        "constrained_name",
        "referred_table",
        "referred_class",
        "referred_column",
        "referred_name",
    )

    def __init__(
        self,
        *,
        schema_name: Optional[str],
        constrained_table: str,
        constrained_class: str,
        constrained_column: str,
        constrained_name: str,
        referred_table: str,
        referred_class: str,
        referred_column: str,
        referred_name: str,
        alias_index: str,
        referred_schema: Optional[str] = None,
        multiple_paths: bool = False,
        referred_db_column: Optional[str] = None,
    ):
        self.schema_name = schema_name
        self.constrained_table = constrained_table
        self.constrained_class = constrained_class
        self.constrained_column = constrained_column
        self.constrained_name = constrained_name
        self.referred_table = referred_table
        self.referred_class = referred_class
        self.referred_column = referred_column
        self.referred_name = referred_name
        self.alias_index = alias_index
        # None when the referred table lies in the schema being generated; otherwise the
        # referred table's schema (no relationship is generated across schema packages).
        self.referred_schema = referred_schema
        # The constrained table holds more than one foreign key to the referred table, so
        # SQLAlchemy needs to be told which column each relationship follows.
        self.multiple_paths = bool(multiple_paths)
        # The column names above are attribute names of the generated classes; the
        # referred column's database name (for the foreign key's target) may be any text.
        self.referred_db_column = referred_column if referred_db_column is None else referred_db_column
        self._check()

    def _check(self) -> None:
        for field in self._name_fields:
            if not _safe(getattr(self, field)):
                self._refuse(field)
        if self.referred_schema is not None and not _safe(self.referred_schema):
            self._refuse("referred_schema")
        if type(self.referred_db_column) is not str:
            self._refuse("referred_db_column")
        alias = self.alias_index
        if not (type(alias) is str and (alias == "" or (alias.isascii() and alias.isdigit()))):
            self._refuse("alias_index")

    def _refuse(self, field: str) -> None:
        raise ValueError(
            f"cannot generate code for the foreign key {self.constrained_table!r}."
            f"{self.constrained_column!r} -> {self.referred_table!r}.{self.referred_column!r}: "
            f"{field} {getattr(self, field)!r} is not a valid Python identifier (or is a keyword)"
        )

    @property
    def cross_schema(self) -> bool:
        """The referred table lies in another schema than the constrained one."""
        return self.referred_schema is not None

    @property
    def self_referencing(self) -> bool:
        """The foreign key refers to its own table."""
        return not self.cross_schema and self.constrained_table == self.referred_table

    def get_plural_name(self, name: str) -> str:
        """The list attribute on the referred class (and back reference of the single one)."""
        return f"{name}_list"

    def get_property_name(self, column: str) -> str:
        """The single attribute on the constrained class: the column name without "_id".

        A column that does not end in "_id", or whose stem would be a keyword or a name of
        the generated module ("Relationship_id"), gets "_ref" appended instead, so the
        attribute never hides the column's own field or a name a later line needs.
        """
        if column.endswith("_id"):
            stem = column[:-3]
            if (stem.isidentifier() and not keyword.iskeyword(stem)
                    and stem not in module_names(self.constrained_class)):
                return stem
        return f"{column}_ref"

    def get_foreign_key_target(self) -> str:
        """The text inside the generated ``foreign_key=f"..."`` option."""
        column = f_string_text(self.referred_db_column)
        if self.cross_schema:
            return f"{self.referred_schema}.{self.referred_table}.{column}"
        return f"{{get_foreign_schema()}}{self.referred_table}.{column}"

    def get_child_options(self) -> str:
        """Extra ``Relationship`` options of the constrained side, or "".

        A self-referencing key needs ``remote_side`` (the many-to-one direction), and one of
        several keys between the same two tables needs ``foreign_keys``.
        """
        options = []
        if self.multiple_paths:
            options.append(f'"foreign_keys": "[{self.constrained_class}.{self.constrained_column}]"')
        if self.self_referencing:
            options.append(f'"remote_side": "[{self.referred_class}.{self.referred_column}]"')
        return f"sa_relationship_kwargs={{{', '.join(options)}}}" if options else ""

    def get_parent_options(self) -> str:
        """Extra ``Relationship`` options of the referred (list) side, or ""."""
        if self.multiple_paths:
            return (f'sa_relationship_kwargs={{"foreign_keys": '
                    f'"[{self.constrained_class}.{self.constrained_column}]"}}')
        return ""

    def __repr__(self) -> str:
        return (f"MetaForeignColumn({self.constrained_table}.{self.constrained_column} -> "
                f"{self.referred_table}.{self.referred_column}, alias_index={self.alias_index!r})")
