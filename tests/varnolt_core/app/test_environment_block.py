"""The environment block of the start script: eight INFO lines, centring and worker count."""

import pytest

from service_scenario import run, write_config

SHOW = """
from varnolt_core.app.service_host import Application
Application._init_environment()
"""


@pytest.mark.parametrize("webapp, title, workers", [
    ({"name": "abc", "reload": False, "workers": 4}, " " * 18 + "启动应用: abc " + " " * 17, "工作进程: 4 个 "),
    ({"name": "ab", "reload": True, "workers": 4}, " " * 18 + "启动应用: ab " + " " * 18, "工作进程: 1 个 - 自动重启"),
    ({"name": "n" * 39, "reload": False, "workers": 1}, "启动应用: " + "n" * 39 + " ", "工作进程: 1 个 "),
])
def test_block_lines(tmp_path, webapp, title, workers):
    write_config(tmp_path, {"webapp": webapp, "environment": {"model": "prod", "model_desc": "生产",
                                                              "logging_level": "info",
                                                              "logging_level_desc": "信息"}})
    result = run(tmp_path, SHOW).check()
    lines = [line for line in result.stderr.splitlines() if line.startswith("Ambervale:INFO")]
    body = [line.split(": ", 1)[1] for line in lines]
    assert body == ["-" * 60, title, "-" * 60, f"工作目录: {tmp_path}", "环境配置: prod「生产」",
                    "日志级别: info「信息」", "软件版本: 2.5.1", workers]
    assert result.stdout == ""


def test_block_is_silent_above_info(tmp_path):
    write_config(tmp_path, {"environment": {"logging_level": "WARNING"}})
    result = run(tmp_path, SHOW).check()
    assert result.log == []
