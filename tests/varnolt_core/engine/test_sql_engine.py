"""SQL engine registry: loading, lookups, masking, closing, the singleton convention."""

import uuid

from engine_scenario import PG_ASYNC_URL, PG_DSN, PG_URL, run, sqlite_entry, write_config

HEADER = "Ambervale:DEBUG  : 加载: .yaml - storage - database"
SEPARATOR = "Ambervale:DEBUG  : " + "-" * 60


def test_load_registers_enabled_entries_and_logs_each(root):
    write_config(root, database=[
        sqlite_entry("main", root / "main.db"),
        {**sqlite_entry("off", root / "off.db"), "enabled": False},
        {**sqlite_entry("none", root / "none.db"), "enabled": None},
        sqlite_entry("dup", root / "first.db"),
        sqlite_entry("dup", root / "second.db", echo=True),
    ])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        emit(same=[SqlEngine() is registry, SqlEngine(None) is registry, SqlEngine(name=None) is registry],
             async_names=list(registry._async_pools), names=list(registry._pools),
             dup_db=registry.get_engine("dup").url.database,
             dup_async_db=registry.get_async_engine("dup").url.database,
             schema=registry.support_schema("main"),
             kinds=[type(registry._async_pools["main"]).__name__, type(registry._pools["main"]).__name__])
    """).check()
    d = result.data
    assert d["same"] == [True, True, True]
    assert d["async_names"] == d["names"] == ["main", "dup"]
    assert d["dup_db"].endswith("second.db") and d["dup_async_db"].endswith("second.db")
    assert d["schema"] is False
    assert d["kinds"] == ["AsyncEngine", "Engine"]

    log = result.log
    assert log[:2] == [SEPARATOR, HEADER]
    assert log.count(HEADER) == 1
    assert "Ambervale:WARNING: [WARN] database 禁用 name: off 如需启用，请设置 enabled: true " in log
    assert "Ambervale:WARNING: [WARN] database 禁用 name: none 如需启用，请设置 enabled: true " in log
    main = log.index("Ambervale:DEBUG  : 数据源 载入 name: main  - 日志抑制")
    assert log[main - 1] == SEPARATOR
    assert log[main + 1] == f"Ambervale:DEBUG  : 异步请求 url: sqlite+aiosqlite:///{root / 'main.db'} "
    assert log[main + 2] == f"Ambervale:DEBUG  : 同步请求 url: sqlite:///{root / 'main.db'} "
    assert log[main + 3] == "Ambervale:DEBUG  : 请求参数 args: {} "
    assert "Ambervale:DEBUG  : 数据源 载入 name: dup  - 日志启用" in log


def test_constructor_shortcut_and_argument_checks(root):
    write_config(root, database=[sqlite_entry("main", root / "main.db")])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        try:
            SqlEngine(1)
        except TypeError as e:
            emit(type_error=str(e), created=SqlEngine._instance is not None)
        registry = SqlEngine()
        emit(
            async_default=SqlEngine("main") is registry.get_async_engine("main"),
            sync=[SqlEngine("main", async_engine=v) is registry.get_engine("main") for v in (False, 0, None)],
            async_truthy=SqlEngine("main", "yes") is registry.get_async_engine("main"),
        )
        # the shortcut goes through the instance's own lookups, also when they are replaced
        registry.get_async_engine = lambda name: "replaced async " + name
        registry.get_engine = lambda name: "replaced " + name
        emit(replaced=[SqlEngine("main"), SqlEngine("main", async_engine=False)])
        del registry.get_async_engine, registry.get_engine
        missing = {}
        for label, call in (("empty", lambda: SqlEngine("")), ("case", lambda: SqlEngine("Main")),
                            ("engine", lambda: registry.get_engine("nope")),
                            ("async", lambda: registry.get_async_engine("nope")),
                            ("schema", lambda: registry.support_schema("nope"))):
            try:
                call()
            except KeyError as e:
                missing[label] = e.args[0]
        emit(missing=missing)
        type_errors = []
        for call in (lambda: registry.get_engine(3), lambda: registry.get_async_engine(b"main"),
                     lambda: registry.support_schema(None)):
            try:
                call()
            except TypeError as e:
                type_errors.append(str(e))
        emit(type_errors=type_errors)
    """).check()
    d = result.data
    assert "name" in d["type_error"] and "int" in d["type_error"]
    assert d["created"] is False
    assert d["async_default"] is True and d["sync"] == [True, True, True] and d["async_truthy"] is True
    assert d["replaced"] == ["replaced async main", "replaced main"]
    assert d["missing"] == {"empty": "", "case": "Main", "engine": "nope", "async": "nope", "schema": "nope"}
    assert len(d["type_errors"]) == 3 and all("name" in text for text in d["type_errors"])


def test_empty_list_logs_header_only(root):
    write_config(root, database=[])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        try:
            SqlEngine("main")
        except KeyError as e:
            emit(key=e.args[0], pools=[SqlEngine()._pools, SqlEngine()._async_pools])
    """).check()
    assert result.data == {"key": "main", "pools": [{}, {}]}
    assert result.log == [SEPARATOR, HEADER]


def test_failed_load_keeps_partial_instance(root):
    write_config(root, database=[
        sqlite_entry("a", root / "a.db"),
        {"name": "b", "url": "sqlite:///b.db", "async_url": "nosuchdialect://x"},
        sqlite_entry("c", root / "c.db"),
    ])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        try:
            SqlEngine()
        except Exception as e:
            emit(error=type(e).__name__)
        first = SqlEngine._instance
        emit(again=SqlEngine() is first, async_names=list(first._async_pools), names=list(first._pools))
        try:
            SqlEngine("c")
        except KeyError as e:
            emit(missing=e.args[0])
    """).check()
    assert result.data["error"] == "NoSuchModuleError"
    assert result.data["again"] is True
    assert result.data["async_names"] == result.data["names"] == ["a"]
    assert result.data["missing"] == "c"
    assert result.log.count(HEADER) == 1

    write_config(root, database=[
        sqlite_entry("a", root / "a.db"),
        {"name": "d", "url": "sqlite+nosuchdriver:///d.db", "async_url": f"sqlite+aiosqlite:///{root}/d.db"},
    ])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        try:
            SqlEngine()
        except Exception as e:
            emit(error=type(e).__name__)
        emit(async_names=list(SqlEngine()._async_pools), names=list(SqlEngine()._pools))
    """).check()
    # only the synchronous engine of "d" failed: its asynchronous engine stays registered
    assert result.data == {"error": "NoSuchModuleError", "async_names": ["a", "d"], "names": ["a"]}


def test_eight_threads_one_instance_one_load(root):
    write_config(root, database=[sqlite_entry("main", root / "main.db")])
    result = run(root, """
        import threading, time
        from varnolt_core.engine.sql_engine import SqlEngine
        loads = []
        original = SqlEngine._load
        def slow_load(self):
            loads.append(threading.get_ident())
            time.sleep(0.3)
            original(self)
        SqlEngine._load = slow_load
        barrier = threading.Barrier(8)
        seen = []
        def construct():
            barrier.wait()
            seen.append(id(SqlEngine()))
        threads = [threading.Thread(target=construct) for _ in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        emit(distinct=len(set(seen)), count=len(seen), loads=len(loads),
             loaded=list(SqlEngine()._pools), lock=type(SqlEngine._lock).__module__)
    """).check()
    assert result.data == {"distinct": 1, "count": 8, "loads": 1, "loaded": ["main"], "lock": "_thread"}
    assert result.log.count(HEADER) == 1


def test_passwords_never_logged_but_used(root, pg_database):
    secret = "s3cr3t-" + uuid.uuid4().hex[:8]
    write_config(root, database=[
        {"name": "pg", "url": PG_URL.format(db=pg_database).replace("postgres@", f"postgres:{secret}@"),
         "async_url": PG_ASYNC_URL.format(db=pg_database).replace("postgres@", f"postgres:{secret}@"),
         "connect_args": {"password": secret, "user": "postgres"}},
        {"name": "pgq", "url": PG_URL.format(db=pg_database) + f"?password={secret}",
         "async_url": PG_ASYNC_URL.format(db=pg_database) + f"?password={secret}"},
    ])
    result = run(root, """
        from sqlalchemy import text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        values = []
        for name in ("pg", "pgq"):
            with registry.get_engine(name).connect() as conn:
                values.append(conn.execute(text("select 1")).scalar())
        async def main():
            async with registry.get_async_engine("pg").connect() as conn:
                values.append((await conn.execute(text("select 2"))).scalar())
            await registry.async_close()
        asyncio.run(main())
        registry.close()
        emit(values=values)
    """).check()
    assert result.data["values"] == [1, 1, 2]
    assert secret not in result.stderr and secret not in result.stdout
    log = result.log
    assert f"Ambervale:DEBUG  : 同步请求 url: postgresql+psycopg://postgres:***@127.0.0.1:5432/{pg_database} " in log
    assert "Ambervale:DEBUG  : 请求参数 args: {'password': '***', 'user': 'postgres'} " in log
    assert any("password=***" in line for line in log)


def test_close_and_async_close(root, pg_database):
    marker = f"vx_{uuid.uuid4().hex[:10]}"
    url, async_url = PG_URL.format(db=pg_database), PG_ASYNC_URL.format(db=pg_database)
    # the drivers name the connection differently; each entry is used with one engine only
    write_config(root, database=[
        {"name": "pg", "url": url, "async_url": async_url, "connect_args": {"application_name": marker}},
        {"name": "pga", "url": url, "async_url": async_url,
         "connect_args": {"server_settings": {"application_name": marker}}},
        sqlite_entry("lite", root / "lite.db"),
    ])
    result = run(root, f"""
        import psycopg
        from sqlalchemy import text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()

        def server_connections():
            with psycopg.connect("{PG_DSN}", autocommit=True) as c:
                return c.execute("select count(*) from pg_stat_activity where application_name = %s",
                                 ("{marker}",)).fetchone()[0]

        with registry.get_engine("pg").connect() as conn:
            conn.execute(text("select 1"))
        emit(before_close=server_connections(), schema=[registry.support_schema("pg"), registry.support_schema("lite")])
        registry.close()
        emit(after_close=server_connections(), names=list(registry._pools),
             async_after_close=list(registry._async_pools))
        registry.close()
        emit(second_close=True)

        async def main():
            engine = registry.get_async_engine("pga")
            async with engine.connect() as conn:
                await conn.execute(text("select 1"))
            emit(async_idle=engine.sync_engine.pool.checkedin(), async_server=server_connections())
            await registry.async_close()
            emit(async_after=list(registry._async_pools), async_disposed=engine.sync_engine.pool.checkedin(),
                 async_server_after=server_connections())
            again = registry.async_close()
            try:
                again.send(None)
            except StopIteration:
                emit(empty_returns_at_once=True)
            try:
                SqlEngine("pg")
            except KeyError as e:
                emit(key=e.args[0])
        asyncio.run(main())
        emit(still=SqlEngine() is registry)
    """).check()
    d = result.data
    assert d["before_close"] == 1 and d["after_close"] == 0
    assert d["schema"] == [True, False]
    assert d["names"] == [] and d["async_after_close"] == ["pg", "pga", "lite"]
    assert d["second_close"] is True
    assert d["async_idle"] == 1 and d["async_server"] == 1
    assert d["async_after"] == [] and d["async_disposed"] == 0 and d["async_server_after"] == 0
    assert d["empty_returns_at_once"] is True and d["key"] == "pg" and d["still"] is True


def test_destructor_logs_failing_close(root):
    write_config(root, database=[sqlite_entry("main", root / "main.db")])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        registry._pools["broken"] = object()
        emit(returned=registry.__del__())
        emit(kept=list(registry._pools))
        del registry._pools["broken"]  # the destructor at exit must not warn again
    """).check()
    warnings = [line for line in result.log if "SqlEngine.__del__" in line]
    assert warnings == ["Ambervale:WARNING: [WARN] SqlEngine.__del__ 同步资源关闭异常: "
                        "'object' object has no attribute 'dispose'"]
    assert result.data == {"returned": None, "kept": ["main", "broken"]}


def test_destructors_run_at_exit_with_their_globals(root):
    write_config(root, database=[sqlite_entry("main", root / "main.db")],
                 redis=[{"name": "r", "host": "127.0.0.1", "port": 6379, "db": 0, "kwargs": {}}],
                 disk=[{"name": "d", "path": "d"}])
    result = run(root, """
        from varnolt_core.engine.cache_engine import CacheEngine
        from varnolt_core.engine.file_store import FileStore
        from varnolt_core.engine.sql_engine import SqlEngine
        CacheEngine()._pools = None
        SqlEngine()._pools["broken"] = object()
        FileStore()
        print("-- exit --", file=sys.stderr, flush=True)
    """).check()
    at_exit = result.stderr.split("-- exit --")[1].strip().splitlines()
    assert sorted(at_exit) == [
        "Ambervale:WARNING: [WARN] CacheEngine.__del__ 清理异常: 'NoneType' object has no attribute 'values'",
        "Ambervale:WARNING: [WARN] SqlEngine.__del__ 同步资源关闭异常: 'object' object has no attribute 'dispose'",
    ]


def test_async_close_disposes_the_engines_concurrently(root):
    # Each fake engine's dispose() waits until every dispose() has started: disposing one
    # after the other would never get past the first and time out.
    write_config(root, database=[sqlite_entry("main", root / "main.db")])
    result = run(root, """
        import asyncio
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()

        async def main():
            started = []
            all_started = asyncio.Event()

            class Engine:
                def __init__(self, name):
                    self.name = name

                async def dispose(self):
                    started.append(self.name)
                    if len(started) == 3:
                        all_started.set()
                    await asyncio.wait_for(all_started.wait(), 2)

            await registry._async_pools["main"].dispose()
            registry._async_pools.clear()
            registry._async_pools.update({n: Engine(n) for n in ("a", "b", "c")})
            await registry.async_close()
            emit(started=started, left=dict(registry._async_pools))

        asyncio.run(main())
    """).check()
    assert sorted(result.data["started"]) == ["a", "b", "c"]
    assert result.data["left"] == {}


def test_pool_options_reach_both_engines_and_absent_keys_keep_defaults(root, pg_database):
    url, async_url = PG_URL.format(db=pg_database), PG_ASYNC_URL.format(db=pg_database)
    write_config(root, database=[
        {"name": "sized", "url": url, "async_url": async_url, "pool_size": 3, "max_overflow": 0,
         "pool_timeout": 7.5, "pool_recycle": 600, "pool_pre_ping": True},
        {"name": "plain", "url": url, "async_url": async_url},
        {**sqlite_entry("lite", root / "lite.db"), "pool_size": 2, "max_overflow": 1},
    ])
    result = run(root, """
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        def shape(engine):
            pool = engine.pool
            return [pool.size(), pool._max_overflow, pool._timeout, pool._recycle, pool._pre_ping]
        emit(**{name: [shape(registry.get_engine(name)), shape(registry.get_async_engine(name).sync_engine)]
                for name in ("sized", "plain", "lite")})
        registry.close()
    """).check()
    assert result.data["sized"] == [[3, 0, 7.5, 600, True]] * 2
    assert result.data["plain"] == [[5, 10, 30, -1, False]] * 2
    assert result.data["lite"] == [[2, 1, 30, -1, False]] * 2


def test_driver_arguments_of_each_engine_and_hidden_parameters(root, pg_database):
    marker = f"vx_{uuid.uuid4().hex[:10]}"
    write_config(root, database=[
        {"name": "pg", "url": PG_URL.format(db=pg_database), "async_url": PG_ASYNC_URL.format(db=pg_database),
         # psycopg and asyncpg take different arguments: each engine gets its own
         "connect_args": {"application_name": marker + "_sync", "connect_timeout": 5},
         "async_connect_args": {"server_settings": {"application_name": marker + "_async"}, "timeout": 5}},
        sqlite_entry("lite", root / "lite.db", connect_args={"timeout": 2}),
    ])
    result = run(root, """
        from sqlalchemy import text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        query = text("select current_setting('application_name')")
        with registry.get_engine("pg").connect() as conn:
            sync_name = conn.execute(query).scalar()
        async def main():
            async with registry.get_async_engine("pg").connect() as conn:
                return (await conn.execute(query)).scalar()
        async_name = asyncio.run(main())
        engines = [*registry._pools.values(), *(e.sync_engine for e in registry._async_pools.values())]
        emit(names=[sync_name, async_name], hidden=[e.hide_parameters for e in engines])
    """).check()
    assert result.data["names"] == [marker + "_sync", marker + "_async"]
    assert result.data["hidden"] == [True] * 4
    log = result.log
    assert "Ambervale:DEBUG  : 请求参数 args: {'timeout': 2} " in log
    assert any(line.startswith("Ambervale:DEBUG  : 异步请求参数 args: {'server_settings'") for line in log)
    assert log.count("Ambervale:DEBUG  : 异步请求参数 args: {'timeout': 2} ") == 0  # the same arguments: one line


def test_a_failed_connection_names_its_data_source(root):
    from support import free_port

    port = free_port()  # nothing listens there
    write_config(root, database=[
        {"name": "pg", "url": f"postgresql+psycopg://postgres:pw-hidden-1@127.0.0.1:{port}/x",
         "async_url": f"postgresql+asyncpg://postgres:pw-hidden-1@127.0.0.1:{port}/x"},
        sqlite_entry("lite", root / "missing" / "lite.db"),
    ])
    result = run(root, """
        from sqlalchemy import text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()

        def noted(exc):
            while exc is not None:
                if hasattr(exc, "data_source_failure"):
                    return [type(exc).__name__, exc.data_source_failure]
                exc = exc.__cause__
            return None

        async def connect(engine):
            async with engine.connect():
                pass

        seen = {}
        for name in ("pg", "lite"):
            try:
                registry.get_engine(name).connect()
            except Exception as exc:
                seen[name + " sync"] = [type(exc).__name__, noted(exc)]
            try:
                asyncio.run(connect(registry.get_async_engine(name)))
            except Exception as exc:
                seen[name + " async"] = [type(exc).__name__, noted(exc)]
        emit(seen=seen)
    """).check()
    seen = result.data["seen"]
    refused = f"数据源 pg (127.0.0.1:{port}) 无法连接: "
    assert seen["pg sync"][0] == "OperationalError"  # SQLAlchemy's, raised from the driver's
    assert seen["pg sync"][1][0] == "OperationalError" and seen["pg sync"][1][1].startswith(
        refused + "OperationalError: connection failed: ")
    assert seen["pg async"] == ["ConnectionRefusedError", [
        "ConnectionRefusedError", refused + f"ConnectionRefusedError: [Errno 111] Connect call failed ('127.0.0.1', {port})"]]
    missing = f"数据源 lite ({root / 'missing' / 'lite.db'}) 无法连接: OperationalError: unable to open database file"
    assert seen["lite sync"][1] == seen["lite async"][1] == ["OperationalError", missing]
    assert "pw-hidden-1" not in result.stdout


def test_an_application_connect_listener_runs_before_the_driver(root, pg_database):
    # The engines note a failed connection without answering do_connect themselves: a
    # listener the application adds (its hook for a rotated password or token) still runs,
    # and what it puts into cparams reaches the driver; a failure after it is still named.
    from support import free_port

    port = free_port()  # nothing listens there
    write_config(root, database=[
        {"name": "pg", "url": PG_URL.format(db=pg_database), "async_url": PG_ASYNC_URL.format(db=pg_database)},
        {"name": "down", "url": f"postgresql+psycopg://postgres@127.0.0.1:{port}/x",
         "async_url": f"postgresql+asyncpg://postgres@127.0.0.1:{port}/x"},
    ])
    result = run(root, """
        from sqlalchemy import event, text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        calls = []

        def rotate(dialect, connection_record, cargs, cparams):
            calls.append(dialect.driver)
            if dialect.driver == "asyncpg":
                cparams["server_settings"] = {"application_name": "rotated_async"}
            else:
                cparams["application_name"] = "rotated_sync"

        for name in ("pg", "down"):
            event.listen(registry.get_engine(name), "do_connect", rotate)
            event.listen(registry.get_async_engine(name).sync_engine, "do_connect", rotate)

        query = text("select current_setting('application_name')")
        with registry.get_engine("pg").connect() as conn:
            sync_name = conn.execute(query).scalar()

        async def async_name():
            async with registry.get_async_engine("pg").connect() as conn:
                return (await conn.execute(query)).scalar()

        async def connect_down():
            async with registry.get_async_engine("down").connect():
                pass

        names = [sync_name, asyncio.run(async_name())]
        failures = []
        try:
            registry.get_engine("down").connect()
        except Exception as exc:
            failures.append(getattr(exc.__cause__, "data_source_failure", None))
        try:
            asyncio.run(connect_down())
        except Exception as exc:
            failures.append(getattr(exc, "data_source_failure", None))
        emit(names=names, calls=calls, failures=failures)
    """).check()
    assert result.data["names"] == ["rotated_sync", "rotated_async"]
    assert result.data["calls"] == ["psycopg", "asyncpg", "psycopg", "asyncpg"]
    refused = f"数据源 down (127.0.0.1:{port}) 无法连接: "
    sync_line, async_line = result.data["failures"]
    assert sync_line.startswith(refused + "OperationalError: connection failed: ")
    assert async_line == refused + f"ConnectionRefusedError: [Errno 111] Connect call failed ('127.0.0.1', {port})"


def test_many_connections_opened_at_once(root, pg_database):
    # each new connection runs the engine's connect listener inside a greenlet that switches
    # away while the driver connects: many at once interleave those calls
    write_config(root, database=[
        sqlite_entry("lite", root / "lite.db", pool_size=20, max_overflow=0),
        {"name": "pg", "url": PG_URL.format(db=pg_database), "async_url": PG_ASYNC_URL.format(db=pg_database),
         "pool_size": 20, "max_overflow": 0},
    ])
    result = run(root, """
        from sqlalchemy import text
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()

        async def one(engine, n):
            async with engine.connect() as conn:
                return (await conn.execute(text(f"select {n}"))).scalar()

        async def main():
            return {name: sum(await asyncio.gather(*(one(registry.get_async_engine(name), n) for n in range(20))))
                    for name in ("lite", "pg")}
        emit(sums=asyncio.run(main()))
    """).check()
    assert result.data["sums"] == {"lite": 190, "pg": 190}


def test_sqlite_connections_enforce_foreign_keys(root, pg_database):
    # SQLite leaves declared foreign keys unenforced unless each connection asks: both engines
    # of a SQLite source ask, so a key naming no row is refused as on the other databases
    write_config(root, database=[sqlite_entry("main", root / "main.db"),
                                 {"name": "pg", "url": PG_URL.format(db=pg_database),
                                  "async_url": PG_ASYNC_URL.format(db=pg_database)}])
    result = run(root, """
        import asyncio
        import sqlalchemy as sa
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        with registry.get_engine("main").begin() as conn:
            conn.exec_driver_sql("CREATE TABLE p (id INTEGER PRIMARY KEY)")
            conn.exec_driver_sql("CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p(id))")

        def refused(insert):
            try:
                insert()
            except sa.exc.IntegrityError as e:
                return e.orig.sqlite_errorname
            return None

        def sync_insert():
            with registry.get_engine("main").begin() as conn:
                conn.exec_driver_sql("INSERT INTO c (id, p_id) VALUES (1, 99)")

        async def async_insert():
            async with registry.get_async_engine("main").begin() as conn:
                await conn.exec_driver_sql("INSERT INTO c (id, p_id) VALUES (2, 99)")

        emit(sync=refused(sync_insert), async_=refused(lambda: asyncio.run(async_insert())))
        with registry.get_engine("main").connect() as conn:
            emit(stored=conn.exec_driver_sql("SELECT count(*) FROM c").scalar())
        # a PostgreSQL source gets no SQLite listener (its connections would refuse the pragma)
        with registry.get_engine("pg").connect() as conn:
            emit(pg=conn.exec_driver_sql("SELECT 1").scalar())
        registry.close()
    """).check()
    assert result.data == {"sync": "SQLITE_CONSTRAINT_FOREIGNKEY", "async_": "SQLITE_CONSTRAINT_FOREIGNKEY",
                           "stored": 0, "pg": 1}


def test_sqlite_engines_write_date_times_as_such_databases_hold_them(root, pg_database):
    # "YYYY-MM-DD HH:MM:SS", with the fraction only when there is one, through both engines
    # of a SQLite source (generic DateTime and SQLite's own DATETIME alike); each reads back
    # as the value written. A PostgreSQL source and an engine made elsewhere are left alone.
    write_config(root, database=[sqlite_entry("main", root / "main.db"),
                                 {"name": "pg", "url": PG_URL.format(db=pg_database),
                                  "async_url": PG_ASYNC_URL.format(db=pg_database)}])
    result = run(root, """
        import asyncio, datetime as dt
        import sqlalchemy as sa
        from sqlalchemy.dialects import sqlite
        from varnolt_core.engine.sql_engine import SqlEngine
        registry = SqlEngine()
        meta = sa.MetaData()
        t = sa.Table("t", meta, sa.Column("id", sa.Integer, primary_key=True), sa.Column("at", sa.DateTime),
                     sa.Column("own", sqlite.DATETIME), sa.Column("aware", sa.DateTime(timezone=True)),
                     sa.Column("cut", sqlite.DATETIME(truncate_microseconds=True)))
        values = [dt.datetime(2021, 1, 1), dt.datetime(2021, 1, 1, 8, 30, 5, 120000),
                  dt.datetime(999, 12, 31, 23, 59, 59, 1)]
        rows = [{"id": i, "at": v, "own": v, "aware": v.replace(tzinfo=dt.timezone.utc), "cut": v}
                for i, v in enumerate(values)]
        meta.create_all(registry.get_engine("main"))
        with registry.get_engine("main").begin() as conn:
            conn.execute(t.insert(), rows[:2])

        async def write_async():
            async with registry.get_async_engine("main").begin() as conn:
                await conn.execute(t.insert(), rows[2:])

        asyncio.run(write_async())
        with registry.get_engine("main").connect() as conn:
            emit(stored=[list(r) for r in conn.exec_driver_sql("SELECT at, own, aware, cut FROM t ORDER BY id")],
                 read=[r.at == v and r.own == v for r, v in zip(conn.execute(sa.select(t).order_by(t.c.id)), values)])
        elsewhere = sa.create_engine(f"sqlite:///{registry.get_engine('main').url.database}")
        with elsewhere.begin() as conn:
            conn.execute(t.insert(), [{"id": 9, "at": values[0]}])
            emit(elsewhere=conn.exec_driver_sql("SELECT at FROM t WHERE id = 9").scalar())
        meta.create_all(registry.get_engine("pg"))
        with registry.get_engine("pg").begin() as conn:
            conn.execute(t.insert(), rows[:1])
            emit(pg=conn.execute(sa.select(t.c.at)).scalar() == values[0])
        registry.close()
    """).check()
    assert result.data == {
        "stored": [["2021-01-01 00:00:00", "2021-01-01 00:00:00", "2021-01-01 00:00:00", "2021-01-01 00:00:00"],
                   ["2021-01-01 08:30:05.120000", "2021-01-01 08:30:05.120000", "2021-01-01 08:30:05.120000",
                    "2021-01-01 08:30:05"],
                   ["0999-12-31 23:59:59.000001", "0999-12-31 23:59:59.000001", "0999-12-31 23:59:59.000001",
                    "0999-12-31 23:59:59"]],
        "read": [True, True, True],
        "elsewhere": "2021-01-01 00:00:00.000000",
        "pg": True,
    }
