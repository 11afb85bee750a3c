"""Native callables as FastAPI endpoints, dependencies and exception handlers."""
import threading

import pytest
from fastapi import Depends, FastAPI
from fastapi.testclient import TestClient

from varnolt_core._testing import interop_probe as probe


class Resource:
    pass


def test_native_endpoint_with_native_sync_dependency():
    app = FastAPI()
    app.get("/items/{item}")(probe.endpoint)
    with TestClient(app) as client:
        ok = client.get("/items/7")
        bad = client.get("/items/notanint")
    assert ok.status_code == 200
    assert ok.json()["item"] == 7
    # the sync native dependency ran in FastAPI's threadpool, not on the loop's thread
    assert ok.json()["q"] not in (threading.current_thread().name, "MainThread")
    assert bad.status_code == 422  # validated from the native signature's annotation


def test_native_exception_handler():
    app = FastAPI()
    app.get("/fail")(probe.failing_endpoint)
    app.add_exception_handler(ValueError, probe.value_error_handler)
    with TestClient(app, raise_server_exceptions=False) as client:
        r = client.get("/fail")
    assert r.status_code == 418
    assert r.json() == {"error": "boom", "path": "/fail"}


@pytest.fixture
def provider_app():
    class Provider(probe.ProbeProvider):
        log = []
        resources = []

        @classmethod
        def factory(cls):
            cls.resources.append(Resource())
            return cls.resources[-1]

    app = FastAPI()

    @app.get("/ok")
    async def ok(res=Depends(Provider.session)):
        Provider.log.append(("endpoint", res is Provider.resources[-1]))
        return {"ok": True}

    @app.get("/fail")
    async def fail(res=Depends(Provider.session)):
        Provider.log.append("endpoint")
        raise KeyError("from endpoint")

    return app, Provider


def test_async_generator_dependency_teardown_after_response(provider_app):
    app, provider = provider_app
    with TestClient(app) as client:
        r = client.get("/ok")
        assert r.status_code == 200
        r = client.get("/ok")
    assert provider.log == ["open", ("endpoint", True), "close"] * 2
    assert len(provider.resources) == 2


def test_async_generator_dependency_receives_the_endpoint_exception(provider_app):
    app, provider = provider_app
    with TestClient(app) as client:
        with pytest.raises(KeyError) as info:
            client.get("/fail")
    assert provider.log[:2] == ["open", "endpoint"]
    kind, exc = provider.log[2]
    assert kind == "thrown"
    assert exc is info.value  # the same object, thrown in and re-raised
    assert provider.log[3] == "close"


def test_async_generator_dependency_error_answers_500(provider_app):
    app, provider = provider_app
    with TestClient(app, raise_server_exceptions=False) as client:
        r = client.get("/fail")
    assert r.status_code == 500
    assert provider.log[-1] == "close"
