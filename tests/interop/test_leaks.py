"""Hot paths of the interop library run 100k times with flat memory."""
import asyncio

from leak_check import measure, sanitized
from varnolt_core._testing import interop_probe as probe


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
    grown = measure(
        lambda: asyncio.run(churn(14_000)),  # ~100k native awaits, generator runs and cancellations
        warm=lambda: asyncio.run(churn(2_000)),  # caches, free lists and the loop machinery
    )
    assert grown.heap < 256 * 1024, f"python heap grew by {grown.heap} bytes"
    if not sanitized():
        assert grown.rss_kb < 16 * 1024, f"RSS grew by {grown.rss_kb} kB"
