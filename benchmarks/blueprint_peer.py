"""The table and view blueprints as a strong Python engineer would write them: the same
reflection calls, the same records and results (the benchmark checks this), one pass over
the schema's foreign-key list per table."""

from __future__ import annotations

import copy
import keyword
import unicodedata

from varnolt_core.generate.column_blueprint import ColumnBlueprint
from varnolt_core.generate.meta_foreign import MetaForeignColumn
from varnolt_core.generate.meta_init_file import MetaInitFile

NO_KEY = "无主键-第一个为主键"
SA_TYPES = {"BIGINT": "BigInteger", "SMALLINT": "SmallInteger", "TEXT": "Text", "NVARCHAR": "Unicode",
            "DOUBLE": "Double", "TINYINT(1)": "Boolean", "BOOLEAN": "Boolean", "NUMERIC": "Numeric"}


def safe(name):
    if not isinstance(name, str) or not name.isidentifier() or keyword.iskeyword(name):
        return False
    if len(name) > 4 and name.startswith("__") and name.endswith("__"):
        return False
    return name.isascii() or unicodedata.normalize("NFKC", name) == name


class PyTableBlueprint:
    _default_field = ["create_by", "create_at", "update_by", "update_at", "tenant_id"]
    _default_response_field = ["tenant_id"]
    _object_kind = "table"

    def __init__(self, *, inspector, table_or_view_name, schema_name, default_schema_name, support_schema,
                 parent_foreign_keys):
        final_schema = schema_name if schema_name else default_schema_name
        if isinstance(final_schema, str) and final_schema and not safe(final_schema):
            raise ValueError(final_schema)
        if isinstance(table_or_view_name, str) and not safe(table_or_view_name):
            raise ValueError(table_or_view_name)
        self.inspector = inspector
        self.schema_name = schema_name
        self.support_schema = support_schema
        self.table_or_view_name = table_or_view_name
        self.file_name = self._get_file_name(table_or_view_name)
        self.class_name = self._get_class_name(table_or_view_name)
        if not safe(self.class_name):
            raise ValueError(self.class_name)
        self._child_foreign_keys = self._get_child_foreign_keys(parent_foreign_keys)
        self.child_columns = []
        columns = self.get_columns()
        for column in columns:
            if not safe(column.name):
                raise ValueError(column.name)
        self._columns = columns
        self.parent_columns = self._get_parent_columns(parent_foreign_keys)
        self.base_columns = self.get_base_columns()
        self.database_columns = self.get_database_columns()
        self.response_columns = self.get_response_columns()
        self.comment = self.get_comment()
        self.entity_imports = self._get_entity_imports()
        self.init_file = MetaInitFile()
        self.table_args = self._get_table_args()
        self.schema_name = final_schema

    def get_database_columns(self):
        keys = [c for c in self._columns if c.is_primary]
        linked = [c for c in self._columns if not c.is_primary and c.foreign_key]
        rest = [c for c in self._columns if not c.is_primary and not c.foreign_key]
        return keys + linked + rest

    def get_base_columns(self):
        return [c for c in self._columns if c.name not in self._default_field and not c.is_primary]

    def get_response_columns(self):
        return [c for c in self._columns if c.name not in self._default_response_field]

    def _other_schema(self, entry):
        referred = entry.get("referred_schema")
        if not referred:
            return None
        default = self.inspector.default_schema_name
        return None if (referred or default) == (self.schema_name or default) else referred

    def get_columns(self):
        columns = self.inspector.get_columns(self.table_or_view_name, self.schema_name)
        pk = self.inspector.get_pk_constraint(self.table_or_view_name, self.schema_name)
        key_columns = (pk.get("constrained_columns") if pk else None) or []
        own = []
        for entry in self._child_foreign_keys:
            own.append((entry, self._other_schema(entry), entry.get("referred_table")))
        own = [(e, s, t, sum(1 for _, s2, t2 in own if (t2, s2) == (t, s)) > 1) for e, s, t in own]
        result, key_names = [], []
        for column in columns:
            name = column["name"]
            is_key = name in key_columns
            foreign_key = None
            for entry, other_schema, _, multiple in own:
                if entry["constrained_columns"][0] != name:
                    continue
                referred_table = entry["referred_table"]
                record = MetaForeignColumn(
                    schema_name=self.schema_name, constrained_table=self.table_or_view_name,
                    constrained_class=self.class_name, constrained_column=name,
                    constrained_name=self._get_file_name(self.table_or_view_name), referred_table=referred_table,
                    referred_class=self._get_class_name(referred_table),
                    referred_column=entry["referred_columns"][0],
                    referred_name=self._get_file_name(referred_table), alias_index=entry["alias_index"],
                    referred_schema=other_schema, multiple_paths=multiple)
                if other_schema is None:
                    self._add_child_columns(record)
                foreign_key = record
            type_ = column["type"]
            comment = column.get("comment")
            record = ColumnBlueprint(
                name=name, sa_type=self.get_sa_type(type_, is_key), type=type_.python_type.__name__,
                nullable=column["nullable"], is_primary=is_key, foreign_key=foreign_key,
                comment="" if comment is None else str(comment).replace("None", "").replace(",", "-"),
                max_length=getattr(type_, "length", None), precision=getattr(type_, "precision", None),
                scale=getattr(type_, "scale", None), default=None)
            record.default_wins = True  # a default set below replaces the id and date factories
            result.append(record)
            if is_key:
                key_names.append(name)
        if not key_names and result:
            head = result[0]
            head.is_primary = True
            head.comment = f"{head.comment} - {NO_KEY}" if head.comment else NO_KEY
        for record, column in zip(result, columns):  # what the database fills on insert
            if record.is_primary:
                continue
            default = column.get("default")
            if isinstance(default, str) and default and default.strip().upper() != "NULL":
                record.server_default = default
            elif column.get("autoincrement") is True or column.get("identity"):
                record.filled_by_database = True
            else:
                continue
            record.sa_import = (record.sa_import + "\n" if record.sa_import else "") + "import sqlalchemy as _sa"
        for key in key_names:
            parent = key.replace("_id", "_pid") if "_id" in key else None
            for column in result:
                if parent is not None and column.name == parent:
                    column.default = "-1"
                elif column.name == "sort_order":
                    column.default = "10"
        return result

    @staticmethod
    def get_sa_type(column_type, is_primary):
        sql_type = (column_type if isinstance(column_type, str) else str(column_type)).upper()
        if not is_primary and "NUMERIC" in sql_type:
            return "Numeric"
        return SA_TYPES.get(sql_type)

    def get_comment(self):
        if self.support_schema:
            return self.inspector.get_table_comment(self.table_or_view_name, self.schema_name)["text"]
        return ""

    @staticmethod
    def _get_file_name(table_or_view_name):
        if not isinstance(table_or_view_name, str):
            raise TypeError("table_or_view_name")
        return table_or_view_name

    def _get_class_name(self, table_or_view_name):
        if not isinstance(table_or_view_name, str):
            raise TypeError("table_or_view_name")
        return "".join(p.capitalize() for p in self._get_file_name(table_or_view_name).split("_"))

    def _get_import_datetime(self):
        names = []
        for c in self._columns:
            if c.type in ("datetime", "date", "time") and c.type not in names:
                names.append(c.type)
        if names and "datetime" not in names:
            names.append("datetime")
        return "from datetime import " + ", ".join(names) if names else ""

    def _get_import_decimal(self):
        return "from decimal import Decimal" if any(c.type == "Decimal" for c in self._columns) else ""

    @staticmethod
    def _related(fk):
        return bool(fk) and getattr(fk, "referred_schema", None) is None

    def _get_import_type(self):
        names = []
        for c in self._columns:
            if c.nullable and "Optional" not in names:
                names.append("Optional")
            if self._related(c.foreign_key) and c.foreign_key.referred_class != self.class_name \
                    and "TYPE_CHECKING" not in names:
                names.append("TYPE_CHECKING")
        if any(p.constrained_class != self.class_name for p in self.parent_columns) and "TYPE_CHECKING" not in names:
            names.append("TYPE_CHECKING")
        return "from typing import " + ", ".join(names) if names else ""

    def get_import_varnolt_core(self):
        return "from varnolt_core import get_primary_id, BaseResponse"

    def _get_entity_imports(self):
        result = [line for line in (self._get_import_datetime(), self._get_import_decimal(), self._get_import_type())
                  if line]
        if result:
            result.append("")
        sqlalchemy_line = self._get_import_sqlalchemy()
        if sqlalchemy_line:
            result += [sqlalchemy_line, ""]
        model_line = self.get_import_sqlmodel()
        if model_line:
            result.append(model_line)
        result.append(self.get_import_varnolt_core())
        for line in (self._get_import_foreign_key(), self._get_foreign_key()):
            if line:
                result.append(line)
        return result

    def _get_table_args(self):
        self.init_file.schema_name = self.schema_name
        if not self.comment:
            return '{"schema": get_table_schema()}'
        text = str(self.comment).replace("\\", "\\\\").replace('"', '\\"').replace("\r", "\\r").replace("\n", "\\n")
        return '{"schema": get_table_schema(), "comment": "' + text + '"}'

    def _get_import_foreign_key(self):
        names = ["RegistryModel", "get_table_schema"]
        if any(c.foreign_key for c in self._columns):
            names.append("get_foreign_schema")
        return "from ... import " + ", ".join(names)

    def _get_foreign_key(self):
        header = "\nif TYPE_CHECKING:"
        entries = [header] if any(self._related(c.foreign_key) for c in self._columns) else []
        for c in self._columns:
            fk = c.foreign_key
            if self._related(fk) and fk.referred_class != self.class_name:
                line = f"    from .{fk.referred_name} import {fk.referred_class}"
                if line not in entries:
                    entries.append(line)
        if self.parent_columns:
            if header not in entries:
                entries.append(header)
            for p in self.parent_columns:
                if p.constrained_class != self.class_name:
                    line = f"    from .{p.constrained_name} import {p.constrained_class}"
                    if line not in entries:
                        entries.append(line)
        return "\n".join(entries) if len(entries) > 1 else ""

    def get_import_sqlmodel(self):
        names = ["SQLModel", "Field"]
        if any(self._related(c.foreign_key) for c in self._columns) or self.parent_columns:
            names.append("Relationship")
        return "from varnolt_core import " + ", ".join(names)

    def _get_import_sqlalchemy(self):
        names = []
        for c in self._columns:
            if c.sa_type:
                name = "Numeric" if "Numeric" in c.sa_type else c.sa_type
                if name not in names:
                    names.append(name)
        return "from sqlalchemy import " + ", ".join(names) if names else ""

    def _add_child_columns(self, foreign_key):
        self.child_columns.append(foreign_key)

    def _get_parent_columns(self, parent_foreign_keys):
        if not self._columns:
            return []
        matches = []
        for entry in parent_foreign_keys:
            referred_column = entry["referred_columns"][0]
            if entry["referred_table"] == self.table_or_view_name and self._other_schema(entry) is None:
                matches.append((entry, referred_column))
        counts = {}
        for entry, _ in matches:
            counts[entry["table_name"]] = counts.get(entry["table_name"], 0) + 1
        result = []
        for column in self._columns:
            for entry, referred_column in matches:
                if column.name != referred_column:
                    continue
                constrained = entry["table_name"]
                referred_table = entry["referred_table"]
                result.append(MetaForeignColumn(
                    schema_name=self.schema_name, constrained_table=constrained,
                    constrained_class=self._get_class_name(constrained),
                    constrained_column=entry["constrained_columns"][0],
                    constrained_name=self._get_file_name(constrained), referred_table=referred_table,
                    referred_class=self._get_class_name(referred_table), referred_column=referred_column,
                    referred_name=self._get_file_name(referred_table), alias_index=entry["alias_index"],
                    multiple_paths=counts[constrained] > 1))
        return result

    def _get_child_foreign_keys(self, parent_foreign_keys):
        return [copy.copy(e) for e in parent_foreign_keys if e["table_name"] == self.table_or_view_name]
