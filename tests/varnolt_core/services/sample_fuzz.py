"""Generated requests against the routes of a served generated package: schemathesis over
the application's /openapi.json, in the process that serves it (through its ASGI
interface), valid and invalid inputs for every operation of the package's routes, as the
administrator.

Run inside a served scenario (``test_sample_schemas_fuzz``); every server error (500 or
above) that is not one given on purpose (``mistakes_fuzz.on_purpose``: a duplicate key) is
collected once per kind: method, route, status, error name, message and the error text with
its numbers masked (the same fault on other rows is the same kind). Each kind keeps a count
and the first request that met it.
"""

from __future__ import annotations

import re
import sys
from collections import Counter
from pathlib import Path

# the example's driver, and its rule of what a server error on purpose is
_EXAMPLE_TESTS = str(Path(__file__).resolve().parents[2] / "examples")
if _EXAMPLE_TESTS not in sys.path:
    sys.path.append(_EXAMPLE_TESTS)

from mistakes_fuzz import send_generated  # noqa: E402

DEFAULT_EXAMPLES = 5
ENVIRONMENT = "VARNOLT_SAMPLE_SCHEMATHESIS_EXAMPLES"


def _kind(method: str, route: str, status: int, answer) -> tuple:
    if not isinstance(answer, dict):
        return method, route, status, "", "", str(answer)[:200]
    name = re.sub(r" \(.*\)$", "", str(answer.get("name", "")))
    error = re.sub(r"\d+", "#", re.sub(r"0x[0-9a-f]+", "0x", str(answer.get("error", ""))))[:200]
    return method, route, status, name, str(answer.get("message", "")), error


def refuse(app, admin: dict, prefix: str, refusals: list, count: str) -> list:
    """Makes each refusal (method, route below ``prefix``, JSON body or None, [status, the
    name the answer must hold]) and gives, for each, (method, route, status, [status, name]
    when the answer holds the name else [None, the answer's text], rows before, rows after):
    the rows are what the SQL ``count`` counts through the served data source "Gen"."""
    from schemathesis.python import asgi
    from sqlalchemy import text

    from varnolt_core.engine.sql_engine import SqlEngine

    def rows():
        with SqlEngine().get_engine("Gen").connect() as connection:
            return list(connection.execute(text(count)).one())

    made = []
    with asgi.get_client(app) as client:  # as fuzz's: the served application stays started
        token = client.post("/auth/token", data=admin).json()["data"]["token"]
        headers = {"Authorization": "Bearer " + token}
        for method, route, body, (status, name) in refusals:
            before = rows()
            answer = client.request(method, prefix + route, json=body, headers=headers)
            named = [status, name] if name in answer.text else [None, answer.text[:300]]
            made.append((method, route, answer.status_code, named, before, rows()))
    return made


def fuzz(app, examples: int, admin: dict, prefix: str) -> tuple[Counter, list[dict]]:
    """(statuses, kinds of unexpected server errors) of the generated requests to the
    operations whose path starts with ``prefix``. The default number of examples runs with a
    fixed seed, any other with a new one."""
    import schemathesis
    from schemathesis.core import NotSet
    from schemathesis.python import asgi

    with asgi.get_client(app) as client:
        answer = client.post("/auth/token", data=admin)
        assert answer.status_code == 200, answer.text
        headers = {"Authorization": "Bearer " + answer.json()["data"]["token"]}
    schema = schemathesis.openapi.from_asgi("/openapi.json", app)
    kinds = {}

    def record(case, operation, status, answer):
        kind = _kind(case.method, operation.path, status, answer)
        if kind in kinds:
            kinds[kind]["count"] += 1
            return
        kinds[kind] = {"request": f"{case.method} {case.formatted_path}", "status": status,
                       "body": "-" if isinstance(case.body, NotSet) else repr(case.body)[:300],
                       "answer": str(answer)[:600], "count": 1}

    statuses = send_generated(schema, examples, examples == DEFAULT_EXAMPLES, headers, record, prefix, timeout=60)
    return statuses, list(kinds.values())


def report(errors: list[dict]) -> str:
    """The kinds of server errors, one paragraph each."""
    return "\n".join(f"{e['count']} x {e['status']} {e['request']}\n    body: {e['body']}\n    answer: {e['answer']}"
                     for e in errors)
