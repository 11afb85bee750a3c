"""Native coroutines and async generators under asyncio."""
import asyncio
import collections.abc
import contextlib
import inspect

import pytest
from sqlalchemy import text
from sqlalchemy.ext.asyncio import AsyncSession, create_async_engine

from varnolt_core._testing import interop_probe as probe


def test_recognised_as_coroutine_and_async_generator_functions():
    assert inspect.iscoroutinefunction(probe.add_later)
    assert asyncio.iscoroutinefunction(probe.add_later)
    assert inspect.isasyncgenfunction(probe.count)
    assert not inspect.iscoroutinefunction(probe.noop)
    assert not inspect.isasyncgenfunction(probe.add_later)
    coro = probe.add_later(1, 2)
    assert isinstance(coro, collections.abc.Coroutine)
    assert asyncio.iscoroutine(coro)
    coro.close()
    assert isinstance(probe.count(1), collections.abc.AsyncGenerator)


def test_run_gather_task():
    async def main():
        task = asyncio.create_task(probe.add_later(20, 22))
        many = await asyncio.gather(*(probe.add_later(i, 1) for i in range(50)))
        return await task, many

    one, many = asyncio.run(main())
    assert one == 42
    assert many == list(range(1, 51))


def test_wait_for_timeout_cancels_into_cpp_catch():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.await_logged(asyncio.sleep(5), log), 0.01)

    asyncio.run(main())
    assert isinstance(log[0][1], asyncio.CancelledError)
    assert log[1] == "after"  # the body awaited again after its handler, then re-raised


def test_cancellation_propagates_to_the_caller():
    log = []

    async def main():
        task = asyncio.create_task(probe.await_logged(asyncio.sleep(5), log))
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task

    task = asyncio.run(main())
    assert task.cancelled()
    assert log[0][0] == "caught"


def test_python_exception_keeps_type_and_identity():
    log = []
    raised = KeyError("k")

    async def fail():
        await asyncio.sleep(0)
        raise raised

    async def main():
        with pytest.raises(KeyError) as info:
            await probe.await_logged(fail(), log)
        return info.value

    assert asyncio.run(main()) is raised
    assert log[0] == ("caught", raised)


def test_values_pass_through_including_tuples():
    async def give():
        return (1, 2)

    assert asyncio.run(probe.await_value(give())) == (1, 2)
    assert asyncio.run(probe.await_value(probe.add_later(1, 1))) == 2


def test_await_of_non_awaitable_raises_in_body():
    with pytest.raises(TypeError, match="can't be used in 'await' expression"):
        asyncio.run(probe.await_value(3))


def test_unawaited_coroutine_warns():
    with pytest.warns(RuntimeWarning, match="coroutine 'add_later' was never awaited"):
        probe.add_later(1, 2)
        import gc

        gc.collect()


def test_async_generator_iteration_and_protocol():
    async def main():
        items = [x async for x in probe.count(3)]
        gen = probe.count(5)
        first = await gen.__anext__()
        second = await gen.asend(None)
        await gen.aclose()
        with pytest.raises(StopAsyncIteration):
            await gen.__anext__()
        return items, first, second

    assert asyncio.run(main()) == ([0, 1, 2], 0, 1)


@pytest.mark.parametrize("form", ["one", "three"])
def test_async_generator_athrow_forms(form):
    log = []

    async def main():
        gen = probe.provide(object, log)
        await gen.__anext__()
        exc = ValueError("in")
        args = (exc,) if form == "one" else (ValueError, exc, None)
        with pytest.raises(ValueError) as info:
            await gen.athrow(*args)
        return exc, info.value

    exc, seen = asyncio.run(main())
    assert seen is exc
    assert log == ["open", ("thrown", exc), "close"]


def test_async_generator_under_asynccontextmanager():
    log = []
    cm = contextlib.asynccontextmanager(probe.provide)

    async def main():
        async with cm(dict, log) as value:
            assert value == {}
        with pytest.raises(LookupError):
            async with cm(dict, log):
                raise LookupError("body")

    asyncio.run(main())
    assert log[:3] == ["open", "close", "open"]
    assert isinstance(log[3][1], LookupError)
    assert log[4] == "close"


def test_abandoned_async_generator_is_closed_by_the_loop():
    log = []

    async def main():
        gen = probe.provide(dict, log)
        await gen.__anext__()
        del gen  # the loop's finalizer hook schedules aclose()
        await asyncio.sleep(0)
        await asyncio.sleep(0)

    asyncio.run(main())
    assert log[0] == "open"
    assert log[-1] == "close"


def test_async_session_on_aiosqlite_driven_from_cpp(tmp_path):
    async def main():
        engine = create_async_engine(f"sqlite+aiosqlite:///{tmp_path / 'probe.db'}")
        async with engine.begin() as conn:
            await conn.execute(text("CREATE TABLE t (x INTEGER)"))
        async with AsyncSession(engine) as session:
            count = await probe.use_session(session, "INSERT INTO t VALUES (1), (2)", "SELECT COUNT(*) FROM t")
        async with AsyncSession(engine) as session:
            stored = (await session.execute(text("SELECT SUM(x) FROM t"))).scalar_one()
        await engine.dispose()
        return count, stored

    assert asyncio.run(main()) == (2, 3)
