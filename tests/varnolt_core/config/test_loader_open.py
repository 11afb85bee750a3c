"""ConfigLoader.open and _merge_files against real configuration directories."""

import os
import stat
import textwrap

import pytest
import yaml

from varnolt_core.config.loader import ConfigLoader

BASE = """\
Ambervale:
  environment:
    model: {model}
    show_merge_yaml: {show}
  webapp:
    name: 基础
    port: 1
  storage:
    database:
      - name: Auth
        url: sqlite:///auth.db
"""


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    directory = tmp_path / "config"
    (directory / "secrets").mkdir(parents=True)
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(directory))
    return directory


def write(directory, files):
    for name, text in files.items():
        (directory / name).write_text(textwrap.dedent(text), encoding="utf-8")


def dump_of(directory):
    return yaml.safe_load((directory / "environment.yaml").read_text(encoding="utf-8"))


def base_result(model="dev", show="false"):
    return yaml.safe_load(BASE.format(model=model, show=show))


def test_dev_layers_merge_in_order(config_dir):
    write(config_dir, {
        "base.yaml": BASE.format(model="dev", show="false"),
        "dev.yaml": """\
            Ambervale:
              webapp: {port: 2}
              storage:
                database:
                  - {name: Auth, echo: true}
                  - {name: Main, url: sqlite:///main.db}
            """,
        "secrets/dev.yaml": "Ambervale:\n  webapp: {port: 3}\n",
        "prod.yaml": "Ambervale: {webapp: {port: 99}}\n",
        "secrets/prod.yaml": "Ambervale: {webapp: {port: 99}}\n",
    })
    result = ConfigLoader.open()
    assert result["Ambervale"]["webapp"] == {"name": "基础", "port": 3}
    assert result["Ambervale"]["storage"]["database"] == [
        {"name": "Auth", "url": "sqlite:///auth.db", "echo": True},
        {"name": "Main", "url": "sqlite:///main.db"},
    ]
    assert not (config_dir / "environment.yaml").exists()


def test_prod_layers_and_dump(config_dir):
    write(config_dir, {
        "base.yaml": BASE.format(model="prod", show="true"),
        "prod.yaml": "Ambervale:\n  webapp: {host: 0.0.0.0}\n",
        "secrets/prod.yaml": "Ambervale:\n  webapp: {port: 5}\n",
    })
    result = ConfigLoader.open()
    text = (config_dir / "environment.yaml").read_text(encoding="utf-8")
    assert yaml.safe_load(text) == result
    assert result["Ambervale"]["webapp"] == {"name": "基础", "port": 5, "host": "0.0.0.0"}
    assert "name: 基础" in text  # non-ASCII written as it is
    assert text.index("environment") < text.index("webapp") < text.index("storage")  # mapping order


@pytest.mark.parametrize(
    "layer",
    ["", "# only a comment\n", "{}\n", "null\n", "[]\n", "0\n", "false\n", "''\n"],
)
def test_empty_layers_change_nothing(config_dir, layer):
    write(config_dir, {
        "base.yaml": BASE.format(model="dev", show="false"),
        "dev.yaml": layer,
        "secrets/dev.yaml": layer,
    })
    assert ConfigLoader.open() == base_result()


def test_non_mapping_layers_replace_everything(config_dir):
    write(config_dir, {
        "base.yaml": BASE.format(model="dev", show="false"),
        "dev.yaml": "Ambervale: {webapp: {port: 2}}\n",
        "secrets/dev.yaml": "- a\n- b\n",
    })
    assert ConfigLoader.open() == ["a", "b"]
    write(config_dir, {"dev.yaml": "plain text\n", "secrets/dev.yaml": "other: {x: 1}\n"})
    assert ConfigLoader.open() == {"other": {"x": 1}}


@pytest.mark.parametrize("layer", ["dev.yaml", "secrets/dev.yaml"])
def test_switches_come_from_the_base_layer(config_dir, layer):
    # show_merge_yaml is read from the base layer only; the model chose the layers, so a layer
    # that names another one is refused (the same one is harmless)
    files = {"base.yaml": BASE.format(model="dev", show="false"), "dev.yaml": "", "secrets/dev.yaml": ""}
    files[layer] = "Ambervale: {environment: {model: dev, show_merge_yaml: true}}\n"
    write(config_dir, files)
    result = ConfigLoader.open()
    assert result["Ambervale"]["environment"] == {"model": "dev", "show_merge_yaml": True}
    assert not (config_dir / "environment.yaml").exists()
    write(config_dir, {layer: "Ambervale: {environment: {model: prod}}\n"})
    with pytest.raises(ValueError, match=r"^may be set in base.yaml only, where it chooses the layers "
                                         r"\(base.yaml says 'dev'\)$") as info:
        ConfigLoader.open()
    assert info.value.config_key == ("Ambervale", "environment", "model")


def test_show_merge_yaml_text_false_counts_as_true(config_dir):
    write(config_dir, {
        "base.yaml": BASE.format(model="dev", show="'false'"),
        "dev.yaml": "Ambervale: {webapp: {port: 2}}\n",
        "secrets/dev.yaml": "",
    })
    result = ConfigLoader.open()
    assert dump_of(config_dir) == result and result["Ambervale"]["webapp"]["port"] == 2


@pytest.mark.parametrize(
    "base, error, message",
    [
        (BASE.format(model="Dev", show="true"), ValueError, "未知的 environment 的model 配置项: Dev"),
        (BASE.format(model="1", show="true"), ValueError, "未知的 environment 的model 配置项: 1"),
        # a lone surrogate (a YAML escape) has no UTF-8 form: still the model error
        (BASE.format(model='"\\uDC80"', show="true"), ValueError, "未知的 environment 的model 配置项: \udc80"),
        ("- a\n", ValueError, "base.yaml返回的必须是字典，但得到的是 <class 'list'>"),
        ("text\n", ValueError, "base.yaml返回的必须是字典，但得到的是 <class 'str'>"),
        ("Other: {}\n", KeyError, "'Ambervale'"),
        ("Ambervale: {environment: {model: dev}}\n", KeyError, "'show_merge_yaml'"),
        ("Ambervale: {environment: {show_merge_yaml: true}}\n", KeyError, "'model'"),
        ("Ambervale: {environment: null}\n", TypeError, None),
    ],
)
def test_open_failures_leave_the_base_dump(config_dir, base, error, message):
    write(config_dir, {"base.yaml": base, "dev.yaml": "", "secrets/dev.yaml": ""})
    with pytest.raises(error) as info:
        ConfigLoader.open()
    if message is not None:
        assert str(info.value) == message
    assert dump_of(config_dir) == yaml.safe_load(base)


def test_missing_secrets_file_fails_after_the_base_dump(config_dir):
    write(config_dir, {
        "base.yaml": BASE.format(model="dev", show="true"),
        "dev.yaml": "Ambervale: {webapp: {port: 2}}\n",
    })
    with pytest.raises(FileNotFoundError):
        ConfigLoader.open()
    assert dump_of(config_dir) == base_result(show="true")


@pytest.mark.parametrize("text, error", [("a: [1\n", yaml.YAMLError), ("a: 1\n---\nb: 2\n", yaml.YAMLError),
                                         ("a: !!python/object:os.system x\n", yaml.YAMLError)])
def test_layer_yaml_errors(config_dir, text, error):
    write(config_dir, {"base.yaml": BASE.format(model="dev", show="false"), "dev.yaml": text,
                       "secrets/dev.yaml": ""})
    with pytest.raises(error):
        ConfigLoader.open()


def test_invalid_utf8(config_dir):
    (config_dir / "base.yaml").write_bytes(b"a: \xff\xfe\n")
    with pytest.raises(UnicodeDecodeError):
        ConfigLoader.open()


def test_null_over_null_across_layers(config_dir):
    write(config_dir, {"base.yaml": BASE.format(model="dev", show="false") + "  extra: null\n",
                       "dev.yaml": "Ambervale: {extra: null}\n", "secrets/dev.yaml": ""})
    with pytest.raises(ValueError, match="^暂不支持yaml的 NoneType、NoneType 合并$"):
        ConfigLoader.open()


def test_merge_files_without_files_returns_its_source(config_dir):
    source = {}
    assert ConfigLoader._merge_files(source, key_field="name") is source
    assert (config_dir / "environment.yaml").read_text(encoding="utf-8") == "{}\n"
    assert ConfigLoader._merge_files(source, key_field="name", show_env_yaml=0) is source
    assert not (config_dir / "environment.yaml").exists()


def test_merge_files_key_field_reaches_top_level_lists(config_dir):
    write(config_dir, {"a.yaml": "- {id: 1, v: 1}\n", "b.yaml": "- {id: 1, w: 2}\n"})
    assert ConfigLoader._merge_files([], "a.yaml", "b.yaml", key_field="id", show_env_yaml=False) == [
        {"id": 1, "v": 1, "w": 2}
    ]


# --- the dump never holds credentials in clear -------------------------------------------

SECRET_BASE = """\
Ambervale:
  environment: {model: dev, show_merge_yaml: true}
  storage:
    database:
      - name: Auth
        url: postgresql://app:hunter2@127.0.0.1:5432/test
        async_url: postgresql+asyncpg://app:p@ss/w0rd@127.0.0.1/test
        connect_args: {password: hunter2, sslmode: require}
    redis:
      - name: default
        kwargs: {password: hunter2, url: 'redis://:hunter2@127.0.0.1:6379/0'}
  auth:
    token_jwt_expire_minutes: 30
    default_admin_users: [admin]
"""


def test_dump_masks_credentials(config_dir):
    write(config_dir, {
        "base.yaml": SECRET_BASE,
        "dev.yaml": "Ambervale: {auth: {default_admin_password: hunter2, Token_JWT_Secret_Key: hunter2}}\n",
        "secrets/dev.yaml": "",
    })
    result = ConfigLoader.open()
    assert result["Ambervale"]["auth"]["default_admin_password"] == "hunter2"  # the result is not masked
    text = (config_dir / "environment.yaml").read_text(encoding="utf-8")
    assert "hunter2" not in text and "w0rd" not in text
    dumped = yaml.safe_load(text)["Ambervale"]
    database = dumped["storage"]["database"][0]
    assert database["url"] == "postgresql://app:***@127.0.0.1:5432/test"
    assert database["async_url"] == "postgresql+asyncpg://app:***@127.0.0.1/test"
    assert database["connect_args"] == {"password": "***", "sslmode": "require"}
    assert dumped["storage"]["redis"][0]["kwargs"] == {"password": "***", "url": "redis://:***@127.0.0.1:6379/0"}
    assert dumped["auth"]["default_admin_password"] == "***"
    assert dumped["auth"]["Token_JWT_Secret_Key"] == "***"
    assert dumped["auth"]["default_admin_users"] == ["admin"]
    assert stat.S_IMODE(os.stat(config_dir / "environment.yaml").st_mode) == 0o600
    assert sorted(p.name for p in config_dir.iterdir()) == ["base.yaml", "dev.yaml", "environment.yaml", "secrets"]


def test_dump_replaces_an_existing_file_atomically(config_dir):
    target = config_dir / "environment.yaml"
    target.write_text("old: 1\n", encoding="utf-8")
    os.chmod(target, 0o644)
    with pytest.raises(yaml.YAMLError):  # a value safe_dump cannot write
        ConfigLoader._merge_files({"x": object()}, key_field="name")
    assert target.read_text(encoding="utf-8") == "old: 1\n"
    assert sorted(p.name for p in config_dir.iterdir()) == ["environment.yaml", "secrets"]
    ConfigLoader._merge_files({"new": "值"}, key_field="name")
    assert target.read_text(encoding="utf-8") == "new: 值\n"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600


def test_dump_keeps_shared_and_recursive_shapes(config_dir):
    write(config_dir, {"a.yaml": "x: &s {name: A, password: p}\ny: *s\nz: &r [1, *r]\n"})
    result = ConfigLoader._merge_files({}, "a.yaml", key_field="name")
    dumped = dump_of(config_dir)
    assert dumped["x"] is dumped["y"] and dumped["x"] == {"name": "A", "password": "***"}
    assert dumped["z"][1] is dumped["z"]
    assert result["x"]["password"] == "p"
