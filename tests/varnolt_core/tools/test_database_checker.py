"""DatabaseChecker: creates what is missing, never drops or alters, on SQLite and PostgreSQL."""

import pytest

from engine_scenario import MARIA_ASYNC_URL, MARIA_URL, maria_database  # noqa: F401  (fixture)
from service_scenario import pg_database, pg_entry, run, sqlite_entry, write_config

MODELS = """
from sqlalchemy import Column, ForeignKey, Integer, MetaData, String, Table
from varnolt_core.tools.database_checker import DatabaseChecker
from varnolt_core.engine.sql_engine import SqlEngine

def build(schema, extra_column=False):
    if schema == "":
        # as the policy engine leaves its table on SQLite: the schema cleared after the fact
        metadata = build(None, extra_column)
        for table in metadata.tables.values():
            table.schema = ""
        return metadata
    metadata = MetaData()
    Table("parent", metadata, Column("id", Integer, primary_key=True), Column("name", String(20)),
          schema=schema)
    columns = [Column("id", Integer, primary_key=True),
               Column("parent_id", Integer, ForeignKey((schema + "." if schema else "") + "parent.id"))]
    if extra_column:
        columns.append(Column("added", String(10)))
    Table("child", metadata, *columns, schema=schema)
    return metadata

async def check(metadata):
    result = await DatabaseChecker.metadata_to_database(metadata, "Data")
    assert result is metadata
    return result

def tables(schema):
    from sqlalchemy import inspect
    return sorted(inspect(SqlEngine().get_engine("Data")).get_table_names(schema=schema))
"""


def scenario(tmp_path, database_entry, code):
    write_config(tmp_path, database=[sqlite_entry("Auth", tmp_path / "auth.db"), database_entry])
    return run(tmp_path, MODELS + code).check()


RESTART = """
from sqlalchemy import text
schema = {schema!r}
async def main():
    await check(build(schema))
    engine = SqlEngine().get_async_engine("Data")
    prefix = schema + "." if {named} else ""
    async with engine.begin() as c:
        await c.execute(text(f"INSERT INTO {{prefix}}parent (id, name) VALUES (1, 'kept')"))
    await check(build(schema))                     # second start: nothing created again
    await check(build(schema, extra_column=True))  # model grew a column: warned, not altered
    async with engine.connect() as c:
        rows = (await c.execute(text(f"SELECT id, name FROM {{prefix}}parent"))).all()
        from sqlalchemy import inspect
        cols = await c.run_sync(lambda s: [x["name"] for x in inspect(s).get_columns("child", schema=schema if {named} else None)])
    emit(rows=[list(r) for r in rows], cols=cols, tables=tables(schema if {named} else None))
    await SqlEngine().async_close()
asyncio.run(main())
"""


@pytest.mark.parametrize("schema", [None, "", "ignored_on_sqlite"])
def test_sqlite_creates_missing_keeps_rows_and_warns(tmp_path, schema):
    result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"),
                      RESTART.format(schema=schema, named=False))
    assert result.data["rows"] == [[1, "kept"]]
    assert result.data["tables"] == ["child", "parent"]
    assert result.data["cols"] == ["id", "parent_id"]
    creates = [line for line in result.log if line.startswith("创建数据表")]
    assert creates == ["创建数据表: parent (Data)", "创建数据表: child (Data)"]
    warnings = [line for line in result.log if "与模型的字段不一致" in line]
    assert len(warnings) == 1 and "child" in warnings[0] and "['added']" in warnings[0]


@pytest.mark.parametrize("schema", [None, "s"])
def test_postgresql_creates_schema_and_tables_once(tmp_path, schema):
    with pg_database() as db:
        schema_name = f"{schema}_{db[-8:]}" if schema else None
        result = scenario(tmp_path, pg_entry("Data", db),
                          RESTART.format(schema=schema_name, named=bool(schema_name)))
    assert result.data["rows"] == [[1, "kept"]]
    assert result.data["tables"] == ["child", "parent"]
    assert result.data["cols"] == ["id", "parent_id"]
    assert sum(line.startswith("创建数据表") for line in result.log) == 2
    assert sum("与模型的字段不一致" in line for line in result.log) == 1


def test_surplus_database_column_is_named_and_kept(tmp_path):
    result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"), """
from sqlalchemy import text
async def main():
    engine = SqlEngine().get_async_engine("Data")
    async with engine.begin() as c:
        await c.execute(text("CREATE TABLE parent (id INTEGER PRIMARY KEY, name VARCHAR(20), legacy TEXT)"))
        await c.execute(text("INSERT INTO parent VALUES (7, 'old', 'x')"))
    await check(build(None))
    async with engine.connect() as c:
        emit(rows=[list(r) for r in (await c.execute(text("SELECT * FROM parent"))).all()])
    emit(tables=tables(None))
    await SqlEngine().async_close()
asyncio.run(main())
""")
    assert result.data == {"rows": [[7, "old", "x"]], "tables": ["child", "parent"]}
    [warning] = [line for line in result.log if "与模型的字段不一致" in line]
    assert "parent" in warning and "['legacy']" in warning and "[]" in warning


def test_unknown_data_source_fails_with_key_error(tmp_path):
    result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"), """
try:
    asyncio.run(DatabaseChecker.metadata_to_database(build(None), "Nope"))
except KeyError as exc:
    emit(error=str(exc))
""")
    assert result.data["error"] == "'Nope'"


EXCLUSIVE = """
import time
from varnolt_core.tools.database_checker import DatabaseChecker
from varnolt_core.engine.sql_engine import SqlEngine
spans = []
async def hold(label):
    async with DatabaseChecker.exclusive("Data"):
        start = time.monotonic()
        await asyncio.sleep(0.3)
        spans.append((label, start, time.monotonic()))
async def main():
    await asyncio.gather(hold("a"), hold("b"), hold("c"))
    await SqlEngine().async_close()
asyncio.run(main())
spans.sort(key=lambda s: s[1])
emit(overlaps=[later[1] < earlier[2] for earlier, later in zip(spans, spans[1:])], count=len(spans))
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql"])
def test_exclusive_lets_one_holder_in_at_a_time(tmp_path, backend):
    if backend == "sqlite":
        result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"), EXCLUSIVE)
    else:
        with pg_database() as db:
            result = scenario(tmp_path, pg_entry("Data", db), EXCLUSIVE)
    assert result.data == {"overlaps": [False, False], "count": 3}


VIEWS = """
from sqlalchemy import Column, Integer, MetaData, String, Table, inspect, text
from varnolt_core.tools.database_checker import DatabaseChecker
from varnolt_core.engine.sql_engine import SqlEngine

schema = {schema!r}
prefix = schema + "." if schema else ""

def build():
    metadata = MetaData()
    view = {{"info": {{"is_view": True}}}}
    Table("item", metadata, Column("id", Integer, primary_key=True), Column("name", String(20)), schema=schema)
    Table("v_item", metadata, Column("id", Integer, primary_key=True), Column("name", String(20)),
          schema=schema, **view)
    Table("v_absent", metadata, Column("id", Integer, primary_key=True), schema=schema, **view)
    # a model without the mark whose name the database holds as a view
    Table("v_plain", metadata, Column("id", Integer, primary_key=True), Column("extra", Integer), schema=schema)
    return metadata

async def main():
    engine = SqlEngine().get_async_engine("Data")
    async with engine.begin() as c:
        if schema:
            await c.execute(text(f'CREATE SCHEMA "{{schema}}"'))
        await c.execute(text(f"CREATE VIEW {{prefix}}v_item AS SELECT 1 AS id, 'kept' AS name"))
        await c.execute(text(f"CREATE VIEW {{prefix}}v_plain AS SELECT 2 AS id"))
    for _ in range(2):
        await DatabaseChecker.metadata_to_database(build(), "Data")
    async with engine.connect() as c:
        names = await c.run_sync(lambda s: (sorted(inspect(s).get_table_names(schema=schema)),
                                            sorted(inspect(s).get_view_names(schema=schema))))
        rows = (await c.execute(text(f"SELECT id, name FROM {{prefix}}v_item"))).all()
    emit(tables=names[0], views=names[1], rows=[list(r) for r in rows])
    await SqlEngine().async_close()
asyncio.run(main())
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgresql", "mariadb"])
def test_views_count_as_existing_and_view_models_are_never_created(tmp_path, request, backend):
    if backend == "sqlite":
        result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"), VIEWS.format(schema=None))
    elif backend == "postgresql":
        with pg_database() as db:
            result = scenario(tmp_path, pg_entry("Data", db), VIEWS.format(schema=f"s_{db[-8:]}"))
    else:
        db = request.getfixturevalue("maria_database")
        entry = {"name": "Data", "url": MARIA_URL.format(db=db), "async_url": MARIA_ASYNC_URL.format(db=db)}
        result = scenario(tmp_path, entry, VIEWS.format(schema=None))
    assert result.data == {"tables": ["item"], "views": ["v_item", "v_plain"], "rows": [[1, "kept"]]}
    assert [line for line in result.log if line.startswith("创建数据表")] == ["创建数据表: item (Data)"]
    missing = [line for line in result.log if line.startswith("视图 ")]
    assert len(missing) == 2 and all("v_absent" in line and "不存在" in line for line in missing)
    differs = [line for line in result.log if "与模型的字段不一致" in line]
    assert len(differs) == 2 and all("v_plain" in line and "['extra']" in line for line in differs)


MISSING = """
from sqlalchemy import text
schema = {schema!r}
async def main():
    metadata = build(schema)
    from sqlalchemy import Column, Integer, Table
    Table("v_parent", metadata, Column("id", Integer, primary_key=True), schema=schema, info={{"is_view": True}})
    before = await DatabaseChecker.missing_tables(metadata, "Data")
    engine = SqlEngine().get_async_engine("Data")
    prefix = schema + "." if schema else ""
    async with engine.begin() as c:
        if schema:
            await c.execute(text(f"CREATE SCHEMA {{schema}}"))
        await c.execute(text(f"CREATE TABLE {{prefix}}parent (id INTEGER PRIMARY KEY, name VARCHAR(20))"))
    partly = await DatabaseChecker.missing_tables(metadata, "Data")
    emit(before=before, partly=partly, tables=tables(schema))
    await SqlEngine().async_close()
asyncio.run(main())
"""


@pytest.mark.parametrize("backend, schema", [("sqlite", None), ("postgresql", None), ("postgresql", "s")])
def test_missing_tables_names_them_and_creates_nothing(tmp_path, backend, schema):
    # what production's start-up reports: the tables a metadata needs that the database
    # lacks (a view model is not counted), also in a schema the database lacks altogether
    if backend == "sqlite":
        result = scenario(tmp_path, sqlite_entry("Data", tmp_path / "data.db"), MISSING.format(schema=schema))
    else:
        with pg_database() as db:
            schema = f"{schema}_{db[-8:]}" if schema else None
            result = scenario(tmp_path, pg_entry("Data", db), MISSING.format(schema=schema))
    prefix = f"{schema}." if schema else ""
    assert result.data["before"] == [f"{prefix}parent", f"{prefix}child"]
    assert result.data["partly"] == [f"{prefix}child"]
    assert result.data["tables"] == ["parent"]
    assert not any(line.startswith("创建") for line in result.log)
