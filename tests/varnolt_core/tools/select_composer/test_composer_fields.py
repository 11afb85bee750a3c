import itertools
import re

import pytest
from sqlalchemy.dialects import sqlite

from composer_models import CmpUser as U
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.tools.select_composer import SelectComposer

parse = SelectComposer._get_fields_and_alias
PATTERN = re.compile(r"^(\w+)(?:\s+as\s+(\w+))?$", re.IGNORECASE)


def reference(expr):
    m = PATTERN.match(expr.strip())
    return None if m is None else (m.group(1), m.group(2) or m.group(1))


@pytest.mark.parametrize(
    "expr, expected",
    [
        ("  id  ", ("id", "id")),
        ("user_name as name", ("user_name", "name")),
        ("user_name \t AS\t\t name", ("user_name", "name")),
        ("id as ID", ("id", "ID")),
        ("名称 as 标题", ("名称", "标题")),
        ("имя aS заголовок", ("имя", "заголовок")),
        ("as", ("as", "as")),
        ("x as as", ("x", "as")),
        ("x\u3000as\u00a0y", ("x", "y")),  # ideographic and no-break spaces are white space
        ("a aſ b", ("a", "b")),  # long s folds to s when letter case is ignored
        ("٣x as ²", ("٣x", "²")),  # digits of other kinds are word characters
        ("\n a_1 as b_2 \n", ("a_1", "b_2")),
    ],
)
def test_parser_accepts(expr, expected):
    assert parse(expr) == expected
    assert parse(expr=expr) == reference(expr)


@pytest.mark.parametrize(
    "expr, trimmed",
    [
        ("a b", "a b"),
        ("a as", "a as"),
        ("as b", "as b"),
        ("a as b as c", "a as b as c"),
        ("t.name", "t.name"),
        ("name desc", "name desc"),
        ("a,b", "a,b"),
        ("", ""),
        ("   ", ""),
        (" a asb ", "a asb"),
        ("a-b", "a-b"),
        ("a as b\u200b", "a as b\u200b"),  # zero-width space is neither word nor space
    ],
)
def test_parser_refuses(expr, trimmed):
    with pytest.raises(ValueError) as info:
        parse(expr)
    assert str(info.value) == "无法解析字段表达式: " + trimmed


def test_parser_agrees_with_python_regular_expressions():
    pieces = ["a", "Z", "_", "9", "名", "ß", "ſ", "K", "\u0301", "²", "½", "as", "AS", "aſ", " as ", "\tAs\u3000",
              " ", "\t", "\x1c", "\u2028", "\u200b", ".", "-", " a s "]
    for combo in itertools.product(pieces, repeat=3):
        expr = "".join(combo)
        try:
            got = parse(expr)
        except ValueError:
            got = None
        assert got == reference(expr), repr(expr)


class Text(str):
    pass


@pytest.mark.parametrize("expr", [None, 5, Text("id"), b"id"])
def test_parser_takes_exactly_a_string(expr):
    with pytest.raises(TypeError, match="expr"):
        parse(expr)


def same(got, expected):
    return len(got) == len(expected) and all(g is e for g, e in zip(got, expected))


def test_get_fields_keeps_mapped_columns_only():
    q = QueryRequest(fields=["id", "nickname", "user_name as n", "metadata", "greet", "__class__", "id as again"])
    assert same(SelectComposer.get_fields(q, U), [U.id, U.user_name, U.id])
    assert SelectComposer.get_fields(QueryRequest(fields=[]), U) == []


def test_get_fields_fails_on_one_bad_entry():
    with pytest.raises(ValueError, match="^无法解析字段表达式: a b$"):
        SelectComposer.get_fields(QueryRequest(fields=["id", "a b"]), U)


# CmpUser has 10 columns: that many entries select at most each column once.
TOO_MANY = "fields 不能超过 10 个（CmpUser 的字段数）"


@pytest.mark.parametrize("count, refused", [(10, False), (11, True), (5000, True)])
def test_no_more_field_entries_than_columns(count, refused):
    entries = [f"id as a{i}" for i in range(count)]
    tree = QueryRequest(format="tree", fields=entries, tree={"field_tag": "t"})
    if not refused:
        assert len(SelectComposer.get_fields(QueryRequest(fields=entries), U)) == count
        assert SelectComposer._check_shaping(tree, U) is None
        return
    with pytest.raises(ValueError) as info:
        SelectComposer.get_fields(QueryRequest(fields=entries), U)
    assert str(info.value) == TOO_MANY
    with pytest.raises(ValueError) as info:  # in a tree as well, before any row is fetched
        SelectComposer._check_shaping(tree, U)
    assert str(info.value) == TOO_MANY


def test_get_fields_parses_through_the_class():
    class Upper(SelectComposer):
        @staticmethod
        def _get_fields_and_alias(expr):
            return expr.lower(), expr

    assert same(Upper.get_fields(QueryRequest(fields=["ID", "User_Name"]), U), [U.id, U.user_name])


def ordering(q):
    return [str(o.compile(dialect=sqlite.dialect())) for o in SelectComposer.get_order_by(q, U)]


@pytest.mark.parametrize(
    "orderby, expected",
    [
        ([("seen_at", "DESC"), ("id", "asc")], ["cmp_user.seen_at DESC", "cmp_user.id"]),
        ([("age", "Desc")], ["cmp_user.age DESC"]),
        ([("age", " desc"), ("id", "descending"), ("big", "")], ["cmp_user.age", "cmp_user.id", "cmp_user.big"]),
        # entries naming no column are passed over; earlier orderings are kept
        ([("age", "desc"), ("nope", "desc"), ("metadata", "asc"), ("id", "asc")], ["cmp_user.age DESC", "cmp_user.id"]),
        # a column sorted by again changes no order: the first entry for it is the one taken
        ([("age", "desc"), ("id", "asc"), ("age", "asc")] + [("id", "desc")] * 3000, ["cmp_user.age DESC", "cmp_user.id"]),
    ],
)
def test_get_order_by(orderby, expected):
    q = QueryRequest(orderby=[{"field": f, "order": o} for f, o in orderby])
    assert ordering(q) == expected


def test_get_order_by_needs_a_text_order():
    q = QueryRequest(orderby=[{"field": "id", "order": "asc"}])
    q.orderby[0].order = None
    with pytest.raises(AttributeError):
        SelectComposer.get_order_by(query=q, model_class=U)
