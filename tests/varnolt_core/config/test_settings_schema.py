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
