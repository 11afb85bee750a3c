"""Connection settings in log lines and in the configuration dump: one masking rule, no
password in clear, no crash on self-containing settings."""

import ast

import yaml

from engine_scenario import run, sqlite_entry

ARGS_PREFIX = "Ambervale:DEBUG  : 请求参数 args: "

BASE = """\
Ambervale:
  environment: {{model: prod, logging_level: debug, show_merge_yaml: true}}
  webapp: {{host: 127.0.0.1}}
  storage:
    database:
      - name: main
        url: {url}
        async_url: {async_url}
        connect_args: {connect_args}
  auth:
    default_admin_users: [admin]
    token_jwt_secret_key: sk-{marker}-engine-masking-tests-signing-key
    token_jwt_expire_minutes: 30
"""


def write(root, connect_args, url=None, async_url=None, marker="0"):
    db = root / "main.db"
    config = root / "config"
    (config / "secrets").mkdir(parents=True)
    (config / "base.yaml").write_text(
        BASE.format(url=url or f"sqlite:///{db}", async_url=async_url or f"sqlite+aiosqlite:///{db}",
                    connect_args=connect_args, marker=marker),
        encoding="utf-8")
    (config / "prod.yaml").write_text("{}\n", encoding="utf-8")
    (config / "secrets/prod.yaml").write_text("{}\n", encoding="utf-8")
    return config


START = """
from varnolt_core.engine.sql_engine import SqlEngine
registry = SqlEngine()
emit(names=list(registry._pools))
"""


def args_line(result):
    lines = [line for line in result.log if line.startswith(ARGS_PREFIX)]
    assert len(lines) == 1, result.stderr
    return lines[0][len(ARGS_PREFIX):].rstrip(" ")


def test_self_containing_connect_args_are_logged_masked_without_crash(root):
    write(root, "&c {password: pw-cycle-1, again: *c, user: u}")
    result = run(root, START).check()
    assert result.data == {"names": ["main"]}
    assert "pw-cycle-1" not in result.stderr
    # rendered as repr renders a cycle
    assert "{'password': '***', 'again': {'password': '***', 'again': {...}, 'user': 'u'}, 'user': 'u'}" \
        == args_line(result)
    dumped = (root / "config" / "environment.yaml").read_text(encoding="utf-8")
    assert "pw-cycle-1" not in dumped
    args = yaml.safe_load(dumped)["Ambervale"]["storage"]["database"][0]["connect_args"]
    assert args["again"] is args and args["password"] == "***"


def test_urls_in_option_values_are_masked_in_log_and_dump(root):
    write(root, '{dsn: "postgresql://u:pw-123@h/db", nested: [{url: "redis://:pw-124@h:6379/0"}]}')
    result = run(root, START).check()
    assert "pw-123" not in result.stderr and "pw-124" not in result.stderr
    assert args_line(result) == "{'dsn': 'postgresql://u:***@h/db', 'nested': [{'url': 'redis://:***@h:6379/0'}]}"
    dumped = (root / "config" / "environment.yaml").read_text(encoding="utf-8")
    assert "pw-123" not in dumped and "pw-124" not in dumped and "postgresql://u:***@h/db" in dumped


def test_query_string_passwords_are_masked_in_log_and_dump(root):
    write(root, "{}",
          url="postgresql+psycopg://u@127.0.0.1/db?password=pw-5",
          async_url="postgresql+asyncpg://u@127.0.0.1/db?passwd=pw-6")
    result = run(root, START).check()
    dumped = (root / "config" / "environment.yaml").read_text(encoding="utf-8")
    for secret in ("pw-5", "pw-6"):
        assert secret not in dumped and secret not in result.stderr
    database = yaml.safe_load(dumped)["Ambervale"]["storage"]["database"][0]
    assert database["url"] == "postgresql+psycopg://u@127.0.0.1/db?password=***"
    assert database["async_url"] == "postgresql+asyncpg://u@127.0.0.1/db?passwd=***"
    assert "Ambervale:DEBUG  : 同步请求 url: postgresql+psycopg://u@127.0.0.1/db?password=*** " in result.log


# Each key gets a value of its own; True when the rule counts it as a credential.
KEYS = {
    "password": True, "passwd": True, "pwd": True, "PGPASSWORD": True, "passphrase": True,
    "secret": True, "client_secret": True, "token": True, "access_token": True, "refreshToken": True,
    "api_key": True, "apiKey": True, "X-Api-Key": True, "APIKEY": True, "credential": True,
    "credentials": True, "private_key": True, "db_pass": True, "auth": True, "basic_auth": True,
    "Authorization": True, "access_key": True, "pw_hash": True,
    # "token" as any word, and the one-time-password, salt and seed words
    "token_jwt_expire_minutes": True, "token_type": True, "token_hash": True, "tokenValue": True,
    "otp_seed": True, "OTPSeed": True, "totp_secret": True, "pwd_salt": True, "salt": True, "seeds": True,
    "user": False, "host": False, "sslmode": False, "auth_plugin": False, "rebuild_auth_rule": False,
    "author": False, "passenger": False, "key_field": False, "tokenizer": False, "seeded_at": False,
    "saltwater": False, "otpauth_uri": False, "max_tokens": False, "token_count": False, "secretary": False,
}


def leaves(value, path=()):
    """(path, leaf) pairs of nested dicts and lists."""
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from leaves(inner, path + (key,))
    elif isinstance(value, (list, tuple)):
        for index, inner in enumerate(value):
            yield from leaves(inner, path + (index,))
    else:
        yield path, value


def test_dump_and_log_mask_the_same_keys(root):
    connect_args = {key: f"v{i}-{key}" for i, key in enumerate(KEYS)}
    # a mapping under a section-like name is walked, not hidden; under a secret name,
    # every value below it is masked
    connect_args["deeper"] = {"auth": {"user": "section-user", "password": "section-pw"},
                              "secrets": {"one": "s-one", "list": ["s-two", 3]},
                              "flags": {"use_token": True, "token": None}}
    write(root, yaml.safe_dump(connect_args, default_flow_style=True, width=10_000).strip())
    result = run(root, START).check()
    logged = ast.literal_eval(args_line(result))
    dumped = yaml.safe_load((root / "config" / "environment.yaml").read_text(encoding="utf-8"))
    dumped = dumped["Ambervale"]["storage"]["database"][0]["connect_args"]
    assert dict(leaves(logged)) == dict(leaves(dumped))
    masked = {path for path, value in leaves(logged) if value == "***"}
    expected = {(key,) for key, secret in KEYS.items() if secret} | {
        ("deeper", "auth", "password"), ("deeper", "secrets", "one"),
        ("deeper", "secrets", "list", 0), ("deeper", "secrets", "list", 1)}
    assert masked == expected
    assert logged["deeper"]["auth"]["user"] == "section-user"
    assert logged["deeper"]["flags"] == {"use_token": True, "token": None}  # nothing to hide
    for key, secret in KEYS.items():
        assert (f"-{key}'" in result.stderr) is not secret, key
    # the configuration's own auth section stays readable apart from its secret
    auth = yaml.safe_load((root / "config" / "environment.yaml").read_text(encoding="utf-8"))["Ambervale"]["auth"]
    assert auth == {"default_admin_users": ["admin"], "token_jwt_secret_key": "***", "token_jwt_expire_minutes": "***"}
