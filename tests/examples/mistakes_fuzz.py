"""Generated requests against a served example: schemathesis over its /openapi.json with the
administrator's token, valid and invalid inputs for every operation.

Run in a child process whose working directory is a temporary folder (``run_fuzz``):
Hypothesis keeps caches of its own (constants of the source files it sees, Unicode tables)
in a storage folder under the working directory, and the test command runs from the
checkout. The child is pointed at a storage folder in its temporary folder as well.
"""

from __future__ import annotations

import json
from collections import Counter
from pathlib import Path

from support import run_snippet

DEFAULT_EXAMPLES = 8
ADMIN = {"username": "admin", "password": "dev-placeholder-admin-password"}

# The driver's text of a unique violation, as the error envelope carries it: PostgreSQL
# (SQLSTATE 23505, psycopg and asyncpg alike), SQLite, MySQL/MariaDB (error 1062).
UNIQUE_VIOLATIONS = ("duplicate key value violates unique constraint", "UNIQUE constraint failed", "(1062, ")


def on_purpose(answer) -> bool:
    """A 500 the service gives on purpose: a duplicate key (a unique violation; any other
    integrity error, a NOT NULL one say, is not), a taken user name at registration."""
    if not isinstance(answer, dict):
        return False
    name = str(answer.get("name", ""))
    if name.startswith("IntegrityError ("):
        return any(text in str(answer.get("error", "")) for text in UNIQUE_VIOLATIONS)
    return (name.startswith("ServiceError (") and answer.get("message") == "注册失败！"
            and "已被占用" in str(answer.get("error")))


def send_generated(schema, examples: int, derandomize: bool, headers: dict, record, prefix: str = "",
                   **call_options) -> Counter:
    """Sends the generated requests, valid and invalid, to every operation of the schemathesis
    ``schema`` whose path starts with ``prefix``, with ``headers`` (and ``call_options`` for
    ``case.call``); counts the statuses and calls ``record(case, operation, status, answer)``
    for each server error not given on purpose. ``derandomize``: a fixed seed."""
    from hypothesis import HealthCheck, Phase, given, settings
    from hypothesis.errors import Unsatisfiable
    from schemathesis import GenerationMode

    statuses = Counter()
    for result in schema.get_all_operations():
        operation = result.ok()
        if not operation.path.startswith(prefix):
            continue
        for mode in GenerationMode:

            @settings(max_examples=examples, deadline=None, database=None, phases=[Phase.generate],
                      derandomize=derandomize, suppress_health_check=list(HealthCheck))
            @given(case=operation.as_strategy(generation_mode=mode))
            def call(case):
                response = case.call(headers=headers, **call_options)
                statuses[response.status_code] += 1
                if response.status_code < 500:
                    return
                try:
                    answer = response.json()
                except ValueError:
                    answer = response.text
                if not on_purpose(answer):
                    record(case, operation, response.status_code, answer)

            try:
                call()
            except Unsatisfiable:  # nothing to make invalid (an operation without parameters)
                assert mode is GenerationMode.NEGATIVE, operation.label
    return statuses


def fuzz(base: str, examples: int) -> tuple[Counter, list]:
    """(statuses, unexpected server errors) of the generated requests. A quick pass (the
    default number of examples) has a fixed seed, a longer one a new seed each time."""
    import httpx
    import schemathesis

    token = httpx.post(base + "/auth/token", data=ADMIN).json()["data"]["token"]
    headers = {"Authorization": f"Bearer {token}"}
    schema = schemathesis.openapi.from_url(base + "/openapi.json")
    unexpected = []

    def record(case, _operation, status, answer):
        unexpected.append({"request": f"{case.method} {case.formatted_path}", "body": repr(case.body)[:300],
                           "status": status, "answer": str(answer)[:500]})

    statuses = send_generated(schema, examples, examples == DEFAULT_EXAMPLES, headers, record,
                              base_url=base, timeout=30)
    return statuses, unexpected


def run_fuzz(base: str, examples: int, folder: Path) -> tuple[Counter, list, Path]:
    """``fuzz`` in a child process working in ``folder``: (statuses, unexpected, the
    storage folder Hypothesis was given)."""
    storage = folder / "hypothesis"
    code = f"""
        import json
        from mistakes_fuzz import fuzz
        statuses, unexpected = fuzz({base!r}, {examples!r})
        print("@@" + json.dumps({{"statuses": statuses, "unexpected": unexpected}}))
    """
    proc = run_snippet(code, tmp_path=folder, env={"HYPOTHESIS_STORAGE_DIRECTORY": str(storage)},
                       timeout=max(600, examples * 40))
    # the head says what failed, the tail which request
    assert proc.returncode == 0, proc.stderr if len(proc.stderr) <= 6000 else \
        proc.stderr[:3000] + "\n[...]\n" + proc.stderr[-3000:]
    data = json.loads(next(line[2:] for line in proc.stdout.splitlines() if line.startswith("@@")))
    return Counter({int(k): v for k, v in data["statuses"].items()}), data["unexpected"], storage

