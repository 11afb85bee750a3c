"""The one harness of the leak tests: drive a hot path many times and measure how much
memory stays behind.

    from leak_check import measure, repeat, sanitized

    grown = measure(lambda: repeat(step, 50_000), warm=lambda: repeat(step, 1_000))
    assert grown.heap < 64 * 1024
    if not sanitized():
        assert grown.rss_kb < 16 * 1024

``warm`` runs first, untraced (caches, free lists, interned names, the event loop's
machinery); then ``work`` runs with tracemalloc on. ``heap`` is what the Python heap kept
(bytes, after a full collection), ``rss_kb`` how much the peak resident size of the process
rose (kB). Under the sanitizers the resident size says nothing (ASan's quarantine holds
freed memory).
"""

from __future__ import annotations

import gc
import os
import resource
import tracemalloc
from dataclasses import dataclass
from typing import Callable, Optional


@dataclass(frozen=True)
class Growth:
    heap: int    # bytes of traced Python heap still held after `work`
    rss_kb: int  # rise of the peak resident set size, kB


def rss_kb() -> int:
    """Peak resident set size of this process, kB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def sanitized() -> bool:
    """True in the sanitizer run (scripts/sanitize-test)."""
    return bool(os.environ.get("VARNOLT_SANITIZED"))


def repeat(step: Callable[[], object], times: int) -> None:
    for _ in range(times):
        step()


def measure(work: Callable[[], object], warm: Optional[Callable[[], object]] = None) -> Growth:
    """Runs ``warm`` (untraced), then ``work`` under tracemalloc; returns what stayed."""
    if warm is not None:
        warm()
    gc.collect()
    tracemalloc.start()
    try:
        rss_before = rss_kb()
        heap_before = tracemalloc.get_traced_memory()[0]
        work()
        gc.collect()
        heap_after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    return Growth(heap=heap_after - heap_before, rss_kb=rss_kb() - rss_before)
