"""Hot paths of the interop library run 100k times with flat memory."""
import asyncio
import gc
import os
import resource
import tracemalloc

from varnolt_core._testing import interop_probe as probe


def rss_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


async def churn(rounds):
    log = []
    for i in range(rounds):
        await probe.add_later(i, 1)  # one real suspension through the loop
        await probe.await_value(probe.trivial())
        async for _ in probe.count(2):
            pass
        gen = probe.provide(dict, log)
        await gen.__anext__()
        await gen.aclose()
        task = asyncio.ensure_future(probe.await_logged(asyncio.sleep(1), log))
        await asyncio.sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        try:
            probe.typed("a", True, {}, [])
        except TypeError:
            pass
        log.clear()


def test_100k_mixed_operations_keep_memory_flat():
    asyncio.run(churn(2_000))  # warm caches, free lists and the loop machinery
    gc.collect()
    tracemalloc.start()
    before_rss = rss_kb()
    before, _ = tracemalloc.get_traced_memory()
    asyncio.run(churn(14_000))  # ~100k native awaits, generator runs and cancellations
    gc.collect()
    after, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    grown_rss = rss_kb() - before_rss
    assert after - before < 256 * 1024, f"python heap grew by {after - before} bytes"
    if not os.environ.get("VARNOLT_SANITIZED"):  # ASan's quarantine holds freed memory
        assert grown_rss < 16 * 1024, f"RSS grew by {grown_rss} kB"
