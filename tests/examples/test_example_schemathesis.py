"""Generated requests against the example service: schemathesis over its /openapi.json with
the administrator's token, valid and invalid inputs for every operation. The only server
errors (500) are the ones the service gives on purpose: a database integrity error (a
duplicate key) and a taken user name at registration. Any other mistake of the caller is
answered 4xx.

The example runs as the README starts it (run.sh, uvicorn), on a copy in the test's folder:
on SQLite, and on PostgreSQL with a scratch database. VARNOLT_SCHEMATHESIS_EXAMPLES sets
the examples per operation and kind of input (default 8, a quick pass with a fixed seed; a
few hundred for a thorough run, then with a new seed each time).
"""

from __future__ import annotations

import os
from collections import Counter

import httpx
import pytest
import schemathesis
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis.errors import Unsatisfiable
from schemathesis import GenerationMode

from service_scenario import pg_database
from test_example_service import free_port, prepare_root, serve

DEFAULT_EXAMPLES = 8
EXAMPLES = int(os.environ.get("VARNOLT_SCHEMATHESIS_EXAMPLES", DEFAULT_EXAMPLES))
ADMIN = {"username": "admin", "password": "dev-placeholder-admin-password"}


def on_purpose(answer) -> bool:
    """A 500 the service gives on purpose: an integrity error, a taken user name."""
    if not isinstance(answer, dict):
        return False
    name = str(answer.get("name", ""))
    return name.startswith("IntegrityError (") or (
        name.startswith("ServiceError (") and answer.get("message") == "注册失败！"
        and "已被占用" in str(answer.get("error")))


def fuzz(base: str) -> tuple[Counter, list]:
    """(statuses, unexpected server errors) of the generated requests."""
    token = httpx.post(base + "/auth/token", data=ADMIN).json()["data"]["token"]
    headers = {"Authorization": f"Bearer {token}"}
    schema = schemathesis.openapi.from_url(base + "/openapi.json")
    statuses, unexpected = Counter(), []
    for result in schema.get_all_operations():
        operation = result.ok()
        for mode in GenerationMode:

            @settings(max_examples=EXAMPLES, deadline=None, database=None, phases=[Phase.generate],
                      derandomize=EXAMPLES == DEFAULT_EXAMPLES, suppress_health_check=list(HealthCheck))
            @given(case=operation.as_strategy(generation_mode=mode))
            def call(case):
                response = case.call(base_url=base, headers=headers, timeout=30)
                statuses[response.status_code] += 1
                if response.status_code < 500:
                    return
                try:
                    answer = response.json()
                except ValueError:
                    answer = response.text
                if not on_purpose(answer):
                    unexpected.append({"request": f"{case.method} {case.formatted_path}", "body": repr(case.body)[:300],
                                       "status": response.status_code, "answer": str(answer)[:500]})

            try:
                call()
            except Unsatisfiable:  # nothing to make invalid (an operation without parameters)
                assert mode is GenerationMode.NEGATIVE, operation.label
    return statuses, unexpected


@pytest.mark.parametrize("database", ["sqlite", "postgresql"])
def test_generated_requests_answer_500_only_on_purpose(tmp_path, database):
    port = free_port()
    with pg_database("vx_fuzz") if database == "postgresql" else _nothing() as pg:
        root = prepare_root(tmp_path / "project", port, pg=pg)
        with serve(root, port) as server:
            statuses, unexpected = fuzz(server["base"])
    assert sum(statuses.values()) >= EXAMPLES * 20, statuses  # every operation was reached
    assert not unexpected, unexpected[:20]


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False
