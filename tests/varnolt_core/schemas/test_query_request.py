import pytest
from pydantic import TypeAdapter, ValidationError

from varnolt_core.schemas.element import Paging
from varnolt_core.schemas.query_request import (
    Condition,
    QueryLogicOperation,
    QueryRequest,
    QuerySimpleCondition,
)

# Each synchronous test runs in an empty contextvars context (see tests/conftest.py).
pytestmark = pytest.mark.fresh_context

condition_adapter = TypeAdapter(Condition)


@pytest.mark.parametrize(
    "data, expected",
    [
        ({"field": "a", "op": "=", "val": 1}, QuerySimpleCondition),
        # the simple condition wins even when the logic keys are present too
        ({"field": "a", "op": "in", "val": [1], "type": "AND", "conditions": []}, QuerySimpleCondition),
        ({"field": "a", "op": "is_null"}, QuerySimpleCondition),
        ({"type": "or", "conditions": [{"field": "a", "op": "=", "val": 1}]}, QueryLogicOperation),
        ({"type": "AND", "conditions": []}, QueryLogicOperation),
    ],
)
def test_condition_kind(data, expected):
    assert type(condition_adapter.validate_python(data)) is expected


@pytest.mark.parametrize(
    "data",
    [
        {},
        {"field": "a"},                       # no operator, no group
        {"type": "AND"},                      # a nested group needs its members
        {"conditions": []},                   # ... and its type
        {"field": 1, "op": "=", "val": 1},    # field names are text
    ],
)
def test_condition_refused(data):
    with pytest.raises(ValidationError):
        condition_adapter.validate_python(data)


def test_request_nests_and_keeps_values_as_given():
    q = QueryRequest.model_validate(
        {
            "type": "and",
            "conditions": [
                {"field": "name", "op": "like", "val": "5%"},
                {"type": "OR", "conditions": [{"field": "id", "op": "IN", "val": ["1", 2]}]},
            ],
            "fields": ["id", "name as title"],
            "orderby": [{"field": "id", "order": "DESC"}, {"field": "name"}],
            "tree": {"field_tag": "name", "field_children": "items", "children_fields": ["id"]},
        }
    )
    assert isinstance(q, QueryLogicOperation)
    simple, group = q.conditions
    assert type(simple) is QuerySimpleCondition and simple.val == "5%"
    assert type(group) is QueryLogicOperation
    assert type(group.conditions[0]) is QuerySimpleCondition and group.conditions[0].val == ["1", 2]
    assert [(o.field, o.order) for o in q.orderby] == [("id", "DESC"), ("name", "asc")]
    assert q.tree.field_children == "items" and q.tree.children_tag is None
    assert (q.format, q.page, q.size) == (None, None, None)


def test_empty_request_and_assignable_attributes():
    q = QueryRequest()
    # conditions are joined with AND unless the request says otherwise
    assert (q.type, q.conditions, q.fields, q.orderby, q.tree) == ("AND", None, None, None, None)
    q.conditions = []
    q.conditions = None
    q.format = "page"
    q.page = 1
    q.size = 20
    assert (q.conditions, q.format, q.page, q.size) == (None, "page", 1, 20)


def test_paging_keeps_rows_and_total():
    rows = [{"id": "1"}, {"id": "2"}]
    p = Paging(page=3, size=2, rows=rows)
    assert p.set_total(7) is None
    assert p.model_dump() == {"page": 3, "size": 2, "total": 7, "rows": rows}
