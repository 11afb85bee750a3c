"""Fuzzing of every native module: no input crashes or hangs the interpreter, and no value
under a credential key reaches a log line or the configuration dump.

Every public operation of each module in ``fuzz_targets.TARGETS`` (module functions,
classes, and each class's own methods, classmethods and staticmethods, underscored ones
included) is called with Hypothesis-drawn arguments: random nested data, wrong types,
100,000-level and self-containing structures, huge texts, lone surrogates, objects whose
dunders raise, and the module's domain objects; coroutines are awaited, async
generators drained, results and errors rendered. Raising is fine; a crash, a hang or a
leaked secret is not.

Each module runs in a child process of its own (``fuzz_child.py``) with the shared test
configuration and Python's debug allocator (a freed object is overwritten, so a native
read after free crashes instead of passing unseen), so that a crash is reported as a failure of that module's test instead of
ending the run; the children of the selected modules run side by side, one per core.

Adding a native module: add one line ``Target("varnolt_core.<package>.<module>")`` to
``TARGETS`` in ``fuzz_targets.py`` (with ``database=True`` when it reaches a database or
Redis; see that file for domain objects, instances and skips).
``test_every_native_module_has_a_target`` fails until the line is there.

Environment:
- ``VARNOLT_FUZZ_EXAMPLES``: examples per operation (default 60); e.g. 2000 for a long run.
- ``VARNOLT_FUZZ_SEED``: a seed for other examples than the default, fixed ones.
- ``VARNOLT_FUZZ_TIMEOUT``: seconds a module's child may take (default grows with the
  examples); ``FUZZ_CALL_TIMEOUT``: seconds one call may take (default 30).
The sanitizer run takes the part without databases: ``-m "not database"``.
"""

from __future__ import annotations

import concurrent.futures
import os
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import pytest

import varnolt_core
from fuzz_targets import BY_MODULE, TARGETS
from support import run_snippet

EXAMPLES = int(os.environ.get("VARNOLT_FUZZ_EXAMPLES", "60"))
GROUP_TIMEOUT = float(os.environ.get("VARNOLT_FUZZ_TIMEOUT", str(300 + 12 * EXAMPLES)))
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


@dataclass
class Outcome:
    returncode: object  # int, or "timeout"
    stdout: str
    stderr: str

    def lines(self, prefix: str) -> list[str]:
        return [line for line in self.stdout.splitlines() if line.startswith(prefix)]

    def problem(self) -> str | None:
        """What went wrong, or None."""
        last_op = (self.lines("@@op ") or ["@@op (none)"])[-1][5:]
        if self.returncode == "timeout":
            return f"hang: no end after {GROUP_TIMEOUT:.0f} s, in {last_op}"
        if isinstance(self.returncode, int) and self.returncode < 0:
            return f"crash: signal {-self.returncode} in {last_op}"
        if any(mark in self.stderr for mark in SANITIZER_MARKS):
            return f"sanitizer report in {last_op}"
        if "Timeout (" in self.stderr and "Thread 0x" in self.stderr:
            return f"hang: a call of {last_op} did not return"
        if self.lines("@@leak "):
            return "leak: " + self.lines("@@leak ")[0][7:]
        if self.returncode != 0 or not self.lines("@@done "):
            return f"failure (status {self.returncode}) in {last_op}"
        return None

    def report(self) -> str:
        return f"{self.problem()}\n--- stdout (end) ---\n{self.stdout[-3000:]}\n--- stderr (end) ---\n{self.stderr[-6000:]}"


def run_child(module: str, examples: int = EXAMPLES, only: str | None = None, env=None,
              timeout: float = GROUP_TIMEOUT) -> Outcome:
    with tempfile.TemporaryDirectory(prefix="varnolt-fuzz-") as root:
        code = f"import fuzz_child; fuzz_child.main({module!r}, {examples}, {only!r})"
        if "PYTHONMALLOC" not in os.environ:  # the sanitizer run sets its own
            # freed memory is filled, so reading a freed object crashes instead of passing
            env = {"PYTHONMALLOC": "debug", **(env or {})}
        try:
            proc = run_snippet(code, tmp_path=Path(root), timeout=timeout, env=env)
        except subprocess.TimeoutExpired as expired:
            def text(data):
                return data.decode("utf-8", "replace") if isinstance(data, bytes) else (data or "")
            return Outcome("timeout", text(expired.stdout), text(expired.stderr))
        return Outcome(proc.returncode, proc.stdout, proc.stderr)


# --- the children of the selected modules run side by side ---------------------------------

@pytest.fixture(scope="session")
def fuzz_outcomes(request):
    """Module name -> future Outcome, started for every selected module at first use."""
    selected = [item.callspec.params["module"] for item in request.session.items
                if item.originalname == "test_module_survives_fuzzing"]
    workers = max(1, min(len(selected), os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        yield {module: pool.submit(run_child, module) for module in selected}


@pytest.mark.parametrize(
    "module",
    [pytest.param(t.module, id=t.module.removeprefix("varnolt_core."),
                  marks=[pytest.mark.database] if t.database else []) for t in TARGETS],
)
def test_module_survives_fuzzing(module, fuzz_outcomes):
    outcome = fuzz_outcomes[module].result()
    assert outcome.problem() is None, outcome.report()
    # the operations were found (a module of values only says so in its entry)
    assert bool(outcome.lines("@@ran ")) == BY_MODULE[module].has_operations, outcome.report()


def native_modules() -> set[str]:
    package = Path(varnolt_core.__file__).parent
    found = set()
    for path in package.rglob("*.so"):
        relative = path.relative_to(package.parent)
        found.add(".".join(relative.parts[:-1] + (relative.name.split(".")[0],)))
    return found


def test_every_native_module_has_a_target():
    modules = native_modules()
    missing = sorted(modules - set(BY_MODULE))
    assert not missing, "add a line Target(\"<module>\") to tests/fuzz/fuzz_targets.py for: " + ", ".join(missing)
    stale = sorted(t.module for t in TARGETS if t.module not in modules and "._testing." not in t.module)
    assert not stale, "no such native module: " + ", ".join(stale)


# --- the suite finds what it is meant to find ----------------------------------------------

@pytest.mark.parametrize(
    "operation, problem",
    [
        ("crash_on_deep", "crash: signal"),  # SIGSEGV, or SIGABRT from the sanitizer
        ("hang_on_text", "hang: a call of hang_on_text did not return"),
        ("leak_to_log", "leak: log line of Ambervale in leak_to_log"),
    ],
)
def test_the_suite_reports_crashes_hangs_and_leaks(operation, problem):
    outcome = run_child("fuzz_selftest", examples=200, only=operation, env={"FUZZ_CALL_TIMEOUT": "2"}, timeout=120)
    assert (outcome.problem() or "").startswith(problem), outcome.report()
