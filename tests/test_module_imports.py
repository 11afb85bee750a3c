"""Every native module imports on its own, and without a configuration it fails with the
configuration's own error, never with a bare "initialization failed"."""

import json
from pathlib import Path

import pytest

from support import run_snippet

SOURCE_PACKAGE = Path(__file__).resolve().parents[1] / "src" / "varnolt_core"
MODULES = sorted(
    ".".join(("varnolt_core",) + p.relative_to(SOURCE_PACKAGE).with_suffix("").parts)
    for p in SOURCE_PACKAGE.rglob("*.cpp")
    if "." not in p.stem  # "record_keeper.writes.cpp" is a part of the module record_keeper
)
# Modules whose import loads the configuration (directly or through what they import); other
# modules may import without one, or fail with the same error.
NEED_CONFIGURATION = {
    "varnolt_core.config.host_config",
    "varnolt_core.logger.logging_",
    "varnolt_core.engine.sql_engine",
    "varnolt_core.engine.cache_engine",
    "varnolt_core.engine.file_store",
    "varnolt_core.engine.policy_engine",
    "varnolt_core.services.session_service",
    "varnolt_core.app.request_context",
    "varnolt_core.tools.tenant_guard",
    "varnolt_core.tools.select_composer",
    "varnolt_core.services.record_keeper",
    "varnolt_core.services.policy_service",
    "varnolt_core.services.identity_service",
    "varnolt_core.services.codegen_service",
    "varnolt_core.auth.secure_router",
    "varnolt_core.portal_auth.controller_table.auth",
    "varnolt_core.portal_enum.controller_table.t_choice_field",
    "varnolt_core.portal_enum.controller_table.t_choice_schema",
    "varnolt_core.portal_enum.controller_table.t_choice_value",
    "varnolt_core.app.service_host",
    "varnolt_core.generate.source_emitter",
}

PROBE = """
import importlib, json
try:
    importlib.import_module({name!r})
except BaseException as exc:
    print(json.dumps({{"type": type(exc).__name__, "text": str(exc),
                      "filename": getattr(exc, "filename", None)}}))
else:
    print(json.dumps(None))
"""


def test_every_module_is_listed():
    assert "varnolt_core.config.host_config" in MODULES
    assert NEED_CONFIGURATION <= set(MODULES)


@pytest.mark.parametrize("name", MODULES)
def test_import_from_an_empty_folder(name, tmp_path):
    # No configuration anywhere: the project root is the (empty) working directory.
    result = run_snippet(PROBE.format(name=name), config={}, tmp_path=tmp_path,
                         env={"VARNOLT_ROOT": None, "VARNOLT_CONFIG_DIR": None})
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    if outcome is None:
        assert name not in NEED_CONFIGURATION, f"{name} imported without a configuration"
        return  # needs no configuration
    missing = str(tmp_path / "config" / "base.yaml")
    assert outcome["type"] == "FileNotFoundError", outcome
    assert outcome["filename"] == missing
    for part in (missing, "VARNOLT_ROOT", "VARNOLT_CONFIG_DIR"):
        assert part in outcome["text"], outcome
