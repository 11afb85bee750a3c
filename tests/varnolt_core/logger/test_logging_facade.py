"""The logger facade: lazy set-up from the settings, level fallback, decoration, one handler."""

import enum
import logging as std_logging
from types import SimpleNamespace

import pytest

from varnolt_core.logger import logging_
from varnolt_core.logger.logging_ import LoggingLevel, _Logger

THIRD_PARTY = ("casbin", "chromadb")


@pytest.fixture
def ambervale():
    """The shared "Ambervale" logger, bare for the test and restored afterwards."""
    loggers = [std_logging.getLogger(n) for n in ("Ambervale", *THIRD_PARTY)]
    saved = [(lg, list(lg.handlers), lg.level, lg.propagate) for lg in loggers]
    for lg in loggers:
        for handler in list(lg.handlers):
            lg.removeHandler(handler)
        lg.setLevel(std_logging.NOTSET)
    yield loggers[0]
    for lg, handlers, level, propagate in saved:
        for handler in list(lg.handlers):
            lg.removeHandler(handler)
        for handler in handlers:
            lg.addHandler(handler)
        lg.setLevel(level)
        lg.propagate = propagate


@pytest.fixture
def make(monkeypatch, ambervale):
    """A new facade reading the given environment section."""

    def make(model="prod", logging_level="INFO", environment=True):
        # as in a fresh process: no handler (pytest attaches its capture handlers here too)
        for handler in list(ambervale.handlers):
            ambervale.removeHandler(handler)
        settings = SimpleNamespace()
        if environment:
            settings.environment = SimpleNamespace(model=model, logging_level=logging_level)
        monkeypatch.setattr(logging_, "HostConfig", settings)
        return _Logger()

    return make


@pytest.mark.parametrize(
    "model, level_name, level, emoji, fallback",
    [
        ("dev", "debug", 10, True, None),
        ("prod", "Debug", 10, False, None),
        ("Dev", "INFO", 20, False, None),
        ("dev", "eRRor", 40, True, None),
        ("prod", "warning", 30, False, None),
        ("dev", "critical", 20, False, "'CRITICAL'"),
        ("prod", "warn", 20, False, "'WARN'"),
        ("dev", None, 20, False, "'NoneType' object has no attribute 'upper'"),
        ("dev", 10, 20, False, "'int' object has no attribute 'upper'"),
    ],
)
def test_setup_from_settings(make, ambervale, capsys, model, level_name, level, emoji, fallback):
    facade = make(model, level_name)
    assert facade.logger is ambervale and ambervale.propagate is False
    assert (facade._initialized, ambervale.handlers) == (False, [])  # nothing before the first call
    facade.critical("c")
    err = capsys.readouterr().err
    expected = "" if fallback is None else f"Logger config error, fallback to INFO: {fallback}\n"
    mark = "❌ c ❌" if emoji else "[ERROR] c"
    assert err == expected + f"Ambervale:CRITICAL: {mark}\n"
    assert (facade._initialized, facade._use_emoji, ambervale.level) == (True, emoji, level)
    assert [std_logging.getLogger(n).level for n in THIRD_PARTY] == [level, level]
    [handler] = ambervale.handlers
    assert type(handler) is std_logging.StreamHandler and handler.level == std_logging.DEBUG
    assert handler.formatter._fmt == "%(name)s:%(levelname)-7s: %(message)s"
    assert handler.formatter.datefmt is None


def test_fallback_for_an_error_text_without_utf8_form(make, monkeypatch, capsys):
    class Environment:
        model = "dev"

        @property
        def logging_level(self):
            raise RuntimeError("bad \udc80")

    facade = make()
    monkeypatch.setattr(logging_, "HostConfig", SimpleNamespace(environment=Environment()))
    facade.info("i")
    assert (facade._initialized, facade._use_emoji, facade.logger.level) == (True, False, 20)
    assert capsys.readouterr().err.endswith("Ambervale:INFO   : i\n")


def test_missing_environment_section(make, capsys):
    facade = make(environment=False)
    facade.info("i")
    assert capsys.readouterr().err == (
        "Logger config error, fallback to INFO: 'types.SimpleNamespace' object has no attribute 'environment'\n"
        "Ambervale:INFO   : i\n"
    )


@pytest.mark.parametrize(
    "model, warn, error",
    [("prod", "[WARN] x 5", "[ERROR] x 5"), ("dev", "❗x 5 ❗", "❌ x 5 ❌")],
)
def test_lines(make, capsys, caplog, model, warn, error):
    facade = make(model, "INFO")
    facade.debug("hidden %s", 1)
    facade.debug_line()
    facade.info("x %s", 5)
    facade.info_line()
    facade.warning("x %s", 5)
    facade.warning(message="x 5")
    facade.error("x %s", 5)
    assert capsys.readouterr().err.splitlines() == [
        "Ambervale:INFO   : x 5",
        "Ambervale:INFO   : " + "-" * 60,
        f"Ambervale:WARNING: {warn}",
        f"Ambervale:WARNING: {warn}",
        f"Ambervale:ERROR  : {error}",
    ]
    assert [r for r in caplog.records if r.name == "Ambervale"] == []  # never reaches the root handlers


def test_debug_level_lines_and_exc_info(make, capsys):
    facade = make("prod", "DEBUG")
    facade.debug_line()
    facade.debug("%d%%", 5)
    try:
        raise RuntimeError("kaputt")
    except RuntimeError:
        facade.error("failed", exc_info=True)
    lines = capsys.readouterr().err.splitlines()
    assert lines[:3] == ["Ambervale:DEBUG  : " + "-" * 60, "Ambervale:DEBUG  : 5%", "Ambervale:ERROR  : [ERROR] failed"]
    assert lines[3] == "Traceback (most recent call last):" and lines[-1] == "RuntimeError: kaputt"


def test_separator_width_follows_line_length(make, monkeypatch, capsys):
    facade = make("prod", "DEBUG")
    monkeypatch.setattr(_Logger, "line_length", 3)
    facade.debug_line()
    facade.line_length = 5
    facade.info_line()
    assert capsys.readouterr().err.splitlines() == ["Ambervale:DEBUG  : ---", "Ambervale:INFO   : -----"]


def test_setup_runs_once(make, monkeypatch, capsys):
    facade = make("prod", "ERROR")
    facade.info("hidden")
    monkeypatch.setattr(logging_, "HostConfig", SimpleNamespace(environment=SimpleNamespace(model="dev", logging_level="DEBUG")))
    facade.info("still hidden")
    facade.warning("w")
    facade.error("e")
    assert capsys.readouterr().err == "Ambervale:ERROR  : [ERROR] e\n"


def test_second_instance_keeps_one_handler(make, ambervale):
    first = make()
    first.info("one")
    second = _Logger()
    second.info("two")
    assert second.logger is first.logger is ambervale
    assert len(ambervale.handlers) == 1


def test_failed_setup_runs_again(make, monkeypatch, ambervale, capsys):
    facade = make("prod", "INFO")
    broken = enum.Enum("LoggingLevel", {"INFO": "loud"})
    monkeypatch.setattr(logging_, "LoggingLevel", broken)
    with pytest.raises(ValueError):  # the standard logger refuses the level
        facade.info("x")
    assert facade._initialized is False
    monkeypatch.setattr(logging_, "LoggingLevel", LoggingLevel)
    facade.info("y")
    assert facade._initialized is True and len(ambervale.handlers) == 1
    assert capsys.readouterr().err == "Ambervale:INFO   : y\n"


@pytest.mark.parametrize(
    "emoji, args, expected",
    [
        (False, ("t",), "t"),
        (False, ("t", 0), "t"),
        (False, ("t", False), "t"),
        (False, (5, None), "[WARN] 5"),
        (False, ("t", True), "[ERROR] t"),
        (True, ("t",), "t"),
        (True, ("t", ""), "t"),
        (True, ("t", None), "❗t ❗"),
        (True, ("t", 1), "❌ t ❌"),
        (True, ([1], None), "❗[1] ❗"),
    ],
)
def test_format_message(make, emoji, args, expected):
    facade = make()
    facade._use_emoji = emoji
    assert facade._format_message(*args) == expected


def test_suppress_third_party_logs(ambervale):
    _Logger._suppress_third_party_logs(30)
    assert [std_logging.getLogger(n).level for n in THIRD_PARTY] == [30, 30]
    for value in (True, "10", LoggingLevel.DEBUG, enum.IntEnum("L", {"A": 10}).A, 10.0):
        with pytest.raises(TypeError, match="level_value"):
            _Logger._suppress_third_party_logs(value)
    assert [std_logging.getLogger(n).level for n in THIRD_PARTY] == [30, 30]


def test_module_contents():
    names = {k for k in vars(logging_) if not k.startswith("__")}
    assert names == {"_logging", "Enum", "Optional", "HostConfig", "LoggingLevel", "_Logger", "logging", "_masked_text"}
    assert logging_._logging is std_logging and issubclass(LoggingLevel, enum.Enum)
    assert {m.name: m.value for m in LoggingLevel} == {"DEBUG": 10, "INFO": 20, "WARNING": 30, "ERROR": 40}
    assert type(logging_.logging) is _Logger and _Logger.line_length == 60
    from varnolt_core.config.host_config import HostConfig

    assert logging_.HostConfig is HostConfig


def test_fallback_in_a_fresh_process(tmp_path):
    from support import run_snippet

    result = run_snippet(
        """
        import logging as std
        from varnolt_core.logger.logging_ import logging
        logging.debug("hidden")
        logging.info("shown")
        print(std.getLogger("Ambervale").level, std.getLogger("casbin").level, std.getLogger("chromadb").level,
              logging._use_emoji)
        """,
        config={
            "base.yaml": "Ambervale:\n  environment: {model: dev, logging_level: critical, show_merge_yaml: false}\n",
            "dev.yaml": "",
            "secrets/dev.yaml": "Ambervale: {auth: {token_jwt_secret_key: logging-tests-signing-key-0123456789}}\n",
        },
        tmp_path=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == "Logger config error, fallback to INFO: 'CRITICAL'\nAmbervale:INFO   : shown\n"
    assert result.stdout == "20 20 20 False\n"


def test_warning_decorates_through_a_replaced_format_message():
    from varnolt_core.logger.logging_ import _Logger

    seen = []

    class Loud(_Logger):
        def _format_message(self, message, is_error=False):
            seen.append((message, is_error))
            return f"LOUD {message}"

    logger = Loud()
    logger._initialized = True  # no set-up: only the decoration is under test
    records = []

    class Capture:
        def warning(self, message, *args, **kwargs):
            records.append(("warning", message))

        def error(self, message, *args, **kwargs):
            records.append(("error", message))

        def critical(self, message, *args, **kwargs):
            records.append(("critical", message))

    logger.logger = Capture()
    logger.warning("w")
    logger.error("e")
    assert seen == [("w", None), ("e", True)]
    assert records == [("warning", "LOUD w"), ("error", "LOUD e")]

    plain = Loud()
    plain._initialized = True
    plain.logger = Capture()
    plain._format_message = lambda message, is_error=False: f"MINE {message}"
    plain.critical("c")
    assert records[-1] == ("critical", "MINE c")


@pytest.mark.parametrize("text, masked", [
    ("http://h/x?token=t0k&page=2", "http://h/x?token=***&page=2"),
    ("postgresql://u:pw@h/db", "postgresql://u:***@h/db"),
    ("no credentials here", "no credentials here"),
])
def test_masked_text_applies_the_masking_rule(text, masked):
    assert logging_._masked_text(text) == masked


@pytest.mark.parametrize("value", [None, b"token=x", 3])
def test_masked_text_takes_only_text(value):
    with pytest.raises(TypeError):
        logging_._masked_text(value)
