"""The settings object: built once at import, root-logger lines, failures logged and re-raised."""

import logging
import textwrap
from types import SimpleNamespace

import pytest
import yaml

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
SECRETS = "Ambervale: {auth: {token_jwt_secret_key: host-config-tests-signing-key-0123456789}}\n"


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
        "WARNING:root:Production environment is listening on every interface: webapp.host '0.0.0.0' "
        "(set in base.yaml)\n"
        "Ambervale:INFO   : 服务启动\n"
        "Ambervale:WARNING: [WARN] 注意 5\n"
    )
    assert not (tmp_path / "config" / "environment.yaml").exists()


@pytest.mark.parametrize("model, host", [("prod", "127.0.0.1"), ("dev", "0.0.0.0")])
def test_no_host_warning(tmp_path, model, host):
    result = run_snippet("import varnolt_core.config.host_config", config=layered(model, host), tmp_path=tmp_path)
    assert (result.returncode, result.stderr) == (0, "")


@pytest.mark.parametrize(
    "files, error, logged",
    [
        # an environment layer that is a list, then secrets without the root section
        ({"prod.yaml": "- a\n", "secrets/prod.yaml": "other: 1\n"},
         "ValueError: Config file missing 'Ambervale' section",
         "prod.yaml, secrets/prod.yaml: Config file missing 'Ambervale' section"),
        ({"base.yaml": "Other: 1\n"}, "KeyError: 'Ambervale'", "base.yaml: Ambervale: missing"),
        ({"secrets/prod.yaml": "Ambervale: null\n"},
         "TypeError: varnolt_core.config.schemas.host_config.HostConfigSetting() argument after ** must be a "
         "mapping, not NoneType",
         "secrets/prod.yaml: Ambervale: varnolt_core.config.schemas.host_config.HostConfigSetting() argument after "
         "** must be a mapping, not NoneType"),
    ],
)
def test_import_fails_after_the_root_logger_error(tmp_path, files, error, logged):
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
    assert result.stderr == "ERROR:root:Failed to load config: " + logged + "\n"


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
        ("root", "ERROR", "Failed to load config: dev.yaml: Ambervale.webapp.workers: Input should be a valid integer")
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


EVERY_INTERFACE = "Production environment is listening on every interface: webapp.host {!r} (not set: the default)"


@pytest.mark.parametrize(
    "config, warning",
    [
        # every spelling of "all interfaces" a server binds to (no layer of this process sets it)
        *[(ns("prod", host), EVERY_INTERFACE.format(host)) for host in ("0.0.0.0", "", "::", "0:0::0", "0", "0.0.0")],
        (ns("prod", "127.0.0.1"), None), (ns("prod", "::1"), None), (ns("prod", "example.com"), None),
        (ns("prod", "0.0.0.0\0"), None), (ns("Prod", "0.0.0.0"), None), (ns("dev"), None),
    ],
)
def test_validate_config(caplog, monkeypatch, config, warning):
    monkeypatch.setattr(host_config.ConfigLoader, "_layers", classmethod(lambda cls: []))
    with caplog.at_level(logging.WARNING):
        assert HostConfigLoader._validate_config(config) is None
    expected = [("root", "WARNING", warning)] if warning else []
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == expected
    # the workers of a service start whose supervisor said it already say nothing
    caplog.clear()
    monkeypatch.setenv("VARNOLT_SERVICE_START", "a-start")
    with caplog.at_level(logging.WARNING):
        HostConfigLoader._validate_config(config)
    assert caplog.records == []


@pytest.mark.parametrize("files, said", [
    (layered(), "webapp.host '0.0.0.0' (set in base.yaml)"),
    (layered(**{"prod.yaml": "Ambervale: {webapp: {host: '::'}}\n"}), "webapp.host '::' (set in prod.yaml)"),
    ({**layered(), "base.yaml": PROD_BASE.format(model="prod", host="x").replace("  webapp: {host: 'x'}\n", "")},
     "webapp.host '0.0.0.0' (not set: the default)"),
])
def test_the_host_warning_says_what_is_set_and_where(tmp_path, files, said):
    result = run_snippet("import varnolt_core.config.host_config", config=files, tmp_path=tmp_path)
    assert (result.returncode, result.stderr) == (
        0, f"WARNING:root:Production environment is listening on every interface: {said}\n")


def test_module_globals():
    names = {k for k in vars(host_config) if not k.startswith("__")}
    assert names == {"logging", "ConfigLoader", "HostConfigSetting", "HostConfigLoader", "HostConfig"}
    assert host_config.logging is logging


def test_example_configuration(tmp_path):
    import shutil

    from support import copy_example
    from varnolt_core.config.schemas.host_config import EXAMPLE_SIGNING_KEYS

    # as the checkout ships it, whatever an operator changed in examples/config
    examples = copy_example(tmp_path / "examples") / "config"
    # the keys the example ships are the ones production refuses
    shipped = {yaml.safe_load((examples / "secrets" / f"{model}.yaml").read_text(encoding="utf-8"))
               ["Ambervale"]["auth"]["token_jwt_secret_key"] for model in ("dev", "prod")}
    assert shipped == EXAMPLE_SIGNING_KEYS
    show = """
        from varnolt_core.config.host_config import HostConfig
        print(HostConfig.environment.model, sorted(d.name for d in HostConfig.storage.database))
        """
    for model in ("dev", "prod", "prod-replaced"):
        root = tmp_path / model
        shutil.copytree(examples, root / "config")
        base = root / "config" / "base.yaml"
        base.write_text(base.read_text(encoding="utf-8").replace("model: dev", f"model: {model[:4]}"),
                        encoding="utf-8")
        if model == "prod-replaced":
            secrets = root / "config" / "secrets" / "prod.yaml"
            secrets.write_text("Ambervale: {auth: {token_jwt_secret_key: a-key-of-our-own-0123456789-abcdefgh}}\n",
                               encoding="utf-8")
        result = run_snippet(show, config={}, tmp_path=root)
        assert not (root / "config" / "environment.yaml").exists()
        if model == "dev":
            # development accepts the key (the application warns when it is built)
            assert (result.returncode, result.stdout, result.stderr) == (0, "dev ['Auth', 'Main']\n", "")
        elif model == "prod":
            # the production secrets as shipped: refused, in one line
            assert result.returncode == 1
            assert result.stderr.splitlines()[0] == (
                "ERROR:root:Failed to load config: secrets/prod.yaml: Ambervale.auth.token_jwt_secret_key: The "
                "signing key is a placeholder shipped with the example; production needs a random key of its own, "
                "at least 32 bytes")
        else:
            assert (result.returncode, result.stdout) == (0, "prod ['Auth', 'Main']\n"), result.stderr
            assert result.stderr == ("WARNING:root:Production environment is listening on every interface: "
                                     "webapp.host '0.0.0.0' (set in prod.yaml)\n")
