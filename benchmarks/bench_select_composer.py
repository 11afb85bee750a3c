"""SelectComposer (native) against plain-Python peers, in one process.

    python benchmarks/bench_select_composer.py [--quick]     (or: benchmarks/run select_composer)

Row shaping (build_list, build_tree) is compared with benchmarks/select_composer_peer.py,
the tuned plain-Python shaping (see its text), and with the floor: a native loop that builds
the same mappings with the values copied, no conversion (varnolt_core._testing.bench_floor,
present only in a build with the test modules). The answer's JSON text of shaped rows (the
envelope as ResponseUtil writes it, with the native writer varnolt_core.utils.answer_json)
is compared with the standard library's C encoder, json.dumps with the same layout and a
default hook that makes models plain (what answers were written with before; no faster JSON
library is a dependency). Condition building (get_where of a nested
20-condition request) is compared with the same expression written by hand in SQLAlchemy.
Outputs are checked equal before anything is timed.
"""
import datetime as dt
import sys
from pathlib import Path
from typing import Optional

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import harness  # noqa: E402

harness.temp_project()  # importing the composer loads the package configuration

import sqlalchemy as sa  # noqa: E402
from sqlalchemy.dialects import sqlite  # noqa: E402
from sqlmodel import Field, SQLModel  # noqa: E402

import operator  # noqa: E402

from select_composer_peer import PeerComposer, parse_entry  # noqa: E402
from sqlmodel import AutoString  # noqa: E402
from varnolt_core.schemas.query_request import QuerySimpleCondition  # noqa: E402
from varnolt_core.schemas.query_request import QueryRequest  # noqa: E402
from varnolt_core.tools.select_composer import SelectComposer  # noqa: E402


class BenchRow(SQLModel, table=True):
    __tablename__ = "bench_row"
    id: Optional[int] = Field(default=None, primary_key=True, sa_type=sa.BigInteger)
    pid: Optional[int] = Field(default=None, sa_type=sa.BigInteger)
    created_at: Optional[dt.datetime] = Field(default=None, sa_type=sa.DateTime)
    updated_at: Optional[dt.datetime] = Field(default=None, sa_type=sa.DateTime)
    name: str = ""
    code: str = ""
    title: str = ""
    note: str = ""
    email: str = ""
    city: str = ""
    n1: int = 0
    n2: int = 0
    n3: int = 0
    n4: int = 0
    n5: int = 0
    f1: float = 0.0
    f2: float = 0.0
    active: bool = False
    flag: bool = False
    level: int = 0


FIELDS = list(BenchRow.model_fields)
assert len(FIELDS) == 20


def make_rows(n, parent):
    """ORM-like rows: instances of the model whose attribute mapping holds the values."""
    base = dt.datetime(2024, 3, 1, 8, 30, 15, 123456)
    rows = []
    for i in range(1, n + 1):
        row = object.__new__(BenchRow)
        row.__dict__.update(
            _sa_instance_state=None, id=i, pid=parent(i), created_at=base + dt.timedelta(seconds=i),
            updated_at=base, name=f"name{i}", code=f"C{i:06d}", title="title", note="", email=f"u{i}@x.org",
            city="Xi'an", n1=i, n2=i * 2, n3=7, n4=-i, n5=0, f1=i / 3, f2=1.5, active=bool(i & 1), flag=False,
            level=i % 5,
        )
        rows.append(row)
    return rows


def balanced(i):
    return None if i == 1 else i // 2


def chain(i):
    return None if i == 1 else i - 1


def flatten(nodes):
    """(depth, node without children) in walk order, without recursion (chains are deep)."""
    out, stack = [], [(0, n) for n in reversed(nodes)]
    while stack:
        depth, node = stack.pop()
        out.append((depth, [(k, v) for k, v in node.items() if k != "children"]))
        stack.extend((depth + 1, c) for c in reversed(node.get("children", [])))
    return out


def tree_query(fields=None):
    return QueryRequest(tree={"field_tag": "node", "field_id": "id", "field_pid": "pid"}, fields=fields)


SELECTED = ["id", "pid", "name as label", "code", "level"]


def shaping_cases():
    """(case, run(composer), floor or None): floor builds the same mappings, values copied."""
    try:
        from varnolt_core._testing import bench_floor
    except ImportError:
        bench_floor = None
    sizes = [10_000] if harness.QUICK else [10_000, 100_000]
    sel_names = [parse_entry(e)[0] for e in SELECTED]
    sel_keys = [parse_entry(e)[1] for e in SELECTED]

    def floor_list(rows, names, keys):
        return bench_floor and (lambda: bench_floor.build_list(rows, names, keys))

    def floor_tree(rows, names, keys):
        return bench_floor and (lambda: bench_floor.build_tree(rows, names, keys, "node", "id", "pid"))

    for n in sizes:
        k = f"{n // 1000}k"
        rows = make_rows(n, balanced)
        yield (f"build_list ORM rows {k}, 20 fields", lambda c, r=rows: c.build_list(None, r, BenchRow),
               floor_list(rows, FIELDS, FIELDS))
        tuples = [tuple(r.__dict__[f] for f in sel_names) for r in rows]
        yield (f"build_list projected {k}, 5 fields aliased", lambda c, r=tuples: c.build_list(SELECTED, r, BenchRow),
               floor_list(tuples, sel_names, sel_keys))
        yield (f"build_tree balanced {k}, 20 fields",
               lambda c, r=rows: c.build_tree(r, query=tree_query(), model_class=BenchRow, response_class=None),
               floor_tree(rows, FIELDS, FIELDS))
        yield (f"build_tree balanced {k}, 5 fields aliased",
               lambda c, r=rows: c.build_tree(r, query=tree_query(SELECTED), model_class=BenchRow, response_class=None),
               floor_tree(rows, sel_names, sel_keys))
    n = sizes[-1]
    rows = make_rows(n, chain)
    yield (f"build_tree chain {n // 1000}k deep, 20 fields",
           lambda c, r=rows: c.build_tree(r, query=tree_query(), model_class=BenchRow, response_class=None),
           floor_tree(rows, FIELDS, FIELDS))


def condition_request():
    def c(field, op, val):
        return {"field": field, "op": op, "val": val}

    return QueryRequest(type="AND", conditions=[
        c("name", "=", "ann"), c("n1", ">", 5), c("level", "in", [1, 2, 3]), c("code", "like", "C00"),
        c("created_at", ">=", "2024-03-01"),
        {"type": "OR", "conditions": [
            c("city", "=", "Xi'an"), c("n2", "<=", 100), c("email", "ilike", "x.org"), c("note", "is_null", None),
            c("flag", "=", True),
            {"type": "AND", "conditions": [
                c("n3", "!=", 0), c("f1", "<", 2.5), c("title", "not_in", ["a", "b"]), c("active", "=", "yes"),
                c("n4", ">=", -10),
                {"type": "OR", "conditions": [
                    c("n5", "=", 0), c("pid", "is_not_null", None), c("id", "in", [1, 2]), c("updated_at", "<", "2025-01-01"),
                    c("f2", ">", 1),
                ]},
            ]},
        ]},
    ])


_OPS = {"=": operator.eq, "!=": operator.ne, ">": operator.gt, ">=": operator.ge, "<": operator.lt,
        "<=": operator.le}
_TRUE, _FALSE = frozenset(("true", "1", "yes", "on")), frozenset(("false", "0", "no", "off", ""))


def _to_bool(v):
    if type(v) is str:
        low = v.lower()
        if low in _TRUE:
            return True
        if low in _FALSE:
            return False
        raise ValueError(f"不能将'{v}'转成bool")
    return bool(v)


def _to_datetime(v):
    return dt.datetime.fromisoformat(v if "T" in v or " " in v else v + "T00:00:00")


_CONVERT = {bool: _to_bool, dt.datetime: _to_datetime, dt.date: dt.date.fromisoformat}
_INT64 = range(-(2**63), 2**63)


def _check_for(field, kind):
    """The column's check of a (non-None) value, or None when the column needs none: what the
    composer checks outside a query (the limits every database shares): 64-bit integers
    (booleans as 0 and 1), no NUL on PostgreSQL (not asked here), a decimal within its
    precision, a time with an offset made local."""
    if isinstance(kind, sa.Integer):
        def check(v):
            if type(v) is bool:
                return int(v)
            if type(v) is int and v not in _INT64:
                raise ValueError(f"{field} 必须在 {-(2**63)} 到 {2**63 - 1} 之间")
            return v
        return check
    if isinstance(kind, sa.Numeric) and not isinstance(kind, sa.Float) and kind.precision is not None:
        def check(v):
            raise NotImplementedError("no decimal column in this benchmark")
        return check
    if isinstance(kind, sa.DateTime) and not kind.timezone:
        def check(v):
            if isinstance(v, dt.datetime) and v.utcoffset():
                return v.astimezone().replace(tzinfo=None)
            return v
        return check
    return None


_PLANS = {}  # model -> {field: (attribute, target type, its converter, check or None)}


def _plan(model, plans, field):
    """Everything about a column that does not depend on the value, worked out on its first use."""
    kind = model.__table__.columns[field].type
    target = str if isinstance(kind, AutoString) else kind.python_type
    plan = plans[field] = (getattr(model, field), target, _CONVERT.get(target, target), _check_for(field, kind))
    return plan


def peer_where(condition, model):
    """Plain-Python get_where: a recursive walk of the request. Fast: per column (on its first
    use, then cached per model) the attribute, its Python type, the converter chosen from a
    dict by that type and the column's check (None when the column needs none, so text
    columns are not checked at all); per simple condition one dict look-up of that plan, the
    value converted only when it is not of the type already and checked only when the column
    has a check, the operator upper-cased once and taken from a dict of operator functions;
    groups joined with and_/or_; the tenant rule is one hasattr (the model has no tenant)."""
    plans = _PLANS.get(model)
    if plans is None:
        plans = _PLANS[model] = {}
    where = _peer_node(condition, model, plans)
    return where if not hasattr(model, "tenant_id") else None


def _peer_node(c, model, plans):
    if type(c) is QuerySimpleCondition:
        field = c.field
        plan = plans.get(field)
        if plan is None:
            plan = _plan(model, plans, field)
        attr, target, convert, check = plan
        val = c.val
        if type(val) is list:
            val = [v if v is None or isinstance(v, target) else convert(v) for v in val]
            if check is not None:
                val = [v if v is None else check(v) for v in val]
        elif val is not None:
            if not isinstance(val, target):
                val = convert(val)
            if check is not None:
                val = check(val)
        op = c.op.upper()
        compare = _OPS.get(op)
        if compare is not None:
            return compare(attr, val)
        if op == "LIKE":
            return attr.like(f"%{val}%")
        if op == "ILIKE":
            return attr.ilike(f"%{val}%")
        if op == "IN":
            return attr.in_(val)
        if op == "NOT_IN":
            return attr.not_in(val)
        if op == "IS_NULL":
            return attr.is_(None)
        if op == "IS_NOT_NULL":
            return attr.is_not(None)
        raise ValueError(f"不支持运算符: {op}")
    members = [_peer_node(m, model, plans) for m in c.conditions]
    return (sa.and_ if c.type.upper() == "AND" else sa.or_)(*members)


def answer_cases():
    """(case, ours, peer): the JSON text of an answer envelope, ours through the native
    writer as ResponseUtil calls it, the peer through json.dumps with a hook."""
    import json

    from pydantic import BaseModel

    from varnolt_core.schemas.element import Paging
    from varnolt_core.utils import response_utils as ru
    from varnolt_core.utils.answer_json import encode

    layout = {"ensure_ascii": False, "allow_nan": False, "separators": (",", ":")}

    def peer_plain(value):
        if isinstance(value, BaseModel):
            return value.model_dump(mode="json", by_alias=True)
        raise TypeError(type(value).__name__)

    def envelope(data):
        return {"code": 200, "name": "bench_row", "message": "查询成功", "data": data}

    n = 1_000 if harness.QUICK else 10_000
    rows = make_rows(n, balanced)
    listed = envelope(SelectComposer.build_list(None, rows, BenchRow))
    tree = envelope(SelectComposer.build_tree(rows, query=tree_query(), model_class=BenchRow, response_class=None))
    page = envelope(Paging(page=1, size=20, total=n, rows=SelectComposer.build_list(None, rows[:20], BenchRow)))
    k = f"{n // 1000}k"
    for case, content, number in ((f"answer JSON list {k} rows, 20 fields", listed, 1),
                                  (f"answer JSON tree balanced {k}, 20 fields", tree, 1),
                                  ("answer JSON page of 20, 20 fields", page, 200)):
        yield (case, lambda c=content: encode(c, ru._plain, ru._Encoded),
               lambda c=content: json.dumps(c, default=peer_plain, **layout).encode("utf-8"), number)


def hand_written():
    M = BenchRow
    return sa.and_(
        M.name == "ann", M.n1 > 5, M.level.in_([1, 2, 3]), M.code.like("%C00%"),
        M.created_at >= dt.datetime(2024, 3, 1),
        sa.or_(
            M.city == "Xi'an", M.n2 <= 100, M.email.ilike("%x.org%"), M.note.is_(None), M.flag == True,  # noqa: E712
            sa.and_(
                M.n3 != 0, M.f1 < 2.5, M.title.not_in(["a", "b"]), M.active == True, M.n4 >= -10,  # noqa: E712
                sa.or_(M.n5 == 0, M.pid.is_not(None), M.id.in_([1, 2]), M.updated_at < dt.datetime(2025, 1, 1),
                       M.f2 > 1.0),
            ),
        ),
    )


def main():
    rows = []
    for name, run, floor in shaping_cases():
        # the same result from both (key order included)
        assert flatten(run(SelectComposer)) == flatten(run(PeerComposer)), name
        rows.append(harness.compare(name, lambda: run(SelectComposer), lambda: run(PeerComposer),
                                    repeat=7 if "10k" in name else 5, memory=True, floor=floor,
                                    note="" if floor else "floor: test modules not built"))

    for name, ours, peer, number in answer_cases():
        assert ours() == peer(), name  # the same bytes
        rows.append(harness.compare(name, ours, peer, number=number, repeat=7))

    q = condition_request()
    SelectComposer.check_query_request(q)
    dialect = sqlite.dialect()
    ours = SelectComposer.get_where(q, BenchRow).compile(dialect=dialect)
    ours_sql = str(ours)
    # the text shows only placeholders: the bound values (converted and checked) are compared too
    for other in (peer_where(q, BenchRow), hand_written()):
        compiled = other.compile(dialect=dialect)
        assert ours_sql == str(compiled), "condition trees differ"
        assert ours.params == compiled.params, "bound values differ"
    rows.append(harness.compare("get_where nested 20 conditions", lambda: SelectComposer.get_where(q, BenchRow),
                                lambda: peer_where(q, BenchRow), number=50, repeat=21, floor=hand_written,
                                note="floor: the expression written by hand"))
    harness.report(rows)


if __name__ == "__main__":
    main()
