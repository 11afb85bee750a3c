import contextvars
import uuid
from decimal import Decimal

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import postgresql, sqlite
from sqlmodel import Session, SQLModel

from composer_models import CmpTenantItem, CmpUser
from varnolt_core.schemas.query_request import QueryLogicOperation, QueryRequest, QuerySimpleCondition
from varnolt_core.tools.select_composer import SelectComposer
from varnolt_core.tools.tenant_guard import TenantManager

U = CmpUser
DIALECTS = [sqlite.dialect(), postgresql.dialect()]


def sql(expr, dialect):
    return str(expr.compile(dialect=dialect, compile_kwargs={"literal_binds": True}))


def simple(field, op, val):
    return QuerySimpleCondition(field=field, op=op, val=val)


def group(type_, *conditions):
    return QueryLogicOperation.model_construct(type=type_, conditions=list(conditions))


@pytest.mark.parametrize("dialect", DIALECTS, ids=["sqlite", "postgresql"])
@pytest.mark.parametrize(
    "field, op, val, expected",
    [
        ("age", "=", "5", lambda: U.age == 5),
        ("age", "!=", 5, lambda: U.age != 5),
        ("age", ">", "5", lambda: U.age > 5),
        ("age", ">=", "5", lambda: U.age >= 5),
        ("age", "<", "5", lambda: U.age < 5),
        ("age", "<=", "5", lambda: U.age <= 5),
        ("user_name", "like", "a%b", lambda: U.user_name.like("%a%b%")),
        # a column that is not text is matched by its text (PostgreSQL has no LIKE for numbers)
        ("age", "Like", "5", lambda: sa.cast(U.age, sa.String).like("%5%")),
        # ... with the value as given, not converted to the column's type first
        ("seen_at", "ilike", "2024-03-01", lambda: sa.cast(U.seen_at, sa.String).ilike("%2024-03-01%")),
        ("born", "like", "2024-03", lambda: sa.cast(U.born, sa.String).like("%2024-03%")),
        ("active", "like", "tru", lambda: sa.cast(U.active, sa.String).like("%tru%")),
        ("age", "like", "05", lambda: sa.cast(U.age, sa.String).like("%05%")),
        ("score", "like", 2.99, lambda: sa.cast(U.score, sa.String).like("%2.99%")),
        ("score", "=", 2.99, lambda: U.score == Decimal("2.99")),  # a float is the number as written
        ("score", "in", [0.1, "0.2"], lambda: U.score.in_([Decimal("0.1"), Decimal("0.2")])),
        ("age", "=", 7.0, lambda: U.age == 7),  # a float without a fraction is that integer
        ("user_name", "iLIKE", "Ab", lambda: U.user_name.ilike("%Ab%")),
        ("age", "in", ["1", "2"], lambda: U.age.in_([1, 2])),
        ("age", "In", [], lambda: U.age.in_([])),
        ("age", "ın", ["4"], lambda: U.age.in_([4])),  # dotless i upper-cases to I, as str.upper() does
        ("user_name", "not_in", ["a", "b"], lambda: U.user_name.not_in(["a", "b"])),
        ("age", "Is_Null", None, lambda: U.age.is_(None)),
        ("age", "is_not_null", "7", lambda: U.age.is_not(None)),
        ("active", "=", "yes", lambda: U.active == True),  # noqa: E712
    ],
)
def test_every_operator(field, op, val, expected, dialect):
    built = SelectComposer._build_simple_condition(simple(field, op, val), U)
    assert sql(built, dialect) == sql(expected(), dialect)


def test_operator_results_spot_check():
    built = SelectComposer._build_simple_condition(simple("user_name", "like", "a%b"), U)
    assert sql(built, sqlite.dialect()) == "cmp_user.user_name LIKE '%a%b%'"
    built = SelectComposer._build_simple_condition(simple("user_name", "ilike", "x"), U)
    assert sql(built, postgresql.dialect()) == "cmp_user.user_name ILIKE '%%x%%'"  # pyformat doubles the percent signs


def test_datetime_values_are_bound_converted():
    built = SelectComposer._build_simple_condition(simple("seen_at", ">=", "2024-03-01"), U)
    assert built.right.value.isoformat() == "2024-03-01T00:00:00"


@pytest.mark.parametrize(
    "condition, message",
    [
        (simple("age", "==", 1), "不支持运算符: =="),
        (simple("age", "between", 1), "不支持运算符: BETWEEN"),
        (simple("age", "in", "5"), '运算符"IN"的值必须是list类型'),
        (simple("user_name", "NOT_in", ("a", "b")), '运算符"NOT_IN"的值必须是list类型'),
        # a list compares with no column value
        (simple("age", "=", [1, 2]), '运算符"="的值不能是list类型'),
        (simple("user_name", ">=", []), '运算符">="的值不能是list类型'),
        (simple("seen_at", "!=", ["2024-03-01"]), '运算符"!="的值不能是list类型'),
        (simple("age", "<", 2**63), "age 必须在 -9223372036854775808 到 9223372036854775807 之间"),
        (simple("age", "=", 1.5), "不能将'1.5'(type float)转换为'age'type int"),
        (simple("age", "=", True), "不能将'True'(type bool)转换为'age'type int"),
        (simple("score", "=", float("nan")), "score 的值不能是 NaN、Infinity 或超出浮点数范围的数"),
        (simple("age", "in", [1, float("inf")]), "age 的值不能是 NaN、Infinity 或超出浮点数范围的数"),
        (simple("memo", "like", "\ud800"), "memo 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）"),
        # LIKE on a column that is not text takes the value unconverted, and refuses the same
        (simple("born", "like", "\ud800"), "born 的值不能包含不成对的代理字符（U+D800 到 U+DFFF）"),
        (simple("age", "ilike", float("-inf")), "age 的值不能是 NaN、Infinity 或超出浮点数范围的数"),
        (simple("active", "like", ["t", float("nan")]), "active 的值不能是 NaN、Infinity 或超出浮点数范围的数"),
        (simple("seen_at", "like", "a" * 49999), '运算符"LIKE"的值不能超过 49998 字节（UTF-8）'),
        # a LIKE pattern, "%" + value + "%", holds at most 50,000 bytes in UTF-8
        (simple("memo", "like", "a" * 49999), '运算符"LIKE"的值不能超过 49998 字节（UTF-8）'),
        (simple("memo", "ILike", "é" * 25000), '运算符"ILIKE"的值不能超过 49998 字节（UTF-8）'),
        (simple("memo", "like", "\U0001F600" * 12500), '运算符"LIKE"的值不能超过 49998 字节（UTF-8）'),
        # null, true and false take only "=" and "!="
        (simple("age", ">", None), '运算符">"的值不能是 null、true 或 false'),
        (simple("active", "<=", "yes"), '运算符"<="的值不能是 null、true 或 false'),
        (simple("nickname", "=", 1), "CmpUser中没有'nickname'字段"),
        # a value that cannot be converted is reported before the operator is read
        (simple("age", "~", "abc"), "不能将'abc'(type str)转换为'age'type int"),
        (simple("age", "is_null", "abc"), "不能将'abc'(type str)转换为'age'type int"),
        # names that are not mapped columns count as absent
        (simple("metadata", "=", 1), "CmpUser中没有'metadata'字段"),
        (simple("greet", "=", 1), "CmpUser中没有'greet'字段"),
        (simple("__class__", "=", 1), "CmpUser中没有'__class__'字段"),
        (simple("__tablename__", "=", 1), "CmpUser中没有'__tablename__'字段"),
        (simple("model_fields", "is_null", 1), "CmpUser中没有'model_fields'字段"),
        (group("xor", simple("age", "=", 1)), "不支持逻辑运算符: xor"),
        (group("XOR"), "不支持逻辑运算符: XOR"),
        # members are built before the type is examined
        (group("xor", simple("age", "??", 1)), "不支持运算符: ??"),
        ({"field": "age", "op": "=", "val": 1}, "未知的条件类型: <class 'dict'>"),
        (group("and", {"field": "age"}), "未知的条件类型: <class 'dict'>"),
    ],
)
def test_refusals(condition, message):
    with pytest.raises(ValueError) as info:
        SelectComposer._get_where(condition, U)
    assert str(info.value) == message


def test_relationship_is_not_a_condition_field():
    from composer_models import CmpDept

    with pytest.raises(ValueError, match=r"^CmpDept中没有'members'字段$"):
        SelectComposer._get_where(simple("members", "is_null", None), CmpDept)


@pytest.mark.parametrize("dialect", DIALECTS, ids=["sqlite", "postgresql"])
def test_logic_groups_in_any_case_keep_member_order(dialect):
    tree = group(
        "and",
        simple("age", ">", "1"),
        group("Or", simple("user_name", "=", "a"), simple("age", "is_null", None)),
        simple("big", "in", ["3"]),
    )
    expected = sa.and_(U.age > 1, sa.or_(U.user_name == "a", U.age.is_(None)), U.big.in_([3]))
    assert sql(SelectComposer._get_where(tree, U), dialect) == sql(expected, dialect)


@pytest.mark.parametrize(
    "type_, expected", [("and", sa.true()), ("OR", sa.false())]
)
def test_empty_groups(type_, expected):
    built = SelectComposer._build_logic_operation(group(type_), U)
    assert sql(built, postgresql.dialect()) == sql(expected, postgresql.dialect())


def test_query_request_is_a_condition_and_gets_no_tenant_filter_without_tenant_column():
    q = QueryRequest(type="AND", conditions=[{"field": "age", "op": "=", "val": "4"}])
    built = SelectComposer.get_where(q, U)
    assert sql(built, sqlite.dialect()) == "cmp_user.age = 4"


def test_tenant_filter_is_joined_once_around_the_tree():
    def run():
        TenantManager.set_from_token(user_name="ann", tenant_id=7, tenant_enabled=True)
        tree = group("or", group("and", simple("name", "=", "a"), simple("id", ">", 1)), simple("id", "=", 9))
        return sql(SelectComposer.get_where(tree, CmpTenantItem), sqlite.dialect())

    assert contextvars.Context().run(run) == (
        "cmp_tenant_item.tenant_id = 7 AND "
        "(cmp_tenant_item.name = 'a' AND cmp_tenant_item.id > 1 OR cmp_tenant_item.id = 9)"
    )


def test_deep_nesting_raises_recursion_error():
    tree = simple("age", "=", 1)
    for _ in range(20000):
        tree = group("and", tree)
    with pytest.raises(RecursionError):
        SelectComposer.get_where(tree, U)
    # and the interpreter is still fine afterwards
    assert sql(SelectComposer._get_where(group("and", simple("age", "=", 1)), U), sqlite.dialect()) == "cmp_user.age = 1"


def test_companions_are_called_through_the_class():
    calls = []

    class Traced(SelectComposer):
        @staticmethod
        def get_condition_python_value(field, field_type, field_value):
            calls.append((field, str(field_type), field_value))
            return 42

        @staticmethod
        def _get_where(condition, model_class):
            calls.append("where")
            return SelectComposer._get_where(condition, model_class)

    built = Traced._build_simple_condition(simple("age", "=", "1"), U)
    assert sql(built, sqlite.dialect()) == "cmp_user.age = 42"
    Traced.get_where(simple("age", "=", "3"), U)
    assert calls == [("age", "INTEGER", "1"), "where"]


def test_static_operations_call_through_select_composer(monkeypatch):
    # _get_where dispatches through the name SelectComposer, so replacing the companion on
    # SelectComposer itself is seen while a subclass override is not.
    class Sub(SelectComposer):
        @classmethod
        def _build_simple_condition(cls, condition, model_class):
            raise AssertionError("not called through the subclass")

    monkeypatch.setattr(
        SelectComposer, "_build_simple_condition", classmethod(lambda cls, c, m: sa.literal(c.field))
    )
    assert sql(Sub._get_where(simple("age", "=", 1), U), sqlite.dialect()) == "'age'"


# --- executed on real databases: what the empty groups select ---------------------------


@pytest.fixture
def sqlite_engine(tmp_path):
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'cmp.db'}")
    yield engine
    engine.dispose()


@pytest.fixture
def pg_engine():
    schema = f"cmp_{uuid.uuid4().hex[:10]}"
    admin = sa.create_engine("postgresql+psycopg://postgres@127.0.0.1:5432/test")
    with admin.begin() as c:
        c.execute(sa.text(f'CREATE SCHEMA "{schema}"'))
    engine = sa.create_engine(
        "postgresql+psycopg://postgres@127.0.0.1:5432/test",
        connect_args={"options": f"-csearch_path={schema}"},
    )
    yield engine
    engine.dispose()
    with admin.begin() as c:
        c.execute(sa.text(f'DROP SCHEMA "{schema}" CASCADE'))
    admin.dispose()


@pytest.mark.parametrize("engine_fixture", ["sqlite_engine", "pg_engine"])
def test_groups_select_rows(engine_fixture, request):
    engine = request.getfixturevalue(engine_fixture)
    SQLModel.metadata.create_all(engine, tables=[U.__table__])
    with Session(engine) as s:
        s.add_all([U(id=1, user_name="ann", age=30), U(id=2, user_name="bob", age=None), U(id=3, user_name="a%x", age=5)])
        s.commit()

        def ids(tree):
            return sorted(s.exec(sa.select(U.id).where(SelectComposer.get_where(tree, U))).scalars())

        assert ids(group("and")) == [1, 2, 3]
        assert ids(group("or")) == []
        assert ids(group("and", simple("age", "is_not_null", None), group("or"))) == []
        assert ids(group("or", simple("user_name", "like", "a%"), simple("age", "is_null", None))) == [1, 2, 3]
        assert ids(group("and", simple("user_name", "like", "a"), simple("age", ">=", "10"))) == [1]
        assert ids(simple("id", "in", ["1", 3])) == [1, 3]


# The LIKE bound is SQLite's own: the longest value taken makes a pattern SQLite runs, one
# byte more is refused before the database sees it.
LONGEST_LIKE = [("a" * 49998, "a"), ("é" * 24999, "é"), ("\u4e2d" * 16666, "\u4e2d"), ("\U0001F600" * 12499, "\U0001F600")]


@pytest.mark.parametrize("engine_fixture", ["sqlite_engine", "pg_engine"])
@pytest.mark.parametrize("value, char", LONGEST_LIKE, ids=["ascii", "2-byte", "3-byte", "4-byte"])
def test_the_longest_like_value_runs_and_one_more_character_is_refused(engine_fixture, request, value, char):
    engine = request.getfixturevalue(engine_fixture)
    SQLModel.metadata.create_all(engine, tables=[U.__table__])
    with Session(engine) as s:
        s.add_all([U(id=1, user_name="ann", memo=value), U(id=2, user_name="bob", memo=value[1:])])
        s.commit()
        for op in ("like", "ilike"):
            where = SelectComposer.get_where(simple("memo", op, value), U)
            assert sorted(s.exec(sa.select(U.id).where(where)).scalars()) == [1]
            with pytest.raises(ValueError, match="的值不能超过 49998 字节"):
                SelectComposer.get_where(simple("memo", op, value + char), U)
