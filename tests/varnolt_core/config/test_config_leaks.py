"""Hot paths of the configuration modules keep memory flat."""

import logging as std_logging

from leak_check import measure, repeat
from varnolt_core.config.loader import ConfigLoader
from varnolt_core.config.runtime_config import RuntimeConfig
from varnolt_core.logger.logging_ import _Logger


def grows(step, times=100_000):
    return measure(lambda: repeat(step, times), warm=lambda: repeat(step, times // 10 + 1)).heap


def test_logger_calls_do_not_leak():
    facade = _Logger()
    facade._initialized = True  # the set-up is not what is measured
    facade.logger = std_logging.getLogger("varnolt.leak-test")
    facade.logger.propagate = False
    facade.logger.setLevel(std_logging.CRITICAL + 1)

    def step():
        facade.debug("x %s", 1, extra={"k": 1})
        facade.info("x")
        facade.warning(5)
        facade.error("e %s", "a")
        facade.debug_line()

    assert grows(step, 20_000) < 64 * 1024  # 100k facade calls


def test_merge_and_names_do_not_leak():
    base = {"a": [{"name": "A", "v": 1}], "b": {"c": "x"}, "l": [1, "t"]}
    over = {"a": [{"name": "A", "w": 2}, {"name": "B"}], "b": {"d": True}, "l": [2]}

    def step():
        ConfigLoader._merge(base, over, "name")
        try:
            ConfigLoader._merge(None, None, "name")
        except ValueError:
            pass
        RuntimeConfig.get_sqlmodel_schema("s")

    assert grows(step, 20_000) < 64 * 1024
