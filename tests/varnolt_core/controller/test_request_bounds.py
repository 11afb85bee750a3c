"""What the table controller accepts: page and size, condition depth and list lengths,
primary keys, and nesting past the JSON parser; every refusal a small 422/400 envelope.

The routes are the full set of the enumeration-schema table, mounted in a real
application on SQLite (the limits are the defaults of the shared test configuration).
"""
import json

import pytest
from fastapi.testclient import TestClient

from guarded_app import build_app, grant, new_user, stores, unique
from varnolt_core.app.http_edge import install_http_edge
from varnolt_core.config.host_config import HostConfig
from varnolt_core.portal_auth.controller_table.auth import Auth_Controller
from varnolt_core.portal_enum.controller_table.t_choice_schema import TChoiceSchema_Router

QUERY = "/v1/enums/schema/query"
ACTIONS = ("create", "read", "update", "delete", "query")


@pytest.fixture(scope="module")
def client():
    app = build_app((Auth_Controller, ""), (TChoiceSchema_Router, ""))
    install_http_edge(app, HostConfig.webapp.max_body_size)  # as Application.run does
    with stores(), TestClient(app, raise_server_exceptions=False) as client:
        yield client


@pytest.fixture(scope="module")
def auth(client):
    user, headers = new_user(client, "bounds")
    role = unique("bounds_role")
    grant(client, user=user, roles=[role], permissions=[(role, "t_choice_schema", act) for act in ACTIONS])
    return headers


def nested(depth, leaf=None):
    """A condition group `depth` levels deep (the request itself is the first)."""
    node = {"type": "AND", "conditions": [leaf] if leaf else []}
    for _ in range(depth - 1):
        node = {"type": "AND", "conditions": [node]}
    return node


def condition(op, val):
    return {"field": "schema_id", "op": op, "val": val}


def many(count):
    return {"type": "OR", "conditions": [condition("=", i) for i in range(count)]}


@pytest.mark.parametrize("body", [
    {"page": 0, "size": 0},
    {"page": 2, "size": 1000},
    nested(32, condition("=", 1)),
    {"type": "AND", "conditions": [condition("IN", list(range(1000)))]},
    {"type": "AND", "conditions": [condition("IN", list(range(500))), condition("NOT_IN", list(range(500)))]},
    many(500),
], ids=["zero-is-unset", "largest-size", "deepest-tree", "longest-list", "most-values", "most-conditions"])
def test_within_bounds(client, auth, body):
    answer = client.post(QUERY, headers=auth, json=body)
    assert answer.status_code == 200, answer.text[:500]


def test_list_values_stay_bounded_when_the_page_size_is_raised(client, auth, monkeypatch):
    monkeypatch.setattr(HostConfig.webapp, "max_query_size", 5000)
    assert client.post(QUERY, headers=auth, json={"page": 1, "size": 5000}).status_code == 200
    answer = client.post(QUERY, headers=auth, json={"type": "AND", "conditions": [condition("IN", list(range(1001)))]})
    assert answer.status_code == 422, answer.text[:500]
    assert "条件的值合计不能超过 1000 个" in answer.text


@pytest.mark.parametrize("body, loc, words", [
    ({"size": -1}, ["body", "size"], "size 必须在 0 到 1000 之间"),
    ({"size": 10**9}, ["body", "size"], "size 必须在 0 到 1000 之间"),
    ({"page": -1}, ["body", "page"], "page 必须在 0 到"),
    ({"page": 10**20, "size": 1000}, ["body", "page"], "page 必须在 0 到"),
    (nested(33), ["body"], "条件嵌套不能超过 32 层"),
    (nested(260, condition("=", 1)), ["body"], "条件嵌套不能超过 32 层"),
    ({"type": "AND", "conditions": [condition("IN", list(range(1001)))]}, ["body"], "条件的值合计不能超过 1000 个"),
    ({"type": "AND", "conditions": [condition("NOT_IN", list(range(50_000)))]}, ["body"], "条件的值合计不能超过 1000 个"),
    (nested(3, {"type": "OR", "conditions": [condition("IN", list(range(400)))] * 3}), ["body"],
     "条件的值合计不能超过 1000 个"),
    (nested(3, many(501)), ["body"], "条件合计不能超过 500 个"),
    ({"type": "AND", "conditions": [many(300), many(300)]}, ["body"], "条件合计不能超过 500 个"),
], ids=["size-negative", "size-huge", "page-negative", "page-offset-overflow", "depth-33", "depth-260",
        "in-1001", "not-in-50000", "values-in-all", "conditions-501", "conditions-in-all"])
def test_out_of_bounds_is_a_small_422(client, auth, body, loc, words):
    answer = client.post(QUERY, headers=auth, json=body)
    assert answer.status_code == 422, answer.text[:500]
    data = answer.json()
    assert (data["code"], data["message"]) == (422, "验证失败")
    assert data["error"][0]["loc"] == loc and words in data["error"][0]["msg"]
    assert len(answer.content) < 2000


def test_many_invalid_members_list_a_capped_number_of_errors(client, auth):
    body = {"type": "AND", "conditions": [{"field": i} for i in range(400)]}
    answer = client.post(QUERY, headers=auth, json=body)
    assert answer.status_code == 422
    assert len(answer.json()["error"]) == 20 and len(answer.content) < 10_000


@pytest.mark.parametrize("depth", [600, 100_000])
def test_nesting_past_the_json_parser_is_answered_in_the_envelope(client, auth, depth):
    text = '{"type": "AND", "conditions": [' * depth + "]}" * depth
    answer = client.post(QUERY, headers={**auth, "Content-Type": "application/json"}, content=text)
    assert answer.status_code in (400, 422), answer.text[:500]
    data = answer.json()
    assert data["code"] == answer.status_code and "message" in data and "detail" not in data
    assert len(answer.content) < 2000


@pytest.mark.parametrize("request_line", [
    ("GET", "/v1/enums/schema/read/{}"), ("PUT", "/v1/enums/schema/update/{}"),
    ("DELETE", "/v1/enums/schema/delete/{}")])
@pytest.mark.parametrize("key", [2**63, -(2**63) - 1, 10**20])
def test_primary_key_outside_64_bits_is_a_422(client, auth, request_line, key):
    method, path = request_line
    answer = client.request(method, path.format(key), headers=auth,
                            json={} if method == "PUT" else None)
    assert answer.status_code == 422, answer.text
    data = answer.json()
    assert data["message"] == "验证失败" and data["error"][0]["loc"] == ["path", "primary_id"]


@pytest.mark.parametrize("key", [2**63 - 1, -(2**63)])
def test_primary_key_at_the_64_bit_edges_is_looked_up(client, auth, key):
    answer = client.get(f"/v1/enums/schema/read/{key}", headers=auth)
    assert answer.status_code == 404, answer.text
    assert json.loads(answer.text)["name"].startswith("DataNotFoundError")
