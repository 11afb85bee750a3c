"""Fixtures of the application tests."""

import logging as std_logging

import pytest


class Lines(std_logging.Handler):
    def __init__(self):
        super().__init__(std_logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def lines(self):
        return [record.getMessage() for record in self.records]


@pytest.fixture
def log():
    """Messages of the "Ambervale" logger while the test runs (facade prefixes included)."""
    from varnolt_core.logger.logging_ import logging

    logging.debug_line()  # sets the facade up before the handler is added
    handler = Lines()
    logger = std_logging.getLogger("Ambervale")
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)


@pytest.fixture
def sh():
    import varnolt_core.app.service_host as module

    return module


@pytest.fixture
def calls(sh, monkeypatch):
    """Replaces the engines and the error mapping by recorders; returns the call list."""
    seen = []

    def recorder(name):
        def record(*args, **kwargs):
            seen.append((name, args, kwargs))
        return record

    for name in ("CacheEngine", "SqlEngine", "FileStore", "PermissionEngine",
                 "register_exception_handlers"):
        monkeypatch.setattr(sh, name, recorder(name))
    return seen
