import pytest
from fastapi.exceptions import RequestValidationError

from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.tools.select_composer import SelectComposer

TREE_TAG = "format = tree 时，必须设置 query.tree.field_tag"
PAIR = "tree.field_id 和 tree.field_pid 要么都设置，要么都不设置"
PAGE = "format = page 时，必须设置 page，如: page = 1"


def state(q):
    return {"conditions": q.conditions, "format": q.format, "page": q.page, "size": q.size}


@pytest.mark.parametrize(
    "given, expected",
    [
        ({}, {"format": "list", "page": None, "size": 20}),
        ({"page": 2}, {"format": "page", "page": 2, "size": 20}),
        ({"page": 2, "size": 5}, {"format": "page", "page": 2, "size": 5}),
        ({"tree": {"field_tag": "t"}}, {"format": "tree", "page": 1, "size": 100}),
        ({"tree": {"field_tag": "t"}, "page": 3, "size": 7}, {"format": "tree", "page": 1, "size": 7}),
        ({"tree": {"field_tag": "t"}, "size": 0}, {"format": "tree", "page": 1, "size": 100}),
        ({"page": 0}, {"format": "list", "page": 0, "size": 20}),
        ({"size": 0}, {"format": "list", "page": None, "size": 20}),
        ({"format": "list", "page": 4}, {"format": "list", "page": 4, "size": 20}),
        ({"format": "csv"}, {"format": "csv", "page": None, "size": 20}),
        ({"format": "Tree"}, {"format": "Tree", "page": None, "size": 20}),  # exact match only
        ({"format": "tree", "tree": {"field_tag": "t", "field_id": "id", "field_pid": "pid"}},
         {"format": "tree", "page": 1, "size": 100}),
        ({"format": "tree", "tree": {"field_tag": "t", "field_children": "items", "children_tag": "c"}},
         {"format": "tree", "page": 1, "size": 100}),
    ],
)
def test_defaults_are_filled_in_place(given, expected):
    q = QueryRequest(**given)
    assert SelectComposer.check_query_request(q) is None
    assert state(q) == {"conditions": None, **expected}


@pytest.mark.parametrize(
    "conditions, expected",
    [([], None), (None, None), ([{"field": "id", "op": "=", "val": 1}], 1)],
)
def test_empty_condition_list_becomes_none(conditions, expected):
    q = QueryRequest(type="AND", conditions=conditions)
    SelectComposer.check_query_request(query=q)
    assert (q.conditions if q.conditions is None else len(q.conditions)) == expected


@pytest.mark.parametrize(
    "given, loc, msg, written",
    [
        ({"format": "tree"}, "tree", TREE_TAG, {"page": 1, "size": 100}),
        ({"format": "tree", "tree": {"field_tag": ""}, "size": 9}, "tree", TREE_TAG, {"page": 1, "size": 9}),
        ({"tree": {"field_tag": "t", "field_children": "items"}}, "tree",
         "包含子查询 field_children:items 时，必须设置 query.tree.children_tag", {"page": 1, "size": 100}),
        ({"tree": {"field_tag": "t", "field_id": "id"}}, "tree", PAIR, {"page": 1, "size": 100}),
        ({"tree": {"field_tag": "t", "field_pid": "pid"}}, "tree", PAIR, {"page": 1, "size": 100}),
        # the first failing check is the one reported
        ({"tree": {"field_tag": "t", "field_children": "x", "field_id": "id"}}, "tree",
         "包含子查询 field_children:x 时，必须设置 query.tree.children_tag", {"page": 1, "size": 100}),
        ({"format": "page"}, "page", PAGE, {"page": None, "size": None}),
        ({"format": "page", "page": 0, "size": 3}, "page", PAGE, {"page": 0, "size": 3}),
    ],
)
def test_rejections(given, loc, msg, written):
    q = QueryRequest(conditions=[], **given)
    with pytest.raises(RequestValidationError) as info:
        SelectComposer.check_query_request(q)
    assert info.value.errors() == [{"loc": ("query", loc), "msg": msg, "type": "value_error"}]
    # what was written before the failing check stays
    assert {"conditions": q.conditions, "page": q.page, "size": q.size} == {"conditions": None, **written}
