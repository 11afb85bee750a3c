import asyncio
import types
from pathlib import Path

import pytest
from fastapi import HTTPException

from varnolt_core.app import request_context
from varnolt_core.app.request_context import UserInfo, get_current_user_info, set_current_user_info

from support import run_snippet

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context

SHARED_CONFIG = Path(__file__).resolve().parents[2] / "config"

NO_USER = "多租户模式:未设置用户或租户信息 (租户源自登录用户，多租户模式下 auth=false 的路由也会该异常)"


def configured(monkeypatch, enabled):
    """Replace the settings object the module reads at construction time."""
    settings = types.SimpleNamespace(auth=types.SimpleNamespace(tenant=types.SimpleNamespace(enabled=enabled)))
    monkeypatch.setattr(request_context, "HostConfig", settings)


@pytest.mark.parametrize(
    "switch, kwargs, expected",
    [
        (True, {}, (None, None, True)),
        (False, {"tenant_id": 5}, (None, None, False)),
        (True, {"tenant_id": 5, "tenant_enabled": False}, (None, None, False)),
        (False, {"user_name": "ann", "tenant_id": 3, "tenant_enabled": 1}, ("ann", 3, 1)),
        (True, {"tenant_id": 3, "tenant_enabled": 0}, (None, None, 0)),
        (True, {"tenant_id": 3, "tenant_enabled": ""}, (None, None, "")),
        (True, {"user_name": "bob", "tenant_id": 4}, ("bob", 4, True)),
        (True, {"tenant_id": 0}, (None, 0, True)),
    ],
)
def test_user_info(monkeypatch, switch, kwargs, expected):
    configured(monkeypatch, switch)
    info = UserInfo(**kwargs)
    assert (info.user_name, info.tenant_id, info.tenant_enabled) == expected
    assert type(info.tenant_enabled) is type(expected[2])


def test_user_info_positional_and_mutable(monkeypatch):
    configured(monkeypatch, False)
    info = UserInfo("ann", 9, True)
    assert vars(info) == {"user_name": "ann", "tenant_id": 9, "tenant_enabled": True}
    info.tenant_id = 10
    assert info.tenant_id == 10


def test_user_info_reads_switch_at_each_construction(monkeypatch):
    configured(monkeypatch, True)
    on = UserInfo(tenant_id=1)
    configured(monkeypatch, False)
    off = UserInfo(tenant_id=1)
    assert (on.tenant_enabled, on.tenant_id, off.tenant_enabled, off.tenant_id) == (True, 1, False, None)


def test_user_info_uses_the_loaded_configuration():
    from varnolt_core.config.host_config import HostConfig

    assert request_context.HostConfig is HostConfig
    assert HostConfig.auth.tenant.enabled is False  # the shared test configuration
    info = UserInfo(tenant_id=5)
    assert (info.tenant_enabled, info.tenant_id) == (False, None)


def test_user_info_switch_on_in_configuration(tmp_path):
    config = {
        str(path.relative_to(SHARED_CONFIG)): path.read_text(encoding="utf-8")
        for path in SHARED_CONFIG.rglob("*.yaml")
    }
    base = config["base.yaml"]
    config["base.yaml"] = base.replace("tenant:\n      enabled: false", "tenant:\n      enabled: true")
    assert config["base.yaml"] != base
    result = run_snippet(
        """
        from varnolt_core.app.request_context import UserInfo
        info = UserInfo("ann", 5)
        print(repr((info.user_name, info.tenant_id, info.tenant_enabled)))
        """,
        config=config,
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "('ann', 5, True)"


class Name(str):
    pass


@pytest.mark.parametrize(
    "kwargs, name, given",
    [
        ({"tenant_id": True}, "tenant_id", "bool"),
        ({"tenant_id": "5"}, "tenant_id", "str"),
        ({"tenant_id": 5.0}, "tenant_id", "float"),
        ({"user_name": 1}, "user_name", "int"),
        ({"user_name": Name("ann")}, "user_name", "Name"),
        # user_name is tested first
        ({"user_name": 1, "tenant_id": "x"}, "user_name", "int"),
    ],
)
def test_user_info_refuses_types(kwargs, name, given):
    with pytest.raises(TypeError, match=rf"'{name}'.*{given}"):
        UserInfo(**kwargs)


def test_nothing_stored_is_401():
    with pytest.raises(HTTPException) as info:
        get_current_user_info()
    assert info.value.status_code == 401
    assert info.value.detail == NO_USER
    assert info.value.headers is None


def test_store_and_read_back_the_same_object():
    marker = object()
    assert set_current_user_info(marker) is None
    assert get_current_user_info() is marker
    set_current_user_info(user_info=None)
    assert get_current_user_info() is None


def test_context_variable():
    var = request_context._user_info
    assert type(var) is request_context.ContextVar
    assert var.name == "user_info"
    with pytest.raises(LookupError):
        var.get()  # no default


@pytest.mark.asyncio
async def test_interleaved_tasks_each_see_their_own_user():
    stored = asyncio.Event()
    both = asyncio.Event()

    async def request(name, tenant, first):
        set_current_user_info(UserInfo(name, tenant, True))
        if first:
            stored.set()
            await both.wait()
        else:
            await stored.wait()
            both.set()
        await asyncio.sleep(0)
        info = get_current_user_info()
        return info.user_name, info.tenant_id

    results = await asyncio.gather(request("ann", 1, True), request("bob", 2, False))
    assert results == [("ann", 1), ("bob", 2)]
    with pytest.raises(HTTPException):
        get_current_user_info()  # nothing flows back to the caller's context


@pytest.mark.asyncio
async def test_thread_sees_a_copy_and_its_store_stays_there():
    ann = UserInfo("ann", 1, True)
    set_current_user_info(ann)

    def worker():
        seen = get_current_user_info()
        set_current_user_info(UserInfo("bob", 2, True))
        return seen, get_current_user_info().user_name

    seen, inside = await asyncio.to_thread(worker)
    assert seen is ann and inside == "bob"
    assert get_current_user_info() is ann


def test_configuration_error_fails_the_import_with_its_own_error(tmp_path):
    result = run_snippet(
        """
        import importlib

        def failure(name):
            try:
                importlib.import_module(name)
            except BaseException as exc:
                return type(exc)

        direct = failure("varnolt_core.config.host_config")
        through = failure("varnolt_core.app.request_context")
        print(direct is through, direct is not None and direct is not ImportError)
        """,
        config={"base.yaml": "Ambervale:\n  auth: [not, a, section\n"},
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "True True"
    assert "Failed to load config: " in result.stderr
