"""The settings object: built once at import, root-logger lines, failures logged and re-raised."""

import logging
import textwrap
from types import SimpleNamespace

import pytest

from support import run_snippet
from varnolt_core.config import host_config
from varnolt_core.config.host_config import HostConfig, HostConfigLoader
from varnolt_core.config.schemas.host_config import HostConfigSetting

PROD_BASE = """\
Ambervale:
  environment: {{model: {model}, logging_level: info, show_merge_yaml: false}}
  webapp: {{host: '{host}'}}
  auth: {{default_admin_users: [admin]}}
"""
SECRETS = "Ambervale: {auth: {token_jwt_secret_key: test-key}}\n"


def layered(model="prod", host="0.0.0.0", **extra):
    files = {"base.yaml": PROD_BASE.format(model=model, host=host), f"{model}.yaml": "",
             f"secrets/{model}.yaml": SECRETS}
    files.update(extra)
    return files


def test_prod_default_host_output(tmp_path):
    result = run_snippet(
        """
        import varnolt_core.config.host_config
        from varnolt_core.logger.logging_ import logging
        logging.info("服务启动")
        logging.warning("注意 %s", 5)
        logging.debug("hidden")
        """,
        config=layered(),
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == (
        "WARNING:root:Production environment is using default host 0.0.0.0\n"
        "Ambervale:INFO   : 服务启动\n"
        "Ambervale:WARNING: [WARN] 注意 5\n"
    )
    assert not (tmp_path / "config" / "environment.yaml").exists()


@pytest.mark.parametrize("model, host", [("prod", "127.0.0.1"), ("dev", "0.0.0.0")])
def test_no_host_warning(tmp_path, model, host):
    result = run_snippet("import varnolt_core.config.host_config", config=layered(model, host), tmp_path=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize(
    "files, error",
    [
        # an environment layer that is a list, then secrets without the root section
        ({"prod.yaml": "- a\n", "secrets/prod.yaml": "other: 1\n"},
         "ValueError: Config file missing 'Ambervale' section"),
        ({"base.yaml": "Other: 1\n"}, "KeyError: 'Ambervale'"),
        ({"secrets/prod.yaml": "Ambervale: null\n"},
         "TypeError: varnolt_core.config.schemas.host_config.HostConfigSetting() argument after ** must be a "
         "mapping, not NoneType"),
    ],
)
def test_import_fails_after_the_root_logger_error(tmp_path, files, error):
    result = run_snippet(
        """
        try:
            import varnolt_core.logger.logging_
        except Exception as exc:
            print(type(exc).__name__ + ": " + str(exc))
        """,
        config=layered(**files),
        tmp_path=tmp_path,
    )
    assert result.stdout == error + "\n"
    assert result.stderr == "ERROR:root:Failed to load config: " + error.split(": ", 1)[1] + "\n"


def test_load_config_returns_the_stored_object(monkeypatch, tmp_path):
    assert HostConfigLoader.load_config() is HostConfig
    assert HostConfigLoader._config_instance is HostConfig
    assert isinstance(HostConfig, HostConfigSetting)
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(tmp_path / "missing"))  # no file is read again
    assert HostConfigLoader.load_config() is HostConfig


def test_shared_test_configuration():
    assert HostConfig.environment.model == "dev"
    databases = {entry.name: entry for entry in HostConfig.storage.database if entry.enabled}
    assert {"Auth", "Main"} <= set(databases)
    assert databases["Auth"].get_url().startswith("sqlite:////")
    assert HostConfig.storage.redis[0].host == "127.0.0.1" and HostConfig.storage.disk
    assert HostConfig.auth.token_jwt_secret_key and HostConfig.auth.default_admin_users


@pytest.fixture
def fresh_loader(monkeypatch, tmp_path):
    """Lets load_config build again in this process; restored afterwards."""
    monkeypatch.setattr(HostConfigLoader, "_config_instance", None)
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(tmp_path))
    return tmp_path


def test_validation_error_is_logged_and_nothing_stored(fresh_loader, caplog):
    for name, text in layered(model="dev").items():
        path = fresh_loader / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    (fresh_loader / "dev.yaml").write_text("Ambervale: {webapp: {workers: many}}\n")
    with caplog.at_level(logging.ERROR), pytest.raises(Exception) as info:
        HostConfigLoader.load_config()
    assert type(info.value).__name__ == "ValidationError"
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        ("root", "ERROR", "Failed to load config: " + str(info.value))
    ]
    assert "many" not in str(info.value)
    assert HostConfigLoader._config_instance is None


class _Failing:
    error: BaseException

    @classmethod
    def open(cls):
        raise cls.error


@pytest.mark.parametrize(
    "error",
    [ValueError(""), RuntimeError("boom %s"), RuntimeError("/cfg/\udcff/base.yaml")],
)
def test_failure_is_reraised_unchanged(fresh_loader, monkeypatch, caplog, error):
    monkeypatch.setattr(_Failing, "error", error, raising=False)
    monkeypatch.setattr(host_config, "ConfigLoader", _Failing)
    with caplog.at_level(logging.ERROR), pytest.raises(type(error)) as info:
        HostConfigLoader.load_config()
    assert info.value is error
    assert [r.getMessage() for r in caplog.records] == ["Failed to load config: " + str(error)]


def test_interrupts_are_not_logged(fresh_loader, monkeypatch, caplog):
    monkeypatch.setattr(_Failing, "error", KeyboardInterrupt(), raising=False)
    monkeypatch.setattr(host_config, "ConfigLoader", _Failing)
    with pytest.raises(KeyboardInterrupt):
        HostConfigLoader.load_config()
    assert caplog.records == []


def ns(model, host=None):
    webapp = SimpleNamespace(host=host) if host is not None else None  # dev: webapp is not read
    return SimpleNamespace(environment=SimpleNamespace(model=model), webapp=webapp)


@pytest.mark.parametrize(
    "config, warned",
    [(ns("prod", "0.0.0.0"), True), (ns("prod", "127.0.0.1"), False), (ns("Prod", "0.0.0.0"), False),
     (ns("dev"), False)],
)
def test_validate_config(caplog, config, warned):
    with caplog.at_level(logging.WARNING):
        assert HostConfigLoader._validate_config(config) is None
    expected = [("root", "WARNING", "Production environment is using default host 0.0.0.0")] if warned else []
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == expected


def test_module_globals():
    names = {k for k in vars(host_config) if not k.startswith("__")}
    assert names == {"logging", "ConfigLoader", "HostConfigSetting", "HostConfigLoader", "HostConfig"}
    assert host_config.logging is logging


def test_example_configuration(tmp_path):
    import pathlib
    import shutil

    examples = pathlib.Path(__file__).resolve().parents[3] / "examples" / "config"
    for model in ("dev", "prod"):
        root = tmp_path / model
        shutil.copytree(examples, root / "config")
        base = root / "config" / "base.yaml"
        base.write_text(base.read_text(encoding="utf-8").replace("model: dev", f"model: {model}"), encoding="utf-8")
        result = run_snippet(
            """
            from varnolt_core.config.host_config import HostConfig
            print(HostConfig.environment.model, sorted(d.name for d in HostConfig.storage.database))
            """,
            config={},
            tmp_path=root,
        )
        assert result.returncode == 0, result.stderr
        assert result.stdout == f"{model} ['Auth']\n" if model == "prod" else f"{model} ['Auth', 'Main']\n"
        assert not (root / "config" / "environment.yaml").exists()
