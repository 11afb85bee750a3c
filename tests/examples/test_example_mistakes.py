"""A caller's mistakes against the example service answer 4xx, never 500.

The example runs as the README starts it (run.sh, uvicorn), on a copy in the test's folder:
on SQLite, and on PostgreSQL with a scratch database. First the hand-made mistakes on its
own table ``nb_note``; then generated requests: schemathesis over its /openapi.json with
the administrator's token, valid and invalid inputs for every operation, in a child process
working in the test's folder (``mistakes_fuzz``). The only server errors (500) are the ones
the service gives on purpose: a duplicate key (a unique violation, not any integrity error)
and a taken user name at registration.

VARNOLT_SCHEMATHESIS_EXAMPLES sets the generated examples per operation and kind of input
(default 8, a quick pass with a fixed seed; a few hundred for a thorough run, then with a
new seed each time).
"""

from __future__ import annotations

import contextlib
import os
from pathlib import Path

import httpx
import pytest

from mistakes_fuzz import ADMIN, DEFAULT_EXAMPLES, on_purpose, run_fuzz
from service_scenario import pg_database
from support import cond, free_port
from test_example_service import prepare_root, serve

EXAMPLES = int(os.environ.get("VARNOLT_SCHEMATHESIS_EXAMPLES", DEFAULT_EXAMPLES))
CHECKOUT = Path(__file__).resolve().parents[2]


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


# A caller's mistakes on nb_note: (request, body, {database: (loc, message)} or one).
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
    # conditions without a type are joined with AND, so an unknown field is refused, not passed over
    ("POST query", {"conditions": [{"field": "nope", "op": "=", "val": 1}]},
     (["query", "conditions"], "NbNote中没有'nope'字段")),
    ("POST query", {"fields": [f"note_id as n{i}" for i in range(5000)]},
     (["query", "fields"], "fields 不能超过 8 个（NbNote 的字段数）")),
    ("POST query", {"fields": ["note_id"] * 5000}, None),  # one entry, given 5000 times
    ("POST query", {"orderby": [{"field": "note_id", "order": "desc"}] * 3000}, None),  # one column to sort by
    ("POST query", cond("title", "LIKE", "x" * 100_000), (["query", "conditions"], '运算符"LIKE"的值不能超过 49998 字节（UTF-8）')),
    # a JSON number with a fraction is read as the decimal it is written as
    ("POST query", cond("note_id", "=", 1.5), (["query", "conditions"], "不能将'1.5'(type Decimal)转换为'note_id'type int")),
    ("POST query", cond("note_id", "=", True), (["query", "conditions"], "不能将'True'(type bool)转换为'note_id'type int")),
    # JSON text as sent (the client's encoder writes neither NaN nor a lone surrogate)
    ("POST query", '{"conditions": [{"field": "note_id", "op": "=", "val": NaN}]}',
     (["query", "conditions"], "conditions 的值不能是 NaN、Infinity 或超出浮点数范围的数")),
    ("POST query", '{"conditions": [{"field": "note_id", "op": "IN", "val": [1, 1e400]}]}',
     (["query", "conditions"], "conditions 的值不能是 NaN、Infinity 或超出浮点数范围的数")),
    ("POST query", '{"conditions": [{"field": "title", "op": "=", "val": "\\ud800"}]}',
     (["query", "conditions"], "conditions 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）")),
    ("POST query", '{"conditions": [{"field": "\\udfff", "op": "=", "val": 1}]}',
     (["query", "conditions"], "conditions 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）")),
    ("POST query", '{"fields": ["\\ud800 as x"]}',
     (["query", "fields"], "fields 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）")),
]


@pytest.mark.parametrize("line, body, expected", MISTAKES)
def test_a_callers_mistakes_on_the_examples_own_table(example, line, body, expected):
    database, base, headers = example
    note = httpx.post(base + "/v1/nb_note/create", json={"title": "kept"}, headers=headers).json()["data"]
    method, path = line.split(" ")
    sent = {"content": body, "headers": {**headers, "Content-Type": "application/json"}} if isinstance(body, str) \
        else {"json": body, "headers": headers}
    answer = httpx.request(method, f"{base}/v1/nb_note/{path.format(note=note['note_id'])}", **sent).json()
    expected = expected.get(database) if isinstance(expected, dict) else expected
    if expected is None or expected == 404:
        assert answer["code"] == (expected or 200), answer
        return
    loc, message = expected
    assert (answer["code"], answer["message"], answer["error"][0]["loc"], answer["error"][0]["msg"]) == (
        422, "验证失败", loc, message), answer
    kept = httpx.get(f"{base}/v1/nb_note/read/{note['note_id']}", headers=headers).json()["data"]
    assert kept == note  # nothing changed


def test_conditions_without_a_type_filter_the_rows(example):
    _, base, headers = example
    ids = [httpx.post(base + "/v1/nb_note/create", json={"title": f"t{n}"}, headers=headers).json()["data"]["note_id"]
           for n in range(2)]
    body = {"format": "page", "page": 1, "size": 10, "conditions": [{"field": "note_id", "op": "=", "val": ids[1]}]}
    page = httpx.post(base + "/v1/nb_note/query", json=body, headers=headers).json()
    assert (page["code"], page["data"]["total"], [r["note_id"] for r in page["data"]["rows"]]) == (200, 1, ids[1:])


def test_generated_requests_answer_500_only_on_purpose(example, tmp_path):
    database, base, _ = example
    before = sorted((CHECKOUT / ".hypothesis").rglob("*"))
    statuses, unexpected, storage = run_fuzz(base, EXAMPLES, tmp_path)
    print(f"{database}: {EXAMPLES} examples, statuses {dict(sorted(statuses.items()))}")
    assert sum(statuses.values()) >= EXAMPLES * 20, statuses  # every operation was reached
    assert not unexpected, unexpected[:20]
    # Hypothesis kept its caches in the child's folder, nothing in the checkout
    assert storage.is_dir() and sorted((CHECKOUT / ".hypothesis").rglob("*")) == before


# (status, envelope) of server errors: the ones given on purpose, and integrity errors that
# are not a duplicate key (a NOT NULL violation is no duplicate, whatever the message says)
ANSWERS = [
    (True, {"name": "IntegrityError (http://x/v1/nb_note/create)", "message": "数据库内部错误,不允许重复数据",
            "error": "(sqlalchemy.dialects.postgresql.asyncpg.IntegrityError) <class "
                     "'asyncpg.exceptions.UniqueViolationError'>: duplicate key value violates unique constraint "
                     '"nb_note_pkey"'}),
    (True, {"name": "IntegrityError (http://x/v1/nb_note/create)",
            "error": "(sqlite3.IntegrityError) UNIQUE constraint failed: nb_note.note_id"}),
    (True, {"name": "IntegrityError (http://x/v1/t/create)",
            "error": "(pymysql.err.IntegrityError) (1062, \"Duplicate entry '1' for key 'PRIMARY'\")"}),
    (True, {"name": "ServiceError (http://x/auth/register)", "message": "注册失败！", "error": "用户名 bob 已被占用"}),
    (False, {"name": "IntegrityError (http://x/v1/nb_note/update/1)", "message": "数据库内部错误,不允许重复数据",
             "error": "(sqlite3.IntegrityError) NOT NULL constraint failed: nb_note.title"}),
    (False, {"name": "IntegrityError (http://x/v1/nb_note/update/1)",
             "error": "(sqlalchemy.dialects.postgresql.asyncpg.IntegrityError) <class "
                      "'asyncpg.exceptions.NotNullViolationError'>: null value in column \"title\" of relation "
                      '"nb_note" violates not-null constraint'}),
    (False, {"name": "IntegrityError (http://x/v1/t/create)",
             "error": "(pymysql.err.IntegrityError) (1048, \"Column 'title' cannot be null\")"}),
    (False, {"name": "ServiceError (http://x/auth/register)", "message": "注册失败！", "error": "数据库错误"}),
    (False, {"name": "Exception (http://x/v1/nb_note/query)", "message": "服务器内部错误"}),
    (False, "Internal Server Error"),
]


@pytest.mark.parametrize("expected, answer", ANSWERS)
def test_only_duplicates_and_taken_names_are_server_errors_on_purpose(expected, answer):
    assert on_purpose(answer) is expected
