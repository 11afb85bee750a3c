"""The one timing harness of the benchmark scripts.

Every case times our callable against its peer (the best plain Python for the same work)
in the same process:

- warm-up: each side runs once (or `warmup` times) before anything is timed;
- interleaved: the samples alternate between the two sides (ours, peer, peer, ours, ...),
  so a burst of load on the machine falls on both alike;
- min and median of `repeat` samples per side, each sample the mean of `number` calls,
  with the garbage collector paused during a sample (as timeit does);
- one direction everywhere: speed-up = peer time / our time (above 1: we are faster),
  taken from the minima (the median ratio is printed beside it);
- peak memory (tracemalloc) of one call per side when asked, printed as ours / peer;
- an optional third side, a floor (the least work a native loop can do for the same
  result), printed as our time / floor time.

Scripts build their rows with `compare` / `compare_async` and print them with `report`.
When `VARNOLT_BENCH_OUT` names a file, `report` also appends the rows to it as JSON lines;
`benchmarks/run` uses that to print one table for every script.

`temp_project(source)` makes the temporary project root a script's configuration lives in
(copied from the repository) and removes it when the process ends.
"""
from __future__ import annotations

import asyncio
import atexit
import gc
import json
import os
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Callable, Optional

REPO = Path(__file__).resolve().parents[1]
QUICK = "--quick" in sys.argv or os.environ.get("VARNOLT_BENCH_QUICK") == "1"


def temp_project(source: str = "tests/config") -> Path:
    """A temporary project root holding a copy of `source` (relative to the repository) as
    its configuration folder, named in the environment the package reads. Removed at exit.
    Must run before the first import of a module that loads the configuration."""
    root = Path(tempfile.mkdtemp(prefix="varnolt-bench-"))
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    if source:
        shutil.copytree(REPO / source, root / "config")
    os.environ["VARNOLT_ROOT"] = str(root)
    os.environ["VARNOLT_CONFIG_DIR"] = str(root / "config")
    return root


def pg_database(prefix: str = "vx_bench"):
    """A PostgreSQL database of its own on the local server, dropped afterwards."""
    from varnolt_core._testing.scratch_database import scratch_pg_database

    return scratch_pg_database(prefix)


def temp_folder(prefix: str = "varnolt-bench-") -> Path:
    """A temporary folder removed at exit."""
    folder = Path(tempfile.mkdtemp(prefix=prefix))
    atexit.register(shutil.rmtree, folder, ignore_errors=True)
    return folder


@dataclass
class Row:
    script: str
    case: str
    ours: Optional[float] = None  # seconds per call, minimum
    peer: Optional[float] = None
    ours_median: Optional[float] = None
    peer_median: Optional[float] = None
    speedup: Optional[float] = None  # peer / ours, from the minima
    speedup_median: Optional[float] = None  # median of the per-round ratios
    memory: Optional[float] = None  # peak ours / peak peer
    floor: Optional[float] = None  # seconds per call of the floor, minimum
    over_floor: Optional[float] = None  # ours / floor
    note: str = ""
    extra: dict = field(default_factory=dict)


def _script() -> str:
    return Path(sys.argv[0]).stem.removeprefix("bench_")


def _sample(fn: Callable[[], object], number: int) -> float:
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    try:
        start = time.perf_counter()
        for _ in range(number):
            fn()
        return (time.perf_counter() - start) / number
    finally:
        if enabled:
            gc.enable()


def peak_memory(fn: Callable[[], object]) -> int:
    """Peak bytes allocated during one call (tracemalloc), the result kept until measured."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
        del result
    finally:
        tracemalloc.stop()
    return peak


def interleave(sides, repeat, warmup, sample):
    """Runs `sample(side)` for every side, `warmup` times untimed, then `repeat` rounds whose
    order reverses every other round (ABBA); returns the samples of each side."""
    for _ in range(warmup):
        for run in sides:
            sample(run)
    times = [[] for _ in sides]
    order = list(range(len(sides)))
    for r in range(repeat):
        for i in (order if r % 2 == 0 else order[::-1]):
            times[i].append(sample(sides[i]))
    return times


def row_from(case, times, memory=None, note="", has_floor=False) -> Row:
    """The row of samples taken by `interleave`: ours, peer (and the floor), seconds each."""
    ours, peer = times[0], times[1]
    row = Row(_script(), case, ours=min(ours), peer=min(peer), ours_median=statistics.median(ours),
              peer_median=statistics.median(peer), note=note)
    row.speedup = row.peer / row.ours
    row.speedup_median = statistics.median(p / o for o, p in zip(ours, peer))
    row.memory = memory
    if has_floor:
        row.floor = min(times[2])
        row.over_floor = row.ours / row.floor
    return row


def compare(case: str, ours: Callable[[], object], peer: Callable[[], object], *, number: int = 1,
            repeat: int = 7, warmup: int = 1, memory: bool = False, floor: Optional[Callable[[], object]] = None,
            note: str = "") -> Row:
    """Times ours against peer (and the floor), interleaved; see the module text."""
    if QUICK:
        repeat = max(3, repeat // 2)
    sides = [ours, peer] + ([floor] if floor else [])
    times = interleave(sides, repeat, warmup, lambda fn: _sample(fn, number))
    mem = peak_memory(ours) / max(1, peak_memory(peer)) if memory else None
    return row_from(case, times, mem, note, floor is not None)


def compare_async(case: str, ours, peer, *, number: int = 1000, repeat: int = 7, warmup: int = 1,
                  note: str = "", loop: Optional[asyncio.AbstractEventLoop] = None, floor=None) -> Row:
    """compare for coroutine functions: each sample awaits `number` calls in one task."""
    if QUICK:
        repeat = max(3, repeat // 2)
    own_loop = loop is None
    loop = loop or asyncio.new_event_loop()

    async def many(fn):
        gc.collect()
        enabled = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter()
            for _ in range(number):
                await fn()
            return (time.perf_counter() - start) / number
        finally:
            if enabled:
                gc.enable()

    try:
        sides = [ours, peer] + ([floor] if floor else [])
        times = interleave(sides, repeat, warmup, lambda fn: loop.run_until_complete(many(fn)))
    finally:
        if own_loop:
            loop.close()
    return row_from(case, times, None, note, floor is not None)


def per(row: Row, n: int) -> Row:
    """The row with every time divided by `n` (e.g. per table when a call builds n tables)."""
    for name in ("ours", "peer", "ours_median", "peer_median", "floor"):
        value = getattr(row, name)
        if value is not None:
            setattr(row, name, value / n)
    return row


def skipped(case: str, note: str) -> Row:
    return Row(_script(), case, note=note)


def _fmt_time(t: Optional[float]) -> str:
    if t is None:
        return "-"
    if t >= 1e-3:
        return f"{t * 1e3:.2f} ms"
    if t >= 1e-6:
        return f"{t * 1e6:.2f} us"
    return f"{t * 1e9:.0f} ns"


def table(rows, with_script: bool = False) -> str:
    head = (["script"] if with_script else []) + ["case", "ours", "peer", "speed-up", "(median)", "mem",
                                                  "floor", "ours/floor", "note"]
    lines = []
    for r in rows:
        cells = ([r.script] if with_script else []) + [
            r.case, _fmt_time(r.ours), _fmt_time(r.peer),
            f"{r.speedup:.2f}x" if r.speedup else "-",
            f"{r.speedup_median:.2f}x" if r.speedup_median else "-",
            f"{r.memory:.2f}x" if r.memory is not None else "-",
            _fmt_time(r.floor), f"{r.over_floor:.2f}x" if r.over_floor else "-", r.note,
        ]
        lines.append(cells)
    widths = [max(len(h), *(len(c[i]) for c in lines)) if lines else len(h) for i, h in enumerate(head)]
    left = {0, 1} if with_script else {0}
    out = []
    for cells in [head] + lines:
        out.append("  ".join(c.ljust(w) if i in left or i == len(head) - 1 else c.rjust(w)
                             for i, (c, w) in enumerate(zip(cells, widths))).rstrip())
    return "\n".join(out)


def report(rows) -> None:
    """Prints the rows of one script; appends them to $VARNOLT_BENCH_OUT when set."""
    rows = list(rows)
    print(table(rows))
    sys.stdout.flush()
    out = os.environ.get("VARNOLT_BENCH_OUT")
    if out:
        with open(out, "a", encoding="utf-8") as f:
            for r in rows:
                f.write(json.dumps(asdict(r), ensure_ascii=False) + "\n")


def load(path) -> list:
    with open(path, encoding="utf-8") as f:
        return [Row(**json.loads(line)) for line in f if line.strip()]
