"""Await and call overhead of native callables against their pure-Python peers.

    PYTHONPATH=src python benchmarks/bench_interop.py      (development build)
    python benchmarks/bench_interop.py                     (installed package)

Prints the best-of-N time per operation and the ratio native / Python (goal: await <= 1.5x,
call <= 1.3x).
"""
import asyncio
import time

from varnolt_core._testing import interop_probe as probe

N = 200_000
REPEAT = 7


async def py_trivial():
    return None


def py_noop(x):
    return x


async def await_loop(fn, n):
    t0 = time.perf_counter()
    for _ in range(n):
        await fn()
    return time.perf_counter() - t0


def call_loop(fn, n):
    t0 = time.perf_counter()
    for i in range(n):
        fn(i)
    return time.perf_counter() - t0


def best(run):
    return min(run() for _ in range(REPEAT))


def main():
    loop = asyncio.new_event_loop()
    try:
        native_await = best(lambda: loop.run_until_complete(await_loop(probe.trivial, N)))
        python_await = best(lambda: loop.run_until_complete(await_loop(py_trivial, N)))
    finally:
        loop.close()
    native_call = best(lambda: call_loop(probe.noop, N))
    python_call = best(lambda: call_loop(py_noop, N))
    rows = [
        ("await trivial coroutine", native_await, python_await),
        ("call function-like callable", native_call, python_call),
    ]
    print(f"{'operation':32} {'native ns':>10} {'python ns':>10} {'ratio':>7}")
    for name, native, python in rows:
        print(f"{name:32} {native / N * 1e9:10.1f} {python / N * 1e9:10.1f} {native / python:7.2f}x")


if __name__ == "__main__":
    main()
