"""Date-time conditions on SQLite, which keeps a date-time as text in whatever form it was
written: the rows below hold one column in every form a date-time reads back from
(datetime.fromisoformat, as SQLAlchemy reads them). Each condition must find the rows whose
instants compare so, whatever their text."""

import contextlib
import operator
from datetime import datetime

import pytest
import sqlalchemy as sa
from sqlalchemy.dialects import sqlite
from sqlmodel import SQLModel

from composer_models import CmpUser as U
from varnolt_core.schemas.query_request import QuerySimpleCondition
from varnolt_core.tools.column_probe import statement_dialect
from varnolt_core.tools.select_composer import SelectComposer

STORED = {
    1: "2021-01-01 00:00:00",
    2: "2021-01-01T00:00:00",
    3: "2021-01-01 00:00:00.000000",
    4: "2021-01-01",
    5: "2021-01-01 00:00:00.5",
    6: "2021-01-01T00:00:00.500000",
    7: "2021-01-01 00:00:00.123",
    8: "2021-01-01 00:00:01",
    9: "2021-01-02 10:00:00",
    10: "2021-01-02T09:59:59.999999",
    11: None,
    12: "2020-12-31 23:59:59.999999",
    13: "2021-01-10 00:00:00",  # a later day whose text sorts before "2021-01-02T..."
}
INSTANTS = {k: datetime.fromisoformat(v) for k, v in STORED.items() if v is not None}
VALUES = ["2021-01-01T00:00:00", "2021-01-01", "2021-01-01 00:00:00.5", "2021-01-01 00:00:00.123000",
          "2021-01-02 10:00:00", "2021-01-02T09:59:59.999999", "2020-12-31 23:59:59.999999",
          "2021-01-01 08:00:00+08:00"]
COMPARISONS = {"=": operator.eq, "!=": operator.ne, ">": operator.gt, ">=": operator.ge, "<": operator.lt,
               "<=": operator.le}


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    engine = sa.create_engine(f"sqlite:///{tmp_path_factory.mktemp('times') / 'times.db'}")
    SQLModel.metadata.create_all(engine, tables=[U.__table__])
    with engine.begin() as conn:
        for key, text in STORED.items():
            conn.execute(sa.text("INSERT INTO cmp_user (id, user_name, seen_at) VALUES (:id, 'u', :at)"),
                         {"id": key, "at": text})
    with engine.connect() as conn:
        # the rows read back as the instants the expectations use
        assert dict(conn.execute(sa.select(U.id, U.seen_at).where(U.seen_at.is_not(None))).all()) == INSTANTS
        yield conn
    engine.dispose()


@contextlib.contextmanager
def statement_for(dialect):
    """Statements built in the block are for ``dialect``, as the record service says."""
    token = statement_dialect.set(dialect)
    try:
        yield
    finally:
        statement_dialect.reset(token)


def found(conn, op, val):
    with statement_for("sqlite"):
        where = SelectComposer.get_where(QuerySimpleCondition(field="seen_at", op=op, val=val), U)
    return sorted(conn.execute(sa.select(U.id).where(where)).scalars())


def instant(text):
    # as the composer takes a condition's text; an offset is the server's local time
    value = SelectComposer.get_condition_python_value("seen_at", U.seen_at.type, text)
    return value.astimezone().replace(tzinfo=None) if value.utcoffset() is not None else value


@pytest.mark.parametrize("val", VALUES)
@pytest.mark.parametrize("op", COMPARISONS)
def test_comparisons_follow_the_instants(session, op, val):
    expected = sorted(k for k, at in INSTANTS.items() if COMPARISONS[op](at, instant(val)))
    assert found(session, op, val) == expected


@pytest.mark.parametrize("vals", [VALUES[:2], VALUES[2:4], VALUES[4:7], VALUES[:3] + [None]])
def test_in_and_not_in_follow_the_instants(session, vals):
    wanted = {instant(v) for v in vals if v is not None}
    assert found(session, "IN", vals) == sorted(k for k, at in INSTANTS.items() if at in wanted)
    # NOT IN a list holding null finds nothing, as SQL says
    expected = [] if None in vals else sorted(k for k, at in INSTANTS.items() if at not in wanted)
    assert found(session, "NOT_IN", vals) == expected


def test_both_sides_are_compared_in_one_normal_form():
    with statement_for("sqlite"):
        where = SelectComposer.get_where(
            QuerySimpleCondition(field="seen_at", op=">=", val="2021-01-01T00:00:00"), U)
    # both sides in one normal form: the column through SQL, the value as bound text
    text = str(where.compile(dialect=sqlite.dialect(), compile_kwargs={"literal_binds": True}))
    assert text == ("rtrim(replace(substr(cmp_user.seen_at || ' 00:00:00', 1, max(length(cmp_user.seen_at), 19)),"
                    " 'T', ' '), '.0') >= '2021-01-01 00:00:'")


@pytest.mark.parametrize("dialect", [None, "postgresql", "mariadb"])
def test_other_databases_compare_the_column_itself(dialect):
    with statement_for(dialect):
        for op, val in (("=", "2021-01-01T00:00:00"), ("in", ["2021-01-01"]), ("<", "2021-01-01")):
            where = SelectComposer.get_where(QuerySimpleCondition(field="seen_at", op=op, val=val), U)
            assert str(where.left) == "cmp_user.seen_at"


def test_null_keeps_is_null(session):
    assert found(session, "=", None) == [11]
    assert found(session, "!=", None) == sorted(INSTANTS)
