"""Keys of the root section that the settings schema does not know are ignored by the
schema, so each is said at start-up in one warning line: the file that writes it, its key
path and the nearest known key. Through the real loader, in a fresh interpreter."""

from typing import Optional

import pytest
from pydantic import AliasChoices, ConfigDict, Field

from support import run_snippet
from varnolt_core.config.schemas._base import SettingModel

KEY = "unknown-settings-tests-signing-key-0123456789"
BASE = f"""\
x-shared: &shared {{anything: goes}}
Ambervale:
  environment: {{model: dev, show_merge_yaml: false}}
  webapp: {{name: demo, host: 127.0.0.1, workers: 1}}
  routers:
    - {{name: notebook, enabled: true}}
  auth: {{token_jwt_secret_key: {KEY}, rebuild_auth_rule: false}}
"""
# the example's way of choosing data sources: a list under a top-level anchor
DEV = """\
x-sqlite: &sqlite
  - name: Main
    url: sqlite:///main.db
    async_url: sqlite+aiosqlite:///main.db
    connect_args: {timeout: 5, whatever_the_driver_takes: 1}
    {extra}
Ambervale:
  storage:
    database: *sqlite
"""

SHOW = """
from varnolt_core.config.host_config import HostConfig
print(HostConfig.webapp.host, HostConfig.webapp.workers, [r.name for r in HostConfig.routers],
      HostConfig.auth.rebuild_auth_rule, HostConfig.storage.database[0].pool_size)
"""
DEFAULTS = "127.0.0.1 1 ['notebook'] False None\n"


def files(base=BASE, extra="pool_size: 5"):
    return {"base.yaml": base, "dev.yaml": DEV.replace("{extra}", extra), "secrets/dev.yaml": ""}


@pytest.mark.parametrize("config, line, shown", [
    # a whole section misspelt: served on the default host, 0.0.0.0
    (files(BASE.replace("  webapp:", "  webap:")),
     "base.yaml: Ambervale.webap: unknown setting, ignored; did you mean webapp?", "0.0.0.0 1 ['notebook'] False 5\n"),
    (files(BASE.replace("host: 127.0.0.1", "hots: 127.0.0.1")),
     "base.yaml: Ambervale.webapp.hots: unknown setting, ignored; did you mean host?", "0.0.0.0 1 ['notebook'] False 5\n"),
    (files(BASE.replace("workers: 1", "worker: 4")),
     "base.yaml: Ambervale.webapp.worker: unknown setting, ignored; did you mean workers?",
     "127.0.0.1 1 ['notebook'] False 5\n"),
    (files(BASE.replace("  routers:", "  router:")),
     "base.yaml: Ambervale.router: unknown setting, ignored; did you mean routers?", "127.0.0.1 1 [] False 5\n"),
    (files(BASE.replace("rebuild_auth_rule: false", "rebuild_auth_rules: true")),
     "base.yaml: Ambervale.auth.rebuild_auth_rules: unknown setting, ignored; did you mean rebuild_auth_rule?",
     "127.0.0.1 1 ['notebook'] False 5\n"),
    # in a list entry that the environment layer gives through an anchor
    (files(extra="pool_sise: 5"),
     "dev.yaml: Ambervale.storage.database[name=Main].pool_sise: unknown setting, ignored; did you mean pool_size?",
     "127.0.0.1 1 ['notebook'] False None\n"),
    (files(BASE.replace("enabled: true}", "enabeld: true}")),
     "base.yaml: Ambervale.routers[name=notebook].enabeld: unknown setting, ignored; did you mean enabled?",
     "127.0.0.1 1 ['notebook'] False 5\n"),
    # nothing near it
    (files(BASE.replace("  auth:", "  colour_scheme: dark\n  auth:")),
     "base.yaml: Ambervale.colour_scheme: unknown setting, ignored", "127.0.0.1 1 ['notebook'] False 5\n"),
])
def test_each_unknown_key_is_one_warning_line(tmp_path, config, line, shown):
    result = run_snippet(SHOW, config=config, tmp_path=tmp_path)
    assert (result.returncode, result.stdout) == (0, shown), result.stderr
    assert result.stderr == f"WARNING:root:{line}\n"


def test_a_valid_configuration_and_top_level_anchors_give_no_line(tmp_path):
    result = run_snippet(SHOW, config=files(), tmp_path=tmp_path)
    assert (result.returncode, result.stdout, result.stderr) == (0, "127.0.0.1 1 ['notebook'] False 5\n", "")


def test_the_layer_that_writes_the_key_is_named(tmp_path):
    # the secrets layer brings the misspelt key; the base layer has it right
    config = files()
    config["secrets/dev.yaml"] = "Ambervale: {auth: {token_jwt_secret_kye: another}}\n"
    result = run_snippet(SHOW, config=config, tmp_path=tmp_path)
    assert result.stderr == ("WARNING:root:secrets/dev.yaml: Ambervale.auth.token_jwt_secret_kye: unknown setting, "
                             "ignored; did you mean token_jwt_secret_key?\n")
    assert "another" not in result.stderr


def test_said_before_the_failure_it_explains(tmp_path):
    result = run_snippet("import varnolt_core.config.host_config", config=files(BASE.replace("  auth:", "  aut:")),
                         tmp_path=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines()[:2] == [
        "WARNING:root:base.yaml: Ambervale.aut: unknown setting, ignored; did you mean auth?",
        "ERROR:root:Failed to load config: Ambervale.auth: Field required",
    ]


def test_a_worker_of_a_prepared_start_does_not_say_them_again(tmp_path):
    # the process that starts the workers said them; a worker logs them at DEBUG only
    config = files(BASE.replace("  webapp:", "  webap:"))
    quiet = run_snippet(SHOW, config=config, env={"VARNOLT_SERVICE_START": "started"}, tmp_path=tmp_path / "quiet")
    assert (quiet.returncode, quiet.stderr) == (0, "")
    debug = run_snippet("import logging; logging.basicConfig(level=logging.DEBUG)\n" + SHOW, config=config,
                        env={"VARNOLT_SERVICE_START": "started"}, tmp_path=tmp_path / "debug")
    assert "DEBUG:root:base.yaml: Ambervale.webap: unknown setting, ignored; did you mean webapp?" in debug.stderr


class Aliased(SettingModel):
    plain: int = 0
    spelled: int = Field(default=0, alias="Spelled")
    either: int = Field(default=0, validation_alias=AliasChoices("one", "other"))
    driver_args: dict = Field(default_factory=dict)


class Open(SettingModel):
    model_config = ConfigDict(extra="allow")

    inner: Aliased = Field(default_factory=Aliased)


class Holder(SettingModel):
    inner: Aliased = Field(default_factory=Aliased)
    entries: list[Aliased] = Field(default_factory=list)
    open: Optional[Open] = None


def test_aliases_are_the_known_keys_and_free_mappings_are_not_looked_into():
    data = {"inner": {"Spelled": 1, "spelled": 2, "other": 3, "either": 4, "driver_args": {"x": 1}},
            "entries": [{"plain": 1}, "not a mapping", {"plian": 2}], "extra": None, 7: "x",
            # a section that takes any key: its own keys are free, its sections' are not
            "open": {"anything": 1, "inner": {"plain": 1, "plan": 2}}}
    assert Holder.unknown_keys(data) == [
        (("inner", "spelled"), "Spelled"),
        (("inner", "either"), "other"),
        (("entries", 2, "plian"), "plain"),
        (("extra",), None),
        ((7,), None),
        (("open", "inner", "plan"), "plain"),
    ]


def test_a_self_containing_section_is_walked_once():
    data = {"inner": {}}
    data["inner"]["driver_args"] = data
    data["entries"] = [data]
    assert Holder.unknown_keys(data) == []
