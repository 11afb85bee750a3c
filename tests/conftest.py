"""Test session set-up.

The configuration is loaded once per process, when ``varnolt_core.config.host_config`` is
first imported, from the directory named by VARNOLT_CONFIG_DIR. Before anything imports
``varnolt_core`` this file makes a fresh temporary project root (VARNOLT_ROOT), copies the
shared test configuration ``tests/config`` into ``<root>/config`` and points
VARNOLT_CONFIG_DIR there. Working on a copy keeps the loader's ``environment.yaml`` dump
out of the source tree and lets several test runs go on side by side; relative SQLite
files and storage directories of the configuration land in the temporary root.

Scenarios that need another configuration run in a subprocess: see ``support.run_snippet``.
"""

from __future__ import annotations

import atexit
import contextvars
import inspect
import os
import shutil
import tempfile
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
SHARED_CONFIG_DIR = TESTS_DIR / "config"

_ROOT = Path(tempfile.mkdtemp(prefix="varnolt-tests-"))
shutil.copytree(SHARED_CONFIG_DIR, _ROOT / "config")
os.environ["VARNOLT_ROOT"] = str(_ROOT)
os.environ["VARNOLT_CONFIG_DIR"] = str(_ROOT / "config")
atexit.register(shutil.rmtree, _ROOT, ignore_errors=True)


@pytest.fixture(scope="session")
def varnolt_root() -> Path:
    """The temporary project root of this test process."""
    return _ROOT


@pytest.fixture(scope="session")
def config_dir() -> Path:
    """The configuration directory this test process loads (a copy of tests/config)."""
    return _ROOT / "config"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "fresh_context: run each synchronous test of the module in an empty contextvars context")


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    """Tests marked fresh_context: every synchronous test runs in an empty context, so the
    user stored by one test is never seen by the next (and "nothing stored" really means
    nothing). Asynchronous tests already run in a task with its own copy of the (untouched)
    main context."""
    if pyfuncitem.get_closest_marker("fresh_context") is None:
        return None
    func = pyfuncitem.obj
    if inspect.iscoroutinefunction(func):
        return None
    kwargs = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    contextvars.Context().run(func, **kwargs)
    return True
