"""Every value a row holds is read: a value its column's type can't read (one another program
stored) is read as the database holds it, by both engines of a data source, whatever the type:
its text as a StoredText, a byte string as its bytes. What the type reads is read as before,
and an engine made elsewhere keeps SQLAlchemy's own reading."""

from engine_scenario import PG_ASYNC_URL, PG_URL, run, sqlite_entry, write_config

TYPES = """
import asyncio, datetime as dt
import sqlalchemy as sa
from varnolt_core.engine.sql_engine import SqlEngine

class Shouting(sa.types.TypeDecorator):  # a type of an application's own whose reading fails
    impl = sa.String
    cache_ok = True

    def process_result_value(self, value, dialect):
        if value == "bad":
            raise ValueError("not for shouting")
        return value.upper()

def shown(value):
    # what was read: its type's name and its text
    return [type(value).__name__, value.hex() if isinstance(value, bytes) else str(value)]

def read(engine_name, table):
    # the rows as both engines of the source read them, each [column: shown]
    statement = sa.select(table).order_by(table.c.id)
    with registry.get_engine(engine_name).connect() as conn:
        sync = [[shown(v) for v in row] for row in conn.execute(statement)]

    async def read_async():
        engine = registry.get_async_engine(engine_name)
        async with engine.connect() as conn:
            read = [[shown(v) for v in row] for row in await conn.execute(statement)]
        await engine.dispose()  # its connections belong to this event loop
        return read

    return sync, asyncio.run(read_async())

registry = SqlEngine()
"""

# column: (type, a value the type reads, what is read of it, a value it can't, what is read of that)
SQLITE_CASES = {
    "day": ("sa.Date", "'2030-05-05'", ["date", "2030-05-05"], "'2030-05-05 10:00:00'",
            ["StoredText", "2030-05-05 10:00:00"]),
    "at": ("sa.DateTime", "'2030-05-05 10:00:00.5'", ["datetime", "2030-05-05 10:00:00.500000"], "17",
           ["StoredText", "17"]),
    # an offset: the server's local time of that instant (TZ=Asia/Shanghai, +08:00)
    "offset": ("sa.DateTime", "'2030-05-05T12:00:00+02:00'", ["datetime", "2030-05-05 18:00:00"], "2.5",
               ["StoredText", "2.5"]),
    "zoned": ("sa.DateTime(timezone=True)", "'2030-05-05T12:00:00+02:00'", ["datetime", "2030-05-05 12:00:00+02:00"],
              "'noon'", ["StoredText", "noon"]),
    "t": ("sa.Time", "'10:11'", ["time", "10:11:00"], "'25:00'", ["StoredText", "25:00"]),
    "stamp": ("sa.TIMESTAMP", "'2030-05-05 10:00:00'", ["datetime", "2030-05-05 10:00:00"], "'0000-00-00 00:00:00'",
              ["StoredText", "0000-00-00 00:00:00"]),
    "amount": ("sa.Numeric(10, 2)", "1.5", ["Decimal", "1.50"], "'abc'", ["StoredText", "abc"]),
    "flag": ("sa.Boolean", "1", ["bool", "True"], "'yes'", ["StoredText", "yes"]),
    "doc": ("sa.JSON", "'{\"k\": [1, 2.5]}'", ["dict", "{'k': [1, Decimal('2.5')]}"], "'not json'",
            ["StoredText", "not json"]),
    "kind": ("sa.Enum('a', 'b')", "'a'", ["str", "a"], "'c'", ["StoredText", "c"]),
    "uid": ("sa.Uuid", "'000000000000000000000000000000ff'", ["UUID", "00000000-0000-0000-0000-0000000000ff"],
            "'nope'", ["StoredText", "nope"]),
    "span": ("sa.Interval", "'1970-01-01 00:00:05'", ["timedelta", "0:00:05"], "'never'", ["StoredText", "never"]),
    "own": ("Shouting", "'x'", ["str", "X"], "'bad'", ["StoredText", "bad"]),
    # a byte string: also text (its UTF-8 bytes) and a number (its text's) another program stored
    "data": ("sa.LargeBinary", "X'00FF80'", ["bytes", "00ff80"], "'hé'", ["bytes", "68c3a9"]),
    "blob": ("sa.LargeBinary", "''", ["bytes", ""], "17", ["bytes", "3137"]),
    # a byte string in a column of another type: its bytes
    "bytes_in_day": ("sa.Date", "NULL", ["NoneType", "None"], "X'01'", ["bytes", "01"]),
}


def test_sqlite_values_a_type_cannot_read_are_read_as_stored(root):
    write_config(root, database=[sqlite_entry("main", root / "main.db")])
    columns = ", ".join(f"sa.Column({name!r}, {kind})" for name, (kind, *_) in SQLITE_CASES.items())
    rows = [f"INSERT INTO t VALUES ({i}, {', '.join(case[at] for case in SQLITE_CASES.values())})"
            for i, at in ((1, 1), (2, 3))]
    result = run(root, TYPES + f"""
meta = sa.MetaData()
t = sa.Table("t", meta, sa.Column("id", sa.Integer, primary_key=True), {columns})
meta.create_all(registry.get_engine("main"))
with registry.get_engine("main").begin() as conn:
    for statement in {rows!r}:
        conn.exec_driver_sql(statement)
sync, async_ = read("main", t)
emit(sync=sync, same=sync == async_)
# an engine made elsewhere reads as SQLAlchemy does
elsewhere = sa.create_engine(f"sqlite:///{{registry.get_engine('main').url.database}}")
try:
    with elsewhere.connect() as conn:
        conn.execute(sa.select(t)).all()
except Exception as e:
    emit(elsewhere=type(e).__name__)
registry.close()
""", env={"TZ": "Asia/Shanghai"}).check()
    sync = result.data["sync"]
    assert result.data["same"] is True
    for at, (name, case) in enumerate(SQLITE_CASES.items(), start=1):
        assert [sync[0][at], sync[1][at]] == [case[2], case[4]], name
    assert result.data["elsewhere"] in ("ValueError", "TypeError")


def test_postgresql_labels_values_and_times_a_model_lacks_are_read_as_stored(root, pg_database):
    write_config(root, database=[{"name": "pg", "url": PG_URL.format(db=pg_database),
                                  "async_url": PG_ASYNC_URL.format(db=pg_database)}])
    result = run(root, TYPES + """
with registry.get_engine("pg").begin() as conn:
    conn.exec_driver_sql("CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')")
    conn.exec_driver_sql("CREATE TABLE t (id INTEGER PRIMARY KEY, feeling mood, n NUMERIC, own TEXT)")
    conn.exec_driver_sql("INSERT INTO t VALUES (1, 'ok', 1.5, 'x'), (2, 'happy', 'NaN', 'bad')")
meta = sa.MetaData()
# the model knows two labels of three (the type gained one since)
t = sa.Table("t", meta, sa.Column("id", sa.Integer, primary_key=True),
             sa.Column("feeling", sa.Enum("sad", "ok", name="mood", create_type=False)),
             sa.Column("n", sa.Numeric), sa.Column("own", Shouting))
sync, async_ = read("pg", t)
emit(sync=sync, same=sync == async_)

# 24:00, a time of day PostgreSQL holds and Python's time can't: read (by the asynchronous
# engine, the service's) as PostgreSQL's text of it; times written through it as given
with registry.get_engine("pg").begin() as conn:
    conn.exec_driver_sql("CREATE TABLE w (id INTEGER PRIMARY KEY, t TIME, ttz TIMETZ)")
    conn.exec_driver_sql("INSERT INTO w VALUES (0, '08:00', '08:00:00+00:00:30'), (1, '10:11:12.5', '23:00+05:30'), "
                         "(2, '24:00', '24:00-02:30'), (3, '00:00', '00:00:00+00')")
w = sa.Table("w", sa.MetaData(), sa.Column("id", sa.Integer, primary_key=True), sa.Column("t", sa.Time),
             sa.Column("ttz", sa.Time(timezone=True)))

async def times():
    async with registry.get_async_engine("pg").begin() as conn:
        read = [[shown(v) for v in row] for row in await conn.execute(sa.select(w).order_by(w.c.id))]
        zone = dt.timezone(-dt.timedelta(hours=3, minutes=15))
        await conn.execute(w.insert(), [{"id": 4, "t": dt.time(23, 59, 59, 999999), "ttz": dt.time(1, 2, 3, 4, zone)},
                                        {"id": 5, "t": dt.time(0, 0), "ttz": dt.time(12, 0, tzinfo=dt.timezone.utc)},
                                        {"id": 7, "t": dt.time(8), "ttz": dt.time(8, tzinfo=dt.timezone(dt.timedelta(seconds=-30)))}])
        try:
            await conn.execute(w.insert(), [{"id": 6, "ttz": dt.time(1, 2)}])
        except Exception as e:
            refused = type(e).__name__
        return read, refused

read_times, refused = asyncio.run(times())
with registry.get_engine("pg").connect() as conn:
    written = [list(r) for r in conn.exec_driver_sql("SELECT id, t::text, ttz::text FROM w WHERE id > 3 ORDER BY id")]
emit(times=read_times, written=written, refused=refused)
registry.close()
""").check()
    assert result.data["same"] is True
    assert result.data["times"] == [
        # a zone's seconds are kept (a PostgreSQL zone may have them)
        [["int", "0"], ["time", "08:00:00"], ["time", "08:00:00+00:00:30"]],
        [["int", "1"], ["time", "10:11:12.500000"], ["time", "23:00:00+05:30"]],
        [["int", "2"], ["StoredText", "24:00:00"], ["StoredText", "24:00:00-02:30"]],
        [["int", "3"], ["time", "00:00:00"], ["time", "00:00:00+00:00"]],
    ]
    assert result.data["written"] == [[4, "23:59:59.999999", "01:02:03.000004-03:15"], [5, "00:00:00", "12:00:00+00"],
                                     [7, "08:00:00", "08:00:00-00:00:30"]]
    assert result.data["refused"] == "DataError"  # a timetz needs an offset, as asyncpg asks
    assert result.data["sync"] == [
        [["int", "1"], ["str", "ok"], ["Decimal", "1.5"], ["str", "X"]],
        # a NaN is a decimal the drivers read: answered by the answers' own rule
        [["int", "2"], ["StoredText", "happy"], ["Decimal", "NaN"], ["StoredText", "bad"]],
    ]
