"""Configuration and logging: the native modules against pure-Python peers of the same
behaviour, in one process. Prints one ratio per case (peer time / our time; above 1 means
we are faster).

    PYTHONPATH=src python benchmarks/bench_config.py
"""

from __future__ import annotations

import logging as std_logging
import os
import shutil
import sys
import tempfile
import timeit
from pathlib import Path

# The example configuration, copied into a temporary project root (loading it writes
# and removes environment.yaml beside it).
_root = tempfile.mkdtemp(prefix="varnolt-bench-")
shutil.copytree(Path(__file__).resolve().parents[1] / "examples" / "config", Path(_root) / "config")
os.environ["VARNOLT_ROOT"] = _root
os.environ["VARNOLT_CONFIG_DIR"] = str(Path(_root) / "config")
from varnolt_core.config.loader import ConfigLoader  # noqa: E402


# --- peers: the same algorithms written in Python --------------------------------------
class PyLoader:
    @classmethod
    def _merge_dicts(cls, base, override, key_field="name"):
        result = dict(base)
        for key, value in override.items():
            result[key] = cls._merge(result[key], value, key_field) if key in result else value
        return result

    @classmethod
    def _merge_list(cls, list1, list2, key_field):
        if not list1:
            return list(list2)
        if not list2:
            return list(list1)
        from collections import defaultdict

        table = defaultdict(dict)
        for item in list1 + list2:
            if key_field in item:
                table[item[key_field]].update(item)
        return list(table.values())

    @classmethod
    def _merge(cls, base, override, merge_key):
        kb, ko = type(base).__name__, type(override).__name__
        if kb != ko:
            return override
        if kb == "dict":
            return cls._merge_dicts(base, override)
        if kb == "list":
            if merge_key and all(isinstance(i, dict) and merge_key in i for i in base + override):
                return cls._merge_list(base, override, merge_key)
            return base + override
        if kb in ("str", "int", "bool"):
            return override
        raise ValueError(f"暂不支持yaml的 {kb}、{ko} 合并")


class PyLogger:
    line_length = 60

    def __init__(self):
        self.logger = std_logging.getLogger("bench.peer")
        self.logger.propagate = False
        self._initialized = True
        self._use_emoji = False

    def _setup_logging(self):
        if self._initialized:
            return

    def _format_message(self, message, is_error=False):
        text = message if isinstance(message, str) else str(message)
        if is_error:
            return "[ERROR] " + text
        if is_error is None:
            return "[WARN] " + text
        return text

    def debug(self, message, *args, **kwargs):
        self._setup_logging()
        self.logger.debug(message, *args, **kwargs)

    def warning(self, message, *args, **kwargs):
        self._setup_logging()
        self.logger.warning(self._format_message(message, None), *args, **kwargs)


def config_pair():
    def section(i):
        return {
            "name": f"n{i}", "enabled": True, "port": i, "tags": ["a", "b"],
            "nested": {"x": i, "y": {"z": str(i)}},
        }

    base = {"Ambervale": {"items": [section(i) for i in range(40)], "flags": {f"k{i}": i for i in range(40)}}}
    over = {"Ambervale": {"items": [section(i) for i in range(20, 60)], "flags": {f"k{i}": -i for i in range(20, 60)}}}
    return base, over


def ratio(name, ours, peer, number):
    t_ours = min(timeit.repeat(ours, number=number, repeat=5))
    t_peer = min(timeit.repeat(peer, number=number, repeat=5))
    print(f"{name:40s} ours {t_ours / number * 1e6:8.2f} us  peer {t_peer / number * 1e6:8.2f} us  "
          f"ratio {t_peer / t_ours:5.2f}")


def main():
    base, over = config_pair()
    assert ConfigLoader._merge(base, over, "name") == PyLoader._merge(base, over, "name")
    ratio("ConfigLoader._merge (nested config)", lambda: ConfigLoader._merge(base, over, "name"),
          lambda: PyLoader._merge(base, over, "name"), 200)

    from varnolt_core.logger.logging_ import _Logger

    ours = _Logger()
    ours._initialized = True  # skip the set-up: compare the per-call path only
    ours.logger = std_logging.getLogger("bench.ours")
    ours.logger.propagate = False
    for lg in (ours.logger, std_logging.getLogger("bench.peer")):
        lg.setLevel(std_logging.ERROR)
    peer = PyLogger()
    ratio("logging.debug (filtered out)", lambda: ours.debug("x %s", 1), lambda: peer.debug("x %s", 1), 200000)
    ratio("logging.warning (filtered out)", lambda: ours.warning("x %s", 1), lambda: peer.warning("x %s", 1), 200000)


if __name__ == "__main__":
    try:
        sys.exit(main())
    finally:
        shutil.rmtree(_root, ignore_errors=True)
