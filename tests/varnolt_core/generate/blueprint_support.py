"""Helpers of the generator tests: the schema's foreign-key list and blueprint construction."""

from __future__ import annotations

PG_URL = "postgresql+psycopg://postgres@127.0.0.1:5432/test"
MARIA_URL = "mysql+pymysql://root@127.0.0.1:3306/{database}"


def foreign_key_entries(inspector, schema=None):
    """The schema's foreign-key list as the source emitter hands it to the blueprints:
    a copy of every inspector record plus "table_name", numbered per (table, first
    referred column) group."""
    entries = []
    for table in inspector.get_table_names(schema):
        for record in inspector.get_foreign_keys(table, schema):
            entry = dict(record)
            entry["table_name"] = table
            entry["alias_index"] = ""
            entries.append(entry)
    for i, entry in enumerate(entries):
        if entry["alias_index"]:
            continue
        key = (entry["table_name"], entry["referred_columns"][0])
        n = 1
        for later in entries[i + 1:]:
            if (later["table_name"], later["referred_columns"][0]) == key:
                n += 1
                later["alias_index"] = str(n)
        if n > 1:
            entry["alias_index"] = "1"
    return entries


def build(cls, inspector, name, schema=None, default_schema="main", support_schema=False, entries=None):
    return cls(inspector=inspector, table_or_view_name=name, schema_name=schema,
               default_schema_name=default_schema, support_schema=support_schema,
               parent_foreign_keys=foreign_key_entries(inspector, schema) if entries is None else entries)
