"""Deep and self-containing configuration data ends in RecursionError, never a crash; the
dump masks credentials in any text at any depth."""

import time

import pytest
import yaml

from support import run_snippet
from varnolt_core.config.loader import ConfigLoader


def nested(depth, leaf=None):
    """{"x": {"x": ... leaf}} built without recursion."""
    value = leaf if leaf is not None else {}
    for _ in range(depth):
        value = {"x": value}
    return value


def cyclic(text):
    return yaml.safe_load(text)


@pytest.mark.parametrize(
    "call",
    [
        lambda: ConfigLoader._merge(cyclic("&a {self: *a}"), cyclic("&b {self: *b}"), "name"),
        lambda: ConfigLoader._merge_dicts(cyclic("&a {self: *a}"), cyclic("&b {self: *b}")),
        lambda: ConfigLoader._merge(nested(20_000), nested(20_000), "name"),
        lambda: ConfigLoader._merge_dicts(nested(20_000), nested(20_000)),
    ],
    ids=["merge-cyclic", "merge_dicts-cyclic", "merge-20000-deep", "merge_dicts-20000-deep"],
)
def test_merge_of_cyclic_or_deep_mappings_is_a_recursion_error(call):
    with pytest.raises(RecursionError, match="while merging configuration"):
        call()


def test_the_guard_gives_back_every_level():
    deep = nested(5_000)
    for _ in range(200):
        with pytest.raises(RecursionError):
            ConfigLoader._merge(deep, deep, "name")
    assert ConfigLoader._merge(nested(50, 1), nested(50, {"y": 2}), "name") == nested(50, {"y": 2})

    def descend(n):
        return 0 if n == 0 else 1 + descend(n - 1)

    # a level kept by any of the failed merges would leave less than this to Python code
    assert descend(800) == 800


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    directory = tmp_path / "config"
    directory.mkdir()
    monkeypatch.setenv("VARNOLT_CONFIG_DIR", str(directory))
    return directory


def test_dump_of_a_100000_deep_source_is_a_recursion_error(config_dir):
    (config_dir / "environment.yaml").write_text("old: 1\n", encoding="utf-8")
    with pytest.raises(RecursionError, match="while masking credentials"):
        ConfigLoader._merge_files(nested(100_000), key_field="name")
    # nothing half-written is left behind
    assert sorted(p.name for p in config_dir.iterdir()) == ["environment.yaml"]
    assert (config_dir / "environment.yaml").read_text(encoding="utf-8") == "old: 1\n"


def test_self_referencing_layers_fail_the_settings_load(tmp_path):
    base = """\
        Ambervale:
          environment: {model: dev, logging_level: info, show_merge_yaml: true}
          auth: {default_admin_users: [admin]}
        loop: &a {self: *a}
        """
    result = run_snippet(
        """
        try:
            import varnolt_core.config.host_config
        except RecursionError as e:
            print("raised", type(e).__name__)
        """,
        config={"base.yaml": base, "dev.yaml": "loop: &b {self: *b}\n",
                "secrets/dev.yaml": "Ambervale: {auth: {token_jwt_secret_key: k}}\n"},
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raised RecursionError\n"
    assert result.stderr.startswith("ERROR:root:Failed to load config: maximum recursion depth exceeded")


# --- one masking rule: texts at any depth ---------------------------------------------------

@pytest.mark.parametrize(
    "text, dumped",
    [
        # the password part of a URL, also in longer texts and with "@" or "/" inside it
        ("postgresql://u:pw-1@h/db", "postgresql://u:***@h/db"),
        ("redis://:pw-2@127.0.0.1:6379/0", "redis://:***@127.0.0.1:6379/0"),
        ("see mysql+pymysql://root:p@ss/w0rd@h:3306/x now", "see mysql+pymysql://root:***@h:3306/x now"),
        # credential query parameters, any of the credential names
        ("postgresql+psycopg://u@h/db?password=pw-5", "postgresql+psycopg://u@h/db?password=***"),
        ("postgresql+psycopg://u@h/db?sslmode=require&passwd=pw-6#frag",
         "postgresql+psycopg://u@h/db?sslmode=require&passwd=***#frag"),
        ("https://h/cb?access_token=pw-7&x=1", "https://h/cb?access_token=***&x=1"),
        ("https://h/?API_KEY=pw-8", "https://h/?API_KEY=***"),
        # connection strings
        ("host=h password='pw 9' port=5432", "host=h password='***' port=5432"),
        ("Driver=x;UID=u;PWD=pw-10;", "Driver=x;UID=u;PWD=***;"),
        # "token" as any word, one-time passwords, salts and seeds
        ("token_jwt_expire_minutes=30 otp_seed=pw-11 pwd_salt=pw-11b",
         "token_jwt_expire_minutes=*** otp_seed=*** pwd_salt=***"),
        ("Model(password='pw-12', url='mysql://r:pw-13@h')", "Model(password='***', url='mysql://r:***@h')"),
        # mappings rendered inside a text: Python reprs and JSON
        ("field={'x': 1, 'private_key': 'pw-14', 'token': pw15}", "field={'x': 1, 'private_key': '***', 'token': ***}"),
        ('{"api_key": "pw-16", "auth": {"user": "u"}, "token": null}',
         '{"api_key": "***", "auth": {"user": "u"}, "token": null}'),
        # nothing to mask
        ("http://h:8080/path?page=2", "http://h:8080/path?page=2"),
        ("seeded_at=3 tokenizer=x", "seeded_at=3 tokenizer=x"),
        ("a=b", "a=b"),
        ("x://", "x://"),
        ("=password", "=password"),
        ("password=", "password="),
    ],
)
def test_dump_masks_urls_and_credential_pairs_in_texts(config_dir, text, dumped):
    source = {"deep": [{"list": [(text,)]}], "plain": text}
    result = ConfigLoader._merge_files(source, key_field="name")
    assert result is source  # the result keeps its values
    data = yaml.safe_load((config_dir / "environment.yaml").read_text(encoding="utf-8"))
    assert data == {"deep": [{"list": [[dumped]]}], "plain": dumped}


@pytest.fixture
def masked_dump(config_dir, monkeypatch):
    """dump(source) -> what the loader hands to yaml.safe_dump (yaml itself is skipped)."""
    from varnolt_core.config import loader

    written = []

    class Capture:
        @staticmethod
        def safe_dump(data, stream, **kwargs):
            written.append(data)

    monkeypatch.setattr(loader, "yaml", Capture)

    def dump(source):
        ConfigLoader._merge_files(source, key_field="name")
        return written.pop()

    return dump


def test_dump_keeps_lone_surrogates_around_the_mask(masked_dump):
    # yaml cannot write lone surrogates as UTF-8: the masked copy itself is checked
    text = "\udc80 postgresql://用户:pw-11\ud800@h/\udfff"
    assert masked_dump({"v": text, "password": text}) == {
        "v": "\udc80 postgresql://用户:***@h/\udfff", "password": "***"}


@pytest.mark.parametrize("text", ["a://b:" * 300_000, "a://b:c" + "@" * 1_000_000, "password=" * 300_000,
                                  "'password':" * 300_000, "'password': '" + "x" * 1_000_000,
                                  "x=" * 500_000 + "password=y"])
def test_masking_huge_texts_takes_linear_time(masked_dump, text):
    started = time.perf_counter()
    masked_dump({"v": text})
    assert time.perf_counter() - started < 2
