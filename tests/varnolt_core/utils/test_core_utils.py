from pathlib import Path

import pytest

from varnolt_core.utils.core_utils import CoreUtil


@pytest.fixture
def paths_env(monkeypatch, tmp_path):
    monkeypatch.setenv("VARNOLT_ROOT", str(tmp_path))
    monkeypatch.delenv("VARNOLT_CONFIG_DIR", raising=False)
    return tmp_path


def test_root_from_env_and_default(paths_env, monkeypatch):
    assert CoreUtil.get_root_path() == paths_env
    monkeypatch.delenv("VARNOLT_ROOT")
    monkeypatch.chdir(paths_env / "..")
    assert CoreUtil.get_root_path() == Path.cwd()


@pytest.mark.parametrize(
    "value, expected",
    [(None, "config"), ("", "config"), ("conf/x", "conf/x"), ("/abs/conf", "/abs/conf")],
)
def test_config_path(paths_env, monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("VARNOLT_CONFIG_DIR", value)
    assert CoreUtil.get_config_path() == paths_env / expected
    assert (CoreUtil.get_config_path() / "base.yaml").name == "base.yaml"


def test_get_path_relative_to_root(paths_env):
    assert CoreUtil.get_path("src/out") == paths_env / "src" / "out"
    assert CoreUtil.get_path("/elsewhere") == Path("/elsewhere")


def test_remove_path(paths_env):
    target = paths_env / "environment.yaml"
    target.write_text("a: 1\n")
    assert CoreUtil.remove_path(target) is True
    assert not target.exists()
    assert CoreUtil.remove_path(target) is False
    with pytest.raises(OSError):
        CoreUtil.remove_path(paths_env)
