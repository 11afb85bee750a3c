from decimal import Decimal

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


ONE = [{"field": "id", "op": "=", "val": 1}]


@pytest.mark.parametrize("given, expected", [
    ({"conditions": ONE}, "AND"),  # the request's default
    ({"type": None, "conditions": ONE}, "AND"),  # an explicit null as well
    ({"type": "or", "conditions": ONE}, "or"),
    ({"type": "", "conditions": ONE}, ""),  # given: refused when the group is built
    ({"type": None}, None),  # nothing to join
    ({"type": None, "conditions": []}, None),
])
def test_conditions_without_a_type_are_joined_with_and(given, expected):
    q = QueryRequest(**given)
    SelectComposer.check_query_request(q)
    assert q.type == expected


@pytest.mark.parametrize("fields, expected", [
    (["id", "user_name", "id", "id as i", "user_name"], ["id", "user_name", "id as i"]),
    (["id"] * 5000, ["id"]),
    ([" id", "id"], [" id", "id"]),  # different entries, each parsed on its own
])
def test_a_repeated_field_entry_is_taken_once(fields, expected):
    q = QueryRequest(fields=fields)
    SelectComposer.check_query_request(q)
    assert q.fields == expected


def test_fields_without_repeats_stay_the_callers_list():
    fields = ["id", "user_name as n"]
    q = QueryRequest(fields=fields)
    given = q.fields
    SelectComposer.check_query_request(q)
    assert q.fields is given


NOT_FINITE = " 的值不能是 NaN、Infinity 或超出浮点数范围的数"
SURROGATE = " 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）"
NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("given, loc, msg", [
    ({"conditions": [{"field": "age", "op": "=", "val": NAN}]}, "conditions", NOT_FINITE),
    ({"conditions": [{"type": "OR", "conditions": [{"field": "age", "op": "IN", "val": [1, -INF]}]}]},
     "conditions", NOT_FINITE),
    ({"conditions": [{"field": "age", "op": "=", "val": {"a": [INF]}}]}, "conditions", NOT_FINITE),
    ({"conditions": [{"field": "name", "op": "IN", "val": [Decimal("1"), Decimal("-Infinity")]}]},
     "conditions", NOT_FINITE),
    ({"conditions": [{"field": "age\ud800", "op": "=", "val": 1}]}, "conditions", SURROGATE),
    ({"conditions": [{"field": "age", "op": "\udc00", "val": 1}]}, "conditions", SURROGATE),
    ({"conditions": [{"field": "age", "op": "=", "val": ["\ud800"]}]}, "conditions", SURROGATE),
    ({"type": "\ud800", "conditions": ONE}, "type", SURROGATE),
    ({"fields": ["id", "\ud800"]}, "fields", SURROGATE),
    ({"orderby": [{"field": "id", "order": "\ud800"}]}, "orderby", SURROGATE),
    ({"format": "\ud800"}, "format", SURROGATE),
    ({"tree": {"field_tag": "t", "children_fields": ["\ud800"]}}, "tree", SURROGATE),
])
def test_values_no_answer_can_carry_are_refused_before_anything_reads_them(given, loc, msg):
    q = QueryRequest(**given)
    with pytest.raises(RequestValidationError) as info:
        SelectComposer.check_query_request(q)
    assert info.value.errors() == [{"loc": ("query", loc), "msg": loc + msg, "type": "value_error"}]
    assert (q.format, q.size) == (given.get("format"), None)  # refused first, nothing written


def self_containing():
    value = []
    value.append(value)
    return value


def deeply_nested():
    value = [1.0]
    for _ in range(100_000):
        value = [value]
    return value


def widely_shared():
    # one list held twice at each of 60 levels: 2**60 paths, 60 lists
    value = [1.0, "x"]
    for _ in range(60):
        value = [value, value]
    return value


def test_a_value_held_many_times_is_checked_once():
    q = QueryRequest(conditions=ONE)
    q.conditions[0].val = widely_shared()
    assert SelectComposer.check_query_request(q) is None
    q.conditions[0].val = [q.conditions[0].val, [Decimal("NaN")]]
    with pytest.raises(RequestValidationError) as info:
        SelectComposer.check_query_request(q)
    assert info.value.errors()[0]["msg"] == "conditions" + NOT_FINITE


@pytest.mark.parametrize("make", [self_containing, deeply_nested])
def test_a_value_too_deep_to_check_is_a_recursion_error(make):
    q = QueryRequest(conditions=ONE)
    q.conditions[0].val = make()
    with pytest.raises(RecursionError):
        SelectComposer.check_query_request(q)
    q.conditions[0].val = [float("nan")]  # and the interpreter is fine afterwards
    with pytest.raises(RequestValidationError):
        SelectComposer.check_query_request(q)
