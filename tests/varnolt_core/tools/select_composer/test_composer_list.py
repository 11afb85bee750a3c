import datetime as dt
from decimal import Decimal

import pytest
import sqlalchemy as sa
from sqlmodel import Session, SQLModel, select

from composer_models import CmpUser, CmpUserResponse
from varnolt_core.schemas.query_request import QueryRequest
from varnolt_core.tools.select_composer import SelectComposer

FIELDS = ["id", "user_name", "age", "active", "score", "born", "seen_at", "wake", "big", "memo"]
UTC8 = dt.timezone(dt.timedelta(hours=8))


def user(**values):
    base = dict(id=1, user_name="ann", age=30, active=True, score=Decimal("1.50"), born=dt.date(1990, 5, 6),
                seen_at=dt.datetime(2024, 3, 1, 8, 30, 15, 123456), wake=dt.time(6, 45), big=None, memo="s")
    base.update(values)
    return CmpUser(**base)


def test_orm_rows_give_every_field_in_order():
    rows = [user(), user(id=2, big=12345678901234567890123, seen_at=dt.datetime(2024, 3, 1, 8, 30, tzinfo=UTC8))]
    out = SelectComposer.build_list(None, rows, CmpUser)
    assert [list(m) for m in out] == [FIELDS, FIELDS]
    assert out[0] == {"id": 1, "user_name": "ann", "age": 30, "active": True, "score": Decimal("1.50"),
                      "born": "1990-05-06", "seen_at": "2024-03-01 08:30:15", "wake": "06:45:00", "big": None,
                      "memo": "s"}
    assert out[1]["big"] == "12345678901234567890123" and out[1]["seen_at"] == "2024-03-01 08:30:00"
    assert SelectComposer.build_list([], rows, CmpUser) == out


def test_no_rows_still_parses_the_entries():
    assert SelectComposer.build_list(["id"], [], CmpUser) == []
    with pytest.raises(ValueError, match="^无法解析字段表达式: a b$"):
        SelectComposer.build_list(["id", "a b"], [], CmpUser)


@pytest.mark.parametrize(
    "entries, row, expected",
    [
        (["id", "user_name as name"], (7, "ann"), [("id", 7), ("name", "ann")]),
        (["big as uid"], (2**70,), [("uid", str(2**70))]),
        (["big"], (None,), [("big", None)]),
        (["age as x", "user_name as x", "id"], (3, "bob", 9), [("x", "bob"), ("id", 9)]),
        (["wake", "born", "seen_at"],
         (dt.time(1, 2, 3, 4), dt.date(2020, 1, 2), dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=UTC8)),
         [("wake", "01:02:03.000004"), ("born", "2020-01-02"), ("seen_at", "2020-01-02 03:04:05")]),
        # names the model lacks, or that are not columns, were left out of the select list
        (["id", "nope as z", "greet", "user_name"], (1, "ann"), [("id", 1), ("user_name", "ann")]),
    ],
)
def test_projected_rows(entries, row, expected):
    assert list(SelectComposer.build_list(entries, [row], CmpUser)[0].items()) == expected


def test_values_pass_unchanged():
    values = ["x", 5, True, None, Decimal("2.5"), [1, 2]]
    row = tuple(values)
    out = SelectComposer.build_list(["user_name", "age", "active", "memo", "score", "id"], [row], CmpUser)[0]
    assert all(got is given for got, given in zip(out.values(), values))


TEMPORAL = [
    *(dt.datetime(y, mo, d, h, mi, se, us) for y, mo, d in [(1, 1, 1), (9, 12, 31), (10, 2, 28), (99, 6, 9), (100, 10, 10),
                                                             (999, 1, 19), (1000, 11, 30), (2024, 2, 29), (9999, 12, 31)]
      for h, mi, se, us in [(0, 0, 0, 0), (9, 5, 7, 1), (23, 59, 59, 999999)]),
    *(dt.date(y, mo, d) for y, mo, d in [(1, 1, 1), (47, 3, 4), (2024, 10, 20), (9999, 12, 31)]),
    *(dt.time(h, mi, se, us) for h, mi, se, us in [(0, 0, 0, 0), (7, 8, 9, 10), (23, 59, 59, 999999), (12, 0, 0, 100000)]),
]


def _python_text(v):
    return v.isoformat(" ", "seconds") if isinstance(v, dt.datetime) else v.isoformat()


def test_temporal_texts_equal_pythons_digit_for_digit():
    assert [SelectComposer._format_datetime(v) for v in TEMPORAL] == [_python_text(v) for v in TEMPORAL]
    # through the shaper too, where a column remembers its last stamp
    columns = {dt.datetime: "seen_at", dt.date: "born", dt.time: "wake"}
    for kind, column in columns.items():
        values = [v for v in TEMPORAL if type(v) is kind]
        out = SelectComposer.build_list([column], [(v,) for v in values + values[::-1]], CmpUser)
        assert [m[column] for m in out] == [_python_text(v) for v in values + values[::-1]]


def test_time_with_offset_keeps_it():
    t = dt.time(6, 45, 0, 5, tzinfo=UTC8)
    assert SelectComposer._format_datetime(t) == "06:45:00.000005+08:00"
    assert SelectComposer._format_datetime(value=dt.datetime(2024, 1, 2, 3, 4, 5, 999999)) == "2024-01-02 03:04:05"


def test_response_class_decides_keys_and_big_integers():
    out = SelectComposer.build_list(None, [user(id=5, big=7)], CmpUser, CmpUserResponse)
    # id counts as a big integer because the response model says so; big does not
    assert out == [{"id": "5", "user_name": "ann", "big": 7}]
    # a projection may not reach a column the response model leaves out
    out = SelectComposer.build_list(["id", "memo", "user_name as n"], [(5, "hidden", "ann")], CmpUser,
                                    response_class=CmpUserResponse)
    assert out == [{"id": "5", "n": "ann"}]


def test_missing_attribute_is_a_key_error():
    row = user()
    del row.__dict__["wake"]
    with pytest.raises(KeyError, match="wake"):
        SelectComposer.build_list(None, [row], CmpUser)


def test_rows_are_not_altered():
    row = user(big=10)
    before = dict(row.__dict__)
    SelectComposer.build_list(None, [row, row], CmpUser)
    assert row.__dict__ == before


def test_format_override_changes_lists_and_trees():
    class Stamped(SelectComposer):
        @classmethod
        def _format_datetime(cls, value):
            return f"<{value!r}>" if isinstance(value, (dt.date, dt.time)) else value

    out = Stamped.build_list(["born", "age"], [(dt.date(2020, 1, 2), 4)], CmpUser)
    assert out == [{"born": "<datetime.date(2020, 1, 2)>", "age": 4}]
    q = QueryRequest(tree={"field_tag": "u"}, fields=["id", "wake"])
    tree = Stamped.build_tree([user()], query=q, model_class=CmpUser, response_class=None)
    assert tree == [{"tag": "u", "id": 1, "wake": "<datetime.time(6, 45)>"}]


def test_companions_are_called_through_the_class():
    class Keys(SelectComposer):
        @classmethod
        def _get_result_fields(cls, column_probes, result_fields):
            names, aliases = super()._get_result_fields(column_probes, result_fields)
            return names, [a.upper() for a in aliases]

    assert Keys.build_list(["id", "user_name as n"], [(1, "a")], CmpUser) == [{"ID": 1, "N": "a"}]
    assert SelectComposer._get_result_fields(None, ["a", "b"]) == (["a", "b"], ["a", "b"])


def test_real_rows_from_sqlite(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'list.db'}")
    try:
        SQLModel.metadata.create_all(engine, tables=[CmpUser.__table__])
        with Session(engine) as s:
            s.add_all([user(id=1, big=2**62), user(id=2, user_name="bob", big=None)])
            s.commit()
        q = QueryRequest(fields=["id as key", "user_name", "big", "seen_at as at"])
        with Session(engine) as s:
            rows = s.exec(select(*SelectComposer.get_fields(q, CmpUser)).order_by(CmpUser.id)).all()
            projected = SelectComposer.build_list(q.fields, rows, CmpUser)
            whole = SelectComposer.build_list(None, s.exec(select(CmpUser).order_by(CmpUser.id)).all(), CmpUser)
        assert projected == [
            {"key": 1, "user_name": "ann", "big": str(2**62), "at": "2024-03-01 08:30:15"},
            {"key": 2, "user_name": "bob", "big": None, "at": "2024-03-01 08:30:15"},
        ]
        assert [m["big"] for m in whole] == [str(2**62), None] and list(whole[0]) == FIELDS
    finally:
        engine.dispose()


class IntSub(int):
    def __str__(self):
        return "sub"


@pytest.mark.parametrize(
    "value", [0, 1, -1, 9, 10, -10, 99, 100, -101, 12345, 2**30 - 1, 2**30, -(2**30), 2**30 + 7, 2**60 - 1, 2**60,
              -(2**60) + 1, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 10**30, -(10**30), True, IntSub(5)])
def test_big_integer_text_is_str_of_the_value(value):
    out = SelectComposer.build_list(["big"], [(value,)], CmpUser)
    assert out == [{"big": str(value)}] and type(out[0]["big"]) is str


class _NoText(int):
    def __str__(self):
        raise ValueError("no text for this number")


@pytest.mark.parametrize("rows, error, text", [
    ([(1, "ann", 3), (2, "bob")], IndexError, "tuple index out of range"),  # a later row is short
    ([(1, "ann")], IndexError, "tuple index out of range"),  # the first row is short
    ([(1, "ann", 3), (_NoText(2), "bob")], ValueError, "no text for this number"),  # fields before the gap convert first
    ([(1, "ann", 3), ()], IndexError, "tuple index out of range"),
])
def test_projected_rows_too_short_fail_in_field_order(rows, error, text):
    with pytest.raises(error, match=text):
        SelectComposer.build_list(["big", "user_name", "age"], rows, CmpUser)


class _Standard:
    """Attributes kept the usual way; a __getattr__ that is never needed for __dict__."""

    def __init__(self, **values):
        object.__getattribute__(self, "__dict__").update(values)

    def __getattr__(self, name):
        raise AttributeError(name)


class _OwnGetattribute(_Standard):
    def __getattribute__(self, name):
        if name == "__dict__":
            return {**object.__getattribute__(self, "__dict__"), "user_name": "from __getattribute__"}
        return object.__getattribute__(self, name)


class _DictProperty:
    def __init__(self, **values):
        object.__setattr__(self, "_values", values)

    @property
    def __dict__(self):
        return {**object.__getattribute__(self, "_values"), "user_name": "from a property"}


class _Slotted:
    """No attribute dict at all: `__dict__` comes from __getattr__."""
    __slots__ = ("_values",)

    def __init__(self, **values):
        self._values = values

    def __getattr__(self, name):
        if name == "__dict__":
            return {**self._values, "user_name": "from __getattr__"}
        raise AttributeError(name)


def _row_values(**extra):
    return dict(user().__dict__, **extra)


@pytest.mark.parametrize("make, name", [
    (lambda: _Standard(**_row_values()), "ann"),
    (lambda: _OwnGetattribute(**_row_values()), "from __getattribute__"),
    (lambda: _Slotted(**_row_values()), "from __getattr__"),
    (lambda: _DictProperty(**_row_values()), "from a property"),
], ids=["standard", "own __getattribute__", "slots and __getattr__", "a __dict__ property"])
def test_attribute_dicts_are_what_row_dunder_dict_gives(make, name):
    """Rows are read through `row.__dict__` exactly as Python resolves it, whatever the row's
    class does to that name; classes may change between rows."""
    rows = [make(), _Standard(**_row_values()), make()]
    out = SelectComposer.build_list(None, rows, CmpUser)
    assert [m["user_name"] for m in out] == [name, "ann", name]



@pytest.mark.parametrize("change, count", [("shrink", 2), ("grow", 4)])
def test_rows_changed_during_the_loop_give_one_mapping_per_row_seen(change, count):
    """The result list is made at the rows' length; rows removed or added while the loop
    runs (by code a value runs) leave no placeholder and lose nothing."""
    rows = []

    class Stamp(dt.datetime):
        def isoformat(self, *args, **kwargs):
            if change == "shrink":
                rows.pop()
            else:
                rows.append(user(id=9))
            return super().isoformat(*args, **kwargs)

    rows.extend([user(seen_at=Stamp(2024, 1, 2, 3, 4, 5)), user(id=2), user(id=3)])
    out = SelectComposer.build_list(None, rows, CmpUser)
    assert len(out) == count and all(isinstance(m, dict) for m in out)
    assert out[0]["seen_at"] == "2024-01-02 03:04:05"
    assert [m["id"] for m in out] == [r.__dict__["id"] for r in rows]


def test_mappings_holding_containers_are_collected_in_cycles():
    """A mapping that holds a container is seen by the collector, so a cycle through it is
    freed like any other."""
    import gc
    import weakref

    class Payload:
        pass

    payload = Payload()
    out = SelectComposer.build_list(None, [user(memo=payload)], CmpUser)
    assert gc.is_tracked(out[0])
    payload.back = out[0]  # payload -> mapping -> payload
    gone = weakref.ref(payload)
    del payload, out
    gc.collect()
    assert gone() is None


def test_big_integer_texts_follow_every_value_in_a_column():
    """A column's texts are remembered from one row to the next: repeated, changed, signed,
    wide, null and subclassed values still each give str(value)."""
    values = [5, 5, 6, 5, -5, -5, 0, 0, 2**70, 2**70, None, 5, True, 1, IntSub(5), 5, -(2**63), 2**63 - 1]
    out = SelectComposer.build_list(["big"], [(v,) for v in values], CmpUser)
    assert [m["big"] for m in out] == [None if v is None else str(v) for v in values]
