import pydantic
import pytest

from varnolt_core.config.schemas.host_config import DatabaseConfigSetting, HostConfigSetting
from varnolt_core.config.schemas.routers import RouterConfigSetting

MINIMAL = {
    "environment": {"model": "dev"},
    "auth": {"token_jwt_secret_key": "k"},
}


def build(**sections):
    return HostConfigSetting(**{**MINIMAL, **sections})


def test_router_entry_from_name_alone():
    entry = RouterConfigSetting(name="varnolt_core")
    assert (entry.enabled, entry.prefix, entry.tags) == (True, "", [])
    entry = RouterConfigSetting(name="pkg", prefix=None, tags=None)
    assert (entry.prefix, entry.tags) == ("", [])


def test_minimal_settings_and_null_lists():
    settings = build(
        routers=None,
        storage={"database": None, "redis": [{"name": "r", "kwargs": None}], "disk": None},
    )
    assert settings.routers == [] and settings.storage.database == []
    assert settings.storage.redis[0].kwargs == {}
    assert (settings.storage.redis[0].host, settings.storage.redis[0].port) == ("127.0.0.1", 6379)
    assert settings.get_default_tenant_id() == 1
    assert settings.auth.default_admin_password is None
    assert settings.webapp.host == "0.0.0.0"
    webapp = settings.webapp
    assert (webapp.max_query_size, webapp.max_condition_depth, webapp.max_body_size) == (1000, 32, 10 * 1024 * 1024)


@pytest.mark.parametrize(
    "sections",
    [
        {"auth": {}},  # the token key has no default
        {"auth": {"token_jwt_secret_key": ""}},
        {"environment": {"model": "Dev"}},
        {"environment": None},
        {"webapp": {"max_query_size": 0}},
        {"webapp": {"max_condition_depth": -1}},
        {"webapp": {"max_body_size": "big"}},
    ],
)
def test_invalid_settings(sections):
    with pytest.raises(pydantic.ValidationError):
        build(**sections)


def test_errors_do_not_echo_secrets():
    with pytest.raises(pydantic.ValidationError) as info:
        build(auth={"token_jwt_secret_key": ["hunter2-key"], "default_admin_password": ["hunter2-pw"]},
              storage={"database": [{"name": "A", "url": ["postgresql://u:hunter2@h/db"]}]})
    assert "hunter2" not in str(info.value)
    settings = build(auth={"token_jwt_secret_key": "hunter2-key", "default_admin_password": "hunter2-pw"},
                     storage={"database": [{"name": "A", "url": "postgresql://u:hunter2@h/db",
                                            "async_url": "postgresql+asyncpg://u:hunter2@h/db"}]})
    assert "hunter2" not in repr(settings)


@pytest.mark.parametrize(
    "url, expected",
    [
        ("sqlite:///auth.db", "sqlite:///{root}/auth.db"),
        ("sqlite+aiosqlite:///data/main.db", "sqlite+aiosqlite:///{root}/data/main.db"),
        ("sqlite:////abs/x.db", "sqlite:////abs/x.db"),
        ("sqlite://", "sqlite://"),
        ("sqlite:///:memory:", "sqlite:///:memory:"),
        ("postgresql://u:p@127.0.0.1:5432/test", "postgresql://u:p@127.0.0.1:5432/test"),
    ],
)
def test_database_urls(monkeypatch, tmp_path, url, expected):
    monkeypatch.setenv("VARNOLT_ROOT", str(tmp_path))
    entry = DatabaseConfigSetting(name="A", url=url, async_url=url, connect_args=None)
    assert entry.connect_args == {}
    assert entry.get_url() == entry.get_async_url() == expected.format(root=tmp_path)


@pytest.mark.parametrize("value", [{"pool_size": -1}, {"max_overflow": -2}, {"pool_timeout": 0},
                                   {"pool_recycle": -5}, {"pool_size": "many"}])
def test_pool_options_are_checked(value):
    with pytest.raises(pydantic.ValidationError):
        DatabaseConfigSetting(name="A", url="sqlite://", async_url="sqlite://", **value)


def test_pool_options_given_are_the_only_ones_passed():
    entry = DatabaseConfigSetting(name="A", url="sqlite://", async_url="sqlite://", pool_size=4, pool_pre_ping=False)
    assert entry.get_pool_options() == {"pool_size": 4, "pool_pre_ping": False}
    assert DatabaseConfigSetting(name="A", url="sqlite://", async_url="sqlite://").get_pool_options() == {}


@pytest.mark.parametrize(
    "sections",
    [
        # ports and worker counts are integers, never booleans (true would be port 1)
        {"webapp": {"port": True}},
        {"webapp": {"port": "8000"}},
        {"webapp": {"port": 8000.0}},
        {"webapp": {"port": 65536}},
        {"webapp": {"workers": True}},
        {"webapp": {"workers": 2.5}},
        {"storage": {"redis": [{"name": "r", "port": True}]}},
        {"storage": {"redis": [{"name": "r", "port": 0}]}},
        # a token lifetime that every login could turn into an expiry
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": float("inf")}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": float("nan")}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": 1e12}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": 10**12}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": True}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": "30"}},
        {"auth": {"token_jwt_secret_key": "k", "token_jwt_expire_minutes": 0}},
    ],
)
def test_bounds_refused(sections):
    with pytest.raises(pydantic.ValidationError) as info:
        build(**sections)
    assert len(info.value.errors()) == 1


def test_bounds_accepted():
    from varnolt_core.config.schemas.host_config import MAX_TOKEN_MINUTES

    settings = build(webapp={"port": 65535, "workers": 4}, storage={"redis": [{"name": "r", "port": 1}]},
                     auth={"token_jwt_secret_key": "k", "token_jwt_expire_minutes": MAX_TOKEN_MINUTES})
    assert (settings.webapp.port, settings.webapp.workers, settings.storage.redis[0].port) == (65535, 4, 1)
    assert build(auth={"token_jwt_secret_key": "k", "token_jwt_expire_minutes": 0.5}).auth.token_jwt_expire_minutes == 0.5
    # the longest lifetime still makes a token that decodes
    from calendar import timegm
    from datetime import datetime, timedelta

    import jwt

    expiry = datetime.utcnow() + timedelta(minutes=MAX_TOKEN_MINUTES)
    token = jwt.encode({"exp": expiry}, "k" * 32, algorithm="HS256")
    assert jwt.decode(token, "k" * 32, algorithms=["HS256"])["exp"] == timegm(expiry.utctimetuple())


PROD = {"environment": {"model": "prod"}}


@pytest.mark.parametrize(
    "key, problem",
    [
        ("k" * 31, "is shorter than 32 bytes"),
        ("é" * 15 + "k", "is shorter than 32 bytes"),  # 31 bytes in 16 characters
        ("dev-placeholder-change-me-0123456789abcdef", "is a placeholder shipped with the example"),
        ("REPLACE-ME-production-refuses-this-example-key", "is a placeholder shipped with the example"),
        # a shipped key with blanks around it or in another case is still the shipped key
        ("REPLACE-ME-production-refuses-this-example-key ", "is a placeholder shipped with the example"),
        ("\t dev-placeholder-change-me-0123456789abcdef\n", "is a placeholder shipped with the example"),
        ("replace-me-production-refuses-this-example-key", "is a placeholder shipped with the example"),
        ("DEV-PLACEHOLDER-CHANGE-ME-0123456789ABCDEF", "is a placeholder shipped with the example"),
        # long enough, but made of a few characters
        ("k" * 32, "has fewer than 8 distinct characters"),
        ("é" * 16, "has fewer than 8 distinct characters"),
        ("abcdefg" * 10, "has fewer than 8 distinct characters"),
    ],
)
def test_production_refuses_a_weak_signing_key(key, problem):
    with pytest.raises(pydantic.ValidationError) as info:
        HostConfigSetting(**PROD, auth={"token_jwt_secret_key": key})
    (error,) = info.value.errors()
    assert error["loc"] == ("auth", "token_jwt_secret_key")
    assert error["msg"] == f"The signing key {problem}; production needs a random key of its own, at least 32 bytes"
    assert key not in str(info.value)
    # development accepts it (the application warns when it starts)
    development = HostConfigSetting(environment={"model": "dev"}, auth={"token_jwt_secret_key": key})
    assert development.auth.token_jwt_secret_key == key


def test_production_accepts_a_key_of_its_own():
    for key in ("abcdefgh" * 4, "éàüöñçßø" * 2, " a-key-of-our-own-0123456789-abcdefgh "):
        assert HostConfigSetting(**PROD, auth={"token_jwt_secret_key": key}).auth.token_jwt_secret_key == key


def test_async_connect_args():
    entry = DatabaseConfigSetting(name="A", url="sqlite://", async_url="sqlite://", connect_args={"timeout": 5})
    assert entry.get_async_connect_args() == {"timeout": 5}
    entry = DatabaseConfigSetting(name="A", url="sqlite://", async_url="sqlite://", connect_args={"connect_timeout": 5},
                                  async_connect_args={"timeout": 5, "command_timeout": 15})
    assert entry.get_async_connect_args() == {"timeout": 5, "command_timeout": 15}
    assert "command_timeout" not in repr(entry)
