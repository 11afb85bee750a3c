"""Brings the tables of a model metadata into a data source, without touching existing ones.

Used by the development-mode start-up: missing schemas and tables are created; a table
that exists is never dropped, altered or emptied, and when its columns differ from the
model a warning names the difference. A view of the database counts as existing like a
table. ``exclusive`` serialises start-up work of several server processes on one data
source.

A model that maps a view is marked in its table ``info`` (the generated view models carry
the mark; hand-written ones add it the same way)::

    class OrderSummary(RegistryModel, table=True):
        __tablename__ = "v_order_summary"
        __table_args__ = {"info": {"is_view": True}}

No table is ever created for a marked model: the view belongs to the database, and while it
is missing a warning names it.
"""

from __future__ import annotations

import asyncio
import contextlib
import fcntl
import os
import zlib
from typing import AsyncIterator

from sqlalchemy import MetaData, inspect, text
from sqlalchemy.schema import BLANK_SCHEMA, CreateSchema

# Key of the cross-process start-up lock (advisory lock id / lock name).
_LOCK_NAME = "varnolt_core.startup"
_LOCK_KEY = zlib.crc32(_LOCK_NAME.encode("ascii"))

# Key of the table ``info`` entry that marks the model of a view.
VIEW_MARK = "is_view"


def _engine(engine_name: str):
    from varnolt_core.engine.sql_engine import SqlEngine

    return SqlEngine().get_async_engine(engine_name)


def _logging():
    from varnolt_core.logger.logging_ import logging

    return logging


class DatabaseChecker:
    """Creates what a metadata describes and the database lacks; never drops or alters."""

    @classmethod
    async def metadata_to_database(cls, metadata: MetaData, engine_name: str) -> MetaData:
        """Creates the missing schemas and tables of ``metadata`` in the data source
        ``engine_name`` and returns ``metadata`` itself.

        SQLite has no schemas: there the tables are created without one, whatever schema
        (an empty text included) the metadata gives them. Existing tables and views are
        compared by column names only and left as they are; a view model is never created.
        """
        engine = _engine(engine_name)
        async with engine.begin() as connection:
            await connection.run_sync(cls._sync_check, metadata, engine_name)
        return metadata

    @classmethod
    def _sync_check(cls, connection, metadata: MetaData, engine_name: str) -> None:
        logging = _logging()
        has_schemas = connection.dialect.name != "sqlite"
        inspector = inspect(connection)

        def schema_of(table):
            return table.schema if has_schemas and table.schema else None

        existing: dict = {}

        def tables_in(schema):
            if schema not in existing:
                names = {*inspector.get_table_names(schema=schema), *inspector.get_view_names(schema=schema)}
                if connection.dialect.name == "postgresql":
                    names.update(inspector.get_materialized_view_names(schema=schema))
                existing[schema] = names
            return existing[schema]

        known_schemas = None
        missing, present = [], []
        for table in metadata.sorted_tables:
            schema = schema_of(table)
            is_view = table.info.get(VIEW_MARK)
            if schema is not None and not is_view:
                if known_schemas is None:
                    known_schemas = set(inspector.get_schema_names())
                if schema not in known_schemas:
                    logging.debug(f"创建 schema: {schema} ({engine_name})")
                    connection.execute(CreateSchema(schema))
                    known_schemas.add(schema)
                    existing[schema] = set()
            qualified = f"{schema}.{table.name}" if schema else table.name
            if table.name in tables_in(schema):
                present.append((table, schema, qualified))
            elif is_view:
                logging.warning(f"视图 {qualified} ({engine_name}) 在数据库中不存在，不为视图模型创建数据表")
            else:
                missing.append(table)

        if missing:
            target = metadata
            if any(schema_of(table) != table.schema for table in missing):
                # The tables are created from a copy without the schemas this dialect lacks;
                # the caller's metadata keeps its own.
                target = MetaData()
                for table in metadata.tables.values():
                    table.to_metadata(
                        target,
                        schema=schema_of(table),
                        referred_schema_fn=lambda _t, _s, _c, referred: referred if has_schemas and referred else BLANK_SCHEMA,
                    )
                names = {(schema_of(table), table.name) for table in missing}
                missing = [table for table in target.sorted_tables if (table.schema, table.name) in names]
            for table in missing:
                logging.debug(f"创建数据表: {table.name} ({engine_name})")
            target.create_all(connection, tables=missing, checkfirst=False)

        # compared once the missing tables exist: a view over one of them is readable only then
        for table, schema, qualified in present:
            in_database = [column["name"] for column in inspector.get_columns(table.name, schema=schema)]
            in_model = [column.name for column in table.columns]
            absent = [name for name in in_model if name not in in_database]
            surplus = [name for name in in_database if name not in in_model]
            if absent or surplus:
                logging.warning(
                    f"数据表 {qualified} ({engine_name}) 与模型的字段不一致，保持原样未修改: "
                    f"数据库缺少 {absent}，模型未定义 {surplus}"
                )

    @classmethod
    async def missing_tables(cls, metadata: MetaData, engine_name: str) -> list[str]:
        """The tables of ``metadata`` that the data source ``engine_name`` lacks, qualified by
        their schema where the database has schemas, in dependency order; creates nothing.
        A view model is not counted: the view belongs to the database."""
        engine = _engine(engine_name)
        async with engine.connect() as connection:
            return await connection.run_sync(cls._sync_missing, metadata)

    @classmethod
    def _sync_missing(cls, connection, metadata: MetaData) -> list[str]:
        has_schemas = connection.dialect.name != "sqlite"
        inspector = inspect(connection)
        existing: dict = {}
        missing = []
        for table in metadata.sorted_tables:
            if table.info.get(VIEW_MARK):
                continue
            schema = table.schema if has_schemas and table.schema else None
            if schema not in existing:
                try:
                    existing[schema] = {*inspector.get_table_names(schema=schema),
                                        *inspector.get_view_names(schema=schema)}
                except Exception:
                    if schema is None:
                        raise
                    existing[schema] = set()  # the schema itself is missing
            if table.name not in existing[schema]:
                missing.append(f"{schema}.{table.name}" if schema else table.name)
        return missing

    @classmethod
    @contextlib.asynccontextmanager
    async def exclusive(cls, engine_name: str) -> AsyncIterator[None]:
        """Holds a lock shared by every process that uses the data source ``engine_name``.

        PostgreSQL: a session advisory lock; MySQL/MariaDB: a named lock; SQLite: an
        exclusive file lock beside the database file (nothing for an in-memory
        database). Waits as long as another process holds it.
        """
        engine = _engine(engine_name)
        dialect = engine.dialect.name
        if dialect == "postgresql":
            async with engine.connect() as connection:
                await connection.execute(text("SELECT pg_advisory_lock(:key)"), {"key": _LOCK_KEY})
                await connection.commit()
                try:
                    yield
                finally:
                    await connection.execute(text("SELECT pg_advisory_unlock(:key)"), {"key": _LOCK_KEY})
                    await connection.commit()
        elif dialect in ("mysql", "mariadb"):
            async with engine.connect() as connection:
                await connection.execute(text("SELECT GET_LOCK(:name, -1)"), {"name": _LOCK_NAME})
                try:
                    yield
                finally:
                    await connection.execute(text("SELECT RELEASE_LOCK(:name)"), {"name": _LOCK_NAME})
        elif dialect == "sqlite" and engine.url.database not in (None, "", ":memory:") and not str(
            engine.url.database
        ).startswith("file:"):
            fd = os.open(f"{engine.url.database}.lock", os.O_RDWR | os.O_CREAT, 0o644)
            try:
                # polled without blocking, so waiting never holds a thread and a
                # cancelled wait leaves nothing behind
                while True:
                    try:
                        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        break
                    except BlockingIOError:
                        await asyncio.sleep(0.05)
                try:
                    yield
                finally:
                    fcntl.flock(fd, fcntl.LOCK_UN)
            finally:
                os.close(fd)
        else:
            yield
