import datetime as dt
from types import SimpleNamespace

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import selectinload
from sqlalchemy.orm.attributes import set_committed_value
from sqlmodel import Session, SQLModel, select

from composer_models import (Book, BookResponse, CmpBigNode, CmpBigTree, CmpDept, CmpMember, CmpUser,
                             CmpUserResponse, Paper)
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.tools.select_composer import SelectComposer


def depts(*pairs, **extra):
    return [CmpDept(id=i, name=f"d{i}", pid=p, **extra) for i, p in pairs]


def tree_query(**tree):
    return QueryRequest(tree={"field_tag": "dept", **tree})


def build(rows, query, model_class=CmpDept, response_class=None, composer=SelectComposer):
    return composer.build_tree(rows, query=query, model_class=model_class, response_class=response_class)


def shape(nodes):
    """(id, [children shapes]) without recursion limits mattering for small trees."""
    return [(n["id"], shape(n.get("children", []))) for n in nodes]


BY_PID = {"field_id": "id", "field_pid": "pid"}


@pytest.mark.parametrize(
    "pairs, expected",
    [
        ([(1, None), (2, 1), (3, 2), (4, 9)], [(1, [(2, [(3, [])])]), (4, [])]),
        # a parent after its child still receives it
        ([(3, 2), (2, 1), (1, None)], [(1, [(2, [(3, [])])])]),
        # cycles (a self-parent included) drop out; the result holds no cycle
        ([(1, 2), (2, 1), (3, 3), (4, None), (5, 4)], [(4, [(5, [])])]),
        ([(1, None), (2, 1), (3, 1)], [(1, [(2, []), (3, [])])]),
    ],
)
def test_nesting_by_parent_id(pairs, expected):
    out = build(depts(*pairs), tree_query(**BY_PID))
    assert shape(out) == expected


def test_duplicate_ids_children_go_to_the_later_node():
    rows = depts((1, None), (1, None), (2, 1))
    out = build(rows, tree_query(**BY_PID))
    assert [n.get("children") is not None for n in out] == [False, True]


def test_node_layout_and_selection():
    rows = depts((1, None), (2, 1))
    out = build(rows, QueryRequest(tree={"field_tag": "dept", **BY_PID}, fields=["id", "name as title"]))
    assert list(out[0]) == ["tag", "id", "title", "children"]
    assert out[0]["children"][0] == {"tag": "dept", "id": 2, "title": "d2"}
    flat = build(rows, tree_query())
    assert flat == [{"tag": "dept", "id": 1, "name": "d1", "pid": None},
                    {"tag": "dept", "id": 2, "name": "d2", "pid": 1}]


def test_no_rows_returns_the_given_sequence():
    rows = []
    assert build(rows, tree_query(field_children="members", children_tag="m", **BY_PID)) is rows
    # the settings are checked all the same: a request naming nothing is refused whatever rows
    with pytest.raises(ValueError, match="CmpDept中没有'nothing'字段"):
        build([], tree_query(field_children="nothing", children_tag="m"))
    with pytest.raises(ValueError, match="CmpDept中没有'nothing'字段"):
        build([], tree_query(field_id="id", field_pid="nothing"))


@pytest.mark.parametrize("name", ["name", "metadata", "greet", "nothing"])
def test_field_children_must_be_a_relationship(name):
    with pytest.raises(ValueError) as info:
        build(depts((1, None)), tree_query(field_children=name, children_tag="m"))
    assert str(info.value) == f"CmpDept中没有'{name}'字段"


def test_field_children_must_be_a_collection():
    member = CmpMember(id=1, name="m1", dept_id=1)
    member.dept = CmpDept(id=1, name="d1")
    with pytest.raises(ValueError) as info:
        build([member], tree_query(field_children="dept", children_tag="d"), model_class=CmpMember)
    assert str(info.value) == "CmpMember的'dept'不是一对多关系，不能作为子表"


@pytest.mark.parametrize("keys, response_class, text", [
    ({"field_id": "nope", "field_pid": "pid"}, None, "CmpDept中没有'nope'字段"),
    ({"field_id": "id", "field_pid": "tag"}, None, "CmpDept中没有'tag'字段"),  # a node key, not a field
    ({"field_id": "id", "field_pid": "members"}, None, "CmpDept中没有'members'字段"),
    # the nodes are shaped from the response class: what it leaves out hangs nothing
    ({"field_id": "id", "field_pid": "pid"}, CmpUserResponse, "CmpDept中没有'pid'字段"),
    ({"field_children": "members", "children_tag": "m", "children_id": "id", "children_pid": "pid"}, None,
     "CmpMember中没有'pid'字段"),
])
def test_keys_must_name_fields_of_the_nodes(keys, response_class, text):
    with pytest.raises(ValueError) as info:
        build(with_members(), tree_query(**keys), response_class=response_class)
    assert str(info.value) == text


def test_a_key_pair_left_incomplete_names_nothing_to_check():
    # only one child key: the child nodes stay a flat list, the other name is never read
    q = tree_query(field_children="members", children_tag="member", children_id="nope")
    assert [len(n.get("children", [])) for n in build(with_members(), q)] == [2, 0, 0]


def test_settings_none_is_an_attribute_error():
    q = QueryRequest()
    with pytest.raises(AttributeError):
        build(depts((1, None)), q)


def with_members():
    d1, d2, d3 = depts((1, None), (2, 1), (3, None))
    d1.members = [CmpMember(id=10, name="m10", boss=None), CmpMember(id=11, name="m11", boss=10)]
    d2.members = d3.members = []
    return [d1, d2, d3]


def test_children_through_the_relationship_come_first():
    q = tree_query(field_children="members", children_tag="member", children_fields=["id", "name as who"], **BY_PID)
    out = build(with_members(), q)
    assert [list(n) for n in out] == [["tag", "id", "name", "pid", "children"], ["tag", "id", "name", "pid"]]
    assert out[0]["children"] == [
        {"tag": "member", "id": 10, "who": "m10"},
        {"tag": "member", "id": 11, "who": "m11"},
        {"tag": "dept", "id": 2, "name": "d2", "pid": 1},
    ]


def test_children_nest_by_their_own_keys():
    q = tree_query(field_children="members", children_tag="member", children_id="id", children_pid="boss")
    out = build(with_members(), q)
    assert shape(out[0]["children"]) == [(10, [(11, [])])]
    # only one of the two child keys: a flat list
    q = tree_query(field_children="members", children_tag="member", children_id="id")
    assert shape(build(with_members(), q)[0]["children"]) == [(10, []), (11, [])]


def test_rows_are_not_altered_and_shared_rows_convert_each_time():
    shared = CmpMember(id=7, name="m7")
    d1, d2 = depts((1, None), (2, None))
    # as an eager load of a many-to-many relationship would leave them
    set_committed_value(d1, "members", [shared])
    set_committed_value(d2, "members", [shared])
    before = [dict(r.__dict__) for r in (d1, d2, shared)]
    q = tree_query(field_children="members", children_tag="member")
    out = build([d1, d2], q)
    assert out[0]["children"] == out[1]["children"] == [
        {"tag": "member", "id": 7, "name": "m7", "boss": None, "dept_id": None}]
    assert [dict(r.__dict__) for r in (d1, d2, shared)] == before


def test_big_integer_ids_are_text_and_never_match_integer_parents():
    rows = [CmpBigNode(id=1, pid=None), CmpBigNode(id=2, pid=1)]
    out = build(rows, tree_query(**BY_PID), model_class=CmpBigNode)
    assert [(n["id"], n.get("children")) for n in out] == [("1", None), ("2", None)]


def test_deep_chain_builds_without_recursion():
    n = 100_000
    # plain objects with the model's attribute mapping: shaping reads nothing else
    rows = [SimpleNamespace(id=i, pid=i - 1 if i > 1 else None, name="") for i in range(1, n + 1)]
    out = build(rows, tree_query(**BY_PID))
    depth, node = 1, out[0]
    while "children" in node:
        (node,) = node["children"]
        depth += 1
    assert (len(out), depth, node["id"]) == (1, n, n)


def test_method_name():
    node = {"tag": "a", "id": 1, "pid": 2, "name": "x", "children": []}
    SelectComposer.method_name(["id"], node, "b")
    assert list(node) == ["tag", "id", "pid", "name", "children"]
    SelectComposer.method_name(fields=None, item=node, tag="a")
    assert list(node) == ["tag", "id", "pid", "name", "children"]
    SelectComposer.method_name(["name as id", "id as key", "nope"], node, "a")
    assert list(node.items()) == [("tag", "a"), ("key", 1), ("id", "x"), ("children", [])]
    with pytest.raises(KeyError, match="tag"):
        SelectComposer.method_name(None, {"id": 1}, None)


def test_level_without_tag_fails_on_the_tag_key():
    with pytest.raises(KeyError, match="tag"):
        SelectComposer._build_tree_by_pid(
            SelectComposer._build_tree_convert_dict(depts((1, None)), field_children=None, tag="", model_class=CmpDept),
            None, None, None, None)


class Text(str):
    pass


@pytest.mark.parametrize("kwargs", [{"tag": Text("t")}, {"field_children": Text("members")}, {"tag": 1}])
def test_convert_takes_exact_strings(kwargs):
    args = {"field_children": None, "tag": None, "model_class": CmpDept, **kwargs}
    with pytest.raises(TypeError):
        SelectComposer._build_tree_convert_dict([], **args)


def test_selection_and_hanging_go_through_the_class():
    seen = []

    class Spy(SelectComposer):
        @classmethod
        def method_name(cls, fields, item, tag):
            seen.append(item["id"])

    build(depts((2, 1), (1, None)), tree_query(**BY_PID), composer=Spy)
    assert seen == [2, 1]


def test_reset_select_fields_with_tag():
    items = [{"tag": "a", "name": "x", "children": [{"tag": "b", "name": "y", "children": [
        {"tag": "a", "name": "z"}]}]}]
    out = SelectComposer._reset_select_fields_with_tag(items, "a", ["name as title"])
    assert out == [{"tag": "a", "name": "x", "title": "x", "children": [
        {"tag": "b", "name": "y", "children": [{"tag": "a", "name": "z", "title": "z"}]}]}]
    assert SelectComposer._result_select_fields({"n": 1}, {}.keys(), None, {}) == {"n": 1}


def test_reset_select_fields_deep_nesting_is_a_recursion_error():
    root = node = {"tag": "a", "name": "x"}
    for _ in range(100_000):
        child = {"tag": "a", "name": "x"}
        node["children"] = [child]
        node = child
    with pytest.raises(RecursionError):
        SelectComposer._reset_select_fields_with_tag([root], "a", ["name as t"])


@pytest.mark.parametrize("item, expected", [(Book(), BookResponse), (Paper(), Paper), (CmpDept(), CmpDept)])
def test_response_class_by_naming_convention(item, expected):
    assert SelectComposer._get_response_class_from_items_0(item) is expected


def test_real_rows_with_eager_children(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'tree.db'}")
    try:
        SQLModel.metadata.create_all(engine, tables=[CmpDept.__table__, CmpMember.__table__])
        with Session(engine) as s:
            s.add_all(with_members())
            s.commit()
        q = tree_query(field_children="members", children_tag="member", **BY_PID)
        SelectComposer.check_query_request(q)
        with Session(engine) as s:
            rows = s.exec(select(CmpDept).options(selectinload(CmpDept.members)).order_by(CmpDept.id)).all()
            out = build(rows, q)
        assert shape(out) == [(1, [(10, []), (11, []), (2, [])]), (3, [])]
        assert out[0]["children"][0] == {"tag": "member", "id": 10, "name": "m10", "boss": None, "dept_id": 1}
    finally:
        engine.dispose()


def test_companion_bound_to_another_class_keeps_its_own_class():
    class Loud(SelectComposer):
        @staticmethod
        def _get_fields_and_alias(expr):
            return expr, expr.upper()

    class Mixed(Loud):
        method_name = SelectComposer.method_name  # bound to SelectComposer: its parser applies

    q = QueryRequest(tree={"field_tag": "dept"}, fields=["name"])
    assert build(depts((1, None)), q, composer=Loud) == [{"tag": "dept", "NAME": "d1"}]
    assert build(depts((1, None)), q, composer=Mixed) == [{"tag": "dept", "name": "d1"}]


@pytest.mark.parametrize(
    "fields",
    [
        ["id"],
        ["name as id", "id as key", "nope"],
        ["a as b", "b"],
        ["b as a", "a as c"],
        ["tag as t", "children as kids", "c as tag"],
        ["a as children", "b as b", "c as a"],
        ["a as x", "b as x", "a as y"],
    ],
)
def test_selection_matches_the_step_by_step_walk(fields):
    from collections import OrderedDict

    def node():
        return {"tag": "t", "a": 1, "b": 2, "id": 3, "c": 4, "children": [5], "name": 6}

    plain, ordered = node(), OrderedDict(node())
    SelectComposer.method_name(fields, plain, "t")  # plain dicts take the one-pass route
    SelectComposer.method_name(fields, ordered, "t")  # other mappings are walked key by key
    expected = node()
    convert = dict(SelectComposer._get_fields_and_alias(f) for f in fields)
    for key in list(expected):
        if key in convert:
            expected[convert[key]] = expected.pop(key)
        elif key in ("children", "tag"):
            expected[key] = expected.pop(key)
        else:
            del expected[key]
    assert list(plain.items()) == list(ordered.items()) == list(expected.items())


def test_response_class_decides_main_node_fields():
    from composer_models import CmpUserResponse

    rows = [CmpUser(id=1, user_name="ann", big=5, memo="s")]
    out = build(rows, QueryRequest(tree={"field_tag": "u"}), model_class=CmpUser, response_class=CmpUserResponse)
    assert out == [{"tag": "u", "id": "1", "user_name": "ann", "big": 5}]


def dump(nodes):
    """Nodes as lists of (key, value) in key order, children dumped in turn."""
    return [[(k, dump(v) if k == "children" else v) for k, v in n.items()] for n in nodes]


def step_by_step(rows, query, model_class):
    tree = query.tree
    nodes = SelectComposer._build_tree_convert_dict(rows, field_children=None, tag=tree.field_tag,
                                                     model_class=model_class)
    return SelectComposer._build_tree_by_pid(nodes, tree.field_id, tree.field_pid, tree.field_tag, query.fields)


def big_trees():
    stamp = dt.datetime(2024, 3, 1, 8, 30, 15, 5)
    pids = [None, 1, 1, 2, "1", True, 2**70, 3, 9, 10]  # text "1" names node 1; True names nothing
    rows = [CmpBigTree(id=i, name=f"n{i}", seen_at=stamp) for i in range(1, 11)]
    for row, pid in zip(rows, pids):
        row.__dict__["pid"] = pid
    rows[7].__dict__["id"] = 2**70  # a parent id beyond 64 bits
    return rows


@pytest.mark.parametrize(
    "fields",
    [None, [], ["id"], ["name as id", "id as key", "nope"], ["pid as name", "name"], ["id as x", "id as y"],
     ["name as label", "seen_at", "pid"], ("id", "name as pid")],
)
@pytest.mark.parametrize("model", ["dept", "big"])
def test_tree_in_one_pass_equals_the_step_by_step_walk(fields, model):
    if model == "dept":
        model_class, make = CmpDept, lambda: depts((1, None), (2, 1), (3, 2), (4, 9), (5, 5), (6, 7), (7, 6), (2, 3))
    else:
        model_class, make = CmpBigTree, big_trees
    query = QueryRequest(tree={"field_tag": "t", **BY_PID}, fields=fields)
    assert dump(build(make(), query, model_class)) == dump(step_by_step(make(), query, model_class))


class _Stamp(dt.datetime):
    """A date-time subclass: converted through its own isoformat(), which may fail."""

    fail = False

    def isoformat(self, *args, **kwargs):
        if self.fail:
            raise ValueError("no text for this stamp")
        return super().isoformat(*args, **kwargs)


@pytest.mark.parametrize("fail", [False, True])
@pytest.mark.parametrize("at", [0, 4, 9])
def test_an_unselected_value_that_needs_converting_is_converted_on_any_row(at, fail):
    # Rows before `at` teach the reader that the unselected column passes as it is. The
    # rows' attribute mappings share one key table, as those of loaded rows do.
    class Loaded:
        def __init__(self, i):
            self.id, self.pid, self.name = i, i // 2 or None, f"n{i}"
            self.seen_at = dt.datetime(2024, 3, 1, 8, 30, i)

    def rows():
        made = [Loaded(i) for i in range(1, 11)]
        stamp = _Stamp(2024, 3, 1, 8, 30, 15)
        stamp.fail = fail
        made[at].__dict__["seen_at"] = stamp
        return made

    query = QueryRequest(tree={"field_tag": "t", **BY_PID}, fields=["name"])
    if not fail:
        assert dump(build(rows(), query, CmpBigTree)) == dump(step_by_step(rows(), query, CmpBigTree))
        return
    with pytest.raises(ValueError, match="no text for this stamp"):
        step_by_step(rows(), query, CmpBigTree)
    with pytest.raises(ValueError, match="no text for this stamp"):
        build(rows(), query, CmpBigTree)


def test_big_integer_parent_ids_match_by_text():
    query = QueryRequest(tree={"field_tag": "t", **BY_PID})
    roots = build(big_trees(), query, CmpBigTree)
    # pid "1" is the text of id 1; pid True is the text "True", naming no node; 9 and 10 are
    # their own parents and hang nowhere
    big = str(2**70)
    assert shape(roots) == [("1", [("2", [("4", [])]), ("3", [(big, [("7", [])])]), ("5", [])]), ("6", [])]


@pytest.mark.parametrize("fields", [None, ["name"]])
def test_tree_in_one_pass_reports_a_missing_field_like_the_walk(fields):
    query = QueryRequest(tree={"field_tag": "t", **BY_PID}, fields=fields)
    rows = big_trees()
    del rows[3].__dict__["seen_at"]
    with pytest.raises(KeyError) as ours:
        build(rows, query, CmpBigTree)
    with pytest.raises(KeyError) as walk:
        step_by_step(rows, query, CmpBigTree)
    assert ours.value.args == walk.value.args == ("seen_at",)


def test_tree_in_one_pass_refuses_a_bad_entry_like_the_walk():
    query = QueryRequest(tree={"field_tag": "t", **BY_PID}, fields=["name as"])
    with pytest.raises(ValueError, match="无法解析字段表达式: name as"):
        build(big_trees(), query, CmpBigTree)


def test_tree_in_one_pass_keeps_the_parser_of_a_companion_bound_elsewhere():
    class Loud(SelectComposer):
        @staticmethod
        def _get_fields_and_alias(expr):
            return expr, expr.upper()

    class Borrowing(SelectComposer):
        method_name = Loud.method_name  # bound to Loud: Loud's parser applies

    q = QueryRequest(tree={"field_tag": "dept", **BY_PID}, fields=["name"])
    assert build(depts((1, None), (2, 1)), q, composer=Borrowing) == [
        {"tag": "dept", "NAME": "d1", "children": [{"tag": "dept", "NAME": "d2"}]}]


ID_SETS = {
    "dense": [(1, None), (2, 1), (3, 1), (4, 2), (5, 4)],
    "sparse and negative": [(-5, None), (10**12, -5), (7, 10**12), (-9, 7), (-(2**63), -9), (2**63 - 1, -(2**63))],
    "a later equal id wins": [(1, None), (2, 1), (2, None), (3, 2)],
    "null ids": [(None, None), (1, None), (2, 1), (None, 2)],
    "parents outside the ids": [(1, 0), (2, 99), (3, 2), (4, -1)],
    "cycles and self parents": [(1, 2), (2, 1), (3, 3), (4, 1)],
    "beyond 64 bits": [(2**70, None), (1, 2**70), (2, 1)],
    "a bool parent id": [(1, None), (2, True), (3, 2)],
}


@pytest.mark.parametrize("pairs", list(ID_SETS.values()), ids=list(ID_SETS))
@pytest.mark.parametrize("model", ["CmpDept", "CmpBigTree", "CmpMixedTree"])
@pytest.mark.parametrize("fields", [None, ["name as label"]])
def test_trees_of_numeric_ids_equal_the_step_by_step_walk(pairs, model, fields):
    """Numeric ids are linked by number; the nodes and their places are those of the walk,
    whatever the kinds of the two columns."""
    import composer_models

    model_class = getattr(composer_models, model)

    def make():
        rows = [model_class(name=f"n{k}") for k in range(len(pairs))]
        for row, (i, p) in zip(rows, pairs):
            row.__dict__["id"], row.__dict__["pid"] = i, p
        return rows

    query = QueryRequest(tree={"field_tag": "t", **BY_PID}, fields=fields)
    assert dump(build(make(), query, model_class)) == dump(step_by_step(make(), query, model_class))


def test_an_overriding_formatter_decides_which_ids_are_equal():
    """Parents are found among the converted ids: a formatter that maps several ids to one
    value links the tree on that value, not on the numbers read."""

    class Coarse(SelectComposer):
        @classmethod
        def _format_datetime(cls, value):
            return value[:1] if isinstance(value, str) and value.isdigit() else value  # "10", "11" -> "1"

    def make():
        rows = [CmpBigTree(id=i, name=f"n{i}") for i in (1, 10, 11, 2)]
        for row, pid in zip(rows, (None, 1, 10, 11)):
            row.__dict__["pid"] = pid
        return rows

    query = QueryRequest(tree={"field_tag": "t", **BY_PID})
    tree = query.tree
    nodes = Coarse._build_tree_convert_dict(make(), field_children=None, tag=tree.field_tag, model_class=CmpBigTree)
    walked = Coarse._build_tree_by_pid(nodes, tree.field_id, tree.field_pid, tree.field_tag, query.fields)
    assert dump(build(make(), query, CmpBigTree, composer=Coarse)) == dump(walked)
    # "1" names the last node read as "1" (id 11): the others hang there, none under n1
    assert [n["name"] for n in walked] == ["n1"] and "children" not in walked[0]
