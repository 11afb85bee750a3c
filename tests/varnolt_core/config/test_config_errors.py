"""A configuration error at start-up is one line that says where it is: the layer file (both
files when two layers clash), the key path and the error's text. The exception itself is
re-raised unchanged; its traceback goes to the debug log only."""

import re
from pathlib import Path

import pytest

from support import run_snippet, write_config
from varnolt_core.config.loader import ConfigLoader

KEY = "config-error-tests-signing-key-0123456789"
BASE = f"""\
Ambervale:
  environment: {{model: dev, show_merge_yaml: false}}
  webapp: {{name: demo, version: 1.0.0}}
  auth: {{token_jwt_secret_key: {KEY}, token_jwt_expire_minutes: 30}}
"""

IMPORT = """
try:
    import varnolt_core.config.host_config
except Exception as exc:
    print(type(exc).__name__, "|", exc)
"""


def layers(**files):
    config = {"base.yaml": BASE, "dev.yaml": "", "secrets/dev.yaml": ""}
    config.update({name.replace("__", "/").replace("_yaml", ".yaml"): text for name, text in files.items()})
    return config


CASES = [
    # the same key left empty (null) in two layers
    (layers(base_yaml=BASE + "  routers:\n", secrets__dev_yaml="Ambervale:\n  routers:\n"),
     "ValueError", "base.yaml, secrets/dev.yaml: Ambervale.routers: 暂不支持yaml的 NoneType、NoneType 合并"),
    (layers(base_yaml=BASE.replace("30}", "30, default_admin_password: }"),
            secrets__dev_yaml="Ambervale:\n  auth:\n    default_admin_password:\n"),
     "ValueError", "base.yaml, secrets/dev.yaml: Ambervale.auth.default_admin_password: "
                   "暂不支持yaml的 NoneType、NoneType 合并"),
    # ... where a later layer is missing: open() fails before it reaches that one
    ({name: text for name, text in layers(base_yaml=BASE + "  routers:\n", dev_yaml="Ambervale:\n  routers:\n").items()
      if name != "secrets/dev.yaml"},
     "ValueError", "base.yaml, dev.yaml: Ambervale.routers: 暂不支持yaml的 NoneType、NoneType 合并"),
    # a date in the environment layer and again in the secrets layer
    (layers(dev_yaml="Ambervale: {webapp: {released: 2024-01-02}}\n",
            secrets__dev_yaml="Ambervale: {webapp: {released: 2024-02-03}}\n"),
     "ValueError", "dev.yaml, secrets/dev.yaml: Ambervale.webapp.released: 暂不支持yaml的 date、date 合并"),
    # a float given by the base layer, merged with the environment layer's
    (layers(base_yaml=BASE.replace("30}", "30.5}"), dev_yaml="Ambervale: {auth: {token_jwt_expire_minutes: 2.5}}\n"),
     "ValueError", "base.yaml, dev.yaml: Ambervale.auth.token_jwt_expire_minutes: 暂不支持yaml的 float、float 合并"),
    # a key of the root section that is not a text
    (layers(dev_yaml="Ambervale:\n  1: one\n"), "TypeError", "dev.yaml: Ambervale.1: keywords must be strings"),
    # no root section, no model
    (layers(base_yaml="Other: {}\n"), "KeyError", "base.yaml: Ambervale: missing"),
    (layers(base_yaml=BASE.replace("model: dev, ", "")), "KeyError", "base.yaml: Ambervale.environment.model: missing"),
    # the root section taken away by the layers that replace the whole configuration
    (layers(secrets__dev_yaml="- a\n"), "ValueError", "secrets/dev.yaml: Config file missing 'Ambervale' section"),
    (layers(dev_yaml="- a\n", secrets__dev_yaml="Other: {}\n"), "ValueError",
     "dev.yaml, secrets/dev.yaml: Config file missing 'Ambervale' section"),
    (layers(dev_yaml="- a\n"), "ValueError", "dev.yaml, secrets/dev.yaml: Config file missing 'Ambervale' section"),
    (layers(dev_yaml="Other: {}\n", secrets__dev_yaml="- a\n"), "ValueError",
     "secrets/dev.yaml: Config file missing 'Ambervale' section"),
    # the root section null in the last layer
    (layers(secrets__dev_yaml="Ambervale: null\n"), "TypeError",
     "secrets/dev.yaml: Ambervale: varnolt_core.config.schemas.host_config.HostConfigSetting() argument after ** "
     "must be a mapping, not NoneType"),
    # schema errors name the layer that gives the value, one part per error
    (layers(dev_yaml="Ambervale: {webapp: {port: true}}\n",
            secrets__dev_yaml="Ambervale: {auth: {token_jwt_expire_minutes: .inf}}\n"),
     "ValidationError", "dev.yaml: Ambervale.webapp.port: Input should be a valid integer; secrets/dev.yaml: "
                        "Ambervale.auth.token_jwt_expire_minutes: Input should be a finite number of minutes"),
    # a list entry is named by its name; a key no layer gives has no file
    (layers(dev_yaml="Ambervale:\n  storage:\n    database:\n      - {name: Main, url: 'sqlite://', pool_size: -1}\n"),
     "ValidationError", "Ambervale.storage.database[name=Main].async_url: Field required; "
                        "dev.yaml: Ambervale.storage.database[name=Main].pool_size: "
                        "Input should be greater than or equal to 0"),
    # YAML syntax: the problem and its position, not the quoted line
    (layers(dev_yaml="Ambervale:\n  webapp: {port: 1\n"), "ParserError",
     "dev.yaml: while parsing a flow mapping expected ',' or '}', but got '<stream end>' (line 3, column 1)"),
]


@pytest.mark.parametrize("config, raised, line", CASES)
def test_one_line_names_file_and_key(tmp_path, config, raised, line):
    result = run_snippet(IMPORT, config=config, tmp_path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(" | ")[0] == raised
    assert result.stderr == f"ERROR:root:Failed to load config: {line}\n"


def test_layer_that_is_not_utf8(tmp_path):
    config_dir = write_config(tmp_path / "config", layers())
    (config_dir / "dev.yaml").write_bytes(b"Ambervale:\n  webapp:\n    name: caf\xe9\n")
    result = run_snippet(IMPORT, config={}, tmp_path=tmp_path)
    assert result.stdout.startswith("UnicodeDecodeError | 'utf-8' codec can't decode byte 0xe9")
    assert result.stderr == "ERROR:root:Failed to load config: dev.yaml: not valid UTF-8 (line 3): invalid continuation byte\n"


def test_traceback_in_the_debug_log_only(tmp_path):
    config = layers(secrets__dev_yaml="Ambervale: {webapp: {workers: 0}}\n")
    quiet = run_snippet(IMPORT, config=config, tmp_path=tmp_path / "quiet")
    assert quiet.stderr == ("ERROR:root:Failed to load config: secrets/dev.yaml: Ambervale.webapp.workers: "
                            "Input should be greater than or equal to 1\n")
    verbose = run_snippet("import logging; logging.basicConfig(level=logging.DEBUG)\n" + IMPORT, config=config,
                          tmp_path=tmp_path / "verbose")
    lines = verbose.stderr.splitlines()
    assert lines[0] == quiet.stderr.rstrip("\n")
    assert lines[1] == "DEBUG:root:Traceback of the configuration error:"
    assert lines[2] == "Traceback (most recent call last):"
    assert "pydantic_core._pydantic_core.ValidationError: 1 validation error for HostConfigSetting" in lines


def test_an_uncaught_error_still_ends_the_import_with_its_traceback(tmp_path):
    # the package re-raises the error unchanged: only a start script decides to exit quietly
    result = run_snippet("import varnolt_core.config.host_config", config=layers(dev_yaml="Ambervale: {1: x}\n"),
                         tmp_path=tmp_path)
    assert result.returncode == 1
    assert result.stderr.startswith("ERROR:root:Failed to load config: dev.yaml: Ambervale.1: keywords must be strings\n"
                                    "Traceback (most recent call last):")


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    directory = write_config(tmp_path / "config", {})
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(directory))
    return directory


def test_the_loader_notes_file_and_keys_on_the_error(config_dir):
    write_config(config_dir, layers(dev_yaml="Ambervale: {auth: {x: {y: null}}}\n",
                                    secrets__dev_yaml="Ambervale: {auth: {x: {y: null}}}\n"))
    with pytest.raises(ValueError, match="^暂不支持yaml的 NoneType、NoneType 合并$") as info:
        ConfigLoader.open()
    assert (info.value.config_file, info.value.config_key) == ("secrets/dev.yaml", ("Ambervale", "auth", "x", "y"))


def test_a_deep_failure_carries_no_key_path(config_dir):
    # Written out as 3000 nested flow mappings, the depth would stop PyYAML's own parser
    # first. Each anchor nests the one before it, so the file stays flat for the parser and
    # only the merge of the two layers walks all 3000 levels.
    links = "".join(f"  - &n{i} {{a: *n{i - 1}}}\n" for i in range(1, 3000))
    deep = "links:\n  - &n0 {a: 1}\n" + links + "Ambervale: {auth: {x: *n2999}}\n"
    write_config(config_dir, layers(dev_yaml=deep, secrets__dev_yaml=deep))
    with pytest.raises(RecursionError) as info:
        ConfigLoader.open()
    assert not hasattr(info.value, "config_key")
    # raised by the loader's merge, not by PyYAML on the way in
    assert "while merging configuration" in str(info.value)
    assert not [entry.path for entry in info.traceback if Path(entry.path).parent.name == "yaml"]


@pytest.mark.parametrize("model, expected", [
    ("dev", ["base.yaml", "dev.yaml", "secrets/dev.yaml"]),
    ("prod", ["base.yaml", "prod.yaml", "secrets/prod.yaml"]),
    ("Dev", ["base.yaml"]),  # a model open() refuses: no layer of its own
])
def test_the_loader_lists_its_layers_without_merging(config_dir, model, expected):
    files = {"base.yaml": BASE.replace("model: dev", f"model: {model}"), f"{model.lower()}.yaml": "- a\n",
             f"secrets/{model.lower()}.yaml": "", "environment.yaml": "left: as it is\n"}
    write_config(config_dir, files)
    layers = ConfigLoader._layers()
    assert [name for name, _ in layers] == expected
    assert layers[0][1]["Ambervale"]["environment"]["model"] == model
    if len(layers) == 3:
        assert layers[1][1] == ["a"] and layers[2][1] == {}  # an empty layer counts as an empty mapping
    assert (config_dir / "environment.yaml").read_text() == "left: as it is\n"  # neither dumped nor removed


@pytest.mark.parametrize("show", ["true", "false"])
def test_a_dump_that_cannot_be_written_names_the_switch(tmp_path, show):
    # the base pass writes the dump whatever the switch says; the full merge only when true
    config_dir = write_config(tmp_path / "config", layers(base_yaml=BASE.replace("show_merge_yaml: false",
                                                                                 f"show_merge_yaml: {show}")))
    (config_dir / "environment.yaml").mkdir()  # a folder where the dump goes
    result = run_snippet(IMPORT, config={}, tmp_path=tmp_path)
    assert result.stdout.startswith("IsADirectoryError | ")
    assert re.fullmatch(r"ERROR:root:Failed to load config: base\.yaml: Ambervale\.environment\.show_merge_yaml: "
                        r"\[Errno 21\] Is a directory: '.*' -> '" + re.escape(str(config_dir / "environment.yaml"))
                        + "'\n", result.stderr), result.stderr
