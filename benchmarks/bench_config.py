"""Configuration and logging: the native modules against plain-Python peers of the same
behaviour, in one process.

    python benchmarks/bench_config.py      (or: benchmarks/run config)
"""

from __future__ import annotations

import logging as std_logging
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

# The example configuration, copied into a temporary project root (loading it writes
# and removes environment.yaml beside it).
harness.temp_project("examples/config")
from varnolt_core.config.loader import ConfigLoader  # noqa: E402

_MISSING = object()


# --- peers: the same algorithms written in Python --------------------------------------
class PyLoader:
    """The configuration merge in plain Python. Fast: dispatch on exact types with `is` (no
    type-name strings), no imports in the functions, one dict look-up per key (`get` with a
    sentinel), list items checked and merged by walking the two lists (no concatenation),
    the merged table built with plain dicts."""

    @classmethod
    def _merge_dicts(cls, base, override, key_field="name"):
        result = dict(base)
        merge = cls._merge
        get = result.get
        for key, value in override.items():
            old = get(key, _MISSING)
            result[key] = value if old is _MISSING else merge(old, value, key_field)
        return result

    @staticmethod
    def _merge_list(list1, list2, key_field):
        if not list1:
            return list(list2)
        if not list2:
            return list(list1)
        table = {}
        get = table.get
        for items in (list1, list2):
            for item in items:
                if key_field in item:
                    k = item[key_field]
                    merged = get(k)
                    if merged is None:
                        table[k] = dict(item)
                    else:
                        merged.update(item)
        return list(table.values())

    @classmethod
    def _merge(cls, base, override, merge_key):
        kind = type(base)
        if kind is not type(override):
            return override
        if kind is dict:
            return cls._merge_dicts(base, override)
        if kind is list:
            if merge_key and all(type(i) is dict and merge_key in i for i in base) and all(
                    type(i) is dict and merge_key in i for i in override):
                return cls._merge_list(base, override, merge_key)
            return base + override
        if kind is str or kind is int or kind is bool:
            return override
        raise ValueError(f"暂不支持yaml的 {kind.__name__}、{type(override).__name__} 合并")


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


def main():
    base, over = config_pair()
    assert ConfigLoader._merge(base, over, "name") == PyLoader._merge(base, over, "name")
    rows = [harness.compare("ConfigLoader._merge (nested config)", lambda: ConfigLoader._merge(base, over, "name"),
                            lambda: PyLoader._merge(base, over, "name"), number=200)]

    from varnolt_core.logger.logging_ import _Logger

    ours = _Logger()
    ours._initialized = True  # skip the set-up: compare the per-call path only
    ours.logger = std_logging.getLogger("bench.ours")
    ours.logger.propagate = False
    for lg in (ours.logger, std_logging.getLogger("bench.peer")):
        lg.setLevel(std_logging.ERROR)
    peer = PyLogger()
    rows.append(harness.compare("logging.debug (filtered out)", lambda: ours.debug("x %s", 1),
                                lambda: peer.debug("x %s", 1), number=100_000))
    rows.append(harness.compare("logging.warning (filtered out)", lambda: ours.warning("x %s", 1),
                                lambda: peer.warning("x %s", 1), number=100_000))
    harness.report(rows)


if __name__ == "__main__":
    main()
