"""A caller's mistakes against the example service answer 4xx, never 500.

The example runs as the README starts it (run.sh, uvicorn), on a copy in the test's folder:
on SQLite, and on PostgreSQL with a scratch database. First the hand-made mistakes on its
own table ``nb_note``; then generated requests: schemathesis over its /openapi.json with
the administrator's token, valid and invalid inputs for every operation. The only server
errors (500) are the ones the service gives on purpose: a database integrity error (a
duplicate key) and a taken user name at registration.

VARNOLT_SCHEMATHESIS_EXAMPLES sets the generated examples per operation and kind of input
(default 8, a quick pass with a fixed seed; a few hundred for a thorough run, then with a
new seed each time).
"""

from __future__ import annotations

import contextlib
import os
from collections import Counter

import httpx
import pytest
import schemathesis
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis.errors import Unsatisfiable
from schemathesis import GenerationMode

from service_scenario import pg_database
from support import cond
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


@pytest.fixture(scope="module", params=["sqlite", "postgresql"])
def example(request, tmp_path_factory):
    """The served example (base URL and the administrator's headers) on each database."""
    port = free_port()
    root = tmp_path_factory.mktemp(f"example_{request.param}") / "project"
    with contextlib.ExitStack() as stack:
        pg = stack.enter_context(pg_database("vx_mistakes")) if request.param == "postgresql" else None
        server = stack.enter_context(serve(prepare_root(root, port, pg=pg), port))
        token = httpx.post(server["base"] + "/auth/token", data=ADMIN).json()["data"]["token"]
        yield request.param, server["base"], {"Authorization": f"Bearer {token}"}


# The issue's own mistakes on nb_note: (request, body, {database: (loc, message)} or one).
MISTAKES = [
    ("PUT update/{note}", {"title": None}, (["body", "title"], "title 不能为 null")),
    ("POST query", cond("nope", "=", 1), (["query", "conditions"], "NbNote中没有'nope'字段")),
    ("POST query", cond("note_id", "~", 1), (["query", "conditions"], "不支持运算符: ~")),
    ("POST query", cond("note_id", "=", 1, "XOR"), (["query", "conditions"], "不支持逻辑运算符: XOR")),
    ("POST query", cond("note_id", "=", "abc"), (["query", "conditions"], "不能将'abc'(type str)转换为'note_id'type int")),
    ("POST query", cond("note_id", "IN", 1), (["query", "conditions"], '运算符"IN"的值必须是list类型')),
    ("POST query", {"fields": [""]}, (["query", "fields"], "无法解析字段表达式: ")),
    ("POST query", {"fields": ["title as"]}, (["query", "fields"], "无法解析字段表达式: title as")),
    ("POST query", {"format": "csv"}, (["query", "format"], "format 只能是 list、page 或 tree")),
    ("POST query", {"tree": {"field_tag": "n", "field_id": "nope", "field_pid": "note_id"}},
     (["query", "tree"], "NbNote中没有'nope'字段")),
    ("POST query", {"tree": {"field_tag": "n", "field_children": "nope", "children_tag": "c"}},
     (["query", "tree"], "NbNote中没有'nope'字段")),
    ("POST query", cond("note_id", "=", 10**20),
     {"sqlite": (["query", "conditions"], "note_id 必须在 -9223372036854775808 到 9223372036854775807 之间"),
      "postgresql": (["query", "conditions"], "note_id 必须在 -2147483648 到 2147483647 之间")}),
    ("POST query", cond("note_id", "=", 2**31),
     {"sqlite": None, "postgresql": (["query", "conditions"], "note_id 必须在 -2147483648 到 2147483647 之间")}),
    ("GET read/2147483648", None,
     {"sqlite": 404, "postgresql": (["path", "primary_id"], "primary_id 必须在 -2147483648 到 2147483647 之间")}),
    ("POST create", {"title": "a\x00"}, {"sqlite": None, "postgresql": (["body", "title"], "title 不能包含 NUL 字符")}),
    ("POST query", cond("title", "=", "a\x00"),
     {"sqlite": None, "postgresql": (["query", "conditions"], "title 不能包含 NUL 字符")}),
    ("POST query", cond("create_at", ">", "2024-01-01T00:00:00+08:00"), None),
]


@pytest.mark.parametrize("line, body, expected", MISTAKES)
def test_the_issues_mistakes_on_the_examples_own_table(example, line, body, expected):
    database, base, headers = example
    note = httpx.post(base + "/v1/nb_note/create", json={"title": "kept"}, headers=headers).json()["data"]
    method, path = line.split(" ")
    answer = httpx.request(method, f"{base}/v1/nb_note/{path.format(note=note['note_id'])}", json=body,
                           headers=headers).json()
    expected = expected.get(database) if isinstance(expected, dict) else expected
    if expected is None or expected == 404:
        assert answer["code"] == (expected or 200), answer
        return
    loc, message = expected
    assert (answer["code"], answer["message"], answer["error"][0]["loc"], answer["error"][0]["msg"]) == (
        422, "验证失败", loc, message), answer
    kept = httpx.get(f"{base}/v1/nb_note/read/{note['note_id']}", headers=headers).json()["data"]
    assert kept == note  # nothing changed


def test_generated_requests_answer_500_only_on_purpose(example):
    _, base, _ = example
    statuses, unexpected = fuzz(base)
    assert sum(statuses.values()) >= EXAMPLES * 20, statuses  # every operation was reached
    assert not unexpected, unexpected[:20]
