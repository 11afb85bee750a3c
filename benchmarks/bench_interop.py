"""Await and call overhead of native callables against their plain-Python peers.

    python benchmarks/bench_interop.py      (or: benchmarks/run interop)

Needs the test-only module varnolt_core._testing.interop_probe (a build with
VARNOLT_TEST_MODULES); without it the rows are reported as skipped.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

N = 100_000


async def py_trivial():
    """The least a coroutine function can be: returns None."""
    return None


def py_noop(x):
    """The least a function can be: returns its argument."""
    return x


def main():
    try:
        from varnolt_core._testing import interop_probe as probe
    except ImportError:
        harness.report([harness.skipped(case, "skipped: test modules not built (interop_probe)")
                        for case in ("await trivial coroutine", "call function-like callable")])
        return
    assert probe.noop(1) == py_noop(1)
    # Both callables are read the same way (a closure variable), so only the calls differ.
    ours_noop, peer_noop = probe.noop, py_noop
    rows = [
        harness.compare_async("await trivial coroutine", probe.trivial, py_trivial, number=N,
                              note="body is a single await"),
        harness.compare("call function-like callable", lambda: ours_noop(1), lambda: peer_noop(1), number=N,
                        note="one lambda around each side"),
    ]
    harness.report(rows)


if __name__ == "__main__":
    main()
